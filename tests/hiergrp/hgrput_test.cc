// The grant of large blocks: refused, before any pool is made, unless the
// host reports more than the size plus a 5000-byte margin free.
#include <gtest/gtest.h>

#include "hiergrp/hgrpint.h"
#include "host/memory.h"
#include "tests/lib/test_host.h"

namespace {

class hgrput3_test : public qor::test::HostTest {
 protected:
  void TearDown() override { qor::host::set_memory_budget(0); }
};

TEST_F(hgrput3_test, GrantsOnlyWithTheMargin) {
  qor::host::set_memory_budget(100000);
  const double free = xmpools();
  const long pools = qor::host::memory_stats().live_pools;
  HostMemHandler* pool = reinterpret_cast<HostMemHandler*>(1);
  EXPECT_EQ(hgrput3(&pool, free - 5000, 4), nullptr);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(qor::host::memory_stats().live_pools, pools);
  void* block = hgrput3(&pool, free - 5001, 4);
  ASSERT_NE(block, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(qor::host::memory_stats().live_pools, pools + 1);
  xmpoold(pool);
}

}  // namespace
