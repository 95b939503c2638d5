// Reference fit of tests/famlin/famlin_proc_e2e_test.cc, printed by
// tests/reference/famlin_negbin_interior.R (glm, MASS::theta.ml, numDeriv) on the shared data.
#pragma once

#include "tests/famlin/famlin_proc_ref.h"

namespace famlin_negbin_interior_ref {

inline const famlin_proc_ref::Case kCase = {"negbin_offset", "", "class g;", "model y = x1 x2 g / dist=negbin offset=t;",
   {-1.0717259006939985, -0.43843271544058721, 0.017723247894148579, -0.123157111042451, 0.031965803967638491,                  0},
   {0.34073646547186742, 0.12734895584165076, 0.044707357340361235, 0.27914734850865586, 0.26428309527830601,                  0},
   22.589605637571101, 22.589605637571101, 20.974620109028205, 20.974620109028205, 93.009120166608383, 0.003006048983182112, 0.051987075543723858};

// The dispersion's likelihood-ratio upper limit (the lower one is the bound 0).
inline constexpr double kDispersionUpper = 0.17157023104743069;

}  // namespace famlin_negbin_interior_ref
