// Reading the runtime's settings from the environment.
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "report.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Turns environment variables into a Settings value, checking each one on its own. Read and
// ReadProcessWide start from a default Settings and overwrite its fields; numbers go through
// NumberSetting, which falls back to a default, and lists through ListSetting, which drops only
// the bad items. A bad value is therefore reported under this function name and never stops the
// reading.
constexpr const char* kFunction = "vyr::proglibs::ipc2::Settings::Read";

// A whole decimal number in [low, high], or nothing.
bool ParseNumber(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The end check refuses trailing text: "12ms" stops at 'm' and fails, though strtoll itself
  // returns 12. On failure `out` keeps its old value.
  if (errno != 0 || end != text.c_str() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

// The variable's number, or `fallback` when unset; a bad value is reported.
long long NumberSetting(const char* name, long long low, long long high, long long fallback) {
  const char* raw = std::getenv(name);
  // A variable set to nothing counts as unset, so it gives the fallback without a report.
  if (raw == nullptr || *raw == '\0') return fallback;
  long long value = 0;
  if (ParseNumber(raw, low, high, value)) return value;
  VYR_IPC_REPORT(kFunction, "Setting %s=\"%s\" is not a number from %lld to %lld; using %lld",
                 name, raw, low, high, fallback);
  return fallback;
}

// The items of a comma-separated list setting that `parse` takes; an empty list when unset.
// An item it refuses is reported as not being `what`, and left out.
template <typename T, typename Parse>
std::vector<T> ListSetting(const char* name, const char* what, Parse parse) {
  std::vector<T> items;
  const char* raw = std::getenv(name);
  if (raw == nullptr) return items;
  const std::string text(raw);
  std::size_t start = 0;
  // With "7,8" (size 3) the items start at 0 and 2, then start becomes 4 and the loop ends. The
  // last item has no comma, so the end of the text stands in for it.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    // Made anew for each item, since the push below moves from it.
    T value{};
    if (parse(item, value)) {
      // Order and duplicates are kept as written.
      items.push_back(std::move(value));
    } else if (!item.empty()) {
      // Empty items, as in "7,,8" or after a final comma, are skipped without a report.
      VYR_IPC_REPORT(kFunction, "Setting %s: \"%s\" is not %s; it is ignored", name,
                     item.c_str(), what);
    }
    start = comma + 1;
  }
  return items;
}

std::vector<std::int64_t> IdListSetting(const char* name) {
  return ListSetting<std::int64_t>(name, "an id", [](const std::string& item, std::int64_t& id) {
    long long value = 0;
    // The range is that of an unsigned 32-bit id: 4294967295 is taken, 4294967296 and -1 are
    // reported and left out.
    if (!ParseNumber(item, 0, 0xffffffffLL, value)) return false;
    id = value;
    return true;
  });
}

// A SID in its text form: "S-1-", then decimal numbers joined by '-'.
bool IsSidText(const std::string& text) {
  // Five is the shortest possible text: the four bytes of "S-1-" and one digit. The prefix is
  // case-sensitive.
  if (text.size() < 5 || text.size() > 184 || text.compare(0, 4, "S-1-") != 0) return false;
  bool digit = false;
  for (std::size_t i = 4; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digit = true;
    } else if (text[i] == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  // False when the text ends in '-', as "S-1-5-" does.
  return digit;
}

std::vector<std::string> SidListSetting(const char* name) {
  return ListSetting<std::string>(name, "a SID", [](const std::string& item, std::string& sid) {
    if (!IsSidText(item)) return false;
    // Stored exactly as written; numbers are not normalised, so leading zeros stay.
    sid = item;
    return true;
  });
}

}  // namespace

Settings Settings::ReadProcessWide() {
  Settings s;
  // The field still holds its default here, which makes the initializer in settings.h the
  // fallback. Fields not assigned in this function keep their defaults whatever the environment
  // says.
  s.maxTotalBytes = static_cast<std::size_t>(NumberSetting(
      settings::kMaxTotalBytes, 4096, 1LL << 40, static_cast<long long>(s.maxTotalBytes)));
  s.maxThreads = static_cast<int>(NumberSetting(settings::kMaxThreads, 1, 4096, s.maxThreads));
  s.maxBlockedThreads = static_cast<int>(
      NumberSetting(settings::kMaxBlockedThreads, 0, 65536, s.maxBlockedThreads));
  // Only this function reads the variable; in the result of Read the field stays at its default.
  s.maxTotalAsyncCalls = static_cast<int>(
      NumberSetting(settings::kMaxTotalAsyncCalls, 1, 1 << 24, s.maxTotalAsyncCalls));
  return s;
}

Settings Settings::Read() {
  Settings s;
  s.maxFrameBytes = static_cast<std::size_t>(
      NumberSetting(settings::kMaxFrameBytes, 64, 1LL << 30, static_cast<long long>(s.maxFrameBytes)));
  s.allowUids = IdListSetting(settings::kAllowUids);
  s.allowGids = IdListSetting(settings::kAllowGids);
  s.serviceUids = IdListSetting(settings::kServiceUids);
  s.allowSids = SidListSetting(settings::kAllowSids);
  s.serviceSids = SidListSetting(settings::kServiceSids);
  // Zero is in range because it means no timeout; the upper limit is 24 hours in milliseconds.
  s.callTimeout = std::chrono::milliseconds(NumberSetting(settings::kCallTimeoutMs, 0, 86400000, 0));
  s.maxInFlight = static_cast<int>(NumberSetting(settings::kMaxInFlight, 1, 100000, s.maxInFlight));
  // The fallback is written out here, so it must be kept equal to the initializer of
  // connectTimeout in settings.h.
  s.connectTimeout =
      std::chrono::milliseconds(NumberSetting(settings::kConnectTimeoutMs, 1, 3600000, 5000));
  s.frameTimeout = std::chrono::milliseconds(
      NumberSetting(settings::kFrameTimeoutMs, 1, 3600000, s.frameTimeout.count()));
  s.releaseTimeout = std::chrono::milliseconds(
      NumberSetting(settings::kReleaseTimeoutMs, 1, 3600000, s.releaseTimeout.count()));
  s.maxConnectionBytes = static_cast<std::size_t>(NumberSetting(
      settings::kMaxConnectionBytes, 4096, 1LL << 40, static_cast<long long>(s.maxConnectionBytes)));
  // This and the two thread settings below are also read by ReadProcessWide; a changed range must
  // be changed in both places, or the two would disagree about the same value.
  s.maxTotalBytes = static_cast<std::size_t>(NumberSetting(
      settings::kMaxTotalBytes, 4096, 1LL << 40, static_cast<long long>(s.maxTotalBytes)));
  s.maxThreads = static_cast<int>(NumberSetting(settings::kMaxThreads, 1, 4096, s.maxThreads));
  s.maxBlockedThreads = static_cast<int>(
      NumberSetting(settings::kMaxBlockedThreads, 0, 65536, s.maxBlockedThreads));
  s.maxWriteQueueBytes = static_cast<std::size_t>(
      NumberSetting(settings::kMaxWriteQueueBytes, 4096, 1LL << 40,
                    static_cast<long long>(s.maxWriteQueueBytes)));
  s.writeStallTimeout = std::chrono::milliseconds(NumberSetting(
      settings::kWriteStallTimeoutMs, 1, 3600000, s.writeStallTimeout.count()));
  s.maxAsyncCalls =
      static_cast<int>(NumberSetting(settings::kMaxAsyncCalls, 1, 1 << 20, s.maxAsyncCalls));
  return s;
}

}  // namespace vyr::proglibs::ipc2
