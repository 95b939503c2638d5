// Hypothesis sums of squares. The coefficient rows of a hypothesis are read
// from utility file 3 and compacted to the kept columns; M = [L G L' | L b]
// is formed over the span of nonzero columns only, and a symmetric
// elimination with a relative pivot tolerance accumulates
// H = (Lb)' (L G L')^- (Lb) and the rank of L G L'.
#include "lmf/lmfss.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zvrange.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zcmprss.h"

namespace {

// The compacted rows of one hypothesis.
struct HypRows {
  double** tri;     // row pointers of M (row i's pointer minus i doubles)
  double* triStart; // start of M
  double* l;        // rows of L (keptColumnCount doubles each)
  int first;        // first nonzero compacted column
  int end;          // one past the last
  int rowLength;    // rows + dependents
  const double* uncentredRows = nullptr;  // with the centred form: L as read (the rows of l are L~)
};

void read_header(LmfState* s) { lmf_read(kRowFile, &s->lRowHeader, sizeof s->lRowHeader); }

void read_values(LmfState* s, double* into) {
  const ItemHeader& h = s->lRowHeader;
  if (h.end > h.first && h.first >= 0) lmf_read(kRowFile, into + h.first, 8 * static_cast<int64_t>(h.end - h.first));
}

bool terminator(const ItemHeader& h) { return h.tag == -1 || (h.first == -1 && h.end == -1); }

void read_in_l(LmfState* s, HypRows* hr, int effect, int rows, int kind) {
  GmDesign& d = s->design;
  const int p = s->keptColumnCount;
  const int n = static_cast<int>(d.xColumnCount);
  hr->rowLength = rows + static_cast<int>(d.patternYCount);
  hr->first = p;
  hr->end = -1;
  // Skip the rows of other hypotheses.
  while (!(s->lRowHeader.tag == effect && s->lRowHeader.kind == kind) && !terminator(s->lRowHeader)) {
    read_values(s, s->rowBuffer);
    read_header(s);
  }
  for (int i = 0; i < rows; ++i) {
    std::fill(s->rowBuffer, s->rowBuffer + n, 0.0);
    const int rowId = s->lRowHeader.row;
    // Only records of this hypothesis belong to the row; a row without a
    // record stays zero.
    while (s->lRowHeader.row == rowId && s->lRowHeader.kind == kind && s->lRowHeader.tag == effect &&
           s->lRowHeader.row != -1 && !terminator(s->lRowHeader)) {
      std::fill(s->rowBuffer, s->rowBuffer + n, 0.0);
      read_values(s, s->rowBuffer);
      read_header(s);
    }
    double* li = hr->l + static_cast<int64_t>(i) * p;
    int j = 0;
    for (int col = 0; col < n && j < p; ++col) {
      if (!s->columnKept[col]) continue;
      const double v = s->rowBuffer[col];
      li[j] = v;
      if (v > 1e-30 || v < -1e-30) {
        hr->first = std::min(hr->first, j);
        hr->end = std::max(hr->end, j);
      }
      ++j;
    }
  }
  ++hr->end;
}

// One step of modified Gram-Schmidt: v less its projections on the
// orthonormal rows of basis; when the squared length left is above
// `least` it is normalised and appended. True when it was appended.
bool add_to_basis(std::vector<std::vector<long double>>& basis, std::vector<long double> v, long double least) {
  for (const auto& u : basis) {
    long double dot = 0;
    for (size_t j = 0; j < v.size(); ++j) dot += u[j] * v[j];
    for (size_t j = 0; j < v.size(); ++j) v[j] -= dot * u[j];
  }
  long double rest = 0;
  for (const long double x : v) rest += x * x;
  if (!(rest > least)) return false;
  const long double root = std::sqrt(rest);
  for (auto& x : v) x /= root;
  basis.push_back(std::move(v));
  return true;
}

// The hypothesis in the centred form (CentredRows): its rank is that of L
// as read, each column weighed by its size (lmf_column_size), which G's
// positive definiteness over the kept columns makes the rank of L G L'.
// L~ G~ L~' itself can be nearly singular though L is not: rows that test
// the levels at a covariate's 0 far from its values (the intercepts of a
// model without an intercept at x = 0 with x near 1e6) share the
// extrapolation, and a relative pivot tolerance on L G L' took such rows for
// one. The independent rows are eliminated in extended precision, every
// positive pivot taken.
int centred_hypothesis(LmfState* s, HypRows* hr, int r) {
  GmDesign& d = s->design;
  const int p = s->keptColumnCount;
  const int m = static_cast<int>(d.patternYCount);
  const int n = static_cast<int>(d.xColumnCount);
  std::vector<long double> size(static_cast<size_t>(p), 1.0L);
  for (int col = 0, j = 0; col < n && j < p; ++col)
    if (s->columnKept[col]) size[static_cast<size_t>(j++)] = lmf_column_size(s, col);
  // Independent rows of L: modified Gram-Schmidt on the weighted rows.
  std::vector<std::vector<long double>> basis;
  std::vector<int> rows;
  for (int i = 0; i < r; ++i) {
    const double* li = hr->uncentredRows + static_cast<int64_t>(i) * p;
    std::vector<long double> v(static_cast<size_t>(p));
    long double norm = 0;
    for (int j = 0; j < p; ++j) {
      v[static_cast<size_t>(j)] = li[j] * size[static_cast<size_t>(j)];
      norm += v[static_cast<size_t>(j)] * v[static_cast<size_t>(j)];
    }
    if (!(norm > 0)) continue;
    if (!add_to_basis(basis, std::move(v), s->singularTol * norm)) continue;
    rows.push_back(i);
  }
  // Those rows of L~ recombined (the hypothesis is their span): orthonormal
  // with each column weighed by its standard error, sqrt G~(j, j). Rows
  // that share a large extrapolation (each level at x = 0 with x near 1e8)
  // make L~ G~ L~' as ill-conditioned as the extrapolation is far, and its
  // elimination lost the digits of their differences; the recombined rows
  // hold the extrapolation in one row and the differences in the others.
  double** g = d.rowStarts;
  std::vector<long double> se(static_cast<size_t>(p), 1.0L);
  for (int j = 0; j < p; ++j)
    if (g[j][j] > 0) se[static_cast<size_t>(j)] = std::sqrt(static_cast<long double>(g[j][j]));
  std::vector<std::vector<long double>> comb;
  for (const int i : rows) {
    const double* li = hr->l + static_cast<int64_t>(i) * p;
    std::vector<long double> v(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j) v[static_cast<size_t>(j)] = li[j] * se[static_cast<size_t>(j)];
    add_to_basis(comb, std::move(v), 0);
  }
  for (auto& v : comb)
    for (int j = 0; j < p; ++j) v[static_cast<size_t>(j)] /= se[static_cast<size_t>(j)];
  // M = [R G~ R' | R b~] over the recombined rows R, in extended precision.
  const size_t k = comb.size();
  const size_t width = k + static_cast<size_t>(m);
  std::vector<long double> mat(k * width, 0.0L);
  std::vector<long double> t(static_cast<size_t>(p));
  for (size_t a = 0; a < k; ++a) {
    const std::vector<long double>& la = comb[a];
    for (int c = 0; c < p; ++c) {
      long double sum = 0;
      for (int u = 0; u < p; ++u)
        if (la[static_cast<size_t>(u)] != 0) sum += la[static_cast<size_t>(u)] * (u < c ? g[u][c] : g[c][u]);
      t[static_cast<size_t>(c)] = sum;
    }
    for (size_t b = 0; b < k; ++b) {
      const std::vector<long double>& lb = comb[b];
      long double sum = 0;
      for (int c = 0; c < p; ++c) sum += t[static_cast<size_t>(c)] * lb[static_cast<size_t>(c)];
      mat[a * width + b] = sum;
    }
    for (int y = 0; y < m; ++y) {
      const double* by = s->solution + static_cast<int64_t>(y) * p;
      long double sum = 0;
      for (int c = 0; c < p; ++c) sum += la[static_cast<size_t>(c)] * by[c];
      mat[a * width + k + static_cast<size_t>(y)] = sum;
    }
  }
  std::vector<long double> h(static_cast<size_t>(m) * (m + 1) / 2, 0.0L);
  int rank = 0;
  for (size_t a = 0; a < k; ++a) {
    const long double q = mat[a * width + a];
    if (!(q > 0)) continue;
    ++rank;
    size_t at = 0;
    for (int y = 0; y < m; ++y) {
      const long double f = mat[a * width + k + static_cast<size_t>(y)] / q;
      for (int z = y; z < m; ++z) h[at++] += f * mat[a * width + k + static_cast<size_t>(z)];
    }
    for (size_t b = a + 1; b < k; ++b) {
      const long double f = mat[b * width + a] / q;
      if (f == 0) continue;
      for (size_t c = a; c < width; ++c) mat[b * width + c] -= f * mat[a * width + c];
    }
  }
  for (size_t i = 0; i < h.size(); ++i) s->ssReadBuffer[i] = static_cast<double>(h[i]);
  return rank;
}

int compute_lpgl(LmfState* s, HypRows* hr, int effect, int rows, int kind) {
  GmDesign& d = s->design;
  const int p = s->keptColumnCount;
  const int m = static_cast<int>(d.patternYCount);
  const int f = hr->first, e = hr->end, r = rows;
  double** g = d.rowStarts;
  // Row pointers of M.
  double* at = hr->triStart;
  for (int i = 0; i < r; ++i) {
    hr->tri[i] = at - i;
    at += hr->rowLength - i;
  }
  // The rows of L are mostly zeros (a Type III row of a main effect has a
  // few nonzero entries among all the columns): the products run over the
  // nonzero entries of each row, in column order, so the sums are the same
  // as over the whole span while the work is proportional to the nonzeros
  // rather than to span squared per row.
  std::vector<int> nzStart(static_cast<size_t>(r) + 1, 0);
  std::vector<int> nz;
  for (int i = 0; i < r; ++i) {
    const double* li = hr->l + static_cast<int64_t>(i) * p;
    for (int c = f; c < e; ++c)
      if (li[c] != 0.0) nz.push_back(c);
    nzStart[static_cast<size_t>(i) + 1] = static_cast<int>(nz.size());
  }
  double* t = s->rowBuffer;
  for (int i = 0; i < r; ++i) {
    const double* li = hr->l + static_cast<int64_t>(i) * p;
    const int* nzi = nz.data() + nzStart[static_cast<size_t>(i)];
    const int ni = nzStart[static_cast<size_t>(i) + 1] - nzStart[static_cast<size_t>(i)];
    for (int c = f; c < e; ++c) {
      double sum = 0;
      for (int k = 0; k < ni; ++k) {
        const int a = nzi[k];
        sum += li[a] * (a < c ? g[a][c] : g[c][a]);
      }
      t[c] = sum;
    }
    double* mi = hr->tri[i];
    for (int j = i; j < r; ++j) {
      const double* lj = hr->l + static_cast<int64_t>(j) * p;
      const int* nzj = nz.data() + nzStart[static_cast<size_t>(j)];
      const int nj = nzStart[static_cast<size_t>(j) + 1] - nzStart[static_cast<size_t>(j)];
      double sum = 0;
      for (int k = 0; k < nj; ++k) sum += t[nzj[k]] * lj[nzj[k]];
      mi[j] = sum;
    }
    for (int y = 0; y < m; ++y) {
      const double* by = s->solution + static_cast<int64_t>(y) * p;
      double sum = 0;
      for (int k = 0; k < ni; ++k) sum += li[nzi[k]] * by[nzi[k]];
      mi[r + y] = sum;
    }
  }
  if (kind == 7) return 0;

  const int64_t nh = static_cast<int64_t>(m) * (m + 1) / 2;
  std::fill(s->ssReadBuffer, s->ssReadBuffer + nh, 0.0);
  if (hr->uncentredRows != nullptr) {
    const int rank = centred_hypothesis(s, hr, r);
    if (kind == 5)
      lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(effect - 1) * s->ssRecordLength);
    zcmprss(s->ssReadBuffer, s->ssRecordBuffer, m);
    lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
    return rank;
  }
  std::vector<double> threshold(static_cast<size_t>(r) + 1);
  for (int i = 0; i < r; ++i) threshold[static_cast<size_t>(i)] = hr->tri[i][i] * s->singularTol;
  int rank = 0;
  const int width = r + m;
  for (int i = 0; i < r; ++i) {
    double* mi = hr->tri[i];
    const double q = mi[i];
    if (!(q > threshold[static_cast<size_t>(i)])) continue;
    ++rank;
    int64_t h = 0;
    for (int y = 0; y < m; ++y) {
      const double a = mi[r + y] / q;
      for (int z = y; z < m; ++z) s->ssReadBuffer[h++] += a * mi[r + z];
    }
    for (int j = i + 1; j < r; ++j) {
      if (mi[j] == 0.0) continue;  // adds nothing
      const double a = -mi[j] / q;
      double* mj = hr->tri[j];
      zvaxpy_range(mj, mi, a, j, width);
    }
  }
  if (kind == 5)
    lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(effect - 1) * s->ssRecordLength);
  zcmprss(s->ssReadBuffer, s->ssRecordBuffer, m);
  lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
  return rank;
}

// With a centred fit (lmfxpx.h), rows with a coefficient on a column others
// are shifted against (the intercept, a level's column, the constant's
// columns) are taken in the centred parametrization, whose G keeps the
// digits that L G L' would otherwise cancel (a hypothesis at a covariate's
// 0 far from its values): G~, b~ and L~ replace G, b and L for the rows of
// one hypothesis, and G and b are put back afterwards.
class CentredRows {
 public:
  CentredRows(LmfState* s, HypRows* hr, int rows) : s_(s) {
    const int p = s->keptColumnCount;
    const int m = static_cast<int>(s->design.patternYCount);
    if (p <= 0 || !lmf_kept_centring(&centring_)) return;
    std::vector<uint8_t> against(static_cast<size_t>(p), 0);
    for (const KeptTerm& t : centring_.terms) against[static_cast<size_t>(t.t)] = 1;
    bool touches = false;
    for (int i = 0; i < rows && !touches; ++i)
      for (int k = 0; k < p && !touches; ++k)
        touches = against[static_cast<size_t>(k)] && hr->l[static_cast<int64_t>(i) * p + k] != 0;
    if (!touches) return;
    double** g = s->design.rowStarts;
    size_t t = 0;
    for (int i = 0; i < p; ++i)
      for (int j = i; j < p; ++j, ++t) {
        savedG_.push_back(g[i][j]);
        g[i][j] = centring_.g[t];
      }
    savedSolution_.assign(s->solution, s->solution + static_cast<int64_t>(m) * p);
    lmf_centre_solution(centring_, s->solution, p, m);
    uncentred_.assign(hr->l, hr->l + static_cast<int64_t>(rows) * p);
    for (int i = 0; i < rows; ++i) lmf_centre_row(centring_, hr->l + static_cast<int64_t>(i) * p, p);
    hr->first = 0;
    hr->end = p;
    hr->uncentredRows = uncentred_.data();
    hr_ = hr;
  }
  ~CentredRows() {
    if (hr_ != nullptr) hr_->uncentredRows = nullptr;
    if (savedG_.empty()) return;
    const int p = s_->keptColumnCount;
    double** g = s_->design.rowStarts;
    size_t t = 0;
    for (int i = 0; i < p; ++i)
      for (int j = i; j < p; ++j, ++t) g[i][j] = savedG_[t];
    std::copy(savedSolution_.begin(), savedSolution_.end(), s_->solution);
  }
  CentredRows(const CentredRows&) = delete;
  CentredRows& operator=(const CentredRows&) = delete;

 private:
  LmfState* s_;
  HypRows* hr_ = nullptr;
  KeptCentring centring_;
  std::vector<double> savedG_, savedSolution_, uncentred_;
};

}  // namespace

void lmfss(int mode, int statementRows) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = s->keptColumnCount;
  const int m = static_cast<int>(d.patternYCount);
  const int am = mode < 0 ? -mode : mode;

  int k = 1;
  if (am == 1) {
    k = std::max(statementRows, 1);
  } else if (am == 0) {
    for (int e = 1; e <= d.effectCount; ++e) {
      k = std::max<int>(k, s->typeIDF[e]);
      if (s->ssTypes[0] & 0x20) k = std::max<int>(k, s->typeIIDF[e]);
      if (s->ssTypes[0] & 0x10) k = std::max<int>(k, s->typeIIIDF[e]);
      if (s->ssTypes[0] & 0x08) k = std::max<int>(k, s->typeIVDF[e]);
    }
  }
  const int64_t pointerBytes = (static_cast<int64_t>(k) * static_cast<int64_t>(sizeof(double*)) + 7) / 8 * 8;
  const int64_t need = 8 * (static_cast<int64_t>(p) * (p + 1) / 2 + static_cast<int64_t>(k + m) * p +
                            static_cast<int64_t>(k) * (k + 1) / 2 + static_cast<int64_t>(k) * m) +
                       pointerBytes;
  bool zeroed = false;  // a fresh block comes zero-filled (flag 0x2)
  if (need > s->abaseSize) {
    zeroed = true;
    if (s->abase) vmfree_handler(s->taskPool, s->abase, -1, 4);
    s->abase = static_cast<uint8_t*>(vmalcp_handler(s->taskPool, static_cast<size_t>(need), 0x1006));
    if (s->abase == nullptr) {
      s->abaseSize = 0;
      xmemmsg(xmemdef());
      xexit(116, 701);
    }
    if (s->flags & 0x10) xpslog("abase freed in lmfss  need= %7ld", static_cast<long>(need));
    s->abaseSize = need;
  }
  // Only the first need bytes are laid out below.
  if (!zeroed) std::memset(s->abase, 0, static_cast<size_t>(need));

  auto* base = reinterpret_cast<double*>(s->abase);
  double* at = base;
  for (int i = 0; i < p; ++i) {
    d.rowStarts[i] = at - i;
    at += p - i;
  }
  s->solution = at;
  double* l = s->solution + static_cast<int64_t>(m) * p;
  auto** tri = reinterpret_cast<double**>(l + static_cast<int64_t>(k) * p);
  double* triStart = reinterpret_cast<double*>(reinterpret_cast<uint8_t*>(tri) + pointerBytes);
  lmfuget(3, s->solution, 0, 0);
  lmfuget(1, d.rowStarts, 0, 0);
  if (mode < 0) return;

  HypRows hr{tri, triStart, l, p, -1, 0};
  if (mode == 1 || mode == 2) {
    lmf_point(kRowFile, s->statementRowsPosition);
    read_header(s);
    const int rows = mode == 1 ? k : 1;
    read_in_l(s, &hr, mode == 1 ? s->contrastCount : s->estimateCount, rows, mode == 1 ? 5 : 7);
    const CentredRows centred(s, &hr, rows);
    if (mode == 1) {
      s->contrastDF = compute_lpgl(s, &hr, s->contrastCount, k, 5);
    } else {
      compute_lpgl(s, &hr, s->estimateCount, 1, 7);
      s->estimateResult = static_cast<double*>(lmf_alloc(d.patternPool, 8 * (static_cast<int64_t>(m) + 1)));
      for (int y = 0; y <= m; ++y) s->estimateResult[y] = tri[0][y];
    }
    return;
  }
  for (int type = 3; type <= 4; ++type) {
    if (!(s->ssTypes[0] & (0x80 >> type))) continue;
    lmf_point(kRowFile, s->typeRowsPosition);
    read_header(s);
    if (type == 3)
      lmf_point(kSSFile, s->ssPositions[3]);
    else
      lmf_note(kSSFile, &s->ssPositions[4]);
    const int16_t* df = type == 3 ? s->typeIIIDF : s->typeIVDF;
    for (int e = static_cast<int>(d.firstEffect); e <= d.effectCount; ++e) {
      if (df[e] > 0) {
        read_in_l(s, &hr, e, df[e], type);
        const CentredRows centred(s, &hr, df[e]);
        compute_lpgl(s, &hr, e, df[e], type);
      } else {
        std::fill(s->ssReadBuffer, s->ssReadBuffer + s->ssRecordElements, 0.0);
        lmf_write(kSSFile, s->ssReadBuffer, s->ssRecordLength);
      }
    }
  }
  const int32_t endRecord[5] = {-1, -1, -1, 0, 0};
  lmf_write(kSSFile, endRecord, sizeof endRecord);
  lmf_note(kSSFile, &s->contrastSSPosition);
}
