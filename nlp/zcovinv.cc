// Inverse of a symmetric matrix with three singularity tolerances, the
// dependencies among its columns found by sweeping, and the generalized
// inverse by eigenvalue decomposition.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"
#include "numeric/zeigen2.h"
#include "numeric/zududec.h"

using namespace nlp;

namespace {

constexpr double kScaleFloor = 1.491668147e-153;

size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j); }

// Per-row pivot tolerances. The rows of a covariance or a Hessian are in
// the units of their parameters, which differ from row to row (a loading, a
// variance, a rate written with a factor): an absolute tolerance, or one
// relative to the largest diagonal element, would call a row singular only
// because its parameter is measured in small units. Once the matrix is
// scaled to a unit diagonal every row is in the same (no) units, so all
// three tolerances apply there: the absolute one (tol1) and the one
// relative to the largest diagonal element (tol2, against the scaled
// diagonal's 1) become tests relative to the row's own diagonal, as tol3
// is. A matrix that cannot be scaled (a diagonal element at the scale
// floor) is tested in its own units against max(tol1, tol2 dmax,
// tol3 |a_ii|).
void pivot_tols(int n, bool scaled, double tol1, double tol2, double tol3, double dmax,
                const double* sd, double* t) {
  for (int i = 0; i < n; ++i) {
    if (!scaled) {
      const double s2 = sd[i] * sd[i];
      t[i] = tol3 * s2;
      if (t[i] < tol2 * dmax) t[i] = tol2 * dmax;
      if (t[i] < tol1) t[i] = tol1;
    } else {
      t[i] = std::max({tol1, tol2, tol3});
    }
  }
}

void renorm(DetInfo* det) {
  double& m = det->mantissa;
  if (std::fabs(m) <= kDblMin) {
    m = 0.0;
    det->exponent = 1.0;
    return;
  }
  while (std::fabs(m) < 1.0) m *= 10.0, det->exponent -= 1.0;
  while (std::fabs(m) >= 10.0) m *= 0.1, det->exponent += 1.0;
}

// Whether the diagonal element d of a diagonal matrix is near zero. As in
// the packed form, the tolerances apply to the matrix scaled to a unit
// diagonal, where d becomes 1: only an element too small to be scaled is
// tested in its own units, against max(tol1, tol2 dmax).
bool diag_negligible(double d, double tol1, double tol2, double dmax) {
  if (std::sqrt(std::fabs(d)) > kScaleFloor) return std::max(tol1, tol2) >= 1.0;
  return std::fabs(d) <= std::max(tol1, tol2 * dmax);
}

int dodiag_inv(int keep, int n, double tol1, double tol2, double* d, DetInfo* det) {
  double dmax = 0.0;
  for (int i = 0; i < n; ++i) dmax = std::max(dmax, std::fabs(d[i]));
  det->mantissa = 1.0, det->exponent = 0.0;
  det->positive = det->negative = det->negligible = 0.0;
  bool singular = false, zeroed = false;
  for (int i = 0; i < n; ++i) {
    if (diag_negligible(d[i], tol1, tol2, dmax)) {
      det->negligible += 1.0;
      singular = true;
      continue;
    }
    if (d[i] > 0.0)
      det->positive += 1.0;
    else
      det->negative += 1.0;
    if (!singular && !zeroed) {
      det->mantissa *= d[i];
      renorm(det);
      zeroed = det->mantissa == 0.0;
    }
  }
  if (singular) {
    det->mantissa = 0.0, det->exponent = 0.0;
    return -1;
  }
  if (keep == 0)
    for (int i = 0; i < n; ++i) d[i] = 1.0 / d[i];
  return 0;
}

// Writes one left-aligned note line with a text handle; false when refused.
bool note_text(void* otb, void* text) { return nlp::otb::note(otb, text, 'l'); }

}  // namespace

extern "C" int zcovinv(int keep, int form, int n, double tol1, double tol2, double tol3, double* a,
                       DetInfo* det, double* sd, double* tol, int* ipvt) {
  if (n < 1) return 0;
  if (form == 2) return dodiag_inv(keep, n, tol1, tol2, a, det);
  double dmax = 0.0, sdmin = kDblMax, lam = 0.0;
  for (int i = 0; i < n; ++i) {
    const double aii = std::fabs(a[pk(i, i)]);
    sd[i] = std::sqrt(aii);
    dmax = std::max(dmax, aii);
    sdmin = std::min(sdmin, sd[i]);
    if (sd[i] > 2.2250738585072018e-307) lam += 2.0 * std::log10(sd[i]);
  }
  const bool scaled = sdmin > kScaleFloor;
  if (scaled)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) a[pk(i, j)] /= sd[i] * sd[j];
  // sd and tol may share storage when only the pivots are counted: the
  // tolerances then overwrite the scales, which keep 0 still needs.
  std::vector<double> sdcopy;
  if (sd == tol) sdcopy.assign(sd, sd + n);
  pivot_tols(n, scaled, tol1, tol2, tol3, dmax, sd, tol);
  zudude2(n, tol, det, a, ipvt);
  if (scaled && det->mantissa != 0.0) det->exponent += lam;
  if (keep == 0) {
    std::vector<double> work(static_cast<size_t>(n));
    if (zuduinv(n, a, ipvt, work.data()) != 0 && det->negligible == 0.0) return -1;
    const double* s = sdcopy.empty() ? sd : sdcopy.data();
    if (scaled)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) a[pk(i, j)] /= s[i] * s[j];
  }
  return scaled ? 1 : 0;
}

namespace {

void name_of(const NlpParmName* names, int i, char* buf, int* len) {
  if (names != nullptr && names[i].len > 0) {
    *len = std::min<int>(names[i].len, 32);
    std::memcpy(buf, names[i].name, static_cast<size_t>(*len));
  } else {
    *len = std::snprintf(buf, 40, "X%d", i + 1);
  }
}

// The report of the dependencies: each dependent parameter as a linear
// equation in the independent ones (table LinDep), notes for near-zero ones.
void lidprit(int n, int count, const char* status, const NlpParmName* names, const double* x,
             const double* sd, const double* a, double* w, void* otb) {
  if (!note_text(otb, otbmsg(549, 340))) return;
  const int nind = n - count;
  std::vector<std::vector<int>> sig(static_cast<size_t>(n));
  std::vector<double> constant(static_cast<size_t>(n), 0.0);
  std::vector<double> coef(static_cast<size_t>(n) * n, 0.0);
  int K = 0, W = 8;
  char buf[40];
  int len;
  for (int i = 0; i < n; ++i) {
    if (status[i] != '0') continue;
    double c = x != nullptr ? x[i] : 0.0;
    for (int j = 0; j < n; ++j) {
      w[j] = 0.0;
      if (status[j] == '0') continue;
      w[j] = j < i ? a[pk(i, j)] : -a[pk(j, i)];
      if (x != nullptr) c -= w[j] * x[j];
    }
    double size = std::max(1.0, std::fabs(c));
    for (int j = 0; j < n; ++j)
      if (status[j] != '0') size += std::fabs(w[j]);
    for (int j = 0; j < n; ++j) {
      coef[static_cast<size_t>(i) * n + j] = w[j];
      if (status[j] != '0' && nind > 0 && std::fabs(w[j]) >= (kSqrtEps / nind) * size)
        sig[i].push_back(j);
    }
    constant[i] = c;
    K = std::max<int>(K, static_cast<int>(sig[i].size()));
    name_of(names, i, buf, &len);
    W = std::max(W, len);
    for (int j : sig[i]) {
      name_of(names, j, buf, &len);
      W = std::max(W, len);
    }
  }
  if (K > 0 && otb != nullptr) {
    if (!note_text(otb, otbmsg(549, 206))) return;
    // One table: Variable, Equal, Constant, then K groups of Sign,
    // Coefficient, Asterisk, Parameter.
    const char* path = "Base.NLP.LinDep";
    void* table = nlp::otb::create(otb, "LinDep", otbmsg(549, 701), path);
    if (table == nullptr) return;
    std::vector<char> var(static_cast<size_t>(W)), eq(3), sign(3 * static_cast<size_t>(K)),
        ast(3 * static_cast<size_t>(K)), par(static_cast<size_t>(W) * K);
    double cons = 0.0;
    std::vector<double> cf(static_cast<size_t>(K));
    using nlp::otb::column;
    bool ok = column(table, kOtbCharRef, "Variable", var.data(), W) &&
              column(table, kOtbCharRef, "Equal", eq.data(), 3) &&
              column(table, kOtbDouble, "Constant", &cons);
    for (int g = 0; g < K && ok; ++g)
      ok = column(table, kOtbCharRef, "Sign", &sign[3 * g], 3) &&
           column(table, kOtbDouble, "Coefficient", &cf[g]) &&
           column(table, kOtbCharRef, "Asterisk", &ast[3 * g], 3) &&
           column(table, kOtbCharRef, "Parameter", &par[W * g], W);
    void* opened = ok ? nlp::otb::open(otb, table, path) : nullptr;
    ok = opened != nullptr;
    const double miss = missing();
    for (int i = 0; i < n && ok; ++i) {
      if (status[i] != '0' || sig[i].empty()) continue;
      std::fill(var.begin(), var.end(), ' ');
      name_of(names, i, buf, &len);
      std::memcpy(var.data(), buf, static_cast<size_t>(len));
      std::memcpy(eq.data(), " = ", 3);
      cons = constant[i];
      for (int g = 0; g < K; ++g) {
        std::memset(&sign[3 * g], ' ', 3);
        std::memset(&ast[3 * g], ' ', 3);
        std::memset(&par[W * g], ' ', static_cast<size_t>(W));
        cf[g] = miss;
        if (g < static_cast<int>(sig[i].size())) {
          const int j = sig[i][g];
          const double wj = coef[static_cast<size_t>(i) * n + j];
          std::memcpy(&sign[3 * g], wj < 0.0 ? " - " : " + ", 3);
          cf[g] = std::fabs(wj);
          std::memcpy(&ast[3 * g], " * ", 3);
          name_of(names, j, buf, &len);
          std::memcpy(&par[W * g], buf, static_cast<size_t>(len));
        }
      }
      ok = nlp::otb::row(table);
    }
    if (opened != nullptr) ok = nlp::otb::close(otb, table, opened) && ok;
    if (!ok) return;
  }
  for (int i = 0; i < n; ++i) {
    // A dependent parameter without an equation in the table (no
    // information of its own) is named in a note.
    if (status[i] != '0' || !sig[i].empty()) continue;
    name_of(names, i, buf, &len);
    if (!note_text(otb, otbmsgs(549, 204, len, buf))) return;
  }
}

}  // namespace

extern "C" int zcovlid(int print, int form, int n, double tol1, double tol2, double tol3,
                       const NlpParmName* names, const double* x, double* a, double* ref,
                       double* sd, double* t, char* status, void* otb) {
  if (n < 1) return 0;
  if (form == 2) {
    double dmax = 0.0;
    for (int i = 0; i < n; ++i) dmax = std::max(dmax, std::fabs(a[i]));
    int count = 0;
    for (int i = 0; i < n; ++i) {
      if (diag_negligible(a[i], tol1, tol2, dmax)) {
        status[i] = '0';
        a[i] = 0.0;
        ++count;
      } else {
        status[i] = '1';
        a[i] = 1.0 / a[i];
      }
    }
    if (print != 0 && count > 0 && note_text(otb, otbmsg(549, 340))) {
      char buf[40];
      int len;
      for (int i = 0; i < n; ++i)
        if (status[i] == '0') {
          name_of(names, i, buf, &len);
          if (!note_text(otb, otbmsgs(549, 204, len, buf))) break;
        }
    }
    return count;
  }
  for (int i = 0; i < n; ++i) status[i] = '0';
  double dmax = 0.0, sdmin = kDblMax;
  for (int i = 0; i < n; ++i) {
    const double aii = std::fabs(a[pk(i, i)]);
    dmax = std::max(dmax, aii);
    sd[i] = std::sqrt(aii);
    sdmin = std::min(sdmin, sd[i]);
  }
  if (dmax <= 1.491668147e-154) {
    xpmlog(549, 205);
    if (print != 0 && !note_text(otb, otbmsg(549, 205))) return 0;
    std::fill(a, a + pk(n - 1, n - 1) + 1, 0.0);
    return 0;
  }
  const bool scaled = sdmin > kScaleFloor;
  if (scaled) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < i; ++j) a[pk(i, j)] /= sd[i] * sd[j];
      a[pk(i, i)] = 1.0;
    }
  }
  pivot_tols(n, scaled, tol1, tol2, tol3, dmax, sd, t);
  for (;;) {
    int best = -1;
    for (int k = 0; k < n; ++k)
      if (status[k] == '0' && a[pk(k, k)] > t[k] && (best < 0 || a[pk(k, k)] > a[pk(best, best)]))
        best = k;
    if (best < 0) break;
    if (zsweep(a, best, n, status, ref, -kDblMin) == 0) break;
  }
  int count = 0;
  for (int i = 0; i < n; ++i) count += status[i] == '0';
  if (print != 0) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const bool zi = status[i] == '0', zj = status[j] == '0';
        if (zi && zj)
          a[pk(i, j)] = 0.0;
        else if (scaled && zi != zj)
          a[pk(i, j)] *= zi ? sd[i] / sd[j] : sd[j] / sd[i];
      }
    if (count > 0 && count < n) lidprit(n, count, status, names, x, sd, a, ref, otb);
  } else if (scaled) {
    // The swept block is the inverse of the swept part in scaled units;
    // bring it to the matrix's own units so that the result serves as a
    // generalized inverse of the matrix given.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        if (status[i] != '0' && status[j] != '0') a[pk(i, j)] /= sd[i] * sd[j];
  }
  for (int i = 0; i < n; ++i)
    if (status[i] == '0')
      for (int j = 0; j < n; ++j) a[j <= i ? pk(i, j) : pk(j, i)] = 0.0;
  return count;
}

namespace {

// The zero rule of the eigenvalues; writes g_i = 0 or 1/lambda_i.
int evzero(int n, int r, double tol, const double* lam, double* g) {
  int count = 0;
  std::vector<char> zero(static_cast<size_t>(n), 0);
  if (!is_missing(tol)) {
    const double t = std::max(tol, 2.2250738585072018e-307);
    for (int i = 0; i < n; ++i)
      if (std::fabs(lam[i]) <= t) zero[i] = 1, ++count;
  } else if (r >= 1) {
    int s = 0;
    for (int i = 1; i < n; ++i)
      if (std::fabs(lam[i]) <= std::fabs(lam[s])) s = i;
    int lo = s, hi = s;
    for (int k = 1; k < std::min(r, n); ++k) {
      if (lo == 0)
        ++hi;
      else if (hi == n - 1)
        --lo;
      else if (std::fabs(lam[lo - 1]) <= std::fabs(lam[hi + 1]))
        --lo;
      else
        ++hi;
    }
    for (int i = lo; i <= hi; ++i) zero[i] = 1, ++count;
    for (int i = 0; i < n; ++i)
      if (!zero[i] && lam[i] == 0.0) zero[i] = 1, ++count;
  } else {
    for (int i = 0; i < n; ++i)
      if (lam[i] == 0.0) zero[i] = 1;
  }
  for (int i = 0; i < n; ++i) g[i] = zero[i] ? 0.0 : 1.0 / lam[i];
  return count;
}

// The eigenvalue table with the zeroed ones marked.
void evprit(int n, int count, double tol, const double* lam, const double* g, void* otb) {
  if (otb == nullptr) return;
  const char* path = "Base.NLP.Eigenvalues";
  void* table = nlp::otb::create(otb, "Eigenvalues", otbmsg(549, 700), path);
  if (table == nullptr) return;
  int32_t number = 0;
  char ast[2];
  double value = 0.0;
  const int width = n < 1000 ? 3 : (n <= 9999 ? 4 : 5);
  using nlp::otb::column;
  bool ok = column(table, kOtbInt, "Number", &number, 0, width) &&
            column(table, kOtbCharRef, "Asterisk", ast, 2) &&
            column(table, kOtbDouble, "Eigenvalue", &value);
  void* opened = ok ? nlp::otb::open(otb, table, path) : nullptr;
  ok = opened != nullptr;
  int marked = 0;
  for (int i = 0; i < n && ok; ++i) {
    number = i + 1;
    value = lam[i];
    const bool mark = is_missing(tol) ? g[i] == 0.0 : std::fabs(lam[i]) <= tol;
    marked += mark;
    ast[0] = mark ? '*' : ' ';
    ast[1] = ' ';
    ok = nlp::otb::row(table);
  }
  if (opened != nullptr) ok = nlp::otb::close(otb, table, opened) && ok;
  (void)count;
  if (ok && marked > 0) nlp::otb::note(otb, otbmsgs(549, 202, marked), 'c');
}

}  // namespace

extern "C" int zcovgiv(int print, int form, int n, int r, double tol, double* a, double* d,
                       double* z, double* e, void* otb) {
  if (n < 1) return 0;
  if (form == 2) {
    const int count = evzero(n, r, tol, a, e);
    if (print != 0) evprit(n, count, tol, a, e, otb);
    std::memcpy(a, e, sizeof(double) * static_cast<size_t>(n));
    return count;
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) z[static_cast<size_t>(i) * n + j] = z[static_cast<size_t>(j) * n + i] = a[pk(i, j)];
  ztred2(n, z, d, e);
  if (ztql2(n, z, d, e, 1) != 0) return -1;
  const int count = evzero(n, r, tol, d, e);
  if (print != 0) evprit(n, count, tol, d, e, otb);
  std::memcpy(d, e, sizeof(double) * static_cast<size_t>(n));
  // Row l of z is the eigenvector of eigenvalue l.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int l = 0; l < n; ++l) s += z[static_cast<size_t>(l) * n + i] * d[l] * z[static_cast<size_t>(l) * n + j];
      a[pk(i, j)] = s;
    }
  return count;
}
