/*
 * Filters the forwarder's log lines by a least level, escapes them and hands them to one shared
 * writer. Library reports enter through ReportSink and take the same path as warnings, so either
 * the quiet flag or a least level of Error leaves them out. Both settings are atomics, which
 * threads may change while others log.
 */
#include "log.h"

#include "logwriter.h"
#include "vyr/diagnostics/sink.h"

namespace vyr::tools::forward {
namespace {

std::atomic<bool> quietReports{false};
std::atomic<Level> leastLevel{Level::Info};

// Info < Warning < Error.
int Severity(Level level) { return static_cast<int>(level); }

LogLevel LevelOf(Level level) {
  switch (level) {
    case Level::Warning:
      return LogLevel::Warning;
    case Level::Error:
      return LogLevel::Error;
    case Level::Info:
      break;
  }
  return LogLevel::Info;
}

}  // namespace

std::optional<Level> LevelFromName(std::string_view name) {
  if (name == "error") return Level::Error;
  if (name == "warning") return Level::Warning;
  if (name == "info") return Level::Info;
  return std::nullopt;
}

const char* NameOf(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      break;
  }
  return "info";
}

void SetLogLevel(Level level) { leastLevel.store(level); }

void Log(Level level, const std::string& text) {
  // With Warning (1) as the least level, Info (0) returns here, before any escaping.
  if (level != Level::Error && Severity(level) < Severity(leastLevel.load())) return;
  // The tools' one log writer: under systemd each line opens with its syslog priority instead
  // of the time.
  static LogWriter writer("zorvane-forward", LogWriter::StandardErrorIsJournal(), false);
  writer.Write(LevelOf(level), vyr::diagnostics::EscapeForLine(text));
}

void ReportSink::Write(const vyr::diagnostics::Record& record) {
  if (record.kind != vyr::diagnostics::Kind::Report || quietReports.load()) return;
  Warn(record.component + " report: " + record.text);
}

// The flag is shared by all sinks; reports that come while it is set are dropped, not kept for
// later.
void ReportSink::Quiet(bool quiet) { quietReports.store(quiet); }

}  // namespace vyr::tools::forward
