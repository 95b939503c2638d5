// The density components of the PRIOR sampler against their textbook forms
// (tests/reference/remla_prior_den.R), their shapes from the parameter
// count, and the inverted gamma's floor outside its support.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "remla/rmlprior.h"
#include "tests/lib/test_host.h"

namespace {

struct RefDensity {
  const char* type;
  std::vector<double> parms, point;
  double logDensity;
};

#include "tests/remla/data/remla_prior_den_ref.inc"

int kind_of(const std::string& t) { return t == "ig" ? 1 : t == "n" ? 2 : t == "t" ? 3 : 4; }

class PriorDensity : public qor::test::HostTest {
 protected:
  void SetUp() override {
    std::memset(&state_, 0, sizeof state_);
    state_.pdTol = state_.sweepTol = state_.cholTol = 1.110223024625157e-12;
    ps_.state = &state_;
  }
  // One component over the whole point.
  double LogDensity(const RefDensity& r, const std::vector<double>* divisors = nullptr) {
    DensityComponent c;
    c.kind = kind_of(r.type);
    EXPECT_TRUE(ShapeComponent(&c, static_cast<int>(r.parms.size())));
    c.parms = r.parms;
    ps_.base = {c};
    ps_.x = r.point;
    ps_.nParm = static_cast<int>(r.point.size());
    CalcDen(&ps_, 1, divisors, state_.cholTol);
    return Density(&ps_, 1);
  }
  RmlState state_;
  PriorState ps_;
};

TEST_F(PriorDensity, ComponentsAgreeWithTheirFormulas) {
  for (const RefDensity& r : kDensities) {
    SCOPED_TRACE(r.type);
    EXPECT_NEAR(LogDensity(r), r.logDensity, 1e-10);
  }
}

TEST_F(PriorDensity, ShapesFromTheParameterCount) {
  const struct {
    int kind, k;
    bool ok;
    int dim, covered;
  } cases[] = {{1, 2, true, 1, 1}, {1, 1, false, 0, 0}, {2, 5, true, 2, 2}, {2, 4, false, 0, 0},
               {3, 6, true, 2, 2},  {3, 5, false, 0, 0}, {4, 4, true, 2, 3}, {4, 3, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.k));
    DensityComponent d;
    d.kind = c.kind;
    EXPECT_EQ(ShapeComponent(&d, c.k), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.dim, c.dim);
    EXPECT_EQ(d.nCovered, c.covered);
  }
}

TEST_F(PriorDensity, DivisorAndSupport) {
  // DIVISOR=(2) halves a and b of the first component: IG(1.5, 1) at 0.7.
  const RefDensity ig{"ig", {3, 2}, {0.7}, 0};
  const std::vector<double> divisor{2};
  EXPECT_NEAR(LogDensity(ig, &divisor), -0.41610183108935, 1e-12);  // R: dIG(0.7; 1.5, 1)
  // Below the positivity tolerance the log density is -log(DBL_MAX).
  const RefDensity at0{"ig", {3, 2}, {0.0}, 0};
  EXPECT_EQ(LogDensity(at0), -709.78271289339);
}

}  // namespace
