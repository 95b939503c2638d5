// x to the power y: exact binary powering for moderate integer exponents,
// 2^(y log2 |x|) split into an integer and a fractional power of two
// otherwise; overflow and undefined cases come back as errors.
#include "numeric/zpower.h"

#include <cmath>

#include "frame/missing.h"

namespace {

// Raises x to y in stages: zpower settles the special cases, uses the logarithm of the result to
// catch overflow and underflow, and only then computes |x|^y in one of three ways. The two integer
// ways call binary_power, which multiplies together the squares picked by the bits of n (13 = 8 +
// 4 + 1 gives b^8 b^4 b). The sign is put back at the end.
long double binary_power(long double base, unsigned long long n) {
  long double r = 1.0L;
  while (n != 0) {
    if ((n & 1ULL) != 0) r *= base;
    base *= base;
    n >>= 1;
  }
  return r;
}

double fail(int32_t* err, int32_t code) {
  *err = code;
  return qor_missing_value();
}

}  // namespace

double zpower(double x, double y, int32_t* err) {
  *err = 0;
  if (x == 0) return y > 0 ? 0.0 : fail(err, 3);
  if (y == 1) return x;
  if (y == 0) return 1.0;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  const bool neg = x < 0;
  bool integral = false;
  int32_t n = 0;
  // The bound comes before the cast because converting a double outside the int32_t range is
  // undefined; a larger |y| or a NaN leaves integral false.
  if (ay < 2147483647.0) {
    n = static_cast<int32_t>(ay);
    integral = static_cast<double>(n) == ay;
  }
  const bool odd = integral && (n & 1) != 0;
  if (neg && !integral) return fail(err, 2);
  if (ax == 1) return neg && odd ? -1.0 : 1.0;
  if (ay >= 1.3407807929943e154) {
    if ((ax > 1 && y > 0) || (ax < 1 && y < 0)) return fail(err, 1);
    return 0.0;
  }
  const double t = y * std::log(ax) * 1.0000000000000007;
  if (t >= 709.78271289339) return fail(err, 1);
  if (t <= -708.3964185) return 0.0;
  double magnitude;
  if (integral && std::fabs(t) < 72.0873067782343) {
    const long double r = binary_power(static_cast<long double>(ax), static_cast<unsigned long long>(n));
    magnitude = static_cast<double>(y < 0 ? 1.0L / r : r);
  } else if (ay < 9.2e18 && y == std::trunc(y)) {
    long long m = static_cast<long long>(y);
    long double base = ax;
    if (m < 0) {
      base = 1.0L / base;
      m = -m;
    }
    magnitude = static_cast<double>(binary_power(base, static_cast<unsigned long long>(m)));
  } else {
    // k is the nearest integer, so exp2 sees only a fraction between -0.5 and 0.5: for 2^2.3, k =
    // 2 and the result is 2^0.3 * 4 = 4.92.
    const long double l = static_cast<long double>(y) * std::log2(static_cast<long double>(ax));
    const long double k = std::nearbyint(l);
    magnitude = static_cast<double>(std::ldexp(std::exp2(l - k), static_cast<int>(k)));
  }
  return neg && odd ? -magnitude : magnitude;
}
