// Whole calls between processes over the real runtime: connecting and the version agreement,
// every call of both interfaces, callbacks, releases, many threads, and peers that die.
#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "child_process.h"
#if !defined(_WIN32)
#include "reachable_copy.h"
#endif
#include "recording_sink.h"
#include "temp_dir.h"
#include "test_entries.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/zorvane/zorvane.h"

namespace paths = vyr::testing::paths;

namespace {

namespace zv = vyr::iface::zorvane;
using namespace std::chrono_literals;
using vyr::testing::ChildProcess;
#if !defined(_WIN32)
using vyr::testing::ReachableCopy;
#endif
using vyr::testing::RecordingSink;
using vyr::testing::TempDir;

constexpr const char* kSocketDirVariable = "VYR_IPC_DIR";

// Reads what `process` says until a line holds `text`; false when it ended or 20 s passed.
bool Says(ChildProcess& process, const std::string& text) {
  return process.ReadUntil(ChildProcess::Stream::Out, text).has_value();
}
constexpr const char* kLostConnection =
    "The connection was lost unexpectedly during method call but "
    "'Zorvane.getNextControllerError' has a return value or out params!";

// Keeps what is delivered and lets a test wait for it.
class CollectingClient final : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    arrived_.notify_all();
  }

  // The first `count` messages, once they are there; fewer when 20 s pass first.
  std::vector<zv::LogMessage> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 20s, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<zv::LogMessage> messages_;  // guarded by mutex_
};

class Live : public ::testing::Test {
 protected:
  void SetUp() override { setenv(kSocketDirVariable, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(kSocketDirVariable); }

  std::unique_ptr<ChildProcess> StartService(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), paths::kTestService);
    auto service = std::make_unique<ChildProcess>(arguments, false, true);
    EXPECT_TRUE(Says(*service, "ready"));
    return service;
  }

  TempDir dir_;
  RecordingSink sink_;
};

TEST_F(Live, ConnectsAndAgreesOnTheVersion) {
  auto service = StartService();
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(sink_.Reports().empty());

  const auto connected = zv::IZorvane::ConnectWithReason();
  ASSERT_NE(connected.service, nullptr);
  EXPECT_EQ(connected.failure, zv::ConnectFailure::None);
  EXPECT_EQ(connected.reason, "");
  zv::LogMessage message;
  connected.service->getNextControllerError(message);  // a working proxy
  EXPECT_TRUE(sink_.Reports().empty());
}

TEST_F(Live, ReportsAnotherVersionAndStillGivesTheService) {
  for (const std::string version : {"3.1.1", "3.1", "", "3.1.0 "}) {
    SCOPED_TRACE("server version '" + version + "'");
    sink_.Clear();
    auto service = StartService({"--version", version});
    const auto proxy = zv::IZorvane::Connect();
    ASSERT_NE(proxy, nullptr);
    const auto reports = sink_.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text,
              "Server version differs from client version (" + version + " != 3.1.0)");
    EXPECT_EQ(reports[0].function, "vyr::iface::zorvane::IZorvaneConnector::Connect");
    EXPECT_EQ(reports[0].component, "ZORVANE");
    zv::LogMessage message;
    EXPECT_TRUE(proxy->getNextControllerError(message));  // the proxy serves as on success
  }
}

TEST_F(Live, CarriesEveryCallWithItsPayload) {
  auto service = StartService();
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);

  // The service delivers inside registerMonitorClient: a callback from within the client's call.
  auto client = std::make_shared<CollectingClient>();
  proxy->registerMonitorClient(client, "deliver-now");
  auto got = client->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], vyr::testing::FullEntry());

  zv::LogMessage message;
  ASSERT_TRUE(proxy->getNextControllerError(message));
  EXPECT_EQ(message, vyr::testing::FullEntry());
  ASSERT_TRUE(proxy->getNextControllerError(message));
  EXPECT_EQ(message, vyr::testing::BareEntry());
  // The service answers false and leaves its message untouched: the caller gets a default one.
  EXPECT_FALSE(proxy->getNextControllerError(message));
  EXPECT_EQ(message, zv::LogMessage());

  proxy->signalServer();
  EXPECT_TRUE(Says(*service, "delivered 1 lost 0"));
  got = client->WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], vyr::testing::SignalEntry());
  EXPECT_TRUE(sink_.Reports().empty());
}

TEST_F(Live, ReleasingTheServicesProxyReleasesTheCallback) {
  auto service = StartService();
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);
  std::weak_ptr<CollectingClient> watched;
  {
    auto client = std::make_shared<CollectingClient>();
    watched = client;
    proxy->registerMonitorClient(client, "kept");
  }
  // Only the stub keeps the callback alive now.
  EXPECT_FALSE(watched.expired());
  proxy->signalServer();  // the service forgets its clients: its proxy sends the release
  EXPECT_TRUE(Says(*service, "delivered 1 lost 0"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(watched.expired());
}

TEST_F(Live, TwoClientsAtOnce) {
  auto service = StartService();
  const auto first = zv::IZorvane::Connect();
  const auto second = zv::IZorvane::Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  auto a = std::make_shared<CollectingClient>();
  auto b = std::make_shared<CollectingClient>();
  first->registerMonitorClient(a, "a");
  second->registerMonitorClient(b, "b");
  first->signalServer();
  EXPECT_TRUE(Says(*service, "delivered 2 lost 0"));
  EXPECT_EQ(a->WaitFor(1).size(), 1u);
  EXPECT_EQ(b->WaitFor(1).size(), 1u);
}

TEST_F(Live, ManyThreadsOnOneConnection) {
  auto service = StartService();
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);
  constexpr int kThreads = 8, kCalls = 200;
  std::vector<std::future<int>> found;
  for (int t = 0; t < kThreads; ++t) {
    found.push_back(std::async(std::launch::async, [&] {
      int errors = 0;
      for (int i = 0; i < kCalls; ++i) {
        zv::LogMessage message;
        if (proxy->getNextControllerError(message)) {
          ++errors;
          EXPECT_TRUE(message == vyr::testing::FullEntry() ||
                      message == vyr::testing::BareEntry());
        }
      }
      return errors;
    }));
  }
  int total = 0;
  for (auto& f : found) total += f.get();
  EXPECT_EQ(total, 2);  // each queued error reached exactly one caller
  EXPECT_TRUE(sink_.Reports().empty());
}

TEST_F(Live, ServiceKilledDuringACallEndsTheCallAtOnce) {
  auto service = StartService();
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);
  auto call = std::async(std::launch::async, [&] {
    proxy->registerMonitorClient(std::make_shared<CollectingClient>(), "block");
  });
  ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout);  // the service holds it
  service->Signal(SIGKILL);
  service->Wait();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  call.get();

  sink_.Clear();
  zv::LogMessage message = vyr::testing::BareEntry();
  EXPECT_FALSE(proxy->getNextControllerError(message));
  EXPECT_EQ(message, vyr::testing::BareEntry());  // left as it was
  EXPECT_EQ(sink_.ReportsWithFormat(kLostConnection).size(), 1u);
}

TEST_F(Live, ClientKilledWhileRegisteredIsSeenAsLost) {
  auto service = StartService();
  {
    ChildProcess doomed({paths::kTestClient}, false, true);
    ASSERT_TRUE(Says(doomed, "registered"));
    doomed.Signal(SIGKILL);
    doomed.Wait();
  }
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);
  auto client = std::make_shared<CollectingClient>();
  proxy->registerMonitorClient(client, "alive");
  proxy->signalServer();  // delivers to the dead client too: that call returns
  EXPECT_TRUE(Says(*service, "delivered 1 lost 1"));
  EXPECT_EQ(client->WaitFor(1).size(), 1u);
}

TEST_F(Live, ConnectingWhenNothingRunsGivesNothingAndOneReport) {
  const auto proxy = zv::IZorvane::Connect();
  EXPECT_EQ(proxy, nullptr);
  const auto reports = sink_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find("ZORVANE"), std::string::npos) << reports[0].text;

  // ConnectWithReason says the same, with its kind and where it looked.
  const auto connected = zv::IZorvane::ConnectWithReason();
  EXPECT_EQ(connected.service, nullptr);
  EXPECT_EQ(connected.failure, zv::ConnectFailure::NoService);
  EXPECT_NE(connected.where.find("ZORVANE"), std::string::npos) << connected.where;
  ASSERT_EQ(sink_.Reports().size(), 2u);
  EXPECT_FALSE(connected.reason.empty());
  EXPECT_NE(sink_.Reports()[1].text.find(connected.reason), std::string::npos);
}

TEST_F(Live, WithdrawsOnTerminate) {
  auto service = StartService();
  service->Signal(SIGTERM);
  EXPECT_TRUE(Says(*service, "withdrawn"));
  EXPECT_EQ(service->Wait(), 0);
  sink_.Clear();
  EXPECT_EQ(zv::IZorvane::Connect(), nullptr);
}

// A service published by the test process itself.
class MarkedService final : public zv::IZorvane {
 public:
  explicit MarkedService(std::string marker) : marker_(std::move(marker)) {}
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient>, const std::string&) override {}
  bool getNextControllerError(zv::LogMessage& message) override {
    message.setErrorCode(marker_);
    return true;
  }
  void signalServer() override {}

  static void Publish(std::shared_ptr<IZorvane> service) { RegisterServer(std::move(service)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::string marker_;
};

std::string MarkerOf(const std::shared_ptr<zv::IZorvane>& proxy) {
  zv::LogMessage message;
  if (!proxy || !proxy->getNextControllerError(message)) return "<none>";
  return message.getErrorCode();
}

TEST_F(Live, PublishingAgainServesTheNewImplementation) {
  MarkedService::Publish(std::make_shared<MarkedService>("first"));
  const auto early = zv::IZorvane::Connect();
  EXPECT_EQ(MarkerOf(early), "first");
  MarkedService::Publish(std::make_shared<MarkedService>("second"));
  EXPECT_EQ(MarkerOf(zv::IZorvane::Connect()), "second");
  MarkedService::Withdraw();
  sink_.Clear();
  EXPECT_EQ(zv::IZorvane::Connect(), nullptr);
}

TEST_F(Live, TracesConnectAndWithdrawalOnly) {
  vyr::diagnostics::SetTraceLevel(2);
  MarkedService::Publish(std::make_shared<MarkedService>("traced"));
  EXPECT_TRUE(sink_.Traces().empty());
  EXPECT_NE(zv::IZorvane::Connect(), nullptr);
  EXPECT_NE(zv::IZorvane::ConnectUsingBrokers(zv::MakeInterfaceBrokers()), nullptr);
  MarkedService::Withdraw();
  vyr::diagnostics::SetTraceLevel(0);
  std::vector<std::string> functions;
  for (const auto& t : sink_.Traces()) {
    if (t.component == "ZORVANE") functions.push_back(t.function);
  }
  EXPECT_EQ(functions, (std::vector<std::string>{
                           "vyr::iface::zorvane::IZorvane::Connect",
                           "vyr::iface::zorvane::IZorvane::ConnectUsingBrokers",
                           "vyr::iface::zorvane::IZorvane::UnregisterServer"}));
}

#if defined(_WIN32)
// A service for other users needs processes of other users: under Wine every process runs as
// the same user (one SID), so what the pipe's security descriptor and the peer check refuse
// can only be shown on real Windows.
TEST(OtherUsers, NeedRealWindows) {
  GTEST_SKIP() << "a service for other users needs processes of another user (SID), which Wine "
                  "does not have; this needs real Windows";
}
#else
// A client whose service died wrote one report per failed call: two million lines in 9 s from a
// loop.
TEST_F(Live, AClientCallingInALoopAfterItsServiceDiedWritesAFewLinesNotOnePerCall) {
  auto service = StartService();
  ChildProcess caller({paths::kTestCaller, "--loop", "20000"}, true);
  ASSERT_TRUE(Says(caller, "connected"));
  service->Signal(SIGKILL);
  ASSERT_TRUE(service->Wait().has_value());
  caller.Write("go\n");
  EXPECT_TRUE(Says(caller, "done"));
  EXPECT_EQ(caller.Wait(), 0);
  std::size_t lost = 0;
  std::string all;
  for (const auto& line : caller.ReadAll(ChildProcess::Stream::Err)) {
    all += line + "\n";
    lost += line.find(kLostConnection) != std::string::npos;
  }
  // The first, and the last with the count of those left out, when the program ends (the loop
  // takes less than the 10 s interval; a third line comes if it takes longer).
  EXPECT_GE(lost, 2u) << all;
  EXPECT_LE(lost, 4u) << all;
  EXPECT_NE(all.find("from here left out"), std::string::npos) << all;
}

// A service for other users: run by one user, it admits those its settings list, and they
// reach it through IZorvane::Connect. Each caller runs as a user of its own, from a copy that
// user can reach wherever the build tree is.
class OtherUsers : public Live {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    std::vector<std::string> libraries;
    std::stringstream list(ZORVANE_LIBRARIES);
    for (std::string library; std::getline(list, library, ':');) libraries.push_back(library);
    programs_.emplace(std::vector<std::string>{paths::kTestCaller, paths::kTestService},
                      libraries);
    const char* saved = std::getenv("LD_LIBRARY_PATH");
    savedLibraryPath_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::string path = programs_->LibraryPath() + (saved ? ":" + *savedLibraryPath_ : "");
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    Live::SetUp();
  }
  void TearDown() override {
    for (const char* name : {"VYR_IPC_ALLOW_UIDS", "VYR_IPC_ALLOW_GIDS", "VYR_IPC_SERVICE_UIDS"}) {
      unsetenv(name);
    }
    if (programs_ && savedLibraryPath_) {
      setenv("LD_LIBRARY_PATH", savedLibraryPath_->c_str(), 1);
    } else if (programs_) {
      unsetenv("LD_LIBRARY_PATH");
    }
    Live::TearDown();
  }

  std::vector<std::string> AsUser(const std::string& uid, const std::string& gid,
                                  const std::string& groups, const char* program) const {
    return {paths::kAsUser, uid, gid, groups, programs_->Program(program)};
  }

  // Runs the caller as `uid`/`gid` with supplementary `groups` ("-": none); its exit code, and
  // its standard error in `error`.
  int CallAs(const std::string& uid, const std::string& gid, const std::string& groups,
             std::string& error) {
    ChildProcess caller(AsUser(uid, gid, groups, paths::kTestCaller));
    const auto code = caller.Wait();
    for (const auto& line : caller.ReadAll(ChildProcess::Stream::Err)) error += line + "\n";
    return code.value_or(-1);
  }

  std::optional<ReachableCopy> programs_;
  std::optional<std::string> savedLibraryPath_;
};

TEST_F(OtherUsers, AServiceOfRootServesTheUsersAndGroupsItAdmitsAndRefusesOthersClearly) {
  // Its own runtime refused the directory of another user, and the socket took the umask's mode.
  setenv("VYR_IPC_ALLOW_UIDS", "65534", 1);
  setenv("VYR_IPC_ALLOW_GIDS", "4242", 1);
  auto service = StartService();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);  // others pass through; they can neither list nor write
  ASSERT_EQ(::stat((dir_.path() + "/ZORVANE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // the peer check decides who is served

  struct Case {
    const char* who;
    const char *uid, *gid, *groups;
    bool served;
  } const cases[] = {
      {"a listed user", "65534", "65534", "-", true},
      {"a user whose effective group is listed", "65533", "4242", "-", true},
      {"a user with a listed supplementary group", "65532", "65532", "100,4242", true},
      {"a user not listed", "65531", "65531", "100", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::string error;
    const int code = CallAs(c.uid, c.gid, c.groups, error);
    if (c.served) {
      EXPECT_EQ(code, 0) << error;
    } else {
      EXPECT_EQ(code, 1) << error;
      EXPECT_NE(error.find("the service refused this user (uid 65531"), std::string::npos)
          << error;
      EXPECT_NE(error.find("failure " +
                           std::to_string(static_cast<int>(zv::ConnectFailure::Refused)) +
                           ": the service refused this user (uid 65531"),
                std::string::npos)
          << error;
    }
  }
}

TEST_F(OtherUsers, AServiceAccountsServiceIsReachedByClientsThatTrustItsUser) {
  // The service runs as 65534 in a directory of its own; root connects to it.
  const std::string run = dir_.path() + "/run";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  setenv(kSocketDirVariable, run.c_str(), 1);
  setenv("VYR_IPC_ALLOW_UIDS", "0", 1);
  ChildProcess service(AsUser("65534", "65534", "-", paths::kTestService), false, true);
  ASSERT_TRUE(Says(service, "ready"));

  // A client trusts its own user and root only, unless told the service's user.
  const auto untrusted = zv::IZorvane::ConnectWithReason();
  EXPECT_EQ(untrusted.service, nullptr);
  EXPECT_EQ(untrusted.failure, zv::ConnectFailure::NotTrusted);
  EXPECT_EQ(untrusted.where, run + "/ZORVANE");
  ASSERT_EQ(sink_.Reports().size(), 1u);
  EXPECT_NE(sink_.Reports()[0].text.find("the service runs as uid 65534"), std::string::npos)
      << sink_.Reports()[0].text;
  EXPECT_NE(sink_.Reports()[0].text.find("VYR_IPC_SERVICE_UIDS"), std::string::npos);

  setenv("VYR_IPC_SERVICE_UIDS", "65534", 1);
  const auto proxy = zv::IZorvane::Connect();
  ASSERT_NE(proxy, nullptr);
  zv::LogMessage message;
  EXPECT_TRUE(proxy->getNextControllerError(message));
}

// The route of a package: a settings file names the service's directory and its account by
// name, and a client that is given only the file finds the service and trusts it. A file that
// others could change, or an account that does not exist, fails the connect with the reason.
TEST_F(OtherUsers, ASettingsFileNamesTheServicesDirectoryAndItsAccountByName) {
  const passwd* account = ::getpwuid(65534);
  if (account == nullptr) GTEST_SKIP() << "no account with uid 65534";
  const std::string accountName = account->pw_name;
  const std::string run = dir_.path() + "/run";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  setenv(kSocketDirVariable, run.c_str(), 1);
  setenv("VYR_IPC_ALLOW_UIDS", "0", 1);
  ChildProcess service(AsUser("65534", "65534", "-", paths::kTestService), false, true);
  ASSERT_TRUE(Says(service, "ready"));
  unsetenv(kSocketDirVariable);  // the client is given the settings file only

  const std::string conf = dir_.path() + "/ipc.conf";
  const std::string good = "# the packaged service\ndir = " + run +
                           "\nservice-users = " + accountName + "\n";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    uid_t owner;
    const char* refusal;  // nullptr: connects
  } const cases[] = {
      {"the file of a package", good, 0644, 0, nullptr},
      {"a file others may write", good, 0666, 0, "may be written by group or others"},
      {"a file of another user", good, 0644, 65534, "belongs to another user (uid 65534)"},
      {"an account that does not exist", "dir = " + run + "\nservice-users = no-such-account\n",
       0644, 0, "the service user \"no-such-account\""},
      {"no account named", "dir = " + run + "\n", 0644, 0, "the service runs as uid 65534"},
      {"an unknown setting", good + "allow = everyone\n", 0644, 0,
       "line 4: \"allow\" is not a setting"},
  };
  setenv("VYR_IPC_CONFIG", conf.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.Clear();
    {
      std::ofstream out(conf, std::ios::trunc);
      out << c.text;
    }
    ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(conf.c_str(), c.owner, 0), 0);
    const auto proxy = zv::IZorvane::Connect();
    if (c.refusal == nullptr) {
      ASSERT_NE(proxy, nullptr);
      zv::LogMessage message;
      EXPECT_TRUE(proxy->getNextControllerError(message));
      EXPECT_TRUE(sink_.Reports().empty());
    } else {
      EXPECT_EQ(proxy, nullptr);
      ASSERT_EQ(sink_.Reports().size(), 1u);
      EXPECT_NE(sink_.Reports()[0].text.find(c.refusal), std::string::npos)
          << sink_.Reports()[0].text;
    }
  }
  unsetenv("VYR_IPC_CONFIG");
}

#endif

}  // namespace
