// LogType: names, unknown values, the conversions from text and their reports, the width rule.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "recording_sink.h"
#include "vyr/iface/zorvane/logtype.h"
#include "vyr/iface/zorvane/tostring.h"

namespace {

using namespace vyr::iface::zorvane;
using vyr::testing::RecordingSink;

const struct {
  LogType value;
  const char* text;
} kNames[] = {
    {LOGTYPE_WAR, "LOGTYPE_WAR"}, {LOGTYPE_ORE, "LOGTYPE_ORE"},     {LOGTYPE_MRE, "LOGTYPE_MRE"},
    {LOGTYPE_PE, "LOGTYPE_PE"},   {LOGTYPE_MORPE, "LOGTYPE_MORPE"}, {LOGTYPE_EVENT, "LOGTYPE_EVENT"},
};

// Goes through operator<<, so that its result can be compared with that of ToString.
std::string Streamed(LogType value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// Checks that exactly one "Value is not a LogType" report was made, for `text`.
void ExpectOneNotALogTypeReport(const RecordingSink& sink, const std::string& text) {
  const auto reports = sink.Reports();
  // Leaves the helper before reports[0] is read when there is no report.
  ASSERT_EQ(reports.size(), 1u);
  // Format and finished text are compared separately: the rejected text must arrive as an argument
  // of %s and never as part of the format, which matters for an input such as "%s%n".
  EXPECT_EQ(reports[0].format, "Value is not a LogType: %s");
  EXPECT_EQ(reports[0].text, "Value is not a LogType: " + text);
  EXPECT_EQ(reports[0].function, "vyr::iface::zorvane::FromString");
  EXPECT_EQ(reports[0].component, "ZORVANE");
  EXPECT_NE(reports[0].file.find("zorvane_tostring"), std::string::npos) << reports[0].file;
  EXPECT_EQ(reports[0].severity, 1);
  EXPECT_EQ(reports[0].code, 11504);
}

TEST(LogType, NamesConvertBothWaysWithoutReport) {
  RecordingSink sink;
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(Streamed(n.value), n.text);
    EXPECT_EQ(ToString(n.value), n.text);
    EXPECT_EQ(FromString<LogType>(n.text), n.value);
    EXPECT_EQ(FromString<LogType>(ToString(n.value)), n.value);
  }
  EXPECT_TRUE(sink.All().empty());
}

TEST(LogType, OtherValuesPrintAsUnknownWithoutReport) {
  RecordingSink sink;
  // 6 is the first value after LOGTYPE_EVENT, and the last two are the ends of the 32-bit range.
  for (std::int32_t v : {6, 255, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Streamed(static_cast<LogType>(v)), "unknown LogType");
    EXPECT_EQ(ToString(static_cast<LogType>(v)), "unknown LogType");
  }
  EXPECT_TRUE(sink.All().empty());
}

TEST(LogType, TextThatNamesNoValueIsReportedOnceAndGivesWar) {
  // Only an exact name converts: other case, blanks or a newline around it, a mere beginning, a
  // longer word ("LOGTYPE_PEX" starts with a valid name) and a number are all refused.
  const std::string bad[] = {
      "logtype_war", " LOGTYPE_ORE", "LOGTYPE_ORE ", "", "unknown LogType", "LOGTYPE_", "LOGTYPE_PEX",
      "LOGTYPE_EVENT\n", "%s%n", "5",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE("[" + text + "]");
    // A new sink for each text, so that the count of one applies to that text alone.
    RecordingSink sink;
    EXPECT_EQ(FromString<LogType>(text), LOGTYPE_WAR);
    ExpectOneNotALogTypeReport(sink, text);
  }
}

TEST(LogType, TextWithAZeroByteIsNotAName) {
  RecordingSink sink;
  // The report carries the text up to its zero byte.
  EXPECT_EQ(FromString<LogType>(std::string("LOGTYPE_PE\0x", 12)), LOGTYPE_WAR);
  // The 12 bytes are the ten of the name, the zero byte and "x". The conversion must compare all
  // of them, although the report shows only the first ten.
  ExpectOneNotALogTypeReport(sink, "LOGTYPE_PE");
}

TEST(LogType, InputReadsTheWholeTextAndConsumesNothing) {
  RecordingSink sink;
  std::istringstream in("LOGTYPE_PE");
  // Starts from a different value, so the check fails if the operator writes nothing.
  LogType value = LOGTYPE_EVENT;
  in >> value;
  EXPECT_EQ(value, LOGTYPE_PE);
  value = LOGTYPE_EVENT;
  in >> value;  // nothing was consumed: the same text again
  EXPECT_EQ(value, LOGTYPE_PE);
  EXPECT_TRUE(in.good());
  EXPECT_TRUE(sink.All().empty());

  // Whatever was read from the stream already, the whole text counts.
  std::istringstream partly("LOGTYPE_MRE");
  // Takes the "L" and leaves the position at 1; the conversion still sees the full name and must
  // put the position back to 1, not to 0.
  char first = 0;
  partly >> first;
  partly >> value;
  EXPECT_EQ(value, LOGTYPE_MRE);
  EXPECT_EQ(partly.tellg(), 1);
}

TEST(LogType, InputOfTwoNamesIsReportedAndLeavesTheStreamGood) {
  RecordingSink sink;
  std::istringstream in("LOGTYPE_PE LOGTYPE_ORE");
  LogType value = LOGTYPE_EVENT;
  in >> value;
  // The earlier LOGTYPE_EVENT is overwritten even on failure, and the stream's state does not tell
  // of it: only the report does.
  EXPECT_EQ(value, LOGTYPE_WAR);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.tellg(), 0);
  ExpectOneNotALogTypeReport(sink, "LOGTYPE_PE LOGTYPE_ORE");
}

TEST(LogType, WidthPadsTheWholeNameAndIsReset) {
  std::ostringstream s;
  // The name has 11 characters, so a width of 15 puts four blanks in front.
  s << std::setw(15) << LOGTYPE_MRE;
  EXPECT_EQ(s.str(), "    LOGTYPE_MRE");
  EXPECT_EQ(s.width(), 0);
  s << LOGTYPE_PE;
  EXPECT_EQ(s.str(), "    LOGTYPE_MRELOGTYPE_PE");

  std::ostringstream left;
  // "unknown LogType" has 15 characters, which leaves three fill characters up to 18; the "|"
  // directly after them shows that the width was used up.
  left << std::left << std::setfill('.') << std::setw(18) << static_cast<LogType>(9) << "|";
  EXPECT_EQ(left.str(), "unknown LogType...|");
}

}  // namespace
