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

// The largest frame the frames target lets a header announce.
inline constexpr std::size_t kFramesMaxPayload = 1u << 20;

}  // namespace vyr::fuzz
