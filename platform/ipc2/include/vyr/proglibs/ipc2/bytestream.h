// ByteStream: one message of a connection, a request or a reply.
//
// A stream is allocated once, at the size that will be written into it, and never grows: Write
// appends at the end of what was written, Read takes bytes from the read position onwards. A
// Write beyond the allocated size raises EncodeError; a Read beyond the bytes written raises
// DecodeError and reads nothing, so no byte beyond the message is ever touched.
//
// Threading: a stream belongs to one thread at a time; it takes no lock. Ownership: streams are
// held by shared reference and handed from writer to sender to receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class VYR_IPC2_API ByteStream {
 public:
  // Room for `capacity` bytes, none written yet.
  explicit ByteStream(std::size_t capacity);
  ~ByteStream();  // gives its bytes back (a large message's to the system at once)
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends `count` bytes from `data`. Raises EncodeError when they do not fit.
  void Write(const void* data, std::size_t count);

  // Gives the address of the next `count` bytes and moves the read position past them. The
  // address stays valid as long as the stream. Raises DecodeError when fewer remain.
  const std::uint8_t* Read(std::size_t count);

  // Appends `count` bytes that the caller fills in through the returned address (a receiver
  // reading a message straight from a socket). Raises EncodeError when they do not fit.
  std::uint8_t* Extend(std::size_t count);

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const { return size_; }                    // bytes written
  std::size_t ReadPosition() const { return read_position_; }
  std::size_t Remaining() const { return size_ - read_position_; }  // written, not yet read
  std::span<const std::uint8_t> Bytes() const { return {data_, size_}; }

  // Moves the read position back to 0 (a message read again, as in tests).
  void Rewind() { read_position_ = 0; }

 private:
  std::uint8_t* data_;  // owned; from the runtime's allocator, for `capacity_` bytes
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::size_t read_position_ = 0;
};

}  // namespace vyr::proglibs::ipc2
