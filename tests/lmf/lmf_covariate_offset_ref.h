// Reference values of tests/lmf/lmfcon_e2e_test.cc, printed by
// tests/reference/lmf_covariate_offset.R (lm, anova, drop1).
#pragma once

namespace lmf_covariate_offset_ref {

constexpr const char* kData = "a 3.96 6.77  a 1.59 3.5  a 0.46 3.7  a 0.28 2.55  a 0.97 2.15  a 3.17 4.32  a 1.36 3.08  a 3.89 5.8  b 0.66 4.12  b 1.84 4.97  b 0.69 4.47  b 0.93 2.77  b 3.09 6.36  b 0.39 3.44  b 1.81 4.97  b 0.34 3.69  c 2.24 4.22  c 0.03 1.85  c 3.94 6.51  c 1.27 4.15  c 2.56 5.41  c 1.18 3.48  c 3.99 6.89  c 3.62 6.31  ";
// Type I and Type III sums of squares of g and x, and the error's.
constexpr double kSs1[2] = {3.0445749999999978, 40.298144413077033};
constexpr double kSs3[2] = {4.9124474640258597,  40.29814441307704};
constexpr double kErrorSs = 7.1888805869229806;
// The slope of x and its standard error; g a less b and its error.
constexpr double kSlope = 1.0448321541309107, kSlopeSe = 0.098677841684403619;
constexpr double kAb = -1.1394818342495387, kAbSe = 0.3085631071090213;
constexpr double kLsMeans[3] = {3.8627236088131691, 5.0022054430627083, 4.3200709481241226};

}  // namespace lmf_covariate_offset_ref
