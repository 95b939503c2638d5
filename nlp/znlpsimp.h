// Pieces the two simplex techniques share: the placement of the start point
// inside the bounds, the change a step really makes, the terms of the
// simplex size and the flatness test.
#pragma once

#include <cmath>
#include <vector>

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

// Degeneracy test of vertex vj among the vertices vk(k) (k = 0 .. count - 1,
// skipping skip, the position of vj itself), nfree + 1 vertices with mean
// `mean`: the first vertex whose direction from the centroid of the others
// (vj and it left out) makes an angle below limit degrees with that of vj
// gives its k + 1; 0 when none. coord(i): coordinate i takes part (the
// centroid is formed over all).
template <class Row, class Coord>
int angle_test(int n, int nfree, int count, int skip, const double* vj, Row vk, const double* mean, Coord coord,
               double limit) {
  if (nfree < 2) return 0;
  const double a = nfree + 1;
  std::vector<double> sum(static_cast<size_t>(n)), q(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) sum[static_cast<size_t>(i)] = a * mean[i] - vj[i];
  for (int k = 0; k < count; ++k) {
    const double* v = vk(k);
    if (k == skip || v == nullptr) continue;
    double d = 0.0, uu = 0.0, zz = 0.0;
    for (int i = 0; i < n; ++i) {
      q[static_cast<size_t>(i)] = (sum[static_cast<size_t>(i)] - v[i]) / (nfree - 1);
      if (!coord(i)) continue;
      const double u = vj[i] - q[static_cast<size_t>(i)], z = v[i] - q[static_cast<size_t>(i)];
      d += u * z, uu += u * u, zz += z * z;
    }
    const double pr = std::sqrt(uu) * std::sqrt(zz);
    if (std::fabs(d) > pr) d = std::copysign(pr, d);
    double ang = 0.0;
    if (pr > 2.225073858507202e-308) {
      const double cs = d / pr;
      ang = std::atan2(std::sqrt(1.0 - cs * cs), cs);
    }
    if (std::fabs(ang * 180.0 / 3.141592653589793) < limit) return k + 1;
  }
  return 0;
}

}  // namespace nlp::simplex
