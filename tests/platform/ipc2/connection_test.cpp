// The connection over a stream the system will not watch, built from the runtime's sources so
// that the test can hand it a stream of its own.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include "budget.h"
#include "connection.h"
#include "raw_peer.h"
#include "recording_sink.h"
#include "runtime_fixture.h"
#include "settings.h"
#include "test_objects.h"

namespace vyr::testing::ipc {
namespace {

using proglibs::ipc2::Connection;
using proglibs::ipc2::IoResult;
using proglibs::ipc2::IoStatus;
using proglibs::ipc2::Settings;
using proglibs::ipc2::Stream;
using proglibs::ipc2::TimePoint;

// A stream on /dev/null: epoll refuses to watch such a file. On Windows, a stream that is not
// one of the system's pipes: the completion port's watcher refuses it.
class UnwatchableStream final : public Stream {
 public:
#if defined(_WIN32)
  UnwatchableStream() : fd_(-1) {}
  ~UnwatchableStream() override {}
#else
  UnwatchableStream() : fd_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {}
  ~UnwatchableStream() override { ::close(fd_); }
#endif
  IoResult ReadSome(std::uint8_t*, std::size_t, TimePoint) override {
    return {IoStatus::Closed, 0, {}};
  }
  IoResult WriteAll(std::span<const std::span<const std::uint8_t>>, TimePoint) override {
    return {IoStatus::Done, 0, {}};
  }
  void WakeReader() override {}
  void Shutdown() override {}
  std::intptr_t NativeHandle() const override { return fd_; }

 private:
  const int fd_;
};

TEST(ConnectionWatch, AStreamTheSystemWillNotWatchLosesItsConnectionWithOneReport) {
  // A failed epoll_ctl ADD was reported, but the connection was taken as watched: requests
  // of its peer were then never read.
  for (const auto side : {Connection::Side::Client, Connection::Side::Server}) {
    SCOPED_TRACE(side == Connection::Side::Client ? "client" : "server");
    RecordingSink sink;
    auto connection = Connection::MakeConnected(side, std::make_unique<UnwatchableStream>(), {},
                                                Settings{}, {}, {}, "the test's connection");
    bool noticed = false;
    connection->OnDisconnected([&] { noticed = true; });
    connection->Start();
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_TRUE(noticed);
    ASSERT_EQ(sink.Reports().size(), 1u);
    EXPECT_NE(sink.Reports()[0].text.find("watched"), std::string::npos);
    EXPECT_EQ(connection->Send(Request(0, kEcho, Text("x")), true), nullptr);
  }
}

using ConnectionBytes = RuntimeTest;

// The bytes that the test takes from the process's budget, as other peers would hold them.
std::size_t heldByOthers = 0;
std::atomic<bool> freeOnce{false};

TEST_F(ConnectionBytes, BytesFreedRightAfterAChargeFailedResumeTheConnection) {
  // A reader that could not charge a frame let go of the connection's lock before it marked
  // the connection paused: bytes freed in that moment resumed nothing, and a peer that had sent
  // its whole frame was closed at the frame timeout.
  ::setenv(settings::kFrameTimeoutMs, "20000", 1);
  auto service = Publish("svc");
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  ASSERT_EQ(peer->ReadFrame().size(), 16u);  // the Hello
  proglibs::ipc2::ByteBudget& budget = proglibs::ipc2::ByteBudget::Instance();
  heldByOthers = proglibs::ipc2::Settings::ReadProcessWide().maxTotalBytes - budget.Held() - 1000;
  ASSERT_TRUE(budget.TryTake({}, heldByOthers, [] {}));
  freeOnce = true;
  proglibs::ipc2::testAfterChargeFailed = [] {
    if (!freeOnce.exchange(false)) return;
    proglibs::ipc2::ByteBudget::Instance().Give({}, heldByOthers);
    // Whatever the freeing sets going has run before the reader goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  SendRequest(*peer, 7, 0, Of(Request(0, kEcho, Bytes(4000, 3))));
  const bool answered = peer->Readable(std::chrono::seconds(5));
  proglibs::ipc2::testAfterChargeFailed = nullptr;
  EXPECT_FALSE(freeOnce.load());  // the charge failed, and the bytes were freed
  ASSERT_TRUE(answered);
  const Bytes reply = peer->ReadFrame();
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[4], 3);
  EXPECT_EQ(IntAt(reply, 8), 7);
}

}  // namespace
}  // namespace vyr::testing::ipc
