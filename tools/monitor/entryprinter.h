// EntryPrinter: the monitor's IMonitorClient. It prints every delivered entry that passes its
// filter as one line in its output mode, and tells once when it is done: when it has printed
// the number of entries it was asked for, or when the output failed (a closed pipe, a full
// disk). Entries after that are not printed.
//
// With `heartbeatFirst`, entries are passed over until the first heartbeat (a LOGTYPE_EVENT
// entry with the code LOGD-HEARTBEAT, zorvane-logd's answer to signalServer) arrives; the
// heartbeat is printed whatever the filter says, and counts as the first entry.
//
// Its lines go to a LineSink: the output itself, or the printing thread's queue (LineQueue), for
// which Printed means handed over; what the output took is the queue's to count.
//
// Threading: deliverLogMessage may run on several threads at once; a mutex keeps the count
// exact and the order of lines that of the prints. The done function runs once, on the
// printing thread, with no lock held. It does not own its output, and once stopped it no
// longer touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "entryfilter.h"
#include "entryformat.h"
#include "linesink.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class EntryPrinter final : public vyr::iface::zorvane::IMonitorClient {
 public:
  struct Settings {
    OutputMode mode = OutputMode::Short;
    bool colour = false;
    EntryFilter filter;
    std::optional<std::uint64_t> count;  // none: no end
    bool heartbeatFirst = false;
  };

  enum class Result { Printed, PassedOver, Failed, Ended };

  EntryPrinter(LineSink& out, Settings settings, std::function<void()> done);

  void deliverLogMessage(const vyr::iface::zorvane::LogMessage& message) override;

  // Prints one entry (a delivered one, or one the program fetched): Printed, PassedOver (the
  // filter, or waiting for the heartbeat), Failed (the output failed now or before) or Ended
  // (the count was reached, or Stop was called).
  Result Print(const vyr::iface::zorvane::LogMessage& message);

  // Ends printing: waits for a print in progress; entries delivered afterwards are ignored.
  // Called before the program ends, since the runtime may still deliver on its threads.
  void Stop();

  // Whether the filter lets `message` pass; whether it lets every entry pass.
  bool Passes(const vyr::iface::zorvane::LogMessage& message) const {
    return settings_.filter.Matches(message);
  }
  bool PassesAll() const { return settings_.filter.PassesAll(); }

  std::uint64_t Printed() const;
  // The count was reached.
  bool Done() const;

 private:
  LineSink& out_;
  const Settings settings_;
  const std::function<void()> done_;
  mutable std::mutex mutex_;
  std::uint64_t printed_ = 0;  // guarded by mutex_
  bool sawHeartbeat_ = false;  // guarded by mutex_
  bool ended_ = false;         // guarded by mutex_; done, failed or stopped
  bool failed_ = false;        // guarded by mutex_; a write failed
  std::string line_;           // guarded by mutex_; the line being printed, its buffer reused
};

}  // namespace vyr::tools
