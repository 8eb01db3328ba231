// LogWriter: how zorvane-logd writes its log to standard error, one line per event, each with a
// time, a level and a short message:
//
//   2026-12-23T10:32:45.123456Z zorvane-logd info: client 'me' registered (1 connected)
//
// When standard error is the journal (JOURNAL_STREAM names it), each line instead opens with its
// syslog priority, which journald files the line under, and leaves the time to the journal:
//
//   <6>client 'me' registered (1 connected)
//
// Reports of the libraries come through the diagnostics Sink: their message, and the function,
// file and line that made them only when verbose.
//
// Threading: Write from any thread; a mutex keeps the lines whole. Lifetime: one per program.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "loglevel.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetime.h"

namespace vyr::tools {

class LogWriter {
 public:
  // `program` opens each line (after the time), as in "zorvane-logd info: ...".
  LogWriter(std::string program, bool journal, bool verbose)
      : program_(std::move(program)), journal_(journal), verbose_(verbose) {}

  void Write(LogLevel level, const std::string& text);
  // Whether reports carry their function, file and line (a reload may change it).
  void SetVerbose(bool verbose) { verbose_.store(verbose); }
  // A report or trace of a library.
  void WriteRecord(const vyr::diagnostics::Record& record);

  // One line as Write puts it, without its line end.
  static std::string FormatLine(const std::string& program, LogLevel level,
                                const std::string& text, bool journal,
                                const vyr::iface::datetime::DateTime& now);
  // The level and text of a library's report or trace.
  static LogLevel LevelOf(const vyr::diagnostics::Record& record);
  static std::string TextOf(const vyr::diagnostics::Record& record, bool verbose);

  // True when standard error is the journal's stream: JOURNAL_STREAM holds "DEVICE:INODE" of
  // the descriptor, which a redirected standard error no longer matches.
  static bool StandardErrorIsJournal();

 private:
  const std::string program_;
  const bool journal_;
  std::atomic<bool> verbose_;
  std::mutex mutex_;  // one line at a time
};

}  // namespace vyr::tools
