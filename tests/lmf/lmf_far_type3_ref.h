// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc, printed by
// tests/reference/lmf_far_type3.R (lm).
#pragma once

namespace lmf_far_type3_ref {

// Type III sum of squares of g in y = dt g x g*x at x + 1e8 and x + 1e9:
// without weights, then with WEIGHT w.
constexpr double kTypeIIIg[2][2] = {{18.180045661930908, 18.180074484544871}, {29.810680654476712, 29.810728615347898}};

}  // namespace lmf_far_type3_ref
