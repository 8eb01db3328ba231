// The primitive marshallers and the little-endian helpers under them.
#include "vyr/proglibs/ipc2/marshallers.h"

#include <string>

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace vyr::proglibs::ipc2 {

namespace wire {

// Writes and reads the primitive values of a message: integers in little-endian order, byte and
// bool as one byte, text as an int32 length followed by its bytes. The marshaller classes are thin
// wrappers over the `wire` helpers or the stream itself and ignore their ConnectionHandler.
// Nothing on the wire names a type, so a reader must decode the values in the order and with the
// types they were encoded. Each SizeOf has to agree with the bytes its Encode writes.
void PutInt32(ByteStream& stream, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16),
                                 static_cast<std::uint8_t>(u >> 24)};
  stream.Write(bytes, sizeof bytes);
}

// The bytes are joined as unsigned values, since shifting a set bit into the sign of an int is
// best avoided, and converted once at the end. FE FF FF FF gives 0xFFFFFFFE, which is -2.
std::int32_t GetInt32(ByteStream& stream) {
  const std::uint8_t* b = stream.Read(4);
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                   std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
}

void PutInt64(ByteStream& stream, std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  std::uint8_t bytes[8];
  // Byte i holds bits 8i to 8i + 7, so 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(u >> (8 * i));
  stream.Write(bytes, sizeof bytes);
}

std::int64_t GetInt64(ByteStream& stream) {
  const std::uint8_t* b = stream.Read(8);
  std::uint64_t u = 0;
  // Each byte is widened to 64 bits before the shift; as an int it could not be shifted by 32 or
  // more.
  for (int i = 0; i < 8; ++i) u |= std::uint64_t{b[i]} << (8 * i);
  return static_cast<std::int64_t>(u);
}

void PutString(ByteStream& stream, const std::string& value) {
  // The length travels as an int32, and GetString refuses a negative one. The test comes before
  // the first write, so a text that is too long leaves the stream as it was.
  if (value.size() > 0x7fffffffu) throw EncodeError("StringMarshaller: text longer than 2 GiB");
  PutInt32(stream, static_cast<std::int32_t>(value.size()));
  stream.Write(value.data(), value.size());
}

std::string GetString(ByteStream& stream) {
  const std::int32_t length = GetInt32(stream);
  // The length is the peer's word: check it against what the message holds before allocating.
  if (length < 0 || static_cast<std::size_t>(length) > stream.Remaining()) {
    throw DecodeError("text length " + std::to_string(length) + " exceeds the " +
                      std::to_string(stream.Remaining()) + " bytes left in the message");
  }
  const std::uint8_t* bytes = stream.Read(static_cast<std::size_t>(length));
  // Built from pointer and length, so zero bytes inside the text survive.
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace wire

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::int32_t value,
                           std::shared_ptr<ConnectionHandler>) {
  wire::PutInt32(*stream, value);
}
std::int32_t IntMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                   std::shared_ptr<ConnectionHandler>) {
  return wire::GetInt32(*stream);
}
int IntMarshaller::SizeOf(std::int32_t) { return 4; }

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                            std::shared_ptr<ConnectionHandler>) {
  stream->Write(&value, 1);
}
std::uint8_t ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                    std::shared_ptr<ConnectionHandler>) {
  return *stream->Read(1);
}
int ByteMarshaller::SizeOf(std::uint8_t) { return 1; }

void BoolMarshaller::Encode(std::shared_ptr<ByteStream> stream, bool value,
                            std::shared_ptr<ConnectionHandler>) {
  // Written as exactly 0 or 1, whatever the bool looks like in memory.
  const std::uint8_t byte = value ? 1 : 0;
  stream->Write(&byte, 1);
}
bool BoolMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler>) {
  // Any byte other than 0 reads as true, not just the 1 that Encode writes.
  return *stream->Read(1) != 0;
}
int BoolMarshaller::SizeOf(bool) { return 1; }

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                              std::shared_ptr<ConnectionHandler>) {
  wire::PutString(*stream, value);
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  return wire::GetString(*stream);
}

// Counts the length prefix as well: "abc" takes 4 + 3 = 7 bytes, an empty text 4.
int StringMarshaller::SizeOf(const std::string& value) {
  return 4 + static_cast<int>(value.size());
}

}  // namespace vyr::proglibs::ipc2
