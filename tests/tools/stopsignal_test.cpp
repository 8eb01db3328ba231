// The stop signal's wait: it lasts its whole timeout unless the signal is raised. A wait that
// ended early would make a paced loop (the generator's) spin instead of sleeping.
#include "stopsignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(StopSignal, AWaitLastsAtLeastItsTimeoutWhileNotRaised) {
  vyr::tools::StopSignal stop;
  for (const int ms : {1, 2, 3, 10}) {
    SCOPED_TRACE(ms);
    const auto start = Clock::now();
    EXPECT_FALSE(stop.WaitFor(milliseconds(ms)));
    EXPECT_GE(Clock::now() - start, milliseconds(ms));
  }
  EXPECT_FALSE(stop.WaitFor(milliseconds(0)));
  EXPECT_FALSE(stop.IsRaised());
}

TEST(StopSignal, AWaitEndsWhenRaisedAndARaisedSignalDoesNotWait) {
  vyr::tools::StopSignal stop;
  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.Raise();
  });
  // Long enough that only the raise can end it in a passing run.
  EXPECT_TRUE(stop.WaitFor(milliseconds(60'000)));
  raiser.join();
  const auto start = Clock::now();
  EXPECT_TRUE(stop.WaitFor(milliseconds(60'000)));
  EXPECT_LT(Clock::now() - start, milliseconds(30'000));
  EXPECT_TRUE(stop.IsRaised());
}

}  // namespace
