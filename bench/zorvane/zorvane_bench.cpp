// Benchmarks of whole calls between two processes, each against a baseline measured in the same
// run.
//
//   signalServer            the round trip, in batches alternating with batches of a raw
//                           Unix-socket ping-pong of the same sizes (9-byte request, 1-byte reply:
//                           an empty reply cannot be waited for on a raw socket) between two
//                           processes with blocking reads and writes
//   getNextControllerError  the same, with a reply that carries a LogMessage with every optional
//                           part, against a raw ping-pong of that reply's size
//   threads_on_one_connection  getNextControllerError from 8 client threads at once on one
//                           connection against the same calls from 1, in alternating batches
//   deliver_to_clients      one entry delivered to 1,000 connected monitor clients: time, and
//                           the service's resident memory
//
//   zorvane_bench [--batches=N] [--calls=N] [--warmup=N] [benchmark flags]
//
// The summary at the end gives, for each round trip, the median of the per-pair ratios with
// their spread, and the other ratios; absolute times depend on the machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_entries.h"
#include "build_paths.h"
#include "child_process.h"
#include "interleaved.h"
#include "proc_status.h"
#include "raw_pingpong.h"
#include "temp_dir.h"
#include "thread_gang.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace paths = vyr::testing::paths;

namespace zv = vyr::iface::zorvane;
using Clock = std::chrono::steady_clock;

namespace {

vyr::bench::BatchPlan plan;
std::unique_ptr<vyr::bench::RawPingPong> raw;

std::mutex results_mutex;
std::map<std::string, double> results;                   // guarded by results_mutex
std::map<std::string, vyr::bench::Summary> round_trips;  // guarded by results_mutex

void Keep(const std::string& name, double value) {
  std::lock_guard lock(results_mutex);
  results[name] = value;
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The benchmark service, started once for all benchmarks.
struct Service {
  std::unique_ptr<vyr::testing::ChildProcess> process;
  pid_t pid = -1;
  std::shared_ptr<zv::IZorvane> proxy;
};

Service& TheService() {
  static Service service = [] {
    Service s;
    s.process = std::make_unique<vyr::testing::ChildProcess>(
        std::vector<std::string>{paths::kBenchService}, false, true);
    const auto ready = s.process->ReadUntil(vyr::testing::ChildProcess::Stream::Out, "ready");
    long pid = 0;
    if (!ready || std::sscanf(ready->back().c_str(), "ready %ld", &pid) != 1) {
      std::fprintf(stderr, "the benchmark service did not start\n");
      std::exit(1);
    }
    s.pid = static_cast<pid_t>(pid);
    s.proxy = zv::IZorvane::Connect();
    if (!s.proxy) {
      std::fprintf(stderr, "cannot connect to the benchmark service\n");
      std::exit(1);
    }
    return s;
  }();
  return service;
}

int ErrorReplySize() {
  return vyr::proglibs::ipc2::BoolMarshaller::SizeOf(true) +
         zv::LogMessageMarshaller::SizeOf(vyr::bench::FullEntry());
}

// Counts the voluntary context switches of this process and of the raw server, and of this
// process and the service.
long Waits(pid_t pid) { return vyr::bench::ContextSwitches(pid, vyr::bench::Switches::kVoluntary); }

vyr::bench::Interleaved CountingSwitches() {
  vyr::bench::Interleaved pairs;
  const pid_t service = TheService().pid;
  pairs.CountSwitches([] { return Waits(getpid()) + Waits(raw->pid()); },
                      [service] { return Waits(getpid()) + Waits(service); });
  return pairs;
}

void BM_SignalServer(benchmark::State& state) {
  auto& proxy = TheService().proxy;
  const auto summary = vyr::bench::RunInterleaved(
      state, plan, [] { return raw->Call(1); },
      [&] {
        proxy->signalServer();
        return true;
      },
      CountingSwitches());
  // signalServer cannot tell a lost connection; a call that can makes sure the service still
  // answered, so that a fast run is not one against nobody.
  zv::LogMessage message;
  const bool answered = proxy->getNextControllerError(message);
  if (!answered) state.SkipWithError("the service no longer answers");
  std::lock_guard lock(results_mutex);
  round_trips["signalServer"] = answered ? summary : vyr::bench::Summary{};
}

void BM_GetNextControllerError(benchmark::State& state) {
  auto& proxy = TheService().proxy;
  const auto replyBytes = static_cast<std::uint32_t>(ErrorReplySize());
  const auto summary = vyr::bench::RunInterleaved(
      state, plan, [&] { return raw->Call(replyBytes); },
      [&] {
        zv::LogMessage message;
        return proxy->getNextControllerError(message);
      },
      CountingSwitches());
  std::lock_guard lock(results_mutex);
  round_trips["getNextControllerError"] = summary;
}

constexpr int kThreads = 8;
constexpr int kThreadCalls = 100;  // each thread's per sample
vyr::bench::Summary thread_runs;   // written by the benchmark thread

void BM_ThreadsOnOneConnection(benchmark::State& state) {
  auto& proxy = TheService().proxy;
  vyr::bench::ThreadGang gang(kThreads);
  const pid_t service = TheService().pid;
  vyr::bench::Interleaved pairs;
  const auto both = [service] { return Waits(getpid()) + Waits(service); };
  pairs.CountSwitches(both, both);
  thread_runs = vyr::bench::RunThreadPairs(
      state, plan, gang, kThreadCalls,
      [&] {
        zv::LogMessage message;
        return proxy->getNextControllerError(message);
      },
      std::move(pairs));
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
  if (const auto line = service.process->ReadLine(vyr::testing::ChildProcess::Stream::Out)) {
    std::sscanf(line->c_str(), "rss %ld", &rss_kib);
  }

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

}  // namespace

int main(int argc, char** argv) {
  plan = vyr::bench::TakeBatchFlags(argc, argv);
  // Forked before the service starts and before any thread runs.
  raw = vyr::bench::RawPingPong::Start();
  if (!raw) {
    std::fprintf(stderr, "cannot start the raw ping-pong\n");
    return 1;
  }
  // A private socket directory, inherited by the service process.
  static vyr::testing::TempDir socket_dir;
  setenv("VYR_IPC_DIR", socket_dir.path().c_str(), 1);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  benchmark::RegisterBenchmark("signalServer", BM_SignalServer)
      ->Iterations(plan.batches)
      ->UseManualTime();
  benchmark::RegisterBenchmark("getNextControllerError", BM_GetNextControllerError)
      ->Iterations(plan.batches)
      ->UseManualTime();
  benchmark::RegisterBenchmark("threads_on_one_connection", BM_ThreadsOnOneConnection)
      ->Iterations(std::max(1, plan.batches / 5))
      ->UseManualTime();
  benchmark::RegisterBenchmark("deliver_to_clients", BM_DeliverToClients)
      ->Arg(1000)
      ->Iterations(50)
      ->UseRealTime();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  benchmark::RunSpecifiedBenchmarks();

  bool failed = false;
  {
    std::lock_guard lock(results_mutex);
    std::printf("\nSummary (round trips: median of the per-pair ratios to the raw ping-pong)\n");
    const std::pair<const char*, double> goals[] = {{"signalServer", 1.3},
                                                    {"getNextControllerError", 1.5}};
    for (const auto& [name, goal] : goals) {
      const auto it = round_trips.find(name);
      if (it == round_trips.end()) continue;
      std::printf(
          "%s", vyr::bench::Describe(std::string(name) + " / raw ping-pong", it->second, plan, goal)
                    .c_str());
      failed = failed || it->second.pairs == 0;
    }
    if (thread_runs.pairs > 0) {
      std::printf("%s",
                  vyr::bench::DescribeThreadPairs(thread_runs, kThreads, kThreadCalls, 4).c_str());
    }
    for (const auto& [name, value] : results) {
      if (name.rfind("deliver", 0) == 0) std::printf("  %s: median %.0f us\n", name.c_str(), value);
      if (name.rfind("service rss", 0) == 0) {
        std::printf("  %s: %.1f (goal under 100)\n", name.c_str(), value);
      }
    }
  }
  benchmark::Shutdown();
  TheService().proxy.reset();
  TheService().process->Signal(SIGTERM);
  TheService().process->Wait();
  raw.reset();
  return failed ? 1 : 0;
}
