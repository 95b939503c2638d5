// The detailed gradient test of the start pass: every parameter moves in
// turn by a small step in its unit; the gradients there show the parameters
// whose gradient component is identically zero, a per-parameter consistency
// value between the objective and its gradient (the GradTest table) and the
// asymmetry of the gradient's difference Hessian, whose distribution is
// printed as the ResDistr table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/zprlzm.h"
#include "nlp/nlpint.h"
#include "numeric/zreltol.h"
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

// A bin edge that is rounding residue against the bin width w shows as 0.
double zero_small(double v, double w) { return znegligible(v, w, kZeroEdge) ? 0.0 : v; }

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
    edge = zero_small(edge + w, w);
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
  zmsgsav(549, 257, bar, 3);
  const bool ok = otb::column(t, kOtbDouble, "LowerB", &lo) && otb::column(t, kOtbCharRef, "Dash", dash, 1) &&
                  otb::column(t, kOtbDouble, "UpperB", &up) && otb::column(t, kOtbCount, "Number", &num) &&
                  otb::column(t, kOtbDouble, "Pct", &pct) && otb::column(t, kOtbCharRef, "Bar", bar, 3) &&
                  otb::column(t, kOtbCount, "Cast", &cast);
  void* opened = ok ? otb::open(p->otb, t, "Base.NLP.ResDistr") : nullptr;
  if (opened == nullptr) return;
  double prev = start;
  for (long b = 0; b < nb; ++b) {
    lo = zero_small(prev, w);
    up = zero_small(lo + w, w);
    prev = up;
    num = count[b];
    pct = 100.0 * count[b] / nt;
    cast = count[b] / u;
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

// Ascending Shell sort with halving gaps.
void rsort(int count, double* a) {
  for (int gap = count / 2; gap > 0; gap /= 2)
    for (int i = gap; i < count; ++i)
      for (int j = i; j >= gap && a[j - gap] > a[j]; j -= gap) std::swap(a[j - gap], a[j]);
}

std::string parm_label(const NlpProblem* p, int i) {
  if (p->parmnamelen > 0 && p->parmnames != nullptr)
    return std::string(p->parmnames[i].name, static_cast<size_t>(std::min<int>(p->parmnames[i].len, 32)));
  return "X" + std::to_string(i + 1);
}

// The asymmetry matrix with its small entries blanked: the cut keeps at
// least the ten largest entries, and is lowered to the median plus the
// median absolute deviation when that is smaller.
void hdimout(NlpProblem* p, const double* M) {
  const int n = p->n, nt = n * (n + 1) / 2, k = (nt - n) / 2;
  std::vector<double> s(M, M + nt);
  for (double& v : s) v = std::fabs(v);
  rsort(nt, s.data());
  double cut = s[static_cast<size_t>(std::max(nt - 10, k))];
  const double med = s[static_cast<size_t>(k)];
  for (double& v : s) v = std::fabs(v - med);
  rsort(nt, s.data());
  if (med + s[static_cast<size_t>(k)] < cut) cut = med + s[static_cast<size_t>(k)];
  const double miss = missing();
  for (int j = 0; j < nt; ++j) s[j] = (std::fabs(M[j]) >= cut || std::isnan(M[j])) ? M[j] : miss;
  znlppmt(p->otb, "SymDif", 0, n, s.data(), p->parmnamelen > 0 ? p->parmnames : nullptr, 264, 803);
  otb::note(p->otb, otbmsgs(549, 267, cut), 'c');
}

// The largest asymmetries (at most ten, above the square root of the
// machine precision and relative to the largest) with their pairs.
void maxhdif(NlpProblem* p, const double* M) {
  const int n = p->n, nt = n * (n + 1) / 2, K = std::min(nt / 2, 10);
  struct Top {
    double v;
    int r, c;
  };
  std::vector<Top> top;
  for (int r = 0, j = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c, ++j) {
      const double v = M[j];
      size_t at = 0;
      while (at < top.size() && !(std::fabs(top[at].v) < std::fabs(v))) ++at;
      if (at >= static_cast<size_t>(K)) continue;
      top.insert(top.begin() + static_cast<long>(at), Top{v, r, c});
      if (top.size() > static_cast<size_t>(K)) top.pop_back();
    }
  constexpr double kRoot = 1.0536712127723511e-08;
  size_t shown = 0;
  if (!top.empty()) {
    // An entry (r, c) is judged against the size of its unit, the
    // objective's unit over the units of parameters r and c.
    auto negligible = [&](const Top& e) {
      const double unit = objective_unit(p) / (parm_unit(p, e.r) * parm_unit(p, e.c));
      return znegligible(e.v, unit, kRoot) || znegligible(e.v, top[0].v, kRoot);
    };
    while (shown < top.size() && !negligible(top[shown])) ++shown;
  }
  if (shown == 0) return;
  size_t w = 6;
  for (size_t i = 0; i < shown; ++i)
    w = std::max({w, parm_label(p, top[i].r).size(), parm_label(p, top[i].c).size()});
  const size_t lw = 2 * w + 1;
  std::string labels(lw * shown, ' ');
  std::vector<double> vals(shown);
  for (size_t i = 0; i < shown; ++i) {
    const std::string a = parm_label(p, top[i].r), b = parm_label(p, top[i].c);
    labels.replace(i * lw, a.size(), a);
    labels[i * lw + w] = ',';
    labels.replace(i * lw + w + 1, b.size(), b);
    vals[i] = top[i].v;
  }
  const int cols = static_cast<int>(shown), width = static_cast<int>(lw);
  OtbArgument a[] = {otb_address(339, kOtbHandle, otbtxt("Base.NLP.SymDifRO", -1)),
                     otb_address(138, kOtbHandle, otbtxt("SymDifRO", -1)),
                     otb_address(267, kOtbHandle, otbmsgs(549, 265, cols)),
                     otb_address(296, kOtbHandle, otbmsg(549, 729)),
                     otb_address(389, kOtbDoubles, vals.data()),
                     otb_int(390, 1),
                     otb_int(391, cols),
                     otb_address(399, kOtbCharRef, labels.data()),
                     otb_int(400, width),
                     otb_int(401, width),
                     otb_string(105, "rb", 2),
                     otb_int(278, 0)};
  const int rc = wobmth(p->otb, nullptr, kOtbMatrix, 12, a);
  if (rc < 0) xprrlog(0, rc);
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
  // The step of parameter i is the same small share of its unit for every
  // parameter, so that the point moved to, the differences and the tests
  // are the same in whatever units the parameters are measured (each test
  // and asymmetry then changes with the units as the second derivative it
  // approximates does).
  const double eta = std::cbrt(3.0 * znlpmaceps(1.0));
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
    const double h = eta * parm_unit(p, i);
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
      hdimout(p, M);
      maxhdif(p, M);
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
