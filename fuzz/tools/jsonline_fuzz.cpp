// The JSON line form of log entries, as zorvane-logd reads each line of a replay. A line is
// either an entry or refused with JsonFormatError, nothing else leaves ParseJsonLine; an entry
// written again as a line reads back equal, and writing that gives the same line.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "check.h"
#include "logjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  vyr::iface::zorvane::LogMessage message;
  try {
    message = vyr::tools::ParseJsonLine(line);
  } catch (const vyr::tools::JsonFormatError&) {
    return 0;  // skipped with its reason, as the service does
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ParseJsonLine raised: %s\n", e.what());
    FUZZ_CHECK(!"only JsonFormatError may leave ParseJsonLine");
  }
  const std::string written = vyr::tools::ToJsonLine(message);
  FUZZ_CHECK(written.find('\n') == std::string::npos);
  const auto again = vyr::tools::ParseJsonLine(written);
  FUZZ_CHECK(again == message);
  FUZZ_CHECK(vyr::tools::ToJsonLine(again) == written);
  return 0;
}
