// The Jacobian of the residual functions kept column by column in a utility
// file, its products and crossproduct rows; the free-parameter index; the
// Cholesky factors of packed and diagonal matrices.
#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpsllt.h"

using namespace nlp;

namespace {

// Stores the residual Jacobian in a file opened on first use and reads it back for products and
// copies; separately, it orders the parameters and factors the quadratic matrix. znlpjwt must be
// called for j = 0 first, since that call writes the layout word on which the readers depend.
// Readers rewind the file and afterwards restore its position, so they can run between two writes.
// When bounds are active, znlpinc has to fill freeidx before znlpclo uses that order for its
// factor.
constexpr int32_t kEnd = -1;

void* jac_file(NlpProblem* p) {
  if (p->jacfile == nullptr) p->jacfile = jac_open();
  return p->jacfile;
}

int32_t read_layout(void* h) {
  // The layout word sits at offset 0, so after this read the file stands at the first column or
  // row.
  jac_seek(h, 0.0);
  int32_t layout = 0;
  jac_read(h, &layout, 4);
  return layout;
}

// Reads the next column of a layout-0 or layout-1 file at the current
// position into col (nfun values, zero where not stored).
void read_column(void* h, int32_t layout, int m, double* col) {
  if (layout == 1) {
    jac_read(h, col, 8 * static_cast<int64_t>(m));
    return;
  }
  std::fill(col, col + m, 0.0);
  // A sparse column is a run of (row, value) pairs closed by kEnd, which cannot be mistaken for a
  // row because rows are not negative. A row outside 0..m-1 still has its value read, which keeps
  // the file in step, but is dropped.
  for (;;) {
    int32_t row;
    jac_read(h, &row, 4);
    if (row == kEnd) break;
    double v;
    jac_read(h, &v, 8);
    if (row >= 0 && row < m) col[row] = v;
  }
}

}  // namespace

extern "C" {

void znlpjwt(NlpProblem* p, int layout, int j, int stride, const double* col) {
  void* h = jac_file(p);
  const int m = p->nfun;
  // Starting again at j = 0 overwrites from the beginning. For later calls j is not used to
  // position the file, so columns must arrive in ascending order without gaps.
  if (j == 0) {
    jac_seek(h, 0.0);
    const int32_t w = layout;
    jac_write(h, &w, 4);
  }
  // Each column goes to the file in one write (element by element, the
  // file service's per-call cost outweighed the data).
  if (layout == 1) {
    if (stride == 1) {
      jac_write(h, col, 8 * static_cast<int64_t>(m));
      return;
    }
    std::vector<double> buf(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) buf[static_cast<size_t>(i)] = col[i * stride];
    jac_write(h, buf.data(), 8 * static_cast<int64_t>(m));
    return;
  }
  // Here col holds one row of n values, and stride is ignored.
  if (layout == 2) {
    jac_write(h, col, 8 * static_cast<int64_t>(p->n));
    return;
  }
  // Missing values are left out of the maximum so that they cannot distort the drop threshold;
  // further down they are stored as zeros, that is, not at all.
  double big = 0.0;
  for (int i = 0; i < m; ++i) {
    const double v = col[i * stride];
    if (!is_missing(v)) big = std::max(big, std::fabs(v));
  }
  // The kDblMin floor covers a column of zeros: nothing exceeds it and only the 4-byte end marker
  // is written.
  const double thr = std::max(big * kStepFloor, kDblMin);
  std::vector<char> buf;
  // Room for the worst case: 12 bytes for each row and 4 for the marker.
  buf.reserve(12 * static_cast<size_t>(m) + 4);
  auto put = [&buf](const void* v, size_t k) {
    const char* c = static_cast<const char*>(v);
    buf.insert(buf.end(), c, c + k);
  };
  for (int i = 0; i < m; ++i) {
    double v = col[i * stride];
    if (is_missing(v)) v = 0.0;
    if (std::fabs(v) > thr) {
      const int32_t row = i;
      put(&row, 4);
      put(&v, 8);
    }
  }
  put(&kEnd, 4);
  jac_write(h, buf.data(), static_cast<int64_t>(buf.size()));
}

void znlpjve(NlpProblem* p, const double* v, double* out) {
  void* h = jac_file(p);
  const int m = p->nfun, n = p->n;
  // The position must be taken before read_layout moves it; a writer may still be appending there.
  const double end = jac_tell(h);
  const int32_t layout = read_layout(h);
  // The buffer holds either a row of n values or a column of m.
  std::vector<double> buf(static_cast<size_t>(std::max(m, n)));
  if (layout == 2) {
    for (int i = 0; i < m; ++i) {
      jac_read(h, buf.data(), 8 * static_cast<int64_t>(n));
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += buf[j] * v[j];
      out[i] = s;
    }
  } else {
    // Columns are accumulated into out as they arrive, so one pass over the file is enough.
    std::fill(out, out + m, 0.0);
    for (int j = 0; j < n; ++j) {
      read_column(h, layout, m, buf.data());
      for (int i = 0; i < m; ++i) out[i] += buf[i] * v[j];
    }
  }
  jac_seek(h, end);
}

int znlpjdt(NlpProblem* p, int j, const double* fvals, const double* colj, double* out) {
  void* h = jac_file(p);
  const int m = p->nfun;
  const double end = jac_tell(h);
  const int32_t layout = read_layout(h);
  // The loop below needs whole columns, which a file stored by rows cannot deliver sequentially.
  if (layout == 2) xexit(9999, 0);
  std::vector<double> col(static_cast<size_t>(m));
  int rc = 0;
  // Column j itself is read too, so it must already be in the file.
  for (int k = 0; k <= j && rc == 0; ++k) {
    read_column(h, layout, m, col.data());
    double s = 0.0;
    for (int i = 0; i < m; ++i) {
      // Only the sparse layout skips zeros; in the dense one every element goes through hupd.
      if (layout == 0 && col[i] == 0.0) continue;
      // A failure ends both loops with out[k] partly summed and later elements untouched, yet the
      // file position is still restored.
      if (hupd(p, &s, fvals[i], col[i], colj[i], false) != 0) {
        rc = -1;
        break;
      }
    }
    out[k] = s;
  }
  jac_seek(h, end);
  return rc;
}

void znlpjrd(NlpProblem* p, double* J) {
  void* h = jac_file(p);
  const int m = p->nfun, n = p->n;
  const double end = jac_tell(h);
  const int32_t layout = read_layout(h);
  if (layout == 2) {
    // Layout 2 has the same row order as J, so the whole matrix is read at once.
    jac_read(h, J, 8 * static_cast<int64_t>(m) * n);
  } else {
    std::vector<double> col(static_cast<size_t>(m));
    for (int j = 0; j < n; ++j) {
      read_column(h, layout, m, col.data());
      for (int i = 0; i < m; ++i) J[static_cast<size_t>(i) * n + j] = col[i];
    }
  }
  jac_seek(h, end);
}

}  // extern "C"

namespace nlp {

void jac_columns(NlpProblem* p, double* cols) {
  void* h = jac_file(p);
  const int m = p->nfun, n = p->n;
  const double end = jac_tell(h);
  const int32_t layout = read_layout(h);
  if (layout == 2) {
    std::vector<double> row(static_cast<size_t>(n));
    for (int i = 0; i < m; ++i) {
      jac_read(h, row.data(), 8 * static_cast<int64_t>(n));
      // Transposes into column order: element (i, j) goes to j * m + i, the opposite of znlpjrd.
      for (int j = 0; j < n; ++j) cols[static_cast<size_t>(j) * m + i] = row[static_cast<size_t>(j)];
    }
  } else {
    for (int j = 0; j < n; ++j) read_column(h, layout, m, cols + static_cast<size_t>(j) * m);
  }
  jac_seek(h, end);
}

}  // namespace nlp

extern "C" {

int znlpinc(NlpProblem* p, int callhook) {
  const int n = p->n;
  int* fi = p->freeidx;
  if (p->utilmode == 1 && p->qperm != nullptr) {
    // Inverts qperm: {2, 0, 1} gives fi = {1, 2, 0}.
    for (int i = 0; i < n; ++i) fi[p->qperm[i]] = i;
    if (p->nactb != 0) {
      // Moves bound parameters out of the first n - nactb places by swapping each with the next
      // free one. With fi = {1, 2, 0} and parameter 1 bound, the swaps give {2, 1, 0}, then {2, 0,
      // 1}.
      for (int i = 0; i < n - p->nactb; ++i) {
        if (p->bstat[fi[i]] == 0) continue;
        for (int k = i + 1; k < n; ++k)
          if (p->bstat[fi[k]] == 0) {
            std::swap(fi[i], fi[k]);
            break;
          }
      }
    }
  } else if (p->nactb == 0 || p->bstat == nullptr) {
    for (int i = 0; i < n; ++i) fi[i] = i;
  } else {
    // Two passes keep the natural order within the free and the bound group.
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (p->bstat[i] == 0) fi[k++] = i;
    for (int i = 0; i < n; ++i)
      if (p->bstat[i] != 0) fi[k++] = i;
  }
  // The hook runs last, when freeidx is complete.
  if (callhook != 0 && p->inchook != nullptr) p->inchook(p);
  return 0;
}

int lltdec(int n, double delta, double* a) {
  if (delta < kDblMin) delta = kTiny;
  int r = 0;
  auto at = [a](int i, int j) -> double& { return a[static_cast<size_t>(i) * (i + 1) / 2 + j]; };
  for (int j = 0; j < n; ++j) {
    // A pivot not above delta, negative ones included, clears its column and skips the update, so
    // the remaining columns are factored as if this one were absent.
    if (at(j, j) <= delta) {
      for (int i = j; i < n; ++i) at(i, j) = 0.0;
      r = j + 1;
      continue;
    }
    const double piv = std::sqrt(at(j, j));
    at(j, j) = piv;
    for (int i = j + 1; i < n; ++i) at(i, j) /= piv;
    // Subtracts the finished column from the rest of the triangle. For the packed matrix {4, 2, 1}
    // the column becomes 2, 1, the last pivot 1 - 1 = 0, and the result is 2.
    for (int i = j + 1; i < n; ++i)
      for (int k = j + 1; k <= i; ++k) at(i, k) -= at(i, j) * at(k, j);
  }
  return r;
}

// The quadratic data file (qfile, written by the caller): with quad the
// linear term (n doubles), then the second-order matrix in the record's
// form: packed rows (0), the sparse arrays qidx1, values, qperm and qidx2
// (1), or the diagonal (2).
int znlphlo(NlpProblem* p) {
  const int n = p->n;
  void* h = p->qfile;
  // Rewinding makes the call repeatable; the reads that follow must keep the order in which the
  // file was written.
  util_seek(h, 0.0);
  if (p->quad != 0) util_read(h, p->qlin, 8 * static_cast<int64_t>(n));
  switch (p->utilmode) {
    case 0:
      util_read(h, p->hess, 8 * (static_cast<int64_t>(n) * (n + 1) / 2));
      break;
    case 1:
      util_read(h, p->qidx1, 4 * static_cast<int64_t>(p->qnnz));
      util_read(h, p->hess, 8 * static_cast<int64_t>(p->qnnz));
      util_read(h, p->qperm, 4 * static_cast<int64_t>(n));
      util_read(h, p->qidx2, 4 * static_cast<int64_t>(p->qnidx));
      break;
    case 2:
      util_read(h, p->hess, 8 * static_cast<int64_t>(n));
      break;
    default:
      xexit(9999, 0);
  }
  return 0;
}

// Reads the quadratic data and factors the matrix in the order of freeidx
// into crpj (packed or diagonal): the one-based index of the last zero
// pivot, or 0. The sparse form is read and its free part factored as a
// test (-1 when not positive definite): the sparse technique keeps its own
// factor, made from hess when it runs.
int znlpclo(NlpProblem* p) {
  const int n = p->n;
  if (p->utilmode == 1) {
    znlphlo(p);
    // Maps a parameter to its place among the free ones; -1 marks a bound parameter, whose entries
    // are skipped in both passes below.
    std::vector<int> pos(static_cast<size_t>(n), -1);
    const int nf = p->bounds != 0 ? n - p->nactb : n;
    for (int k = 0; k < nf; ++k) pos[static_cast<size_t>(p->freeidx != nullptr ? p->freeidx[k] : k)] = k;
    std::vector<int> cnt(static_cast<size_t>(nf) + 1, 0);
    for (int c = 0; c < n; ++c)
      for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
        const int r = p->qidx1[e];
        // Each entry is counted in the column of its later position, since reordering can turn a
        // lower element into an upper one. Positions 3 and 1 give column 3, row 1.
        if (pos[static_cast<size_t>(r)] >= 0 && pos[static_cast<size_t>(c)] >= 0)
          ++cnt[static_cast<size_t>(std::max(pos[static_cast<size_t>(r)], pos[static_cast<size_t>(c)]))];
      }
    std::vector<int> cp(static_cast<size_t>(nf) + 1, 0);
    // Running sums turn counts into column starts: {1, 2, 1} gives {0, 1, 3, 4}.
    for (int j = 0; j < nf; ++j) cp[static_cast<size_t>(j) + 1] = cp[static_cast<size_t>(j)] + cnt[static_cast<size_t>(j)];
    std::vector<int> ri(static_cast<size_t>(cp[static_cast<size_t>(nf)]));
    std::vector<double> v(ri.size());
    // The next unused slot of each column, advanced as entries are placed; cp itself must stay
    // unchanged for the factorisation.
    std::vector<int> fill(cp.begin(), cp.end() - 1);
    for (int c = 0; c < n; ++c)
      for (int e = p->qidx2[c]; e < p->qidx2[c + 1]; ++e) {
        const int a = pos[static_cast<size_t>(p->qidx1[e])], b = pos[static_cast<size_t>(c)];
        if (a < 0 || b < 0) continue;
        const int j = std::max(a, b);
        ri[static_cast<size_t>(fill[static_cast<size_t>(j)])] = std::min(a, b);
        v[static_cast<size_t>(fill[static_cast<size_t>(j)]++)] = p->hess[e];
      }
    nlp::SparseLLt L;
    const double tol = p->singular > kDblMin ? p->singular : kTiny;
    return L.factor(nf, cp.data(), ri.data(), v.data(), tol) ? 0 : -1;
  }
  if (p->utilmode != 0 && p->utilmode != 2) xexit(9999, 0);
  void* h = p->qfile;
  util_seek(h, 0.0);
  if (p->quad != 0) util_read(h, p->qlin, 8 * static_cast<int64_t>(n));
  std::vector<int> inv(static_cast<size_t>(n));
  // Inverts freeidx, which must be a full permutation of 0..n-1, or some elements of crpj would
  // never be set.
  for (int k = 0; k < n; ++k) inv[static_cast<size_t>(p->freeidx != nullptr ? p->freeidx[k] : k)] = k;
  if (p->utilmode == 2) {
    // xsave serves as the read buffer, so its former contents are lost.
    util_read(h, p->xsave, 8 * static_cast<int64_t>(n));
    for (int i = 0; i < n; ++i) p->crpj[inv[static_cast<size_t>(i)]] = p->xsave[i];
    return dlltdec(n, 2.2250738585072018e-304, p->crpj);
  }
  for (int i = 0; i < n; ++i) {
    util_read(h, p->xsave, 8 * (static_cast<int64_t>(i) + 1));
    for (int j = 0; j <= i; ++j) {
      // Element (i, j) moves to the places of its parameters, swapped if needed to stay in the
      // lower triangle. With freeidx = {2, 0, 1}, element (2, 1) has places 0 and 2 and lands at 2
      // * 3 / 2 + 0 = 3.
      const int a = inv[static_cast<size_t>(i)], b = inv[static_cast<size_t>(j)];
      p->crpj[static_cast<size_t>(std::max(a, b)) * (std::max(a, b) + 1) / 2 + std::min(a, b)] = p->xsave[j];
    }
  }
  // Unlike the sparse branch, this factors all n parameters. As the free ones come first, the
  // leading block is their own factor, but the returned index may belong to a bound one.
  return lltdec(n, p->singular, p->crpj);
}

int dlltdec(int n, double delta, double* d) {
  if (delta < kDblMin) delta = kTiny;
  int r = 0;
  for (int i = 0; i < n; ++i) {
    // Later zero pivots overwrite r: {4, 0, 9} becomes {2, 0, 3} and returns 2, while {0, 4, 0}
    // returns 3.
    if (d[i] <= delta) {
      d[i] = 0.0;
      r = i + 1;
    } else {
      d[i] = std::sqrt(d[i]);
    }
  }
  return r;
}

}  // extern "C"
