// Clean-up of the linear constraints before the first driver call: repeated
// constraints are deleted, equal bounds fix their parameters, and equality
// constraints that depend on earlier ones (within the free parameters) are
// deleted. Deleted constraints are logged.
#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

double tol_of(double v) { return std::max(std::fabs(v) * kStepFloor, 2.2250738585072018e-307); }

// Moves the kept rows up over the deleted ones (dense or compressed
// storage, right-hand sides with them) and lowers the counts.
void compress(NlpProblem* p, int sparse, int* cols, int* rowends, double* A, const std::vector<char>& del) {
  const int n = p->n, old = p->nlc;
  int kept = 0, pos = 0, start = 0;
  int deleted = 0, deleq = 0;
  for (int i = 0; i < old; ++i) {
    const int end = sparse != 0 ? rowends[i] : 0;
    if (del[i]) {
      ++deleted;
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

}  // namespace

extern "C" int znlpldc(NlpProblem* p, int method, int sparse, int* cols, int* rowends, double* A) {
  if (p->lincon == 0) return 0;
  const int n = p->n, m = p->nlc;
  std::vector<double> rows(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i) p->lcrowfn(p->lswork, i, &rows[static_cast<size_t>(i) * n]);
  auto row = [&](int i) { return &rows[static_cast<size_t>(i) * n]; };
  // 1. Repeated constraints.
  std::vector<char> del(static_cast<size_t>(m), 0);
  int repeats = 0;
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
    compress(p, sparse, cols, rowends, A, del);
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
      if (u < l) u = l;
      p->bstat[i] = 0;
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
    std::vector<char> dep(static_cast<size_t>(mnow), 0);
    std::vector<std::vector<double>> basis;
    double biggest = kDblMin;
    int count = 0;
    for (int i = 0; i < me; ++i) {
      std::vector<double> w(static_cast<size_t>(nfree));
      for (int k = 0; k < nfree; ++k) w[k] = rows[static_cast<size_t>(i) * n + p->freeidx[k]];
      double norm0 = 0.0;
      for (double v : w) norm0 += v * v;
      norm0 = std::sqrt(norm0);
      if (method != 1 && norm0 > 0.0)
        for (double& v : w) v /= norm0;
      for (int pass = 0; pass < 2; ++pass)
        for (const auto& b : basis) {
          double s = 0.0;
          for (int k = 0; k < nfree; ++k) s += b[k] * w[k];
          for (int k = 0; k < nfree; ++k) w[k] -= s * b[k];
        }
      double r = 0.0;
      for (double v : w) r += v * v;
      r = std::sqrt(r);
      const double thr = method == 1 ? biggest * p->lcsingular : std::max(kDblMin, p->lcsingular);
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
      compress(p, sparse, cols, rowends, A, dep);
    }
  }
  return 0;
}
