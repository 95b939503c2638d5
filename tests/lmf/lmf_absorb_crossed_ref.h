// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc (ABSORB id;
// y = g x g*x), printed by tests/reference/lmf_absorb_crossed.R (lm, anova).
#pragma once

namespace lmf_absorb_crossed_ref {

// id g x y.
constexpr char kData[] = "1 2 13.0 28.79\n1 3 2.9 25.68\n1 1 21.4 27.38\n1 2 20.3 32.73\n1 3 1.5 21.50\n2 3 3.6 26.19\n2 1 17.0 27.68\n2 2 8.9 25.32\n2 3 25.1 45.56\n2 1 15.9 25.69\n3 1 39.1 46.25\n3 2 11.6 31.26\n3 3 5.8 30.91\n3 1 32.6 39.72\n3 2 7.2 24.55\n4 2 14.9 33.03\n4 3 21.9 45.17\n4 1 8.2 26.19\n4 2 27.2 41.48\n4 3 23.4 46.48\n5 3 18.1 42.39\n5 1 28.0 43.18\n5 2 9.8 30.68\n5 3 35.0 55.90\n5 1 29.2 39.20\n6 1 4.7 33.26\n6 2 16.7 39.74\n6 3 19.6 45.53\n6 1 1.6 24.29\n6 2 22.9 41.07";
// Type I of id, g, x, g*x; the error.
constexpr double kTypeI[4] = {764.59330666666688,  224.8309808333334, 1237.5372867532853,  15.86451627181898};
constexpr double kError = 80.844776141562406;
// Type II of x and g*x.
constexpr double kTypeII[2] = {1237.5372867532853, 15.864516271818957};
// Type II of g at x as given and at x + 1e6.
constexpr double kTypeIIg[2] = {38.476813157168351, 15.863013550995092};

}  // namespace lmf_absorb_crossed_ref
