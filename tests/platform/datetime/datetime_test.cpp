// DateTime: its text form, the calendar behind it, Parse, the order and the wire form.
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/datetime/datetimemarshaller.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace {

using vyr::iface::datetime::DateTime;
using vyr::iface::datetime::DateTimeMarshaller;
using vyr::proglibs::ipc2::ByteStream;
using vyr::proglibs::ipc2::DecodeError;

// The ends of the range are valid instants here, not markers for "no time"; text, order and wire
// form are all checked at both.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// 24 * 3600 seconds of 1,000,000 microseconds each.
constexpr std::int64_t kDay = 86'400'000'000;

// Uses a new stream for each value, so no width, fill or locale set elsewhere can change the text.
std::string Text(const DateTime& t) {
  std::ostringstream s;
  s << t;
  return s.str();
}

// One row is checked in both directions, so its text must be exactly what the output operator
// writes, with six fraction digits, and not just something that Parse accepts.
struct TextCase {
  std::int64_t micros;
  const char* text;
};

// Instants and their text forms, including both sides of the epoch, leap days, the ends of the
// four-digit years and the ends of the 64-bit range.
const TextCase kTextCases[] = {
    {0, "1970-01-01T00:00:00.000000Z"},
    {1, "1970-01-01T00:00:00.000001Z"},
    {-1, "1969-12-31T23:59:59.999999Z"},
    {-kDay, "1969-12-31T00:00:00.000000Z"},
    {951'782'400'000'000, "2000-02-29T00:00:00.000000Z"},
    {-2'203'891'200'000'000, "1900-03-01T00:00:00.000000Z"},  // 1900 has no 29 February
    {1'798'021'965'123'456, "2026-12-23T10:32:45.123456Z"},
    {-62'167'219'200'000'000, "0000-01-01T00:00:00.000000Z"},
    {-62'167'219'200'000'001, "-000001-12-31T23:59:59.999999Z"},
    {253'402'300'799'999'999, "9999-12-31T23:59:59.999999Z"},
    {253'402'300'800'000'000, "+010000-01-01T00:00:00.000000Z"},
    {kMax, "+294247-01-10T04:00:54.775807Z"},
    {kMin, "-290308-12-21T19:59:05.224192Z"},
};

TEST(DateTime, DefaultIsTheEpoch) {
  EXPECT_EQ(DateTime().Microseconds(), 0);
  EXPECT_EQ(Text(DateTime()), "1970-01-01T00:00:00.000000Z");
}

// Years 0 to 9999 are written with four digits, others with a sign and six digits. Just before
// year 0 comes -000001, and instants before the epoch still count up within their day: -1 is
// 23:59:59.999999 of the day before, not a negative time.
TEST(DateTime, TextFormAndParseReadItBack) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.text);
    const DateTime t = DateTime::FromMicroseconds(c.micros);
    EXPECT_EQ(Text(t), c.text);
    const auto parsed = DateTime::Parse(c.text);
    // ASSERT, because the next line dereferences the optional. A failure here also ends the loop,
    // so later rows go unchecked until this one passes.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Microseconds(), c.micros);
  }
}

// Compares FromParts with the same instants as the table above, including both ends of the years
// it takes, 0 and 9999.
TEST(DateTime, FromPartsMatchesTheTextForm) {
  EXPECT_EQ(Text(DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456)),
            "2026-12-23T10:32:45.123456Z");
  // The time of day may be left out and is then midnight.
  EXPECT_EQ(Text(DateTime::FromParts(2024, 2, 29)), "2024-02-29T00:00:00.000000Z");
  EXPECT_EQ(DateTime::FromParts(1970, 1, 1).Microseconds(), 0);
  EXPECT_EQ(DateTime::FromParts(0, 1, 1).Microseconds(), -62'167'219'200'000'000);
  EXPECT_EQ(DateTime::FromParts(9999, 12, 31, 23, 59, 59, 999999).Microseconds(),
            253'402'300'799'999'999);
}

// Each row has a single field out of range and the others valid, so a check that is dropped shows
// up as its own failing row. The years -1 and 10000 are refused although the text form can show
// such instants; those are reached through FromMicroseconds or Parse.
TEST(DateTime, FromPartsRefusesWhatDoesNotExist) {
  struct Parts {
    int year, month, day, hour, minute, second, micro;
  };
  const Parts bad[] = {
      {2026, 13, 1, 0, 0, 0, 0},  {2026, 0, 1, 0, 0, 0, 0},     {2026, 2, 29, 0, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0},  {2026, 4, 31, 0, 0, 0, 0},    {2026, 1, 0, 0, 0, 0, 0},
      {2026, 1, 1, 24, 0, 0, 0},  {2026, 1, 1, 0, 60, 0, 0},    {2026, 1, 1, 0, 0, 60, 0},
      {2026, 1, 1, 0, 0, 0, -1},  {2026, 1, 1, 0, 0, 0, 1000000}, {-1, 1, 1, 0, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0, 0},  {2026, 1, 1, -1, 0, 0, 0},
  };
  for (const auto& p : bad) {
    // Names the row by its values, as the loop would otherwise report the same line for every
    // failure.
    SCOPED_TRACE(testing::Message() << p.year << "-" << p.month << "-" << p.day << " " << p.hour
                                    << ":" << p.minute << ":" << p.second << "." << p.micro);
    EXPECT_THROW(DateTime::FromParts(p.year, p.month, p.day, p.hour, p.minute, p.second, p.micro),
                 std::invalid_argument);
  }
  // A century year is a leap year only if 400 divides it: 2000 passes, while 1900 is among the
  // refused rows.
  EXPECT_NO_THROW(DateTime::FromParts(2000, 2, 29));  // 2000 is a leap year
}

// Fraction digits count by their position, so ".5" is 500,000 microseconds and not 5, and no
// fraction at all means 0. The signed six-digit year is also read for years that are written with
// four digits, so "+001970" parses but is written back as "1970".
TEST(DateTime, ParseAcceptsShorterFractions) {
  const struct {
    const char* text;
    std::int64_t micros;
  } cases[] = {
      {"1970-01-01T00:00:01Z", 1'000'000},
      {"1970-01-01T00:00:01.5Z", 1'500'000},
      {"1970-01-01T00:00:01.000002Z", 1'000'002},
      {"+001970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = DateTime::Parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Microseconds(), c.micros);
  }
}

// Refusal is an empty optional, not an exception as in FromParts. The rows cover shape (blanks,
// missing digits, lower-case z), dates and times that do not exist, and well-formed texts whose
// instant does not fit 64 bits. In that last group the arithmetic itself has to notice the
// overflow: kMax ends in .775807, so .775808 must fail and not wrap to a negative time.
TEST(DateTime, ParseRefusesEverythingElse) {
  const char* bad[] = {
      "",
      "1970-01-01",
      "1970-01-01T00:00:00",           // no Z
      "1970-01-01T00:00:00.Z",         // a point without digits
      "1970-01-01T00:00:00.1234567Z",  // seven fraction digits
      "1970-01-01 00:00:00Z",
      "1970-1-01T00:00:00Z",
      "1970-01-01T00:00:00Z ",
      " 1970-01-01T00:00:00Z",
      "1970-02-30T00:00:00Z",
      "1970-01-01T24:00:00Z",
      "1970-01-01T00:00:60Z",
      "19700-01-01T00:00:00Z",
      "+10000-01-01T00:00:00Z",         // the expanded form has six digits
      "+294247-01-10T04:00:54.775808Z",  // one past the largest value
      "-290308-12-21T19:59:05.224191Z",  // one before the smallest value
      "+999999-12-31T23:59:59Z",
      "1970-01-01T00:00:00z",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DateTime::Parse(text).has_value());
  }
  // An embedded zero byte is not the end of the text.
  EXPECT_FALSE(DateTime::Parse(std::string_view("1970-01-01T00:00:00Z\0", 21)).has_value());
}

// Compares every pair, each value with itself included. The pair kMin and kMax matters most: an
// order worked out by subtracting one from the other would overflow and could come out reversed.
TEST(DateTime, OrderAgreesWithEquality) {
  // Must stay strictly ascending without repeats, because the loops take the order of the indexes
  // as the expected order of the values.
  const std::vector<std::int64_t> values = {kMin, -kDay, -1, 0, 1, kDay, kMax};
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const DateTime a = DateTime::FromMicroseconds(values[i]);
      const DateTime b = DateTime::FromMicroseconds(values[j]);
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a < b, i < j);
    }
  }
}

// Rests on the clock of the machine that runs it: one set before 2026 fails this test with nothing
// wrong in the code.
TEST(DateTime, NowIsAfterTheTimeThisTestWasWritten) {
  EXPECT_LT(DateTime::FromParts(2026, 1, 1), DateTime::Now());
}

// The text has 27 characters, so a width of 30 puts three fill characters in front of it. Written
// to the stream piece by piece, the year alone would take the width. The "|" shows that no padding
// is left over for the next output.
TEST(DateTime, WidthAppliesToTheWholeTextAndIsReset) {
  std::ostringstream s;
  s << std::setw(30) << std::setfill('*') << DateTime() << "|";
  EXPECT_EQ(s.str(), "***1970-01-01T00:00:00.000000Z|");
  EXPECT_EQ(s.width(), 0);
}

// Groups digits by three with a comma, as some locales do.
class GroupingPunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  // One group size of 3; the last size given repeats for all higher digits.
  std::string do_grouping() const override { return "\3"; }
};

// Without this independence the microseconds or the year could come out with a separator inside,
// which Parse would then refuse.
TEST(DateTime, TextFormIgnoresTheStreamsLocale) {
  std::ostringstream s;
  // The locale takes ownership of the facet and deletes it with its last copy, so the plain new
  // needs no delete.
  s.imbue(std::locale(std::locale::classic(), new GroupingPunct));
  s << 123456;
  ASSERT_EQ(s.str(), "123,456");  // the locale does group
  // Empties the text only; the imbued locale stays in force for the date written next.
  s.str("");
  s << DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456);
  EXPECT_EQ(s.str(), "2026-12-23T10:32:45.123456Z");
}

// Each byte of the value differs, so any swap shows in the comparison: the lowest byte, 8, comes
// first. The two null arguments show that the encoding needs neither of them.
TEST(DateTimeMarshaller, EightBytesLittleEndian) {
  const DateTime t = DateTime::FromMicroseconds(0x0102030405060708);
  ASSERT_EQ(DateTimeMarshaller::SizeOf(t), 8);
  auto stream = std::make_shared<ByteStream>(8);
  DateTimeMarshaller::Encode(stream, t, nullptr, nullptr);
  const std::vector<std::uint8_t> bytes(stream->Bytes().begin(), stream->Bytes().end());
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

// Takes both ends of the range and the values around zero, so a lost sign bit or a narrowing to 32
// bits would show. With nothing remaining, Decode has read exactly the size that SizeOf announced.
TEST(DateTimeMarshaller, RoundTripsEveryValue) {
  // The literals are typed because a braced list needs one element type to be deduced, and kMin
  // and kMax are std::int64_t.
  for (std::int64_t v : {kMin, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, kMax}) {
    SCOPED_TRACE(v);
    const DateTime t = DateTime::FromMicroseconds(v);
    auto stream = std::make_shared<ByteStream>(DateTimeMarshaller::SizeOf(t));
    DateTimeMarshaller::Encode(stream, t, nullptr, nullptr);
    EXPECT_EQ(DateTimeMarshaller::Decode(stream, nullptr, nullptr), t);
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

// Seven bytes are one short of the eight needed. The read position is still 0 afterwards: the size
// is checked before anything is taken, so a failed read leaves no half-read value behind.
TEST(DateTimeMarshaller, ShortMessageIsADecodeError) {
  auto stream = std::make_shared<ByteStream>(7);
  const std::uint8_t bytes[7] = {};
  stream->Write(bytes, sizeof bytes);
  EXPECT_THROW(DateTimeMarshaller::Decode(stream, nullptr, nullptr), DecodeError);
  EXPECT_EQ(stream->ReadPosition(), 0u);
}

// Room for four bytes and a value of eight: the error comes from Encode itself, so a size worked
// out wrongly is noticed by the sender.
TEST(DateTimeMarshaller, EncodingPastTheMessageIsAnEncodeError) {
  auto stream = std::make_shared<ByteStream>(4);
  EXPECT_THROW(DateTimeMarshaller::Encode(stream, DateTime(), nullptr, nullptr),
               vyr::proglibs::ipc2::EncodeError);
}

}  // namespace
