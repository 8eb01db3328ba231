// The layouts of the fuzz targets' inputs, shared by the targets and by the seed generator,
// which writes seeds in the same layouts.
//
//   records     one byte choosing the marshaller (RecordKind, modulo the count), then the bytes
//               that its Decode reads
//   stubs       a sequence of requests, each: one byte naming the end that receives it (even:
//               the server's, odd: the client's), a 16-bit little-endian length, and that many
//               bytes of the request as it travels (object id, module id, method id, arguments)
//   frames      one byte choosing the decoder (even: frame header, odd: Hello), then its bytes
//   datetime    8 bytes of a microsecond count (little-endian), then a text to parse
//   linereader  one byte for the line bound (1 to 256), one seeding the read sizes, then the text
//   jsonline    one line of text
//   live        one byte choosing the side (LiveMode, modulo the count), one of knobs (the
//               in-flight limit, and which calls the client makes), then frames as the peer
//               sends them, each: flags (LiveFlag), call id, outer call id (one byte each), a
//               16-bit little-endian length and that many bytes of payload
//
// Threading: none; constants and small helpers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr::fuzz {

enum class RecordKind : std::uint8_t {
  Int,
  Byte,
  Bool,
  String,
  DateTime,
  LogType,
  JobAttributes,
  LogMessage,
  Count
};

enum class StubEnd : std::uint8_t { Server = 0, Client = 1 };

inline void AppendStubRequest(std::vector<std::uint8_t>& input, StubEnd end,
                              const std::vector<std::uint8_t>& request) {
  input.push_back(static_cast<std::uint8_t>(end));
  input.push_back(static_cast<std::uint8_t>(request.size()));
  input.push_back(static_cast<std::uint8_t>(request.size() >> 8));
  input.insert(input.end(), request.begin(), request.end());
}

enum class LiveMode : std::uint8_t { Server, Client, Handshake, Count };

// The low three bits of a live frame's flags are its kind (FrameKind, or a bad one); the others:
enum LiveFlag : std::uint8_t {
  kLiveKindMask = 7,
  // The call id is that of the oldest request of the runtime not yet answered.
  kLiveAnswer = 8,
  // The outer call id is that request's: a request made while serving it.
  kLiveNested = 16,
  // The payload alone, without a header: bytes that are not a frame.
  kLiveRaw = 32,
};

inline void AppendLiveFrame(std::vector<std::uint8_t>& input, std::uint8_t flags,
                            std::uint8_t callId, std::uint8_t outerCallId,
                            const std::vector<std::uint8_t>& payload) {
  input.push_back(flags);
  input.push_back(callId);
  input.push_back(outerCallId);
  input.push_back(static_cast<std::uint8_t>(payload.size()));
  input.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  input.insert(input.end(), payload.begin(), payload.end());
}

// The knobs byte of a live input: the in-flight limit is 1 + (knobs & 3); bits 5 and 6 choose
// the connection's byte bound (256 bytes to 256 KiB); the client makes the calls whose bits
// are set.
enum LiveCall : std::uint8_t {
  kLiveRegister = 4,
  kLiveGetError = 8,
  kLiveSignal = 16,
};

// The largest frame the frames target lets a header announce.
inline constexpr std::size_t kFramesMaxPayload = 1u << 20;

}  // namespace vyr::fuzz
