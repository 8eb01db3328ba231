// The times zorvane-monitor's --since and --until take, in the forms people use with
// journalctl: an ISO time in UTC ("2026-12-23T10:32:45Z", "2026-12-23 10:32", fraction digits
// and the Z optional), a day ("2026-12-23", its midnight), "now", "today", "yesterday",
// "tomorrow" (midnights in UTC), and a span before or after now ("-1h", "-30min", "+2d"; the
// units of duration.h).
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr::tools {

// Microseconds since the epoch for `text`, with `now` (the same unit) for the relative forms;
// nothing for any other text.
std::optional<std::int64_t> ParseTimePoint(std::string_view text, std::int64_t now);

}  // namespace vyr::tools
