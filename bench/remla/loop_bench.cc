// A hand-written loop doing the arithmetic of the REMLA step that
// bench/proc times (REML, y = x with a random intercept by subject): the
// yardstick of what that arithmetic costs on one core. Usage:
//   remla_loop_bench remla.csv REPEATS
// reads the CSV file (subj, x, y; not timed) into columns, as a data set
// holds them, then times, REPEATS times (the median is printed):
// - the data pass: each observation's subject level found by its value (a
//   hash table, the levels then put in ascending order, as CLASS levels
//   are) and the subject's cross-products of [1 x y] accumulated (its count,
//   sums, sums of squares and products);
// - the fit: the mixed-model equations of each subject, [Z'Z + 1/gamma, Z'[X
//   y]; [X y]'Z, [X y]'[X y]], swept on the subject's pivot and summed into
//   the fixed-effects block, which is swept on its two pivots; with the
//   residual variance profiled out this gives -2 res log likelihood at
//   gamma = G / residual; its first and second derivatives in gamma come
//   from the same sums. One evaluation at gamma = 0 (the iteration history's
//   iteration 0), a moment estimate of gamma to start from, then Newton
//   steps until the relative change of gamma is below 1e-10.
// Prints the seconds of each part, -2 res log likelihood at gamma = 0 and
// at the optimum, the two variance estimates and the slope, which must
// match the step's listing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Columns {
  std::vector<double> subj, x, y;
};

Columns read_csv(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  Columns c;
  char line[256];
  if (std::fgets(line, sizeof line, f) == nullptr) std::exit(2);  // the header
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char* p = line;
    c.subj.push_back(std::strtod(p, &p));
    c.x.push_back(std::strtod(p + 1, &p));
    c.y.push_back(std::strtod(p + 1, &p));
  }
  std::fclose(f);
  return c;
}

// Per subject: count, sums of 1, x, y, and the upper triangle of [x y]'[x y].
struct Subject {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
};

std::vector<Subject> data_pass(const Columns& c) {
  std::unordered_map<double, int> level;
  level.reserve(4096);
  std::vector<int> first(c.subj.size());
  std::vector<double> values;
  for (size_t r = 0; r < c.subj.size(); ++r) {
    auto [it, added] = level.try_emplace(c.subj[r], static_cast<int>(values.size()));
    if (added) values.push_back(c.subj[r]);
    first[r] = it->second;
  }
  // Levels in ascending order of their values.
  std::vector<int> order(values.size()), rank(values.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return values[a] < values[b]; });
  for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<int>(k);
  std::vector<Subject> s(values.size());
  for (size_t r = 0; r < c.subj.size(); ++r) {
    Subject& t = s[rank[first[r]]];
    const double x = c.x[r], y = c.y[r];
    t.n += 1;
    t.sx += x;
    t.sy += y;
    t.sxx += x * x;
    t.sxy += x * y;
    t.syy += y * y;
  }
  return s;
}

// The 3x3 symmetric matrix of [1 x y] (upper triangle by rows: 00 01 02 11 12 22).
using Sym3 = double[6];

struct Eval {
  double m2rll = 0, d1 = 0, d2 = 0, sigma2 = 0, b0 = 0, b1 = 0;
};

// -2 res log likelihood with the residual variance profiled out at gamma,
// and its first two derivatives in gamma. A(gamma) = sum_i C_i - s_i s_i' / (n_i + 1/gamma):
// the fixed-effects block after each subject's pivot is swept; with
// w = 1 / d = gamma / (1 + n gamma), A' = -sum s s' w^2 / gamma^2 and
// A'' = sum s s' 2 n w^3 / gamma^3.
Eval evaluate(const std::vector<Subject>& subjects, double gamma, double total, int p) {
  Sym3 a{}, a1{}, a2{};
  double logdet = 0, ld1 = 0, ld2 = 0;
  for (const Subject& t : subjects) {
    const double s[3] = {t.n, t.sx, t.sy};
    const double c[6] = {t.n, t.sx, t.sy, t.sxx, t.sxy, t.syy};
    int k = 0;
    if (gamma > 0) {
      const double d = t.n + 1 / gamma, w = 1 / d, g2 = gamma * gamma;
      const double w1 = -w * w / g2, w2 = 2 * t.n * w * w * w / (g2 * gamma);
      for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j, ++k) {
          const double ss = s[i] * s[j];
          a[k] += c[k] - ss * w;
          a1[k] += ss * w1;
          a2[k] += ss * w2;
        }
      const double q = 1 + t.n * gamma;
      logdet += std::log(q);
      ld1 += t.n / q;
      ld2 -= t.n * t.n / (q * q);
    } else {
      for (k = 0; k < 6; ++k) a[k] += c[k];
    }
  }
  // The fixed-effects block [[a00 a01] [a01 a11]] and its cross-products with y.
  const double det = a[0] * a[3] - a[1] * a[1];
  const double i00 = a[3] / det, i01 = -a[1] / det, i11 = a[0] / det;
  const double b0 = i00 * a[2] + i01 * a[4], b1 = i01 * a[2] + i11 * a[4];
  const double r = a[5] - (b0 * a[2] + b1 * a[4]);
  const double dof = total - p;
  Eval e;
  e.sigma2 = r / dof;
  e.b0 = b0;
  e.b1 = b1;
  e.m2rll = dof * (std::log(2 * std::numbers::pi) + 1 + std::log(e.sigma2)) + logdet + std::log(det);
  // Derivatives: log det A_xx and r = a_yy - a_xy' A_xx^-1 a_xy.
  auto quad = [&](const double* m, double u0, double u1, double v0, double v1) {
    return u0 * (m[0] * v0 + m[1] * v1) + u1 * (m[1] * v0 + m[3] * v1);
  };
  const double xx1[4] = {a1[0], a1[1], a1[1], a1[3]}, xx2[4] = {a2[0], a2[1], a2[1], a2[3]};
  const double inv[4] = {i00, i01, i01, i11};
  auto trace_prod = [](const double* m, const double* n) { return m[0] * n[0] + m[1] * n[2] + m[2] * n[1] + m[3] * n[3]; };
  double mi[4];  // A_xx^-1 A_xx'
  mi[0] = inv[0] * xx1[0] + inv[1] * xx1[2];
  mi[1] = inv[0] * xx1[1] + inv[1] * xx1[3];
  mi[2] = inv[2] * xx1[0] + inv[3] * xx1[2];
  mi[3] = inv[2] * xx1[1] + inv[3] * xx1[3];
  const double dlx1 = trace_prod(inv, xx1);
  const double dlx2 = trace_prod(inv, xx2) - (mi[0] * mi[0] + mi[1] * mi[2] + mi[2] * mi[1] + mi[3] * mi[3]);
  // r' = a_yy' - 2 b' a_xy' + b' A_xx' b
  const double r1 = a1[5] - 2 * (b0 * a1[2] + b1 * a1[4]) + quad(xx1, b0, b1, b0, b1);
  // u = a_xy' - A_xx' b; r'' = a_yy'' - 2 b' a_xy'' + b' A_xx'' b - 2 u' A_xx^-1 u
  const double u0 = a1[2] - (xx1[0] * b0 + xx1[1] * b1), u1 = a1[4] - (xx1[2] * b0 + xx1[3] * b1);
  const double r2 = a2[5] - 2 * (b0 * a2[2] + b1 * a2[4]) + quad(xx2, b0, b1, b0, b1) - 2 * quad(inv, u0, u1, u0, u1);
  e.d1 = dof * r1 / r + ld1 + dlx1;
  e.d2 = dof * (r2 / r - (r1 / r) * (r1 / r)) + ld2 + dlx2;
  return e;
}

struct Fit {
  Eval null, last;
  double gamma = 0;
  int iterations = 0;
};

Fit fit(const std::vector<Subject>& subjects) {
  double total = 0;
  for (const Subject& t : subjects) total += t.n;
  Fit f;
  f.null = evaluate(subjects, 0, total, 2);
  // Start: the between-subject variance of the subject means of the OLS
  // residuals less their within-subject part, over the residual variance.
  double between = 0, meanN = total / static_cast<double>(subjects.size());
  for (const Subject& t : subjects) {
    const double m = (t.sy - f.null.b0 * t.n - f.null.b1 * t.sx) / t.n;
    between += m * m;
  }
  between /= static_cast<double>(subjects.size());
  double gamma = std::max(1e-4, (between - f.null.sigma2 / meanN) / f.null.sigma2);
  for (int it = 1; it <= 50; ++it) {
    const Eval e = evaluate(subjects, gamma, total, 2);
    double next = gamma - e.d1 / e.d2;
    if (!(next > 0)) next = gamma / 2;
    f.iterations = it;
    const bool done = std::fabs(next - gamma) <= 1e-10 * gamma;
    gamma = next;
    if (done) break;
  }
  f.gamma = gamma;
  f.last = evaluate(subjects, gamma, total, 2);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s remla.csv [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const Columns c = read_csv(argv[1]);
  std::vector<double> pass, fits;
  Fit f;
  for (int k = 0; k < repeats; ++k) {
    auto t0 = Clock::now();
    const std::vector<Subject> s = data_pass(c);
    pass.push_back(seconds_since(t0));
    t0 = Clock::now();
    f = fit(s);
    fits.push_back(seconds_since(t0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const double tp = median(pass), tf = median(fits);
  std::printf("seconds=%.6f pass=%.6f fit=%.6f newton=%d m2rll0=%.5f m2rll=%.5f G=%.8f residual=%.8f slope=%.8f\n",
              tp + tf, tp, tf, f.iterations, f.null.m2rll, f.last.m2rll, f.gamma * f.last.sigma2, f.last.sigma2,
              f.last.b1);
  return 0;
}
