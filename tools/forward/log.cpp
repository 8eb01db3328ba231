#include "log.h"

#include "logwriter.h"
#include "vyr/diagnostics/sink.h"

namespace vyr::tools::forward {
namespace {

std::atomic<bool> quietReports{false};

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

void Log(Level level, const std::string& text) {
  // The tools' one log writer: under systemd each line opens with its syslog priority instead
  // of the time.
  static LogWriter writer("zorvane-forward", LogWriter::StandardErrorIsJournal(), false);
  writer.Write(LevelOf(level), vyr::diagnostics::EscapeForLine(text));
}

void ReportSink::Write(const vyr::diagnostics::Record& record) {
  if (record.kind != vyr::diagnostics::Kind::Report || quietReports.load()) return;
  Warn(record.component + " report: " + record.text);
}

void ReportSink::Quiet(bool quiet) { quietReports.store(quiet); }

}  // namespace vyr::tools::forward
