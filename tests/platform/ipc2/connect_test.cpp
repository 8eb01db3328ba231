// Connecting: the one-line reasons a connect fails, a service whose queue of waiting
// connections is full, and the default socket directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "raw_peer.h"
#include "runtime_fixture.h"

namespace vyr::testing::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// A listening socket at `path` that accepts nobody unless told to; `backlog` 0 queues one.
class Listener {
 public:
  Listener(const std::string& path, int backlog) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
          ::listen(fd_, backlog) == 0;
  }
  ~Listener() {
    for (const int fd : queued_) ::close(fd);
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }

  // Connects raw clients until the queue is full; true when it filled.
  bool FillQueue() {
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        const bool full = errno == EAGAIN;
        ::close(fd);
        return full;
      }
      queued_.push_back(fd);
    }
    return false;
  }

 private:
  const int fd_;
  sockaddr_un address_{};
  bool ok_ = false;
  std::vector<int> queued_;
};

using ConnectTest = RuntimeTest;

TEST_F(ConnectTest, TheReportSaysWhyNoConnectionWasMade) {
  ::setenv(settings::kConnectTimeoutMs, "200", 1);
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> arrange;  // before the connect
    const char* name;
    const char* says;
  };
  std::unique_ptr<Listener> listener;
  std::thread closer;
  const Case cases[] = {
      {"no directory",
       [](const std::string& dir) { ::setenv(settings::kDirectory, (dir + "/none").c_str(), 1); },
       "svc", "no service is published there (the directory"},
      {"no socket", [](const std::string&) {}, "svc", "no service is published there (no socket)"},
      {"a stale socket",
       [&](const std::string& dir) {
         Listener stale(dir + "/stale", 1);  // closed at once: nobody listens
       },
       "stale", "no service is published there (a stale socket"},
      {"not a plain name", [](const std::string&) {}, "../x", "not a plain name"},
      {"a relative directory", [](const std::string&) { ::setenv(settings::kDirectory, "rel", 1); },
       "svc", "is not an absolute path"},
      {"a service that takes no connection",
       [&](const std::string& dir) { listener = std::make_unique<Listener>(dir + "/mute", 4); },
       "mute", "the service is busy: it did not take the connection within 200 ms"},
      {"a service that closes before its handshake",
       [&](const std::string& dir) {
         listener = std::make_unique<Listener>(dir + "/closing", 4);
         closer = std::thread([fd = listener->Fd()] { ::close(::accept(fd, nullptr, nullptr)); });
       },
       "closing", "the service closed the connection before its handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv(settings::kDirectory, dir_.c_str(), 1);
    c.arrange(dir_);
    RecordingSink sink;
    EXPECT_FALSE(Connect(c.name)->IsConnected());
    if (closer.joinable()) closer.join();
    listener.reset();
    ASSERT_EQ(sink.Reports().size(), 1u);
    EXPECT_NE(sink.Reports()[0].text.find(c.says), std::string::npos) << sink.Reports()[0].text;
  }
  // A client makes no directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none"));
}

// A full queue was reported as "the server runs as uid 4294967295, which is not an allowed
// user" at once.
TEST_F(ConnectTest, AFullQueueIsWaitedOnForTheConnectTimeoutThenTheServiceIsBusy) {
  ::setenv(settings::kConnectTimeoutMs, "300", 1);
  Listener full(dir_ + "/full", 0);
  ASSERT_TRUE(full.Ok());
  ASSERT_TRUE(full.FillQueue());
  RecordingSink sink;
  const auto start = Clock::now();
  EXPECT_FALSE(Connect("full")->IsConnected());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("the service is busy: its queue of waiting connections "
                                        "stayed full for 300 ms"),
            std::string::npos)
      << sink.Reports()[0].text;
}

TEST_F(ConnectTest, AConnectWaitingForRoomInTheQueueGoesOnWhenTheServiceTakesOne) {
  Listener full(dir_ + "/full", 0);
  ASSERT_TRUE(full.Ok());
  ASSERT_TRUE(full.FillQueue());
  std::thread service([fd = full.Fd()] {
    // Takes the connection that fills the queue once the client waits, then the client's,
    // and sends that one its Hello.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(::accept(fd, nullptr, nullptr));
    const int client = ::accept(fd, nullptr, nullptr);
    const Bytes hello =
        Cat(Cat(Cat(Cat(Int(1), Int(0)), Int(1)), Bytes{1}), Cat(Int(4), Text("test")));
    const Bytes frame = Cat(Header(static_cast<std::uint32_t>(hello.size()), 1, 0), hello);
    ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  RecordingSink sink;
  EXPECT_TRUE(Connect("full")->IsConnected());
  ::shutdown(full.Fd(), SHUT_RDWR);  // ends a wait in accept when the connect failed
  service.join();
  for (const auto& r : sink.Reports()) ADD_FAILURE() << r.text;
}

TEST_F(ConnectTest, WithoutXdgRuntimeDirTheDefaultIsAPlaceOthersCannotMakeFirst) {
  ::unsetenv(settings::kDirectory);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedXdg = xdg ? xdg : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  if (::geteuid() == 0) {
    // Root: its own /run/user/0 when there is one, else /run; never a shared /tmp.
    RecordingSink sink;
    EXPECT_FALSE(Connect("nosuch")->IsConnected());
    ASSERT_EQ(sink.Reports().size(), 1u);
    const std::string expected = std::filesystem::is_directory("/run/user/0")
                                     ? "/run/user/0/vyr-ipc/nosuch"
                                     : "/run/vyr-ipc/nosuch";
    EXPECT_NE(sink.Reports()[0].text.find(" at " + expected + ":"), std::string::npos)
        << sink.Reports()[0].text;
  }
  // A user without a directory of its own under /run/user is told what to set.
  if (::geteuid() == 0 && !std::filesystem::exists("/run/user/65534")) {
    ChildProcess child({VYR_TEST_PEER, "connect-as", "65534", "svc"});
    const std::string report = child.ReadLine();
    EXPECT_NE(report.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << report;
    EXPECT_NE(report.find("set XDG_RUNTIME_DIR, or VYR_IPC_DIR"), std::string::npos) << report;
  }
  if (!savedXdg.empty()) ::setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
}

}  // namespace
}  // namespace vyr::testing::ipc
