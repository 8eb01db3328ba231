// The JSON form of log entries: round trips, the messages for entries that are not the form,
// and the sample log shipped with the tools.
#include "logjson.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "build_paths.h"
#include "recording_sink.h"
#include "vyr/iface/datetime/datetime.h"

namespace paths = vyr::testing::paths;

namespace {

namespace zv = vyr::iface::zorvane;
using vyr::iface::datetime::DateTime;
using vyr::tools::JsonFormatError;
using vyr::tools::ParseJsonLine;
using vyr::tools::ToJsonLine;

// Checks both directions of the JSON line form: what ToJsonLine writes, against fixed texts and
// the JSON library's own output, and what ParseJsonLine makes of good and bad lines. FullEntry,
// built on FullAttributes, is the entry with its optional parts set that several tests start from.
// Round trips compare entries rather than bytes, so they cannot notice a changed notation; the
// fixed texts and the comparison with the library do that. No test depends on another having run.
zv::JobAttributes FullAttributes() {
  // The arguments go by position. Neighbours of the same type have different values, such as 2 for
  // the punch count and 5 for the cyclicity, or true and then false for the last two flags, so a
  // swap shows in the expected text.
  return zv::JobAttributes(210000, 297000, 80, "A4 plain", true, "mri://output/tray1", "top-left",
                           "half", "2-hole", "plain", "white", 2, 5, true, false, "LEF");
}

// The message holds quotes, a line break and something that looks like another field, so writing
// it without escapes would not read back equal.
zv::LogMessage FullEntry() {
  return zv::LogMessage(DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456), zv::LOGTYPE_PE,
                        "PE-5012", std::string("mri://engine/fuser"),
                        std::string("Fuser \"hot\"\n; error_code=x"), FullAttributes());
}

TEST(LogJson, WritesTheFieldsOfTheRecordInOrder) {
  // In a raw string the backslashes are literal: the output must contain the two characters \n,
  // not a line break, or an entry would no longer be one line.
  EXPECT_EQ(ToJsonLine(FullEntry()),
            R"({"timestamp":"2026-12-23T10:32:45.123456Z","type":"LOGTYPE_PE",)"
            R"("error_code":"PE-5012","error_mri":"mri://engine/fuser",)"
            R"("error_message":"Fuser \"hot\"\n; error_code=x","job_attributes":{)"
            R"("media_width":210000,"media_height":297000,"media_weight":80,)"
            R"("media_name":"A4 plain","is_duplex":true,"output_mri":"mri://output/tray1",)"
            R"("staple":"top-left","fold":"half","punch":"2-hole","media_type":"plain",)"
            R"("media_color":"white","media_punch_count":2,"media_cyclicity":5,)"
            R"("is_tab_inclusive_media":true,"is_insert_media":false,)"
            R"("media_feed_direction":"LEF"}})");
  // Absent parts are left out.
  EXPECT_EQ(ToJsonLine(zv::LogMessage()),
            R"({"timestamp":"1970-01-01T00:00:00.000000Z","type":"LOGTYPE_WAR","error_code":""})");
}

TEST(LogJson, RoundTripsEveryKindOfEntry) {
  zv::LogMessage emptyParts;  // present but empty texts are not absent ones
  emptyParts.setErrorMri("");
  emptyParts.setErrorMessage("");
  emptyParts.setJobAttributes(zv::JobAttributes());
  zv::LogMessage unnamedType = FullEntry();
  // -7 has no name in the enum, so the type can only be written as a number and must be read back
  // from one.
  unnamedType.setType(static_cast<zv::LogType>(-7));
  zv::LogMessage bytes;
  // The length is given because a plain C string would end at the zero byte.
  bytes.setErrorCode(std::string("a\0b\x1b[31m", 7));
  for (const auto& entry : {FullEntry(), zv::LogMessage(), emptyParts, unnamedType, bytes}) {
    SCOPED_TRACE(entry.toString());
    EXPECT_EQ(ParseJsonLine(ToJsonLine(entry)), entry);
  }
  // The round trip would pass with any notation the parser accepts; this pins the bare number.
  EXPECT_NE(ToJsonLine(unnamedType).find(R"("type":-7)"), std::string::npos);
}

TEST(LogJson, ReadsNullAsAbsentAndLeftOutAttributesAsDefaults) {
  const auto entry = ParseJsonLine(
      R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_EVENT","error_code":"EV-1",)"
      R"("error_mri":null,"error_message":"m","job_attributes":{"media_width":5}})");
  // The time was given without a fraction, which reads as zero microseconds.
  EXPECT_EQ(entry.getTimestamp(), DateTime::FromParts(2026, 12, 23, 10, 32, 45));
  EXPECT_EQ(entry.getType(), zv::LOGTYPE_EVENT);
  EXPECT_FALSE(entry.hasErrorMri());
  // The fallback "-" would come back if the message had been taken as absent.
  EXPECT_EQ(entry.getOrDefaultErrorMessage("-"), "m");
  // Only the width differs from a default-constructed object, so each attribute left out must
  // equal its default.
  zv::JobAttributes expected;
  expected.setMediaWidth(5);
  EXPECT_EQ(entry.getOrDefaultJobAttributes(zv::JobAttributes()), expected);
}

TEST(LogJson, RefusesWhatIsNotAnEntryWithTheReason) {
  struct Case {
    const char* line;
    // A part of the expected message, looked up with find(), so the entry need not repeat the
    // whole text.
    const char* reason;
  };
  const std::string head = R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR",)";
  // 100000 nested arrays: the parser must get through the depth without exhausting the stack and
  // then refuse the line like any other array. The string has to outlive the table, which keeps
  // only its c_str().
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each line breaks one rule. The numbers sit just past their limits: 4294967296 is 2^32, and
  // -2147483649 is one below the smallest 32-bit integer. 1e3 is a whole number in value but
  // written as a floating one, so it is refused as a type.
  const Case cases[] = {
      {"{bad", "not JSON: parse error"},
      {"[1,2]", "expected a JSON object, got array"},
      {R"({"type":"LOGTYPE_WAR","error_code":""})", "timestamp: missing"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","error_code":""})", "type: missing"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR"})", "error_code: missing"},
      {R"({"timestamp":"yesterday","type":"LOGTYPE_WAR","error_code":""})",
       "timestamp: \"yesterday\" is not an ISO-8601 UTC time"},
      {R"({"timestamp":12,"type":"LOGTYPE_WAR","error_code":""})",
       "timestamp: expected a text, got number"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_FOO","error_code":""})",
       "type: unknown log type name \"LOGTYPE_FOO\" (expected one of LOGTYPE_WAR, LOGTYPE_ORE, "
       "LOGTYPE_MRE, LOGTYPE_PE, LOGTYPE_MORPE, LOGTYPE_EVENT)"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"logtype_war","error_code":""})",
       "type: unknown log type name \"logtype_war\""},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":true,"error_code":""})",
       "type: expected a log type name, got boolean"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":4294967296,"error_code":""})",
       "type: integer 4294967296 is outside the 32-bit range"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":7})",
       "error_code: expected a text, got number"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","error_mir":"x"})",
       "unknown field \"error_mir\""},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","error_mri":[]})",
       "error_mri: expected a text, got array"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":"A4"})",
       "job_attributes: expected an object, got string"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":{"media_width":1.5}})",
       "job_attributes.media_width: expected an integer, got number"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":{"media_height":-2147483649}})",
       "job_attributes.media_height: integer -2147483649 is outside the 32-bit range"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":{"is_duplex":1}})",
       "job_attributes.is_duplex: expected true or false, got number"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":{"staple":false}})",
       "job_attributes.staple: expected a text, got boolean"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":{"colour":"red"}})",
       "job_attributes: unknown field \"colour\""},
      {"{\"timestamp\":\"2026-12-23T10:32:45Z\",\"type\":\"LOGTYPE_WAR\",\"error_code\":\"\xff\"}",
       "not JSON: parse error"},
      // Numbers beyond a double: the JSON library refuses them while parsing, not as a syntax
      // error; they are no entry all the same.
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","job_attributes":{"media_width":1e326}})",
       "not JSON: number overflow parsing '1e326'"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":-1E400,"error_code":""})",
       "not JSON: number overflow parsing '-1E400'"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_WAR","error_code":"","x":1e99999})",
       "not JSON: number overflow"},
      {R"({"timestamp":"2026-12-23T10:32:45Z","type":1e3,"error_code":""})",
       "type: expected a log type name, got number"},
      {deep.c_str(), "expected a JSON object, got array"},
  };
  // Created before the loop so that it is in place while the lines are parsed.
  vyr::testing::RecordingSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      ParseJsonLine(c.line);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const JsonFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // Names are checked before the library's conversion, so nothing is reported.
  EXPECT_TRUE(sink.Reports().empty());
}

TEST(LogJson, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  zv::LogMessage entry;
  entry.setErrorCode("ok\xff");
  // The stray byte comes back as U+FFFD, three bytes in UTF-8. Such an entry does not read back
  // equal to the one written.
  EXPECT_EQ(ParseJsonLine(ToJsonLine(entry)).getErrorCode(), "ok\xEF\xBF\xBD");
}

// ToJsonLine writes its bytes without the JSON library: they must be the library's exactly, for
// every kind of text (escapes, UTF-8 and bytes that are not, DEL), number, type and time, also
// when times of other seconds and years come in turns.
TEST(LogJson, WritesTheJsonLibrarysOwnBytes) {
  // The last four are invalid UTF-8 in different ways: a stray byte, a sequence cut short, an
  // overlong form and an encoded surrogate. Each must yield as many replacement characters as the
  // library writes.
  const std::vector<std::string> texts = {"",
                                          "plain text",
                                          "quote \" and back\\slash",
                                          std::string("nul\0in", 6),
                                          "\x01\x08\t\n\x0b\x0c\r\x1b\x1f",
                                          "del\x7f",
                                          "g/m\xc2\xb2 \xe2\x82\xac \xf0\x9f\x96\xa8",
                                          "bad\xff",
                                          "cut \xe2\x82",
                                          "\xc0\xaf overlong",
                                          "\xed\xa0\x80 surrogate"};
  // The first two share a second and the last returns to it after others. -1 is the last
  // microsecond of 1969, so seconds must be rounded down, not towards zero. 253402300800000000 is
  // the first moment of year 10000, and -62167219200000001 is one microsecond before year 0; the
  // two INT64 limits test for overflow.
  const std::vector<DateTime> times = {DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456),
                                       DateTime::FromParts(2026, 12, 23, 10, 32, 45, 7),
                                       DateTime::FromParts(2026, 12, 23, 10, 32, 46, 999999),
                                       DateTime(),
                                       DateTime::FromMicroseconds(-1),
                                       DateTime::FromMicroseconds(-1000000),
                                       DateTime::FromMicroseconds(-1000001),
                                       DateTime::FromParts(9999, 12, 31, 23, 59, 59, 999999),
                                       DateTime::FromMicroseconds(253402300800000000),
                                       DateTime::FromMicroseconds(-62167219200000001),
                                       DateTime::FromMicroseconds(INT64_MAX),
                                       DateTime::FromMicroseconds(INT64_MIN),
                                       DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456)};
  const auto library = [](const zv::LogMessage& m) {
    // -1 keeps the output on one line, false leaves UTF-8 unescaped, and `replace` substitutes
    // invalid bytes where the default would throw.
    return vyr::tools::ToJson(m).dump(-1, ' ', false, vyr::tools::Json::error_handler_t::replace);
  };
  // 11 texts and 13 times have no common factor, so the 143 rounds meet each pairing of their
  // positions exactly once. If a list grows to share a factor with the other, some pairings are
  // skipped.
  for (std::size_t i = 0; i < texts.size() * times.size(); ++i) {
    const std::string& text = texts[i % texts.size()];
    zv::LogMessage m;
    m.setTimestamp(times[i % times.size()]);
    // Remainders 0 to 5 are the named types; 6 gives -3 and 7 gives 99, which have no name.
    m.setType(i % 8 < 6 ? static_cast<zv::LogType>(i % 8)
                        : static_cast<zv::LogType>(i % 8 == 6 ? -3 : 99));
    m.setErrorCode(text);
    // The different divisors mix present and absent parts, so the separators are tested with
    // various neighbours.
    if (i % 2) m.setErrorMri(texts[(i + 3) % texts.size()]);
    // Joining two texts puts the cut sequence in front of ordinary characters too, not just at the
    // end of a string.
    if (i % 3) m.setErrorMessage(text + texts[(i + 5) % texts.size()]);
    if (i % 4 == 1) {
      zv::JobAttributes job = FullAttributes();
      // i % 4 == 1 leaves remainders 1 and 5 by 8: 1 takes the smallest int and 5 the largest. The
      // smallest is written as a subtraction because 2147483648 does not fit an int.
      job.setMediaWidth(i % 8 == 1 ? -2147483647 - 1 : 2147483647);
      job.setMediaName(text);
      job.setIsDuplex(i % 8 == 1);
      m.setJobAttributes(job);
    }
    SCOPED_TRACE(library(m));
    // Stops at the first difference, with the library's line in the trace.
    ASSERT_EQ(ToJsonLine(m), library(m));
  }
  EXPECT_EQ(ToJsonLine(FullEntry()), library(FullEntry()));
}

TEST(SampleLog, HoldsDozensOfEntriesOfEveryTypeThatRoundTrip) {
  std::ifstream in(paths::kSampleLog);
  ASSERT_TRUE(in) << paths::kSampleLog;
  std::set<int> types;
  int entries = 0, withAttributes = 0;
  std::string line;
  // Each line must be an entry: a blank line or a remark in the sample would make ParseJsonLine
  // throw and fail the test.
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    const auto entry = ParseJsonLine(line);
    EXPECT_EQ(ParseJsonLine(ToJsonLine(entry)), entry);
    types.insert(entry.getType());
    ++entries;
    // The bool adds 0 or 1.
    withAttributes += entry.hasJobAttributes();
  }
  EXPECT_GE(entries, 24);
  // An exact set: each of the six named types must occur, and a type outside 0 to 5 fails as well.
  // The two counts around it are minimums, so the sample may grow.
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_GE(withAttributes, 3);
}

}  // namespace
