// Peers written by hand for the runtime's tests: raw sockets that send chosen bytes, and a fake
// server that sends a Hello and then only what the test sends.
//
// Threading: one thread at a time, except FakeServer's accepting thread (joined by Accepted).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_objects.h"

namespace vyr::testing::ipc {

// A raw socket connected to `path`, or -1.
inline int RawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; true when it did within 10 s.
inline bool ClosedByPeer(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

inline Bytes Header(std::uint32_t length, std::uint8_t kind, std::uint32_t callId,
             std::uint8_t reserved = 0, std::uint32_t outerCallId = 0) {
  return Cat(Cat(Cat(Int(static_cast<std::int32_t>(length)), Bytes{kind, reserved, 0, 0}),
                 Int(static_cast<std::int32_t>(callId))),
             Int(static_cast<std::int32_t>(outerCallId)));
}

// Reads exactly `size` bytes, or fails the test.
inline Bytes ReadExactly(int fd, std::size_t size) {
  Bytes out(size);
  return ::recv(fd, out.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size) ? out : Bytes{};
}

// A server written by hand at `path`: it accepts one client and sends it the Hello of one
// module "test" with id 1, and then does only what the test sends.
class FakeServer {
 public:
  explicit FakeServer(const std::string& path) : listener_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 4) == 0;
    if (!bound_) return;
    accepting_ = std::thread([this] {
      socket_ = ::accept(listener_, nullptr, nullptr);
      // The Hello: version 1, no checksum, one module "test" with id 1.
      const Bytes hello =
          Cat(Cat(Cat(Cat(Int(1), Int(0)), Int(1)), Bytes{1}), Cat(Int(4), Text("test")));
      const Bytes frame = Cat(Header(static_cast<std::uint32_t>(hello.size()), 1, 0), hello);
      ::send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL);
    });
  }
  ~FakeServer() {
    if (accepting_.joinable()) accepting_.join();
    if (socket_ >= 0) ::close(socket_);
    ::close(listener_);
  }
  bool Bound() const { return bound_; }
  // The accepted socket, once the client connected.
  int Accepted() {
    if (accepting_.joinable()) accepting_.join();
    return socket_;
  }

 private:
  const int listener_;
  bool bound_ = false;
  int socket_ = -1;
  std::thread accepting_;
};

// Sends one request frame; `outerCallId` names the call of ours that it is made while serving.
inline void SendRequest(int fd, std::uint32_t callId, std::uint32_t outerCallId, const Bytes& request) {
  const Bytes frame =
      Cat(Header(static_cast<std::uint32_t>(request.size()), 2, callId, 0, outerCallId), request);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
}

// Reads one frame header and its payload; gives the header.
inline Bytes ReadFrame(int fd) {
  const Bytes header = ReadExactly(fd, 16);
  if (header.size() != 16) return {};
  const auto length = static_cast<std::size_t>(IntAt(header));
  return ReadExactly(fd, length).size() == length ? header : Bytes{};
}

}  // namespace vyr::testing::ipc
