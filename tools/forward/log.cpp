#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "vyr/diagnostics/sink.h"

namespace vyr::tools::forward {
namespace {

std::mutex logMutex;
std::atomic<bool> quietReports{false};

// Standard error is the journal's stream (JOURNAL_STREAM names its device and inode): each
// line then opens with its syslog priority, and the journal keeps the time.
bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  return device == static_cast<unsigned long long>(st.st_dev) &&
         inode == static_cast<unsigned long long>(st.st_ino);
}

const char* Priority(Level level) {
  switch (level) {
    case Level::Info: return "<6>";
    case Level::Warning: return "<4>";
    case Level::Error: return "<3>";
  }
  return "<6>";
}

const char* Name(Level level) {
  switch (level) {
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "?";
}

}  // namespace

void Log(Level level, const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string line = vyr::diagnostics::EscapeForLine(text);
  static const bool journal = StandardErrorIsJournal();
  std::lock_guard lock(logMutex);
  if (journal) {
    std::fprintf(stderr, "%szorvane-forward %s: %s\n", Priority(level), Name(level), line.c_str());
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "%s.%03dZ zorvane-forward %s: %s\n", stamp, static_cast<int>(millis),
               Name(level), line.c_str());
  std::fflush(stderr);
}

void ReportSink::Write(const vyr::diagnostics::Record& record) {
  if (record.kind != vyr::diagnostics::Kind::Report || quietReports.load()) return;
  Warn(record.component + " report: " + record.text);
}

void ReportSink::Quiet(bool quiet) { quietReports.store(quiet); }

}  // namespace vyr::tools::forward
