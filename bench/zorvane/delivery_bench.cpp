// The rate at which the service delivers entries to one monitor client that does nothing with
// them, in one run, interleaved, three ways:
//
//   raw          the same frames (the runtime's frame header and the delivery request) streamed
//                one way over a Unix socket pair to a process that reads them: what the socket
//                allows
//   pipelined    zorvane-logd's delivery (its LogService, published in this process): entries
//                accepted as fast as they come, each client's window in flight
//   synchronous  the same client, each entry a deliverLogMessage that waits for its reply
//
//   zorvane_delivery_bench [--rounds=N] [--entries=N] [--sync-entries=N] [--window=N]
//
// Each round runs the three once (in an order that turns from round to round) and gives the
// rates' ratios; the summary prints their medians with the extremes. Every entry carries its
// place in its round; the receiving side checks each one and the run fails (exit 1) when an
// entry is out of place or missing. The raw reader and the client process are forked before
// any thread starts.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logservice.h"
#include "temp_dir.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrameHeaderBytes = 24;   // the runtime's frame header with a stream key
constexpr int kRequestHeaderBytes = 9;  // object id, module id, method id
constexpr auto kRoundTimeout = std::chrono::seconds(60);

struct Options {
  int rounds = 7;
  int entries = 100000;
  int syncEntries = 10000;
  int window = 32;
};

bool TakeNumber(const char* arg, const char* name, int& value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  char* end = nullptr;
  const long v = std::strtol(arg + n + 1, &end, 10);
  if (end == arg + n + 1 || *end != '\0' || v < 1 || v > 100'000'000) {
    std::fprintf(stderr, "%s: expected a positive number\n", arg);
    std::exit(2);
  }
  value = static_cast<int>(v);
  return true;
}

// Entry `index` of `total`: its place, zero-padded so that every entry has the same size.
zv::LogMessage Entry(int index, int total) {
  char code[16];
  char of[16];
  std::snprintf(code, sizeof code, "%08d", index);
  std::snprintf(of, sizeof of, "%08d", total);
  zv::LogMessage m;
  m.setTimestamp(vyr::iface::datetime::DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456));
  m.setType(zv::LOGTYPE_WAR);
  m.setErrorCode(code);
  m.setErrorMri(std::string(of));
  m.setErrorMessage(std::string("Fuser temperature out of range"));
  return m;
}

int FrameBytes() {
  return kFrameHeaderBytes + kRequestHeaderBytes + zv::LogMessageMarshaller::SizeOf(Entry(0, 1));
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the receiving side reports at the end of a round.
struct Report {
  std::uint32_t received = 0;
  std::uint32_t misplaced = 0;
};

bool ReadReport(int fd, Report& report) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kRoundTimeout).count())) <= 0) {
    return false;
  }
  return ReadAll(fd, &report, sizeof report);
}

// Checks places: each entry must be the next; the last one of a round sends the report.
class PlaceCheck {
 public:
  explicit PlaceCheck(int reportFd) : reportFd_(reportFd) {}
  void See(std::uint32_t index, std::uint32_t total) {
    std::lock_guard lock(mutex_);
    if (index == 0) report_ = Report{};
    if (index != report_.received) ++report_.misplaced;
    ++report_.received;
    if (index + 1 == total) WriteAll(reportFd_, &report_, sizeof report_);
  }

 private:
  const int reportFd_;
  std::mutex mutex_;
  Report report_;  // guarded by mutex_
};

// The raw reader: frames of `frameBytes`, the place and the round's size in the first 8 bytes.
[[noreturn]] void RunRawReader(int fd, int reportFd, int frameBytes) {
  PlaceCheck check(reportFd);
  std::vector<char> frame(static_cast<std::size_t>(frameBytes));
  while (ReadAll(fd, frame.data(), frame.size())) {
    std::uint32_t place[2];
    std::memcpy(place, frame.data(), sizeof place);
    check.See(place[0], place[1]);
  }
  ::_exit(0);
}

class CheckingClient final : public zv::IMonitorClient {
 public:
  explicit CheckingClient(PlaceCheck& check) : check_(check) {}
  void deliverLogMessage(const zv::LogMessage& m) override {
    check_.See(static_cast<std::uint32_t>(std::stoul(m.getErrorCode())),
               static_cast<std::uint32_t>(std::stoul(m.getOrDefaultErrorMri("0"))));
  }

 private:
  PlaceCheck& check_;
};

// The monitor client's process: connects once the service is there (a byte on `go`),
// registers, and serves until its input ends.
[[noreturn]] void RunClient(int go, int reportFd) {
  char c = 0;
  if (!ReadAll(go, &c, 1)) ::_exit(1);
  PlaceCheck check(reportFd);
  auto service = zv::IZorvane::Connect();
  if (!service) ::_exit(1);
  service->registerMonitorClient(std::make_shared<CheckingClient>(check), "bench");
  zv::LogMessage m;
  service->getNextControllerError(m);  // the registration has been served
  c = 'R';
  WriteAll(reportFd, &c, 1);
  while (ReadAll(go, &c, 1)) {
  }
  ::_exit(0);
}

// The service: zorvane-logd's LogService, and the client's proxy for the synchronous rounds.
class Service final : public zv::IZorvane {
 public:
  explicit Service(std::shared_ptr<vyr::tools::LogService> logd) : logd_(std::move(logd)) {}
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string& text) override {
    {
      std::lock_guard lock(mutex_);
      client_ = client;
    }
    logd_->registerMonitorClient(std::move(client), text);
  }
  bool getNextControllerError(zv::LogMessage& message) override {
    return logd_->getNextControllerError(message);
  }
  void signalServer() override {}
  std::shared_ptr<zv::IMonitorClient> Client() {
    std::lock_guard lock(mutex_);
    return client_;
  }
  static void Publish(std::shared_ptr<IZorvane> self) { RegisterServer(std::move(self)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  const std::shared_ptr<vyr::tools::LogService> logd_;
  std::mutex mutex_;
  std::shared_ptr<zv::IMonitorClient> client_;  // guarded by mutex_
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!TakeNumber(argv[i], "--rounds", o.rounds) &&
        !TakeNumber(argv[i], "--entries", o.entries) &&
        !TakeNumber(argv[i], "--sync-entries", o.syncEntries) &&
        !TakeNumber(argv[i], "--window", o.window)) {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--entries=N] [--sync-entries=N] [--window=N]\n",
                   argv[0]);
      return 2;
    }
  }
  const int frameBytes = FrameBytes();
  vyr::testing::TempDir socketDir;
  ::setenv("VYR_IPC_DIR", socketDir.path().c_str(), 1);

  // Forked before any thread: the raw reader and the client.
  int raw[2];
  int rawReport[2];
  int clientGo[2];
  int clientReport[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0 || ::pipe(rawReport) != 0 ||
      ::pipe(clientGo) != 0 || ::pipe(clientReport) != 0) {
    std::perror("socketpair/pipe");
    return 1;
  }
  const pid_t rawPid = ::fork();
  if (rawPid == 0) {
    ::close(raw[0]);
    RunRawReader(raw[1], rawReport[1], frameBytes);
  }
  ::close(raw[1]);
  const pid_t clientPid = ::fork();
  if (clientPid == 0) {
    ::close(raw[0]);
    ::close(clientGo[1]);
    RunClient(clientGo[0], clientReport[1]);
  }
  ::close(clientGo[0]);

  vyr::tools::ClientChannel::Settings delivery;
  delivery.capacity = static_cast<std::size_t>(o.entries);  // the source outruns nobody here
  delivery.window = static_cast<std::size_t>(o.window);
  auto logd = std::make_shared<vyr::tools::LogService>(
      delivery, 10, [](vyr::tools::LogLevel, const std::string&) {});
  auto service = std::make_shared<Service>(logd);
  Service::Publish(service);
  char c = 'G';
  Report ready;
  if (!WriteAll(clientGo[1], &c, 1) || !ReadAll(clientReport[0], &c, 1) || !service->Client()) {
    std::fprintf(stderr, "the client did not register\n");
    return 1;
  }
  const auto client = service->Client();

  std::printf(
      "delivery of %d-byte frames (%d per round pipelined and raw, %d synchronous, "
      "window %d), %d rounds\n",
      frameBytes, o.entries, o.syncEntries, o.window, o.rounds);
  std::vector<double> rawRates, pipelinedRates, syncRates;
  std::vector<double> pipelinedToRaw, syncToRaw, pipelinedToSync;
  bool failed = false;
  std::vector<char> frame(static_cast<std::size_t>(frameBytes));
  std::vector<zv::LogMessage> entries;
  for (int i = 0; i < o.entries; ++i) entries.push_back(Entry(i, o.entries));
  std::vector<zv::LogMessage> syncEntries;
  for (int i = 0; i < o.syncEntries; ++i) syncEntries.push_back(Entry(i, o.syncEntries));

  // Each gives the entries per second of one round, or below 0 when an entry was missing or
  // out of place.
  const auto check = [&](int fd, int total, Clock::time_point start, const char* what) {
    Report report;
    if (!ReadReport(fd, report)) {
      std::fprintf(stderr, "%s: the last entry did not arrive\n", what);
      return -1.0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (report.received != static_cast<std::uint32_t>(total) || report.misplaced != 0) {
      std::fprintf(stderr, "%s: %u received, %u out of place\n", what, report.received,
                   report.misplaced);
      return -1.0;
    }
    return total / seconds;
  };
  const auto runRaw = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < o.entries; ++i) {
      const std::uint32_t place[2] = {static_cast<std::uint32_t>(i),
                                      static_cast<std::uint32_t>(o.entries)};
      std::memcpy(frame.data(), place, sizeof place);
      if (!WriteAll(raw[0], frame.data(), frame.size())) return -1.0;
    }
    return check(rawReport[0], o.entries, start, "raw");
  };
  const auto runPipelined = [&] {
    const auto before = logd->Clients().GetTotals().dropped;
    const auto start = Clock::now();
    for (const auto& entry : entries) logd->Accept(entry);
    const double rate = check(clientReport[0], o.entries, start, "pipelined");
    if (logd->Clients().GetTotals().dropped != before) {
      std::fprintf(stderr, "pipelined: entries were dropped\n");
      return -1.0;
    }
    return rate;
  };
  const auto runSync = [&] {
    const auto start = Clock::now();
    for (const auto& entry : syncEntries) client->deliverLogMessage(entry);
    return check(clientReport[0], o.syncEntries, start, "synchronous");
  };

  for (int round = 0; round < o.rounds && !failed; ++round) {
    double r = 0, p = 0, s = 0;
    switch (round % 3) {
      case 0:
        r = runRaw(), p = runPipelined(), s = runSync();
        break;
      case 1:
        p = runPipelined(), s = runSync(), r = runRaw();
        break;
      default:
        s = runSync(), r = runRaw(), p = runPipelined();
        break;
    }
    if (r <= 0 || p <= 0 || s <= 0) {
      failed = true;
      break;
    }
    rawRates.push_back(r);
    pipelinedRates.push_back(p);
    syncRates.push_back(s);
    pipelinedToRaw.push_back(p / r);
    syncToRaw.push_back(s / r);
    pipelinedToSync.push_back(p / s);
    std::printf("  round %d: raw %.0f/s, pipelined %.0f/s, synchronous %.0f/s\n", round + 1, r, p,
                s);
    std::fflush(stdout);
  }

  if (!failed) {
    const auto range = [](const std::vector<double>& v) {
      char text[96];
      std::snprintf(text, sizeof text, "%.3f (all %.3f to %.3f)", Median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      return std::string(text);
    };
    std::printf("\nSummary (medians of %zu rounds; every entry in its place)\n", rawRates.size());
    std::printf("  entries per second: raw %.0f, pipelined %.0f, synchronous %.0f\n",
                Median(rawRates), Median(pipelinedRates), Median(syncRates));
    std::printf("  pipelined / raw: %s goal at least 0.3: %s\n", range(pipelinedToRaw).c_str(),
                Median(pipelinedToRaw) >= 0.3 ? "met" : "not met");
    std::printf("  synchronous / raw: %s\n", range(syncToRaw).c_str());
    std::printf("  pipelined / synchronous: %s goal at least 5: %s\n",
                range(pipelinedToSync).c_str(), Median(pipelinedToSync) >= 5 ? "met" : "not met");
  } else {
    std::printf("no result: an entry was missing or out of place\n");
  }
  std::fflush(stdout);

  ::shutdown(raw[0], SHUT_RDWR);
  ::close(raw[0]);
  ::close(clientGo[1]);
  logd->Clients().Shutdown(std::chrono::seconds(3));
  Service::Withdraw();
  ::waitpid(rawPid, nullptr, 0);
  ::waitpid(clientPid, nullptr, 0);
  (void)ready;
  return failed ? 1 : 0;
}
