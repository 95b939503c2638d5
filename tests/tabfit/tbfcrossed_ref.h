// Reference values of tests/tabfit/tbffar_e2e_test.cc's crossed case,
// printed by tests/reference/tabfit_crossed_far.R.
#pragma once

#include <vector>

namespace tbfcrossed_ref {

// Wald chi-squares of x and g*x; the likelihood-ratio chi-square.
const std::vector<double> kWald = {33.833658282042187, 0.94450152648251606};
const std::vector<double> kLikelihoodRatio = {1.0169963929962478};
// The g*x estimates (level a function 1, 2; level b function 1, 2).
const std::vector<double> kCrossed = {0.016367207078581487, -0.077646683440447839, -0.023008671894132315, 0.10284520533705128};

}  // namespace tbfcrossed_ref
