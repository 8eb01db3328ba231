// A monitor client for the end-to-end tests, run as a process of its own: it connects,
// registers a callback, says "registered" and waits to be killed.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

namespace {
class SilentClient final : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage&) override {}
};
}  // namespace

int main() {
  const auto service = zv::IZorvane::Connect();
  if (!service) return 1;
  service->registerMonitorClient(std::make_shared<SilentClient>(), "doomed");
  std::printf("registered\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
