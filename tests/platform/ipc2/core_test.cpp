// The runtime's message type and primitive marshallers: byte forms and bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

// GCC sees malloc/free behind the replaced operator new/delete and warns of a mismatch that is
// not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation of this program, to show that a length read off the wire is
// checked before anything of that size is allocated.
std::atomic<std::size_t> largest_allocation{0};

void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vyr::proglibs::ipc2;
using Bytes = std::vector<std::uint8_t>;

Bytes Of(const ByteStream& s) { return Bytes(s.Bytes().begin(), s.Bytes().end()); }

std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto s = std::make_shared<ByteStream>(bytes.size());
  s->Write(bytes.data(), bytes.size());
  return s;
}

TEST(ByteStream, WritesUpToItsSizeAndNoFurther) {
  ByteStream s(3);
  const std::uint8_t b[4] = {1, 2, 3, 4};
  s.Write(b, 2);
  EXPECT_THROW(s.Write(b, 2), EncodeError);
  EXPECT_EQ(s.Size(), 2u);  // a refused write leaves the stream as it was
  s.Write(b, 1);
  EXPECT_EQ(Of(s), (Bytes{1, 2, 1}));
  EXPECT_THROW(s.Extend(1), EncodeError);
}

TEST(ByteStream, ReadsOnlyWhatWasWritten) {
  auto s = StreamOf({9, 8, 7});
  EXPECT_EQ(*s->Read(1), 9);
  EXPECT_THROW(s->Read(3), DecodeError);
  EXPECT_EQ(s->ReadPosition(), 1u);  // a refused read consumes nothing
  const std::uint8_t* rest = s->Read(2);
  EXPECT_EQ(rest[0], 8);
  EXPECT_EQ(rest[1], 7);
  EXPECT_THROW(s->Read(1), DecodeError);
  EXPECT_NO_THROW(s->Read(0));
}

TEST(PrimitiveMarshallers, ByteForms) {
  struct Case {
    const char* name;
    void (*encode)(std::shared_ptr<ByteStream>);
    int size;
    Bytes bytes;
  } const cases[] = {
      {"int 1", [](auto s) { IntMarshaller::Encode(s, 1, nullptr); }, 4, {1, 0, 0, 0}},
      {"int -2", [](auto s) { IntMarshaller::Encode(s, -2, nullptr); }, 4, {0xfe, 0xff, 0xff, 0xff}},
      {"int min",
       [](auto s) { IntMarshaller::Encode(s, std::numeric_limits<std::int32_t>::min(), nullptr); },
       4,
       {0, 0, 0, 0x80}},
      {"int 0x01020304", [](auto s) { IntMarshaller::Encode(s, 0x01020304, nullptr); }, 4, {4, 3, 2, 1}},
      {"byte 0xab", [](auto s) { ByteMarshaller::Encode(s, 0xab, nullptr); }, 1, {0xab}},
      {"bool true", [](auto s) { BoolMarshaller::Encode(s, true, nullptr); }, 1, {1}},
      {"bool false", [](auto s) { BoolMarshaller::Encode(s, false, nullptr); }, 1, {0}},
      {"string empty", [](auto s) { StringMarshaller::Encode(s, "", nullptr); }, 4, {0, 0, 0, 0}},
      {"string ab", [](auto s) { StringMarshaller::Encode(s, "ab", nullptr); }, 6, {2, 0, 0, 0, 'a', 'b'}},
      {"string with zero byte",
       [](auto s) { StringMarshaller::Encode(s, std::string("a\0b", 3), nullptr); },
       7,
       {3, 0, 0, 0, 'a', 0, 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ByteStream>(c.size);
    c.encode(s);
    EXPECT_EQ(Of(*s), c.bytes);
  }
  EXPECT_EQ(IntMarshaller::SizeOf(7), 4);
  EXPECT_EQ(ByteMarshaller::SizeOf(7), 1);
  EXPECT_EQ(BoolMarshaller::SizeOf(true), 1);
  EXPECT_EQ(StringMarshaller::SizeOf(std::string("a\0b", 3)), 7);
}

TEST(PrimitiveMarshallers, DecodeRoundTripsAndReadsAnyNonZeroBoolAsTrue) {
  auto s = StreamOf({0xfe, 0xff, 0xff, 0xff, 0xab, 2, 0, 3, 0, 0, 0, 'a', 0, 'b'});
  EXPECT_EQ(IntMarshaller::Decode(s, nullptr), -2);
  EXPECT_EQ(ByteMarshaller::Decode(s, nullptr), 0xab);
  EXPECT_TRUE(BoolMarshaller::Decode(s, nullptr));
  EXPECT_FALSE(BoolMarshaller::Decode(s, nullptr));
  EXPECT_EQ(StringMarshaller::Decode(s, nullptr), std::string("a\0b", 3));
  EXPECT_EQ(s->Remaining(), 0u);
}

TEST(PrimitiveMarshallers, ShortMessagesGiveDecodeErrors) {
  EXPECT_THROW(IntMarshaller::Decode(StreamOf({1, 2, 3}), nullptr), DecodeError);
  EXPECT_THROW(ByteMarshaller::Decode(StreamOf({}), nullptr), DecodeError);
  EXPECT_THROW(BoolMarshaller::Decode(StreamOf({}), nullptr), DecodeError);
  EXPECT_THROW(StringMarshaller::Decode(StreamOf({2, 0, 0}), nullptr), DecodeError);
  // One byte short of the length it announces.
  EXPECT_THROW(StringMarshaller::Decode(StreamOf({3, 0, 0, 0, 'a', 'b'}), nullptr), DecodeError);
}

// A length field is the peer's word: 2 GiB announced in a 6-byte message must fail before
// anything of that size is allocated.
TEST(PrimitiveMarshallers, HugeOrNegativeLengthFailsWithoutAllocating) {
  // The replaced operator new sees the runtime's allocations only where the runtime's code
  // allocates through it: not on Windows, where the DLL calls the C++ library's own. Then this
  // test could not fail, so it is skipped, saying why.
  Bytes valid = {0x88, 0x13, 0, 0};  // 5000 bytes follow
  valid.resize(4 + 5000, 'x');
  auto probe = StreamOf(valid);
  largest_allocation = 0;
  EXPECT_EQ(StringMarshaller::Decode(probe, nullptr).size(), 5000u);
  if (largest_allocation.load() < 5000u) {
    GTEST_SKIP() << "this program's operator new does not see the runtime library's "
                    "allocations (a DLL on Windows), so their size cannot be checked here";
  }

  auto huge = StreamOf({0xff, 0xff, 0xff, 0x7f, 'a', 'b'});
  largest_allocation = 0;
  EXPECT_THROW(StringMarshaller::Decode(huge, nullptr), DecodeError);
  EXPECT_LT(largest_allocation.load(), 4096u);
  auto negative = StreamOf({0xff, 0xff, 0xff, 0xff, 'a', 'b'});
  EXPECT_THROW(StringMarshaller::Decode(negative, nullptr), DecodeError);
}

TEST(Wire, Int64IsLittleEndian) {
  ByteStream s(8);
  wire::PutInt64(s, -2);
  EXPECT_EQ(Of(s), (Bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(wire::GetInt64(s), -2);
}

}  // namespace
