// How many allocations the records make: one implementation object for each construction other
// than a move and for each copy, one more for present job attributes, none for a move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"

// GCC sees malloc/free behind the replaced operator new/delete and warns of a mismatch that is
// not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Only this test's thread counts, and only inside Count().
bool counting = false;
int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vyr::iface::zorvane;
using vyr::iface::datetime::DateTime;

template <class F>
int Count(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

// Texts short enough to live inside std::string, so that only the records allocate.
JobAttributes ShortJobAttributes() {
  return JobAttributes(1, 2, 3, "A4", true, "o", "s", "f", "p", "t", "c", 4, 5, false, true, "d");
}

TEST(RecordAllocations, JobAttributes) {
  EXPECT_EQ(Count([] { JobAttributes a; }), 1);
  EXPECT_EQ(Count([] { JobAttributes a = ShortJobAttributes(); }), 1);

  const JobAttributes source = ShortJobAttributes();
  EXPECT_EQ(Count([&] { JobAttributes copy(source); }), 1);
  JobAttributes target;
  EXPECT_EQ(Count([&] { target = source; }), 1);

  JobAttributes a = ShortJobAttributes();
  EXPECT_EQ(Count([&] { JobAttributes moved(std::move(a)); }), 0);
  JobAttributes b = ShortJobAttributes();
  EXPECT_EQ(Count([&] { target = std::move(b); }), 0);
}

TEST(RecordAllocations, LogMessage) {
  EXPECT_EQ(Count([] { LogMessage m; }), 1);

  LogMessage plain;
  plain.setErrorCode("E1");
  plain.setErrorMri("m");
  EXPECT_EQ(Count([&] { LogMessage copy(plain); }), 1);

  LogMessage withAttributes = plain;
  withAttributes.setJobAttributes(ShortJobAttributes());
  EXPECT_EQ(Count([&] { LogMessage copy(withAttributes); }), 2);
  LogMessage target;
  EXPECT_EQ(Count([&] { target = withAttributes; }), 2);

  EXPECT_EQ(Count([&] { LogMessage moved(std::move(withAttributes)); }), 0);
  LogMessage other = plain;
  EXPECT_EQ(Count([&] { target = std::move(other); }), 0);

  // The full constructor moves its job attributes in.
  std::optional<JobAttributes> attributes = ShortJobAttributes();
  EXPECT_EQ(Count([&] {
              LogMessage m(DateTime(), LOGTYPE_PE, "E", "m", std::nullopt, std::move(attributes));
            }),
            1);
  // Setting job attributes moves the value handed in.
  JobAttributes given = ShortJobAttributes();
  EXPECT_EQ(Count([&] { target.setJobAttributes(std::move(given)); }), 0);
}

}  // namespace
