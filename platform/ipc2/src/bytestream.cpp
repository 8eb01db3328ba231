// ByteStream, the runtime's errors and the constructors of its abstract interfaces.
#include "vyr/proglibs/ipc2/bytestream.h"

#include <cstring>
#include <string>
#include <utility>

#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"

namespace vyr::proglibs::ipc2 {

DecodeError::DecodeError(const std::string& what) : std::runtime_error(what) {}
DecodeError::~DecodeError() = default;
// A logic_error, unlike DecodeError: it stands for a mistake of the writing program, not for a bad
// message.
EncodeError::EncodeError(const std::string& what) : std::logic_error(what) {}
EncodeError::~EncodeError() = default;

IProxy::IProxy() = default;
IProxy::~IProxy() = default;
IStub::IStub() = default;
// This is the first virtual function of IStub that is neither pure nor inline, so under the
// Itanium C++ ABI its vtable and type information are emitted with this definition.
IStub::~IStub() = default;
ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;

// The default for handlers without an asynchronous path: it waits in Send, then runs onReply on
// the caller's thread before returning. A caller must therefore not hold a lock that onReply
// takes. If Send throws, onReply is not run.
bool ConnectionHandler::SendAsync(std::shared_ptr<ByteStream> request, std::uint64_t /*stream*/,
                                  ReplyHandler onReply) {
  onReply(Send(std::move(request), true));
  return true;
}

// An empty message (the reply of a call without results) allocates no bytes at all.
ByteStream::ByteStream(std::size_t capacity)
    : data_(capacity == 0 ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
      capacity_(capacity) {}

ByteStream::~ByteStream() = default;

namespace {

// The error paths, out of line: the checks on the hot path stay a compare and a branch.
[[noreturn, gnu::noinline, gnu::cold]] void ThrowTooLong(std::size_t count, std::size_t size,
                                                        std::size_t capacity) {
  throw EncodeError("ByteStream: writing " + std::to_string(count) + " bytes at offset " +
                    std::to_string(size) + " exceeds the allocated size of " +
                    std::to_string(capacity) + " bytes (SizeOf disagrees with Encode)");
}

[[noreturn, gnu::noinline, gnu::cold]] void ThrowTooShort(std::size_t count,
                                                         std::size_t position,
                                                         std::size_t size) {
  throw DecodeError("message ends early: " + std::to_string(count) + " bytes wanted at offset " +
                    std::to_string(position) + " of a " + std::to_string(size) + "-byte message");
}

}  // namespace

// Hands out the next `count` bytes for the caller to fill. They count as written at once and start
// uninitialised, so each of them must be set before the stream is used.
std::uint8_t* ByteStream::Extend(std::size_t count) {
  if (count > capacity_ - size_) ThrowTooLong(count, size_, capacity_);
  std::uint8_t* at = data_.get() + size_;
  size_ += count;
  return at;
}

void ByteStream::Write(const void* data, std::size_t count) {
  // size_ never passes capacity_, so the subtraction cannot wrap. With capacity 8 and size 6, 2
  // bytes pass and 3 throw, leaving the stream as it was.
  if (count > capacity_ - size_) ThrowTooLong(count, size_, capacity_);
  // An empty stream has a null buffer, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (count != 0) std::memcpy(data_.get() + size_, data, count);
  size_ += count;
}

// Returns a pointer into the stream's own buffer, not a copy: it is valid only while the stream
// lives, and it may be unaligned for wider integers. A failed read does not move the position.
const std::uint8_t* ByteStream::Read(std::size_t count) {
  if (count > size_ - read_position_) ThrowTooShort(count, read_position_, size_);
  const std::uint8_t* at = data_.get() + read_position_;
  read_position_ += count;
  return at;
}

}  // namespace vyr::proglibs::ipc2
