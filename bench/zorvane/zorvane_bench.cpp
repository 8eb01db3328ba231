// Benchmarks of whole calls between two processes, each against a baseline measured in the same
// run: a raw Unix-socket ping-pong between two processes with blocking reads and writes of the
// same request and reply sizes (a reply of at least one byte, since an empty reply cannot be
// waited for on a raw socket).
//
//   signalServer round trip            vs raw ping-pong 9 / 1 bytes
//   getNextControllerError round trip  vs raw ping-pong 9 / its reply size
//   8 client threads on one connection vs 1 thread, calls per second
//   one entry delivered to 1,000 connected monitor clients: time, and the service's resident
//   memory
//
// The summary at the end gives the ratios; absolute times depend on the machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_entries.h"
#include "child_process.h"
#include "temp_dir.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace zv = vyr::iface::zorvane;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex results_mutex;
std::map<std::string, double> results;  // guarded by results_mutex

void Keep(const std::string& name, double value) {
  std::lock_guard lock(results_mutex);
  results[name] = value;
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

bool FullWrite(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FullRead(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The baseline: a child process that answers every request of `request` bytes with `reply`
// bytes over a Unix stream socket.
void RawPingPong(benchmark::State& state, const std::string& name) {
  const auto request = static_cast<std::size_t>(state.range(0));
  const auto reply = static_cast<std::size_t>(state.range(1));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<char> in(request), out(reply, 'r');
    while (FullRead(fds[1], in.data(), in.size()) && FullWrite(fds[1], out.data(), out.size())) {
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<char> out(request, 'q'), in(reply);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    FullWrite(fds[0], out.data(), out.size());
    FullRead(fds[0], in.data(), in.size());
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  const double median = Median(samples);
  state.counters["median_us"] = median;
  Keep(name, median);
}

// The benchmark service, started once for all benchmarks.
struct Service {
  std::unique_ptr<vyr::testing::ChildProcess> process;
  std::shared_ptr<zv::IZorvane> proxy;
};

Service& TheService() {
  static Service service = [] {
    Service s;
    s.process = std::make_unique<vyr::testing::ChildProcess>(
        std::vector<std::string>{ZORVANE_BENCH_SERVICE}, false, true);
    if (!s.process->ReadUntil(vyr::testing::ChildProcess::Stream::Out, "ready")) {
      std::fprintf(stderr, "the benchmark service did not start\n");
      std::exit(1);
    }
    s.proxy = zv::IZorvane::Connect();
    if (!s.proxy) {
      std::fprintf(stderr, "cannot connect to the benchmark service\n");
      std::exit(1);
    }
    return s;
  }();
  return service;
}

template <class Call>
void RoundTrip(benchmark::State& state, const std::string& name, Call call) {
  auto& proxy = TheService().proxy;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    call(*proxy);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double median = Median(samples);
  state.counters["median_us"] = median;
  Keep(name, median);
}

void BM_RawSignalSized(benchmark::State& state) { RawPingPong(state, "raw 9/1"); }
void BM_SignalServer(benchmark::State& state) {
  RoundTrip(state, "signalServer", [](zv::IZorvane& p) { p.signalServer(); });
}
void BM_RawErrorSized(benchmark::State& state) { RawPingPong(state, "raw 9/error"); }
void BM_GetNextControllerError(benchmark::State& state) {
  RoundTrip(state, "getNextControllerError", [](zv::IZorvane& p) {
    zv::LogMessage message;
    benchmark::DoNotOptimize(p.getNextControllerError(message));
  });
}

void BM_ThreadsOnOneConnection(benchmark::State& state) {
  auto& proxy = TheService().proxy;
  for (auto _ : state) {
    zv::LogMessage message;
    benchmark::DoNotOptimize(proxy->getNextControllerError(message));
  }
  state.SetItemsProcessed(state.iterations());
}

class CountingClient final : public zv::IMonitorClient {
 public:
  explicit CountingClient(std::atomic<long>& count) : count_(count) {}
  void deliverLogMessage(const zv::LogMessage&) override { count_.fetch_add(1); }

 private:
  std::atomic<long>& count_;
};

void BM_DeliverToClients(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  auto& service = TheService();
  std::atomic<long> delivered{0};
  std::vector<std::shared_ptr<zv::IZorvane>> connections;
  for (int i = 0; i < clients; ++i) {
    auto connection = zv::IZorvane::Connect();
    if (!connection) {
      state.SkipWithError("connect failed");
      return;
    }
    connection->registerMonitorClient(std::make_shared<CountingClient>(delivered), "bench");
    connections.push_back(std::move(connection));
  }
  service.process->Signal(SIGUSR1);
  long rss_kib = -1;
  if (const auto line = service.process->ReadLine(vyr::testing::ChildProcess::Stream::Out)) std::sscanf(line->c_str(), "rss %ld", &rss_kib);

  std::vector<double> samples;
  for (auto _ : state) {
    const long target = delivered.load() + clients;
    const auto start = Clock::now();
    service.proxy->signalServer();  // returns once every client has its entry
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (delivered.load() < target) state.SkipWithError("an entry did not arrive");
  }
  state.counters["median_us"] = Median(samples);
  state.counters["service_rss_MiB"] = static_cast<double>(rss_kib) / 1024.0;
  Keep("deliver to " + std::to_string(clients) + " clients", Median(samples));
  Keep("service rss MiB with " + std::to_string(clients) + " clients", rss_kib / 1024.0);
  connections.clear();
}

int ErrorReplySize() {
  return vyr::proglibs::ipc2::BoolMarshaller::SizeOf(true) +
         zv::LogMessageMarshaller::SizeOf(vyr::bench::FullEntry());
}

}  // namespace

int main(int argc, char** argv) {
  // A private socket directory, inherited by the service process.
  static vyr::testing::TempDir socket_dir;
  setenv("VYR_IPC_DIR", socket_dir.path().c_str(), 1);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  benchmark::RegisterBenchmark("raw_pingpong/9/1", BM_RawSignalSized)->Args({9, 1});
  benchmark::RegisterBenchmark("signalServer", BM_SignalServer);
  benchmark::RegisterBenchmark("raw_pingpong/9/error_reply", BM_RawErrorSized)
      ->Args({9, ErrorReplySize()});
  benchmark::RegisterBenchmark("getNextControllerError", BM_GetNextControllerError);
  benchmark::RegisterBenchmark("threads_on_one_connection", BM_ThreadsOnOneConnection)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime();
  benchmark::RegisterBenchmark("deliver_to_clients", BM_DeliverToClients)
      ->Arg(1000)
      ->Iterations(50)
      ->UseRealTime();

  benchmark::Initialize(&argc, argv);

  // Throughput of the thread runs, read back from the reporter.
  class Reporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& run : runs) {
        const auto it = run.counters.find("items_per_second");
        if (it != run.counters.end()) Keep("calls/s " + std::to_string(run.threads), it->second);
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::lock_guard lock(results_mutex);
  auto ratio = [&](const char* a, const char* b) {
    const auto x = results.find(a), y = results.find(b);
    return x == results.end() || y == results.end() || y->second == 0 ? -1.0
                                                                      : x->second / y->second;
  };
  std::printf("\nSummary (ratios; goals in brackets)\n");
  std::printf("  signalServer median / raw ping-pong median:            %.2f  [<= 1.5]\n",
              ratio("signalServer", "raw 9/1"));
  std::printf("  getNextControllerError median / raw ping-pong median:  %.2f  [<= 1.5]\n",
              ratio("getNextControllerError", "raw 9/error"));
  std::printf("  calls/s with 8 threads / calls/s with 1 thread:        %.2f  [>= 4]\n",
              ratio("calls/s 8", "calls/s 1"));
  for (const auto& [name, value] : results) {
    if (name.rfind("deliver", 0) == 0) std::printf("  %s: median %.0f us\n", name.c_str(), value);
    if (name.rfind("service rss", 0) == 0) std::printf("  %s: %.1f  [< 100]\n", name.c_str(), value);
  }
  TheService().proxy.reset();
  TheService().process->Signal(SIGTERM);
  TheService().process->Wait();
  return 0;
}
