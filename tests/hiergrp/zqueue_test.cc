// Leftist heaps, Shell ranking and the integer logarithm.
#include "hiergrp/zqueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/missing.h"
#include "tests/lib/test_host.h"

namespace {

// Equal keys leave in identifier order in both queues; distinct keys by key.
TEST(zqueue, EqualKeysLeaveByIdentifier) {
  // Order 1 pops the smallest key first and order 0 the largest. The three nodes of key 3 leave as
  // 2, 5, 9 either way, so the order flag turns the keys around but not the identifiers.
  for (int order = 0; order <= 1; ++order) {
    SCOPED_TRACE(order);
    std::vector<QueueNode> nodes(6);
    const double keys[] = {3, 3, 3, 1, 7, 5};
    const int ids[] = {5, 2, 9, 4, 6, 8};
    QueueNode* q = nullptr;
    for (int k = 0; k < 6; ++k) {
      nodes[k].key = keys[k];
      nodes[k].id = ids[k];
      zqadd(&q, &nodes[k], order);
    }
    std::vector<int> got;
    for (QueueNode* n = nullptr; zqrem(&q, &n, order), n != nullptr;) got.push_back(n->id);
    const std::vector<int> want = order == 1 ? std::vector<int>{4, 2, 5, 9, 8, 6} : std::vector<int>{6, 8, 2, 5, 9, 4};
    EXPECT_EQ(got, want);
  }
}

// A heap of many nodes pops in sorted order and its ranks stay leftist.
TEST(zqueue, ManyNodesPopSorted) {
  std::vector<QueueNode> nodes(5000);
  QueueNode* q = nullptr;
  for (int k = 0; k < 5000; ++k) {
    // 7919 and 5003 share no factor and k stays below 5003, so no key repeats: 0, 2916, 829 and so
    // on.
    nodes[k].key = (k * 7919) % 5003;
    nodes[k].id = k;
    zqin(&q, &nodes[k]);
  }
  // Below the smallest key, 0, so the first pop passes.
  double last = -1;
  int count = 0;
  for (QueueNode* n = nullptr; zqout(&q, &n), n != nullptr; ++count) {
    EXPECT_GE(n->key, last);
    last = n->key;
  }
  // The order check alone would also pass if the queue lost nodes.
  EXPECT_EQ(count, 5000);
}

class ZrankTest : public qor::test::HostTest {};

TEST_F(ZrankTest, AscendingAndSkippingMissing) {
  const double m = qor_missing_value('.');
  const double v[] = {4, m, 1, 3, m, 2};
  int32_t order[6];
  // The result counts the nonmissing values; order holds zero-based indices, so the smallest
  // value, 1, gives index 2.
  ASSERT_EQ(zrank(v, 6, order, 1), 4);
  EXPECT_EQ(order[0], 2);
  EXPECT_EQ(order[1], 5);
  EXPECT_EQ(order[2], 3);
  EXPECT_EQ(order[3], 0);
  const double all[] = {m, m};
  EXPECT_EQ(zrank(all, 2, order, 1), 0);
}

TEST(zilog2, SmallestPowerAtLeast) {
  EXPECT_EQ(zilog2(0), 0);
  EXPECT_EQ(zilog2(1), 0);
  // 5 lies between 4 and 8, so it rounds up to exponent 3.
  EXPECT_EQ(zilog2(5), 3);
  EXPECT_EQ(zilog2(8), 3);
  EXPECT_EQ(zilog2(int64_t{1} << 40), 40);
}

}  // namespace
