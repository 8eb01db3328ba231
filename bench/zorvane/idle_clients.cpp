// What idle clients cost a service: connects many clients through IZorvane::Connect, from one or
// more client processes, to one service process (zorvane_bench_service), lets them sit idle, and
// prints the service's thread count, resident memory and context switches, and the clients'.
//
//   zorvane_idle_clients [--clients=N] [--processes=P] [--settle-ms=M]
//
//   --clients     connections in all (default 5000), shared evenly by the client processes
//   --processes   client processes (default 1)
//   --settle-ms   how long the connections sit idle before the figures are read (default 3000);
//                 the context switches are counted over this time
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
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "child_process.h"
#include "proc_status.h"
#include "temp_dir.h"
#include "vyr/iface/zorvane/zorvane.h"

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
    if (!TakeNumber(argv[i], "--clients", 1, 1'000'000, o.clients) &&
        !TakeNumber(argv[i], "--processes", 1, 1000, o.processes) &&
        !TakeNumber(argv[i], "--settle-ms", 0, 3'600'000, o.settleMs)) {
      std::fprintf(stderr,
                   "usage: %s [--clients=N] [--processes=P] [--settle-ms=M]\n"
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

// A client process: `count` connections, each with one call; says "connected K" (K the number
// that answered), then on "check" calls each again and says "answered K"; ends when its input
// ends. Stops connecting at the first failure, since each failure may take the connect timeout.
[[noreturn]] void RunClients(int count, int in, int out) {
  std::vector<std::shared_ptr<zv::IZorvane>> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto client = zv::IZorvane::Connect();
    zv::LogMessage message;
    if (!client || !client->getNextControllerError(message)) break;
    clients.push_back(std::move(client));
  }
  WriteLine(out, "connected " + std::to_string(clients.size()));
  while (auto command = ReadLine(in, std::chrono::hours(24))) {
    if (*command != "check") continue;
    std::size_t answered = 0;
    for (const auto& client : clients) {
      zv::LogMessage message;
      if (client->getNextControllerError(message)) ++answered;
    }
    WriteLine(out, "answered " + std::to_string(answered));
  }
  // The connections end with the process: what the service does then is not measured here.
  ::_exit(0);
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
  vyr::testing::ChildProcess service({ZORVANE_BENCH_SERVICE}, false, true);
  const auto ready = service.ReadUntil(vyr::testing::ChildProcess::Stream::Out, "ready");
  long servicePid = 0;
  if (!ready || std::sscanf(ready->back().c_str(), "ready %ld", &servicePid) != 1) {
    std::fprintf(stderr, "the benchmark service did not start\n");
    return 1;
  }
  const auto pid = static_cast<pid_t>(servicePid);
  const auto serviceBefore = vyr::bench::ReadProcessStatus(pid);

  // The clients, forked from this process while it runs no thread and holds no connection.
  std::vector<ClientProcess> children;
  const auto connectStart = Clock::now();
  for (int given = 0; given < options.clients;) {
    ClientProcess c;
    c.count = std::min(perProcess, options.clients - given);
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
      RunClients(c.count, down[0], up[1]);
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
  std::printf("connected %ld of %d in %.1f s; idle for %d ms\n", connected, options.clients,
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
  service.Signal(SIGTERM);
  if (!service.Wait(std::chrono::seconds(20))) {
    std::fprintf(stderr, "the service did not end within 20 s of SIGTERM; killed\n");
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
  return connected == options.clients && answered == connected ? 0 : 1;
}
