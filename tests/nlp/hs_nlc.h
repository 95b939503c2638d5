// Nonlinearly constrained Hock-Schittkowski problems (Hock and
// Schittkowski, Test Examples for Nonlinear Programming Codes, 1981) with
// their standard starts. Objective and constraints are written once as
// templates and differentiated by forward-mode dual numbers, so gradients
// and constraint Jacobians are exact.
//
// Constraints: c(x) >= 0, the first neq of the nonlinear ones equalities;
// nlin of the last constraints are linear (passed as rows of the linear
// constraint matrix, a'x >= b, rather than through the constraint
// callback). The same problems are in tests/reference/nlp_hs_nonlinear.R.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace nlp_test {

// Builds a table of small constrained test problems whose formulas yield derivatives along with
// values. A caller takes an entry, turns a point into dual numbers with seed, and hands that array
// to the entry's f or c; the overloaded arithmetic carries value and partials through the formula
// together. In each result v is the function value and d[j] the partial by variable j, so one
// evaluation gives a whole gradient or a full set of Jacobian rows. The constant below fixes the
// length of every d, so it must be at least the largest n in the table, which HS113 already
// reaches with 10.
inline constexpr int kMaxN = 10;

struct Dual {
  double v = 0.0;
  std::array<double, kMaxN> d{};
  Dual() = default;
  // Implicit on purpose: the formulas mix in plain numbers, as in 1 - x[0], and a constant must
  // enter with all partials zero, which the initialiser of d provides.
  Dual(double c) : v(c) {}  // NOLINT: constants mix with variables
};
// Since a is a copy that becomes the result, the sum stays right even when both operands are the
// same object.
inline Dual operator+(Dual a, const Dual& b) {
  a.v += b.v;
  for (int i = 0; i < kMaxN; ++i) a.d[i] += b.d[i];
  return a;
}
inline Dual operator-(Dual a, const Dual& b) {
  a.v -= b.v;
  for (int i = 0; i < kMaxN; ++i) a.d[i] -= b.d[i];
  return a;
}
inline Dual operator-(Dual a) {
  a.v = -a.v;
  for (auto& x : a.d) x = -x;
  return a;
}
// Product rule. It builds a fresh r because sq passes one object as both operands, and both must
// stay unchanged while the partials are formed.
inline Dual operator*(const Dual& a, const Dual& b) {
  Dual r;
  r.v = a.v * b.v;
  for (int i = 0; i < kMaxN; ++i) r.d[i] = a.d[i] * b.v + a.v * b.d[i];
  return r;
}
// Quotient rule; b.v must not be zero. The problems here divide only by the constants 4 and 9.
inline Dual operator/(const Dual& a, const Dual& b) {
  Dual r;
  r.v = a.v / b.v;
  for (int i = 0; i < kMaxN; ++i) r.d[i] = (a.d[i] * b.v - a.v * b.d[i]) / (b.v * b.v);
  return r;
}
// Needs a.v > 0. HS7, the one user, passes 1 + x0^2, which is at least 1; at x0 = 2 the value is
// log 5 and the partial 4/5.
inline Dual log(const Dual& a) {
  Dual r;
  r.v = std::log(a.v);
  for (int i = 0; i < kMaxN; ++i) r.d[i] = a.d[i] / a.v;
  return r;
}
template <class T>
T sq(const T& a) {
  return a * a;
}
// Needs k >= 1, since r starts at a and is multiplied k - 1 times. Repeated products keep the
// partials defined at zero and for negative bases: for 1 - x0 at x0 = -2 and k = 3, the value runs
// 3, 9, 27 and the partial -1, -6, -27.
template <class T>
T pw(const T& a, int k) {
  T r = a;
  for (int i = 1; i < k; ++i) r = r * a;
  return r;
}

struct HsNlc {
  std::string name;
  // ncon counts all constraints, including the nlin linear ones at the end, so the nonlinear ones
  // are c[0] to c[ncon - nlin - 1].
  int n, ncon, neq, nlin;
  std::vector<double> x0, lo, up;
  // f and the constraints (ncon values) at x, in doubles or dual numbers.
  std::function<Dual(const Dual*)> f;
  // Writes all ncon values, the linear ones too, so the output array needs room for ncon entries.
  std::function<void(const Dual*, Dual*)> c;
};

inline std::vector<HsNlc> hs_nlc_problems() {
  // The largest finite double, standing for an absent bound.
  constexpr double I = 1.7976931348623157e308;
  std::vector<HsNlc> v;
  // Bounds for a problem without any, for whatever n is passed, not just 2.
  auto free2 = [&](int n) { return std::make_pair(std::vector<double>(n, -I), std::vector<double>(n, I)); };
  auto add = [&](std::string name, int n, int ncon, int neq, int nlin, std::vector<double> x0,
                 std::pair<std::vector<double>, std::vector<double>> b, std::function<Dual(const Dual*)> f,
                 std::function<void(const Dual*, Dual*)> c) {
    // The order must follow the members of HsNlc, because this is aggregate initialisation.
    v.push_back({std::move(name), n, ncon, neq, nlin, std::move(x0), b.first, b.second, f, c});
  };
  add("HS6", 2, 1, 1, 0, {-1.2, 1}, free2(2), [](const Dual* x) { return sq(1 - x[0]); },
      [](const Dual* x, Dual* c) { c[0] = 10 * (x[1] - sq(x[0])); });
  add("HS7", 2, 1, 1, 0, {2, 2}, free2(2), [](const Dual* x) { return log(1 + sq(x[0])) - x[1]; },
      [](const Dual* x, Dual* c) { c[0] = sq(1 + sq(x[0])) + sq(x[1]) - 4; });
  add("HS10", 2, 1, 0, 0, {-10, 10}, free2(2), [](const Dual* x) { return x[0] - x[1]; },
      [](const Dual* x, Dual* c) { c[0] = -3 * sq(x[0]) + 2 * x[0] * x[1] - sq(x[1]) + 1; });
  add("HS11", 2, 1, 0, 0, {4.9, 0.1}, free2(2), [](const Dual* x) { return sq(x[0] - 5) + sq(x[1]) - 25; },
      [](const Dual* x, Dual* c) { c[0] = -sq(x[0]) + x[1]; });
  add("HS12", 2, 1, 0, 0, {0, 0}, free2(2),
      [](const Dual* x) { return 0.5 * sq(x[0]) + sq(x[1]) - x[0] * x[1] - 7 * x[0] - 7 * x[1]; },
      [](const Dual* x, Dual* c) { c[0] = 25 - 4 * sq(x[0]) - sq(x[1]); });
  // The start (-2, -2) lies below the lower bounds of 0. At the solution (1, 0) the constraint's
  // gradient is (0, -1), directly opposed to that of the bound on x[1], so no multipliers can
  // balance the objective's gradient (-2, 0).
  add("HS13", 2, 1, 0, 0, {-2, -2}, {{0, 0}, {I, I}}, [](const Dual* x) { return sq(x[0] - 2) + sq(x[1]); },
      [](const Dual* x, Dual* c) { c[0] = pw(1 - x[0], 3) - x[1]; });
  add("HS14", 2, 2, 1, 0, {2, 2}, free2(2), [](const Dual* x) { return sq(x[0] - 2) + sq(x[1] - 1); },
      [](const Dual* x, Dual* c) {
        // Linear, but it is the equality and has to come first; with nlin = 0 it counts among the
        // nonlinear constraints.
        c[0] = x[0] - 2 * x[1] + 1;
        c[1] = -sq(x[0]) / 4 - sq(x[1]) + 1;
      });
  add("HS15", 2, 2, 0, 0, {-2, 1}, {{-I, -I}, {0.5, I}},
      [](const Dual* x) { return 100 * sq(x[1] - sq(x[0])) + sq(1 - x[0]); },
      [](const Dual* x, Dual* c) {
        c[0] = x[0] * x[1] - 1;
        c[1] = x[0] + sq(x[1]);
      });
  add("HS22", 2, 2, 0, 1, {2, 2}, free2(2), [](const Dual* x) { return sq(x[0] - 2) + sq(x[1] - 1); },
      [](const Dual* x, Dual* c) {
        c[0] = -sq(x[0]) + x[1];
        // The one linear constraint, hence last; as a row it is (-1, -1) with b = -2.
        c[1] = -x[0] - x[1] + 2;
      });
  add("HS43", 4, 3, 0, 0, {0, 0, 0, 0}, free2(4),
      [](const Dual* x) {
        return sq(x[0]) + sq(x[1]) + 2 * sq(x[2]) + sq(x[3]) - 5 * x[0] - 5 * x[1] - 21 * x[2] + 7 * x[3];
      },
      [](const Dual* x, Dual* c) {
        c[0] = 8 - sq(x[0]) - sq(x[1]) - sq(x[2]) - sq(x[3]) - x[0] + x[1] - x[2] + x[3];
        c[1] = 10 - sq(x[0]) - 2 * sq(x[1]) - sq(x[2]) - 2 * sq(x[3]) + x[0] + x[3];
        c[2] = 5 - 2 * sq(x[0]) - sq(x[1]) - sq(x[2]) - 2 * x[0] + x[1] + x[3];
      });
  // The start breaks the bounds in its first two entries, -5 and 5 against limits of -4.5 and 4.5.
  add("HS65", 3, 1, 0, 0, {-5, 5, 0}, {{-4.5, -4.5, -5}, {4.5, 4.5, 5}},
      [](const Dual* x) { return sq(x[0] - x[1]) + sq(x[0] + x[1] - 10) / 9 + sq(x[2] - 5); },
      [](const Dual* x, Dual* c) { c[0] = 48 - sq(x[0]) - sq(x[1]) - sq(x[2]); });
  add("HS71", 4, 2, 1, 0, {1, 5, 5, 1}, {{1, 1, 1, 1}, {5, 5, 5, 5}},
      [](const Dual* x) { return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2]; },
      [](const Dual* x, Dual* c) {
        c[0] = sq(x[0]) + sq(x[1]) + sq(x[2]) + sq(x[3]) - 40;
        c[1] = x[0] * x[1] * x[2] * x[3] - 25;
      });
  add("HS100", 7, 4, 0, 0, {1, 2, 0, 4, 0, 1, 1}, free2(7),
      [](const Dual* x) {
        return sq(x[0] - 10) + 5 * sq(x[1] - 12) + pw(x[2], 4) + 3 * sq(x[3] - 11) + 10 * pw(x[4], 6) +
               7 * sq(x[5]) + pw(x[6], 4) - 4 * x[5] * x[6] - 10 * x[5] - 8 * x[6];
      },
      [](const Dual* x, Dual* c) {
        c[0] = 127 - 2 * sq(x[0]) - 3 * pw(x[1], 4) - x[2] - 4 * sq(x[3]) - 5 * x[4];
        c[1] = 282 - 7 * x[0] - 3 * x[1] - 10 * sq(x[2]) - x[3] + x[4];
        c[2] = 196 - 23 * x[0] - sq(x[1]) - 6 * sq(x[5]) + 8 * x[6];
        c[3] = -4 * sq(x[0]) - sq(x[1]) + 3 * x[0] * x[1] - 2 * sq(x[2]) - 5 * x[5] + 11 * x[6];
      });
  add("HS106", 8, 6, 0, 0, {5000, 5000, 5000, 200, 350, 150, 225, 425},
      {{100, 1000, 1000, 10, 10, 10, 10, 10}, {10000, 10000, 10000, 1000, 1000, 1000, 1000, 1000}},
      [](const Dual* x) { return x[0] + x[1] + x[2]; },
      [](const Dual* x, Dual* c) {
        // The constraints differ widely in scale: at the start this one is 0.125, while c[3] is
        // about 166667 and c[4] is -62500.
        c[0] = 1 - 0.0025 * (x[3] + x[5]);
        c[1] = 1 - 0.0025 * (x[4] + x[6] - x[3]);
        c[2] = 1 - 0.01 * (x[7] - x[4]);
        c[3] = x[0] * x[5] - 833.33252 * x[3] - 100 * x[0] + 83333.333;
        c[4] = x[1] * x[6] - 1250 * x[4] - x[1] * x[3] + 1250 * x[3];
        c[5] = x[2] * x[7] - 1250000 - x[2] * x[4] + 2500 * x[4];
      });
  add("HS113", 10, 8, 0, 3, {2, 3, 5, 5, 1, 2, 7, 3, 6, 10}, free2(10),
      [](const Dual* x) {
        return sq(x[0]) + sq(x[1]) + x[0] * x[1] - 14 * x[0] - 16 * x[1] + sq(x[2] - 10) + 4 * sq(x[3] - 5) +
               sq(x[4] - 3) + 2 * sq(x[5] - 1) + 5 * sq(x[6]) + 7 * sq(x[7] - 11) + 2 * sq(x[8] - 10) +
               sq(x[9] - 7) + 45;
      },
      [](const Dual* x, Dual* c) {
        c[0] = -3 * sq(x[0] - 2) - 4 * sq(x[1] - 3) - 2 * sq(x[2]) + 7 * x[3] + 120;
        c[1] = -5 * sq(x[0]) - 8 * x[1] - sq(x[2] - 6) + 2 * x[3] + 40;
        c[2] = -0.5 * sq(x[0] - 8) - 2 * sq(x[1] - 4) - 3 * sq(x[4]) + x[5] + 30;
        c[3] = -sq(x[0]) - 2 * sq(x[1] - 2) + 2 * x[0] * x[1] - 14 * x[4] + 6 * x[5];
        c[4] = 3 * x[0] - 6 * x[1] - 12 * sq(x[8] - 8) + 7 * x[9];
        // From here on the three linear constraints counted by nlin. The constant moves to the
        // right-hand side with its sign changed, so this row has b = -105.
        c[5] = 105 - 4 * x[0] - 5 * x[1] + 3 * x[6] - 9 * x[7];
        c[6] = -10 * x[0] + 8 * x[1] + 17 * x[6] - 2 * x[7];
        c[7] = 8 * x[0] - 2 * x[1] - 5 * x[8] + 2 * x[9] + 12;
      });
  return v;
}

// Seeds x (n values) as the variables of dual numbers.
inline std::vector<Dual> seed(int n, const double* x) {
  std::vector<Dual> v(n);
  // Variable i gets partial 1 by itself and 0 by the others, so n must not exceed kMaxN. For HS6
  // at (-1.2, 1), 1 - x[0] is 2.2 with partials (-1, 0), and its square gives f = 4.84 with
  // gradient (-4.4, 0).
  for (int i = 0; i < n; ++i) v[i].v = x[i], v[i].d[i] = 1.0;
  return v;
}

}  // namespace nlp_test
