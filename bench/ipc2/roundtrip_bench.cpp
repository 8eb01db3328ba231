// Round trips of the runtime between two processes, against a raw Unix-socket ping-pong
// measured in the same run.
//
//   raw/0, raw/200          two processes, blocking write of a 9-byte request and blocking read
//                           of the reply (1 byte for "empty": a stream socket cannot carry a
//                           0-byte message; 200 bytes)
//   runtime/0, runtime/200  Send of a 9-byte request (object id, module id, method id) on one
//                           connection to a server process, an empty or a 200-byte reply
//   runtime_threads         the empty call from 1 and from 8 threads on one connection
//
// After the runs it prints the ratios: runtime median / raw median per reply size, and the
// calls per second of 8 threads / 1 thread. Absolute times depend on the machine; the ratios
// are what to compare.
//
// Both servers are forked before anything else runs, so the children start single-threaded.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

int rawSocket = -1;
std::shared_ptr<ConnectionHandler> handler;

bool ReadAll(int fd, void* at, std::size_t size) {
  auto* p = static_cast<char*>(at);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* at, std::size_t size) {
  const auto* p = static_cast<const char*>(at);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The raw server: a 9-byte request whose first byte picks the reply size.
[[noreturn]] void RawServer(int fd) {
  char request[9];
  char reply[kLongReply] = {};
  while (ReadAll(fd, request, sizeof request)) {
    if (!WriteAll(fd, reply, request[0] == 0 ? 1 : kLongReply)) break;
  }
  ::_exit(0);
}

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

// The runtime server: publishes "bench" and runs until its parent closes `ready`'s other end.
[[noreturn]] void RuntimeServer(int ready, int stop) {
  auto connector = std::make_shared<Connector>();
  connector->RegisterServerImpl(
      "bench", false, "Bench", nullptr,
      [](void*, int, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
        return std::make_shared<BenchStub>();
      },
      {"bench"});
  const char ok = 'R';
  WriteAll(ready, &ok, 1);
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

void BM_Raw(benchmark::State& state) {
  const int replySize = static_cast<int>(state.range(0));
  char request[9] = {static_cast<char>(replySize == 0 ? 0 : 1)};
  char reply[kLongReply];
  for (auto _ : state) {
    if (!WriteAll(rawSocket, request, sizeof request) ||
        !ReadAll(rawSocket, reply, replySize == 0 ? 1 : kLongReply)) {
      state.SkipWithError("raw server gone");
      break;
    }
  }
}

void BM_Runtime(benchmark::State& state) {
  const std::int32_t method = state.range(0) == 0 ? kEmptyMethod : kLongMethod;
  for (auto _ : state) {
    auto reply = Call(method);
    if (!reply) {
      state.SkipWithError("runtime call failed");
      break;
    }
    benchmark::DoNotOptimize(reply->Size());
  }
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

BENCHMARK(BM_Raw)->Name("raw")->Arg(0)->Arg(kLongReply)->Repetitions(5);
BENCHMARK(BM_Runtime)->Name("runtime")->Arg(0)->Arg(kLongReply)->Repetitions(5);
BENCHMARK(BM_RuntimeThreads)->Name("runtime_threads")->Threads(1)->Threads(8)->UseRealTime()
    ->Repetitions(3);

// Keeps each repetition's figures, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // "runtime/0/repeats:5" and "runtime/0" are one benchmark.
      std::string name = run.run_name.str();
      const std::size_t repeats = name.find("/repeats:");
      if (repeats != std::string::npos) {
        const std::size_t end = name.find('/', repeats + 1);
        name.erase(repeats, end == std::string::npos ? std::string::npos : end - repeats);
      }
      timePerCall_[name].push_back(run.GetAdjustedRealTime());
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) callsPerSecond_[name].push_back(items->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nRatios (medians of the repetitions):\n");
    for (const char* size : {"0", "200"}) {
      const double raw = Median(timePerCall_, std::string("raw/") + size);
      const double runtime = Median(timePerCall_, std::string("runtime/") + size);
      std::printf("  round trip, %3s-byte reply: runtime / raw ping-pong = %.2f\n", size,
                  raw > 0 ? runtime / raw : 0.0);
    }
    const double one = Median(callsPerSecond_, "runtime_threads/real_time/threads:1");
    const double eight = Median(callsPerSecond_, "runtime_threads/real_time/threads:8");
    std::printf("  calls per second on one connection, 8 threads / 1 thread = %.2f\n",
                one > 0 ? eight / one : 0.0);
  }

 private:
  static double Median(const std::map<std::string, std::vector<double>>& table,
                       const std::string& name) {
    const auto it = table.find(name);
    if (it == table.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::map<std::string, std::vector<double>> timePerCall_;
  std::map<std::string, std::vector<double>> callsPerSecond_;
};

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vyr-ipc-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv(settings::kDirectory, dir, 1);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  const pid_t raw = ::fork();
  if (raw == 0) {
    ::close(pair[0]);
    RawServer(pair[1]);
  }
  ::close(pair[1]);
  rawSocket = pair[0];

  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    RuntimeServer(ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c = 0;
  if (!ReadAll(ready[0], &c, 1)) return 1;

  auto connector = std::make_shared<Connector>();
  handler = connector->ConnectImpl("bench", "", {"bench"});
  if (!handler->IsConnected()) return 1;

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();

  handler.reset();
  ::close(rawSocket);
  ::close(stop[1]);
  ::waitpid(raw, nullptr, 0);
  ::waitpid(server, nullptr, 0);
  ::rmdir(dir);
  return 0;
}
