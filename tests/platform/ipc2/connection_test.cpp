// The connection over a stream the system will not watch, built from the runtime's sources so
// that the test can hand it a stream of its own.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "connection.h"
#include "recording_sink.h"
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
  IoResult WriteSome(std::span<const std::span<const std::uint8_t>> pieces) override {
    std::size_t n = 0;
    for (const auto& piece : pieces) n += piece.size();
    return {IoStatus::Done, n, {}};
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

// True once `done` holds, checked every few milliseconds for at most 10 s.
template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A stream that takes at most `room` bytes more, and keeps them.
class TightStream final : public Stream {
 public:
  IoResult ReadSome(std::uint8_t*, std::size_t, TimePoint) override {
    return {IoStatus::Closed, 0, {}};
  }
  IoResult WriteAll(std::span<const std::span<const std::uint8_t>>, TimePoint) override {
    return {IoStatus::Failed, 0, "not used"};
  }
  IoResult WriteSome(std::span<const std::span<const std::uint8_t>> pieces) override {
    std::size_t n = 0;
    for (const auto& piece : pieces) {
      const std::size_t take = std::min(piece.size(), room);
      written.insert(written.end(), piece.begin(), piece.begin() + static_cast<long>(take));
      room -= take;
      n += take;
    }
    return {IoStatus::Done, n, {}};
  }
  void WakeReader() override {}
  void Shutdown() override {}
  std::intptr_t NativeHandle() const override { return -1; }

  std::size_t room = 0;
  Bytes written;
};

TEST(ConnectionWrites, TheOutgoingQueueRefusesAtItsBoundAndWritesOnInOrderWhenThereIsRoom) {
  // Writers waited for the peer to read; now what the stream does not take waits in a queue,
  // bounded: at its bound asynchronous calls are refused.
  auto owned = std::make_unique<TightStream>();
  TightStream& stream = *owned;
  stream.room = 100;  // the first frame goes in part
  Settings settings;
  settings.maxWriteQueueBytes = 4096;
  auto connection = Connection::MakeConnected(Connection::Side::Client, std::move(owned), {},
                                              settings, {}, {}, "the test's connection");
  std::atomic<int> completed{0};
  int accepted = 0;
  Bytes expected;
  for (int i = 0; i < 10; ++i) {
    const Bytes payload(1000, static_cast<std::uint8_t>(i));
    if (!connection->SendAsync(StreamOf(payload), 0,
                               [&](std::shared_ptr<ByteStream> reply) {
                                 EXPECT_EQ(reply, nullptr);
                                 ++completed;
                               })) {
      break;
    }
    ++accepted;
    expected.insert(expected.end(), payload.begin(), payload.end());
  }
  // 1,016 bytes a frame: the fifth takes the queue past 4,096 bytes, the sixth is refused.
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(stream.written.size(), 100u);
  // Room again: the queue is written on, every frame whole and in order.
  stream.room = 1u << 20;
  connection->OnWritable();
  ASSERT_EQ(stream.written.size(), 5u * 1016u);
  for (int i = 0; i < 5; ++i) {
    const Bytes frame(stream.written.begin() + i * 1016, stream.written.begin() + (i + 1) * 1016);
    EXPECT_EQ(IntAt(frame), 1000);
    EXPECT_EQ(Bytes(frame.begin() + 16, frame.end()), Bytes(1000, static_cast<std::uint8_t>(i)));
  }
  EXPECT_TRUE(connection->SendAsync(StreamOf({1}), 0, [&](std::shared_ptr<ByteStream>) {
    ++completed;
  }));
  // Closing ends each call once, with an empty reply.
  connection->Close();
  EXPECT_TRUE(Eventually([&] { return completed == accepted + 1; }));
}

}  // namespace
}  // namespace vyr::testing::ipc
