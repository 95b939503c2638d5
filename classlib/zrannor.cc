// Box-Muller normal deviates and gamma deviates by Cheng's rejection method
// (shape above 1) or a two-piece envelope split at 1/2 (shape at most 1).
#include "classlib/zrannor.h"

#include <cmath>

#include "numeric/zranuni.h"

namespace {

// Caps each rejection loop of zrangam. Every try draws fresh uniforms, so the number consumed per
// gamma deviate varies.
constexpr int kMaxRejections = 10000;

// u^e by repeated squaring for a whole e, else through exp and log.
double power(double u, double e) {
  if (e == std::floor(e) && e >= 1.0 && e <= 1024.0) {
    unsigned n = static_cast<unsigned>(e);
    double r = 1.0, b = u;
    while (n != 0) {
      if (n & 1u) r *= b;
      b *= b;
      n >>= 1;
    }
    return r;
  }
  return std::exp(std::log(u) * e);
}

// Fills only the fields its branch needs; those of the other branch keep old values, which zrangam
// does not read for this shape.
void set_up(double a, GammaDrawState* s) {
  s->whole_part = static_cast<int32_t>(std::floor(a));
  s->shape = a;
  s->frac = a - s->whole_part;
  if (a > 1.0) {
    const double root = std::sqrt(2.0 * a - 1.0);
    s->b = 1.0 / root;
    s->d = a - 1.3862943611198906;  // a - ln 4
    s->c = a + root;
  } else {
    if (s->frac != 0.0) s->inverse_frac = 1.0 / s->frac;
    s->frac_less_one = s->frac - 1.0;
    s->split_probability = 0.5 / (s->frac * 0.606530659712633 + 0.5);
  }
}

}  // namespace

double zrannor(int32_t* seed) {
  // Separate statements fix the order of the two draws, on which reproducing a run from its seed
  // depends.
  const double u1 = zranuni(seed);
  const double u2 = zranuni(seed);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

double zrangam(int32_t* seed, double a, GammaDrawState* s) {
  if (s->shape != a) set_up(a, s);
  if (a > 1.0) {
    double x = a;
    for (int tries = 0; tries < kMaxRejections; ++tries) {
      const double u1 = zranuni(seed);
      const double u2 = zranuni(seed);
      const double v = s->b * std::log(u1 / (1.0 - u1));
      x = a * std::exp(v);
      if (s->c * v + s->d - x >= std::log(u1 * u1 * u2)) return x;
    }
    return x;
  }
  double y = 0.0;
  if (s->frac != 0.0) {
    for (int tries = 0; tries < kMaxRejections; ++tries) {
      const double u1 = zranuni(seed);
      const double u2 = zranuni(seed);
      // The lower piece gives y in [0, 1/2], the upper y >= 1/2. For frac 0.5 and u2 = 0.36, the
      // lower piece gives y = 0.36^2 / 2 = 0.0648, kept when u3 <= 0.937.
      if (u1 <= s->split_probability) {
        const double u3 = zranuni(seed);
        y = power(u2, s->inverse_frac) / 2.0;
        if (u3 <= std::exp(-y)) break;
      } else {
        const double u3 = zranuni(seed);
        y = 0.5 - std::log(u2);
        if (u3 <= power(2.0 * y, s->frac_less_one)) break;
      }
    }
  }
  // With whole_part 0 the product stays 1, its logarithm is 0, and y is returned alone.
  double product = 1.0;
  for (int32_t i = 0; i < s->whole_part; ++i) product *= zranuni(seed);
  return y - std::log(product);
}
