// The primitive marshallers: the byte forms of the values that messages are made of.
//
//   IntMarshaller     32-bit signed integer, 4 bytes little-endian
//   ByteMarshaller    unsigned 8-bit integer, 1 byte
//   BoolMarshaller    1 byte, 0 or 1 written; any non-zero byte reads as true
//   StringMarshaller  4-byte little-endian length, then the bytes (zero bytes allowed)
//
// Decode raises DecodeError when the message ends early; StringMarshaller::Decode checks the
// length against the bytes that remain before it allocates anything. The handler is the one of
// the connection the message belongs to; these forms do not depend on it.
//
// Threading: stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;

class VYR_IPC2_API IntMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, std::int32_t value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::int32_t Decode(std::shared_ptr<ByteStream> stream,
                             std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(std::int32_t value);
};

class VYR_IPC2_API ByteMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::uint8_t Decode(std::shared_ptr<ByteStream> stream,
                             std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(std::uint8_t value);
};

class VYR_IPC2_API BoolMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                     std::shared_ptr<ConnectionHandler> handler);
  static bool Decode(std::shared_ptr<ByteStream> stream,
                     std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(bool value);
};

class VYR_IPC2_API StringMarshaller {
 public:
  static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
  static int SizeOf(const std::string& value);
};

// Little-endian reads and writes of fixed-width integers, for forms written straight into a
// stream with ByteStream::Write.
namespace wire {
VYR_IPC2_API void PutInt32(ByteStream& stream, std::int32_t value);
VYR_IPC2_API std::int32_t GetInt32(ByteStream& stream);
VYR_IPC2_API void PutInt64(ByteStream& stream, std::int64_t value);
VYR_IPC2_API std::int64_t GetInt64(ByteStream& stream);
// The StringMarshaller form, for callers that hold the stream itself.
VYR_IPC2_API void PutString(ByteStream& stream, const std::string& value);
VYR_IPC2_API std::string GetString(ByteStream& stream);
}  // namespace wire

}  // namespace vyr::proglibs::ipc2
