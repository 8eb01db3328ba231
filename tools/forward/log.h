// The forwarder's log: one line per event on standard error, with the time (UTC) and a level,
//   2026-12-24T13:00:00.123Z zorvane-forward info: connected to broker mqtt://10.0.0.5:1883
// Control characters of a text are escaped, so that a line stays one line. Lines below the log
// level (--log-level, which a reload may change) are left out; errors are always written.
//
// Threading: any thread; a mutex keeps lines whole, the level is an atomic.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/diagnostics/sink.h"

namespace vyr::tools::forward {

enum class Level { Info, Warning, Error };

// "error", "warning", "info" (as --log-level spells them); nothing for another text.
std::optional<Level> LevelFromName(std::string_view name);
const char* NameOf(Level level);

// The least level written; Info until set.
void SetLogLevel(Level level);

void Log(Level level, const std::string& text);
inline void Info(const std::string& text) { Log(Level::Info, text); }
inline void Warn(const std::string& text) { Log(Level::Warning, text); }
inline void Error(const std::string& text) { Log(Level::Error, text); }

// Writes the libraries' reports as warnings of the log; while Quiet(true), they are left out
// (the retries of a connection to a service that is not there say the same thing each time).
class ReportSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override;
  static void Quiet(bool quiet);
};

}  // namespace vyr::tools::forward
