// DateTime's text form. Every 64-bit microsecond count prints and parses back to the same
// instant; any text that parses prints as a text that parses back to the same instant, and
// printing that again gives the same text. Parsing never throws.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "vyr/iface/datetime/datetime.h"

namespace {

using vyr::iface::datetime::DateTime;

std::string Text(const DateTime& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

void CheckPrinted(const DateTime& value) {
  const std::string text = Text(value);
  // Years 0 to 9999 in the basic form, 27 characters; any other in the expanded one, 30.
  FUZZ_CHECK(text.size() == 27 || (text.size() == 30 && (text[0] == '+' || text[0] == '-')));
  FUZZ_CHECK(text.back() == 'Z');
  const auto parsed = DateTime::Parse(text);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->Microseconds() == value.Microseconds());
  FUZZ_CHECK(*parsed == value && !(*parsed < value) && !(value < *parsed));
  FUZZ_CHECK(Text(*parsed) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count |= std::uint64_t{data[i]} << (8 * i);
  const DateTime instant = DateTime::FromMicroseconds(static_cast<std::int64_t>(count));
  CheckPrinted(instant);

  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  if (const auto parsed = DateTime::Parse(text)) {
    CheckPrinted(*parsed);
    FUZZ_CHECK((*parsed < instant) == (parsed->Microseconds() < instant.Microseconds()));
  }
  return 0;
}
