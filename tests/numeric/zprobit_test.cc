// Normal quantile against R's qnorm (tests/reference/distributions.R).
#include "numeric/zprobit.h"

#include <cmath>

#include "numeric/zferf.h"
#include "tests/lib/compare.h"

namespace {

using qor::test::Close;

TEST(zprobit, AgreesWithReferenceAcrossTheRange) {
  struct Case {
    double p, z;
  } const cases[] = {
      {1e-300, -37.047096299361201}, {1e-100, -21.273453560965319},
      {1e-20, -9.2623400897984052},  {9e-17, -8.2347054213218183},
      {1e-10, -6.3613409024040557},  {1e-4, -3.71901648545568},
      {0.01, -2.3263478740408408},   {0.0100001, -2.3263441220135994},
      {0.2, -0.84162123357291418},   {0.6, 0.25334710313579978},
      {0.975, 1.9599639845400536},   {0.999, 3.0902323061678132},
      {1 - 1e-12, 7.0344869100478356},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    // Newton steps below 1e-16 stop once Phi is within 1e-12 of p.
    EXPECT_TRUE(Close(zprobit(c.p), c.z, c.p < 1e-16 ? 1e-12 : 1e-14));
  }
}

TEST(zprobit, EndPointsAndCentre) {
  EXPECT_NEAR(zprobit(0.5), 0.0, 1e-15);
  EXPECT_EQ(zprobit(0.0), -std::sqrt(1416.792837));
  EXPECT_EQ(zprobit(1.0), 7.941345326170997);
  // Far below the smallest double's tail: Phi underflows at the start.
  EXPECT_EQ(szprobit(4.9e-324), -std::sqrt(1416.792837));
}

TEST(szprobit, ReturnsAPointWhosePhiMatches) {
  for (double p : {1e-20, 1e-50, 1e-200}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(Close(zprbnrm(szprobit(p)), p, 1e-12));
  }
}

}  // namespace
