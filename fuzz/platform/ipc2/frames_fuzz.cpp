// The runtime's frame header and the server's Hello, the first bytes a peer controls. A header is
// accepted exactly when its kind, reserved bytes and length are valid, and then encodes back to
// the same 16 bytes. An accepted Hello names at most 255 modules, none with id 0, no name and no
// id twice; its table, written again by the server's encoder, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "frame.h"
#include "inputs.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace {

namespace ipc2 = vyr::proglibs::ipc2;

void Header(const std::uint8_t* data, std::size_t size) {
  if (size < ipc2::kFrameHeaderSize) return;
  const auto decoded = ipc2::DecodeFrameHeader(data, vyr::fuzz::kFramesMaxPayload);
  const std::uint32_t length = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                               std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  const bool valid = data[4] >= 1 && data[4] <= 4 && data[5] == 0 && data[6] == 0 &&
                     data[7] == 0 && length <= vyr::fuzz::kFramesMaxPayload;
  FUZZ_CHECK(decoded.error.empty() == valid);
  if (!valid) return;
  std::uint8_t again[ipc2::kFrameHeaderSize];
  ipc2::EncodeFrameHeader(decoded.header, again);
  FUZZ_CHECK(std::memcmp(again, data, ipc2::kFrameHeaderSize) == 0);
}

void Hello(const std::uint8_t* data, std::size_t size) {
  ipc2::ByteStream payload(size);
  payload.Write(data, size);
  ipc2::Hello hello;
  try {
    hello = ipc2::DecodeHello(payload);
  } catch (const ipc2::DecodeError&) {
    return;
  }
  FUZZ_CHECK(hello.modules.size() <= 255);
  std::map<std::uint8_t, std::string> byId;
  for (const auto& [name, id] : hello.modules) {
    FUZZ_CHECK(id != 0);
    FUZZ_CHECK(byId.emplace(id, name).second);  // no id twice
  }
  // What a server announcing these modules, in the order of their ids, would send.
  std::vector<std::string> names;
  for (const auto& [id, name] : byId) names.push_back(name);
  const auto written = ipc2::EncodeHello(hello.checksum, names);
  const auto read = ipc2::DecodeHello(*written);
  FUZZ_CHECK(read.checksum == hello.checksum);
  FUZZ_CHECK(read.version == ipc2::kProtocolVersion);
  FUZZ_CHECK(read.modules.size() == names.size());
  std::uint8_t expected = 1;
  for (const auto& name : names) FUZZ_CHECK(read.modules.at(name) == expected++);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Header(data + 1, size - 1);
  } else {
    Hello(data + 1, size - 1);
  }
  return 0;
}
