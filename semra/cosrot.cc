// The results of a FACTOR model after its fit: the loadings, factor
// covariances and unique variances out of the model matrices, the
// unrotated solution on OUTSTAT=, the rotation ROTATE= asks for (orthomax
// with the gamma of the criterion, or the principal axes of L'L), each
// rotated factor reflected to a nonnegative sum of cubed loadings, and the
// tables of the rotated loadings and the rotation; then, from the model
// re-evaluated at the estimates, the standardized loadings, the squared
// multiple correlations, the factor correlations, the coefficients of
// determination and the factor score coefficients Sigma^-1 L0 P T of the
// rotated factors.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "numeric/zeigen2.h"
#include "numeric/zreltol.h"
#include "numeric/zortmax.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// The smallest normal double. A variance at or below it counts as zero here, so it is neither
// divided by nor passed to a logarithm.
constexpr double kTiny = 2.225073858507202e-308;
// The natural logarithm of the largest double, the point from which std::exp would overflow.
constexpr double kLogMax = 709.78271289339;
// The relative move of the loadings below which the rotation is still.
constexpr double kStill = 1e-13;

// Index into a symmetric matrix stored as its lower triangle by rows. The arguments may come in
// either order: pk(2, 1) and pk(1, 2) both give 2 * 3 / 2 + 1 = 4. Indices are zero-based and must
// not be negative.
inline size_t pk(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

// Works on one fitted model for the length of a single run() call. Full matrices are stored by
// columns, so loading (i, j) is l_[j * n_ + i] and rotation element (k, j) is t_[j * m_ + k];
// symmetric ones are packed and reached through pk(). The methods share these arrays and overwrite
// them in place, so their order matters.
class FactorResults {
 public:
  // Keeps references to the run and its model, which must outlive the object; the two dimensions
  // are copied once and stay fixed.
  explicit FactorResults(SemraRun& run) : run_(run), md_(run.model), n_(run.n), m_(run.model.n_factor) {}
  // The destructor releases group_, so a copy would release the same group a second time.
  FactorResults(const FactorResults&) = delete;
  FactorResults& operator=(const FactorResults&) = delete;
  ~FactorResults() { release_object(group_); }
  void run();

 private:
  // Passes the zero-based row, column and value of the stored elements of one model matrix to f.
  // Slots count from 1, and a slot beyond n_mat visits nothing, so callers preset the values that
  // absent elements should have. Range checks are left to f.
  template <class F>
  void each_element(int slot, F f) const {
    if (slot > md_.n_mat) return;
    const size_t u = static_cast<size_t>(slot);
    for (int e = md_.mat_elem_first[u]; e < md_.mat_elem_first[u] + md_.mat_elem_count[u]; ++e) {
      const size_t ue = static_cast<size_t>(e);
      f(md_.elem_row[ue], md_.elem_col[ue], md_.elem_value[ue]);
    }
  }
  // The factor covariance matrix P is the second model matrix; a model with fewer than two
  // matrices has uncorrelated factors of unit variance.
  bool p_identity() const { return md_.n_mat < 2 || md_.mat_type[2] == kTypeIdentity; }
  void unique_variances(int slot);
  void names();
  bool rotate();
  void supplementary();
  // One OUTSTAT= row: _TYPE_, _NAME_ (a factor name or blanks) and the
  // first k of `values`, the rest of the variables missing.
  void row(const char* type, const NameEntry* name, const double* values, int k);
  int matrix(const char* name, int label, const double* values, int rows, const NameEntry* row_names, int cols,
             const char* layout, int width);
  int sq_mult_corr();
  int fact_corr();
  // Reports the code and sets done_, which run() tests after rotate() so that nothing more is
  // produced.
  void failed(int r) {
    xprrlog(0, r);
    done_ = true;
  }
  // The group of the results: "EstimationResults" for the rotation, then
  // "SupplementaryResults" for what the model at the estimates gives; false
  // when the group could not be opened.
  bool open_group(bool supplementary);

  SemraRun& run_;
  SemraModel& md_;
  const int n_, m_;
  // h_ and e_ are work arrays of the rotation; supplementary() then refills h_ with the model
  // variances of the variables. l_ is rotated and later standardized in place, while l0_ keeps the
  // unrotated loadings until the score coefficients replace them. p_ is the packed P and phi_ its
  // diagonal.
  std::vector<double> h_, psi_, e_, l_, l0_, p_, t_, phi_;
  std::vector<NameEntry> names_;
  bool outstat_ = false, done_ = false;
  void* group_ = nullptr;
  bool supplementary_group_ = false;
};

bool FactorResults::open_group(bool supplementary) {
  // A repeated request for the kind already open keeps the group; otherwise the old group is
  // released before the new one is opened.
  if (group_ != nullptr && supplementary_group_ == supplementary) return true;
  release_object(group_);
  group_ = nullptr;
  int r = 0;
  group_ = supplementary ? open_result_group(run_, "SupplementaryResults", 800, &r)
                         : open_result_group(run_, "EstimationResults", 780, &r);
  supplementary_group_ = supplementary;
  if (r < 0) failed(r);
  return r >= 0;
}

// Needs the slot of the matrix that holds the unique variances, which run() picks by whether the
// model has factors. Diagonal elements missing from the element list stay 0.
void FactorResults::unique_variances(int slot) {
  psi_.assign(static_cast<size_t>(n_), 0.0);
  // A component model has no unique variances, so psi_ stays all zero. That later makes each
  // R-square with a usable total variance 1 and suppresses the determination table.
  if (md_.factor_component) return;
  each_element(slot, [&](int r, int c, double v) {
    if (r == c && r < n_) psi_[static_cast<size_t>(r)] = v;
  });
  // With this option the matrix holds square roots of the unique variances, so an element of -0.5
  // stands for the variance 0.25.
  if (md_.factor_heywood)
    for (double& v : psi_) v *= v;
}

void FactorResults::names() {
  names_.assign(static_cast<size_t>(m_), NameEntry{});
  // A one-based position in lat_names, with 0 meaning that the loadings matrix has no column
  // names. Position 1 and j = 0 give index 0. Testing at > 0 is essential, since at 0 the unsigned
  // index would wrap around for the first factor.
  const int at = md_.n_mat >= 1 ? md_.mat_lat_index[1] : 0;
  for (int j = 0; j < m_; ++j) {
    const size_t r = static_cast<size_t>(at + j - 1);
    if (at > 0 && r < md_.lat_names.size() && md_.lat_names[r].len > 0)
      names_[static_cast<size_t>(j)] = md_.lat_names[r];
    else
      names_[static_cast<size_t>(j)] = make_name(numbered("FACT", j + 1));
  }
}

void FactorResults::row(const char* type, const NameEntry* name, const double* values, int k) {
  set_field(run_.type_buf, 8, type);
  set_field(run_.name_buf, 32, name != nullptr ? name->text() : std::string());
  run_.name_buf_len = static_cast<int16_t>(name != nullptr ? 32 : 8);
  std::vector<double>& x = run_.obs_values;
  // obs_values is reused from row to row, so it is cleared to missing first; otherwise a row of m_
  // values would carry the tail of an earlier row of n_ values.
  std::fill(x.begin(), x.end(), missing());
  for (int i = 0; i < k && i < static_cast<int>(x.size()); ++i) x[static_cast<size_t>(i)] = values[i];
  emit_row(run_.ds_outstat, run_.wr_outstat, &run_.req_outstat);
}

// Emits one table from a column-major matrix of rows by cols. The columns are always labelled from
// names_, so names() must have run and cols must not exceed m_. A negative result is a failure,
// which the caller passes to failed().
int FactorResults::matrix(const char* name, int label, const double* values, int rows, const NameEntry* row_names,
                          int cols, const char* layout, int width) {
  const std::string templ = std::string("Zoru.Semra.") + name;
  OtbArgument a[] = {otb_address(339, kOtbHandle, otbtxt(templ.c_str(), -1)),
                     otb_address(138, kOtbHandle, otbtxt(name, -1)),
                     otb_address(296, kOtbHandle, otbmsg(kSet, label)),
                     otb_address(389, kOtbDoubles, const_cast<double*>(values)),
                     otb_int(390, rows),
                     otb_address(412, kOtbArray, const_cast<NameEntry*>(row_names)),
                     otb_int(391, cols),
                     otb_address(402, kOtbArray, names_.data()),
                     otb_string(105, layout, 2),
                     otb_int(278, width),
                     otb_int(280, 1),
                     otb_int(371, 1)};
  return wobmth(run_.otb_manager, nullptr, kOtbMatrix, static_cast<int>(std::size(a)), a);
}

// The rotation of L (and T) ROTATE= asks for; false when it failed.
bool FactorResults::rotate() {
  // The size of the code picks the criterion and a negative sign asks for normalised rows. Codes 1
  // and -1 mean no rotation, and a single factor has nothing to rotate; T then stays the identity
  // set by run().
  int r = md_.factor_rotate;
  if (r == 1 || r == -1 || m_ <= 1) return true;
  // An orthogonal rotation is applied only to uncorrelated factors of unit variance. Otherwise a
  // message is written and the result is still true, so the later tables are produced from the
  // unrotated loadings.
  if (!p_identity()) {
    xpmlog(kSet, 349);
    return true;
  }
  if (md_.matrix_stmt_state == 2) xpmlog(kSet, 350);
  const int normalise = r < 0 ? 1 : 0;
  r = std::abs(r);
  const size_t un = static_cast<size_t>(n_), um = static_cast<size_t>(m_);
  if (r == 10) {
    // Principal axes: the eigenvectors of L'L, the largest eigenvalue first.
    std::fill(t_.begin(), t_.end(), 0.0);
    // Accumulates L'L in t_, which the eigenvector routines then replace with the rotation itself.
    // Zero loadings contribute nothing and are skipped.
    for (size_t i = 0; i < un; ++i)
      for (size_t j = 0; j < um; ++j) {
        const double a = l_[j * un + i];
        if (a == 0) continue;
        for (size_t k = 0; k < um; ++k) t_[j * um + k] += a * l_[k * un + i];
      }
    ztred2(m_, t_.data(), h_.data(), e_.data());
    if (ztql2(m_, t_.data(), h_.data(), e_.data(), 1) != 0) return false;
    zeigref(m_, m_, t_.data());
    std::vector<double> tmp(um);
    for (size_t i = 0; i < un; ++i) {
      // The product L T overwrites L row by row, so the old row is copied first; without the copy
      // the second column would be computed from an already changed first element.
      for (size_t k = 0; k < um; ++k) tmp[k] = l_[k * un + i];
      for (size_t j = 0; j < um; ++j) {
        double s = 0;
        for (size_t k = 0; k < um; ++k) s += tmp[k] * t_[j * um + k];
        l_[j * un + i] = s;
      }
    }
  } else {
    // Gamma 0 is quartimax, 1 varimax, m/2 equamax and n(m - 1)/(n + m - 2) parsimax. With 9
    // variables and 3 factors the last gives 9 * 2 / 10 = 1.8. The denominator is at least 1,
    // because m_ is at least 2 here.
    const double gamma = r == 2   ? 0.0
                         : r == 4 ? m_ * 0.5
                         : r == 5 ? static_cast<double>(n_) * (m_ - 1) / static_cast<double>(n_ + m_ - 2)
                                  : 1.0;
    if (zortmax(gamma, normalise, n_, m_, l_.data(), t_.data(), h_.data(), e_.data()) != 0) return false;
    // The rotation stops on a relative change of 1e-5 in the criterion,
    // which leaves loadings some 1e-6 from the optimum: further cycles run
    // until the loadings no longer move (at most 200 more calls).
    // Their move is judged against the loadings' size (a covariance
    // analysis gives them in the variables' units).
    const double size = zsizeof(l_.data(), l_.size());
    std::vector<double> before;
    // Each call continues from the l_ and t_ the last one left, so T keeps accumulating the whole
    // rotation. If 200 calls do not settle the loadings, the last state is used without a message.
    for (int polish = 0; polish < 200; ++polish) {
      before = l_;
      if (zortmax(gamma, normalise, n_, m_, l_.data(), t_.data(), h_.data(), e_.data()) != 0) return false;
      // A pair's turn may change the sign of its first factor: columns are
      // compared up to sign.
      double moved = 0;
      for (size_t j = 0; j < um; ++j) {
        // A column going from (0.6, 0.8) to (-0.6, -0.8) has same = 1.6 but flipped = 0, so it
        // counts as unmoved. Without this a mere sign change would keep the loop running.
        double same = 0, flipped = 0;
        for (size_t i = 0; i < un; ++i) {
          same = std::max(same, std::fabs(l_[j * un + i] - before[j * un + i]));
          flipped = std::max(flipped, std::fabs(l_[j * un + i] + before[j * un + i]));
        }
        moved = std::max(moved, std::min(same, flipped));
      }
      if (moved <= zreltol(kStill, size)) break;
    }
  }
  // Each factor turned to a nonnegative sum of cubed loadings.
  for (size_t j = 0; j < um; ++j) {
    // A column (0.5, -0.8) sums to 0.125 - 0.512 = -0.387 and becomes (-0.5, 0.8). The matching
    // column of T is negated as well, which keeps L equal to L0 T; the score coefficients are
    // built from T and rely on that.
    double cubes = 0;
    for (size_t i = 0; i < un; ++i) cubes += l_[j * un + i] * l_[j * un + i] * l_[j * un + i];
    if (cubes >= 0) continue;
    for (size_t i = 0; i < un; ++i) l_[j * un + i] = -l_[j * un + i];
    for (size_t k = 0; k < um; ++k) t_[j * um + k] = -t_[j * um + k];
  }
  const int width = run_.cov || run_.symatrix_input ? 0 : 7;
  if (run_.pestim) {
    int k = matrix("RotatedLoadings", 794, l_.data(), n_, run_.var_names.data(), m_, "cc", width);
    if (k >= 0) k = matrix("Rotation", 793, t_.data(), m_, names_.data(), m_, "rc", 6);
    if (k < 0) {
      // The result is true although the table failed: failed() has reported the code, and false
      // would make run() add the rotation message on top.
      failed(k);
      return true;
    }
  }
  if (outstat_) {
    // Both kinds of row hold one column of the matrix per factor: column j of T fills the first m_
    // variables, column j of the rotated loadings all n_.
    for (int j = 0; j < m_; ++j) row("TRANSFOR", &names_[static_cast<size_t>(j)], &t_[static_cast<size_t>(j) * um], m_);
    for (int j = 0; j < m_; ++j) row("LOADINGS", &names_[static_cast<size_t>(j)], &l_[static_cast<size_t>(j) * un], n_);
  }
  return true;
}

// SqMultCorr: per manifest variable its error and total variance and R^2.
int FactorResults::sq_mult_corr() {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("SqMultCorr", -1)),
                      otb_address(296, kOtbHandle, otbmsg(kSet, 804))};
  int r = wobmth(run_.otb_manager, nullptr, kOtbCreate, 6, mk);
  if (r < 0) return r;
  // The create call hands back the new table through the third argument.
  void* t = mk[2].value.address;
  int32_t index = 0;
  char name[33] = {};
  int width = 1;
  for (int i = 0; i < n_; ++i) width = std::max<int>(width, static_cast<int>(run_.var_name(i).size()));
  double error = 0, total = 0, rsq = 0;
  // The columns are bound to the addresses of local variables. Each row request picks up what they
  // hold at that moment, so they must be set before it and stay alive until the rows are ended.
  OtbArgument c1[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("Index", -1)),
                      otb_address(285, kOtbCell, &index)};
  OtbArgument c2[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Variable", -1)),
                      otb_address(285, kOtbCell, name), otb_int(289, width)};
  OtbArgument c3[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("ErrorVar", -1)),
                      otb_address(285, kOtbCell, &error)};
  OtbArgument c4[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("TotalVar", -1)),
                      otb_address(285, kOtbCell, &total)};
  OtbArgument c5[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("RSquare", -1)),
                      otb_address(285, kOtbCell, &rsq)};
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c1)) < 0) return r;
  if ((r = wobmth(t, nullptr, kOtbColumn, 4, c2)) < 0) return r;
  for (OtbArgument* c : {c3, c4, c5})
    if ((r = wobmth(t, nullptr, kOtbColumn, 3, c)) < 0) return r;
  if ((r = wobmth(t, nullptr, kOtbEndColumns, 0, nullptr)) < 0) return r;
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                     otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.SqMultCorr", -1))};
  if ((r = wobmth(run_.otb_manager, nullptr, kOtbOpen, 3, o)) < 0) return r;
  run_.otb_table = o[0].value.address;
  for (int i = 0; i < n_; ++i) {
    const size_t u = static_cast<size_t>(i);
    index = i + 1;
    const std::string v = run_.var_name(i);
    // The cell is padded with blanks to 32 characters so that a short name leaves nothing of a
    // longer one before it; the 33rd byte stays the terminator.
    std::fill(name, name + 32, ' ');
    std::copy(v.begin(), v.begin() + static_cast<long>(std::min<size_t>(v.size(), 32)), name);
    error = psi_[u];
    total = h_[u];
    // An error variance of 0.36 in a total of 1 gives 0.64. A total variance that is practically
    // zero has no meaningful ratio and gives missing.
    rsq = h_[u] > kTiny ? 1 - psi_[u] / h_[u] : missing();
    if ((r = wobmth(t, nullptr, kOtbRow, 0, nullptr)) < 0) return r;
  }
  if ((r = wobmth(t, nullptr, kOtbEndRows, 0, nullptr)) < 0) return r;
  OtbArgument cl[] = {otb_address(0, kOtbObject, run_.otb_table)};
  return wobmth(run_.otb_manager, nullptr, kOtbClose, 1, cl);
}

// FactCorrExog: the correlations of the factors from the off-diagonal
// elements of _P_.
int FactorResults::fact_corr() {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("FactCorrExog", -1)),
                      otb_address(296, kOtbHandle, otbmsg(kSet, 806))};
  int r = wobmth(run_.otb_manager, nullptr, kOtbCreate, 6, mk);
  if (r < 0) return r;
  void* t = mk[2].value.address;
  int32_t row_no = 0, col_no = 0;
  char row_name[33] = {}, col_name[33] = {}, parm[33] = {};
  double estimate = 0;
  // The column names of _P_ (the factor names when it has none).
  const int at = md_.mat_lat_index[2];
  // The position is one-based, with 0 for no names, as in names(). The fallback is the factor name
  // from the loadings matrix.
  auto factor_name = [&](int k) {
    const size_t u = static_cast<size_t>(at + k - 1);
    return at > 0 && u < md_.lat_names.size() ? md_.lat_names[u].text() : names_[static_cast<size_t>(k)].text();
  };
  // The parameter column is at least 8 wide, the length of the placeholder text used for elements
  // without a parameter.
  int name_width = 1, parm_width = 8;
  for (int k = 0; k < m_; ++k) name_width = std::max<int>(name_width, static_cast<int>(factor_name(k).size()));
  for (const NlpParmName& p : run_.parm_names) parm_width = std::max<int>(parm_width, std::clamp<int16_t>(p.len, 0, 32));
  OtbArgument c1[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("Row", -1)),
                      otb_address(285, kOtbCell, &row_no)};
  OtbArgument c2[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("Col", -1)),
                      otb_address(285, kOtbCell, &col_no)};
  OtbArgument c3[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("RowName", -1)),
                      otb_address(285, kOtbCell, row_name), otb_int(289, name_width)};
  OtbArgument c4[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("ColName", -1)),
                      otb_address(285, kOtbCell, col_name), otb_int(289, name_width)};
  OtbArgument c5[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Parameter", -1)),
                      otb_address(285, kOtbCell, parm), otb_int(289, parm_width)};
  OtbArgument c6[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("Estimate", -1)),
                      otb_address(285, kOtbCell, &estimate)};
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c1)) < 0) return r;
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c2)) < 0) return r;
  // A component analysis gets the table without the two name columns; the row loop still fills
  // those buffers, which are then bound to nothing.
  if (!md_.factor_component) {
    if ((r = wobmth(t, nullptr, kOtbColumn, 4, c3)) < 0) return r;
    if ((r = wobmth(t, nullptr, kOtbColumn, 4, c4)) < 0) return r;
  }
  if ((r = wobmth(t, nullptr, kOtbColumn, 4, c5)) < 0) return r;
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c6)) < 0) return r;
  if ((r = wobmth(t, nullptr, kOtbEndColumns, 0, nullptr)) < 0) return r;
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                     otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.FactCorrExog", -1))};
  if ((r = wobmth(run_.otb_manager, nullptr, kOtbOpen, 3, o)) < 0) return r;
  run_.otb_table = o[0].value.address;
  auto fill = [](char* field, const std::string& text) {
    std::fill(field, field + 32, ' ');
    std::copy(text.begin(), text.begin() + static_cast<long>(std::min<size_t>(text.size(), 32)), field);
  };
  const size_t u2 = 2;
  for (int e = md_.mat_elem_first[u2]; e < md_.mat_elem_first[u2] + md_.mat_elem_count[u2]; ++e) {
    const size_t ue = static_cast<size_t>(e);
    const int i = md_.elem_row[ue], j = md_.elem_col[ue];
    // The diagonal holds variances, not correlations. The range test guards the indexing of phi_
    // and names_.
    if (i == j || i < 0 || j < 0 || i >= m_ || j >= m_) continue;
    row_no = i + 1, col_no = j + 1;
    fill(row_name, factor_name(i));
    fill(col_name, factor_name(j));
    // Parameter numbers are one-based and may carry a sign, which does not matter for the name.
    // Zero means the element has no parameter, and the placeholder is shown.
    const int p = std::abs(md_.elem_par[ue]);
    fill(parm, p > 0 && p <= static_cast<int>(run_.parm_names.size())
                   ? parm_text(run_.parm_names[static_cast<size_t>(p - 1)])
                   : std::string("    .   "));
    const double a = phi_[static_cast<size_t>(i)], b = phi_[static_cast<size_t>(j)];
    // A covariance of 0.6 between factors with variances 1 and 4 gives 0.6 / (2 * 1) = 0.3. A
    // variance that is missing or not positive gives a missing correlation.
    estimate = !is_missing(a) && !is_missing(b) && a > 0 && b > 0
                   ? md_.elem_value[ue] / (std::sqrt(b) * std::sqrt(a))
                   : missing();
    if ((r = wobmth(t, nullptr, kOtbRow, 0, nullptr)) < 0) return r;
  }
  if ((r = wobmth(t, nullptr, kOtbEndRows, 0, nullptr)) < 0) return r;
  OtbArgument cl[] = {otb_address(0, kOtbObject, run_.otb_table)};
  return wobmth(run_.otb_manager, nullptr, kOtbClose, 1, cl);
}

// Runs last, because it destroys what the rotation left: l_ becomes the standardized loadings, l0_
// the score coefficients and h_ the model variances.
void FactorResults::supplementary() {
  // The model at the estimates.
  std::vector<double> sigma;
  if (!cosimpl(run_, sigma)) {
    xpmlog(kSet, 354);
    if (run_.print_on) note_text(run_, otbmsg(kSet, 354));
    return;
  }
  const size_t un = static_cast<size_t>(n_), um = static_cast<size_t>(m_);
  // The variances are saved now because the inversion further down overwrites sigma.
  for (int i = 0; i < n_; ++i) h_[static_cast<size_t>(i)] = sigma[pk(i, i)];
  if (!open_group(true)) return;
  const int width = run_.cov || run_.symatrix_input ? 0 : 7;
  if (m_ > 0) {
    // For a P that is not the identity the start is 0, so a factor whose variance is not among the
    // stored elements counts as having variance 0.
    phi_.assign(um, p_identity() ? 1.0 : 0.0);
    if (!p_identity())
      each_element(2, [&](int r, int c, double v) {
        if (r == c && r < m_) phi_[static_cast<size_t>(r)] = v;
      });
    // Standardized loadings.
    for (size_t i = 0; i < un; ++i)
      for (size_t j = 0; j < um; ++j)
        l_[j * un + i] = h_[i] > kTiny && phi_[j] >= 0 ? std::sqrt(phi_[j]) * (1 / std::sqrt(h_[i])) * l_[j * un + i]
                                                        : missing();
    if (run_.pestim) {
      const int k = matrix("StdLoadings", 807, l_.data(), n_, run_.var_names.data(), m_, "cc", width);
      if (k < 0) return failed(k);
    }
    if (outstat_)
      for (int j = 0; j < m_; ++j) row("STD_LOAD", &names_[static_cast<size_t>(j)], &l_[static_cast<size_t>(j) * un], n_);
  }
  if (run_.pestim) {
    int k = sq_mult_corr();
    // A diagonal or identity P has no factor correlations to show, so the table is left out.
    if (k >= 0 && m_ > 0 && md_.n_mat >= 2 && md_.mat_type[2] != kTypeDiagonal && !p_identity()) k = fact_corr();
    if (k < 0) return failed(k);
  }
  // Coefficients of determination.
  if (run_.pdeterm && run_.print_on) {
    const double log_det_sigma = run_.fit.ln_det_sigma;
    double s = 0;
    // The log determinant of the diagonal matrix of unique variances. One variance at or below
    // kTiny makes the sum missing, and it stays missing from then on, so the whole table is
    // skipped.
    for (double v : psi_) s = is_missing(s) || v <= kTiny ? missing() : s + std::log(v);
    if (!is_missing(s)) {
      // Capped at the largest double instead of overflowing to infinity.
      const double det_psi = s < kLogMax ? std::exp(s) : 1.7976931348623157e308;
      // A log determinant at the negative end of the double range marks a determinant that cannot
      // be used, and the first coefficient becomes missing.
      const double det_sigma = log_det_sigma <= -1.7976931348623157e308 ? missing() : std::exp(log_det_sigma);
      const double c1 = is_missing(det_sigma) ? missing() : 1 - det_psi / det_sigma;
      const double ls = run_.log_det_input;
      // The same ratio against the determinant of the input matrix: 0.2 against 0.8 gives 0.75.
      // When that determinant would overflow, the ratio is taken as 0 and the coefficient as 1.
      const double c2 = is_missing(ls) ? missing() : ls >= kLogMax ? 1.0 : 1 - det_psi / std::exp(ls);
      const double values[] = {c1, c2};
      const int labels[] = {603, 605};
      const int k = cosput(run_, "Determination", 821, "Determination", 2, values, labels, "Zoru.Semra.Determination");
      if (k < 0) return failed(k);
    }
  }
  if (m_ == 0 || (!outstat_ && !run_.pestim)) return;
  // Factor score coefficients W = Sigma^-1 L0 P, then of the rotated factors.
  double det[2];
  // Replaces sigma by its inverse in the same packed storage. On failure only the score
  // coefficients are lost, as the other tables are already out.
  if (coschin(n_, run_.singular, det, sigma.data()) != 0) {
    xpmlog(kSet, 354);
    if (run_.print_on) note_text(run_, otbmsg(kSet, 354));
    return;
  }
  std::vector<double> w(un * um, 0.0);
  for (size_t j = 0; j < um; ++j)
    for (size_t i = 0; i < un; ++i) {
      double s = 0;
      for (size_t k = 0; k < un; ++k) s += sigma[pk(static_cast<int>(i), static_cast<int>(k))] * l0_[j * un + k];
      w[j * un + i] = s;
    }
  // The product with P can go straight into l0_, since its input is now in w and the unrotated
  // loadings are no longer needed.
  for (size_t i = 0; i < un; ++i)
    for (size_t j = 0; j < um; ++j) {
      double s = 0;
      for (size_t k = 0; k < um; ++k) s += w[k * un + i] * p_[pk(static_cast<int>(k), static_cast<int>(j))];
      l0_[j * un + i] = s;
    }
  // The coefficients of the factors the tables name: with a rotation T
  // (loadings L0 T, factors T' f, rotated only where P is the identity)
  // they are Sigma^-1 L0 P T.
  for (size_t i = 0; i < un; ++i) {
    // Row i of l0_ is read in full before it is replaced, with w as the buffer. Without a rotation
    // T is the identity and the row is unchanged.
    for (size_t j = 0; j < um; ++j) {
      double s = 0;
      for (size_t k = 0; k < um; ++k) s += l0_[k * un + i] * t_[j * um + k];
      w[j * un + i] = s;
    }
    for (size_t j = 0; j < um; ++j) l0_[j * un + i] = w[j * un + i];
  }
  if (run_.pestim) {
    const int k = matrix("FactScoreCoef", 827, l0_.data(), n_, run_.var_names.data(), m_, "cc", width);
    if (k < 0) return failed(k);
  }
  if (outstat_) {
    // Scores from the unweighted least squares method carry their own _TYPE_, so a reader of the
    // data set can tell them apart.
    const char* type = run_.method_in_use == kMethodUls ? "LSSCORE" : "SCORE";
    for (int j = 0; j < m_; ++j) row(type, &names_[static_cast<size_t>(j)], &l0_[static_cast<size_t>(j) * un], n_);
  }
}

void FactorResults::run() {
  outstat_ = run_.ds_outstat != nullptr;
  const size_t un = static_cast<size_t>(n_), um = static_cast<size_t>(std::max(m_, 0));
  if (!open_group(false)) return;
  // Sized for both uses: m_ values during the rotation and n_ variances afterwards.
  h_.assign(std::max(un, um), 0.0);
  e_.assign(std::max<size_t>(um, 1), 0.0);
  // Without factors there are no loadings or P, and the unique variances come from the first model
  // matrix instead of the third. Rotation and names are skipped.
  if (m_ <= 0) {
    unique_variances(1);
    supplementary();
    return;
  }
  names();
  l_.assign(un * um, 0.0);
  each_element(1, [&](int r, int c, double v) {
    if (r < n_ && c < m_) l_[static_cast<size_t>(c) * un + static_cast<size_t>(r)] = v;
  });
  // The copy has to be taken before rotate() changes l_, because the score coefficients start from
  // the unrotated loadings.
  l0_ = l_;
  p_.assign(um * (um + 1) / 2, 0.0);
  if (p_identity()) {
    for (int j = 0; j < m_; ++j) p_[pk(j, j)] = 1;
  } else {
    each_element(2, [&](int r, int c, double v) {
      // An element from either triangle lands in the same packed place.
      if (r < m_ && c < m_) p_[pk(r, c)] = v;
    });
  }
  t_.assign(um * um, 0.0);
  // Starting from the identity lets later steps use T even when no rotation is done.
  for (size_t j = 0; j < um; ++j) t_[j * um + j] = 1;
  unique_variances(3);
  // These rows must be written before rotate(), which overwrites l_ with the rotated loadings.
  if (outstat_) {
    for (int j = 0; j < m_; ++j) row("UNROTATE", &names_[static_cast<size_t>(j)], &l_[static_cast<size_t>(j) * un], n_);
    std::vector<double> prow(um);
    for (int j = 0; j < m_; ++j) {
      // Expands row j of the packed triangle to its full m_ values, so FCORR rows form a complete
      // symmetric matrix.
      for (int k = 0; k < m_; ++k) prow[static_cast<size_t>(k)] = p_[pk(j, k)];
      row("FCORR", &names_[static_cast<size_t>(j)], prow.data(), m_);
    }
    row("UNIQUE_V", nullptr, psi_.data(), n_);
  }
  // False means that the numerical rotation failed. The supplementary results are dropped too,
  // since l_ and t_ may be left half changed.
  if (!rotate()) {
    xpmlog(kSet, 351);
    return;
  }
  if (done_) return;
  supplementary();
}

}  // namespace

// Entry point for the factor results. The temporary object is destroyed at the end of its
// statement, so the open result group is released before the closing zmsgsav call.
void cospfac(SemraRun& run) {
  if (run.ds_outstat != nullptr) current_group_row(run);
  FactorResults(run).run();
  zmsgsav(0, 0, nullptr, 0);
}

}  // namespace qor::semra
