// The default sink's limit on repeated reports, with time passed in.
#include "repeatlimit.h"

#include <gtest/gtest.h>

namespace vyr::diagnostics {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

// File and line make up the place that the limiter tells apart; the text matters only where a test
// looks at the last report left out.
Record At(const std::string& file, int line, const std::string& text = "x") {
  Record r;
  r.file = file;
  r.line = line;
  r.text = text;
  return r;
}

TEST(RepeatLimiter, AFloodFromOnePlaceIsWrittenOncePerIntervalWithTheCountLeftOut) {
  RepeatLimiter limiter(10s);
  // Any fixed start will do, since the limiter takes the time as an argument: the tests step
  // through seconds without waiting.
  const Clock::time_point t0{};
  EXPECT_TRUE(limiter.Admit(At("a.cpp", 1), t0).write);
  for (int i = 1; i <= 1000; ++i) {
    // The last of these comes at 1000 * 9 ms = 9 s, still inside the interval of 10 s that the
    // first report began.
    const auto verdict = limiter.Admit(At("a.cpp", 1), t0 + i * 9ms);
    ASSERT_FALSE(verdict.write) << i;
  }
  // Exactly 10 s after the written report the interval counts as over. The count of 1000 leaves
  // out this report itself, which is written.
  const auto next = limiter.Admit(At("a.cpp", 1), t0 + 10s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.leftOut, 1000u);
  // The next interval starts with that report.
  EXPECT_FALSE(limiter.Admit(At("a.cpp", 1), t0 + 19s).write);
  // The interval now runs from 10 s to 20 s, so the report at 19 s was left out and is the 1
  // counted here.
  EXPECT_EQ(limiter.Admit(At("a.cpp", 1), t0 + 20s).leftOut, 1u);
}

// The same line in another file, or another line in the same file, is a place of its own. The rows
// depend on their order: the first three open the places, the last three repeat them at the same
// instant.
TEST(RepeatLimiter, PlacesAreLimitedApart) {
  RepeatLimiter limiter(10s);
  const Clock::time_point t0{};
  struct Case {
    const char* file;
    int line;
    bool written;
  } const cases[] = {
      {"a.cpp", 1, true}, {"a.cpp", 2, true}, {"b.cpp", 1, true},
      {"a.cpp", 1, false}, {"a.cpp", 2, false}, {"b.cpp", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line));
    EXPECT_EQ(limiter.Admit(At(c.file, c.line), t0 + 1s).write, c.written);
  }
}

// A count must not wait for a next report that may never come. Due hands it over once the
// interval, begun by the written report at 0 s, has passed: not at 9 s, but at 12 s, with 2 left
// out and "third" as the last text.
TEST(RepeatLimiter, APlaceThatFallsSilentGetsItsCountOnceItsIntervalIsOver) {
  RepeatLimiter limiter(10s);
  const Clock::time_point t0{};
  limiter.Admit(At("a.cpp", 1, "first"), t0);
  limiter.Admit(At("a.cpp", 1, "second"), t0 + 1s);
  limiter.Admit(At("a.cpp", 1, "third"), t0 + 2s);
  limiter.Admit(At("b.cpp", 1), t0 + 2s);  // written, nothing left out: no count due
  EXPECT_TRUE(limiter.Due(t0 + 9s).empty());
  const auto due = limiter.Due(t0 + 12s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].leftOut, 2u);
  EXPECT_EQ(due[0].last.text, "third");
  EXPECT_TRUE(limiter.Due(t0 + 13s).empty());  // given once
  // Forgotten: its next report is written at once, with nothing left out before it.
  const auto again = limiter.Admit(At("a.cpp", 1), t0 + 13s);
  EXPECT_TRUE(again.write);
  EXPECT_EQ(again.leftOut, 0u);
}

// TakeAll does not wait for intervals: at the very instant of the reports it gives 4 - 1 = 3 for
// a.cpp and nothing for b.cpp, whose single report was written. A second call finds nothing, so no
// count is given twice.
TEST(RepeatLimiter, TheEndOfTheProgramTakesEveryCountLeft) {
  RepeatLimiter limiter(10s);
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) limiter.Admit(At("a.cpp", 1), t0);
  limiter.Admit(At("b.cpp", 1), t0);
  const auto all = limiter.TakeAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].leftOut, 3u);
  EXPECT_TRUE(limiter.TakeAll().empty());
}

// Even reports at the same instant are all written, so 0 turns the limit off.
TEST(RepeatLimiter, AZeroIntervalWritesEveryReport) {
  RepeatLimiter limiter(0s);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Admit(At("a.cpp", 1), Clock::time_point{}).write);
}

// The number of places remembered is bounded. When the table is full, a new place is not limited,
// so its reports are written twice here instead of being lost, while a place already in the table
// stays limited.
TEST(RepeatLimiter, PlacesBeyondTheBoundAreWrittenUnlimited) {
  RepeatLimiter limiter(10s);
  const Clock::time_point t0{};
  // All at the same instant, so no interval is over and no place can make room for another.
  for (std::size_t i = 0; i < RepeatLimiter::kMaxPlaces; ++i) {
    limiter.Admit(At("a.cpp", static_cast<int>(i)), t0);
  }
  EXPECT_TRUE(limiter.Admit(At("b.cpp", 1), t0).write);
  EXPECT_TRUE(limiter.Admit(At("b.cpp", 1), t0).write);
  EXPECT_FALSE(limiter.Admit(At("a.cpp", 0), t0).write);
}

}  // namespace
}  // namespace vyr::diagnostics
