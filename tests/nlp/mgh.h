// Test problems of More, Garbow and Hillstrom (ACM TOMS 7, 1981) as residual
// functions with their analytic Jacobians and residual Hessians, from which
// the gradient J'r and the Hessian J'J + sum r_i H_i of f = 0.5 sum r_i^2
// follow in closed form.
#pragma once

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace nlp_test {

// One problem of the set as plain data: mgh_values sizes its arrays from n and m and calls the
// three functions with i from 0 to m - 1. The functions have their sizes built in and check
// neither i nor n, so n and m must match them; wood_h, for example, clears 16 values for n = 4.
struct Mgh {
  std::string name;
  int n, m;
  std::vector<double> x0;
  // Residuals r_i, row i of the Jacobian (n values) and the Hessian of r_i
  // (n x n, row-major).
  double (*r)(int i, const double* x);
  // Both functions must set their whole output, zeros included: mgh_values hands hres the same
  // buffer for each residual, so an entry left out would keep the previous residual's value.
  void (*jrow)(int i, const double* x, double* row);
  void (*hres)(int i, const double* x, double* h);
};

// GoogleTest finds this by argument-dependent lookup and shows a parameterized problem by its name
// rather than as raw bytes.
inline void PrintTo(const Mgh& p, std::ostream* os) { *os << p.name; }

inline void zero(double* v, int k) {
  for (int i = 0; i < k; ++i) v[i] = 0.0;
}

// ---- Rosenbrock ----
inline double rosen_r(int i, const double* x) { return i == 0 ? 10 * (x[1] - x[0] * x[0]) : 1 - x[0]; }
inline void rosen_j(int i, const double* x, double* j) {
  // The comma operator keeps both assignments under the one if without braces; a semicolon in its
  // place would detach the else.
  if (i == 0) j[0] = -20 * x[0], j[1] = 10;
  else j[0] = -1, j[1] = 0;
}
inline void rosen_h(int i, const double*, double* h) {
  zero(h, 4);
  if (i == 0) h[0] = -20;
}

// ---- Powell singular ----
inline double powell_r(int i, const double* x) {
  switch (i) {
    case 0: return x[0] + 10 * x[1];
    case 1: return std::sqrt(5.0) * (x[2] - x[3]);
    case 2: return (x[1] - 2 * x[2]) * (x[1] - 2 * x[2]);
    default: return std::sqrt(10.0) * (x[0] - x[3]) * (x[0] - x[3]);
  }
}
inline void powell_j(int i, const double* x, double* j) {
  zero(j, 4);
  const double s5 = std::sqrt(5.0), s10 = std::sqrt(10.0);
  switch (i) {
    case 0: j[0] = 1, j[1] = 10; break;
    case 1: j[2] = s5, j[3] = -s5; break;
    // With u = x[1] - 2 x[2] the residual is u^2, so the row is 2u and -4u; at the start point u =
    // -1 gives -2 and 4.
    case 2: j[1] = 2 * (x[1] - 2 * x[2]), j[2] = -4 * (x[1] - 2 * x[2]); break;
    default: j[0] = 2 * s10 * (x[0] - x[3]), j[3] = -2 * s10 * (x[0] - x[3]);
  }
}
inline void powell_h(int i, const double*, double* h) {
  zero(h, 16);
  const double s10 = std::sqrt(10.0);
  // Entry (a, b) is at 4a + b, so these four are the block of x[1] and x[2]: twice the outer
  // product of (1, -2) with itself. Residuals 0 and 1 are linear and stay zero.
  if (i == 2) h[5] = 2, h[6] = -4, h[9] = -4, h[10] = 8;
  if (i == 3) h[0] = 2 * s10, h[3] = -2 * s10, h[12] = -2 * s10, h[15] = 2 * s10;
}

// ---- Wood ----
inline double wood_r(int i, const double* x) {
  switch (i) {
    case 0: return 10 * (x[1] - x[0] * x[0]);
    case 1: return 1 - x[0];
    case 2: return std::sqrt(90.0) * (x[3] - x[2] * x[2]);
    case 3: return 1 - x[2];
    case 4: return std::sqrt(10.0) * (x[1] + x[3] - 2);
    default: return (x[1] - x[3]) / std::sqrt(10.0);
  }
}
inline void wood_j(int i, const double* x, double* j) {
  zero(j, 4);
  switch (i) {
    case 0: j[0] = -20 * x[0], j[1] = 10; break;
    case 1: j[0] = -1; break;
    case 2: j[2] = -2 * std::sqrt(90.0) * x[2], j[3] = std::sqrt(90.0); break;
    case 3: j[2] = -1; break;
    case 4: j[1] = j[3] = std::sqrt(10.0); break;
    default: j[1] = 1 / std::sqrt(10.0), j[3] = -1 / std::sqrt(10.0);
  }
}
inline void wood_h(int i, const double*, double* h) {
  zero(h, 16);
  if (i == 0) h[0] = -20;
  // Index 10 is the diagonal entry of x[2], the only variable that residual 2 holds squared.
  if (i == 2) h[10] = -2 * std::sqrt(90.0);
}

// ---- Helical valley ----
inline double helix_theta(const double* x) {
  const double pi2 = 2 * 3.14159265358979323846;
  // The angle is a fraction of a full turn. atan covers only the right half plane, so half a turn
  // is added for x[0] < 0: at (-1, 0.5) it is -0.0738 + 0.5 = 0.4262. The value jumps by a whole
  // turn across the negative x[1] axis, and the origin gives 0/0.
  double t = std::atan(x[1] / x[0]) / pi2;
  if (x[0] < 0) t += 0.5;
  return t;
}
inline double helix_r(int i, const double* x) {
  switch (i) {
    case 0: return 10 * (x[2] - 10 * helix_theta(x));
    case 1: return 10 * (std::sqrt(x[0] * x[0] + x[1] * x[1]) - 1);
    default: return x[2];
  }
}
inline void helix_j(int i, const double* x, double* j) {
  const double pi2 = 2 * 3.14159265358979323846;
  const double s = x[0] * x[0] + x[1] * x[1], rt = std::sqrt(s);
  zero(j, 3);
  switch (i) {
    // The half turn added in helix_theta is a constant, so one formula serves both half planes; s
    // must not be 0.
    case 0: j[0] = 100 * x[1] / (pi2 * s), j[1] = -100 * x[0] / (pi2 * s), j[2] = 10; break;
    case 1: j[0] = 10 * x[0] / rt, j[1] = 10 * x[1] / rt; break;
    default: j[2] = 1;
  }
}
inline void helix_h(int i, const double* x, double* h) {
  const double pi2 = 2 * 3.14159265358979323846;
  const double s = x[0] * x[0] + x[1] * x[1], s32 = s * std::sqrt(s);
  zero(h, 9);
  if (i == 0) {
    // -100 times the second derivatives of theta.
    h[0] = -100 * 2 * x[0] * x[1] / (pi2 * s * s);
    // The angle is a harmonic function, so its two pure second derivatives are equal and opposite.
    h[4] = 100 * 2 * x[0] * x[1] / (pi2 * s * s);
    h[1] = h[3] = -100 * (x[1] * x[1] - x[0] * x[0]) / (pi2 * s * s);
  } else if (i == 1) {
    h[0] = 10 * x[1] * x[1] / s32;
    h[4] = 10 * x[0] * x[0] / s32;
    h[1] = h[3] = -10 * x[0] * x[1] / s32;
  }
}

// ---- Brown badly scaled ----
inline double brown_r(int i, const double* x) {
  // All three residuals vanish at (1e6, 2e-6), whose product is 2; the variables there differ by
  // twelve orders of magnitude.
  return i == 0 ? x[0] - 1e6 : (i == 1 ? x[1] - 2e-6 : x[0] * x[1] - 2);
}
inline void brown_j(int i, const double* x, double* j) {
  if (i == 0) j[0] = 1, j[1] = 0;
  else if (i == 1) j[0] = 0, j[1] = 1;
  else j[0] = x[1], j[1] = x[0];
}
inline void brown_h(int i, const double*, double* h) {
  zero(h, 4);
  if (i == 2) h[1] = h[2] = 1;
}

// ---- Beale ----
inline double beale_y(int i) { return i == 0 ? 1.5 : (i == 1 ? 2.25 : 2.625); }
inline double beale_r(int i, const double* x) {
  // The constants equal 3 (1 - 0.5^k) for k = 1, 2, 3, so x = (3, 0.5) makes every residual zero.
  return beale_y(i) - x[0] * (1 - std::pow(x[1], i + 1));
}
inline void beale_j(int i, const double* x, double* j) {
  const int k = i + 1;
  j[0] = -(1 - std::pow(x[1], k));
  j[1] = x[0] * k * std::pow(x[1], k - 1);
}
inline void beale_h(int i, const double* x, double* h) {
  const int k = i + 1;
  h[0] = 0;
  h[1] = h[2] = k * std::pow(x[1], k - 1);
  // For k = 1 the residual is linear in x[1]; without the test, x[1] = 0 would give 0 times an
  // infinite power, a NaN.
  h[3] = k > 1 ? x[0] * k * (k - 1) * std::pow(x[1], k - 2) : 0.0;
}

// ---- Gaussian ----
inline double gauss_y(int i) {
  // The values are symmetric about index 7, and i must stay within 0 to 14, which m = 15 ensures.
  static const double y[] = {0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
                             0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009};
  return y[i];
}
inline double gauss_r(int i, const double* x) {
  // The abscissa falls from 3.5 at i = 0 to -3.5 at i = 14 in steps of 0.5. gauss_j and gauss_h
  // repeat this expression and must change with it.
  const double u = (8.0 - (i + 1)) / 2.0 - x[2];
  return x[0] * std::exp(-x[1] * u * u / 2) - gauss_y(i);
}
inline void gauss_j(int i, const double* x, double* j) {
  const double u = (8.0 - (i + 1)) / 2.0 - x[2], e = std::exp(-x[1] * u * u / 2);
  // u falls as x[2] grows, which turns the sign of the last entry positive.
  j[0] = e, j[1] = -x[0] * e * u * u / 2, j[2] = x[0] * e * x[1] * u;
}
inline void gauss_h(int i, const double* x, double* h) {
  const double u = (8.0 - (i + 1)) / 2.0 - x[2], e = std::exp(-x[1] * u * u / 2);
  h[0] = 0;
  h[1] = h[3] = -e * u * u / 2;
  h[2] = h[6] = e * x[1] * u;
  h[4] = x[0] * e * u * u * u * u / 4;
  h[5] = h[7] = -x[0] * e * (x[1] * u * u * u / 2 - u);
  h[8] = x[0] * x[1] * e * (x[1] * u * u - 1);
}

// ---- Box three-dimensional (m = 10) ----
inline double box_r(int i, const double* x) {
  const double t = 0.1 * (i + 1);
  return std::exp(-t * x[0]) - std::exp(-t * x[1]) - x[2] * (std::exp(-t) - std::exp(-10 * t));
}
inline void box_j(int i, const double* x, double* j) {
  const double t = 0.1 * (i + 1);
  j[0] = -t * std::exp(-t * x[0]), j[1] = t * std::exp(-t * x[1]);
  // x[2] enters linearly, so this entry does not depend on x, and box_h leaves its row and column
  // zero.
  j[2] = -(std::exp(-t) - std::exp(-10 * t));
}
inline void box_h(int i, const double* x, double* h) {
  const double t = 0.1 * (i + 1);
  zero(h, 9);
  h[0] = t * t * std::exp(-t * x[0]);
  h[4] = -t * t * std::exp(-t * x[1]);
}

// The entries follow the member order of Mgh. jrow and hres have the same type, so the compiler
// would accept them swapped.
inline std::vector<Mgh> mgh_problems() {
  return {
      {"Rosenbrock", 2, 2, {-1.2, 1.0}, rosen_r, rosen_j, rosen_h},
      {"PowellSingular", 4, 4, {3.0, -1.0, 0.0, 1.0}, powell_r, powell_j, powell_h},
      {"Wood", 4, 6, {-3.0, -1.0, -3.0, -1.0}, wood_r, wood_j, wood_h},
      {"HelicalValley", 3, 3, {-1.0, 0.5, 0.3}, helix_r, helix_j, helix_h},
      {"BrownBadlyScaled", 2, 3, {1.0, 1.0}, brown_r, brown_j, brown_h},
      {"Beale", 2, 3, {1.0, 1.0}, beale_r, beale_j, beale_h},
      {"Gaussian", 3, 15, {0.4, 1.0, 0.0}, gauss_r, gauss_j, gauss_h},
      {"Box3D", 3, 10, {0.0, 10.0, 20.0}, box_r, box_j, box_h},
  };
}

// Analytic f, gradient, Jacobian (m x n) and Hessian (n x n) at x.
struct MghValues {
  double f = 0;
  // J is m x n and H is n x n, both row-major; H holds both triangles, not a packed one.
  std::vector<double> g, J, H;
};

// Sums over the residuals in one pass; x must hold n values. For Rosenbrock at (-1.2, 1) the
// residuals are -4.4 and 2.2, so f = 0.5 (19.36 + 4.84) = 12.1, the first gradient entry is -4.4 *
// 24 - 2.2 = -107.8, and H[0] = 576 + 1 + 88 = 665.
inline MghValues mgh_values(const Mgh& p, const double* x) {
  MghValues v;
  v.g.assign(p.n, 0.0), v.J.assign(p.m * p.n, 0.0), v.H.assign(p.n * p.n, 0.0);
  std::vector<double> hi(p.n * p.n);
  for (int i = 0; i < p.m; ++i) {
    const double ri = p.r(i, x);
    v.f += 0.5 * ri * ri;
    // The row is written straight into its place in J, and must be there before the loops below
    // read it for g and H.
    p.jrow(i, x, &v.J[i * p.n]);
    p.hres(i, x, hi.data());
    for (int a = 0; a < p.n; ++a) {
      v.g[a] += ri * v.J[i * p.n + a];
      for (int b = 0; b < p.n; ++b)
        v.H[a * p.n + b] += v.J[i * p.n + a] * v.J[i * p.n + b] + ri * hi[a * p.n + b];
    }
  }
  return v;
}

}  // namespace nlp_test
