// Phi by table: a quartic in the distance from the centre of each of 385
// intervals of width 1/64 covering [0, 6.015625]. The coefficients are
// Phi(-m) and the Taylor coefficients about the centre m (generated/).
#include "classlib/znrm.h"

#include <cmath>

#include "numeric/zferf.h"

namespace {

constexpr double kNrm[385][5] = {
#include "classlib/generated/znrm_table.inc"
};

}  // namespace

double znrm(double x) {
  const double a = std::fabs(x);
  if (!(a <= 6.0)) return zprbnrm(x);
  const int i = static_cast<int>(64.0 * a);
  const double* c = kNrm[i];
  const double t = (2 * i + 1) / 128.0 - a;
  const double v = c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * c[4])));
  return x <= 0.0 ? v : 1.0 - v;
}
