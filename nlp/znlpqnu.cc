// Quasi-Newton updates of an inverse-Hessian approximation H (packed lower
// triangle of order nf, the free subspace): BFGS and DFP with the optional
// first-step scaling and the curvature safeguards. 0 updated, 1 to 3
// skipped (see znlpqnu.h).
#include "nlp/znlpqnu.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kTinyQ = 2.2250738585072018e-304;
constexpr double kSmallCurv = 1.110223024625157e-15;

double norm(const double* v, int k) {
  double s = 0.0;
  for (int i = 0; i < k; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

void scale_all(int nf, double* H, double c) {
  const size_t nn = static_cast<size_t>(nf) * (nf + 1) / 2;
  for (size_t i = 0; i < nn; ++i) H[i] *= c;
}

double clamp(double v) { return std::min(std::max(v, 0.001), 1000.0); }

int safeguard(double sy, double q, const double* s, const double* y, int nf) {
  if (sy <= kTinyQ || q <= kTinyQ) return 3;
  if (q <= sy * kTinyQ) return 2;
  if (sy <= norm(s, nf) * kSmallCurv * norm(y, nf)) return 1;
  return 0;
}

}  // namespace

extern "C" {

double znlpdot(int n, const double* x, const double* y) {
  constexpr double c = 1.491668147e-153;
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const double m = std::max(std::fabs(x[i]), std::fabs(y[i]));
    if (m < c) continue;
    if (m <= 1.0 && std::fabs((x[i] / c) * y[i]) < c) continue;
    s += x[i] * y[i];
  }
  return s;
}

void znlpsmv(int nf, const double* H, const double* x, double* out) {
  for (int i = 0; i < nf; ++i) out[i] = 0.0;
  for (int i = 0; i < nf; ++i) {
    const double* row = H + static_cast<size_t>(i) * (i + 1) / 2;
    for (int j = 0; j < i; ++j) {
      out[i] += row[j] * x[j];
      out[j] += row[j] * x[i];
    }
    out[i] += row[i] * x[i];
  }
}

int znlpbfg1(int nf, int scale, const double* s, const double* y, double* H, double* w) {
  if (nf <= 0) return 0;
  znlpsmv(nf, H, y, w);
  double q = znlpdot(nf, y, w);
  const double sy = znlpdot(nf, y, s);
  if (scale != 0 && sy > 1.053671212772351e-08 * q && q > 1.110223024625157e-14) {
    scale_all(nf, H, clamp(sy / q));
    znlpsmv(nf, H, y, w);
    q = znlpdot(nf, y, w);
  }
  if (const int rc = safeguard(sy, q, s, y, nf); rc != 0) return rc;
  const double t = 1.0 + q / sy;
  for (int i = 0; i < nf; ++i) {
    double* row = H + static_cast<size_t>(i) * (i + 1) / 2;
    const double a = (t * s[i] / sy - w[i] / sy), b = s[i] / sy;
    for (int j = 0; j <= i; ++j) row[j] += a * s[j] - b * w[j];
  }
  return 0;
}

int znlpdfp1(int nf, int scale, double prevstep, const double* s, const double* y, double* H, double* w) {
  if (nf <= 0) return 0;
  if (scale != 0 && prevstep > 1.110223024625157e-14) scale_all(nf, H, clamp(prevstep));
  znlpsmv(nf, H, y, w);
  const double q = znlpdot(nf, y, w);
  const double sy = znlpdot(nf, y, s);
  if (const int rc = safeguard(sy, q, s, y, nf); rc != 0) return rc;
  for (int i = 0; i < nf; ++i) {
    double* row = H + static_cast<size_t>(i) * (i + 1) / 2;
    for (int j = 0; j <= i; ++j) row[j] += (s[i] / sy) * s[j] - (w[i] / q) * w[j];
  }
  return 0;
}

}  // extern "C"
