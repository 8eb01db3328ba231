// Readiness and the notify socket: what the ready descriptor and the notify socket receive, how
// a bad descriptor or address is told rather than hidden, and what zorvane-logd tells systemd.
#include "notify.h"
#include "readiness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "build_paths.h"
#include "child_process.h"
#include "temp_dir.h"

namespace paths = vyr::testing::paths;

namespace {

using vyr::tools::CheckReadyFd;
using vyr::tools::Readiness;
using vyr::tools::Notify;

// Everything the read end gives until the end of input, or "<open>" when the writer has not
// closed it within a second.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return text + "<open>";
    const auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A datagram socket standing in for systemd's notify socket, bound at a path or (address
// starting with '@') in the abstract namespace.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0) {
      ADD_FAILURE() << "cannot bind " << address << ": " << std::strerror(errno);
    }
  }
  ~NotifyListener() { close(fd_); }
  // The next datagram, or "<none>" after `timeoutMs`.
  std::string Next(int timeoutMs = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "<none>";
    char buffer[256];
    const auto n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The next datagram that starts with `prefix`, passing over the others (STATUS=, WATCHDOG=1
// come every tick), or "<none>".
std::string NextStarting(NotifyListener& systemd, const std::string& prefix,
                         const std::string& ending = "") {
  for (int i = 0; i < 500; ++i) {
    std::string datagram = systemd.Next(20000);
    if (datagram == "<none>") return datagram;
    if (datagram.rfind(prefix, 0) == 0 && datagram.size() >= ending.size() &&
        datagram.compare(datagram.size() - ending.size(), ending.size(), ending) == 0) {
      return datagram;
    }
  }
  return "<none>";
}

TEST(ReadinessTest, ReadyFdGetsOneLineAndIsClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Readiness readiness(fds[1]);
    EXPECT_EQ(readiness.Ready(), "");
    EXPECT_EQ(readiness.Ready(), "");  // told once only
    // Closed at Ready, not only when the Readiness ends: the reader sees the end now.
    EXPECT_EQ(ReadToEnd(fds[0]), "READY=1\n");
  }
  close(fds[0]);
}

TEST(ReadinessTest, NeverReadyClosesTheFdWithoutALine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  { Readiness readiness(fds[1]); }
  EXPECT_EQ(ReadToEnd(fds[0]), "");
  close(fds[0]);
}

TEST(ReadinessTest, AReaderThatIsGoneIsReportedNotFatal) {
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Readiness readiness(fds[1]);
  EXPECT_NE(readiness.Ready().find("cannot write to the ready descriptor"), std::string::npos);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ReadinessTest, CheckReadyFd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int closed = dup(fds[0]);
  close(closed);
  struct Case {
    int fd;
    const char* error;
  } cases[] = {
      {fds[1], ""},
      {fds[0], "is not open for writing"},
      {closed, "is not open"},
      {-1, "not a descriptor"},
  };
  for (const auto& c : cases) {
    const std::string error = CheckReadyFd(c.fd);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.fd;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.fd << ": " << error;
    }
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(ReadinessTest, NotifySocketGetsReadyThenStopping) {
  vyr::testing::TempDir dir;
  const std::string abstract = "@zorvane-readiness-test-" + std::to_string(getpid());
  for (const std::string& address : {dir.path() + "/notify", abstract}) {
    NotifyListener systemd(address);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    Readiness readiness(-1);
    EXPECT_EQ(readiness.Ready(), "") << address;
    EXPECT_EQ(systemd.Next(), "READY=1") << address;
    EXPECT_EQ(readiness.Stopping(), "") << address;
    EXPECT_EQ(systemd.Next(), "STOPPING=1") << address;
    unsetenv("NOTIFY_SOCKET");
  }
  EXPECT_EQ(Notify("READY=1"), "");  // no notify socket: nothing to tell, nothing failed
}

TEST(ReadinessTest, BadNotifySocketsAreTold) {
  vyr::testing::TempDir dir;
  struct Case {
    std::string address;
    const char* error;
  } cases[] = {
      {"relative/notify", "Invalid argument"},
      {"/" + std::string(200, 'x'), "File name too long"},
      {dir.path() + "/nobody-listens", "No such file or directory"},
  };
  for (const auto& c : cases) {
    setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    const std::string error = Notify("READY=1");
    unsetenv("NOTIFY_SOCKET");
    EXPECT_NE(error.find("cannot tell the notify socket \"" + c.address + "\" READY=1: " +
                         c.error),
              std::string::npos)
        << c.address << ": " << error;
  }
}

TEST(ReadinessTest, BothChannelsAreToldAndEachFailureNamed) {
  vyr::testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setenv("NOTIFY_SOCKET", (dir.path() + "/nobody-listens").c_str(), 1);
  Readiness readiness(fds[1]);
  const std::string error = readiness.Ready();
  unsetenv("NOTIFY_SOCKET");
  EXPECT_NE(error.find("cannot tell the notify socket"), std::string::npos) << error;
  EXPECT_EQ(ReadToEnd(fds[0]), "READY=1\n");  // the descriptor is told all the same
  close(fds[0]);
}

// zorvane-logd under a systemd of the test's: READY=1 once the service's socket is there,
// STOPPING=1 on SIGTERM, then exit code 0.
TEST(ReadinessTest, LogdTellsTheNotifySocket) {
  vyr::testing::TempDir dir;
  const std::string ipc = dir.path() + "/ipc";
  ASSERT_EQ(mkdir(ipc.c_str(), 0700), 0);
  NotifyListener systemd(dir.path() + "/notify");
  setenv("NOTIFY_SOCKET", (dir.path() + "/notify").c_str(), 1);
  vyr::testing::ChildProcess logd(
      {paths::kLogd, "--generate", "50", "--ipc-dir", ipc, "--no-journal"});
  unsetenv("NOTIFY_SOCKET");

  ASSERT_EQ(systemd.Next(20000), "READY=1");
  EXPECT_TRUE(std::filesystem::exists(ipc + "/ZORVANE"));
  logd.Signal(SIGTERM);
  EXPECT_EQ(NextStarting(systemd, "STOPPING=1"), "STOPPING=1");  // after its STATUS= lines
  EXPECT_EQ(logd.Wait(), 0);
}

// The counters of a metrics text in the Prometheus form: sample name to value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// zorvane-logd as systemd runs it: options from a configuration file, STATUS= lines and the
// watchdog, a SIGHUP that applies a smaller error queue at once (RELOADING=1, then READY=1)
// and logs an option that needs a restart, and the counters after known traffic in a metrics
// file that promtool accepts.
TEST(ReadinessTest, LogdReadsItsConfigReloadsOnSighupAndTellsItsCounters) {
  vyr::testing::TempDir dir;
  const std::string ipc = dir.path() + "/ipc";
  ASSERT_EQ(mkdir(ipc.c_str(), 0700), 0);
  const std::string replay = dir.path() + "/errors.jsonl";
  {
    std::ofstream out(replay);
    for (int i = 0; i < 5; ++i) {
      out << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_PE","error_code":"E)" << i
          << "\"}\n";
    }
  }
  const std::string config = dir.path() + "/logd.conf";
  const std::string metrics = dir.path() + "/logd.prom";
  std::ofstream(config) << "# the settings of a test\nreplay = " << replay
                        << "\nerror-queue = 3\nmetrics-file = " << metrics << "\n";
  NotifyListener systemd(dir.path() + "/notify");
  setenv("NOTIFY_SOCKET", (dir.path() + "/notify").c_str(), 1);
  setenv("WATCHDOG_USEC", "200000", 1);
  vyr::testing::ChildProcess logd(
      {paths::kLogd, "--config", config, "--ipc-dir", ipc, "--metrics-listen", "127.0.0.1:0",
       "--no-journal"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");

  ASSERT_EQ(systemd.Next(20000), "READY=1");
  const auto started = logd.ReadUntil(vyr::testing::ChildProcess::Stream::Err, "replay of");
  ASSERT_TRUE(started);
  std::string port;
  for (const auto& l : *started) {
    const auto at = l.find("serving the metrics at 127.0.0.1:");
    if (at != std::string::npos) port = l.substr(l.rfind(':') + 1);
  }
  ASSERT_FALSE(port.empty());
  // As Prometheus scrapes: it asks for OpenMetrics.
  vyr::testing::ChildProcess scrape(
      {"/bin/bash", "-c",
       "exec 3<>/dev/tcp/127.0.0.1/" + port +
           " && printf 'GET /metrics HTTP/1.1\\r\\nAccept: application/openmetrics-text; "
           "version=1.0.0\\r\\n\\r\\n' >&3 && tr -d '\\r' <&3"});
  const auto scraped = scrape.ReadAll(vyr::testing::ChildProcess::Stream::Out);
  EXPECT_EQ(scrape.Wait(), 0);
  ASSERT_FALSE(scraped.empty());
  EXPECT_EQ(scraped.front(), "HTTP/1.1 200 OK");
  EXPECT_EQ(scraped.back(), "# EOF");
  EXPECT_NE(std::find(scraped.begin(), scraped.end(), "zorvane_logd_entries_accepted_total 5"),
            scraped.end());
  // Once the replay is in. The rate is over the second (or a little more) before the line: the
  // 5 entries, or none when they came in an earlier one.
  const std::regex status("STATUS=0 clients, ([0-9]+\\.[0-9]) entries/s, 0 dropped, 3 errors queued");
  const std::string line = NextStarting(systemd, "STATUS=", " 3 errors queued");
  std::smatch rate;
  ASSERT_TRUE(std::regex_match(line, rate, status)) << line;
  EXPECT_LE(std::stod(rate[1]), 5.0) << line;
  EXPECT_EQ(NextStarting(systemd, "WATCHDOG="), "WATCHDOG=1");

  std::ofstream(config, std::ios::trunc) << "replay = " << replay
                                         << "\nerror-queue = 1\nclient-queue = 5\nmetrics-file = "
                                         << metrics << "\n";
  logd.Signal(SIGHUP);
  EXPECT_EQ(NextStarting(systemd, "RELOADING=1").rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(NextStarting(systemd, "READY=1"), "READY=1");
  const auto says = logd.ReadUntil(vyr::testing::ChildProcess::Stream::Err, "reload: --error");
  ASSERT_TRUE(says);
  bool restartLogged = false;
  for (const auto& line : *says) {
    restartLogged |= line.find("reload: --client-queue changed; it takes effect when the service "
                               "is restarted") != std::string::npos;
  }
  EXPECT_TRUE(restartLogged);
  EXPECT_NE(says->back().find("--error-queue now keeps 1 error (2 oldest errors dropped)"),
            std::string::npos)
      << says->back();
  EXPECT_EQ(NextStarting(systemd, "STATUS=", " 1 error queued"),
            "STATUS=0 clients, 0.0 entries/s, 0 dropped, 1 error queued");  // nothing new came

  logd.Signal(SIGTERM);
  EXPECT_EQ(NextStarting(systemd, "STOPPING=1"), "STOPPING=1");
  EXPECT_EQ(logd.Wait(), 0);
  const std::string text = ReadFile(metrics);
  const auto samples = Samples(text);
  const std::map<std::string, std::string> expected = {
      {"zorvane_logd_entries_accepted_total", "5"},  {"zorvane_logd_errors_queued_total", "5"},
      {"zorvane_logd_errors_dropped_total", "4"},    {"zorvane_logd_errors_waiting", "1"},
      {"zorvane_logd_error_queue_capacity", "1"},    {"zorvane_logd_reloads_total", "1"},
      {"zorvane_logd_clients", "0"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(samples.count(name) ? samples.at(name) : "<absent>", value) << name;
  }
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is absent (apt-get install prometheus)";
  }
  EXPECT_EQ(std::system(("promtool check metrics < " + metrics).c_str()), 0) << text;
}

}  // namespace
