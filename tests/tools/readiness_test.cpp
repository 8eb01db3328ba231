// Readiness: what the ready descriptor and the notify socket receive, and how a bad descriptor
// or address is told rather than hidden.
#include "readiness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using vyr::tools::CheckReadyFd;
using vyr::tools::Readiness;
using vyr::tools::SendNotify;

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

TEST(ReadinessTest, ReadyFdGetsOneLineAndIsClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Readiness readiness(fds[1], "");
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
  { Readiness readiness(fds[1], ""); }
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
  Readiness readiness(fds[1], "");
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
    Readiness readiness(-1, address);
    EXPECT_EQ(readiness.Ready(), "") << address;
    EXPECT_EQ(systemd.Next(), "READY=1") << address;
    EXPECT_EQ(readiness.Stopping(), "") << address;
    EXPECT_EQ(systemd.Next(), "STOPPING=1") << address;
  }
}

TEST(ReadinessTest, BadNotifySocketsAreTold) {
  vyr::testing::TempDir dir;
  struct Case {
    std::string address;
    const char* error;
  } cases[] = {
      {"relative/notify", "neither an absolute path nor an @name"},
      {"", "neither an absolute path nor an @name"},
      {"/" + std::string(200, 'x'), "too long"},
      {dir.path() + "/nobody-listens", "cannot tell the notify socket"},
  };
  for (const auto& c : cases) {
    const std::string error = SendNotify(c.address, "READY=1");
    EXPECT_NE(error.find(c.error), std::string::npos) << c.address << ": " << error;
  }
}

TEST(ReadinessTest, BothChannelsAreToldAndEachFailureNamed) {
  vyr::testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Readiness readiness(fds[1], dir.path() + "/nobody-listens");
  const std::string error = readiness.Ready();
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
  vyr::testing::ChildProcess logd({ZORVANE_LOGD, "--generate", "50", "--ipc-dir", ipc, "--no-journal"});
  unsetenv("NOTIFY_SOCKET");

  ASSERT_EQ(systemd.Next(20000), "READY=1");
  EXPECT_TRUE(std::filesystem::exists(ipc + "/ZORVANE"));
  logd.Signal(SIGTERM);
  EXPECT_EQ(systemd.Next(20000), "STOPPING=1");
  EXPECT_EQ(logd.Wait(), 0);
}

}  // namespace
