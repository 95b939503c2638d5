// Missing-value test against the host's table.
#include "frame/missing.h"

#include <cstring>

#include "tests/lib/test_host.h"

namespace {

// Checks that wzmis and wzmisn tell missing values from numbers by bit pattern, including the
// values the host supplies.
class Missing : public qor::test::HostTest {};

// Copies the bits unchanged; a cast would convert the integer's numeric value instead.
double FromBits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

TEST_F(Missing, TopSixteenBitsDecide) {
  EXPECT_EQ(wzmis(FromBits(0xFFFF000000000000ull)), 1);
  EXPECT_EQ(wzmis(FromBits(0xFFFE000000000000ull)), 0);
  EXPECT_EQ(wzmis(1.0), 0);
  EXPECT_EQ(wzmis(qor_missing_value('.')), 1);
  EXPECT_EQ(wzmis(qor_missing_value('Z')), 1);
  const double v[3] = {1.0, 2.0, qor_missing_value('_')};
  // The count bounds the scan, so the missing third element matters only for 3.
  EXPECT_EQ(wzmisn(v, 2), 0);
  EXPECT_EQ(wzmisn(v, 3), 1);
}

}  // namespace
