// Spans of time on the tools' command lines: a whole number with a unit, "90s", "15min",
// "12h", "7d", "2w" ("m" is minutes too; a bare number is seconds).
//
// Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "args.h"

namespace vyr::tools {

inline std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const auto number = ParseCount(text.substr(0, digits));
  if (!number) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "s" || unit == "sec") scale = 1;
  else if (unit == "m" || unit == "min") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else if (unit == "w") scale = 7 * 86400;
  else return std::nullopt;
  constexpr std::uint64_t kMax = 100ull * 366 * 86400;  // a century: beyond it, a typing error
  if (*number > kMax / scale) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*number * scale));
}

}  // namespace vyr::tools
