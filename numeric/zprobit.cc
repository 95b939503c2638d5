// Normal quantile: rational approximations in t = sqrt(-2 ln q) for the
// body and the tail, Newton steps on the log scale below 1e-16.
#include "numeric/zprobit.h"

#include <cmath>

#include "numeric/zferf.h"

namespace {

// Inverts the normal distribution function. zprobit folds p onto the smaller tail q, evaluates a
// ratio of polynomials in t for q above 0.01 and in 1/t further out, and restores the sign; tiny p
// goes to szprobit, which iterates instead. The coefficient tables run from the highest power
// down, the order horner expects.
constexpr double kN1[] = {0.00023850990628812184, 0.007748014532123519, 0.09433047102597236,
                          0.5906175347671243,     2.0524292014826053,   3.926527220876258,
                          3.827787912267809,      1.4756646266356057};
constexpr double kD1[] = {0.00023846672191006805, 0.007472090148248392, 0.08675117268832777,
                          0.5155497927835685,     1.6853868285749263,   3.0193046324086072,
                          2.757985744718407,      1.0};
constexpr double kN2[] = {2.2366406817573622e-07, 1.4756630668977935, 2.9349133839409465,
                          2.302486886454419,      0.9208235553699621, 0.1971184884114817,
                          0.021322238814693088,   0.0009933095513250212,
                          1.3896718225467155e-05};
constexpr double kD2[] = {1.0,
                          2.152916059924272,
                          1.8195065884540687,
                          0.7785719242838022,
                          0.1775558927085442,
                          0.020255719894916695,
                          0.000977052221781334,
                          1.389640654034189e-05};

template <int N>
double horner(const double (&c)[N], double z) {
  double v = c[0];
  for (int i = 1; i < N; ++i) v = v * z + c[i];
  return v;
}

// The point below which Phi underflows.
double lowest_quantile() { return -std::sqrt(1416.792837); }

constexpr int kMaxNewtonSteps = 100;

}  // namespace

double szprobit(double p) {
  // At this start Phi is at most p / 2, so the first step goes to the right.
  double z = -std::sqrt(-2.0 * std::log(p));
  for (int step = 0; step < kMaxNewtonSteps; ++step) {
    const double f = zprbnrm(z);
    if (f == 0.0) return lowest_quantile();
    const double phi = 0.3989422804014327 * std::exp(-z * z / 2.0);
    // Newton step for ln Phi(z) - ln p, whose slope is phi / f.
    z += f * std::log(p / f) / phi;
    // f belongs to the point before the step, so the z returned lies one step past the point
    // tested.
    if (std::fabs(f - p) <= 1e-12 * p) break;
  }
  return z;
}

double zprobit(double p) {
  if (p == 0.0) return lowest_quantile();
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) return szprobit(p);
  // For p just under 1, q is still at least 2^-53, about 1.1e-16, so the upper half has no need of
  // szprobit.
  const double q = (p > 0.5) ? 1.0 - p : p;
  const double t = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    z = t * horner(kN1, t) / horner(kD1, t);
  } else {
    // With q at most 0.01, t is at least about 1.86, so r stays below 0.54.
    const double r = 1.0 / t;
    z = t * horner(kN2, r) / horner(kD2, r);
  }
  return (p > 0.5) ? z : -z;
}
