// One server sending an entry to 1,000 connected clients (as a service delivers one log entry
// to every monitor client), in turn with Send or all at once with SendAsync, against one round
// trip of the runtime and one raw Unix-socket round trip measured in the same run, and the
// server's resident memory with those connections open.
//
//   fanout_bench [clients]   (default 1000)
//
// Prints: the time for one entry to reach all clients divided by (clients x one round trip),
// for both ways and both round trips, and the server's VmRSS in MiB before and after the
// clients connected. The raw round trip is measured twice: with both ends where the system
// runs them, and with both pinned to one CPU, where neither end waits for an idle CPU to wake
// (on a virtual machine that wake-up can cost more than the rest of the round trip). Run on
// demand.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raw_pingpong.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "vyr/proglibs/ipc2/settings.h"

using namespace vyr::proglibs::ipc2;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntryBytes = 120;  // about a log entry with its optional parts

// Replies with nothing: the server's root stub and the clients' callbacks alike.
class NullStub final : public IStub {
 public:
  explicit NullStub(int id) : id_(id) {}
  int GetObjectId() const override { return id_; }
  void* GetObject() const override { return nullptr; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>,
                                      std::shared_ptr<ConnectionHandler> h) override {
    return h->Allocate(0);
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool IsValid() const override { return true; }

 private:
  int id_;
};

StubFactory NullFactory() {
  return [](void*, int id, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
    return std::make_shared<NullStub>(id);
  };
}

// Keeps the handlers of the accepted connections.
class FanoutServer final : public Connector {
 public:
  void ClientConnected(Ipc::DataConnection connection) override {
    std::lock_guard lock(mutex_);
    clients_.push_back(connection.handler);
  }
  std::vector<std::shared_ptr<ConnectionHandler>> Clients() {
    std::lock_guard lock(mutex_);
    return clients_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ConnectionHandler>> clients_;
};

std::shared_ptr<ByteStream> Entry(const std::shared_ptr<ConnectionHandler>& h, int objectId) {
  auto request = h->Allocate(9 + kEntryBytes);
  IntMarshaller::Encode(request, objectId, h);
  ByteMarshaller::Encode(request, 1, h);
  IntMarshaller::Encode(request, 6, h);
  const std::uint8_t bytes[kEntryBytes] = {};
  request->Write(bytes, sizeof bytes);
  return request;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `f` with this thread and process `other` on one CPU (the first this thread may use),
// and gives both their CPUs back after.
template <class F>
void OnOneCpu(pid_t other, F&& f) {
  cpu_set_t mine;
  cpu_set_t theirs;
  CPU_ZERO(&mine);
  CPU_ZERO(&theirs);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof mine, &mine) != 0 ||
      ::sched_getaffinity(other, sizeof theirs, &theirs) != 0) {
    f();
    return;
  }
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
  ::sched_setaffinity(other, sizeof one, &one);
  f();
  ::sched_setaffinity(other, sizeof theirs, &theirs);
  ::pthread_setaffinity_np(::pthread_self(), sizeof mine, &mine);
}

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Forked first, before any thread; the server process uses it.
  auto raw = vyr::bench::RawPingPong::Start();
  if (!raw) return 1;
  char dir[] = "/tmp/vyr-ipc-fanout-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv(settings::kDirectory, dir, 1);
  RaiseFileLimit();

  int toServer[2];
  int fromServer[2];
  if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    auto connector = std::make_shared<FanoutServer>();
    connector->RegisterServerImpl("fanout", false, "Null", nullptr, NullFactory(), {"bench"});
    const double before = ResidentMiB();
    char c = 'R';
    if (::write(fromServer[1], &c, 1) != 1) ::_exit(1);
    if (::read(toServer[0], &c, 1) != 1) ::_exit(1);  // every client connected
    auto handlers = connector->Clients();
    // One round trip of each kind, then one entry to every client both ways, each repeated.
    std::vector<double> single;
    std::vector<double> rawSingle;
    std::vector<double> fanout;
    std::vector<double> fanoutAsync;
    const auto micros = [](Clock::time_point start) {
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int r = 0; r < 200; ++r) {
      auto start = Clock::now();
      handlers[0]->Send(Entry(handlers[0], 1), true);
      single.push_back(micros(start));
      start = Clock::now();
      if (!raw->Call(1)) ::_exit(1);
      rawSingle.push_back(micros(start));
    }
    std::vector<double> rawOneCpu;
    OnOneCpu(raw->pid(), [&] {
      for (int r = 0; r < 200; ++r) {
        const auto start = Clock::now();
        if (!raw->Call(1)) ::_exit(1);
        rawOneCpu.push_back(micros(start));
      }
    });
    std::atomic<int> failed{0};  // also counted by completions, on the runtime's threads
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    int done = 0;       // guarded by doneMutex
    int expected = -1;  // guarded by doneMutex: set once every call is made
    int refused = 0;
    for (int r = 0; r < 15; ++r) {
      auto start = Clock::now();
      for (const auto& h : handlers) {
        if (!h->Send(Entry(h, 1), true)) ++failed;
      }
      fanout.push_back(micros(start));
      // As zorvane-logd delivers: each client's entries one ordered stream.
      start = Clock::now();
      {
        std::lock_guard lock(doneMutex);
        done = 0;
        expected = -1;
      }
      int started = 0;
      for (const auto& h : handlers) {
        const bool sent = h->SendAsync(Entry(h, 1), 1, [&, h](std::shared_ptr<ByteStream> reply) {
          if (!reply) ++failed;
          h->Free(std::move(reply));
          // Only the last one wakes the waiting thread: a wake-up per completion would be the
          // benchmark's cost, not the delivery's.
          std::lock_guard lock(doneMutex);
          if (++done == expected) doneChanged.notify_one();
        });
        if (sent) {
          ++started;
        } else {
          ++refused;  // the runtime's bound of outstanding calls
          if (!h->Send(Entry(h, 1), true)) ++failed;
        }
      }
      std::unique_lock lock(doneMutex);
      expected = started;
      doneChanged.wait(lock, [&] { return done == started; });
      fanoutAsync.push_back(micros(start));
    }
    const double n = static_cast<double>(handlers.size());
    std::printf(
        "clients connected to the server: %zu (failed deliveries: %d, asynchronous calls "
        "refused and sent synchronously: %d)\n",
        handlers.size(), failed.load(), refused);
    std::printf(
        "one round trip: runtime %.1f us, raw socket %.1f us (both ends on one CPU: %.1f us)\n",
        Median(single), Median(rawSingle), Median(rawOneCpu));
    std::printf(
        "one entry to all clients, in turn (Send) / (clients x one round trip) = %.2f; "
        "/ (clients x one raw round trip) = %.2f\n",
        Median(fanout) / (n * Median(single)), Median(fanout) / (n * Median(rawSingle)));
    std::printf(
        "one entry to all clients, at once (SendAsync) / (clients x one round trip) = "
        "%.2f; / (clients x one raw round trip) = %.2f (goal at most 0.5: %s); / (clients x one "
        "raw round trip on one CPU) = %.2f\n",
        Median(fanoutAsync) / (n * Median(single)), Median(fanoutAsync) / (n * Median(rawSingle)),
        Median(fanoutAsync) / (n * Median(rawSingle)) <= 0.5 ? "met" : "not met",
        Median(fanoutAsync) / (n * Median(rawOneCpu)));
    std::printf("median times: in turn %.0f us, at once %.0f us\n", Median(fanout),
                Median(fanoutAsync));
    std::printf("server resident memory: %.1f MiB before the clients, %.1f MiB with them\n", before,
                ResidentMiB());
    std::fflush(stdout);
    c = 'D';
    if (::write(fromServer[1], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  if (::read(fromServer[0], &c, 1) != 1) return 1;
  auto connector = std::make_shared<Connector>();
  std::vector<std::shared_ptr<ConnectionHandler>> handlers;
  std::vector<std::shared_ptr<IStub>> callbacks;
  int key = 0;
  for (int i = 0; i < clients; ++i) {
    auto h = connector->ConnectImpl("fanout", "", {"bench"});
    if (!h->IsConnected()) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      break;
    }
    callbacks.push_back(h->GetOrCreateStub(&key, "Null", NullFactory()));  // object id 1
    handlers.push_back(h);
  }
  // The server learns of a connection after its Hello; a call on each makes sure all are in.
  for (auto& h : handlers) h->Send(Entry(h, 0), true);
  c = 'G';
  if (::write(toServer[1], &c, 1) != 1) return 1;
  if (::read(fromServer[0], &c, 1) != 1) return 1;
  ::waitpid(server, nullptr, 0);
  handlers.clear();
  callbacks.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
