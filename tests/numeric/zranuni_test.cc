// Uniform generator: the given sequence values and the recurrence checked
// against exact 64-bit arithmetic.
#include "numeric/zranuni.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

// Checks that zranuni advances the caller's seed in place and returns the new seed divided by
// 2147483647. Single steps are compared with listed values, long runs with a separately computed
// recurrence, and seeds that reduce to 0 are tried last.
TEST(zranuni, ReproducesKnownSeeds) {
  struct Case {
    int32_t seed, next;
  } const cases[] = {
      {1, 397204094},
      {2, 794408188},
      {2147483646, 1750279553},
      {987654321, 661501767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    int32_t seed = c.seed;
    const double u = zranuni(&seed);
    EXPECT_EQ(seed, c.next);
    EXPECT_EQ(u, c.next / 2147483647.0);
  }
  int32_t one = 1;
  EXPECT_EQ(zranuni(&one), 0.18496256982207418);
}

TEST(zranuni, FollowsTheExactRecurrence) {
  for (int32_t start : {1, 12345, 2147483646, 65535, 65536, 1 << 30}) {
    SCOPED_TRACE(start);
    int32_t seed = start;
    uint64_t exact = static_cast<uint64_t>(start);
    for (int i = 0; i < 100000; ++i) {
      // The product stays below 2^60, so 64 bits hold it without wrapping.
      exact = exact * 397204094u % 2147483647u;
      const double u = zranuni(&seed);
      ASSERT_EQ(static_cast<uint64_t>(seed), exact);
      ASSERT_GT(u, 0.0);
      ASSERT_LT(u, 1.0);
    }
  }
}

TEST(zranuni, ZeroIsAFixedPoint) {
  // 2147483647 is the modulus itself, so it reduces to 0, and 0 times the multiplier stays 0.
  for (int32_t start : {0, 2147483647}) {
    int32_t seed = start;
    EXPECT_EQ(zranuni(&seed), 0.0);
    EXPECT_EQ(seed, 0);
    EXPECT_EQ(zranuni(&seed), 0.0);
  }
}

}  // namespace
