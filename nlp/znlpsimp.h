// Pieces the two simplex techniques share: the placement of the start point
// inside the bounds, the change a step really makes, the terms of the
// simplex size and the flatness test.
#pragma once

#include "nlp/znlp.h"

namespace nlp::simplex {

inline constexpr double kSizeFloor = 2.225073858507202e-306;
inline constexpr double kFlatEps = 1.110223024625157e-14;
inline constexpr double kFlatSize = 1.053671212772351e-08;

// Puts parameters with (nearly) equal bounds on their lower bound with
// status 2 and moves parameters lying on or near a bound into the box;
// returns the number with status 2 or still on a bound.
int place_in_bounds(NlpProblem* p, double tol);
// The change that a step s h really makes in x.
double xdis(int n, double s, const double* x, const double* h);
// One term of the simplex size: the distance d in units of the edge h.
double size_term(double d, double h);
// The size tolerance from ABSXCONV.
double size_tolerance(const NlpProblem* p);
// A simplex whose worst value is within a relative 1.1e-14 of the best, or
// equal to it (at a best value of 0 the relative test cannot hold).
inline bool flat(double fbest, double fworst) {
  if (fworst == fbest) return true;
  return fbest < 0.0 ? fworst < fbest * (1.0 - kFlatEps) : fworst < fbest * (1.0 + kFlatEps);
}

}  // namespace nlp::simplex
