// What many clients leaving at once cost a service: connects many monitor clients to
// zorvane-logd from one client process (each through IZorvane::Connect, with one call and a
// registered IMonitorClient), kills that process so that every connection ends in the same
// moment, and prints how long the service took until its threads and open files were back near
// their level before the clients, then how long it took to stop after a SIGTERM sent at once.
//
//   zorvane_mass_disconnect [--clients=N] [--idle] [--stop-at-once] [--rate=R] [--pause-ms=M]
//
//   --clients        connections (default 1000)
//   --idle           the clients register no monitor client (only connect and call)
//   --stop-at-once   the SIGTERM comes right after the clients left, not once they are gone
//   --rate           entries a second that the service makes and delivers (default 100)
//   --pause-ms       how long the clients stay connected before they leave (default 500)
//
// "Back" means at most kSlack open files above the figure before the clients came, and at
// most the pool's bound plus kSlack threads above it (the pool's threads stay once started). It reports what it measures and asserts nothing about it: the goals are printed next to
// the figures. It ends with 1 when a client could not connect or the service did not come back
// or stop within kWait.
//
// Quick run: zorvane_mass_disconnect --clients=200
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "proc_status.h"
#include "temp_dir.h"
#include "vyr/iface/zorvane/zorvane.h"

namespace paths = vyr::testing::paths;

namespace zv = vyr::iface::zorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kSlack = 4;  // threads or files above the level before the clients
// The runtime's pool may have grown to its bound while the clients came and went; its threads
// stay (idle, in the watcher). VYR_IPC_MAX_THREADS when set, else the runtime's default.
long PoolBound() {
  const char* set = std::getenv("VYR_IPC_MAX_THREADS");
  return set != nullptr ? std::atol(set) : 32;
}
constexpr auto kWait = std::chrono::seconds(60);
constexpr double kStopGoalSeconds = 3.0;

class SilentClient final : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage&) override {}
};

long OpenFiles(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

long Threads(pid_t pid) {
  const auto s = vyr::bench::ReadProcessStatus(pid);
  return s ? s->threads : -1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The client process: `count` connections, each with one call and (unless `idle`) a monitor
// client; writes "connected K" on `out`, then sleeps until it is killed.
[[noreturn]] void RunClients(int count, bool idle, int out) {
  std::vector<std::shared_ptr<zv::IZorvane>> clients;
  auto callback = std::make_shared<SilentClient>();
  for (int i = 0; i < count; ++i) {
    auto client = zv::IZorvane::Connect();
    zv::LogMessage message;
    if (!client) break;
    client->getNextControllerError(message);
    if (!idle) client->registerMonitorClient(callback, "leaver " + std::to_string(i));
    client->getNextControllerError(message);  // the registration was served
    clients.push_back(std::move(client));
  }
  const std::string line = "connected " + std::to_string(clients.size()) + "\n";
  (void)!::write(out, line.data(), line.size());
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 1000;
  bool idle = false;
  bool stopAtOnce = false;
  std::string rate = "100";
  int pauseMs = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--clients=", 10) == 0) {
      clients = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--rate=", 7) == 0) {
      rate = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--pause-ms=", 11) == 0) {
      pauseMs = std::atoi(argv[i] + 11);
    } else if (std::strcmp(argv[i], "--idle") == 0) {
      idle = true;
    } else if (std::strcmp(argv[i], "--stop-at-once") == 0) {
      stopAtOnce = true;
    } else {
      std::fprintf(stderr, "usage: %s [--clients=N] [--idle] [--stop-at-once] [--rate=R] [--pause-ms=M]\n",
                   argv[0]);
      return 2;
    }
  }
  if (clients < 1) return 2;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur != RLIM_INFINITY && static_cast<long>(files.rlim_cur) < clients + 64) {
    std::fprintf(stderr, "the hard limit of open files is too low for %d connections\n", clients);
    return 2;
  }

  vyr::testing::TempDir socketDir;
  ::setenv("VYR_IPC_DIR", socketDir.path().c_str(), 1);
  // A journal of its own beside the sockets, if the service keeps one (a build of before the
  // journal has no --no-journal to give it).
  ::setenv("XDG_STATE_HOME", (socketDir.path() + "/state").c_str(), 1);
  // The service, its log read until it serves and then left to a file.
  const std::string logPath = socketDir.path() + "/logd.log";
  // ZORVANE_LOGD in the environment names another build's service, to compare with.
  const char* logd = std::getenv("ZORVANE_LOGD") != nullptr ? std::getenv("ZORVANE_LOGD")
                                                             : paths::kLogd;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(logPath.c_str(), "w", stderr);
    ::execl(logd, logd, "--generate", rate.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (auto start = Clock::now();;) {
    std::FILE* log = std::fopen(logPath.c_str(), "r");
    std::string text;
    for (int c; log != nullptr && (c = std::fgetc(log)) != EOF;) text += static_cast<char>(c);
    if (log != nullptr) std::fclose(log);
    if (text.find("serving the Zorvane service") != std::string::npos) break;
    if (Clock::now() - start > std::chrono::seconds(20)) {
      std::fprintf(stderr, "zorvane-logd did not start\n");
      ::kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long threadsBefore = Threads(pid);
  const long filesBefore = OpenFiles(pid);

  int up[2];
  if (::pipe(up) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    RunClients(clients, idle, up[1]);
  }
  ::close(up[1]);
  char text[64] = {};
  std::size_t have = 0;
  while (have < sizeof text - 1) {
    const ssize_t n = ::read(up[0], text + have, 1);
    if (n <= 0 || text[have] == '\n') break;
    ++have;
  }
  long connected = 0;
  std::sscanf(text, "connected %ld", &connected);
  std::printf("service pid %d: %ld clients connected\n", static_cast<int>(pid), connected);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  const long threadsWith = Threads(pid);
  const long filesWith = OpenFiles(pid);

  // Every connection ends in one moment.
  const auto left = Clock::now();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  long peakThreads = threadsWith;
  std::optional<double> back;
  while (!stopAtOnce && Clock::now() - left < kWait) {
    const long t = Threads(pid);
    const long f = OpenFiles(pid);
    if (t > peakThreads) peakThreads = t;
    if (t >= 0 && f >= 0 && t <= threadsBefore + PoolBound() + kSlack &&
        f <= filesBefore + kSlack) {
      back = Seconds(Clock::now() - left);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const long threadsAfter = Threads(pid);
  const long filesAfter = OpenFiles(pid);

  // A SIGTERM right after the clients left (when they are not torn down yet, too).
  const auto stopAt = Clock::now();
  ::kill(pid, SIGTERM);
  std::optional<int> code;
  for (int status = 0; Clock::now() - stopAt < kWait;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!code) ::kill(pid, SIGKILL);
  const double stopSeconds = Seconds(Clock::now() - stopAt);

  std::printf("mass disconnect: %ld of %d %s clients left at once\n", connected, clients,
              idle ? "idle" : "monitor");
  std::printf("  service before the clients: %ld threads, %ld open files\n", threadsBefore,
              filesBefore);
  std::printf("  service with the clients:   %ld threads, %ld open files\n", threadsWith,
              filesWith);
  if (stopAtOnce) {
    std::printf("  (the SIGTERM came right after the clients left)\n");
  } else if (back) {
    std::printf("  back (files within %ld, threads within the pool's %ld + %ld): %.3f s, "
                "%ld threads then (peak %ld)\n",
                kSlack, PoolBound(), kSlack, *back, threadsAfter, peakThreads);
  } else {
    std::printf("  not back within %lld s: %ld threads, %ld open files (peak %ld threads)\n",
                static_cast<long long>(kWait.count()), threadsAfter, filesAfter, peakThreads);
  }
  std::printf("  stop after SIGTERM:         %.3f s (exit code %d)\n", stopSeconds,
              code ? *code : -1);
  std::printf("Goals: back to its threads and files before the clients, without a thread per "
              "lost connection; a stop within about %.0f s\n",
              kStopGoalSeconds);
  return connected == clients && (back || stopAtOnce) && code ? 0 : 1;
}
