// Counts in the tools' messages: "1 entry", "2 entries", "0 clients".
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::tools {

inline std::string Counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace vyr::tools
