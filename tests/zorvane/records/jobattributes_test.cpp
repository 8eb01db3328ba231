// JobAttributes: value semantics, the order of its fields, its text form.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "samples.h"
#include "vyr/iface/zorvane/jobattributes.h"

namespace {

using vyr::iface::zorvane::JobAttributes;
using vyr::testing::FullJobAttributes;

TEST(JobAttributes, DefaultRecord) {
  const JobAttributes a;
  EXPECT_EQ(a.getMediaWidth(), 0);
  EXPECT_EQ(a.getMediaName(), "");
  EXPECT_FALSE(a.getIsDuplex());
  EXPECT_EQ(a.getMediaFeedDirection(), "");
  EXPECT_EQ(a.toString(), vyr::testing::kDefaultJobAttributesText);
}

// The getters are checked against literals first. A second record is then filled field by field
// through the setters and must equal the constructed one, so a setter that wrote to the wrong
// field would show up. The weight of -80 also covers a negative value.
TEST(JobAttributes, FullConstructorAndGettersAgreeWithSetters) {
  const JobAttributes full = FullJobAttributes();
  EXPECT_EQ(full.getMediaWidth(), 210);
  EXPECT_EQ(full.getMediaHeight(), 297);
  EXPECT_EQ(full.getMediaWeight(), -80);
  EXPECT_EQ(full.getMediaName(), "A4");
  EXPECT_TRUE(full.getIsDuplex());
  EXPECT_EQ(full.getOutputMri(), "mri://out/1");
  EXPECT_EQ(full.getStaple(), "top-left");
  EXPECT_EQ(full.getFold(), "z");
  EXPECT_EQ(full.getPunch(), "2-hole");
  EXPECT_EQ(full.getMediaType(), "plain");
  EXPECT_EQ(full.getMediaColor(), "white");
  EXPECT_EQ(full.getMediaPunchCount(), 2);
  EXPECT_EQ(full.getMediaCyclicity(), 1000);
  EXPECT_TRUE(full.getIsTabInclusiveMedia());
  EXPECT_FALSE(full.getIsInsertMedia());
  EXPECT_EQ(full.getMediaFeedDirection(), "long-edge");
  EXPECT_EQ(full.toString(), vyr::testing::kFullJobAttributesText);

  JobAttributes set;
  set.setMediaWidth(210);
  set.setMediaHeight(297);
  set.setMediaWeight(-80);
  set.setMediaName("A4");
  set.setIsDuplex(true);
  set.setOutputMri("mri://out/1");
  set.setStaple("top-left");
  set.setFold("z");
  set.setPunch("2-hole");
  set.setMediaType("plain");
  set.setMediaColor("white");
  set.setMediaPunchCount(2);
  set.setMediaCyclicity(1000);
  set.setIsTabInclusiveMedia(true);
  set.setIsInsertMedia(false);
  set.setMediaFeedDirection("long-edge");
  EXPECT_EQ(set, full);
  EXPECT_EQ(set.toString(), full.toString());
}

// Changes are made on both sides of a copy, so storage shared after copy construction or after
// copy assignment would be noticed.
TEST(JobAttributes, CopiesAreIndependent) {
  const JobAttributes source = FullJobAttributes();
  JobAttributes copy(source);
  EXPECT_EQ(copy, source);
  copy.setMediaName("A3");
  copy.setIsInsertMedia(true);
  EXPECT_EQ(source.getMediaName(), "A4");
  EXPECT_FALSE(source.getIsInsertMedia());
  EXPECT_NE(copy, source);

  JobAttributes assigned;
  assigned = copy;
  // The record assigned from still had width 210 at the time of the assignment, so this later
  // change must not reach the target.
  copy.setMediaWidth(1);
  EXPECT_EQ(assigned.getMediaWidth(), 210);
  assigned.setFold("c");
  EXPECT_EQ(copy.getFold(), "z");
}

// Both assignment operators must cope with source and target being the same object. For the move
// this asks more than the standard library generally promises for its own types, whose value after
// a self-move is unspecified: here the full text must survive.
TEST(JobAttributes, SelfAssignmentLeavesTheRecord) {
  JobAttributes a = FullJobAttributes();
  JobAttributes& alias = a;
  a = alias;
  EXPECT_EQ(a.toString(), vyr::testing::kFullJobAttributesText);
  a = std::move(alias);
  EXPECT_EQ(a.toString(), vyr::testing::kFullJobAttributesText);
}

// A moved-from record is only copied from or assigned to here. Its getters and setters are not
// called until it has been given a new value.
TEST(JobAttributes, MovedFromRecordCanBeAssignedAndUsed) {
  JobAttributes a = FullJobAttributes();
  JobAttributes b(std::move(a));
  EXPECT_EQ(b.toString(), vyr::testing::kFullJobAttributesText);
  JobAttributes emptyCopy(a);  // copying an empty record gives an empty one
  a = b;
  EXPECT_EQ(a, b);
  emptyCopy = std::move(b);
  EXPECT_EQ(emptyCopy, a);
  // The line above emptied b by moving from it, so it gets a fresh default record before the
  // setter is used.
  b = JobAttributes();
  b.setStaple("x");
  EXPECT_EQ(b.getStaple(), "x");
}

// A record changed by `change` from the default one.
JobAttributes Make(const std::function<void(JobAttributes&)>& change) {
  // Starting from the default record means that two results differ only in the fields their
  // changes touch.
  JobAttributes a;
  change(a);
  return a;
}

TEST(JobAttributes, OrderIsDecidedByTheFirstDifferentField) {
  // In each row the first record must sort before the second. INT_MIN against INT_MAX catches a
  // comparison done by subtraction, which would overflow. "\x7f" against "\x80" is 127 against 128
  // as unsigned bytes, but 127 against -128 as signed ones, which would reverse the order.
  const struct {
    const char* what;
    JobAttributes smaller;
    JobAttributes larger;
  } cases[] = {
      {"ints are signed", Make([](auto& a) { a.setMediaWidth(-1); }), JobAttributes()},
      {"int extremes", Make([](auto& a) { a.setMediaCyclicity(INT_MIN); }),
       Make([](auto& a) { a.setMediaCyclicity(INT_MAX); })},
      {"false before true", JobAttributes(), Make([](auto& a) { a.setIsDuplex(true); })},
      {"last bool", JobAttributes(), Make([](auto& a) { a.setIsInsertMedia(true); })},
      {"upper case before lower case", Make([](auto& a) { a.setMediaName("A"); }),
       Make([](auto& a) { a.setMediaName("a"); })},
      {"prefix first", Make([](auto& a) { a.setMediaName("ab"); }),
       Make([](auto& a) { a.setMediaName("abc"); })},
      {"empty before a zero byte", JobAttributes(),
       Make([](auto& a) { a.setStaple(std::string(1, '\0')); })},
      {"bytes are unsigned", Make([](auto& a) { a.setFold("\x7f"); }),
       Make([](auto& a) { a.setFold("\x80"); })},
      {"high bytes among themselves", Make([](auto& a) { a.setPunch("\x80"); }),
       Make([](auto& a) { a.setPunch("\xff"); })},
      {"last field alone",
       Make([](auto& a) { a.setMediaFeedDirection("a"); }),
       Make([](auto& a) { a.setMediaFeedDirection("b"); })},
      {"width decides before name",
       Make([](auto& a) {
         // The names are ordered the opposite way to the widths: 1 with "z" must come before 2
         // with "a". Comparing the name first would reverse the result.
         a.setMediaWidth(1);
         a.setMediaName("z");
       }),
       Make([](auto& a) {
         a.setMediaWidth(2);
         a.setMediaName("a");
       })},
      {"weight decides before the last field",
       Make([](auto& a) {
         a.setMediaWeight(0);
         a.setMediaFeedDirection("z");
       }),
       Make([](auto& a) { a.setMediaWeight(1); })},
  };
  for (const auto& c : cases) {
    // The row's description is added to a failure message, since the checks for all rows share the
    // same source line.
    SCOPED_TRACE(c.what);
    vyr::testing::ExpectStrictlyBefore(c.smaller, c.larger);
  }
}

// The two records are built separately, so equality has to come from their contents and not from
// being the same object.
TEST(JobAttributes, EqualRecordsCompareEqualInEveryOperator) {
  const JobAttributes a = FullJobAttributes();
  const JobAttributes b = FullJobAttributes();
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(a >= b);
}

// The records must differ pairwise, because equality is expected exactly when the indexes match.
// Adding a duplicate to the list would fail the test.
TEST(JobAttributes, OrderIsStrictAndTotal) {
  std::vector<JobAttributes> records = {
      JobAttributes(),
      FullJobAttributes(),
      Make([](auto& a) { a.setMediaName(std::string("a\0b", 3)); }),
      Make([](auto& a) { a.setMediaName(std::string("a\0", 2)); }),
      Make([](auto& a) { a.setMediaName("a"); }),
      Make([](auto& a) { a.setMediaName("\xe9"); }),
      Make([](auto& a) { a.setIsTabInclusiveMedia(true); }),
      Make([](auto& a) { a.setMediaHeight(-5); }),
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (std::size_t j = 0; j < records.size(); ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      const bool less = records[i] < records[j];
      const bool greater = records[j] < records[i];
      const bool equal = records[i] == records[j];
      // Exactly one of less, greater and equal may hold for a pair, so the three flags add up to
      // 1.
      EXPECT_EQ(int{less} + int{greater} + int{equal}, 1);
      EXPECT_EQ(equal, i == j);
      for (std::size_t k = 0; k < records.size(); ++k) {
        // Transitivity: when i is before j and j before k, i must be before k. For example, the
        // name "a" comes before "a\0", which comes before "a\0b", so "a" must also come before
        // "a\0b".
        if (less && records[j] < records[k]) {
          EXPECT_TRUE(records[i] < records[k]);
        }
      }
    }
  }
}

TEST(JobAttributes, TextsArePrintedWithEveryByteAndUnescaped) {
  JobAttributes a;
  a.setMediaName(std::string("x\0y", 3));
  a.setFold("; fold=");
  a.setMediaFeedDirection("'q'\n");
  const std::string text = a.toString();
  // The length 29 is 13 for "; media_name=", 3 for the value and 13 for "; is_duplex=0". It is
  // needed to carry the search past the zero byte.
  EXPECT_NE(text.find(std::string("; media_name=x\0y; is_duplex=0", 29)), std::string::npos);
  // The fold value looks just like a field label and still appears as it is, so the text form
  // cannot be split back into fields reliably.
  EXPECT_NE(text.find("; fold=; fold=; punch="), std::string::npos);
  // The last 27 characters are 23 for the label with its separator and equals sign, and 4 for the
  // value, newline included. Nothing follows the last field.
  EXPECT_EQ(text.substr(text.size() - 27), "; media_feed_direction='q'\n");
}

TEST(JobAttributes, OutputUsesTheWidthForTheWholeTextAndResetsIt) {
  const JobAttributes a;
  const std::string text = a.toString();
  std::ostringstream s;
  // A stream width applies to one insertion only. Written piece by piece, the record would have
  // its first piece padded and not the whole. With a width of the text size plus 3, exactly three
  // fill characters must come first. A width left over would pad the "|" that follows.
  s << std::setfill('#') << std::setw(static_cast<int>(text.size()) + 3) << a << "|" << a;
  EXPECT_EQ(s.str(), "###" + text + "|" + text);
  EXPECT_EQ(s.width(), 0);
}

}  // namespace
