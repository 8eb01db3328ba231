/*
 * Fans each accepted log entry out to the registered clients and keeps the error entries for later
 * pickup. Accept numbers the entry through the recorder, moves it into one shared object and hands
 * that to the error queue, the client table and the durable feed in turn. A registration goes to
 * the durable side if that claims the name; otherwise it gets a delivery pipeline of its own,
 * whose channel closes with the connection. The recorder and the durable side are read without a
 * lock, so both have to be set before publishing.
 */
#include "logservice.h"

#include <exception>
#include <utility>

#include "servicenotices.h"
#include "textescape.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/pipelineddelivery.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

// The proxy that stands for a client's callback tells whose connection it uses.
#if __has_include("vyr/iface/zorvane/zorvaneproxy.h")
#include "vyr/iface/zorvane/zorvaneproxy.h"
#define VYR_TOOLS_HAVE_PROXY_HEADER 1
#endif

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;
namespace ipc2 = vyr::proglibs::ipc2;

namespace {

// Tells a remote client by casting to the proxy type. Without the proxy header the cast is
// compiled out and the result is null for every client, so no disconnect callback is set.
std::shared_ptr<ipc2::ConnectionHandler> HandlerOf(
    [[maybe_unused]] const std::shared_ptr<zv::IMonitorClient>& client) {
#ifdef VYR_TOOLS_HAVE_PROXY_HEADER
  if (const auto proxy = std::dynamic_pointer_cast<zv::MonitorClientProxy>(client)) {
    return proxy->GetConnectionHandler();
  }
#endif
  return nullptr;  // a client in this process: nothing to watch
}

}  // namespace

LogService::LogService(const ClientChannel::Settings& delivery, std::size_t errorQueueCapacity,
                       Logger log)
    : log_(std::move(log)),
      window_(delivery.window),
      clients_(delivery, log_),
      errors_(errorQueueCapacity) {}

LogService::LogService(std::size_t clientQueueCapacity, std::size_t errorQueueCapacity, Logger log)
    : LogService(
          [&] {
            ClientChannel::Settings settings;
            settings.capacity = clientQueueCapacity;
            return settings;
          }(),
          errorQueueCapacity, std::move(log)) {}

void LogService::registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                                       const std::string& text) {
  if (!client) {
    log_(LogLevel::Warning,
         "refused a registration without a client object (name '" + EscapeForTerminal(text) + "')");
    return;
  }
  if (durable_ && durable_->Claims(text)) {
    durable_->Register(std::move(client), text, clients_);
    return;
  }
  const auto handler = HandlerOf(client);
  auto delivery = std::make_shared<zv::PipelinedDelivery>(client, window_);
  auto send = [delivery](const zv::LogMessage& message, ClientChannel::Completion done) {
    // True only when the delivery reports that it started. The lambda's copy of the shared pointer
    // keeps the pipeline alive for as long as the channel holds the function.
    return delivery->Deliver(message, std::move(done)) == zv::PipelinedDelivery::Start::kStarted;
  };
  const auto channel = clients_.Add(text.empty() ? "(no name)" : text, std::move(send));
  if (handler) {
    // The callback holds the channel weakly, so a connection that outlives the channel does not
    // keep it alive.
    handler->OnDisconnected([channel] {
      if (const auto open = channel.lock()) open->Close();
    });
  }
}

bool LogService::getNextControllerError(zv::LogMessage& message) { return errors_.Pop(message); }

void LogService::signalServer() {
  zv::LogMessage heartbeat;
  heartbeat.setTimestamp(vyr::iface::datetime::DateTime::Now());
  heartbeat.setType(zv::LOGTYPE_EVENT);
  heartbeat.setErrorCode(kHeartbeatCode);
  heartbeat.setErrorMessage(Summary());
  log_(LogLevel::Info, "signalServer: delivering a heartbeat (" + Summary() + ")");
  clients_.Publish(heartbeat);
  if (durable_) durable_->OnHeartbeat(heartbeat);
}

void LogService::Accept(zv::LogMessage message) {
  ++accepted_;
  // Written before any client sees it; its number goes with it to every client.
  const std::uint64_t seq = recorder_ ? recorder_(message) : 0;
  // The entry itself, moved, is what every client, the durable feed and the error queue share:
  // no copy of it.
  const auto shared = std::make_shared<const zv::LogMessage>(std::move(message));
  if (IsControllerError(shared->getType())) {
    const bool kept = errors_.Push(shared);
    // The exchange lets only the first drop log the warning; nothing here sets the flag back, so
    // later drops show only in the counts.
    if (!kept && !errorsDropping_.exchange(true)) {
      log_(LogLevel::Warning,
           "the error queue is full: the oldest queued errors are dropped from now on");
    }
  }
  clients_.Publish(shared, seq);
  // Number 0 means the entry has no place in the journal's order, so the durable clients are not
  // given it.
  if (durable_ && seq != 0) durable_->OnLive(shared, seq);
}

std::string LogService::Summary() const {
  // The two snapshots are taken one after the other, so while entries arrive the client and error
  // figures may be a few entries apart.
  const auto totals = clients_.GetTotals();
  const auto errors = errors_.GetCounts();
  return "clients: " + std::to_string(totals.clients) +
         ", entries accepted: " + std::to_string(accepted_.load()) +
         ", delivered: " + std::to_string(totals.delivered) +
         ", dropped: " + std::to_string(totals.dropped) +
         "; errors left in the queue: " + std::to_string(errors.waiting) +
         " (queued in all: " + std::to_string(errors.queued) +
         ", taken: " + std::to_string(errors.taken) +
         ", dropped: " + std::to_string(errors.dropped) + ")";
}

void LogService::Publish(std::shared_ptr<LogService> service) {
  RegisterServer(std::move(service));
}

void LogService::Withdraw() { UnregisterServer(); }

}  // namespace vyr::tools
