// Print formats and integer widths of the LMF tables.
#include "lmf/lmflabel.h"

#include <cstdlib>

#include "frame/services.h"

namespace {

// 10^0 .. 10^31.
constexpr double kPowTen[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};

}  // namespace

int lmfidig(int value) {
  // Taking the absolute value as a double keeps the magnitude of the smallest int, which has no
  // positive int counterpart.
  const double m = std::abs(static_cast<double>(value));
  if (m == 0) return 1;
  int d = 1;
  while (d <= 31 && m >= kPowTen[d]) ++d;
  // For -100 the loop passes 10 and 100 and stops with d = 3; the sign makes it 4.
  return d + (value < 0 ? 1 : 0);
}

int lmfpfmt(double value, int width, int maxDecimals) {
  const int code = zpfmt(value, width);
  // With (12, 8) a code of 10 becomes 8, while 5 and 12 stay.
  return code < width && code > maxDecimals ? maxDecimals : code;
}
