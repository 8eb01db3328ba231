// The connection over a stream the system will not watch, built from the runtime's sources so
// that the test can hand it a stream of its own.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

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

}  // namespace
}  // namespace vyr::testing::ipc
