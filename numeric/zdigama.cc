// Digamma and trigamma: reflection below 0.5, the asymptotic (Bernoulli)
// series for large arguments, otherwise the recurrence down (or up) to a
// short interval where a rational approximation takes over. Everything is
// carried in long double.
#include "numeric/zdigama.h"

#include <cmath>

#include "frame/missing.h"

namespace {

using Real = long double;

constexpr Real kPi = 3.141592653589793238462643383279502884L;
// The positive zero of psi, to long double precision, so that psi keeps its
// relative precision next to it.
constexpr Real kPsiZero = 1.461632144968362341262659542325721325L;

// psi(y) for y >= 0.5 (no reflection needed).
Real psi_positive(Real y) {
  Real result = 0.0L;
  if (y >= 20.0L) {
    const Real t = 1.0L / (y * y);
    // Bernoulli coefficients B(2n)/(2n), n = 1 .. 8.
    const Real series =
        t * (1.0L / 12 +
             t * (-1.0L / 120 +
                  t * (1.0L / 252 +
                       t * (-1.0L / 240 +
                            t * (1.0L / 132 +
                                 t * (-0.0210927960927961L + t * (1.0L / 12 - 0.443259803921569L * t)))))));
    return std::log(y) - 0.5L / y - series;
  }
  while (y >= 2.0L) {
    y -= 1.0L;
    result += 1.0L / y;
  }
  while (y < 1.0L) {
    result -= 1.0L / y;
    y += 1.0L;
  }
  const Real z = y - kPsiZero;
  const Real p =
      0.9676722454476212L +
      z * (1.204498326430075L +
           z * (0.5378360457327382L +
                z * (0.10584618401804752L +
                     z * (0.008905175232167111L + z * (0.0002457423193842438L + 4.6358835743887255e-7L * z)))));
  const Real q = 1.7022927992025696L +
                 z * (1.067560678680108L +
                      z * (0.31252643484142645L +
                           z * (0.04399281485507783L + z * (0.002693446899164847L + 5.07487259536148e-5L * z))));
  return result + z * p / (1.0L + z * q);
}

// psi'(y) for y >= 0.5.
Real trigamma_positive(Real y) {
  if (y >= 1e35L) return 1.0L / y;
  Real sum = 0.0L;
  if (y >= 25.0L) {
    const Real u = 1.0L / y, u2 = u * u;
    // 1/y + 1/(2y^2) + B(2n)/y^(2n+1); the last coefficient is -691/2730.
    return u * (1.0L +
                u * (0.5L +
                     u * (1.0L / 6 +
                          u2 * (-1.0L / 30 +
                                u2 * (1.0L / 42 +
                                      u2 * (-1.0L / 30 + u2 * (5.0L / 66 - 0.2531135531135531L * u2)))))));
  }
  while (y < 6.0L) {
    sum += 1.0L / (y * y);
    y += 1.0L;
  }
  while (y >= 6.0L) {
    y -= 1.0L;
    sum -= 1.0L / (y * y);
  }
  const Real z = y - 6.5L;
  const Real p = 0.16628453574995825L +
                 z * (0.0993741848240434L +
                      z * (0.0223858766303939L +
                           z * (0.002253271559834363L + z * (8.552400851648394e-5L - 1.3926211662443963e-15L * z))));
  const Real q = 0.7635231680342955L +
                 z * (0.23383445541222814L +
                      z * (0.035912632976248214L + z * (0.002766415611841837L + 8.552400846207363e-5L * z)));
  return sum + p / (1.0L + z * q);
}

}  // namespace

int32_t zdigama(double x, double* result) {
  *result = 0.0;
  Real y = x;
  Real reflection = 0.0L;
  if (x < 0.5) {
    if (x < -2147483647.0) {
      *result = qor_missing_value('.');
      return 1;
    }
    const Real r = y + std::floor(0.5L - y);  // signed distance to the nearest integer
    const Real limit = (x >= -1.0) ? 1e-12L : -y * 1e-12L;
    if (std::fabs(r) < limit) {
      *result = qor_missing_value('.');
      return 1;
    }
    // cot(pi x) from the distance to the nearest integer keeps its precision
    // for large |x|.
    reflection = -kPi * std::cos(kPi * r) / std::sin(kPi * r);
    y = 1.0L - y;
  }
  *result = static_cast<double>(reflection + psi_positive(y));
  return 0;
}

double ztigama(double x, int32_t* error) {
  *error = 0;
  Real y = x;
  if (x < 0.5) {
    const Real r = y + std::floor(0.5L - y);
    const Real s = std::sin(kPi * r);  // |sin(pi x)|, up to its sign
    if (std::fabs(s) < 1e-12L) {
      *error = 1;
      return -1e35;
    }
    const Real reflection = (kPi / s) * (kPi / s);
    return static_cast<double>(reflection - trigamma_positive(1.0L - y));
  }
  return static_cast<double>(trigamma_positive(y));
}

double ztetgam(double x) {
  if (!(x > 0)) return -1.0 / 0.0;
  Real y = x, sum = 0.0L;
  while (y < 20.0L) {
    sum -= 2.0L / (y * y * y);
    y += 1.0L;
  }
  // -1/y^2 - 1/y^3 - sum (2k+1) B(2k) / y^(2k+2).
  const Real u = 1.0L / y, u2 = u * u;
  const Real series =
      -u2 * (1.0L + u * (1.0L + u * (0.5L + u2 * (-1.0L / 6 + u2 * (1.0L / 6 + u2 * (-0.3L + u2 * (5.0L / 6 - u2 * 691.0L / 210)))))));
  return static_cast<double>(sum + series);
}
