// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by
// tests/reference/famlin_noint_estimate.R (glm).
#pragma once

namespace famlin_noint_estimate_ref {

constexpr const char* kData = "a 1.51 5  a 3.69 7  a 3.97 10  a 3.91 5  a 0.95 2  a 0.43 0  a 0.16 1  a 2.91 6  a 0.52 2  a 1.6 0  b 0.94 3  b 1.39 5  b 3.62 10  b 2.53 7  b 2.7 4  b 3.88 4  b 2.24 1  b 2.22 2  b 2.97 3  b 1.48 5  c 0.69 1  c 2.78 7  c 0.57 0  c 0.32 3  c 1.72 4  c 0.32 3  c 3.88 21  c 2 5  c 1.22 3  c 3.64 20  ";
// The mean of the group effects, its error; the effect of a, its error.
constexpr double kMean = 0.14488568638829241, kMeanSe = 0.22460994276122803;
constexpr double kA = -0.1446499946875929, kASe = 0.27559140045503822;
// The likelihood ratio of the group effects' mean 0.
constexpr double kLrMean = 0.40445611578255836;

}  // namespace famlin_noint_estimate_ref
