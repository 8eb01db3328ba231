// The service of the benchmarks, run as a process of its own.
//
//   signalServer            delivers one entry to every registered client (on this thread, one
//                           after another) and returns when all have it
//   getNextControllerError  always true, with an entry that has every optional part
//   registerMonitorClient   keeps the client
// It prints "ready PID" once published and "rss KIB" when asked with SIGUSR1.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_entries.h"
#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

namespace {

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
  // The signals are taken by sigwait on this thread, blocked before the runtime starts any
  // thread (which inherit the mask): the process wakes for them only, so that what it does
  // while idle is the runtime's alone.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  BenchService::Publish(std::make_shared<BenchService>());
  std::printf("ready %ld\n", static_cast<long>(getpid()));
  std::fflush(stdout);
  for (;;) {
    int signal = 0;
    if (sigwait(&wanted, &signal) != 0 || signal != SIGUSR1) break;
    std::printf("rss %ld\n", ResidentKiB());
    std::fflush(stdout);
  }
  BenchService::Withdraw();
  return 0;
}
