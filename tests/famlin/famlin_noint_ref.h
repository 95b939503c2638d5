// Reference values of tests/famlin/famlin_paths_e2e_test.cc, printed by
// tests/reference/famlin_noint.R (glm and gee with the held intercept as offset).
#pragma once

namespace famlin_noint_ref {

constexpr const char* kData =
    "1 a -0.03 1\n"
    "1 b 0.156 0\n"
    "1 c 0.318 1\n"
    "2 a 0.392 0\n"
    "2 b 0.512 0\n"
    "2 c 0.71 2\n"
    "3 a 0.83 2\n"
    "3 b 0.996 3\n"
    "3 c 1.149 1\n"
    "4 a 1.202 2\n"
    "4 b 1.357 5\n"
    "4 c 1.516 1\n"
    "5 a 1.637 4\n"
    "5 b 1.799 4\n"
    "5 c 1.907 5\n"
    "6 a 2.039 3\n"
    "6 b 2.196 6\n"
    "6 c 2.384 1\n"
    "7 a 2.488 5\n"
    "7 b 2.655 6\n"
    "7 c 2.798 3\n"
    "8 a 2.919 4\n"
    "8 b 3.006 9\n"
    "8 c 3.145 8\n"
    "9 a 3.274 8\n"
    "9 b 3.446 6\n"
    "9 c 3.58 3\n"
    "10 a 3.771 3\n"
    "10 b 3.826 5\n"
    "10 c 4.045 3\n"
    ;

// Estimates and standard errors of g=a, g=b, g=c and x (intercept held at 0.2).
constexpr double kEstimates[] = {0.1033866385836365, 0.36879249990427204, -0.14843241314513847, 0.40225625056166353};
constexpr double kStdErrs[] = {0.27633158851695877, 0.26917849631553414, 0.30358911538109379, 0.08810872163305962};
// LS-means of g (on the linear predictor) and their standard errors.
constexpr double kLsmeans[] = {1.1082075361657275, 1.3736133974863631, 0.8563884844369527};
constexpr double kLsmeanErrs[] = {0.18042590937258671, 0.15782816488971904, 0.19867908137651219};
// GEE (independence) of x with the intercept held at 0.1: estimate and empirical standard error.
constexpr double kGeeX = 0.4739426113562436, kGeeXErr = 0.056102829553814057;

}  // namespace famlin_noint_ref
