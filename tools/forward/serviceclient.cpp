#include "serviceclient.h"

#include <algorithm>
#include <cstdlib>

#include "log.h"
#include "logjson.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"

namespace vyr::tools::forward {

namespace zv = vyr::iface::zorvane;

std::string TypeName(zv::LogType type) {
  const int value = static_cast<int>(type);
  if (value >= 0 && value < kLogTypeNameCount) return LogTypeNames()[value];
  return std::to_string(value);
}

SpoolingClient::SpoolingClient(std::shared_ptr<Spool> spool, Counters& counters,
                               std::function<void()> wake)
    : spool_(std::move(spool)), counters_(counters), wake_(std::move(wake)) {}

void SpoolingClient::deliverLogMessage(const zv::LogMessage& message) {
  const std::string line = ToJsonLine(message);
  const std::string type = TypeName(message.getType());
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ++afterStop_;
      return;
    }
    ++counters_.received;
    spool_->Append(type, line);
  }
  wake_();
}

void SpoolingClient::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

ServiceLink::ServiceLink(std::string name, std::shared_ptr<SpoolingClient> client,
                         Counters& counters, std::chrono::milliseconds reconnectMin,
                         std::chrono::milliseconds reconnectMax)
    : name_(std::move(name)),
      client_(std::move(client)),
      counters_(counters),
      reconnectMin_(reconnectMin),
      reconnectMax_(reconnectMax) {}

void ServiceLink::Run(const StopSignal& stop) {
  auto backoff = reconnectMin_;
  bool registeredOnce = false;
  bool saidAbsent = false;
  while (!stop.IsRaised()) {
    std::shared_ptr<zv::IZorvane> service;
    ReportSink::Quiet(saidAbsent);
    try {
      service = zv::IZorvane::Connect();
    } catch (const std::exception& e) {
      if (!saidAbsent) Warn(std::string("connecting to the Zorvane service failed: ") + e.what());
    }
    ReportSink::Quiet(false);
    std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler;
    if (const auto proxy = std::dynamic_pointer_cast<zv::ZorvaneProxy>(service)) {
      handler = proxy->GetConnectionHandler();
    }
    if (!service || !handler) {
      if (!saidAbsent) {
        const char* dir = std::getenv("VYR_IPC_DIR");
        Warn(std::string("no Zorvane service is running (socket directory ") +
             (dir && *dir ? dir : "the runtime's default") + "); trying again with back-off");
        saidAbsent = true;
      }
      if (stop.WaitFor(backoff)) return;
      backoff = std::min(backoff * 2, reconnectMax_);
      continue;
    }
    // Raised by the death notice, so that the wait below ends at once.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    handler->OnDisconnected([gone] { gone->store(true); });
    service->registerMonitorClient(client_, name_);
    if (registeredOnce) ++counters_.serviceReconnects;
    registeredOnce = true;
    saidAbsent = false;
    backoff = reconnectMin_;
    Info("registered with the Zorvane service as '" + name_ + "'");
    while (!stop.IsRaised() && !gone->load() && handler->IsConnected()) {
      stop.WaitFor(std::chrono::milliseconds(200));
    }
    if (stop.IsRaised()) return;
    Warn("the Zorvane service went away; what was received is kept; registering again when it "
         "is back");
    service.reset();
    handler.reset();
    if (stop.WaitFor(backoff)) return;
  }
}

}  // namespace vyr::tools::forward
