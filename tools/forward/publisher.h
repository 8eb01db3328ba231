// Publisher: takes the spool's entries, oldest first, to an MQTT broker with libmosquitto
// (MQTT 5, QoS 1) and acknowledges each in the spool when the broker's PUBACK accepts it.
//
// One thread of its own runs one connection at a time, as one state (connecting, connected,
// ended), with a fresh libmosquitto client per connection, so that nothing of a lost one is
// resent twice: when a connection ends, what was published and not acknowledged is read from
// the spool again (Spool::Rewind) and published on the next connection, in order. A failed
// connection moves on to the next broker; after every broker failed in a row, or after a lost
// connection, it waits a back-off that doubles from reconnectMin up to reconnectMax.
//
// Bounds: at most maxInflight entries published and not acknowledged (a reload may change it:
// SetMaxInflight; a smaller one holds back new publications until the acknowledgements in flight
// are below it); the broker's own receive
// maximum, when lower, holds the rest back in libmosquitto. A broker that does not answer the
// connection request within kConnectTimeout (10 s) counts as failed. On Stop, the
// acknowledgements in flight get the drain time the caller gives.
//
// A PUBACK that refuses an entry for good (not authorized, a bad topic, a packet too large) is
// logged, counted as refused and the entry removed, since sending it again cannot succeed; any
// other refusal (quota exceeded, a broker error) ends the connection and the entry is sent
// again after the back-off.
//
// Threading: Wake, SetMaxInflight and Stop from any thread; everything else on the publisher's
// thread.
// Lifetime: the Spool and Counters outlive the Publisher; Stop (or the destructor) joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <functional>
#include <thread>
#include <unordered_map>

#include "counters.h"
#include "options.h"
#include "spool.h"

namespace vyr::tools::forward {

class Publisher {
 public:
  Publisher(const Options& options, Spool& spool, Counters& counters);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The service's journal id for the status topic's birth message (empty: not known yet). Set
  // before Start.
  void SetJournalSource(std::function<std::string()> journal) { journal_ = std::move(journal); }

  void Start();
  // There is something new in the spool.
  void Wake();
  // The bound of the entries in flight from now on (a reload).
  void SetMaxInflight(std::size_t maxInflight);
  // Ends the publisher: gives the acknowledgements of what is in flight up to `drain` to come,
  // disconnects and joins the thread.
  void Stop(std::chrono::milliseconds drain);

 private:
  enum class Outcome { Failed, Lost, Stopped };
  struct Connection;

  void Run();
  Outcome RunConnection(const BrokerAddress& broker);
  bool WaitBackoff(std::chrono::milliseconds wait);
  void DrainWake();

  const Options& options_;
  Spool& spool_;
  Counters& counters_;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> idle_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<long long> drainMs_{0};
  std::atomic<std::size_t> maxInflight_;  // options_.maxInflight until a reload changes it
  std::function<std::string()> journal_;
  std::thread thread_;
};

// The topic of an entry of type `type`: PREFIX/CONTROLLER-ID/TYPE.
std::string TopicOf(const Options& options, const std::string& type);

// The retained status topic PREFIX/ID/status and its payloads: {"state": "online", ...} when
// connected (with the versions and the service's journal id), {"state": "offline", ...} as the
// Last Will (no Will delay) and at an orderly stop.
std::string StatusPayload(const Options& options, bool online, const std::string& journal);

}  // namespace vyr::tools::forward
