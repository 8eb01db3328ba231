// The service of the benchmarks, run as a process of its own.
//
//   signalServer            delivers one entry to every registered client (on this thread, one
//                           after another) and returns when all have it
//   getNextControllerError  always true, with an entry that has every optional part
//   registerMonitorClient   keeps the client
// It prints "ready PID" once published and "rss KIB" when asked with SIGUSR1.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_entries.h"
#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

namespace {

std::atomic<bool> stop{false};
std::atomic<bool> rss_wanted{false};

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

class BenchService final : public zv::IZorvane {
 public:
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string&) override {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
  }
  bool getNextControllerError(zv::LogMessage& message) override {
    message = entry_;
    return true;
  }
  void signalServer() override {
    std::vector<std::shared_ptr<zv::IMonitorClient>> clients;
    {
      std::lock_guard lock(mutex_);
      clients = clients_;
    }
    for (const auto& c : clients) c->deliverLogMessage(entry_);
  }
  static void Publish(std::shared_ptr<IZorvane> self) { RegisterServer(std::move(self)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  const zv::LogMessage entry_ = vyr::bench::FullEntry();
  std::mutex mutex_;
  std::vector<std::shared_ptr<zv::IMonitorClient>> clients_;  // guarded by mutex_
};

}  // namespace

int main() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::signal(SIGTERM, [](int) { stop = true; });
  std::signal(SIGUSR1, [](int) { rss_wanted = true; });
  BenchService::Publish(std::make_shared<BenchService>());
  std::printf("ready %ld\n", static_cast<long>(getpid()));
  std::fflush(stdout);
  while (!stop) {
    if (rss_wanted.exchange(false)) {
      std::printf("rss %ld\n", ResidentKiB());
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  BenchService::Withdraw();
  return 0;
}
