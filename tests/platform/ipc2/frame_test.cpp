// The frame header and the server's Hello as a client reads them: what is accepted and what is
// refused before the handshake goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::testing::ipc {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;

using Modules = std::vector<std::pair<std::uint8_t, std::string>>;

// A Hello payload written field by field, so that it can say what EncodeHello never would.
std::shared_ptr<ipc2::ByteStream> HelloPayload(const Modules& modules, std::uint32_t count) {
  // Exactly 32 characters, so the sizes below stay easy to work out: the fixed part comes to 4 + 4
  // + 32 + 4 = 44 bytes.
  const std::string checksum = "0123456789ABCDEF0123456789ABCDEF";
  std::size_t size = 4 + 4 + checksum.size() + 4;
  // Each entry takes one byte of id, four of string length and then the name, so {1, "zorvane"}
  // adds 12 and makes a payload of 56 bytes. This sum must follow the writes below whenever the
  // layout changes.
  for (const auto& [id, name] : modules) size += 1 + 4 + name.size();
  auto s = std::make_shared<ipc2::ByteStream>(size);
  ipc2::wire::PutInt32(*s, 1);
  ipc2::wire::PutString(*s, checksum);
  // The count comes from the caller, not from the table, which lets a payload announce 2 modules
  // and carry only one.
  ipc2::wire::PutInt32(*s, static_cast<std::int32_t>(count));
  for (const auto& [id, name] : modules) {
    s->Write(&id, 1);
    ipc2::wire::PutString(*s, name);
  }
  return s;
}

std::shared_ptr<ipc2::ByteStream> HelloPayload(const Modules& modules) {
  return HelloPayload(modules, static_cast<std::uint32_t>(modules.size()));
}

TEST(Hello, ModuleTablesThatNameAnIdOrANameTwiceOrAReservedIdAreRefused) {
  Modules tooMany;
  for (int i = 0; i < 256; ++i) {
    // The ids run from 1 to 255 and then wrap: i = 254 gives 255, i = 255 gives 1 again. Id 0
    // never occurs and the names all differ, so the only clash is "m0" and "m255" sharing id 1.
    // With 256 entries and one-byte ids other than 0, some id has to repeat.
    tooMany.emplace_back(static_cast<std::uint8_t>(i % 255 + 1), "m" + std::to_string(i));
  }
  struct Case {
    const char* name;
    std::shared_ptr<ipc2::ByteStream> payload;
  };
  const Case refused[] = {
      // Two names under one id: a request for either would reach the other's stubs.
      {"same id twice", HelloPayload({{1, "zorvane"}, {1, "datetime"}})},
      {"same name twice", HelloPayload({{1, "zorvane"}, {2, "zorvane"}})},
      {"id 0", HelloPayload({{0, "zorvane"}})},
      {"256 modules", HelloPayload(tooMany)},
      {"count beyond the entries", HelloPayload({{1, "zorvane"}}, 2)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ipc2::DecodeHello(*c.payload), ipc2::DecodeError);
  }

  // The entries are out of id order on purpose: "datetime" comes first yet keeps 2, so an id has
  // to be read from its entry and not derived from its position.
  const auto hello = ipc2::DecodeHello(*HelloPayload({{2, "datetime"}, {1, "zorvane"}}));
  EXPECT_EQ(hello.modules, (std::map<std::string, std::uint8_t>{{"zorvane", 1}, {"datetime", 2}}));
}

TEST(Hello, WhatTheServerWritesIsReadBack) {
  // The repeated "zorvane" must not take a third id: ids count from 1 in order of first
  // appearance. A three-character checksum also shows that its length is not fixed at 32.
  const auto payload = ipc2::EncodeHello("ABC", {"zorvane", "datetime", "zorvane"});
  const auto hello = ipc2::DecodeHello(*payload);
  EXPECT_EQ(hello.version, ipc2::kProtocolVersion);
  EXPECT_EQ(hello.checksum, "ABC");
  EXPECT_EQ(hello.modules, (std::map<std::string, std::uint8_t>{{"zorvane", 1}, {"datetime", 2}}));
  EXPECT_EQ(hello.capabilities, ipc2::kCapabilityStreams);
  // Checked after decoding, because reading advances the stream: nothing may be left over once the
  // capabilities are read.
  EXPECT_EQ(payload->Remaining(), 0u);
  // An older server's Hello ends after its modules: it knows no streams.
  EXPECT_EQ(ipc2::DecodeHello(*HelloPayload({{1, "zorvane"}})).capabilities, 0u);
}

TEST(FrameHeader, IsAcceptedExactlyWhenKindReservedBytesAndLengthAreValid) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint8_t reserved;
    std::uint32_t length;
    bool accepted;
  };
  const Case cases[] = {
      {"request at the limit", 2, 0, 100, true},    {"hello", 1, 0, 0, true},
      {"error", 4, 0, 7, true},                     {"kind 0", 0, 0, 7, false},
      {"kind 5", 5, 0, 7, false},                   {"reserved byte set", 3, 1, 7, false},
      {"one byte over the limit", 2, 0, 101, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc2::FrameHeader header;
    // Start from a header the encoder can write, then overwrite single bytes, so that each refused
    // case has just one thing wrong with it.
    header.length = c.length;
    header.kind = ipc2::FrameKind::Request;
    header.callId = 0x01020304;
    // The high bit is set, so a signed conversion that changes the value on the way would show up
    // here.
    header.outerCallId = 0xfffffffe;
    std::uint8_t bytes[ipc2::kFrameHeaderSize];
    ipc2::EncodeFrameHeader(header, bytes);
    // Offset 4 holds the kind and offset 6 a reserved byte; patching them in place allows values
    // such as 0 and 5 that the refused cases need.
    bytes[4] = c.kind;
    bytes[6] = c.reserved;
    // The limit is inclusive: with 100, a length of 100 passes and 101 is refused.
    const auto decoded = ipc2::DecodeFrameHeader(bytes, 100);
    EXPECT_EQ(decoded.error.empty(), c.accepted) << decoded.error;
    // The fields are compared only for accepted headers; for a refused one the test asks for
    // nothing beyond an error text.
    if (c.accepted) {
      EXPECT_EQ(static_cast<int>(decoded.header.kind), c.kind);
      EXPECT_EQ(decoded.header.length, c.length);
      EXPECT_EQ(decoded.header.callId, header.callId);
      EXPECT_EQ(decoded.header.outerCallId, header.outerCallId);
    }
  }
}

TEST(FrameHeader, AStreamKeyIsReadOnlyFromAPeerThatAgreedAndOnlyOnARequest) {
  ipc2::FrameHeader header;
  header.length = 5;
  header.callId = 9;
  header.stream = 0x0102030405060708ull;
  std::uint8_t bytes[ipc2::kMaxFrameHeaderSize];
  // An assertion that ends the test, since the key read next and the cases below depend on these
  // bytes having been written.
  ASSERT_EQ(ipc2::EncodeFrameHeader(header, bytes), ipc2::kMaxFrameHeaderSize);
  EXPECT_EQ(ipc2::DecodeStreamKey(bytes + ipc2::kFrameHeaderSize), header.stream);
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint8_t flags;
    bool agreed;
    bool accepted;
    bool keyFollows;
  };
  const Case cases[] = {
      {"agreed request", 2, ipc2::kFlagStream, true, true, true},
      {"not agreed", 2, ipc2::kFlagStream, false, false, false},
      {"on a reply", 3, ipc2::kFlagStream, true, false, false},
      {"an unknown flag", 2, 0x02, true, false, false},
      {"no flag", 2, 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one buffer, so both bytes are set every time and nothing carries over from
    // the case before. The length stays 5, well under the limit of 100, and cannot be the cause of
    // a refusal.
    bytes[4] = c.kind;
    bytes[5] = c.flags;
    const auto decoded = ipc2::DecodeFrameHeader(bytes, 100, c.agreed);
    EXPECT_EQ(decoded.error.empty(), c.accepted) << decoded.error;
    // In the "no flag" case the key's bytes are still in the buffer, yet no key may be announced:
    // the flag decides, not what follows the header.
    EXPECT_EQ(decoded.streamKeyFollows, c.keyFollows);
  }
  // Without a key, the header stays as it was: 16 bytes, flags 0.
  header.stream = 0;
  EXPECT_EQ(ipc2::EncodeFrameHeader(header, bytes), ipc2::kFrameHeaderSize);
  EXPECT_EQ(bytes[5], 0);
}

}  // namespace
}  // namespace vyr::testing::ipc
