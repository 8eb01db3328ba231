// LogMessage: the optional parts and their reports, deep copies, the order, the text form.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "recording_sink.h"
#include "samples.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace {

using namespace vyr::iface::zorvane;
using vyr::iface::datetime::DateTime;
using vyr::testing::FullJobAttributes;
using vyr::testing::FullLogMessage;
using vyr::testing::RecordingSink;
using namespace std::string_literals;

// The record starts as LOGTYPE_WAR at the epoch, with an empty error code and three absent parts.
// Only the has... accessors are used on those parts, because reading an absent part with its plain
// getter makes a report, and the last check wants none.
TEST(LogMessage, DefaultRecord) {
  RecordingSink sink;
  const LogMessage m;
  EXPECT_EQ(m.getTimestamp(), DateTime());
  EXPECT_EQ(m.getType(), LOGTYPE_WAR);
  EXPECT_EQ(m.getErrorCode(), "");
  EXPECT_FALSE(m.hasErrorMri());
  EXPECT_FALSE(m.hasErrorMessage());
  EXPECT_FALSE(m.hasJobAttributes());
  EXPECT_EQ(m.toString(), vyr::testing::kDefaultLogMessageText);
  EXPECT_TRUE(sink.All().empty());  // the text form asks before it reads
}

TEST(LogMessage, FullRecord) {
  const LogMessage m = FullLogMessage();
  EXPECT_EQ(m.getTimestamp(), DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456));
  EXPECT_EQ(m.getType(), LOGTYPE_MORPE);
  EXPECT_EQ(m.getErrorCode(), "E-1001");
  EXPECT_EQ(m.getErrorMri(), "mri://err/7");
  EXPECT_EQ(m.getErrorMessage(), "paper jam");
  EXPECT_EQ(m.getJobAttributes(), FullJobAttributes());
  EXPECT_EQ(m.toString(), vyr::testing::kFullLogMessageText);

  // The same record built with setters must equal the one from the constructor, so a value stored
  // in the wrong field by either way shows up.
  LogMessage set;
  set.setTimestamp(DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456));
  set.setType(LOGTYPE_MORPE);
  set.setErrorCode("E-1001");
  set.setErrorMri("mri://err/7");
  set.setErrorMessage("paper jam");
  set.setJobAttributes(FullJobAttributes());
  EXPECT_EQ(set, m);
}

TEST(LogMessage, FullConstructorLeavesAbsentPartsAbsent) {
  // std::nullopt leaves a part absent, while "" makes a present, empty part: the error message
  // therefore exists here and the error MRI does not.
  const LogMessage m(DateTime(), LOGTYPE_PE, "c", std::nullopt, "", std::nullopt);
  EXPECT_FALSE(m.hasErrorMri());
  EXPECT_TRUE(m.hasErrorMessage());
  EXPECT_FALSE(m.hasJobAttributes());
}

// The accessors of one optional text part, so that both are checked by one test.
struct OptionalText {
  // Label of the part in the text form, used both for the trace and to build the searched text,
  // such as "; error_mri=; ".
  const char* name;
  // Qualified getter name that the report must carry as its function.
  const char* function;
  // Pointers to members, applied to a record as (m.*part.has)(); the rows of kOptionalTexts list
  // them in this order.
  bool (LogMessage::*has)() const;
  std::string (LogMessage::*get)() const;
  std::string (LogMessage::*getOrDefault)(const std::string&) const;
  void (LogMessage::*set)(std::string);
  void (LogMessage::*clear)();
};

const OptionalText kOptionalTexts[] = {
    {"error_mri", "vyr::iface::zorvane::LogMessage::getErrorMri", &LogMessage::hasErrorMri,
     &LogMessage::getErrorMri, &LogMessage::getOrDefaultErrorMri, &LogMessage::setErrorMri,
     &LogMessage::clearErrorMri},
    {"error_message", "vyr::iface::zorvane::LogMessage::getErrorMessage",
     &LogMessage::hasErrorMessage, &LogMessage::getErrorMessage,
     &LogMessage::getOrDefaultErrorMessage, &LogMessage::setErrorMessage,
     &LogMessage::clearErrorMessage},
};

// Checks that reading an absent part made one report and that it names the getter. The ASSERT on
// the size leaves this function before reports[0] could be read from an empty list; the calling
// test still goes on.
void ExpectOneAbsentReport(const RecordingSink& sink, const std::string& function) {
  const auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].format, "Optional not assigned");
  EXPECT_EQ(reports[0].text, "Optional not assigned");
  EXPECT_EQ(reports[0].function, function);
  EXPECT_EQ(reports[0].component, "ZORVANE");
  // Only a piece of the path is compared, so the directory the source was built from does not
  // matter.
  EXPECT_NE(reports[0].file.find("zorvanestructimpl"), std::string::npos) << reports[0].file;
  EXPECT_EQ(reports[0].severity, 1);
  EXPECT_EQ(reports[0].code, 11504);
}

TEST(LogMessage, OptionalTextParts) {
  for (const auto& part : kOptionalTexts) {
    SCOPED_TRACE(part.name);
    LogMessage m;
    {
      // This sink lives only for the read that must report, which keeps that report apart from the
      // second sink below.
      RecordingSink sink;
      EXPECT_EQ((m.*part.get)(), "");
      ExpectOneAbsentReport(sink, part.function);
    }
    // From here to the end of the pass nothing may report: asking with a default, setting, reading
    // a present part and clearing are all silent.
    RecordingSink sink;
    EXPECT_EQ((m.*part.getOrDefault)("fallback"), "fallback");

    // An empty text is present.
    (m.*part.set)("");
    EXPECT_TRUE((m.*part.has)());
    EXPECT_EQ((m.*part.get)(), "");
    EXPECT_EQ((m.*part.getOrDefault)("fallback"), "");
    // The separators on both sides prove that nothing stands between "=" and the next field,
    // unlike the 'none' of an absent part.
    EXPECT_NE(m.toString().find(std::string("; ") + part.name + "=; "), std::string::npos);
    EXPECT_NE(m, LogMessage());
    // An absent part orders before a present one, even when the present text is empty.
    EXPECT_LT(LogMessage(), m);

    (m.*part.set)("value");
    EXPECT_EQ((m.*part.get)(), "value");
    (m.*part.clear)();
    EXPECT_FALSE((m.*part.has)());
    (m.*part.clear)();  // clearing an absent part changes nothing
    EXPECT_FALSE((m.*part.has)());
    // Equality with a new record shows that a cleared part leaves no trace of its earlier "value".
    EXPECT_EQ(m, LogMessage());
    EXPECT_TRUE(sink.All().empty());
  }
}

TEST(LogMessage, AbsentJobAttributesAreReportedAndGiveAValidRecord) {
  LogMessage m;
  {
    RecordingSink sink;
    const JobAttributes got = m.getJobAttributes();
    ExpectOneAbsentReport(sink, "vyr::iface::zorvane::LogMessage::getJobAttributes");
    // Besides the report, the caller gets a default record, so the result can be used without a
    // check.
    EXPECT_EQ(got, JobAttributes());
  }
  RecordingSink sink;
  EXPECT_EQ(m.getOrDefaultJobAttributes(FullJobAttributes()), FullJobAttributes());
  m.clearJobAttributes();
  EXPECT_EQ(m, LogMessage());
  // Default attributes that were set count as present, so the getter below must return them and
  // not the full fallback.
  m.setJobAttributes(JobAttributes());
  EXPECT_TRUE(m.hasJobAttributes());
  EXPECT_EQ(m.getOrDefaultJobAttributes(FullJobAttributes()), JobAttributes());
  m.clearJobAttributes();
  EXPECT_FALSE(m.hasJobAttributes());
  EXPECT_NE(m.toString().find("; job_attributes='none'"), std::string::npos);
  EXPECT_TRUE(sink.All().empty());
}

TEST(LogMessage, JobAttributesAreTheRecordsOwn) {
  LogMessage m;
  JobAttributes given = FullJobAttributes();
  m.setJobAttributes(given);
  given.setMediaName("changed after the call");
  // The setter took its own copy: renaming the medium in `given` afterwards leaves "A4" in the
  // message.
  EXPECT_EQ(m.getJobAttributes().getMediaName(), "A4");

  JobAttributes got = m.getJobAttributes();
  // The getter hands out a copy too, so -1 goes into `got` while the message keeps 210.
  got.setMediaWidth(-1);
  EXPECT_EQ(m.getJobAttributes().getMediaWidth(), 210);
  JobAttributes orDefault = m.getOrDefaultJobAttributes(JobAttributes());
  // The third way to read the attributes, with a default, must not give access to the stored
  // record either; comparing the whole record would reveal a change to any field that takes part
  // in equality.
  orDefault.setFold("x");
  EXPECT_EQ(m.getJobAttributes(), FullJobAttributes());
}

TEST(LogMessage, CopiesAreIndependent) {
  const LogMessage source = FullLogMessage();
  LogMessage copy(source);
  EXPECT_EQ(copy, source);
  // The three changes touch a plain field, an optional text and the nested attributes, so a copy
  // that shared any of these with its source would alter the source's text.
  copy.setErrorCode("other");
  copy.clearErrorMri();
  copy.setJobAttributes(JobAttributes());
  EXPECT_EQ(source.toString(), vyr::testing::kFullLogMessageText);
  EXPECT_NE(copy, source);

  LogMessage assigned;
  assigned = source;
  // `alias` names the same object, which makes the next two assignments a self-copy and a
  // self-move. Both must keep every field in the text; an operator that emptied its target before
  // reading the source would fail here.
  LogMessage& alias = assigned;
  assigned = alias;
  EXPECT_EQ(assigned.toString(), vyr::testing::kFullLogMessageText);
  assigned = std::move(alias);
  EXPECT_EQ(assigned.toString(), vyr::testing::kFullLogMessageText);
  assigned.setType(LOGTYPE_ORE);
  EXPECT_EQ(source.getType(), LOGTYPE_MORPE);
}

TEST(LogMessage, MovesHandTheFieldsOver) {
  LogMessage a = FullLogMessage();
  LogMessage b(std::move(a));
  EXPECT_EQ(b.toString(), vyr::testing::kFullLogMessageText);
  // `a` was moved from, yet must accept a new value, as must `b` two lines below. What a
  // moved-from record holds meanwhile is not checked.
  a = std::move(b);
  EXPECT_EQ(a.toString(), vyr::testing::kFullLogMessageText);
  b = LogMessage();
  EXPECT_EQ(b.toString(), vyr::testing::kDefaultLogMessageText);
}

// Builds a record as one expression by applying `change` to a default one, so that each table row
// below shows just the fields that matter.
LogMessage Make(const std::function<void(LogMessage&)>& change) {
  LogMessage m;
  change(m);
  return m;
}

TEST(LogMessage, OrderIsDecidedByTheFirstDifferentField) {
  const DateTime early = DateTime::FromMicroseconds(1);
  const DateTime late = DateTime::FromMicroseconds(2);
  JobAttributes narrow;
  narrow.setMediaWidth(1);
  // Each row is checked in both directions. The less obvious ones: -1 must come before
  // LOGTYPE_WAR, where an unsigned comparison would put it last, and "\x7f" before "\x80", where
  // signed characters would turn the order round because 0x80 reads as -128.
  const struct {
    const char* what;
    LogMessage smaller;
    LogMessage larger;
  } cases[] = {
      {"earlier time stamp first, whatever follows",
       Make([&](auto& m) {
         m.setTimestamp(early);
         // These later fields would all put this record after the other one, so only the time
         // stamp, 1 against 2 microseconds, can make it the smaller.
         m.setType(LOGTYPE_EVENT);
         m.setErrorCode("zzz");
         m.setJobAttributes(FullJobAttributes());
       }),
       Make([&](auto& m) { m.setTimestamp(late); })},
      {"before the epoch", Make([](auto& m) { m.setTimestamp(DateTime::FromMicroseconds(-1)); }),
       LogMessage()},
      {"war before event", LogMessage(), Make([](auto& m) { m.setType(LOGTYPE_EVENT); })},
      {"types are signed", Make([](auto& m) { m.setType(static_cast<LogType>(-1)); }),
       LogMessage()},
      {"error code bytes are unsigned", Make([](auto& m) { m.setErrorCode("\x7f"); }),
       Make([](auto& m) { m.setErrorCode("\x80"); })},
      {"error code prefix first", Make([](auto& m) { m.setErrorCode("E1"); }),
       Make([](auto& m) { m.setErrorCode("E10"); })},
      {"absent error mri before an empty one", LogMessage(),
       Make([](auto& m) { m.setErrorMri(""); })},
      {"error mri values", Make([](auto& m) { m.setErrorMri("a"); }),
       Make([](auto& m) { m.setErrorMri("b"); })},
      {"error mri decides before error message",
       Make([](auto& m) {
         // The messages "z" and "a" pull the other way, so the row holds only if the MRI is
         // compared first.
         m.setErrorMri("a");
         m.setErrorMessage("z");
       }),
       Make([](auto& m) {
         m.setErrorMri("b");
         m.setErrorMessage("a");
       })},
      {"absent error message before a present one",
       Make([](auto& m) { m.setJobAttributes(FullJobAttributes()); }),
       Make([](auto& m) { m.setErrorMessage(""); })},
      {"absent job attributes before default ones", LogMessage(),
       Make([](auto& m) { m.setJobAttributes(JobAttributes()); })},
      {"job attributes by their own order", Make([](auto& m) { m.setJobAttributes(JobAttributes()); }),
       Make([&](auto& m) { m.setJobAttributes(narrow); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vyr::testing::ExpectStrictlyBefore(c.smaller, c.larger);
  }
  // Two records built separately cover the equal case, which the table leaves out: <= and >= hold
  // while < and > do not.
  const LogMessage x = FullLogMessage(), y = FullLogMessage();
  EXPECT_TRUE(x == y);
  EXPECT_FALSE(x < y);
  EXPECT_FALSE(x > y);
  EXPECT_TRUE(x <= y);
  EXPECT_TRUE(x >= y);
}

TEST(LogMessage, TextForms) {
  LogMessage m;
  m.setType(static_cast<LogType>(6));
  // The length is given because a plain literal would end at its zero byte; the s suffix on the
  // expected text keeps that byte for the same reason.
  m.setErrorCode(std::string("a\0b", 3));
  EXPECT_EQ(m.toString(),
            "LogMessage; timestamp=1970-01-01T00:00:00.000000Z; type=unknown LogType; "
            "error_code=a\0b; error_mri='none'; error_message='none'; job_attributes='none'"s);

  // A present text that reads 'none' prints like an absent part; the records still differ.
  LogMessage quoted;
  quoted.setErrorMri("'none'");
  EXPECT_EQ(quoted.toString(), LogMessage().toString());
  EXPECT_NE(quoted, LogMessage());
}

TEST(LogMessage, OutputUsesTheWidthForTheWholeTextAndResetsIt) {
  const LogMessage m = FullLogMessage();
  std::ostringstream s;
  // The width is two more than the text, so left alignment must add two blanks after the whole
  // record. If the first piece written took the width, the padding would fall inside the text or
  // vanish. The second record has no padding, as the width counts once.
  s << std::left << std::setw(static_cast<int>(vyr::testing::kFullLogMessageText.size()) + 2) << m
    << "|" << m;
  EXPECT_EQ(s.str(), vyr::testing::kFullLogMessageText + "  |" + vyr::testing::kFullLogMessageText);
  EXPECT_EQ(s.width(), 0);
}

}  // namespace
