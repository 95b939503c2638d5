// The Jacobian pattern of the implied moments: for every parameter, the
// moments whose derivative is not identically zero, found once per BY group
// by evaluating the model structurally. Every element that carries a
// parameter holds the host's missing value, which stands for a value that
// depends on the parameters; products and sums follow the rules
//
//   x * y   0 when either is a known 0, the marker when either is the
//           marker, else the product;
//   x + y   the marker when either is the marker, else the sum;
//   1 / x   the marker for the marker,
//
// so that a moment's derivative comes out either as a known number (a
// constant, possibly 0) or as the marker. The inverse-form matrices are
// inverted in the same arithmetic: Gauss-Jordan with full pivoting, or for
// SYMMETRIC and POSDEFINIT matrices sweeps on the diagonal, which take only
// known positive pivots. The derivative rows are formed like those of the
// analytic Jacobian, one partial row per matrix and parameter; the rows of
// a parameter are merged, and with PJACPAT every partial row is printed.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "semra/cosstruct.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTinyNormal = 2.225073858507202e-308;

using structural::is_marker;
using structural::known_zero;
using structural::marker;
double smul(double a, double b) { return structural::mul(a, b); }
double sadd(double a, double b) { return structural::add(a, b); }
double sneg(double a) { return structural::neg(a); }
double sinv(double a) { return structural::inv(a); }

// A dense structural block, rows one after another.
struct Block {
  int rows = 0, cols = 0;
  std::vector<double> v;
  double& at(int i, int j) { return v[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j)]; }
  double at(int i, int j) const { return v[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j)]; }
  void resize(int r, int c) {
    rows = r, cols = c;
    v.assign(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0);
  }
};

Block identity(int n) {
  Block b;
  b.resize(n, n);
  for (int i = 0; i < n; ++i) b.at(i, i) = 1;
  return b;
}

class Pattern {
 public:
  explicit Pattern(SemraRun& run) : run_(run), md_(run.model) {}
  int run_pass();

 private:
  // The value of element e: the marker when it carries a parameter.
  double value(int e) const {
    const size_t u = static_cast<size_t>(e);
    const double v = md_.elem_value[u];
    return md_.elem_par[u] != 0 || is_missing(v) ? marker() : v;
  }
  bool has_parms(int m) const {
    const size_t u = static_cast<size_t>(m);
    for (int e = md_.mat_elem_first[u]; e < md_.mat_elem_first[u] + md_.mat_elem_count[u]; ++e)
      if (md_.elem_par[static_cast<size_t>(e)] != 0) return true;
    return false;
  }
  bool expand(int m, Block& out, int* failed);
  bool invert(int m);
  bool multiply(Block& a, int m, bool transpose, int* failed);
  void kernel(int m, bool central, const Block& A, const Block& B);
  void record(const std::vector<double>& row, int tag);
  void print(const std::vector<double>& row, int m, int p, const std::vector<NameEntry>& moments);
  void print_rows();
  int pass();
  bool dependencies();
  void compress();

  SemraRun& run_;
  SemraModel& md_;
  std::map<int, Block> inverse_;  // structural inverses of the inverse-form slots
  // Partial rows: their tags and the moments of each.
  std::vector<int32_t> row_tag_;
  std::vector<std::vector<int32_t>> row_moments_;
  // Per dependent parameter (by its position among all parameters), the
  // independent parameters its derivatives pair it with.
  std::map<int, std::vector<int>> deps_;
  // The partial rows PJACPAT lists: slot, parameter (1-based) and row, in
  // the order of the walk; listed by parameter after it.
  struct Listed {
    int m, p;
    std::vector<double> row;
  };
  std::vector<Listed> listed_;
  int tables_ = 0;
};

// The structural expansion of slot m (slot 0: the identity of order nVar),
// like the numeric one: false with *failed the slot when a DIAGONAL slot of
// an inverse kind has a fixed value too small to invert.
bool Pattern::expand(int m, Block& out, int* failed) {
  if (m == 0) {
    out = identity(run_.n);
    return true;
  }
  const size_t u = static_cast<size_t>(m);
  const int r = md_.mat_rows[u], c = md_.mat_cols[u], t = md_.mat_type[u], kind = inv_kind(md_, u);
  if (kind != kInvNone && t != kTypeDiagonal) {
    out = inverse_.at(md_.mat_same_as[u] != 0 ? md_.mat_same_as[u] : m);
    return true;
  }
  out.resize(r, c);
  switch (t) {
    case kTypeIdentity:
      for (int i = 0; i < std::min(r, c); ++i) out.at(i, i) = 1;
      return true;
    case kTypeZerIdentity:
      for (int i = 0; i < r; ++i)
        if (i + c - r >= 0 && i + c - r < c) out.at(i, i + c - r) = 1;
      return true;
    case kTypeSelection:
      for (int i = 0; i < r && i < static_cast<int>(md_.sel_map.size()); ++i)
        if (md_.sel_map[static_cast<size_t>(i)] >= 0 && md_.sel_map[static_cast<size_t>(i)] < c)
          out.at(i, md_.sel_map[static_cast<size_t>(i)]) = 1;
      return true;
    default:
      break;
  }
  for (int e = md_.mat_elem_first[u]; e < md_.mat_elem_first[u] + md_.mat_elem_count[u]; ++e) {
    const int i = md_.elem_row[static_cast<size_t>(e)], j = md_.elem_col[static_cast<size_t>(e)];
    if (i < 0 || j < 0 || i >= r || j >= c) continue;
    out.at(i, j) = value(e);
    if ((t == kTypePosDef || t == kTypeSymmetric) && j < r && i < c) out.at(j, i) = value(e);
  }
  if (t == kTypeBeta || t == kTypeEqsBeta) {
    for (double& x : out.v) x = sneg(x);
    for (int i = 0; i < std::min(r, c); ++i) out.at(i, i) = sadd(out.at(i, i), 1);
  }
  if (t == kTypeEqsGamma)
    for (int j = 0; j < c; ++j) out.at(r - c + j, j) = 1;
  if (kind == kInvNone) return true;
  // A DIAGONAL slot of an inverse kind: 1/d, or 1/(1 - d), on its diagonal.
  for (int i = 0; i < r; ++i) {
    double d = out.at(i, i);
    if (kind == kInvIMinus) d = sadd(sneg(d), 1);
    if (!is_marker(d) && std::fabs(d) <= kTinyNormal) {
      *failed = m;
      return false;
    }
    out.at(i, i) = sinv(d);
  }
  return true;
}

// The structural inverse of the inverse-form slot m (that of the slot it
// repeats); false when it is singular.
bool Pattern::invert(int m) {
  const size_t u = static_cast<size_t>(m);
  const int owner = md_.mat_same_as[u] != 0 ? md_.mat_same_as[u] : m;
  if (inverse_.count(owner) != 0) return true;
  const int t = md_.mat_type[u], kind = inv_kind(md_, u);
  const int n = md_.mat_rows[u];
  if (md_.mat_rows[u] != md_.mat_cols[u]) {
    const std::string name = md_.name(m);
    xpmlog(kSet, 60, static_cast<int>(name.size()), name.data(), md_.mat_rows[u], md_.mat_cols[u]);
    xexit(kExitInternal, 0);
  }
  const double tol = run_.singular;
  if (t == kTypeDiagonal) {
    // Only tested; the expansion inverts the diagonal element by element.
    std::vector<double> d(static_cast<size_t>(n), 0.0);
    for (int e = md_.mat_elem_first[u]; e < md_.mat_elem_first[u] + md_.mat_elem_count[u]; ++e) {
      const int r = md_.elem_row[static_cast<size_t>(e)];
      if (r >= 0 && r < n) d[static_cast<size_t>(r)] = value(e);
    }
    for (double x : d)
      if (!is_marker(x) && std::fabs(kind == kInvInverse ? x : 1 - x) <= tol) return false;
    return true;
  }
  // I - M for IMINUSINV and for BETA and EQSBETA, M for INVERSE.
  const bool beta = t == kTypeBeta || t == kTypeEqsBeta;
  const bool complement = beta || kind == kInvIMinus;
  const bool symmetric = t == kTypePosDef || t == kTypeSymmetric;
  Block a;
  a.resize(n, n);
  for (int e = md_.mat_elem_first[u]; e < md_.mat_elem_first[u] + md_.mat_elem_count[u]; ++e) {
    const int r = md_.elem_row[static_cast<size_t>(e)], c = md_.elem_col[static_cast<size_t>(e)];
    if (r < 0 || c < 0 || r >= n || c >= n) continue;
    const double x = complement ? sneg(value(e)) : value(e);
    // An UPPER matrix is kept as its transpose, as the numeric inverse is.
    if (t == kTypeUpper || t == kTypeLower || symmetric) {
      a.at(std::max(r, c), std::min(r, c)) = x;
      if (symmetric) a.at(std::min(r, c), std::max(r, c)) = x;
    } else {
      a.at(r, c) = x;
    }
  }
  if (complement)
    for (int i = 0; i < n; ++i) a.at(i, i) = sadd(a.at(i, i), 1);
  if (symmetric) {
    // Sweeps on the diagonal, each time on the not yet swept pivot with the
    // largest known positive value; a free diagonal is never a pivot.
    std::vector<char> swept(static_cast<size_t>(n), 0);
    int left = n;
    for (;;) {
      int k = -1;
      for (int i = 0; i < n; ++i) {
        const double d = a.at(i, i);
        if (swept[static_cast<size_t>(i)] || is_marker(d) || !(d > 0)) continue;
        if (k < 0 || d > a.at(k, k)) k = i;
      }
      if (k < 0 || std::fabs(a.at(k, k)) <= tol) break;
      const double d = 1 / a.at(k, k);
      for (int i = 0; i < n; ++i) {
        if (i == k) continue;
        const double aik = a.at(i, k);
        if (known_zero(aik)) continue;
        for (int j = 0; j < n; ++j)
          if (j != k) a.at(i, j) = sadd(a.at(i, j), sneg(smul(smul(aik, a.at(k, j)), d)));
      }
      for (int i = 0; i < n; ++i)
        if (i != k) a.at(i, k) = smul(a.at(i, k), d), a.at(k, i) = smul(a.at(k, i), d);
      a.at(k, k) = -d;
      swept[static_cast<size_t>(k)] = 1;
      --left;
    }
    if (left != 0) return false;
    // The sweeps leave -A^-1.
    for (double& x : a.v) x = sneg(x);
  } else {
    // Triangular matrices are singular with a known small diagonal element.
    if (t == kTypeLower || t == kTypeUpper)
      for (int i = 0; i < n; ++i)
        if (!is_marker(a.at(i, i)) && std::fabs(a.at(i, i)) <= tol) return false;
    // Gauss-Jordan with full pivoting: the known element of largest
    // magnitude, else the first free one.
    std::vector<char> used(static_cast<size_t>(n), 0);
    std::vector<int> prow(static_cast<size_t>(n)), pcol(static_cast<size_t>(n));
    for (int step = 0; step < n; ++step) {
      int pr = -1, pc = -1, mr = -1, mc = -1;
      double big = tol;
      for (int i = 0; i < n; ++i) {
        if (used[static_cast<size_t>(i)]) continue;
        for (int j = 0; j < n; ++j) {
          if (used[static_cast<size_t>(j)]) continue;
          const double x = a.at(i, j);
          if (is_marker(x)) {
            if (mr < 0) mr = i, mc = j;
          } else if (std::fabs(x) > big) {
            big = std::fabs(x), pr = i, pc = j;
          }
        }
      }
      if (pr < 0) pr = mr, pc = mc;
      if (pr < 0) return false;
      used[static_cast<size_t>(pc)] = 1;
      if (pr != pc)
        for (int j = 0; j < n; ++j) std::swap(a.at(pr, j), a.at(pc, j));
      prow[static_cast<size_t>(step)] = pr;
      pcol[static_cast<size_t>(step)] = pc;
      const double inv = sinv(a.at(pc, pc));
      a.at(pc, pc) = 1;
      for (int j = 0; j < n; ++j) a.at(pc, j) = smul(a.at(pc, j), inv);
      for (int i = 0; i < n; ++i) {
        if (i == pc) continue;
        const double f = a.at(i, pc);
        if (known_zero(f)) continue;
        a.at(i, pc) = 0;
        for (int j = 0; j < n; ++j) a.at(i, j) = sadd(a.at(i, j), sneg(smul(a.at(pc, j), f)));
      }
    }
    for (int step = n - 1; step >= 0; --step) {
      const int pr = prow[static_cast<size_t>(step)], pc = pcol[static_cast<size_t>(step)];
      if (pr != pc)
        for (int i = 0; i < n; ++i) std::swap(a.at(i, pr), a.at(i, pc));
    }
  }
  // Expanded as the numeric inverse is: an UPPER matrix's inverse is the
  // transpose of the inverse kept.
  if (t == kTypeUpper) {
    Block b;
    b.resize(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b.at(i, j) = a.at(j, i);
    a = b;
  }
  inverse_[owner] = a;
  return true;
}

// a = a x M_m (M_m' with transpose), structurally.
bool Pattern::multiply(Block& a, int m, bool transpose, int* failed) {
  Block f;
  if (!expand(m, f, failed)) return false;
  const int inner = transpose ? f.cols : f.rows, cols = transpose ? f.rows : f.cols;
  if (inner != a.cols) {
    const std::string name = md_.name(m);
    xpmlog(kSet, 137, transpose ? 1 : 0, static_cast<int>(name.size()), name.data(), f.rows, f.cols, a.rows, a.cols);
    xexit(std::max(run_.rc, static_cast<int>(kExitInternal)), 0);
  }
  Block out;
  out.resize(a.rows, cols);
  for (int i = 0; i < a.rows; ++i)
    for (int l = 0; l < inner; ++l) {
      const double x = a.at(i, l);
      if (known_zero(x)) continue;
      for (int j = 0; j < cols; ++j) {
        double& cell = out.at(i, j);
        if (is_marker(cell)) continue;
        cell = sadd(cell, smul(x, transpose ? f.at(j, l) : f.at(l, j)));
      }
    }
  a = std::move(out);
  return true;
}

// The partial rows of slot m: one per parameter of its elements (the
// elements of the same parameter together), recorded once for an
// independent parameter and once per dependency for a computed one.
void Pattern::kernel(int m, bool central, const Block& A, const Block& B) {
  const size_t u = static_cast<size_t>(m);
  const int first = md_.mat_elem_first[u], last = first + md_.mat_elem_count[u];
  const int t = md_.mat_type[u], n = run_.n;
  const bool mirror = t == kTypePosDef || t == kTypeSymmetric;
  const double f = central ? 0.5 : 1.0;
  const size_t q = static_cast<size_t>(run_.n_moments);
  std::vector<double> row(q);
  for (int e = first; e < last; ++e) {
    const int p = md_.elem_par[static_cast<size_t>(e)];
    if (p == 0) continue;
    bool earlier = false;
    for (int k = first; k < e && !earlier; ++k) earlier = md_.elem_par[static_cast<size_t>(k)] == p;
    if (earlier) continue;
    std::fill(row.begin(), row.end(), 0.0);
    for (int k = e; k < last; ++k) {
      if (md_.elem_par[static_cast<size_t>(k)] != p) continue;
      const int r0 = md_.elem_row[static_cast<size_t>(k)], c0 = md_.elem_col[static_cast<size_t>(k)];
      for (int pass = 0; pass < (mirror && r0 != c0 ? 2 : 1); ++pass) {
        const int r = pass == 0 ? r0 : c0, c = pass == 0 ? c0 : r0;
        if (r >= A.cols || c >= B.cols) continue;
        for (int i = 0; i < n && i < A.rows; ++i) {
          const double air = A.at(i, r), bic = B.at(i, c);
          if (known_zero(air) && known_zero(bic)) continue;
          for (int j = 0; j <= i; ++j) {
            double& cell = row[static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j)];
            if (is_marker(cell)) continue;
            cell = sadd(cell, smul(f, smul(air, B.at(j, c))));
            cell = sadd(cell, smul(f, smul(A.at(j, r), bic)));
          }
        }
      }
    }
    if (p > 0) {
      record(row, p - 1);
    } else {
      const auto it = deps_.find(-p - 1);
      if (it != deps_.end())
        for (int k : it->second) record(row, k);
    }
    if (run_.pjacpat && run_.print_on) listed_.push_back({m, std::abs(p), row});
  }
}

void Pattern::record(const std::vector<double>& row, int tag) {
  if (tag < 0 || tag >= md_.n_par_model) return;
  std::vector<int32_t> moments;
  for (size_t k = 0; k < row.size(); ++k)
    if (is_marker(row[k]) || row[k] != 0) moments.push_back(static_cast<int32_t>(k));
  row_tag_.push_back(tag);
  row_moments_.push_back(std::move(moments));
}

// The partial rows of the pass in the order of the parameters (the rows
// of one parameter in the order of its matrices).
void Pattern::print_rows() {
  std::stable_sort(listed_.begin(), listed_.end(), [](const Listed& a, const Listed& b) { return a.p < b.p; });
  if (listed_.empty()) return;
  const std::vector<NameEntry> moments = moment_labels(run_);
  for (const Listed& l : listed_) print(l.row, l.m, l.p, moments);
  listed_.clear();
}

// One partial row as the table "Jacobian": the parameter and the matrix
// it belongs to as template variables, the first table of the pass with
// the labels of the columns; the columns are the distinct moments.
void Pattern::print(const std::vector<double>& row, int m, int p, const std::vector<NameEntry>& moments) {
  ++tables_;
  if (p < 1 || p > static_cast<int>(run_.parm_names.size())) return;
  NlpParmName& name = run_.parm_names[static_cast<size_t>(p - 1)];
  const std::string parm = parm_text(name), matrix = md_.name(m);
  std::vector<OtbArgument> a = {otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.Jacobian", -1)),
                                otb_address(138, kOtbHandle, otbtxt("Jacobian", -1)),
                                otb_address(296, kOtbHandle, otbmsg(kSet, 745)),
                                otb_address(311, kOtbHandle, otbtxt("parameter", -1)),
                                otb_address(287, kOtbHandle, otbtxt(parm.c_str(), static_cast<int>(parm.size()))),
                                otb_address(311, kOtbHandle, otbtxt("matrix", -1)),
                                otb_address(287, kOtbHandle, otbtxt(matrix.c_str(), static_cast<int>(matrix.size()))),
                                otb_address(311, kOtbHandle, otbtxt("num", -1)),
                                otb_int(287, m),
                                otb_address(311, kOtbHandle, otbtxt("pconlab", -1)),
                                otb_address(287, kOtbHandle, otbtxt(tables_ == 1 ? "on" : "off", -1)),
                                otb_address(389, kOtbDoubles, const_cast<double*>(row.data())),
                                otb_int(390, 1),
                                otb_int(391, static_cast<int>(std::min<int64_t>(run_.n_moments, 2147483647))),
                                otb_address(402, kOtbArray, const_cast<NameEntry*>(moments.data())),
                                otb_address(412, kOtbArray, &name),
                                otb_string(105, "rb", 2),
                                otb_int(280, 1),
                                otb_int(371, 1)};
  const int r = wobmth(run_.otb_manager, nullptr, kOtbMatrix, static_cast<int>(a.size()), a.data());
  if (r < 0) xprrlog(0, r);
}

// The dependencies of the computed parameters: with FDCODE every
// independent parameter the statements use, else the pairs of the
// statements' derivative code. False when that code is missing.
bool Pattern::dependencies() {
  deps_.clear();
  if (md_.n_dep_par == 0) return true;
  std::vector<int> indep;
  for (int32_t k : md_.prog_indep_idx)
    if (k >= 1 && k <= md_.n_par_model) indep.push_back(k - 1);
  if (run_.fdcode) {
    for (int32_t d : md_.dep_par_idx) deps_[-d - 1] = indep;
    return true;
  }
  if (run_.prog_indep_list.count == 0) return true;
  const CmpDeriv& dd = run_.dep_deriv;
  if (dd.kind == 0 || (dd.n_outputs != 0 && (dd.expr_index == nullptr || dd.var_index == nullptr))) return false;
  for (int e = 0; e < dd.n_outputs; ++e) {
    const int dep = dd.expr_index[e], var = dd.var_index[e];
    if (dep < 0 || dep >= static_cast<int>(md_.dep_par_idx.size()) || var < 0 ||
        var >= static_cast<int>(md_.prog_indep_idx.size()))
      continue;
    std::vector<int>& list = deps_[-md_.dep_par_idx[static_cast<size_t>(dep)] - 1];
    const int k = md_.prog_indep_idx[static_cast<size_t>(var)] - 1;
    if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
  }
  return true;
}

// The partial rows merged per parameter: its moments ascending, without
// repeats.
void Pattern::compress() {
  FitState& fs = run_.fit;
  const int np = md_.n_par_model;
  std::vector<std::vector<int32_t>> per(static_cast<size_t>(np));
  for (size_t r = 0; r < row_tag_.size(); ++r) {
    std::vector<int32_t>& s = per[static_cast<size_t>(row_tag_[r])];
    s.insert(s.end(), row_moments_[r].begin(), row_moments_[r].end());
  }
  fs.pattern_end.clear();
  fs.pattern_moment.clear();
  for (std::vector<int32_t>& s : per) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    fs.pattern_moment.insert(fs.pattern_moment.end(), s.begin(), s.end());
    fs.pattern_end.push_back(static_cast<int32_t>(fs.pattern_moment.size()));
  }
}

int Pattern::run_pass() {
  const int rc = pass();
  print_rows();
  return rc;
}

int Pattern::pass() {
  FitState& fs = run_.fit;
  fs.pattern_end.clear();
  fs.pattern_moment.clear();
  if (!dependencies()) return -1;
  // A structurally singular matrix is no error: the derivatives are then
  // taken without the pattern.
  auto singular = [&](int m) {
    const std::string name = md_.name(m);
    xpmlog(kSet, 139, static_cast<int>(name.size()), name.data());
  };
  // The structural inverses, once for all terms.
  for (int m = 1; m <= md_.n_mat; ++m)
    if (inv_kind(md_, static_cast<size_t>(m)) != kInvNone && !invert(m)) {
      singular(m);
      return 1;
    }
  int failed = 0;
  for (int t = 1; t <= md_.n_term && failed == 0; ++t) {
    const int f = md_.term_start[static_cast<size_t>(t - 1)], c = md_.term_start[static_cast<size_t>(t)] - 1;
    const bool c_inverse = inv_kind(md_, static_cast<size_t>(c)) != kInvNone;
    Block A, B;
    if (f == c) {
      if (!has_parms(c)) continue;
      if (!expand(c_inverse ? c : 0, B, &failed)) break;
      A = B;
      kernel(c, true, A, B);
      continue;
    }
    // A = F_f ... F_(k) for the slots left of the one differentiated.
    auto left = [&](int upto) {
      Block a;
      if (!expand(upto >= f ? f : 0, a, &failed)) return a;
      for (int j = f + 1; j <= upto && failed == 0; ++j) multiply(a, j, false, &failed);
      return a;
    };
    A = left(c - 1);
    if (failed != 0) break;
    B = A;
    int a_end = c - 1;
    if (has_parms(c)) {
      if (c_inverse) {
        if (!multiply(A, c, false, &failed) || !multiply(B, c, false, &failed)) break;
        a_end = c;
      }
      kernel(c, true, A, B);
    }
    if (a_end != c && !multiply(B, c, false, &failed)) break;
    int b_next = c;
    for (int k = c - 1; k >= f && failed == 0; --k) {
      if (!has_parms(k)) continue;
      const bool inverse = inv_kind(md_, static_cast<size_t>(k)) != kInvNone;
      const int want = inverse ? k : k - 1;
      if (a_end != want) {
        A = left(want);
        if (failed != 0) break;
        a_end = want;
      }
      for (int j = b_next - 1; j >= (inverse ? k : k + 1) && failed == 0; --j) multiply(B, j, true, &failed);
      if (failed != 0) break;
      b_next = inverse ? k : k + 1;
      kernel(k, false, A, B);
    }
  }
  if (failed != 0) {
    singular(failed);
    return 2;
  }
  compress();
  if (run_.pjacpat)
    xpmlog(kSet, 134,
           100.0 * static_cast<double>(fs.pattern_moment.size()) /
               (static_cast<double>(run_.n_moments) * static_cast<double>(md_.n_par_model)));
  return 0;
}

}  // namespace

int cosjamv(SemraRun& run) {
  if (run.model.n_par_model == 0) return 1;
  Pattern pattern(run);
  return pattern.run_pass();
}

}  // namespace qor::semra
