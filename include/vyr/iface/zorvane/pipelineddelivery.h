// PipelinedDelivery: log entries handed to one monitor client without waiting for each one's
// reply. An addition of ours for services, beside IMonitorClient::deliverLogMessage, which stays
// as it is: a service that delivers many entries to a client keeps up to `window` of them on
// their way at once instead of paying a whole round trip per entry.
//
//   PipelinedDelivery delivery(client);            // window kDefaultWindow
//   if (delivery.Deliver(entry, [](bool delivered) { ... }) != PipelinedDelivery::Start::kStarted)
//     /* try again after one of the earlier completions ran */;
//
// What it promises:
// - Order: the entries of the Deliver calls that answered kStarted reach the client object in
//   the order of those calls, one at a time; the client sees the same requests that
//   deliverLogMessage would send (its wire form is unchanged), marked as one ordered stream of
//   their connection, the stream of the client object (its object id plus one). With a peer
//   whose runtime does not know streams, the runtime sends an entry only once the previous
//   one's reply came, so the order holds there too, at the speed of synchronous deliveries.
// - Window: at most `window` entries are in flight (started, completion not yet run). Deliver
//   answers kWindowFull beyond it, and kBusy when the runtime's bound of outstanding calls (per
//   connection or in all) is reached; either way nothing was sent and `done` is never called.
// - Completion: after kStarted, `done` runs exactly once, with true when the client's reply
//   came and false when it did not: the connection was lost or is closing, the client's
//   process could not serve the request, or the call timeout passed. It runs on a runtime
//   thread, or on the calling thread before Deliver returns: at once for a client object in
//   this process (not a proxy), whose deliverLogMessage Deliver calls itself, and for a
//   connection that is lost already. Its slot in the window is free when `done` runs, so
//   `done` may call Deliver for the next entry.
//
// Threading: Deliver may be called from any thread, but the order above is that of the calls,
// so a caller that wants an order makes its calls one at a time (a Deliver nested in a `done`
// that runs inside Deliver comes after the entry of the outer call). InFlight from any thread.
// An exception of the encoding, or of a local client's deliverLogMessage, leaves Deliver with
// nothing in flight for it and `done` not called.
//
// Ownership: the object holds the client by shared reference. Completions of entries in flight
// keep what they need, so the object may go before they ran; they run all the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::iface::zorvane {

class MonitorClientProxy;

class VYR_ZORVANE_API PipelinedDelivery {
 public:
  // Entries in flight per client unless the service says otherwise.
  static constexpr std::size_t kDefaultWindow = 32;

  using Completion = std::function<void(bool delivered)>;

  enum class Start {
    kStarted,     // on its way; `done` runs once
    kWindowFull,  // `window` entries are in flight already
    kBusy,        // the runtime takes no more outstanding calls now
  };

  // `window` 0 is taken as 1.
  explicit PipelinedDelivery(std::shared_ptr<IMonitorClient> client,
                             std::size_t window = kDefaultWindow);
  ~PipelinedDelivery();
  PipelinedDelivery(const PipelinedDelivery&) = delete;
  PipelinedDelivery& operator=(const PipelinedDelivery&) = delete;

  Start Deliver(const LogMessage& message, Completion done);

  std::size_t InFlight() const;
  std::size_t Window() const { return window_; }
  // The ordered stream of the client's deliveries on its connection; 0 for a local client.
  std::uint64_t Stream() const { return stream_; }

 private:
  const std::shared_ptr<IMonitorClient> client_;
  const std::shared_ptr<MonitorClientProxy> proxy_;  // empty for a client in this process
  const std::size_t window_;
  const std::uint64_t stream_;
  // Shared with the completions of the entries in flight.
  const std::shared_ptr<std::atomic<std::size_t>> inFlight_;
};

}  // namespace vyr::iface::zorvane
