// Round trips of the runtime between two processes, against a raw Unix-socket ping-pong
// measured in the same run.
//
//   roundtrip/0, roundtrip/200  Send of a 9-byte request (object id, module id, method id) on one
//                               connection to a server process, with an empty or a 200-byte
//                               reply, in batches alternating with batches of the raw ping-pong
//                               of the same sizes (a 1-byte reply for "empty": a stream socket
//                               cannot carry a 0-byte message): a blocking write of the request
//                               and a blocking read of the reply to another process
//   runtime_threads             the empty call from 1 and from 8 threads on one connection
//
//   ipc2_roundtrip_bench [--batches=N] [--calls=N] [--warmup=N] [benchmark flags]
//
// At the end it prints, per reply size, the median of the per-batch ratios runtime / raw with
// their spread, and the calls per second of 8 threads / 1 thread. Absolute times depend on the
// machine; the ratios are what to compare.
//
// Both servers are forked before anything else runs, so the children start single-threaded.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interleaved.h"
#include "proc_status.h"
#include "raw_pingpong.h"
#include "temp_dir.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "vyr/proglibs/ipc2/settings.h"

using namespace vyr::proglibs::ipc2;

namespace {

constexpr int kLongReply = 200;
constexpr std::int32_t kEmptyMethod = 4;
constexpr std::int32_t kLongMethod = 3;

vyr::bench::BatchPlan plan;
std::unique_ptr<vyr::bench::RawPingPong> raw;
std::shared_ptr<ConnectionHandler> handler;
pid_t serverPid = -1;
std::map<int, vyr::bench::Summary> roundTrips;  // by reply size; written by the benchmark thread

class BenchStub final : public IStub {
 public:
  int GetObjectId() const override { return 0; }
  void* GetObject() const override { return nullptr; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> h) override {
    request->Read(1);
    const std::int32_t method = wire::GetInt32(*request);
    if (method == kEmptyMethod) return h->Allocate(0);
    auto reply = h->Allocate(kLongReply);
    const std::uint8_t bytes[kLongReply] = {};
    reply->Write(bytes, sizeof bytes);
    return reply;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool IsValid() const override { return true; }
};

// The runtime server: publishes "bench", says so on `ready` and runs until `stop` ends.
[[noreturn]] void RuntimeServer(int ready, int stop) {
  auto connector = std::make_shared<Connector>();
  connector->RegisterServerImpl(
      "bench", false, "Bench", nullptr,
      [](void*, int, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
        return std::make_shared<BenchStub>();
      },
      {"bench"});
  const char ok = 'R';
  if (::write(ready, &ok, 1) != 1) ::_exit(1);
  char c;
  while (::read(stop, &c, 1) > 0) {
  }
  ::_exit(0);
}

std::shared_ptr<ByteStream> Call(std::int32_t method) {
  auto request = handler->Allocate(9);
  IntMarshaller::Encode(request, 0, handler);
  ByteMarshaller::Encode(request, 1, handler);
  IntMarshaller::Encode(request, method, handler);
  return handler->Send(request, true);
}

// Voluntary context switches of all threads of `pid`.
long Waits(pid_t pid) { return vyr::bench::ContextSwitches(pid, vyr::bench::Switches::kVoluntary); }

void BM_RoundTrip(benchmark::State& state) {
  const int replySize = static_cast<int>(state.range(0));
  const std::int32_t method = replySize == 0 ? kEmptyMethod : kLongMethod;
  const auto rawReply = static_cast<std::uint32_t>(replySize == 0 ? 1 : replySize);
  vyr::bench::Interleaved pairs;
  pairs.CountSwitches([] { return Waits(::getpid()) + Waits(raw->pid()); },
                      [] { return Waits(::getpid()) + Waits(serverPid); });
  roundTrips[replySize] = vyr::bench::RunInterleaved(
      state, plan, [&] { return raw->Call(rawReply); },
      [&] {
        auto reply = Call(method);
        return reply && reply->Size() == static_cast<std::size_t>(replySize);
      },
      std::move(pairs));
}

void BM_RuntimeThreads(benchmark::State& state) {
  for (auto _ : state) {
    if (!Call(kEmptyMethod)) {
      state.SkipWithError("runtime call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps the calls per second of the thread runs, to print their ratio at the end.
class ThreadsReporter : public benchmark::ConsoleReporter {
 public:
  ThreadsReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) callsPerSecond_[run.threads].push_back(items->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median calls per second with `threads` threads; 0 when not run.
  double CallsPerSecond(int threads) const {
    const auto it = callsPerSecond_.find(threads);
    if (it == callsPerSecond_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<int, std::vector<double>> callsPerSecond_;
};

}  // namespace

int main(int argc, char** argv) {
  plan = vyr::bench::TakeBatchFlags(argc, argv);
  // Removed with the socket and lock file that the server, which ends by _exit, leaves in it.
  const vyr::testing::TempDir dir;
  ::setenv(settings::kDirectory, dir.path().c_str(), 1);

  raw = vyr::bench::RawPingPong::Start();
  if (!raw) return 1;

  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t server = ::fork();
  serverPid = server;
  if (server == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    RuntimeServer(ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) return 1;

  auto connector = std::make_shared<Connector>();
  handler = connector->ConnectImpl("bench", "", {"bench"});
  if (!handler->IsConnected()) return 1;

  benchmark::RegisterBenchmark("roundtrip", BM_RoundTrip)
      ->Arg(0)
      ->Arg(kLongReply)
      ->Iterations(plan.batches)
      ->UseManualTime();
  benchmark::RegisterBenchmark("runtime_threads", BM_RuntimeThreads)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->Repetitions(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  ThreadsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios (median of the per-pair ratios, runtime / raw ping-pong):\n");
  for (const auto& [size, summary] : roundTrips) {
    std::printf("%s", vyr::bench::Describe("round trip, " + std::to_string(size) + "-byte reply",
                                           summary, plan, 0)
                          .c_str());
  }
  const double one = reporter.CallsPerSecond(1);
  const double eight = reporter.CallsPerSecond(8);
  if (one > 0 && eight > 0) {
    std::printf("  calls per second on one connection, 8 threads / 1 thread: %.2f\n", eight / one);
  }
  benchmark::Shutdown();

  bool failed = false;
  for (const auto& [size, summary] : roundTrips) failed = failed || summary.pairs == 0;
  handler.reset();
  raw.reset();
  ::close(stop[1]);
  ::waitpid(server, nullptr, 0);
  return failed ? 1 : 0;
}
