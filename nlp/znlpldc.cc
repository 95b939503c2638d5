// Clean-up of the linear constraints before the first driver call: repeated
// constraints are deleted, equal bounds fix their parameters, and equality
// constraints that depend on earlier ones (within the free parameters) are
// deleted. Deleted constraints are logged.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"

using namespace nlp;

namespace {

// The tolerance scales with the magnitude of v, and the tiny floor keeps it positive when v is
// zero, so a coefficient of exactly 0 still matches another 0 or a denormal.
double tol_of(double v) { return std::max(std::fabs(v) * kStepFloor, 2.2250738585072018e-307); }

// Moves the kept rows up over the deleted ones (dense or compressed
// storage, right-hand sides with them) and lowers the counts.
void compress(NlpProblem* p, int sparse, int* cols, int* rowends, double* A, const std::vector<char>& del) {
  const int n = p->n, old = p->nlc;
  int kept = 0, pos = 0, start = 0;
  int deleted = 0, deleq = 0;
  for (int i = 0; i < old; ++i) {
    // The old row end must be read before rowends[kept] is written, because kept can equal i; it
    // is carried into start as the beginning of the next row.
    const int end = sparse != 0 ? rowends[i] : 0;
    if (del[i]) {
      ++deleted;
      // Equalities occupy the first nlceq rows, so the old index alone tells which count a deleted
      // row belongs to. The counts are lowered only after the loop, which keeps this test valid.
      if (i < p->nlceq) ++deleq;
    } else {
      if (sparse != 0) {
        for (int k = start; k < end; ++k, ++pos) cols[pos] = cols[k], A[pos] = A[k];
        rowends[kept] = pos;
      } else if (A != nullptr && kept != i) {
        std::memmove(A + static_cast<size_t>(kept) * n, A + static_cast<size_t>(i) * n, sizeof(double) * static_cast<size_t>(n));
      }
      p->lcrhs[kept] = p->lcrhs[i];
      ++kept;
    }
    start = end;
  }
  p->nlc -= deleted, p->nlc2 -= deleted;
  p->nlceq -= deleq, p->nlceq2 -= deleq;
  if (kept != old - deleted) xexit(9999, 0);
}

// The deleted constraints (rows of n doubles, right-hand sides, equality
// flags) as the LinConDel table: each written so that most of its terms
// read positive; title 53 repeated, 54 dependent equalities.
void pricon(NlpProblem* p, int title, const std::vector<const double*>& rows, const std::vector<double>& rhs,
            const std::vector<char>& eq) {
  if (p->otb == nullptr || rows.empty()) return;
  const int n = p->n;
  // The table has one group of four columns per term of the longest row, and the name field is as
  // wide as the longest name in use, with a minimum of 8.
  int wide = 0, w = 8;
  for (const double* a : rows) {
    int c = 0;
    for (int j = 0; j < n; ++j)
      if (std::fabs(a[j]) > kDblMin) {
        ++c;
        if (p->parmnamelen > 0 && p->parmnames != nullptr) w = std::max<int>(w, p->parmnames[j].len);
      }
    wide = std::max(wide, c);
  }
  const char* path = "Base.NLP.LinConDel";
  void* t = otb::create(p->otb, "LinConDel", otbmsg(549, 714), path);
  if (t == nullptr || !otb::variable(t, "TitleText", title)) return;
  const size_t P = static_cast<size_t>(wide);
  // The columns are bound to the addresses of these buffers, and each row is passed on by
  // refilling them, so the vectors must not be resized once binding has begun.
  double left = 0;
  char rel[4];
  std::vector<char> sign(3 * P), ast(3 * P), pname(static_cast<size_t>(w) * P);
  std::vector<double> coef(P);
  bool ok = otb::column(t, kOtbDouble, "Left", &left) && otb::column(t, kOtbCharRef, "Relation", rel, 4);
  for (size_t k = 0; k < P && ok; ++k) {
    const std::string j = std::to_string(k + 1);
    ok = otb::column_t(t, kOtbCharRef, ("C1_" + j).c_str(), "Sign", &sign[3 * k], 3) &&
         otb::column_t(t, kOtbDouble, ("C2_" + j).c_str(), "Coefficient", &coef[k]) &&
         otb::column_t(t, kOtbCharRef, ("C3_" + j).c_str(), "Asterisk", &ast[3 * k], 3) &&
         otb::column_t(t, kOtbCharRef, ("C4_" + j).c_str(), "Parameter", &pname[static_cast<size_t>(w) * k], w);
  }
  void* opened = ok ? otb::open(p->otb, t, path) : nullptr;
  if (opened == nullptr) return;
  const double blank = qor_missing_value('_');
  for (size_t r = 0; r < rows.size(); ++r) {
    const double* a = rows[r];
    const double b = rhs[r];
    // Every nonzero coefficient and the right-hand side cast one vote by sign; a negative total
    // flips the whole row. For -x1 - x2 >= -3 the total is -3, so the row is written as 3 >= x1 +
    // x2. The right-hand side is printed on the left, which is why an unflipped inequality reads
    // <=.
    int cnt = b > kDblMin ? 1 : (b < -kDblMin ? -1 : 0);
    for (int j = 0; j < n; ++j)
      if (std::fabs(a[j]) > kDblMin) cnt += a[j] > 0.0 ? 1 : -1;
    const double s = cnt < 0 ? -1.0 : 1.0;
    left = s * b;
    std::memcpy(rel, eq[r] ? " == " : (cnt >= 0 ? " <= " : " >= "), 4);
    size_t k = 0;
    for (int j = 0; j < n; ++j) {
      if (!(std::fabs(a[j]) > kDblMin)) continue;
      if (k >= P) xexit(9999, 0);
      std::memcpy(&sign[3 * k], s * a[j] < 0.0 ? " - " : " + ", 3);
      coef[k] = std::fabs(a[j]);
      std::memcpy(&ast[3 * k], " * ", 3);
      char* f = &pname[static_cast<size_t>(w) * k];
      std::memset(f, ' ', static_cast<size_t>(w));
      if (p->parmnamelen > 0 && p->parmnames != nullptr) {
        std::memcpy(f, p->parmnames[j].name, static_cast<size_t>(std::min<int>(p->parmnames[j].len, w)));
      } else {
        const std::string x = "X" + std::to_string(j + 1);
        std::memcpy(f, x.data(), std::min<size_t>(x.size(), static_cast<size_t>(w)));
      }
      ++k;
    }
    // Shorter rows must blank their unused groups, as the buffers still hold the terms of the row
    // before.
    for (; k < P; ++k) {
      std::memset(&sign[3 * k], ' ', 3);
      coef[k] = blank;
      std::memset(&ast[3 * k], ' ', 3);
      std::memset(&pname[static_cast<size_t>(w) * k], ' ', static_cast<size_t>(w));
    }
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

}  // namespace

// Decisions are made on a dense copy of all rows fetched through lcrowfn, while compress edits the
// caller's storage, so both must be compacted alike after each deletion. Repeats go first, then
// the bounds determine the free parameters, which the dependency test needs. When lincon is zero
// the function returns at once, leaving bounds, bstat and freeidx untouched.
extern "C" int znlpldc(NlpProblem* p, int method, int sparse, int* cols, int* rowends, double* A) {
  if (p->lincon == 0) return 0;
  const int n = p->n, m = p->nlc;
  std::vector<double> rows(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i) p->lcrowfn(p->lswork, i, &rows[static_cast<size_t>(i) * n]);
  auto row = [&](int i) { return &rows[static_cast<size_t>(i) * n]; };
  // 1. Repeated constraints.
  std::vector<char> del(static_cast<size_t>(m), 0);
  int repeats = 0;
  // The earlier row of a pair survives. As equalities come first, an inequality that repeats an
  // equality is the one dropped, and the equality already implies it. Multiples do not match: 2x
  // >= 4 is not a repeat of x >= 2.
  for (int i = 0; i < m; ++i) {
    if (del[i]) continue;
    for (int k = i + 1; k < m; ++k) {
      if (del[k] || std::fabs(p->lcrhs[k] - p->lcrhs[i]) > tol_of(p->lcrhs[i])) continue;
      bool same = true;
      for (int j = 0; j < n && same; ++j) same = std::fabs(row(k)[j] - row(i)[j]) <= tol_of(row(i)[j]);
      if (same) del[k] = 1, ++repeats;
    }
  }
  if (p->lcmark != nullptr)
    for (int i = 0; i < m; ++i) p->lcmark[i] = del[i] ? -1 : 0;
  if (repeats > 0) {
    xpmlog(549, 50, repeats);
    if (p->print > 2.0) {
      std::vector<const double*> r;
      std::vector<double> b;
      std::vector<char> e;
      // This list has to be gathered before compress, which overwrites lcrhs and lowers nlceq.
      for (int i = 0; i < m; ++i)
        if (del[i]) r.push_back(row(i)), b.push_back(p->lcrhs[i]), e.push_back(i < p->nlceq);
      pricon(p, 53, r, b, e);
    }
    compress(p, sparse, cols, rowends, A, del);
    // The dense copy is compacted as well, so that row i again belongs to lcrhs[i] in the
    // dependency step.
    std::vector<double> kept;
    for (int i = 0; i < m; ++i)
      if (!del[i]) kept.insert(kept.end(), row(i), row(i) + n);
    rows.swap(kept);
  }
  // 2. Free-parameter index and bounds: equal bounds fix a parameter.
  int front = 0, back = n - 1;
  for (int i = 0; i < n; ++i) {
    bool fixed = false;
    if (p->bounds != 0) {
      double& l = p->lower[i];
      double& u = p->upper[i];
      // An upper bound below the lower one is raised to it, so the parameter ends up fixed at the
      // lower bound.
      if (u < l) u = l;
      p->bstat[i] = 0;
      // The gap allowed is relative to |l| + 1: with l = 1 and lceps = 1e-8, any u up to 1 + 2e-8
      // fixes the parameter. Infinite bounds never do.
      if (l > -kDblMax && u < kDblMax && u <= l + (std::fabs(l) + 1.0) * p->lceps) {
        u = l;
        p->bstat[i] = 2;
        fixed = true;
      }
    }
    if (fixed)
      p->freeidx[back--] = i;
    else
      p->freeidx[front++] = i;
  }
  // The fixed parameters were placed from the end backwards; keep them in
  // index order.
  std::reverse(p->freeidx + front, p->freeidx + n);
  const int nfree = front;
  // 3. Dependent equalities within the free parameters, by orthogonalising
  // each against the accepted ones (method 1 with the LCSINGULAR threshold
  // relative to the largest accepted norm).
  if (p->nlceq > 0) {
    const int me = p->nlceq, mnow = p->nlc;
    // Sized for all rows, not just the equalities, because compress looks up a flag for every
    // constraint; inequalities keep 0.
    std::vector<char> dep(static_cast<size_t>(mnow), 0);
    std::vector<std::vector<double>> basis;
    double biggest = kDblMin;
    int count = 0;
    for (int i = 0; i < me; ++i) {
      std::vector<double> w(static_cast<size_t>(nfree));
      // Only free columns count, so an equality that involves fixed parameters alone becomes a
      // zero vector and is dropped below.
      for (int k = 0; k < nfree; ++k) w[k] = rows[static_cast<size_t>(i) * n + p->freeidx[k]];
      double norm0 = 0.0;
      for (double v : w) norm0 += v * v;
      norm0 = std::sqrt(norm0);
      // Scaling to unit length makes the remainder r independent of how the row was scaled, so the
      // other methods can compare it with lcsingular directly.
      if (method != 1 && norm0 > 0.0)
        for (double& v : w) v /= norm0;
      // The second pass removes the rounding residue that the first leaves when the row lies
      // almost in the span of the basis.
      for (int pass = 0; pass < 2; ++pass)
        for (const auto& b : basis) {
          double s = 0.0;
          for (int k = 0; k < nfree; ++k) s += b[k] * w[k];
          for (int k = 0; k < nfree; ++k) w[k] -= s * b[k];
        }
      double r = 0.0;
      for (double v : w) r += v * v;
      r = std::sqrt(r);
      // For method 1, a largest accepted remainder of 100 and lcsingular = 1e-8 reject any row
      // whose remainder is at most 1e-6.
      const double thr = method == 1 ? biggest * p->lcsingular : std::max(kDblMin, p->lcsingular);
      // Once the basis has nfree vectors it spans the whole free space, so every later equality is
      // dependent whatever rounding leaves in r.
      if (static_cast<int>(basis.size()) == nfree || r <= thr || r <= kDblMin) {
        dep[i] = 1;
        ++count;
        if (p->lcmark != nullptr) p->lcmark[i] = -1;
        continue;
      }
      if (method == 1) biggest = std::max(biggest, r);
      for (double& v : w) v /= r;
      basis.push_back(std::move(w));
      if (p->lcmark != nullptr) p->lcmark[i] = static_cast<int>(basis.size());
    }
    if (count > 0) {
      xpmlog(549, 51, count);
      if (p->print > 2.0) {
        std::vector<const double*> r;
        std::vector<double> b;
        std::vector<char> e;
        for (int i = 0; i < mnow; ++i)
          if (dep[i]) r.push_back(&rows[static_cast<size_t>(i) * n]), b.push_back(p->lcrhs[i]), e.push_back(1);
        pricon(p, 54, r, b, e);
      }
      compress(p, sparse, cols, rowends, A, dep);
    }
  }
  return 0;
}
