// The smallest program of its own that uses the Zorvane service: it connects, prints the
// controller errors the service has queued, registers a callback and prints five entries.
// Built with the tools so that the README's example always compiles.
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

// Prints the first `wanted` entries. The service calls deliverLogMessage on a thread of the IPC
// runtime, once for each log entry, and may go on doing so until the program has ended.
class PrintingClient : public zv::IMonitorClient {
 public:
  explicit PrintingClient(int wanted) : wanted_(wanted) {}

  void deliverLogMessage(const zv::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    if (printed_ == wanted_) return;
    std::cout << message << std::endl;
    ++printed_;
    changed_.notify_all();
  }

  void WaitUntilDone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return printed_ == wanted_; });
  }

 private:
  const int wanted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int printed_ = 0;
};

int main() {
  std::shared_ptr<zv::IZorvane> service = zv::IZorvane::Connect();
  if (!service) {
    std::cerr << "no Zorvane service is running\n";
    return 1;
  }

  zv::LogMessage error;
  while (service->getNextControllerError(error)) {
    std::cout << "queued error: " << error.getErrorCode() << " "
              << error.getOrDefaultErrorMessage("(no message)") << '\n';
  }

  auto client = std::make_shared<PrintingClient>(5);
  service->registerMonitorClient(client, "connect-example");
  client->WaitUntilDone();
  return 0;
}
