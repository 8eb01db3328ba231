/*
 * Turns a time given as text, either a word, a signed span or an ISO form, into UTC microseconds,
 * counting relative forms from the caller's `now`, and gives nullopt for what it cannot parse.
 */
#include "timepoint.h"

#include <string>

#include "duration.h"
#include "vyr/iface/datetime/datetime.h"

namespace vyr::tools {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Rounds down where / rounds towards zero: -1 by a day gives -1, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::int64_t> ParseTimePoint(std::string_view text, std::int64_t now) {
  const std::int64_t midnight = FloorDiv(now, kMicrosPerDay) * kMicrosPerDay;
  if (text == "now") return now;
  if (text == "today") return midnight;
  if (text == "yesterday") return midnight - kMicrosPerDay;
  if (text == "tomorrow") return midnight + kMicrosPerDay;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    const auto span = ParseDuration(text.substr(1));
    if (!span) return std::nullopt;
    const std::int64_t micros = span->count() * kMicrosPerSecond;
    return text.front() == '-' ? now - micros : now + micros;
  }
  // ISO forms: the date, then optionally a time after 'T' or a blank, then optionally 'Z'.
  std::string iso(text);
  if (iso.size() == 10) iso += "T00:00:00";
  if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
  if (!iso.empty() && iso.back() != 'Z') iso += 'Z';
  // Relies on the 'Z' being there already: "2026-12-23 10:32" has 16 characters, 17 with it, and
  // ":00" goes in before the 'Z'.
  if (iso.size() == 17) iso.insert(16, ":00");  // YYYY-MM-DDTHH:MM
  const auto parsed = vyr::iface::datetime::DateTime::Parse(iso);
  if (!parsed) return std::nullopt;
  return parsed->Microseconds();
}

}  // namespace vyr::tools
