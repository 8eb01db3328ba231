// What idle clients cost a service: connects many clients through IZorvane::Connect, from one or
// more client processes, to one service process (zorvane_bench_service), lets them sit idle, and
// prints the service's thread count, resident memory and context switches, and the clients'.
//
//   zorvane_idle_clients [--clients=N] [--processes=P] [--settle-ms=M] [--logd [--rate=R]]
//
//   --clients     connections in all (default 5000), shared evenly by the client processes
//   --processes   client processes (default 1)
//   --settle-ms   how long the connections sit idle before the figures are read (default 3000);
//                 the context switches are counted over this time
//   --logd        the service is zorvane-logd itself (--generate R, default 2 entries a second),
//                 and each client registers a monitor client that counts what it receives. One
//                 more client process with one client is started and, after the idle time,
//                 stopped (SIGSTOP) for as long again: the program prints the others' deliveries
//                 per second before and while it is stopped, and logd's threads then too.
//
// Each client makes one call once connected (so the service has taken the connection in) and
// one more after the idle time (so the figures are of connections that still work). The
// program raises its soft limit of open files to the hard limit, and says so; it ends with 1
// when a client could not connect or a connection no longer answered, else 0. It reports what
// it measures and asserts nothing about it: the goals are printed next to the figures.
//
// The runtime's settings (VYR_IPC_*) in the environment reach the service and the clients alike;
// VYR_IPC_MAX_THREADS, when set, is printed next to the service's thread count.
//
// Quick run: zorvane_idle_clients --clients=200 --settle-ms=300
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "child_process.h"
#include "proc_status.h"
#include "temp_dir.h"
#include "vyr/iface/zorvane/zorvane.h"

namespace paths = vyr::testing::paths;

namespace zv = vyr::iface::zorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kServiceResidentGoalMiB = 100;
constexpr long kFilesBesidesConnections = 64;  // the runtime's own, standard streams, pipes
constexpr auto kConnectWait = std::chrono::minutes(5);
constexpr auto kAnswerWait = std::chrono::minutes(2);

struct Options {
  int clients = 5000;
  int processes = 1;
  int settleMs = 3000;
  bool logd = false;
  int rate = 2;
};

// --name=N with N from `least` to `most`; ends the program with a message otherwise.
bool TakeNumber(const char* arg, const char* name, int least, int most, int& value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  char* end = nullptr;
  const long v = std::strtol(arg + n + 1, &end, 10);
  if (end == arg + n + 1 || *end != '\0' || v < least || v > most) {
    std::fprintf(stderr, "%s: expected a number from %d to %d\n", arg, least, most);
    std::exit(2);
  }
  value = static_cast<int>(v);
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--logd") == 0) {
      o.logd = true;
      continue;
    }
    if (!TakeNumber(argv[i], "--clients", 1, 1'000'000, o.clients) &&
        !TakeNumber(argv[i], "--rate", 1, 1'000'000, o.rate) &&
        !TakeNumber(argv[i], "--processes", 1, 1000, o.processes) &&
        !TakeNumber(argv[i], "--settle-ms", 0, 3'600'000, o.settleMs)) {
      std::fprintf(stderr,
                   "usage: %s [--clients=N] [--processes=P] [--settle-ms=M] [--logd "
                   "[--rate=R]]\n"
                   "unknown argument: %s\n",
                   argv[0], argv[i]);
      std::exit(2);
    }
  }
  if (o.processes > o.clients) o.processes = o.clients;
  return o;
}

bool WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line from `fd`, without its end; nothing at the end of the stream or after `wait`. Reads
// byte by byte: the lines are few and short.
std::optional<std::string> ReadLine(int fd, Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// True when the service answered a call: the benchmark service answers true, zorvane-logd
// false when it has no error queued, but then replaces the message with its own, which a lost
// connection leaves as it was.
bool Answers(zv::IZorvane& service) {
  zv::LogMessage message;
  message.setErrorCode("unanswered");
  return service.getNextControllerError(message) || message.getErrorCode() != "unanswered";
}

// Counts what the service delivers to it.
class CountingClient final : public zv::IMonitorClient {
 public:
  explicit CountingClient(std::atomic<long>& count) : count_(count) {}
  void deliverLogMessage(const zv::LogMessage&) override { count_.fetch_add(1); }

 private:
  std::atomic<long>& count_;
};

// A client process: `count` connections, each with one call (after registering a monitor
// client, with `monitors`); says "connected K" (K the number that answered), then on "check"
// calls each again and says "answered K", on "count" says "count N" (the entries its monitor
// clients received); ends when its input ends. Stops connecting at the first failure, since
// each failure may take the connect timeout.
[[noreturn]] void RunClients(int count, bool monitors, int in, int out) {
  static std::atomic<long> received{0};
  std::vector<std::shared_ptr<zv::IZorvane>> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto client = zv::IZorvane::Connect();
    if (client && monitors) {
      client->registerMonitorClient(std::make_shared<CountingClient>(received), "idle");
    }
    if (!client || !Answers(*client)) break;
    clients.push_back(std::move(client));
  }
  WriteLine(out, "connected " + std::to_string(clients.size()));
  while (auto command = ReadLine(in, std::chrono::hours(24))) {
    if (*command == "count") {
      WriteLine(out, "count " + std::to_string(received.load()));
      continue;
    }
    if (*command != "check") continue;
    std::size_t answered = 0;
    for (const auto& client : clients) {
      if (Answers(*client)) ++answered;
    }
    WriteLine(out, "answered " + std::to_string(answered));
  }
  // The connections end with the process: what the service does then is not measured here.
  ::_exit(0);
}

// Starts zorvane-logd (forked from this process while it runs no thread) with its log in
// `logFile`, and waits until it says it is ready; its pid, or -1.
pid_t StartLogd(int rate, const std::string& logFile) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (ready[1] != 3) {
      ::dup2(ready[1], 3);
      ::close(ready[1]);
    }
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    const std::string rateText = std::to_string(rate);
    ::execl(paths::kLogd, paths::kLogd, "--generate", rateText.c_str(), "--ready-fd", "3",
            "--no-journal", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  const auto line = ReadLine(ready[0], std::chrono::seconds(30));
  ::close(ready[0]);
  if (pid < 0 || !line || *line != "READY=1") return -1;
  return pid;
}

// What one client process received: "count N".
long CountOf(int toChild, int fromChild) {
  long n = -1;
  if (!WriteLine(toChild, "count")) return -1;
  const auto line = ReadLine(fromChild, std::chrono::seconds(30));
  if (!line || std::sscanf(line->c_str(), "count %ld", &n) != 1) return -1;
  return n;
}

struct ClientProcess {
  pid_t pid = -1;
  int count = 0;
  int toChild = -1;
  int fromChild = -1;
  long connected = 0;
  long answered = 0;
};

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Raises the soft limit of open files to the hard one; false when even that is below `needed`.
bool RaiseFileLimit(long needed) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  std::printf("open files: soft limit raised from %llu to the hard limit %llu (%ld needed)\n",
              static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(files.rlim_cur), needed);
  return files.rlim_cur == RLIM_INFINITY || static_cast<long>(files.rlim_cur) >= needed;
}

void PrintStatus(const char* what, const std::optional<vyr::bench::ProcessStatus>& s) {
  if (!s) {
    std::printf("  %s: gone\n", what);
    return;
  }
  std::printf("  %s: %ld threads, %.1f MiB resident (peak %.1f MiB)\n", what, s->threads,
              MiB(s->residentKiB), MiB(s->peakKiB));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const int perProcess = (options.clients + options.processes - 1) / options.processes;
  std::printf("idle clients: %d connections from %d client process(es) to one service\n",
              options.clients, options.processes);
  if (!RaiseFileLimit(std::max<long>(options.clients, perProcess) + kFilesBesidesConnections)) {
    std::fprintf(stderr,
                 "the hard limit of open files is too low for %d connections in one process: "
                 "raise it (ulimit -Hn) or use fewer clients\n",
                 options.clients);
    return 2;
  }
  std::fflush(stdout);

  // A private socket directory, inherited by the service and the client processes.
  vyr::testing::TempDir socketDir;
  ::setenv("VYR_IPC_DIR", socketDir.path().c_str(), 1);
  std::unique_ptr<vyr::testing::ChildProcess> service;
  long servicePid = 0;
  if (options.logd) {
    servicePid = StartLogd(options.rate, socketDir.path() + "/logd.log");
    if (servicePid <= 0) {
      std::fprintf(stderr, "zorvane-logd did not start\n");
      return 1;
    }
    std::printf("service: zorvane-logd --generate %d\n", options.rate);
  } else {
    service = std::make_unique<vyr::testing::ChildProcess>(
        std::vector<std::string>{paths::kBenchService}, false, true);
    const auto ready = service->ReadUntil(vyr::testing::ChildProcess::Stream::Out, "ready");
    if (!ready || std::sscanf(ready->back().c_str(), "ready %ld", &servicePid) != 1) {
      std::fprintf(stderr, "the benchmark service did not start\n");
      return 1;
    }
  }
  const auto pid = static_cast<pid_t>(servicePid);
  const auto serviceBefore = vyr::bench::ReadProcessStatus(pid);

  // The clients, forked from this process while it runs no thread and holds no connection.
  std::vector<ClientProcess> children;
  const auto connectStart = Clock::now();
  // With logd, one more process of one client: the one that is stopped.
  const int processesToStart = options.processes + (options.logd ? 1 : 0);
  for (int given = 0; static_cast<int>(children.size()) < processesToStart;) {
    ClientProcess c;
    c.count = given < options.clients ? std::min(perProcess, options.clients - given) : 1;
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      std::perror("pipe");
      return 1;
    }
    c.pid = ::fork();
    if (c.pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (c.pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      for (const auto& other : children) {
        ::close(other.toChild);
        ::close(other.fromChild);
      }
      RunClients(c.count, options.logd, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    c.toChild = down[1];
    c.fromChild = up[0];
    children.push_back(c);
    given += c.count;
  }
  long connected = 0;
  for (auto& c : children) {
    const auto line = ReadLine(c.fromChild, kConnectWait);
    if (!line || std::sscanf(line->c_str(), "connected %ld", &c.connected) != 1) {
      std::fprintf(stderr, "client process %d gave no count of its connections\n", c.pid);
    }
    connected += c.connected;
  }
  const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  const int expected = options.clients + (options.logd ? 1 : 0);
  std::printf("connected %ld of %d in %.1f s; idle for %d ms\n", connected, expected,
              connectSeconds, options.settleMs);
  std::fflush(stdout);

  const long switchesBefore = vyr::bench::ContextSwitches(pid);
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(options.settleMs));
  const long switches = vyr::bench::ContextSwitches(pid) - switchesBefore;
  const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  const auto serviceIdle = vyr::bench::ReadProcessStatus(pid);
  vyr::bench::ProcessStatus clientsIdle;
  for (const auto& c : children) {
    if (const auto s = vyr::bench::ReadProcessStatus(c.pid)) {
      clientsIdle.threads += s->threads;
      clientsIdle.residentKiB += s->residentKiB;
      clientsIdle.peakKiB += s->peakKiB;
    }
  }

  // The others' deliveries per second, before and while one client is stopped.
  double rateBefore = 0, rateStopped = 0;
  std::optional<vyr::bench::ProcessStatus> serviceStopped;
  if (options.logd) {
    ClientProcess& stopped = children.back();
    const auto othersCount = [&] {
      long total = 0;
      for (std::size_t i = 0; i + 1 < children.size(); ++i) {
        const long n = CountOf(children[i].toChild, children[i].fromChild);
        if (n < 0) return -1L;
        total += n;
      }
      return total;
    };
    const auto window = std::chrono::milliseconds(std::max(options.settleMs, 1000));
    const auto measure = [&] {
      const long before = othersCount();
      const auto start = Clock::now();
      std::this_thread::sleep_for(window);
      const long after = othersCount();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return before < 0 || after < 0 ? -1.0 : static_cast<double>(after - before) / seconds;
    };
    rateBefore = measure();
    ::kill(stopped.pid, SIGSTOP);
    rateStopped = measure();
    serviceStopped = vyr::bench::ReadProcessStatus(pid);
    ::kill(stopped.pid, SIGCONT);
  }

  long answered = 0;
  for (auto& c : children) WriteLine(c.toChild, "check");
  for (auto& c : children) {
    const auto line = ReadLine(c.fromChild, kAnswerWait);
    if (!line || std::sscanf(line->c_str(), "answered %ld", &c.answered) != 1) {
      std::fprintf(stderr, "client process %d did not say how many answered\n", c.pid);
    }
    answered += c.answered;
  }

  for (auto& c : children) {
    ::close(c.toChild);
    ::close(c.fromChild);
  }
  for (auto& c : children) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "client process %d did not end; killed\n", c.pid);
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (service) {
    service->Signal(SIGTERM);
    if (!service->Wait(std::chrono::seconds(20))) {
      std::fprintf(stderr, "the service did not end within 20 s of SIGTERM; killed\n");
    }
  } else {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "zorvane-logd did not end within 20 s of SIGTERM; killed\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::printf("\nResults (%ld connections idle, %ld answered afterwards)\n", connected, answered);
  PrintStatus("service before the clients", serviceBefore);
  PrintStatus("service with the idle clients", serviceIdle);
  if (serviceBefore && serviceIdle && connected > 0) {
    std::printf("  service threads added per connection: %.2f\n",
                static_cast<double>(serviceIdle->threads - serviceBefore->threads) /
                    static_cast<double>(connected));
  }
  std::printf("  service context switches while idle: %.0f per second (all threads, over %.1f s)\n",
              idleSeconds > 0 ? static_cast<double>(switches) / idleSeconds : 0.0, idleSeconds);
  std::printf("  client side (%zu process(es) together): %ld threads, %.1f MiB resident\n",
              children.size(), clientsIdle.threads, MiB(clientsIdle.residentKiB));
  if (serviceIdle) {
    // The pool's size is the runtime's setting; this program only knows it when it is set.
    const char* pool = std::getenv("VYR_IPC_MAX_THREADS");
    std::printf(
        "Goals: service threads at most the pool size (VYR_IPC_MAX_THREADS: %s) plus a "
        "small constant: %ld threads\n"
        "       service resident memory under %.0f MiB: %.1f MiB, %s\n",
        pool != nullptr ? pool : "not set, the runtime's default", serviceIdle->threads,
        kServiceResidentGoalMiB, MiB(serviceIdle->residentKiB),
        MiB(serviceIdle->residentKiB) < kServiceResidentGoalMiB ? "met" : "not met");
  }
  if (options.logd) {
    const long pool = std::getenv("VYR_IPC_MAX_THREADS") != nullptr
                          ? std::atol(std::getenv("VYR_IPC_MAX_THREADS"))
                          : 32;
    const long threads = serviceIdle ? serviceIdle->threads : -1;
    const long threadsStopped = serviceStopped ? serviceStopped->threads : -1;
    const int others = options.clients;
    std::printf(
        "zorvane-logd: %ld threads with %d registered clients, %ld with one of them stopped "
        "(goal at most the pool size %ld plus 10: %s)\n",
        threads, expected, threadsStopped, pool,
        threads >= 0 && threadsStopped >= 0 && std::max(threads, threadsStopped) <= pool + 10
            ? "met"
            : "not met");
    std::printf(
        "deliveries to the %d other clients: %.0f per second before, %.0f while one client is "
        "stopped (ratio %.2f; %.0f expected at %d entries a second)\n",
        others, rateBefore, rateStopped, rateBefore > 0 ? rateStopped / rateBefore : 0.0,
        static_cast<double>(others) * options.rate, options.rate);
  }
  return connected == expected && answered == connected && rateBefore >= 0 && rateStopped >= 0 ? 0
                                                                                               : 1;
}
