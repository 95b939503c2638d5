// The Waller-Duncan Bayesian critical value: t with K(t) equal to the
// k-ratio, K being a ratio of two integrals over (0, infinity) that share
// their evaluation points. zhrdyv is the vector trapezoidal quadrature on a
// mapped axis that computes both at once, with the integrand scaling its
// values by a running largest exponent so that neither sum overflows.
#include <algorithm>
#include <climits>
#include <cmath>

#include "frame/services.h"
#include "lmf/lmfmc.h"
#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"

namespace {

constexpr double kHuge = 1.3407807929943e+154;
constexpr double kTiny = 1.491668147e-154;

// A move of v on the mapped axis is an addition for map kind 1 and a multiplication by exp(v) for
// the others, which is why step and start are passed as factors.
double mapped(const QuadControl& s, double v) { return s.mapKind == 1 ? v : std::exp(v); }

// Rescales what has been summed after the integrand's exponent grew.
void rescale(QuadArgs* a, double* sum) {
  QuadControl& s = a->control;
  // If the exponent rose from 10 to 12, everything summed so far is multiplied by the base to the
  // power -2. term[0] is left out because the integrand has just computed it on the new scale.
  const double factor = std::pow(s.logBase, -static_cast<double>(s.maxExponent - s.refExponent));
  for (int i = 0; i < a->n; ++i) {
    a->estimate[i] *= factor;
    a->term[1][i] *= factor;
    a->term[2][i] *= factor;
    sum[i] *= factor;
  }
  s.refExponent = s.maxExponent;
}

// One term at point p (advanced by the step factor) into out.
void map_term(QuadIntegrand fn, double* p, double stepFactor, QuadArgs* a, double* out) {
  QuadControl& s = a->control;
  const int n = a->n;
  switch (s.mapKind) {
    case 1:
      fn(*p, 1.0, out, a);
      *p += stepFactor;
      return;
    case 2: {
      const double x = s.lower + *p;
      // The point has rounded onto the end of the interval. Status 7 just records this and the
      // term counts as 0; callers go on with status 0 or 7 and stop on others.
      if (x == s.lower) {
        s.status = 7;
        std::fill(out, out + n, 0.0);
        return;
      }
      fn(x, *p, a->scratch, a);
      // With x = lower + p and p = exp(u), dx is p du, hence the factor.
      for (int i = 0; i < n; ++i) out[i] = a->scratch[i] * *p;
      *p *= stepFactor;
      return;
    }
    case 3: {
      // Maps p in (0, infinity) onto (lower, upper); p = 1 is the midpoint. jac leaves out the
      // interval's width, which is multiplied in with the step later.
      const double x = (s.lower + s.upper * *p) / (1 + *p);
      if (x == s.lower || x == s.upper) {
        s.status = 7;
        std::fill(out, out + n, 0.0);
        return;
      }
      const double jac = *p / ((1 + *p) * (1 + *p));
      fn(x, jac, a->scratch, a);
      for (int i = 0; i < n; ++i) out[i] = a->scratch[i] * jac;
      *p *= stepFactor;
      return;
    }
    default:
      s.status = 8;
      std::fill(out, out + n, kHuge);
  }
}

// max over i of a[i] + b[i] + |c[i]|, storing |c[i]| back.
double zvmadd3(int n, const double* a, const double* b, double* c) {
  double m = -kHuge;
  for (int i = 0; i < n; ++i) {
    c[i] = std::fabs(c[i]);
    m = std::max(m, a[i] + b[i] + c[i]);
  }
  return m;
}

// Terms along one direction into sum; the first pass stops where the last
// three terms are negligible and sets *count, later passes run count + 1.
int vadd(bool first, int32_t* count, double stepFactor, double startFactor, double* sum, QuadIntegrand fn,
         QuadArgs* a) {
  QuadControl& s = a->control;
  const int n = a->n;
  // The large fill stands for terms not computed yet and keeps the tail sum high until real terms
  // have replaced it.
  if (first)
    for (int k = 0; k < 3; ++k) std::fill(a->term[k], a->term[k] + n, kHuge);
  double p = s.mapKind == 1 ? startFactor + s.center : startFactor * s.center;
  for (int32_t i = 1; i <= *count + 1; ++i) {
    double* t = a->term[0];
    map_term(fn, &p, stepFactor, a, t);
    if (s.status != 0 && s.status != 7) return s.status;
    // The new term is already on the raised scale, so the older sums must be brought to it before
    // the addition.
    if (s.logScaling && s.maxExponent != s.refExponent) rescale(a, sum);
    for (int k = 0; k < n; ++k) sum[k] += t[k];
    if (!first) continue;
    double m = 0;
    for (int k = 0; k < n; ++k) m = std::max(m, std::fabs(sum[k]));
    if (m >= kHuge) {
      s.status = 5;
      return 5;
    }
    // The newest term (made absolute) and the two before it.
    const double tail = zvmadd3(n, a->term[1], a->term[2], t);
    // The three buffers rotate: the newest term becomes term[1], the one before it term[2], and
    // the oldest buffer is reused for the next term.
    double* oldest = a->term[2];
    a->term[2] = a->term[1];
    a->term[1] = t;
    a->term[0] = oldest;
    if (tail < m * s.tailTolerance) {
      *count = i;
      break;
    }
  }
  return 0;
}

// The first trapezoidal sum.
int vhaccum(QuadIntegrand fn, QuadArgs* a) {
  QuadControl& s = a->control;
  const int n = a->n;
  const double h = s.halfStep;
  s.step = h;
  std::fill(a->estimate, a->estimate + n, 0.0);
  if (s.mapKind == 2) {
    // The centre becomes a distance from the lower end, since points are now reached by
    // multiplying. A distance of 0 would never move, so the initial step replaces it.
    double sc = s.center - s.lower;
    if (sc <= 0) sc = s.initialStep;
    s.center = sc;
  } else if (s.mapKind == 3) {
    s.width = s.upper - s.lower;
    double sc = std::fabs(s.center - s.upper) < 1.053671212772351e-08 * std::fabs(s.upper)
                    ? 1.0
                    : (s.center - s.lower) / (s.upper - s.center);
    if (!(sc > 0)) sc = 1.0;
    s.center = sc;
  }
  double p = s.center;
  map_term(fn, &p, 1.0, a, a->newSum);
  if (s.status != 0 && s.status != 7) return 1;
  // The term at the centre sets the first reference exponent; without this the next term would
  // trigger a rescale from the starting floor.
  if (s.logScaling) s.refExponent = s.maxExponent;
  double m = 0;
  for (int k = 0; k < n; ++k) m = std::max(m, std::fabs(a->newSum[k]));
  if (m < kTiny) return 1;
  int rc = vadd(true, &s.leftTerms, mapped(s, -h), mapped(s, -h), a->newSum, fn, a);
  if (rc == 0) rc = vadd(true, &s.rightTerms, mapped(s, h), mapped(s, h), a->newSum, fn, a);
  if (rc != 0) return 1;
  if (s.status != 0 && s.status != 7) return s.status;
  const double scale = s.mapKind == 3 ? h * s.width : h;
  for (int k = 0; k < n; ++k) a->estimate[k] = a->newSum[k] * scale;
  return 0;
}

// Data of the Waller-Duncan integrand.
struct WallerData {
  // calck sets S = q + f, A = (q + 3) / 2 and B = (q + f - 1) / 2; q = 4 and f = 20 give 24, 3.5
  // and 11.5.
  double q, f, t, F, S, A, B;
};

void fentry(double x, double, double* out, QuadArgs* a) {
  QuadControl& s = a->control;
  const WallerData& w = *static_cast<const WallerData*>(s.userData);
  const double E = -w.A * zln1px(x) - w.B * std::log(w.f + w.q * w.F / (1 + x));
  const double z = w.t * std::sqrt(x * w.S / ((1 + x) * w.f + w.q * w.F));
  const double v = 1 / (1 + z * z / w.S);
  double I = 0, dens = 0;
  if (zibeta(v, w.S / 2, 0.5, &I, &dens) != 0) {
    s.status = 1;
    return;
  }
  const double P = std::max(I / 2, kTiny);
  const double D = std::max(std::fabs(z) / w.S * v * v * dens, kTiny);
  const double G = (z * z + w.S) / (w.S - 1) * D - z * P;
  // The exponent's whole part raises maxExponent before the scale is formed, so the argument of
  // exp stays below 1. vadd sees the raised value and rescales its sums.
  const int m = static_cast<int>(E);
  s.maxExponent = std::max(s.maxExponent, m);
  const double scale = std::sqrt(x) * std::exp(E - s.maxExponent);
  out[0] = (z + G) * scale;
  out[1] = G * scale;
}

}  // namespace

int zhrdyv(QuadIntegrand fn, QuadArgs* a, double* work) {
  QuadControl& s = a->control;
  const int n = a->n;
  s.leftTerms = s.rightTerms = 10000;
  // The first pass drops tails below a third of the tolerance, while the halving loop stops on its
  // square root: a tolerance of 1e-6 gives a stop of 0.001.
  s.tailTolerance = s.tolerance * 0.33333333333333;
  const double stop = std::sqrt(s.tolerance);
  s.halfStep = s.initialStep;
  // work must hold 6n values: estimate, newSum, scratch and three term buffers. For the two Waller
  // integrals that is the 12 doubles zbayest provides.
  a->estimate = work;
  a->newSum = work + n;
  a->scratch = work + 2 * n;
  for (int k = 0; k < 3; ++k) a->term[k] = work + (3 + k) * n;
  if (vhaccum(fn, a) != 0) {
    s.status = 1;
    return 1;
  }
  int32_t L = s.leftTerms, R = s.rightTerms;
  s.halfStep = s.step / 2;
  for (int pass = 1;; ++pass) {
    if (pass > s.maxHalvings) {
      s.status = 4;
      return 4;
    }
    const double h = s.step;
    std::fill(a->newSum, a->newSum + n, 0.0);
    // Starts half a step from the centre and moves by whole steps, so just the points between the
    // earlier ones are evaluated.
    if (vadd(false, &L, mapped(s, -h), mapped(s, -h / 2), a->newSum, fn, a) != 0) {
      if (s.status == 0 || s.status == 7) s.status = 2;
      return s.status;
    }
    if (vadd(false, &R, mapped(s, h), mapped(s, h / 2), a->newSum, fn, a) != 0) {
      if (s.status == 0 || s.status == 7) s.status = 3;
      return s.status;
    }
    if (s.status != 0 && s.status != 7) return s.status;
    const double scale = s.mapKind == 3 ? h * s.width : h;
    double size = 0, big = 0;
    for (int k = 0; k < n; ++k) {
      const double mid = a->newSum[k] * scale;
      // The average of the old sum and the midpoint sum is the trapezoidal sum at half the step.
      // The difference taken next therefore equals the change from the previous estimate.
      a->estimate[k] = (a->estimate[k] + mid) / 2;
      size = std::max(size, std::fabs(mid - a->estimate[k]));
      big = std::max(big, std::fabs(a->estimate[k]));
    }
    s.step = s.halfStep;
    s.halfStep /= 2;
    // Half the spacing needs twice the terms to cover the same stretch of the axis.
    L *= 2;
    R *= 2;
    s.leftTerms += L;
    s.rightTerms += R;
    if (s.leftTerms > 32767 || s.rightTerms > 32767) {
      s.status = 6;
      return 6;
    }
    if (s.relativeError && big > 0) size /= big;
    if (a->debug) xpslog("%d %e %e", pass, size, stop);
    if (size < stop) break;
  }
  return 0;
}

int calck(double t, double q, double f, double F, double* K, double* work) {
  WallerData w{q, f, t, F, q + f, (q + 3) / 2, (q + f - 1) / 2};
  QuadArgs a{};
  QuadControl& s = a.control;
  s.tolerance = 1e-6;
  s.lower = 0;
  // Map kind 2 with lower end 0 gives x = exp(u), which covers (0, infinity).
  s.mapKind = 2;
  s.center = 1;
  s.initialStep = 1;
  s.maxHalvings = 10;
  s.relativeError = 1;
  s.logScaling = 1;
  s.logBase = 2.718281828459045;
  // The scale starts below any exponent the integrand can meet: with a
  // large error df the exponent lies far below -100000, and a floor there
  // would scale every value to 0.
  s.refExponent = s.maxExponent = INT_MIN / 2;
  s.userData = &w;
  a.n = 2;
  // Both integrals carry the same scale factor, so it cancels in the ratio. The numerator adds z
  // to the G of the denominator, which makes K equal to 1 plus a ratio.
  if (zhrdyv(&fentry, &a, work) != 0 || !(a.estimate[1] > 0)) return 1;
  *K = a.estimate[0] / a.estimate[1];
  return 0;
}

// Returns 0 with the value in tOut, -1 with a value found after q or f was cut to 1e8, and 1 on
// failure, when tOut is not set.
int zbayest(double kr, double F, double q, double f, double* tOut) {
  bool reduced = false;
  if (q > 1e8) {
    q = 1e8;
    reduced = true;
  }
  if (f > 1e8) {
    f = 1e8;
    reduced = true;
  }
  double work[12];
  double t = 1, K = 0;
  if (calck(t, q, f, F, &K, work) != 0) return 1;
  // Bracket the root; every evaluation counts against one bound of 30.
  int n = 0;
  double tPrev = t;
  // Halves or doubles t from 1 until K crosses kr, which leaves the root between tPrev and t,
  // given that K grows with t.
  if (K > kr) {
    do {
      if (n >= 30) return 1;
      tPrev = t;
      t /= 2;
      if (calck(t, q, f, F, &K, work) != 0) return 1;
      ++n;
    } while (K > kr);
  } else {
    do {
      if (n >= 30) return 1;
      tPrev = t;
      t *= 2;
      if (calck(t, q, f, F, &K, work) != 0) return 1;
      ++n;
    } while (K <= kr);
  }
  const double tau = 1e-5 * kr;
  double a = tPrev, b = t, Kb = K;
  while (n <= 29) {
    double Ka = 0;
    if (calck(a, q, f, F, &Ka, work) != 0) return 1;
    if (Ka == Kb || Ka == 0) return 1;
    // Interpolates log t linearly in log(K - 1). With a = 2, Ka = 11, b = 4, Kb = 1001 and kr =
    // 101 the weight is 1/2, giving t = 2.83.
    const double tNew =
        a * std::exp(std::log(b / a) * std::log((kr - 1) / (Ka - 1)) / std::log((Kb - 1) / (Ka - 1)));
    // A kr of 1 or less makes a logarithm undefined or infinite, and the result is caught here.
    if (!std::isfinite(tNew) || tNew <= 0) return 1;
    if (std::fabs(Ka - kr) < tau || std::fabs(tNew - a) < 1e-5) {
      *tOut = tNew;
      return reduced ? -1 : 0;
    }
    // The two latest points are kept, as in a secant search, so they need not enclose the root.
    b = a;
    Kb = Ka;
    a = tNew;
    ++n;
  }
  return 1;
}
