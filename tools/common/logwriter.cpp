/*
 * Turns log events and diagnostics records into lines on standard error. WriteRecord derives a
 * level and a text from a record and hands them to Write, which formats the line and puts it out
 * under the mutex. The line starts with a priority for the systemd journal, or else with time,
 * program and level.
 */
#include "logwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "textescape.h"

namespace vyr::tools {
namespace {

const char* NameOf(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      break;
  }
  return "info";
}

// The syslog priorities: LOG_ERR, LOG_WARNING, LOG_INFO.
int PriorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 3;
    case LogLevel::Warning:
      return 4;
    case LogLevel::Info:
      break;
  }
  return 6;
}

}  // namespace

std::string LogWriter::FormatLine(const std::string& program, LogLevel level,
                                  const std::string& text, bool journal,
                                  const vyr::iface::datetime::DateTime& now) {
  // The journal takes a leading "<3>" as the priority and stamps the time itself, so the error
  // "disk full" goes out as "<3>disk full".
  if (journal) return "<" + std::to_string(PriorityOf(level)) + ">" + text;
  std::ostringstream line;
  line << now << " " << program << " " << NameOf(level) << ": " << text;
  return line.str();
}

LogLevel LogWriter::LevelOf(const vyr::diagnostics::Record& record) {
  // Tested first, so a trace stays Info whatever its text says.
  if (record.kind == vyr::diagnostics::Kind::Trace) return LogLevel::Info;
  // A peer of another version is served on.
  if (record.text.find("version differs") != std::string::npos) return LogLevel::Warning;
  return LogLevel::Error;
}

std::string LogWriter::TextOf(const vyr::diagnostics::Record& record, bool verbose) {
  std::string text = EscapeForTerminal(record.text);
  if (record.kind == vyr::diagnostics::Kind::Trace && text.empty()) text = "(trace)";
  if (!verbose) return text;
  std::string where = record.component;
  if (!record.function.empty()) where += " " + record.function;
  if (!record.file.empty()) where += " (" + record.file + ":" + std::to_string(record.line) + ")";
  return where + ": " + text;
}

bool LogWriter::StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  // Child processes inherit the variable even when their standard error is redirected, so its
  // device and inode must match the descriptor's.
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The %c catches trailing characters: "8:123" fills two fields and passes, "8:123x" fills three
  // and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  return device == static_cast<unsigned long long>(st.st_dev) &&
         inode == static_cast<unsigned long long>(st.st_ino);
}

void LogWriter::Write(LogLevel level, const std::string& text) {
  // Formatted before the lock is taken, so that threads wait only for the output itself.
  const std::string line =
      FormatLine(program_, level, text, journal_, vyr::iface::datetime::DateTime::Now()) + "\n";
  std::lock_guard lock(mutex_);
  // Nowhere is left to tell of a failed write to standard error.
  [[maybe_unused]] const auto written = std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogWriter::WriteRecord(const vyr::diagnostics::Record& record) {
  Write(LevelOf(record), TextOf(record, verbose_));
}

}  // namespace vyr::tools
