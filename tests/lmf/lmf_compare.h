// Relative comparison of the LMF tests, shared by the unit tests (through
// lmf_fixture.h) and the end-to-end tests.
#pragma once

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace qor::test {

// got equals want within tol relative to |want| (absolute below 1).
inline void expect_rel(double got, double want, double tol = 1e-9) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << "want " << want;
}

}  // namespace qor::test
