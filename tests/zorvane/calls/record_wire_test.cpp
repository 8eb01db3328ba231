// The wire forms of LogType, JobAttributes and LogMessage.
#include <gtest/gtest.h>

#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;
using zv::JobAttributesMarshaller;
using zv::LogMessageMarshaller;
using zv::LogTypeMarshaller;

// The shift works on the unsigned value, so a negative number gives its two's complement bytes,
// low byte first: -5 becomes fb followed by seven ff.
Bytes Le64(std::int64_t value) {
  Bytes out;
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return out;
}

// A text is its length in bytes, in four bytes, then the characters without a terminator. Zero
// characters inside count like others.
Bytes Text(const std::string& text) {
  return Concat({Le32(static_cast<std::int32_t>(text.size())), Bytes(text.begin(), text.end())});
}

// Checks the byte forms against literals put together by hand, then decoding against the original
// records. The connection mainly supplies streams of a given size.
class RecordWire : public ::testing::Test {
 protected:
  // A message of exactly SizeOf bytes holding `message`; fails the test if Encode wrote more or
  // less.
  std::shared_ptr<ipc2::ByteStream> Encoded(const zv::LogMessage& message) {
    auto stream = handler->Allocate(LogMessageMarshaller::SizeOf(message));
    LogMessageMarshaller::Encode(stream, message, handler, brokers);
    EXPECT_EQ(stream->Size(), stream->Capacity());
    return stream;
  }
  // Gives the job's bytes alone; the message test places them after the flag, since a nested job
  // has no length of its own.
  Bytes Job(const zv::JobAttributes& job) {
    auto stream = handler->Allocate(JobAttributesMarshaller::SizeOf(job));
    JobAttributesMarshaller::Encode(stream, job, handler, brokers);
    EXPECT_EQ(stream->Size(), stream->Capacity());
    return BytesOf(*stream);
  }

  std::shared_ptr<FakeConnection> handler = FakeConnection::Make(false);
  std::shared_ptr<zv::InterfaceBrokers> brokers = zv::MakeInterfaceBrokers();
};

// Time stamp 8, type 4, error code 4 + 3 and three flags make 22 bytes. An absent part costs its
// flag byte and nothing more.
TEST_F(RecordWire, MessageWithoutOptionalPartsEndsInThreeZeroFlags) {
  const auto message = MinimalMessage();
  const Bytes expected = Concat({Le64(-5), Le32(zv::LOGTYPE_PE), Text("E-1"), Bytes{0, 0, 0}});
  EXPECT_EQ(LogMessageMarshaller::SizeOf(message), 8 + 4 + (4 + 3) + 3);
  EXPECT_EQ(BytesOf(*Encoded(message)), expected);
}

// The error message is present but empty: flag 1, then a length of zero. This keeps an empty text
// apart from an absent one, which would be a single 0 byte.
TEST_F(RecordWire, MessageWithEveryPartHasFlagOneBeforeEachPart) {
  const auto message = FullMessage();
  const Bytes expected =
      Concat({Le64(1'766'000'000'123'456), Le32(zv::LOGTYPE_MORPE), Text("E-4711"), Bytes{1},
              Text("mri/7"), Bytes{1}, Text(""), Bytes{1}, Job(SampleJob())});
  EXPECT_EQ(BytesOf(*Encoded(message)), expected);
}

// The fields follow each other without presence flags. The single bytes, such as the 1 before
// tray-2, are boolean fields of their own. The text with a zero in the middle must travel with
// length 3 and not stop at the zero.
TEST_F(RecordWire, JobAttributesAreTheirSixteenFieldsInOrder) {
  const Bytes expected = Concat({Le32(210), Le32(297), Le32(-80), Text("A4 plain"), Bytes{1},
                                 Text("tray-2"), Text("top-left"), Text(""),
                                 Text(std::string("z\0z", 3)), Text("plain"), Text("white"),
                                 Le32(2), Le32(7), Bytes{0}, Bytes{1}, Text("LEF")});
  EXPECT_EQ(Job(SampleJob()), expected);
  // The brokers play no part in the form.
  auto stream = handler->Allocate(JobAttributesMarshaller::SizeOf(SampleJob()));
  JobAttributesMarshaller::Encode(stream, SampleJob(), handler, nullptr);
  EXPECT_EQ(BytesOf(*stream), expected);
  // The stream that was just written is read from its start, because writing does not move the
  // read position.
  EXPECT_EQ(JobAttributesMarshaller::Decode(stream, handler, nullptr), SampleJob());
}

// The value is not checked against the named types in either direction. A peer that sends 99 or a
// negative number gets the same number back and no error.
TEST_F(RecordWire, EveryLogTypeValueTravelsUnchangedInFourBytes) {
  for (const std::int32_t value : {0, 5, 99, -1, INT32_MIN}) {
    SCOPED_TRACE(value);
    const auto type = static_cast<zv::LogType>(value);
    EXPECT_EQ(LogTypeMarshaller::SizeOf(type), 4);
    auto stream = handler->Allocate(4);
    LogTypeMarshaller::Encode(stream, type, handler);
    EXPECT_EQ(BytesOf(*stream), Le32(value));
    EXPECT_EQ(LogTypeMarshaller::Decode(stream, handler), type);
  }
}

// The cases cover the optional parts one at a time as well as together, so a flag written or read
// at the wrong place shifts the bytes after it and shows.
TEST_F(RecordWire, RoundTripGivesAnEqualRecordAndConsumesExactlySizeOf) {
  zv::LogMessage unnamedType = MinimalMessage();
  unnamedType.setType(static_cast<zv::LogType>(99));
  zv::LogMessage emptyMessageOnly = MinimalMessage();
  emptyMessageOnly.setErrorMessage("");
  zv::LogMessage defaultJobOnly;
  defaultJobOnly.setJobAttributes(zv::JobAttributes());
  const struct {
    const char* name;
    zv::LogMessage message;
  } cases[] = {
      {"default", zv::LogMessage()},  {"minimal", MinimalMessage()},
      {"full", FullMessage()},        {"unnamed type", unnamedType},
      {"empty error message", emptyMessageOnly}, {"default job", defaultJobOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = Encoded(c.message);
    const auto decoded = LogMessageMarshaller::Decode(stream, handler, brokers);
    EXPECT_EQ(decoded, c.message);
    // Compared on its own, so that the difference between an absent and an empty error message
    // does not hang on what the equality operator looks at.
    EXPECT_EQ(decoded.hasErrorMessage(), c.message.hasErrorMessage());
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

TEST_F(RecordWire, AnyNonZeroFlagByteCountsAsSet) {
  // Offsets of the three flags in FullMessage's form: after time stamp, type and error code;
  // after the error MRI; after the empty error message.
  const std::size_t mriFlag = 8 + 4 + (4 + 6);
  const std::size_t messageFlag = mriFlag + 1 + (4 + 5);
  const std::size_t jobFlag = messageFlag + 1 + 4;
  Bytes bytes = BytesOf(*Encoded(FullMessage()));
  // Confirms the three offsets first; a wrong one would overwrite ordinary data below and fail in
  // a misleading way.
  ASSERT_EQ(bytes[mriFlag], 1);
  ASSERT_EQ(bytes[messageFlag], 1);
  ASSERT_EQ(bytes[jobFlag], 1);
  bytes[mriFlag] = 2;
  bytes[messageFlag] = 0x80;
  bytes[jobFlag] = 0xff;
  auto stream = StreamOf(bytes);
  EXPECT_EQ(LogMessageMarshaller::Decode(stream, handler, brokers), FullMessage());
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST_F(RecordWire, MessageThatEndsEarlyRaisesDecodeError) {
  Bytes bytes = BytesOf(*Encoded(FullMessage()));
  // The cuts fall before the first byte, inside the eight-byte time stamp, just before the first
  // flag (8 + 4 + 10 = 22), and inside the job's last text.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{7}, std::size_t{22},
                                 bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    auto stream = StreamOf(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
    EXPECT_THROW(LogMessageMarshaller::Decode(stream, handler, brokers), ipc2::DecodeError);
  }
}

}  // namespace
}  // namespace vyr::testing
