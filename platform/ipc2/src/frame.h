// The runtime's framing: every message on a connection travels as one frame, a 16-byte header
// followed by the payload.
//
//   offset 0  u32  payload length (little-endian)
//   offset 4  u8   kind: Hello, Request, Reply or Error
//   offset 5  u8   flags: 0, or kFlagStream on a request of an ordered stream
//   offset 6  u8x2 zero
//   offset 8  u32  call id: a request's own id (0: no reply wanted); a reply's request id
//   offset 12 u32  outer call id: for a request made while serving a request of the peer, the
//                  id of that request, so that the peer can run it on the thread blocked in it
//   offset 16 u64  with kFlagStream only: the stream's key. The peer serves the requests of
//                  one key one at a time, in the order they came.
//
// Flags are sent only to a peer that said it knows them: the server's Hello ends with its
// capabilities (u32; an older server's has none), and a client that finds kCapabilityStreams
// there answers with a Hello of its own (payload: its capabilities, u32) as its first frame.
//
// The server's first frame is its Hello: the runtime's protocol version (u32), the protocol
// checksum (u32 length + bytes) and the module table (u32 count, then count times: u8 id,
// u32 length + name bytes). Ids run from 1; 0 is the version query's.
//
// Every header is checked here, once, before anything is allocated from its length.
//
// Threading: stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyr::proglibs::ipc2 {

class ByteStream;

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kStreamKeySize = 8;
inline constexpr std::size_t kMaxFrameHeaderSize = kFrameHeaderSize + kStreamKeySize;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint8_t kFlagStream = 0x01;
inline constexpr std::uint32_t kCapabilityStreams = 0x01;

enum class FrameKind : std::uint8_t { Hello = 1, Request = 2, Reply = 3, Error = 4 };

struct FrameHeader {
  std::uint32_t length = 0;
  FrameKind kind = FrameKind::Request;
  std::uint32_t callId = 0;
  std::uint32_t outerCallId = 0;
  std::uint64_t stream = 0;  // a request's ordered stream; 0: none
};

// The 16 bytes of a header without stream key (`header.stream` must be 0).
void EncodeFrameHeader(const FrameHeader& header, std::uint8_t (&out)[kFrameHeaderSize]);
// Any header, with its stream key if it has one; gives the bytes written (16 or 24).
std::size_t EncodeFrameHeader(const FrameHeader& header, std::uint8_t (&out)[kMaxFrameHeaderSize]);
// The stream key of a header whose flags said one follows.
std::uint64_t DecodeStreamKey(const std::uint8_t* bytes);

// The header, or the reason it is refused (bad kind, length over `maxPayload`, reserved bytes).
struct DecodedHeader {
  FrameHeader header;
  std::string error;
  bool streamKeyFollows = false;  // kFlagStream: 8 bytes of key follow the 16
};
// `streams`: the flags were agreed; else any flag is refused as a reserved byte.
DecodedHeader DecodeFrameHeader(const std::uint8_t* bytes, std::size_t maxPayload,
                                bool streams = false);

struct Hello {
  std::uint32_t version = kProtocolVersion;
  std::string checksum;
  std::map<std::string, std::uint8_t> modules;
  std::uint32_t capabilities = 0;  // 0 from a server that sends none
};

// The payload of a Hello for `moduleNames`, numbered from 1 in their order.
std::shared_ptr<ByteStream> EncodeHello(const std::string& checksum,
                                        const std::vector<std::string>& moduleNames);
// Raises DecodeError when the payload is short, holds more than 255 modules, id 0, or a name or
// an id twice.
Hello DecodeHello(ByteStream& payload);

// The module table of a server publishing `moduleNames`.
std::map<std::string, std::uint8_t> NumberModules(const std::vector<std::string>& moduleNames);

}  // namespace vyr::proglibs::ipc2
