// Frame headers and the server's Hello.
#include "frame.h"

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Turns frame headers and the Hello payload into little-endian bytes and back, one byte at a time,
// so the host's byte order plays no part. The header functions work on fixed arrays or raw
// pointers and rely on the caller for enough bytes; the Hello functions go through a ByteStream
// and check each text length against what is left. A refused header comes back as a text in its
// result, while a bad Hello raises DecodeError. EncodeHello numbers the modules with
// NumberModules, so a server using the same name list elsewhere gets the same ids.
void Put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

// The length is taken as unsigned, so a negative one on the wire becomes a huge value and fails
// the check before any string is made: -1 reads as 4294967295.
std::string ReadText(ByteStream& s) {
  const std::uint32_t length = static_cast<std::uint32_t>(wire::GetInt32(s));
  if (length > s.Remaining()) throw DecodeError("Hello: text longer than the frame");
  const std::uint8_t* bytes = s.Read(length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

// The size of the caller's array picks the overload. This one never looks at `header.stream`, so a
// key set there would be dropped without a flag.
void EncodeFrameHeader(const FrameHeader& header, std::uint8_t (&out)[kFrameHeaderSize]) {
  Put32(out, header.length);
  out[4] = static_cast<std::uint8_t>(header.kind);
  out[5] = out[6] = out[7] = 0;
  Put32(out + 8, header.callId);
  Put32(out + 12, header.outerCallId);
}

std::size_t EncodeFrameHeader(const FrameHeader& header,
                              std::uint8_t (&out)[kMaxFrameHeaderSize]) {
  Put32(out, header.length);
  out[4] = static_cast<std::uint8_t>(header.kind);
  // Key 0 means no stream, so the flag and the key's 8 bytes appear together or not at all.
  // DecodeFrameHeader takes the flag on a Request only.
  out[5] = header.stream != 0 ? kFlagStream : 0;
  out[6] = out[7] = 0;
  Put32(out + 8, header.callId);
  Put32(out + 12, header.outerCallId);
  if (header.stream == 0) return kFrameHeaderSize;
  // The low half goes first, which makes the key one little-endian u64, as DecodeStreamKey joins
  // it.
  Put32(out + 16, static_cast<std::uint32_t>(header.stream));
  Put32(out + 20, static_cast<std::uint32_t>(header.stream >> 32));
  return kMaxFrameHeaderSize;
}

std::uint64_t DecodeStreamKey(const std::uint8_t* bytes) {
  return std::uint64_t{Get32(bytes)} | std::uint64_t{Get32(bytes + 4)} << 32;
}

DecodedHeader DecodeFrameHeader(const std::uint8_t* bytes, std::size_t maxPayload,
                                bool streams) {
  DecodedHeader d;
  d.header.length = Get32(bytes);
  d.header.callId = Get32(bytes + 8);
  d.header.outerCallId = Get32(bytes + 12);
  const std::uint8_t kind = bytes[4];
  // The flag counts only if the byte equals kFlagStream exactly; any other bit set beside it
  // leaves this false, and the header is refused below.
  const bool streamFlag = streams && bytes[5] == kFlagStream &&
                          kind == static_cast<std::uint8_t>(FrameKind::Request);
  d.streamKeyFollows = streamFlag;
  // The first failing test gives the reason. The fields are filled in even then, so a caller must
  // look at `error` before it uses the length, the kind or `streamKeyFollows`.
  if (kind < static_cast<std::uint8_t>(FrameKind::Hello) ||
      kind > static_cast<std::uint8_t>(FrameKind::Error)) {
    d.error = "bad frame kind " + std::to_string(kind);
  } else if ((bytes[5] != 0 && !streamFlag) || bytes[6] != 0 || bytes[7] != 0) {
    d.error = "reserved header bytes are not zero";
  } else if (d.header.length > maxPayload) {
    d.error = "frame of " + std::to_string(d.header.length) + " bytes exceeds the limit of " +
              std::to_string(maxPayload) + " bytes";
  }
  d.header.kind = static_cast<FrameKind>(kind);
  return d;
}

std::map<std::string, std::uint8_t> NumberModules(const std::vector<std::string>& moduleNames) {
  std::map<std::string, std::uint8_t> modules;
  std::uint8_t next = 1;
  for (const std::string& name : moduleNames) {
    // After id 255 the increment wraps `next` to 0, which ends the numbering. The names b, a, b
    // give b = 1 and a = 2.
    if (next == 0 || modules.count(name) != 0) continue;  // 255 at most; first of duplicates
    modules.emplace(name, next++);
  }
  return modules;
}

std::shared_ptr<ByteStream> EncodeHello(const std::string& checksum,
                                        const std::vector<std::string>& moduleNames) {
  const auto modules = NumberModules(moduleNames);
  // Version, checksum length, checksum, module count and capabilities; each module then adds its
  // id, name length and name. A checksum of 3 bytes and one module of 1 byte give 19 + 6 = 25.
  std::size_t size = 4 + 4 + checksum.size() + 4 + 4;
  for (const auto& [name, id] : modules) size += 1 + 4 + name.size();
  auto s = std::make_shared<ByteStream>(size);
  wire::PutInt32(*s, static_cast<std::int32_t>(kProtocolVersion));
  wire::PutInt32(*s, static_cast<std::int32_t>(checksum.size()));
  s->Write(checksum.data(), checksum.size());
  wire::PutInt32(*s, static_cast<std::int32_t>(modules.size()));
  // The map runs in name order, not id order, which is harmless because each entry carries its own
  // id.
  for (const auto& [name, id] : modules) {
    s->Write(&id, 1);
    wire::PutInt32(*s, static_cast<std::int32_t>(name.size()));
    s->Write(name.data(), name.size());
  }
  wire::PutInt32(*s, static_cast<std::int32_t>(kCapabilityStreams));
  return s;
}

Hello DecodeHello(ByteStream& payload) {
  Hello hello;
  hello.version = static_cast<std::uint32_t>(wire::GetInt32(payload));
  hello.checksum = ReadText(payload);
  const std::uint32_t count = static_cast<std::uint32_t>(wire::GetInt32(payload));
  if (count > 255) throw DecodeError("Hello: more than 255 modules");
  // An id given to two names would send the requests of one module to the other's objects.
  bool idTaken[256] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t id = *payload.Read(1);
    std::string name = ReadText(payload);
    if (id == 0) throw DecodeError("Hello: module id 0 is reserved");
    if (idTaken[id]) {
      throw DecodeError("Hello: module id " + std::to_string(id) + " is listed twice");
    }
    idTaken[id] = true;
    if (!hello.modules.emplace(std::move(name), id).second) {
      throw DecodeError("Hello: a module name is listed twice");
    }
  }
  // An older server ends here; a newer one may say more after its capabilities.
  if (payload.Remaining() >= 4) {
    hello.capabilities = static_cast<std::uint32_t>(wire::GetInt32(payload));
  }
  return hello;
}

}  // namespace vyr::proglibs::ipc2
