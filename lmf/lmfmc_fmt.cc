// Widths and decimals of the comparison displays: enough decimals for a
// fixed number of significant digits within a width limit, for one value
// (Duncan's ranges) or for a value shown with its standard error (means,
// differences and limits). Decimals 99 ask the table for its best format.
#include <algorithm>
#include <cmath>

#include "frame/missing.h"
#include "lmf/lmfmc.h"

namespace {

// Integer digits and decimals that show s significant digits of x >= 0.
void digits_of(double x, int s, int* integerDigits, int* decimals) {
  if (x == 0) {
    *integerDigits = 0;
    *decimals = 0;
    return;
  }
  const int e = static_cast<int>(std::floor(std::log10(std::fabs(x)) + 1.110223024625157e-14));
  *integerDigits = std::max(0, e + 1);
  *decimals = std::max(0, s - (e + 1));
}

// Width of that layout for x (sign and point included); too wide: the
// limit, and decimals 99.
int field_width(int integerDigits, double x, int limit, int* decimals) {
  int w = integerDigits + *decimals + (*decimals > 0 ? 1 : 0) + (x < 0 ? 1 : 0);
  if (w > limit) {
    w = limit;
    *decimals = 99;
  }
  return w;
}

// One layout for two values.
void combine(int d1, int d2, int i1, int i2, int limit, int* width, int* decimals) {
  const int i = std::max(i1, i2);
  int d = std::max(d1, d2);
  int w = i + d + 1 + (d > 0 ? 1 : 0);
  if (w > limit) {
    w = limit;
    d = limit - i - 2;
    if (d < std::min(d1, d2)) d = 99;
  }
  *width = w;
  *decimals = d;
}

}  // namespace

void zpsig(double x, int s, int limit, int* width, int* decimals) {
  if (qor_is_missing(x) || x == 0) {
    *width = 1;
    *decimals = 0;
    return;
  }
  int in = 0, d = 0;
  digits_of(std::fabs(x), s, &in, &d);
  int w = field_width(in, x, limit, &d);
  if (d < 99) {
    // The value as rounded at those decimals may gain a digit.
    digits_of(std::fabs(x) + 0.5 / std::pow(10.0, d), s, &in, &d);
    w = field_width(in, x, limit, &d);
  }
  *width = w;
  *decimals = d;
}

void zpsig2(double x1, double x2, int s, int limit, int* width, int* decimals) {
  const double a1 = qor_is_missing(x1) ? 0 : std::fabs(x1);
  const double a2 = qor_is_missing(x2) ? 0 : std::fabs(x2);
  int i1 = 0, d1 = 0, i2 = 0, d2 = 0;
  digits_of(a1, s, &i1, &d1);
  digits_of(a2, s, &i2, &d2);
  combine(d1, d2, i1, i2, limit, width, decimals);
  if (*decimals < 99) {
    const double half = 0.5 / std::pow(10.0, *decimals);
    if (a1 != 0) digits_of(a1 + half, s, &i1, &d1);
    if (a2 != 0) digits_of(a2 + half, s, &i2, &d2);
    combine(d1, d2, i1, i2, limit, width, decimals);
  }
}
