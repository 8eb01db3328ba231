// The levels of the log lines of zorvane-logd, and the function its parts log through.
//
// Stateless; any thread.
#pragma once

#include <functional>
#include <string>

namespace vyr::tools {

enum class LogLevel { Error, Warning, Info };

// One event, one line of text without its line end.
using Logger = std::function<void(LogLevel, const std::string&)>;

}  // namespace vyr::tools
