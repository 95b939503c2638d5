// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc (ABSORB),
// printed by tests/reference/lmf_absorb_far.R (lm, anova).
#pragma once

namespace lmf_absorb_far_ref {

// id g x y
constexpr char kData[] = "1 1 26.1 130.98\n1 1 47.5 154.18\n1 1 21.3 126.09\n2 1 21.2 129.49\n2 1 47.2 156.87\n2 1 22.6 129.87\n3 2 41.6 166.32\n3 2 8.6 120.99\n3 2 46.7 175.24\n4 2 12.2 129.11\n4 2 16.4 134.04\n4 2 41.5 168.45\n5 3 32.6 170.22\n5 3 0.7 116.81\n5 3 41.1 185.63\n6 3 5.8 127.74\n6 3 5.1 126.75\n6 3 23.7 160.63";
constexpr double kTypeI[2] = {6697.6281234298431, 201.99005870200602};  // x, g*x
constexpr double kErrorSS = 7.1520178681466886;

}  // namespace lmf_absorb_far_ref
