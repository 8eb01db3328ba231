// The forwarder's side of the Zorvane service.
//
// SpoolingClient is the IMonitorClient that the service delivers to: each entry is written to
// the spool, as one line of JSON with its type name, before deliverLogMessage returns, and the
// publisher is woken. Nothing else happens on the service's thread, so delivery is held up by
// the spool's write alone (and by its fsync with --fsync always).
//
// ServiceLink keeps that client registered: it connects (IZorvane::Connect), registers under
// its name, watches the connection, and when the service goes away (or is not there yet)
// connects and registers again after a back-off that doubles from reconnectMin up to
// reconnectMax. Entries spooled already are not touched by any of this.
//
// Threading: deliverLogMessage on the runtime's threads, possibly several at once; Stop from
// any thread. ServiceLink::Run on a thread of the program's, until its StopSignal is raised.
// Lifetime: the client shares the spool, since the runtime may deliver until the program ends;
// after Stop it keeps nothing more (what still comes is counted, and told in the last log line).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "counters.h"
#include "spool.h"
#include "stopsignal.h"
#include "vyr/iface/zorvane/imonitorclient.h"

namespace vyr::tools::forward {

// What the forwarder writes to the spool for the publisher: an entry's payload is the envelope
//   {"schema": 1, "controller": ID, "journal": ID, "seq": N, "entry": {...}}
// with the service's journal id and number when the service gives them (a durable
// registration: LOGD-RESUME, LOGD-GAP), else the spool's id and number. A LOGD-GAP notice is
// kept as a record of the type kGapType, published on PREFIX/ID/gap as
//   {"schema": 1, "controller": ID, "journal": ID, "first": A, "last": B, "missing": N}.
inline constexpr const char* kGapType = "gap";

class SpoolingClient final : public vyr::iface::zorvane::IMonitorClient {
 public:
  SpoolingClient(std::shared_ptr<Spool> spool, Counters& counters, std::string controllerId,
                 std::function<void()> wake);

  void deliverLogMessage(const vyr::iface::zorvane::LogMessage& message) override;

  // Waits for a delivery in progress; later ones are not kept and fail (an exception), so that
  // the service does not count them as received.
  void Stop();
  std::uint64_t RefusedAfterStop() const { return afterStop_.load(); }
  // The service's journal id, once a LOGD-RESUME told it; empty before.
  std::string JournalId() const;

 private:
  const std::shared_ptr<Spool> spool_;
  Counters& counters_;
  const std::string controllerId_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
  std::string journal_;   // guarded by mutex_; the service's, from LOGD-RESUME
  std::uint64_t next_ = 0;  // guarded by mutex_; the service's number of the next entry
  std::atomic<std::uint64_t> afterStop_{0};
};

class ServiceLink {
 public:
  ServiceLink(std::string name, std::shared_ptr<SpoolingClient> client, Counters& counters,
              std::chrono::milliseconds reconnectMin, std::chrono::milliseconds reconnectMax);

  // Until `stop` is raised.
  void Run(const vyr::tools::StopSignal& stop);

 private:
  const std::string name_;
  const std::shared_ptr<SpoolingClient> client_;
  Counters& counters_;
  const std::chrono::milliseconds reconnectMin_;
  const std::chrono::milliseconds reconnectMax_;
};

// The type's name as the topics and the JSON form spell it (its number when it has none).
std::string TypeName(vyr::iface::zorvane::LogType type);

}  // namespace vyr::tools::forward
