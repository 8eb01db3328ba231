// PipelinedDelivery: a proxy's delivery request sent as one ordered stream without waiting, and a
// local client's delivery made at once.
#include "vyr/iface/zorvane/pipelineddelivery.h"

#include <utility>

#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::iface::zorvane {

namespace {

namespace ipc2 = vyr::proglibs::ipc2;

// Stream 0 means "no order"; object ids start at 0, so the stream is the id plus one.
std::uint64_t StreamOf(const std::shared_ptr<MonitorClientProxy>& proxy) {
  if (!proxy) return 0;
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(proxy->GetObjectId())) + 1;
}

// Gives the slot back whatever way Deliver is left before the entry is on its way.
class SlotGuard {
 public:
  explicit SlotGuard(std::atomic<std::size_t>& inFlight) : inFlight_(inFlight) {}
  ~SlotGuard() {
    if (!kept_) inFlight_.fetch_sub(1);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::atomic<std::size_t>& inFlight_;
  bool kept_ = false;
};

}  // namespace

PipelinedDelivery::PipelinedDelivery(std::shared_ptr<IMonitorClient> client, std::size_t window)
    : client_(std::move(client)),
      proxy_(std::dynamic_pointer_cast<MonitorClientProxy>(client_)),
      window_(window == 0 ? 1 : window),
      stream_(StreamOf(proxy_)),
      inFlight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

PipelinedDelivery::~PipelinedDelivery() = default;

PipelinedDelivery::Start PipelinedDelivery::Deliver(const LogMessage& message, Completion done) {
  // The slot is taken first, so that callers at once never pass the window together.
  if (inFlight_->fetch_add(1) >= window_) {
    inFlight_->fetch_sub(1);
    return Start::kWindowFull;
  }
  SlotGuard slot(*inFlight_);
  if (!proxy_) {
    client_->deliverLogMessage(message);
    slot.Keep();
    inFlight_->fetch_sub(1);  // the slot is free before the completion runs
    done(true);
    return Start::kStarted;
  }
  const auto handler = proxy_->GetConnectionHandler();
  auto request = proxy_->MakeDeliveryRequest(message);
  // The completion is built before anything is sent, so that nothing can throw once it is.
  ipc2::ConnectionHandler::ReplyHandler onReply =
      [handler, inFlight = inFlight_,
       done = std::move(done)](std::shared_ptr<ipc2::ByteStream> reply) {
        const bool delivered = reply != nullptr;
        try {
          handler->Free(std::move(reply));
        } catch (...) {
          // The reply's bytes are the runtime's affair; the entry's fate is known all the same.
        }
        inFlight->fetch_sub(1);
        done(delivered);
      };
  slot.Keep();
  if (!handler->SendAsync(std::move(request), stream_, std::move(onReply))) {
    inFlight_->fetch_sub(1);
    return Start::kBusy;
  }
  return Start::kStarted;
}

std::size_t PipelinedDelivery::InFlight() const { return inFlight_->load(); }

}  // namespace vyr::iface::zorvane
