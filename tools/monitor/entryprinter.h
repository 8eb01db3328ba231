// EntryPrinter: the monitor's IMonitorClient. It prints every delivered entry as one line, in
// the record's text form (control characters escaped) or as JSON, and tells once when it has
// printed the number of entries it was asked for; entries after that are not printed.
//
// Threading: deliverLogMessage may run on several threads at once; a mutex keeps the lines
// whole and the count exact. The done function runs once, on the delivering thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class EntryPrinter final : public vyr::iface::zorvane::IMonitorClient {
 public:
  enum class Format { Text, Json };

  // Writes to `out`, which it does not own; after `count` entries (none: no end) calls `done`.
  EntryPrinter(std::FILE* out, Format format, std::optional<std::uint64_t> count,
               std::function<void()> done);

  void deliverLogMessage(const vyr::iface::zorvane::LogMessage& message) override;

  // Prints one entry (a delivered one, or one the program fetched).
  void Print(const vyr::iface::zorvane::LogMessage& message);

  // Ends printing: waits for a print in progress; entries delivered afterwards are ignored.
  // Called before the program ends, since the runtime may still deliver on its threads.
  void Stop();

  std::uint64_t Printed() const;
  bool Done() const;

 private:
  std::FILE* const out_;
  const Format format_;
  const std::optional<std::uint64_t> count_;
  const std::function<void()> done_;
  mutable std::mutex mutex_;
  std::uint64_t printed_ = 0;  // guarded by mutex_
  bool stopped_ = false;       // guarded by mutex_
};

}  // namespace vyr::tools
