// Secant search shared by the quantiles of the multiple-comparison
// distributions. The start is the point where n independent two-sided
// normal events would all hold with probability p; the secant works on
// ln(1 - P) above the median, on the log-log scale in the lower tail and
// linearly in between (one-sided Dunnett: on ln P left of 0).
#include "classlib/zqunsrg.h"

#include <algorithm>
#include <cmath>

#include "classlib/zprbrng.h"
#include "frame/missing.h"
#include "numeric/zprobit.h"

namespace {

double missing() { return qor_missing_value('.'); }

double clamp_probability(double p) {
  if (p < 1e-7) return 1e-7;
  if (p > 0.9999999) return 0.9999999;
  return p;
}

// u^e by repeated squaring for a whole e, else exp(e ln u).
double power(double u, double e) {
  if (e == std::floor(e) && std::fabs(e) <= 1024.0) {
    double b = e < 0.0 ? 1.0 / u : u;
    unsigned n = static_cast<unsigned>(std::fabs(e));
    double r = 1.0;
    while (n != 0) {
      if (n & 1u) r *= b;
      b *= b;
      n >>= 1;
    }
    return r;
  }
  return std::exp(e * std::log(u));
}

// z0 = probit((1 + p^(1/n)) / 2).
double normal_start(double p, double n) { return zprobit((1.0 + power(p, 1.0 / n)) / 2.0); }

double relative_offset(double t, double s) { return t >= 3.0 ? 0.5 / std::sqrt(std::log(s)) : 0.5; }

// The search itself. probability(x) returns P(statistic <= x) or missing.
template <typename Probability>
double search(double p, double x0, double c, double z0, bool one_sided_dunnett,
              Probability probability) {
  double xc, pc, xo, po;
  if (one_sided_dunnett) {
    xc = 0.0;
    pc = probability(0.0);
    if (qor_is_missing(pc)) return missing();
    xo = (p < pc) ? -z0 : z0;
  } else {
    xc = x0;
    pc = probability(x0);
    if (qor_is_missing(pc)) return missing();
    if (pc > p) c = -c;
    xo = (1.0 + c) * x0;
  }
  po = probability(xo);
  if (qor_is_missing(po)) return missing();
  for (int iteration = 0; iteration < 70; ++iteration) {
    // Converged when the probability is within 1e-12 relative (of the
    // nearer tail), or when the secant no longer moves the quantile.
    if (std::fabs(pc - p) < 1e-12 * std::min(p, 1.0 - p) || std::fabs(xc - xo) <= 1e-13 * std::fabs(xc)) return xc;
    po = clamp_probability(po);
    pc = clamp_probability(pc);
    if (po == pc) return missing();
    double x;
    if ((one_sided_dunnett && xc > 0.0) || (!one_sided_dunnett && p > 0.5)) {
      x = xc + (xo - xc) * std::log((1.0 - p) / (1.0 - pc)) / std::log((1.0 - po) / (1.0 - pc));
    } else if (one_sided_dunnett) {
      x = xc + (xo - xc) * std::log(p / pc) / std::log(po / pc);
    } else if (p < 0.2) {
      const double beta = std::log(xo / xc) / std::log(po / pc);
      x = xc * power(p / pc, beta);
    } else {
      x = xc + (xo - xc) * (p - pc) / (po - pc);
    }
    xo = xc;
    po = pc;
    xc = x;
    pc = probability(x);
    if (qor_is_missing(pc)) return missing();
  }
  return missing();
}

double total(int32_t k, const double* m) {
  double n = 0.0;
  for (int32_t i = 0; i < k; ++i) n += m[i];
  return n;
}

// Range start: 2 z0 times the multiplicity-weighted mean sd.
double range_start(int32_t k, double p, double n, const double* sd, const double* w) {
  double s = 0.0;
  for (int32_t i = 0; i < k; ++i) s += w[i] * sd[i];
  return 2.0 * normal_start(p, n) * s / n;
}

// Maximum-modulus start: z0 times the geometric mean sd.
double modulus_start(int32_t k, double p, double n, const double* sd) {
  double s = 0.0;
  for (int32_t i = 0; i < k; ++i) s += std::log(sd[i]);
  return normal_start(p, n) * std::exp(s / k);
}

bool outside_range(double p) { return p <= 1e-7 || p >= 0.9999999; }

// A[i] and B[i] of the comparisons from lambda into work.
void dunnett_factors(int32_t k, const double* lambda, double* work) {
  for (int32_t i = 0; i < k; ++i) {
    const double root = std::sqrt(1.0 - lambda[i] * lambda[i]);
    work[i] = lambda[i] / root;
    work[k + i] = 1.0 / root;
  }
}

}  // namespace

double zqunrng(int32_t k, double p, const double* sd, const double* w, double* work) {
  if (outside_range(p)) return missing();
  const double n = total(k, w);
  if (n <= 1.0) return missing();
  return search(p, range_start(k, p, n, sd, w), relative_offset(n, n + 1.0), 0.0, false,
                [&](double x) { return zprbrng(k, x, sd, w, work); });
}

double zqunsrg(int32_t k, double p, double nu, const double* sd, const double* w, double* work) {
  if (nu > 2147483647.0) return zqunrng(k, p, sd, w, work);
  if (outside_range(p)) return missing();
  const double n = total(k, w);
  if (n <= 1.0 || nu < 1.0) return missing();
  return search(p, range_start(k, p, n, sd, w), relative_offset(nu + n, nu + n), 0.0, false,
                [&](double x) { return zprbsrg(k, x, nu, sd, w, work); });
}

double zqundnt(int32_t sides, int32_t k, double p, const double* lambda, const double* C,
               double* work) {
  if (!(p > 0.0) || !(p < 1.0) || k <= 0) return missing();
  const double n = total(k, C);
  dunnett_factors(k, lambda, work);
  const double* A = work;
  const double* B = work + k;
  const double z0 = normal_start(p, n);
  return search(p, z0, relative_offset(n, n), z0, sides == 0,
                [&](double x) { return zprbdnt(sides, k, x, A, B, C); });
}

double zqunsdt(int32_t sides, int32_t k, double p, double nu, const double* lambda,
               const double* C, double* work) {
  if (!(p > 0.0) || !(p < 1.0) || nu < 1.0 || k <= 0) return missing();
  if (nu > 2147483647.0) return zqundnt(sides, k, p, lambda, C, work);
  const double n = total(k, C);
  dunnett_factors(k, lambda, work);
  const double* A = work;
  const double* B = work + k;
  double* rest = work + 2 * k;
  const double z0 = normal_start(p, n);
  return search(p, z0, relative_offset(nu + n, nu + n), z0, sides == 0,
                [&](double x) { return zprbsdt(sides, k, x, nu, A, B, C, rest); });
}

double zqunmmm(int32_t k, double p, const double* sd, const double* C) {
  if (outside_range(p)) return missing();
  const double n = total(k, C);
  if (n <= 0.0) return missing();
  return search(p, modulus_start(k, p, n, sd), relative_offset(n, n), 0.0, false,
                [&](double x) { return zprbmmm(k, x, sd, C); });
}

double zqunsmm(int32_t k, double p, double nu, const double* sd, const double* C, double* work) {
  if (outside_range(p) || nu < 1.0 || k <= 0) return missing();
  if (nu > 2147483647.0) return zqunmmm(k, p, sd, C);
  const double n = total(k, C);
  if (n <= 0.0) return missing();
  return search(p, modulus_start(k, p, n, sd), relative_offset(nu + n, nu + n), 0.0, false,
                [&](double x) { return zprbsmm(k, x, nu, sd, C, work); });
}
