// Connecting: the one-line reasons a connect fails and their kinds, a service whose queue of
// waiting connections is full, and the default socket directory.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "raw_peer.h"
#include "runtime_fixture.h"

namespace paths = vyr::testing::paths;

namespace vyr::testing::ipc {
namespace {

using Clock = std::chrono::steady_clock;

using ConnectTest = RuntimeTest;

TEST_F(ConnectTest, TheReportAndTheErrorSayWhyNoConnectionWasMade) {
  ::setenv(settings::kConnectTimeoutMs, "200", 1);
  using Kind = ConnectErrorKind;
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> arrange;  // before the connect
    const char* name;
    const char* says;
    Kind kind;
  };
  std::unique_ptr<RawListener> listener;
  std::thread closer;
  std::vector<Case> cases = {
      {"not a plain name", [](const std::string&) {}, "../x", "not a plain name",
       Kind::DirectoryRefused},
      {"a service that takes no connection",
       [&](const std::string&) { listener = std::make_unique<RawListener>("mute"); },
       "mute", "the service is busy: it did not take the connection within 200 ms", Kind::Busy},
      {"a service that closes before its handshake",
       [&](const std::string&) {
         listener = std::make_unique<RawListener>("closing");
         closer = std::thread([l = listener.get()] { l->Accept(); });
       },
       "closing", "the service closed the connection before its handshake", Kind::Other},
  };
  if (kWindows) {
    cases.push_back(
        {"no pipe", [](const std::string&) {}, "svc", "no service is published there (no pipe)",
         Kind::NoService});
  } else {
    // A directory of sockets, and its files.
    const std::vector<Case> posix = {
        {"no directory",
         [](const std::string& dir) { ::setenv(settings::kDirectory, (dir + "/none").c_str(), 1); },
         "svc", "no service is published there (the directory", Kind::NoService},
        {"no socket", [](const std::string&) {}, "svc", "no service is published there (no socket)",
         Kind::NoService},
        {"a stale socket",
         [&](const std::string&) {
           RawListener stale("stale", 1);  // closed at once: nobody listens
         },
         "stale", "no service is published there (a stale socket", Kind::NoService},
        {"a relative directory",
         [](const std::string&) { ::setenv(settings::kDirectory, "rel", 1); }, "svc",
         "is not an absolute path", Kind::DirectoryRefused},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv(settings::kDirectory, dir_.c_str(), 1);
    c.arrange(dir_);
    RecordingSink sink;
    ConnectError error;
    EXPECT_FALSE(client_->ConnectImpl(c.name, "", {"test"}, error)->IsConnected());
    if (closer.joinable()) closer.join();
    listener.reset();
    ASSERT_EQ(sink.Reports().size(), 1u);
    EXPECT_NE(sink.Reports()[0].text.find(c.says), std::string::npos) << sink.Reports()[0].text;
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_NE(sink.Reports()[0].text.find(error.reason), std::string::npos) << error.reason;
    EXPECT_NE(error.reason.find(c.says), std::string::npos) << error.reason;
    // Where it looked: the socket or pipe in the directory, or nowhere when none could be made.
    if (c.kind == Kind::DirectoryRefused) {
      EXPECT_EQ(error.where, "");
    } else {
      EXPECT_NE(error.where.find(c.name), std::string::npos) << error.where;
    }
  }
  // A client makes no directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none"));
}

// A full queue was reported as "the server runs as uid 4294967295, which is not an allowed
// user" at once.
TEST_F(ConnectTest, AFullQueueIsWaitedOnForTheConnectTimeoutThenTheServiceIsBusy) {
  ::setenv(settings::kConnectTimeoutMs, "300", 1);
  RawListener full("full", 0);
  ASSERT_TRUE(full.Ok());
  ASSERT_TRUE(full.FillQueue());
  RecordingSink sink;
  const auto start = Clock::now();
  EXPECT_FALSE(Connect("full")->IsConnected());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find(
                kWindows ? "the service is busy: every instance of its pipe stayed taken for 300 ms"
                         : "the service is busy: its queue of waiting connections stayed full for "
                           "300 ms"),
            std::string::npos)
      << sink.Reports()[0].text;
}

TEST_F(ConnectTest, AConnectWaitingForRoomInTheQueueGoesOnWhenTheServiceTakesOne) {
  RawListener full("full", 0);
  ASSERT_TRUE(full.Ok());
  ASSERT_TRUE(full.FillQueue());
  std::thread service([&full] {
    // Takes the connection that fills the queue once the client waits, then the client's,
    // and sends that one its Hello.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    full.Accept();
    auto client = full.Accept();
    client->Send(HelloFrame());
  });
  RecordingSink sink;
  EXPECT_TRUE(Connect("full")->IsConnected());
  full.Stop();  // ends a wait in accept when the connect failed
  service.join();
  for (const auto& r : sink.Reports()) ADD_FAILURE() << r.text;
}

#if !defined(_WIN32)
TEST_F(ConnectTest, WithoutXdgRuntimeDirTheDefaultIsAPlaceOthersCannotMakeFirst) {
  ::unsetenv(settings::kDirectory);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedXdg = xdg ? xdg : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    // Its own /run/user/UID when there is one; else root's is in /run, never in a shared /tmp,
    // and another user is told what to set.
    RecordingSink sink;
    EXPECT_FALSE(Connect("nosuch")->IsConnected());
    ASSERT_EQ(sink.Reports().size(), 1u);
    const std::string report = sink.Reports()[0].text;  // a copy: Reports() gives a copy
    const std::string own = "/run/user/" + std::to_string(::geteuid());
    if (std::filesystem::is_directory(own)) {
      EXPECT_NE(report.find(" at " + own + "/vyr-ipc/nosuch:"), std::string::npos) << report;
    } else if (::geteuid() == 0) {
      EXPECT_NE(report.find(" at /run/vyr-ipc/nosuch:"), std::string::npos) << report;
    } else {
      EXPECT_NE(report.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << report;
      EXPECT_NE(report.find("set XDG_RUNTIME_DIR, or VYR_IPC_DIR"), std::string::npos) << report;
    }
  }
  // Root also runs a user without a directory of its own under /run/user, who is told what to
  // set.
  if (::geteuid() == 0 && !std::filesystem::exists("/run/user/65534")) {
    ChildProcess child({paths::kTestPeer, "connect-as", "65534", "svc"});
    const std::string report = child.ReadLine();
    EXPECT_NE(report.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << report;
    EXPECT_NE(report.find("set XDG_RUNTIME_DIR, or VYR_IPC_DIR"), std::string::npos) << report;
  }
  if (!savedXdg.empty()) ::setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
}
#endif

#if !defined(_WIN32)
TEST_F(ConnectTest, AConnectShortOfDescriptorsForTheWatcherFailsAndTheNextOneWorks) {
#if defined(VYR_SANITIZE_UNDEFINED)
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks need descriptors themselves";
#endif
  // The watcher was made once, at the process's first connection: when its descriptors were
  // short then, every later connect failed too ("the system gives no watcher").
  auto server = Publish("svc");
  ChildProcess child({paths::kTestPeer, "short-of-fds", "svc"});
  std::vector<std::string> reports;
  std::string first;
  for (std::string line; (line = child.ReadLine()) != "";) {
    if (line.rfind("first ", 0) == 0) {
      first = line;
      break;
    }
    reports.push_back(line);
  }
  EXPECT_EQ(first, "first 0");
  EXPECT_EQ(child.ReadLine(), "second 1");
  EXPECT_EQ(child.ExitCode(), 0);
  // One report, of the first connect (which fails before it dials), that says which
  // descriptor was short.
  ASSERT_EQ(reports.size(), 1u);
  const std::string& report = reports[0];
  EXPECT_EQ(report.rfind("Cannot connect to service \"svc\"", 0), 0u) << report;
  EXPECT_NE(report.find(": the system gives no watcher now (no "), std::string::npos) << report;
  const bool named = report.find("(no epoll descriptor: ") != std::string::npos ||
                     report.find("(no epoll descriptor (of writable streams): ") !=
                         std::string::npos ||
                     report.find("(no eventfd descriptor: ") != std::string::npos ||
                     report.find("(no timerfd descriptor: ") != std::string::npos;
  EXPECT_TRUE(named) << report;
  EXPECT_NE(report.find(std::strerror(EMFILE)), std::string::npos) << report;
}
#endif

}  // namespace
}  // namespace vyr::testing::ipc
