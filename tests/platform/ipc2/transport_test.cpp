// Naming, the runtime directory, connecting, and publishing: names that are refused, directories
// that are refused, no server, stale and live sockets, withdrawal, republication, a process that
// exits with its service still published; and the tests' raw peer, both directions at once.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <aclapi.h>
#include <sddl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "build_paths.h"
#include "raw_peer.h"
#include "runtime_fixture.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace paths = vyr::testing::paths;

namespace vyr::testing::ipc {
namespace {

using TransportTest = RuntimeTest;

#if !defined(_WIN32)
// Leaves a socket file at `path` with nobody listening, as a crashed server does.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}
#endif

// The directory holds nothing: no socket, nothing of the runtime's own. (On Windows nothing is
// ever made there: the directory setting only names a namespace of pipes.)
bool DirIsEmpty(const std::string& dir) { return kWindows || std::filesystem::is_empty(dir); }

TEST_F(TransportTest, ConnectingWhenNothingRunsGivesAHandlerThatIsNotConnected) {
  RecordingSink sink;
  auto handler = Connect("nobody");
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(handler->IsConnected());
  EXPECT_EQ(handler->Send(Request(0, kEcho), true), nullptr);
  EXPECT_EQ(handler->GetModuleId("test"), 0);
  bool notified = false;
  handler->OnDisconnected([&] { notified = true; });
  EXPECT_TRUE(notified);
  ASSERT_EQ(sink.Reports().size(), 1u);  // one report, for the connect only
  const auto report = sink.Reports().at(0);
  EXPECT_EQ(report.component, "IPC2");
  EXPECT_EQ(report.code, 11504);
  EXPECT_EQ(report.function, "vyr::proglibs::ipc2::Connector::ConnectImpl");
  EXPECT_NE(report.text.find("nobody"), std::string::npos);
  EXPECT_NE(report.text.find(AddressOf("nobody")), std::string::npos) << report.text;
}

TEST_F(TransportTest, AllocateGivesRoomForTheSizeAndRefusesANegativeOne) {
  auto handler = Connect("nobody");
  EXPECT_EQ(handler->Allocate(13)->Capacity(), 13u);
  EXPECT_EQ(handler->Allocate(0)->Capacity(), 0u);
  EXPECT_THROW(handler->Allocate(-1), EncodeError);
}

TEST_F(TransportTest, ASettingThatIsNotANumberIsReportedAndItsDefaultUsed) {
  ::setenv(settings::kMaxFrameBytes, "lots", 1);
  auto service = Publish("svc");
  RecordingSink sink;
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  // Both ends read it: the client when connecting, the server when accepting (before its Hello).
  ASSERT_EQ(sink.Reports().size(), 2u);
  for (const auto& report : sink.Reports()) {
    EXPECT_NE(report.text.find(settings::kMaxFrameBytes), std::string::npos);
  }
  EXPECT_EQ(handler->Send(Request(0, kEcho, Bytes(100000)), true)->Size(), 100000u);
}

#if !defined(_WIN32)
// Socket files and their directory: a pipe leaves nothing behind, and its access is its own
// security descriptor (below).
TEST_F(TransportTest, AStaleSocketGivesAHandlerThatIsNotConnected) {
  MakeStaleSocket(dir_ + "/old");
  RecordingSink sink;
  auto handler = Connect("old");
  EXPECT_FALSE(handler->IsConnected());
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("stale"), std::string::npos);
}
#endif

TEST_F(TransportTest, NamesThatAreNotPlainNamesAreRefusedAndNeverBecomePaths) {
  const std::vector<std::string> names = {"",    ".",       "..",  "../x", "a/b",
                                          "/abs", ".hidden", "a b", "a\nb", std::string(65, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RecordingSink sink;
    EXPECT_FALSE(Connect(name)->IsConnected());
    auto server = std::make_shared<Connector>();
    server->RegisterServerImpl(name, false, "Test", &rootKey_, TestStub::Factory(), {"test"});
    EXPECT_EQ(sink.Reports().size(), 2u);
    EXPECT_TRUE(DirIsEmpty(dir_));
  }
  EXPECT_TRUE(DirIsEmpty(dir_));
}

#if defined(_WIN32)
// The access list of `pipe` (a handle of ours to it), in SDDL; empty when unknown.
std::string AccessListOf(HANDLE pipe) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  char* text = nullptr;
  std::string sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return sddl;
}

TEST_F(TransportTest, TheServicesPipeAdmitsItsOwnUserAndTheAllowedSidsOnly) {
  ::setenv(settings::kAllowSids, "S-1-5-32-545", 1);  // the Users group
  auto service = Publish("svc");
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  const std::string sddl = AccessListOf(peer->Handle());
  ASSERT_FALSE(sddl.empty());
  std::string error;
  const std::string own = proglibs::ipc2::OwnUserSid(error);
  // Protected, with one entry for our user (all access) and one for the group (read and
  // write data, not the creation of instances).
  EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl;
  EXPECT_EQ(std::count(sddl.begin(), sddl.end(), '('), 2) << sddl;
  EXPECT_NE(sddl.find(";;;" + own + ")"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find("(A;;0x12008b;;;BU)"), std::string::npos) << sddl;
}
#else
TEST_F(TransportTest, TheServiceMakesItsDirectoryPrivateAndRefusesToPublishInAnOpenOne) {
  const std::string made = dir_ + "/made";
  ::setenv(settings::kDirectory, made.c_str(), 1);
  auto service = Publish("svc");
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((made + "/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Connect("svc")->IsConnected());

  ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
  RecordingSink sink;
  auto other = Publish("other");
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("group or others"), std::string::npos);
  // A client checks who listens, not the directory: it still reaches the service.
  EXPECT_TRUE(Connect("svc")->IsConnected());
  ::chmod(made.c_str(), 0700);
}
#endif

TEST_F(TransportTest, PublishingReplacesAStaleSocketButNotALiveServer) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE, which refuses a "
                    "second server on Windows; this needs real Windows";
  }
#if !defined(_WIN32)
  MakeStaleSocket(dir_ + "/svc");
#endif
  auto service = Publish("svc");
  EXPECT_TRUE(Connect("svc")->IsConnected());
  service->UnregisterServerImpl();

  auto other = StartServer("svc");
  RecordingSink sink;
  auto second = Publish("svc");
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("live server"), std::string::npos);
  // The live server still serves its clients.
  EXPECT_EQ(IntAt(Of(Connect("svc")->Send(Request(0, kPid), true))), other->Pid());
}

TEST_F(TransportTest, WithdrawingRemovesTheSocketAndClosesTheConnections) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  const auto death = DeathOf(handler);
  service->UnregisterServerImpl();
  // A connected pipe instance goes with its connection, whose end may come just after the
  // withdrawal returned (a test without clients shows the name gone at once).
  EXPECT_TRUE(Ready(death));
  EXPECT_TRUE(Eventually([] { return !Published("svc"); }));
  EXPECT_FALSE(handler->IsConnected());
  RecordingSink sink;
  EXPECT_FALSE(Connect("svc")->IsConnected());
  EXPECT_EQ(sink.Reports().size(), 1u);
}

// Withdrawal on Windows only told the accepting thread to stop: for a while after it returned
// the pipe still took clients, which were then dropped, and the name could not be published again.
TEST_F(TransportTest, AWithdrawnServiceIsGoneWhenWithdrawingReturns) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = Publish("svc");
    ASSERT_TRUE(Published("svc"));
    service->UnregisterServerImpl();
    ASSERT_FALSE(Published("svc"));
  }
}

// A stub of another kind, to tell which factory served a connection: it answers every request
// with its text.
class OtherStub final : public IStub {
 public:
  OtherStub(void* key, int id, std::string text = "other")
      : key_(key), id_(id), text_(std::move(text)) {}
  int GetObjectId() const override { return id_; }
  void* GetObject() const override { return key_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>,
                                      std::shared_ptr<ConnectionHandler>) override {
    return StreamOf(Text(text_));
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool IsValid() const override { return true; }

 private:
  void* key_;
  int id_;
  std::string text_;
};

// Publication checked whether a server lived between bind and listen: two services started
// together could both publish, and stopping one deleted the other's socket.
TEST_F(TransportTest, OfServicesPublishedTogetherExactlyOneServesAndStoppingTheOthersKeepsIt) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE, which refuses the "
                    "later servers on Windows; this needs real Windows";
  }
  // The old race was narrow (bind to listen): many rounds make it show.
  constexpr int kPublishers = 8;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "svc" + std::to_string(round);
    RecordingSink sink;
    std::vector<std::shared_ptr<Connector>> connectors;
    for (int i = 0; i < kPublishers; ++i) connectors.push_back(std::make_shared<Connector>());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPublishers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kPublishers) std::this_thread::yield();
        connectors[i]->RegisterServerImpl(
            name, false, "Test", &rootKey_,
            [i](void* key, int id, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
              return std::make_shared<OtherStub>(key, id, std::to_string(i));
            },
            {"test"});
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink.Reports().size(), static_cast<std::size_t>(kPublishers - 1));
    for (const auto& report : sink.Reports()) {
      EXPECT_NE(report.text.find("live server"), std::string::npos) << report.text;
    }
    const Bytes served = Of(Connect(name)->Send(Request(0, kEcho), true));
    int winner = -1;
    for (int i = 0; i < kPublishers; ++i) {
      if (served == Text(std::to_string(i))) winner = i;
    }
    ASSERT_GE(winner, 0);
    for (int i = 0; i < kPublishers; ++i) {
      if (i != winner) connectors[i]->UnregisterServerImpl();
    }
    EXPECT_EQ(Of(Connect(name)->Send(Request(0, kEcho), true)), served);
    connectors[winner]->UnregisterServerImpl();
    EXPECT_FALSE(Published(name));
    // Nothing of the runtime's own is left beside the sockets.
    EXPECT_TRUE(DirIsEmpty(dir_));
  }
}

TEST_F(TransportTest, PublishingAgainServesNewConnectionsWithTheNewFactory) {
  auto service = Publish("svc");
  auto first = Connect("svc");
  int otherKey = 0;
  service->RegisterServerImpl(
      "svc", false, "Test", &otherKey,
      [](void* key, int id, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
        return std::make_shared<OtherStub>(key, id);
      },
      {"test"});
  EXPECT_EQ(Of(Connect("svc")->Send(Request(0, kEcho, Text("hi")), true)), Text("other"));
  // The connection made before keeps its root stub.
  EXPECT_EQ(Of(first->Send(Request(0, kEcho, Text("hi")), true)), Text("hi"));
}

TEST_F(TransportTest, TheRootStubHasIdZeroAndIsFoundByItsKeyAndInterface) {
  auto service = std::make_shared<Connector>();
  std::shared_ptr<ConnectionHandler> serverSide;
  std::mutex mutex;
  service->RegisterServerImpl(
      "svc", false, "Test", &rootKey_,
      [&](void* key, int id, std::shared_ptr<ConnectionHandler> h) -> std::shared_ptr<IStub> {
        EXPECT_EQ(id, 0);
        EXPECT_EQ(key, &rootKey_);
        std::lock_guard lock(mutex);
        serverSide = h;
        return std::make_shared<TestStub>(key, id, h);
      },
      {"test"});
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  std::lock_guard lock(mutex);
  ASSERT_NE(serverSide, nullptr);
  EXPECT_TRUE(serverSide->IsServer());
  EXPECT_EQ(serverSide->GetPeerCredentials().pid, ::getpid());
  bool called = false;
  auto root = serverSide->GetOrCreateStub(&rootKey_, "Test", [&](void*, int, auto) {
    called = true;
    return std::shared_ptr<IStub>();
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(root->GetObjectId(), 0);
  EXPECT_EQ(root, serverSide->GetStub(0));
  // The root stays whatever its count.
  serverSide->DecreaseStubReferenceCount(root, 5, "Test");
  EXPECT_EQ(serverSide->GetStub(0), root);
  serverSide.reset();
}

TEST_F(TransportTest, AProcessExitsCleanlyWithItsServicePublishedAndCallsInFlight) {
  ChildProcess child({paths::kTestPeer, "exit", "svc"});
  EXPECT_EQ(child.ExitCode(), 0);  // neither a crash nor a hang
}

TEST_F(TransportTest, DestroyingAConnectorWithOpenConnectionsClosesThem) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  const auto death = DeathOf(handler);
  service.reset();
  EXPECT_TRUE(Ready(death));
  EXPECT_FALSE(Published("svc"));
}

#if !defined(_WIN32)

// Descriptors in use up to the soft limit, lowered near them for the test's life; restored at its
// end.
class DescriptorsFilled {
 public:
  DescriptorsFilled() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lower = saved_;
    lower.rlim_cur = static_cast<rlim_t>(highest + 16);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler_.push_back(fd);
    full_ = errno == EMFILE;
  }
  bool Full() const { return full_; }
  ~DescriptorsFilled() { Release(); }
  void Release() {
    for (const int fd : filler_) ::close(fd);
    filler_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> filler_;
  bool full_ = false;
};

std::size_t CountWith(const RecordingSink& sink, const std::string& part) {
  std::size_t n = 0;
  for (const auto& r : sink.Reports()) n += r.text.find(part) != std::string::npos;
  return n;
}

// True when the raw client `fd` receives a Hello frame within 10 s.
bool GetsHello(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t header[16];
  return ::recv(fd, header, sizeof header, MSG_WAITALL) == 16 && header[4] == 1;
}

// At the descriptor limit the accept loop wrote its report every 100 ms for as long as it lasted.
TEST_F(TransportTest, AtTheDescriptorLimitAcceptingReportsOnceAndServesTheWaitingClientAfter) {
  auto service = Publish("svc");
  RecordingSink sink;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (dir_ + "/svc").c_str(), sizeof address.sun_path - 1);
  const auto connect = [&](int fd) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  DescriptorsFilled filled;
  ASSERT_TRUE(filled.Full());
  // A thread blocked in accept may hold the descriptor of its next connection: then the first
  // client takes it and the next try finds none; else the first client waits too.
  ASSERT_TRUE(connect(first));
  ASSERT_TRUE(Eventually([&] { return CountWith(sink, "cannot accept") >= 1; }));
  ASSERT_TRUE(connect(waiting));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(CountWith(sink, "cannot accept"), 1u);
  filled.Release();
  // The waiting clients are served once descriptors are free.
  EXPECT_TRUE(GetsHello(first));
  EXPECT_TRUE(GetsHello(waiting));
  EXPECT_EQ(CountWith(sink, "accepts connections again"), 1u);
  ::close(first);
  ::close(waiting);
}
#endif

TEST_F(TransportTest, ARawPeerSendsInOneThreadWhileItReadsInAnother) {
  // The tests' raw peers send from a thread of their own while the test reads them. On Windows
  // both directions waited for one event: a read that ended woke a write still pending, which was
  // sent again, and a write that ended woke a pending read, which gave no bytes (a close).
  RawListener listener("raw");
  ASSERT_TRUE(listener.Ok());
  auto client = RawConnect("raw");
  ASSERT_TRUE(client->Valid());
  auto server = listener.Accept();
  ASSERT_TRUE(server->Valid());
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr int kPieces = 12;
  const Bytes sent(kPiece * kPieces, 7);
  // The server answers each piece it read with one byte, which the client reads while it sends.
  std::thread receiving([&] {
    for (int i = 0; i < kPieces; ++i) {
      if (server->ReadExactly(kPiece) != Bytes(kPiece, 7) || !server->Send(Bytes{1})) return;
    }
  });
  std::thread sending([&] { EXPECT_TRUE(client->Send(sent)); });
  int answers = 0;
  while (answers < kPieces && client->ReadExactly(1) == Bytes{1}) ++answers;
  EXPECT_EQ(answers, kPieces);
  sending.join();
  receiving.join();
  EXPECT_FALSE(server->Readable(std::chrono::milliseconds(100)));  // nothing sent twice
}

}  // namespace
}  // namespace vyr::testing::ipc
