// The object ids that a connection's stub table gives out, to their end of the range.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "objecttables.h"
#include "test_objects.h"

namespace vyr::testing::ipc {
namespace {

using proglibs::ipc2::ObjectTables;

TEST(ObjectTablesIds, StubIdsWrapToOneAfterTheLargestInt) {
  // Ids once ran on into negative numbers (-1 is "no object" on the wire) after 2^31 stubs.
  constexpr int kLast = std::numeric_limits<int>::max();
  ObjectTables tables(kLast - 1);
  int keys[5] = {};
  std::set<int> ids;
  for (int& key : keys) {
    ids.insert(tables.GetOrCreateStub(&key, "Test", TestStub::Factory(), nullptr)->GetObjectId());
  }
  EXPECT_EQ(ids, (std::set<int>{kLast - 1, kLast, 1, 2, 3}));
}

}  // namespace
}  // namespace vyr::testing::ipc
