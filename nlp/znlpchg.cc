// The detailed gradient test of the start pass: every parameter moves in
// turn by a small absolute step; the gradients there show the parameters
// whose gradient component is identically zero, a per-parameter consistency
// value between the objective and its gradient (the GradTest table) and the
// asymmetry of the gradient's difference Hessian, whose distribution is
// printed as the ResDistr table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"

using namespace nlp;

namespace {

constexpr double kZeroEdge = 1.110223024625157e-14;

int number_width(int n) { return n <= 998 ? 3 : (n <= 9998 ? 4 : 5); }

// The GradTest table: one consistency value per parameter.
void ptstvec(NlpProblem* p, const double* test) {
  const int n = p->n, w = p->parmnamelen;
  void* t = otb::create(p->otb, "GradTest", otbmsg(549, 710), "Base.NLP.GradTest");
  if (t == nullptr) return;
  int32_t num = 0;
  double val = 0;
  std::vector<char> name(static_cast<size_t>(std::max(w, 1)));
  const bool ok = otb::column(t, kOtbInt, "Number", &num, 0, number_width(n)) &&
                  (w == 0 || otb::column(t, kOtbCharRef, "Variable", name.data(), w)) &&
                  otb::column(t, kOtbDouble, "Test", &val);
  void* opened = ok ? otb::open(p->otb, t, "Base.NLP.GradTest") : nullptr;
  if (opened == nullptr) return;
  for (int i = 0; i < n; ++i) {
    num = i + 1, val = test[i];
    if (w > 0) {
      std::memset(name.data(), ' ', name.size());
      std::memcpy(name.data(), p->parmnames[i].name, static_cast<size_t>(std::min<int>(p->parmnames[i].len, w)));
    }
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

double zero_small(double v) { return std::fabs(v) <= kZeroEdge ? 0.0 : v; }

// The ResDistr table: a histogram of the (non-negative) asymmetries.
void dishdif(NlpProblem* p, const double* M, int nt) {
  double vmin = kDblMax, vmax = -kDblMax;
  for (int i = 0; i < nt; ++i) {
    if (M[i] < vmin) vmin = M[i];
    if (M[i] > vmax) vmax = M[i];
  }
  double w = 0.25;
  long nb = static_cast<long>((vmax - vmin) / w) + 1;
  if (nb < 6 || nb > 50) {
    w = (vmax - vmin) / (nb <= 5 ? 6.0 : 50.0);
    if (!(w > kDblMin)) return;
    nb = static_cast<long>((vmax - vmin) / w) + 1;
  }
  const double start = 0.5 * (vmin + vmax) - 0.5 * static_cast<double>(nb) * w;
  std::vector<double> upper(static_cast<size_t>(nb));
  double edge = start;
  for (long b = 0; b < nb; ++b) {
    edge = zero_small(edge + w);
    upper[b] = edge;
  }
  std::vector<int32_t> count(static_cast<size_t>(nb), 0);
  for (int i = 0; i < nt; ++i) {
    long b = 0;
    while (b < nb && !(upper[b] > M[i])) ++b;
    ++count[std::min(b, nb - 1)];
  }
  int32_t maxc = 1;
  for (int32_t c : count) maxc = std::max(maxc, c);
  const int d = static_cast<int>(std::floor(std::log10(static_cast<double>(maxc))));
  const int32_t u = (maxc - 1) / (68 - (37 + d)) + 1;
  void* t = otb::create(p->otb, "ResDistr", otbmsg(549, 711), "Base.NLP.ResDistr");
  if (t == nullptr) return;
  OtbArgument var[] = {otb_address(311, kOtbHandle, otbtxt("TitleText2", -1)),
                       otb_address(287, kOtbHandle, otbmsgs(549, 268, u))};
  int rc = wobmth(t, nullptr, kOtbTemplateVars, 2, var);
  if (rc < 0) {
    xprrlog(0, rc);
    return;
  }
  double lo = 0, up = 0, pct = 0;
  int32_t num = 0, cast = 0;
  char dash[1] = {'-'};
  char bar[3] = {'*', '*', '*'};
  const bool ok = otb::column(t, kOtbDouble, "LowerB", &lo) && otb::column(t, kOtbCharRef, "Dash", dash, 1) &&
                  otb::column(t, kOtbDouble, "UpperB", &up) && otb::column(t, kOtbCount, "Number", &num) &&
                  otb::column(t, kOtbDouble, "Pct", &pct) && otb::column(t, kOtbCharRef, "Bar", bar, 3) &&
                  otb::column(t, kOtbCount, "Cast", &cast);
  void* opened = ok ? otb::open(p->otb, t, "Base.NLP.ResDistr") : nullptr;
  if (opened == nullptr) return;
  double prev = start;
  for (long b = 0; b < nb; ++b) {
    lo = zero_small(prev);
    up = zero_small(lo + w);
    prev = up;
    num = count[b];
    pct = 100.0 * count[b] / nt;
    cast = count[b] / u;
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

}  // namespace

extern "C" {

double znlpmaceps(double v) {
  if (!(v + v > v)) return 2.0;
  double e = 1.0;
  while ((1.0 + e) * v > v) e *= 0.5;
  return 2.0 * e;
}

int znlpgrdchk(NlpProblem* p, int32_t* counts, double* M, double* g0, double* test) {
  const int n = p->n;
  const double h = std::cbrt(3.0 * znlpmaceps(1.0));
  if (p->objfn(p) != 0) return -1;
  const double f0 = p->f;
  if (p->gradfn(p) != 0) return -1;
  auto gmax_of = [n](const double* g) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(g[i]));
    return m;
  };
  double gm = gmax_of(p->grad);
  for (int i = 0; i < n; ++i) counts[i] = std::fabs(p->grad[i]) > gm * kEps ? 1 : 0;
  std::copy(p->grad, p->grad + n, g0);
  auto at = [](int r, int c) { return r * (r + 1) / 2 + c; };
  for (int i = 0; i < n; ++i) {
    const double xi = p->x[i];
    p->x[i] = xi + h;
    const bool ok = p->objfn(p) == 0 && p->gradfn(p) == 0;
    p->x[i] = xi;
    if (!ok) return -1;
    const double fi = p->f;
    const double* g = p->grad;
    gm = gmax_of(g);
    for (int k = 0; k < n; ++k) {
      const double a = std::fabs(g[k]), b = std::fabs(g0[k]);
      if (a > gm * kEps || (a + b > kDblMin && std::fabs(a - b) > (a + b) * kEps)) ++counts[k];
      const double D = (g[k] - g0[k]) / h;
      if (k < i)
        M[at(i, k)] -= D;
      else
        M[at(k, i)] = D;
    }
    M[at(i, i)] = 0.0;
    test[i] = 2.0 * (g0[i] - (fi - f0) / h) / h + (g[i] - g0[i]) / h;
  }
  const int nt = n * (n + 1) / 2;
  for (int j = 0; j < nt; ++j) M[j] = std::fabs(M[j]);
  int zero = 0;
  for (int i = 0; i < n; ++i) zero += counts[i] == 0;
  return zero;
}

int znlpchg(NlpProblem* p, int, double* Mcaller) {
  const int n = p->n, nt = n * (n + 1) / 2;
  p->phase = kNlpPhaseCheck;
  std::vector<double> xold(p->x, p->x + n);
  const double f0 = p->f;
  std::vector<double> Mown;
  double* M = Mcaller;
  if (M == nullptr) {
    Mown.assign(static_cast<size_t>(nt), 0.0);
    M = Mown.data();
  }
  std::vector<int32_t> counts(static_cast<size_t>(n), 0);
  std::vector<double> g0(static_cast<size_t>(n)), test(static_cast<size_t>(n));
  const int r = znlpgrdchk(p, counts.data(), M, g0.data(), test.data());
  if (p->pgrad != nullptr) std::copy(test.begin(), test.end(), p->pgrad);
  if (r < 0) {
    xpmlog(549, 261);
  } else {
    if (r > 0)
      for (int i = 0; i < n; ++i) {
        if (counts[i] != 0) continue;
        char name[40];
        if (p->parmnamelen > 0 && p->parmnames != nullptr) {
          const int len = std::min<int>(p->parmnames[i].len, 32);
          std::memcpy(name, p->parmnames[i].name, static_cast<size_t>(len));
          name[len] = '\0';
        } else {
          std::snprintf(name, sizeof name, "X%d", i + 1);
        }
        xpmlog(549, 262, name);
      }
    if (p->print != 0.0 && p->otb != nullptr) {
      ptstvec(p, test.data());
      dishdif(p, M, nt);
    }
  }
  std::copy(xold.begin(), xold.end(), p->x);
  int rc = p->objfn(p);
  if (rc == 0) rc = p->gradfn(p);
  if (std::fabs(p->f - f0) / (0.5 * (std::fabs(f0) + std::fabs(p->f)) + 1.0) > 1.110223024625157e-12)
    xpmlog(549, 49);
  return rc;
}

}  // extern "C"
