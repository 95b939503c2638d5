// The estimate tables after a stage: the parameter vectors with the model
// matrix entries that hold each parameter (Estimates, StdErrs, tValues,
// Gradient and the dependent parameters), the additional parameters, and
// for a RAM model the list of its entries with standard errors and t
// values, the standardized path coefficients and the correlations among
// the exogenous variables and errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/zprlzm.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

using lmfotb::close_table;
using lmfotb::create_table;
using lmfotb::double_column;
using lmfotb::emit_row;
using lmfotb::int_column;
using lmfotb::open_table;
using lmfotb::template_var;
using lmfotb::text_column;

// The smallest positive normal double. ram_standardized treats a variance at or below it as zero,
// so that no path coefficient is divided by the root of a vanishing variance.
constexpr double kTinyVariance = 2.225073858507202e-308;

// A fixed-width cell of a character column.
struct Cell {
  // One char longer than the cell's width; the last char is a blank that set() leaves alone. Table
  // columns are bound to data(), so the buffer must keep its address while a table is open, and
  // set() therefore writes in place and does not resize it.
  std::vector<char> text;
  explicit Cell(int width) : text(static_cast<size_t>(std::max(width, 1)) + 1, ' ') {}
  char* data() { return text.data(); }
  int width() const { return static_cast<int>(text.size()) - 1; }
  // Pads with blanks on the right and cuts what does not fit: in a cell of width 8, "x1" is
  // followed by six blanks and a name of ten characters loses its last two. An empty string blanks
  // the cell.
  void set(const std::string& s) {
    std::fill(text.begin(), text.end() - 1, ' ');
    std::memcpy(text.data(), s.data(), std::min<size_t>(s.size(), text.size() - 1));
  }
};

// An output group of the manager, released when it goes out of scope.
class Group {
 public:
  // The request hands the new group object back in its first argument, which is why g[0] is read
  // again after the call. If the slot is still null, the object holds nothing and the destructor
  // does nothing.
  Group(SemraRun& run, const char* name, int label) {
    OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_bool(435, false),
                       otb_address(138, kOtbHandle, otbtxt(name, -1)),
                       otb_address(296, kOtbHandle, otbmsg(kSet, label))};
    qor_otb_call(run.otb_manager, kOtbGroup, 4, g);
    group_ = g[0].value.address;
  }
  // Copying is barred because two holders of one group would release it twice.
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // The first word of a manager object points to its ObjectClass, and the release goes through
  // that class. Tables meant to stand inside the group must be written before this runs, so
  // callers control the nesting by the scope or the reset of their pointer.
  ~Group() {
    if (group_ == nullptr) return;
    const ObjectClass* cls = *static_cast<const ObjectClass* const*>(group_);
    if (cls != nullptr && cls->release != nullptr) cls->release->release(group_, cls->release_data, 4, 0, nullptr);
  }

 private:
  void* group_ = nullptr;
};

// The model matrix that holds element e (the first slot whose range has it).
int matrix_of(const SemraModel& md, int e) {
  // Slots count from 1 and elements from 0, with half-open ranges: a slot with first 10 and count
  // 3 holds elements 10, 11 and 12. An empty slot matches nothing, and 0 means that no slot holds
  // e.
  for (int k = 1; k <= md.n_mat; ++k) {
    const size_t u = static_cast<size_t>(k);
    if (e >= md.mat_elem_first[u] && e < md.mat_elem_first[u] + md.mat_elem_count[u]) return k;
  }
  return 0;
}

// The entries "NAME[row:col]" of parameter i (0-based) in element order,
// two blanks apart; *first the sign of its first entry (0 none).
std::string entry_list(const SemraModel& md, int i, int* first) {
  std::string out;
  *first = 0;
  // elem_par is a signed, 1-based parameter number, with 0 for a fixed element. For i = 2 this
  // picks up the elements with 3 or -3. Rows and columns are stored from 0 and printed from 1, so
  // an element at (0, 1) ends in "[1:2]".
  for (int e = 0; e < md.n_elem; ++e) {
    const int p = md.elem_par[static_cast<size_t>(e)];
    if (std::abs(p) != i + 1) continue;
    if (*first == 0) *first = p > 0 ? 1 : -1;
    if (!out.empty()) out += "  ";
    out += md.name(matrix_of(md, e)) + "[" + std::to_string(md.elem_row[static_cast<size_t>(e)] + 1) + ":" +
           std::to_string(md.elem_col[static_cast<size_t>(e)] + 1) + "]";
  }
  return out;
}

// An index beyond std_err gives a missing value, so callers can ask for any parameter even when no
// standard errors were computed and the vector is empty.
double std_error(const SemraRun& run, int i) {
  return i >= 0 && i < static_cast<int>(run.std_err.size()) ? run.std_err[static_cast<size_t>(i)] : missing();
}

// The t value of an estimate: "." unless the standard error is positive.
double t_value(double estimate, double se) {
  // The test is written as !(se > 0) so that a NaN fails it as well as zero or a negative number.
  // An estimate of 0.8 with standard error 0.2 gives 4; with standard error 0 it gives a missing
  // value.
  return is_missing(se) || is_missing(estimate) || !(se > 0) ? missing() : estimate / se;
}

// A row is found by the kind number given to cosvout, and title and label are message numbers of
// the set kSet.
struct VectorKind {
  const char* name;
  int title, label;
};
// The order is a contract with the switch in vector_table: 0 and 1 list xvec, 2 the standard
// errors, 3 the t values, and 4 and 5 both the gradient. Moving a row would put a heading over the
// wrong numbers.
const VectorKind kKinds[] = {{"InitEstimates", 395, 787}, {"Estimates", 394, 786}, {"StdErrs", 393, 785},
                             {"tValues", 392, 784},       {"FirstDer", 391, 783},  {"Gradient", 390, 782}};

// One table of parameters first .. last-1 of the vector kind.
void vector_table(SemraRun& run, int kind, const char* name, int label, void* title, int first, int last,
                  const std::vector<std::string>& types, int type_width, bool initial) {
  const SemraModel& md = run.model;
  int name_width = std::max(1, run.nlp->parmnamelen);
  // The widest name is found before the cell is made, since the column is bound to a fixed width
  // and later names would be cut.
  for (int i = first; i < last; ++i)
    name_width = std::max<int>(name_width, run.parm_names[static_cast<size_t>(i)].len);
  void* t = create_table(run.otb_manager, name, otbmsg(kSet, label));
  template_var(t, "titletext", title);
  // The columns are bound to the addresses of these locals, and emit_row takes no values of its
  // own. Each row therefore has to fill all of them before emit_row, and they must live until
  // close_table.
  Cell parameter(name_width), type(type_width);
  int32_t index = 0;
  double value = 0;
  text_column(t, "Parameter", parameter.data(), parameter.width());
  int_column(t, "Index", &index);
  double_column(t, "Estimate", &value);
  text_column(t, "Type", type.data(), type.width());
  void* open = open_table(run.otb_manager, t, (std::string("Zoru.Semra.") + name).c_str());
  for (int i = first; i < last; ++i) {
    const size_t u = static_cast<size_t>(i);
    parameter.set(parm_text(run.parm_names[u]));
    // The index is the number in the whole parameter vector, not in this table: with 10 model
    // parameters and 2 dependent ones, the rows of DependParms are numbered 11 and 12.
    index = i + 1;
    type.set(types[u]);
    const double x = run.xvec[u], se = initial ? missing() : std_error(run, i);
    switch (kind) {
      case 0:
      case 1: value = x; break;
      case 2: value = se; break;
      case 3: value = t_value(x, se); break;
      // The gradient is read only for the first n_par_model parameters. A later parameter, or a
      // null gradient pointer, gives a missing value.
      default: value = i < md.n_par_model && run.nlp->grad != nullptr ? run.nlp->grad[i] : missing(); break;
    }
    emit_row(t);
  }
  close_table(run.otb_manager, t, open);
}

}  // namespace

// Builds the Type texts for all rows first and then writes one or two tables from them, so that
// the model parameters and the dependent ones share one column width.
void cosvout(SemraRun& run, int kind) {
  const SemraModel& md = run.model;
  const int all = md.n_par, n = md.n_par_model;
  if (all == 0 || kind < 0 || kind > 5) return;
  const bool initial = run.pinitial && kind == 0;
  // Any kind is listed with privec. Without it, the initial estimates still appear under pinitial,
  // and the two gradient kinds whenever printing is on.
  if (!(run.privec || initial || ((kind == 4 || kind == 5) && run.print_on))) return;
  // For the gradient kinds rows equals n, so the test rows > n below also keeps them from getting
  // a table of dependent parameters.
  const int rows = kind <= 3 ? all : n;
  // The Type texts: the kind of parameter, then the entries that hold it.
  const std::string label[4] = {msg_text(386) + " ", msg_text(387) + " ", msg_text(388), msg_text(389)};
  std::vector<std::string> types(static_cast<size_t>(rows));
  int label_width = 0, list_width = 0;
  for (int i = 0; i < rows; ++i) {
    int first = 0;
    const std::string list = entry_list(md, i, &first);
    // The sign of the first entry decides between the first two texts. A parameter in no matrix
    // gets the third if it is a model parameter and the fourth if it is a dependent one. Only the
    // first two texts end in a blank, because only they are followed by a list.
    const std::string& l = first > 0 ? label[0] : first < 0 ? label[1] : i < n ? label[2] : label[3];
    label_width = std::max<int>(label_width, static_cast<int>(l.size()));
    list_width = std::max<int>(list_width, static_cast<int>(list.size()));
    types[static_cast<size_t>(i)] = l + list;
  }
  // The widest text and the widest list are added even if they come from different rows, which
  // gives an upper bound: a text of 11 and a list of 20 make 31. The column is never narrower than
  // 14.
  const int type_width = std::max(14, label_width + list_width);
  const VectorKind& k = kKinds[kind];
  qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
  vector_table(run, kind, k.name, k.label, otbmsg(kSet, k.title), 0, n, types, type_width, initial);
  if (rows > n)
    vector_table(run, kind, "DependParms", 781, otbmsgs(kSet, 396, all - n), n, all, types, type_width, initial);
  zmsgsav(0, 0, nullptr, 0);
}

// Lists the extra parameters, which are the last n_par_extra of the model parameters, together
// with the dependent parameters behind them. The mode is a stage number: above 1 the table gets
// standard errors and t values, which are missing where std_err has no entry.
void costout(SemraRun& run, int mode) {
  const SemraModel& md = run.model;
  // With 10 model parameters, 2 of them extra, and 13 in all, first is 8 and the table has the
  // five rows 8 to 12, counted from 0.
  const int first = md.n_par_model - md.n_par_extra, all = md.n_par;
  int width = 0;
  for (int i = first; i < all; ++i) width = std::max<int>(width, run.parm_names[static_cast<size_t>(i)].len);
  void* t = create_table(run.otb_manager, "AddParms", otbmsg(kSet, 792));
  template_var(t, "print2", otbtxt(mode == 0 ? "1" : "0", -1));
  // The title counts the dependent parameters, so it is set only if there are some.
  if (all > md.n_par_model) template_var(t, "titletext", otbmsgs(kSet, 396, all - md.n_par_model));
  Cell parameter(width);
  double estimate = 0, se = 0, tv = 0;
  text_column(t, "Parameter", parameter.data(), parameter.width());
  double_column(t, "Estimate", &estimate);
  // The rows below assign se and tv in every mode; without these columns the values are simply not
  // shown.
  if (mode > 1) {
    double_column(t, "StdErr", &se);
    double_column(t, "tValue", &tv);
  }
  void* open = open_table(run.otb_manager, t, "Zoru.Semra.AddParms");
  for (int i = first; i < all; ++i) {
    parameter.set(parm_text(run.parm_names[static_cast<size_t>(i)]));
    estimate = run.xvec[static_cast<size_t>(i)];
    se = mode > 1 ? std_error(run, i) : missing();
    tv = mode > 1 ? t_value(estimate, se) : missing();
    emit_row(t);
  }
  close_table(run.otb_manager, t, open);
}

namespace {

// The name of record k (1-based) of the model's column names, or "".
std::string label_name(const SemraModel& md, int k) {
  // Records count from 1, so 0, which marks a matrix without names, falls out of range and yields
  // an empty text.
  return k >= 1 && k <= static_cast<int>(md.lat_names.size()) ? md.lat_names[static_cast<size_t>(k - 1)].text() : "";
}

// The RAM list: every element of every matrix with its names, parameter,
// value and, at stage 2, standard error and t value.
void ram_list(SemraRun& run, int stage) {
  const SemraModel& md = run.model;
  // Fixed elements get this special missing value for their standard error and t value, which
  // keeps them apart from a parameter whose standard error could not be given.
  const double none = qor_missing_value('_');
  int name_width = 1;
  for (const NameEntry& e : md.lat_names) name_width = std::max<int>(name_width, e.len);
  // Both name lists count for the width, since the rows of a term's first matrix take the names of
  // the observed variables and the other labels come from lat_names.
  for (const NameEntry& e : run.var_names) name_width = std::max<int>(name_width, e.len);
  const char* name = stage == 0 ? "InitRAMEstimates" : "RAMEstimates";
  void* t = create_table(run.otb_manager, name, otbmsg(kSet, 709));
  int32_t term = 0, matrix = 0, row = 0, col = 0;
  Cell row_name(name_width), col_name(name_width), parameter(std::max(8, run.nlp->parmnamelen));
  double estimate = 0, se = 0, tv = 0;
  int_column(t, "Term", &term);
  int_column(t, "Matrix", &matrix);
  text_column(t, "RowName", row_name.data(), row_name.width());
  int_column(t, "Row", &row);
  text_column(t, "ColName", col_name.data(), col_name.width());
  int_column(t, "Col", &col);
  text_column(t, "Parameter", parameter.data(), parameter.width());
  double_column(t, "Estimate", &estimate);
  if (stage == 2) {
    double_column(t, "StdErr", &se);
    double_column(t, "tValue", &tv);
  }
  void* open = open_table(run.otb_manager, t, (std::string("Zoru.Semra.") + name).c_str());
  for (int tt = 1; tt <= md.n_term; ++tt) {
    // term_start holds the first matrix of each term and one closing entry, so starts of 1 and 4
    // mean that term 1 consists of matrices 1, 2 and 3.
    const int f = md.term_start[static_cast<size_t>(tt - 1)], l = md.term_start[static_cast<size_t>(tt)] - 1;
    for (int m = f; m <= l; ++m) {
      const size_t um = static_cast<size_t>(m);
      const int type = md.mat_type[um];
      // Picks the first name record for the rows. A symmetric or last matrix has the same
      // variables on rows and columns. Any other has for its rows the columns of the matrix before
      // it, as the product requires. For the first matrix the 1 only says that names exist; they
      // come from var_name.
      const int s = m == f ? 1 : (type == kTypePosDef || type == kTypeSymmetric || m == l) ? md.mat_lat_index[um]
                                                                                             : md.mat_lat_index[um - 1];
      for (int e = md.mat_elem_first[um]; e < md.mat_elem_first[um] + md.mat_elem_count[um]; ++e) {
        const size_t ue = static_cast<size_t>(e);
        term = tt, matrix = m;
        row = md.elem_row[ue] + 1, col = md.elem_col[ue] + 1;
        estimate = md.elem_value[ue];
        // Row and column names are shown together or not at all: if either side has no records,
        // both are blank.
        if (md.mat_lat_index[um] != 0 && s != 0) {
          // var_name counts from 0 and label_name from 1. With s = 5, the first row takes record
          // 5.
          row_name.set(m == f ? run.var_name(row - 1) : label_name(md, s + row - 1));
          col_name.set(label_name(md, md.mat_lat_index[um] + col - 1));
        } else {
          row_name.set("");
          col_name.set("");
        }
        const int p = md.elem_par[ue];
        if (p == 0) {
          parameter.set(".");
          se = tv = none;
        } else {
          // The sign of elem_par does not matter for the name or the standard error; the estimate
          // itself was taken from the element.
          const int q = std::abs(p) - 1;
          parameter.set(parm_text(run.parm_names[static_cast<size_t>(q)]));
          se = stage == 2 ? std_error(run, q) : missing();
          tv = stage == 2 ? t_value(estimate, se) : missing();
        }
        emit_row(t);
      }
    }
  }
  close_table(run.otb_manager, t, open);
}

// Phi, the symmetric central matrix of slot `slot` (order q), from its
// elements, with its diagonal in diag; var the diagonal of T Phi T' for the
// first `rows` rows of T (rows x q, row-major).
void implied_variances(const SemraModel& md, int slot, const std::vector<double>& t, int rows, int q,
                       std::vector<double>& var, std::vector<double>& diag) {
  const size_t uq = static_cast<size_t>(q), us = static_cast<size_t>(slot);
  std::vector<double> phi(uq * uq, 0.0);
  diag.assign(uq, 0.0);
  for (int k = md.mat_elem_first[us]; k < md.mat_elem_first[us] + md.mat_elem_count[us]; ++k) {
    const int r = md.elem_row[static_cast<size_t>(k)], c = md.elem_col[static_cast<size_t>(k)];
    // Elements outside the q x q matrix are passed over, which protects the writes into phi and
    // diag.
    if (r < 0 || c < 0 || r >= q || c >= q) continue;
    const double v = md.elem_value[static_cast<size_t>(k)];
    // An off-diagonal element is written to both triangles, so it may be stored for either one.
    // Elements not in the list stay zero.
    phi[static_cast<size_t>(r) * uq + static_cast<size_t>(c)] = phi[static_cast<size_t>(c) * uq + static_cast<size_t>(r)] = v;
    if (r == c) diag[static_cast<size_t>(r)] = v;
  }
  const std::vector<double> tp = dense_product(t, phi, rows, q, q);
  var.assign(static_cast<size_t>(rows), 0.0);
  // Only the diagonal is wanted, so each row of T Phi is multiplied with the same row of T instead
  // of forming the whole product. For a row (1, 2) of T and Phi with 4 and 9 on the diagonal and 1
  // beside it, T Phi has the row (6, 19), and the variance is 6 * 1 + 19 * 2 = 44.
  for (size_t i = 0; i < static_cast<size_t>(rows); ++i)
    for (size_t k = 0; k < uq; ++k) var[i] += tp[i * uq + k] * t[i * uq + k];
}

// The moments of all model variables of a RAM model: C = B P B' with
// B = (I - A)^-1; d its diagonal, e the diagonal of P.
bool ram_moments(SemraRun& run, std::vector<double>& d, std::vector<double>& e) {
  std::vector<double> b;
  int rows = 0, cols = 0;
  // B has to be square, because its one order serves as both the number of rows and the order q of
  // slot 3. On a failure d and e are not filled and the caller leaves out its tables.
  if (!cosunpa(run, 2, b, &rows, &cols) || rows != cols) return false;
  implied_variances(run.model, 3, b, rows, rows, d, e);
  return true;
}

// The standardized path coefficients and the correlations among the
// exogenous variables and errors of a RAM model.
void ram_standardized(SemraRun& run) {
  const SemraModel& md = run.model;
  std::vector<double> d, e;
  if (!ram_moments(run, d, e)) return;
  const int n = static_cast<int>(d.size());
  int name_width = 1;
  for (const NameEntry& x : md.lat_names) name_width = std::max<int>(name_width, x.len);
  const int parm_width = md.max_par_name_len;
  auto name_of = [&](int slot, int k) { return label_name(md, md.mat_lat_index[static_cast<size_t>(slot)] + k); };
  // A variable counts as endogenous if it has a nonzero entry in error_index. Its variance is then
  // the model-implied one in d; for the others it is read from the diagonal of P in e.
  auto endogenous = [&](int v) {
    return v >= 0 && v < static_cast<int>(md.error_index.size()) && md.error_index[static_cast<size_t>(v)] != 0;
  };
  // The pass over slot 2 writes the path coefficients and the pass over slot 3 the correlations.
  // The table of ram_sqmult_table is written between them, so the order of the passes is the order
  // of the output.
  for (int slot : {2, 3}) {
    const bool paths = slot == 2;
    if (!paths) ram_sqmult_table(run, d, e);
    // The row names of the paths come from the records of slot 1, so that table needs names in
    // both slots; the correlations need only those of slot 3.
    const bool names = md.mat_lat_index[static_cast<size_t>(slot)] != 0 && (!paths || md.mat_lat_index[1] != 0);
    void* t = create_table(run.otb_manager, paths ? "RAMStdEstimates" : "RAMCorrExog", otbmsg(kSet, paths ? 803 : 805));
    Cell row_name(name_width), col_name(name_width), parameter(std::max(parm_width, 1));
    int32_t row = 0, col = 0;
    double estimate = 0;
    // The order of the calls is the order of the columns: the path table has each name beside its
    // number, while the correlation table has the two numbers first.
    if (paths) {
      if (names) text_column(t, "RowName", row_name.data(), row_name.width());
      int_column(t, "Row", &row);
      if (names) text_column(t, "ColName", col_name.data(), col_name.width());
      int_column(t, "Col", &col);
    } else {
      int_column(t, "Row", &row);
      int_column(t, "Col", &col);
      if (names) {
        text_column(t, "RowName", row_name.data(), row_name.width());
        text_column(t, "ColName", col_name.data(), col_name.width());
      }
    }
    if (parm_width > 0) text_column(t, "Parameter", parameter.data(), parameter.width());
    double_column(t, "Estimate", &estimate);
    void* open = open_table(run.otb_manager, t, paths ? "Zoru.Semra.RAMStdEstimates" : "Zoru.Semra.RAMCorrExog");
    const size_t us = static_cast<size_t>(slot);
    for (int k = md.mat_elem_first[us]; k < md.mat_elem_first[us] + md.mat_elem_count[us]; ++k) {
      const size_t uk = static_cast<size_t>(k);
      const int r = md.elem_row[uk], c = md.elem_col[uk];
      // The diagonal of P is left out of the correlations, since a variable's correlation with
      // itself is 1.
      if (r < 0 || c < 0 || r >= n || c >= n || (!paths && r == c)) continue;
      const double v = md.elem_value[uk];
      const size_t ur = static_cast<size_t>(r), uc = static_cast<size_t>(c);
      if (paths) {
        const double u = endogenous(c) ? d[uc] : e[uc];
        // The coefficient is scaled by the standard deviation of the source over that of the
        // target. With v = 0.5, a source variance of 9 and a target variance of 4, the result is
        // 0.5 / 2 * 3 = 0.75. A source variance of 0 is allowed and gives 0.
        estimate = d[ur] <= kTinyVariance || u < 0 ? missing() : v / std::sqrt(d[ur]) * std::sqrt(u);
      } else {
        // Both variances must be positive, otherwise the correlation is missing. A covariance of 3
        // with variances 4 and 9 gives 3 / (3 * 2) = 0.5.
        estimate = e[ur] > 0 && e[uc] > 0 ? v / (std::sqrt(e[uc]) * std::sqrt(e[ur])) : missing();
      }
      row = r + 1, col = c + 1;
      row_name.set(paths ? label_name(md, md.mat_lat_index[1] + r) : name_of(slot, r));
      col_name.set(name_of(slot, c));
      const int p = md.elem_par[uk];
      parameter.set(p == 0 ? "." : parm_text(run.parm_names[static_cast<size_t>(std::abs(p) - 1)]));
      emit_row(t);
    }
    close_table(run.otb_manager, t, open);
  }
}

// The parameter vectors PRIVEC lists after a stage: the estimates, and
// with standard errors (stage 2) also those, the t values and the gradient.
void stage_vectors(SemraRun& run, int stage) {
  // Stages 0 and 3 list nothing here. The initial vector is written by initial_tables, and the
  // second pass of cospeqs at stage 3 would otherwise repeat the vectors.
  if (!run.privec) return;
  if (stage == 1) cosvout(run, 1);
  if (stage == 2)
    for (int kind : {1, 2, 3, 5}) cosvout(run, kind);
}

}  // namespace

void cospram(SemraRun& run, int stage) {
  const SemraModel& md = run.model;
  {
    // The inner block ends the life of the group, so "EstimationResults" is released before the
    // supplementary group is opened.
    std::unique_ptr<Group> group;
    if (stage > 0) group = std::make_unique<Group>(run, "EstimationResults", 780);
    // With primat, cospout has already listed the vectors and the matrices for this stage, so only
    // the supplementary tables remain to be written.
    if (!run.primat) {
      stage_vectors(run, stage);
      if (run.pestim) {
        qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
        ram_list(run, stage);
      }
    }
  }
  // The standardized estimates and AddParms stand in the stage's
  // "SupplementaryResults", which stays open for the tables that follow.
  if (stage > 0 && !open_supplementary(run)) return;
  if (stage > 0 && md.is_ram && run.pestim) ram_standardized(run);
  if (stage > 0 && md.n_par_extra != 0) costout(run, stage);
  zmsgsav(0, 0, nullptr, 0);
}

namespace {

// The variances of the variables of an equation model: those the model
// implies for the dependent variables (the diagonal of T Phi T' with
// T = (I - beta)^-1 gamma) and the diagonal of Phi for the independent ones.
bool equation_variances(SemraRun& run, std::vector<double>& endog, std::vector<double>& exog) {
  const SemraModel& md = run.model;
  std::vector<double> b, g;
  int br = 0, bc = 0, gr = 0, gc = 0;
  // The columns of the unpacked slot 2 must match the rows of slot 3 for the product T. A failure
  // here or in the next check makes cospeqs stop its stage 3 output.
  if (!cosunpa(run, 2, b, &br, &bc) || !cosunpa(run, 3, g, &gr, &gc) || bc != gr) return false;
  const int q = md.mat_rows[4];
  if (gc != q) return false;
  const std::vector<double> t = dense_product(b, g, br, bc, gc);
  // The row count is limited both to the dependent variables and to the rows T really has.
  implied_variances(md, 4, t, std::min<int>(md.n_endo, br), q, endog, exog);
  // Filling up with zeros lets equation_table index endog by any dependent variable. A variance of
  // zero there leaves the coefficients of that equation as they are.
  endog.resize(static_cast<size_t>(md.n_endo), 0.0);
  return true;
}

// One term of an equation: an element of _BETA_ (slot 2) or _GAMMA_ (3).
struct Term {
  // elem is an index into the model's elem_ arrays, so the value, position and parameter of a term
  // are read from the model when needed.
  int slot, elem;
};

// The tables of the equations of dependent variables first .. last-1.
void equation_table(SemraRun& run, int stage, int first, int last, const char* suffix, int label, int note,
                    const std::vector<double>& endog, const std::vector<double>& exog) {
  const SemraModel& md = run.model;
  // The elements are first sorted into equations by their row. The longest equation decides how
  // many groups of columns the table has, which must be known before any column is declared.
  std::vector<std::vector<Term>> terms(static_cast<size_t>(last - first));
  size_t most = 0;
  // Slot 2 is read before slot 3, so in every equation the terms in dependent variables stand
  // before those in independent ones.
  for (int slot : {2, 3})
    for (int e = md.mat_elem_first[static_cast<size_t>(slot)];
         e < md.mat_elem_first[static_cast<size_t>(slot)] + md.mat_elem_count[static_cast<size_t>(slot)]; ++e) {
      const int d = md.elem_row[static_cast<size_t>(e)];
      if (d < first || d >= last) continue;
      terms[static_cast<size_t>(d - first)].push_back({slot, e});
      most = std::max(most, terms[static_cast<size_t>(d - first)].size());
    }
  const int n_dep = md.n_endo;
  // The name records hold the n_dep dependent variables first and then the independent ones. With
  // n_dep = 3, column 0 of _BETA_ is record 1 and column 0 of _GAMMA_ is record 4.
  auto var_name = [&](int slot, int c) { return label_name(md, slot == 2 ? 1 + c : n_dep + c + 1); };
  // The Parameter cells hold a variable name on the first line of an equation and a parameter name
  // on the second, so they must fit both.
  int width = std::max(md.max_lat_name_len, md.max_par_name_len);
  if (stage == 2) width = std::max(width, 8);
  std::string se_label = msg_text(344), t_label = msg_text(345);
  if (se_label.empty()) se_label = "Std Err";
  if (t_label.empty()) t_label = "t Value";
  se_label.resize(std::min<size_t>(se_label.size(), 20));
  t_label.resize(std::min<size_t>(t_label.size(), 20));
  // The Variable column also carries the labels of the standard error and t value lines, hence
  // their part in its width.
  const int var_width = std::max({static_cast<int>(md.max_lat_name_len), static_cast<int>(se_label.size()),
                                  static_cast<int>(t_label.size())});
  qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
  const std::string prefix = stage == 3 ? "Std" : stage == 0 ? "In" : "Est";
  const std::string name = prefix + suffix;
  void* t = create_table(run.otb_manager, name.c_str(), otbmsg(kSet, label));
  // The block's name heads the table (a note of its own could be left
  // behind on the page before it).
  if (note != 0) template_var(t, "titletext", otbmsg(kSet, note));
  Cell control(1), variable(var_width), equals(1);
  // These vectors get their final size here, before the columns are bound to their contents.
  // Growing them later would move the cells away from the bound addresses.
  std::vector<Cell> sign(most, Cell(1)), asterisk(most, Cell(1)), parameter(most, Cell(width));
  std::vector<double> coefficient(most, 0.0);
  text_column(t, "Control", control.data(), 1);
  text_column(t, "Variable", variable.data(), variable.width());
  text_column(t, "Equals", equals.data(), 1);
  // All the names are in place before the first c_str() is taken, so the vector no longer grows
  // and moves them while the columns are declared.
  std::vector<std::string> column_names;
  for (size_t k = 0; k < most; ++k) {
    const std::string n = std::to_string(k + 1);
    column_names.insert(column_names.end(), {"Sign" + n, "Coefficient" + n, "Asterisk" + n, "Parameter" + n});
  }
  for (size_t k = 0; k < most; ++k) {
    // The first term has no Sign column, though its name keeps a place in column_names so that
    // term k starts at 4 * k.
    if (k > 0) text_column(t, column_names[4 * k].c_str(), sign[k].data(), 1);
    double_column(t, column_names[4 * k + 1].c_str(), &coefficient[k]);
    text_column(t, column_names[4 * k + 2].c_str(), asterisk[k].data(), 1);
    text_column(t, column_names[4 * k + 3].c_str(), parameter[k].data(), parameter[k].width());
  }
  void* open = open_table(run.otb_manager, t, ("Zoru.Semra." + name).c_str());
  const double none = qor_missing_value('_');
  for (int d = first; d < last; ++d) {
    const std::vector<Term>& ts = terms[static_cast<size_t>(d - first)];
    bool any_parameter = false;
    for (const Term& x : ts) any_parameter = any_parameter || md.elem_par[static_cast<size_t>(x.elem)] != 0;
    // An equation with only fixed coefficients needs one line. With a parameter there is a second
    // line, for the standard errors at stage 2 and for the parameter names alone otherwise, and at
    // stage 2 a third for the t values.
    const int lines = !any_parameter ? 1 : stage == 2 ? 3 : 2;
    for (int line = 0; line < lines; ++line) {
      control.set(line == 0 ? "b" : "");
      variable.set(line == 0 ? label_name(md, 1 + d) : "");
      equals.set(line == 0 ? "=" : "");
      for (size_t k = 0; k < most; ++k) {
        // The cells keep their text from the row before, so every group is blanked first. Groups
        // beyond the terms of this equation stay blank, with the special missing value as
        // coefficient.
        sign[k].set(""), asterisk[k].set(""), parameter[k].set("");
        coefficient[k] = none;
        if (k >= ts.size()) continue;
        const size_t e = static_cast<size_t>(ts[k].elem);
        const int p = md.elem_par[e];
        const double v = md.elem_value[e];
        const double se = p != 0 ? std_error(run, std::abs(p) - 1) : missing();
        const std::string pname = p != 0 ? parm_text(run.parm_names[static_cast<size_t>(std::abs(p) - 1)]) : "";
        if (line == 0) {
          sign[k].set(k > 0 ? "+" : "");
          asterisk[k].set(p != 0 ? "*" : "");
          parameter[k].set(var_name(ts[k].slot, md.elem_col[e]));
          coefficient[k] = v;
          if (stage == 3 && !is_missing(v)) {
            // Standardizing multiplies by the standard deviation of the term's variable and
            // divides by that of the dependent one: v = 0.6 with variances 4 and 16 gives 2 * 0.25
            // * 0.6 = 0.3. A column out of range gets the variance -1, and the coefficient is then
            // left unscaled. Only here are endog and exog read, so they may be empty at other
            // stages.
            const int c = md.elem_col[e];
            const double vd = endog[static_cast<size_t>(d)];
            const double vc = ts[k].slot == 2 ? (c < n_dep ? endog[static_cast<size_t>(c)] : -1)
                                              : (c < static_cast<int>(exog.size()) ? exog[static_cast<size_t>(c)] : -1);
            if (vd > 0 && vc >= 0) coefficient[k] = std::sqrt(vc) * (1 / std::sqrt(vd)) * v;
          }
        } else if (line == 1) {
          if (stage == 2) {
            // A fixed term leaves its group blank on the standard error line.
            if (p == 0) continue;
            if (is_missing(v)) {
              coefficient[k] = missing();
              continue;
            }
            coefficient[k] = se;
            parameter[k].set(pname);
            // The line gets its label from within the loop over the terms, so it stays without one
            // if no term reaches this point.
            variable.set(se_label);
          } else {
            parameter[k].set(pname);
          }
        } else {
          if (p == 0) continue;
          variable.set(t_label);
          coefficient[k] = t_value(v, se);
        }
      }
      emit_row(t);
    }
  }
  close_table(run.otb_manager, t, open);
}

// The t value of the variance and covariance tables: ".M" or ".I" for a
// negative or positive estimate whose standard error is not positive.
double exog_t(double estimate, double se) {
  // Missing input is settled first and gives the ordinary missing value. With a standard error of
  // 0, an estimate of 2 gives ".I", one of -2 gives ".M", and one of 0 the ordinary missing value.
  if (is_missing(se) || is_missing(estimate)) return missing();
  if (se > 0) return estimate / se;
  return estimate < 0 ? qor_missing_value('M') : estimate > 0 ? qor_missing_value('I') : missing();
}

// The variances (covariances false) or covariances of the independent
// variables; at stage 3 the covariances as correlations.
void exog_table(SemraRun& run, int stage, bool covariances, const std::vector<double>& exog) {
  const SemraModel& md = run.model;
  const int n_dep = md.n_endo, q = md.mat_rows[4];
  const char* name = covariances ? (stage == 3 ? "CorrExog" : stage == 0 ? "InCovExog" : "EstCovExog")
                                 : stage == 0 ? "InVarExog" : "EstVarExog";
  const int label = covariances ? (stage == 3 ? 805 : 708) : 707;
  void* t = create_table(run.otb_manager, name, otbmsg(kSet, label));
  template_var(t, "titletext", otbmsg(kSet, label));
  const int name_width = std::max<int>(md.max_lat_name_len, 2), parm_width = md.max_par_name_len;
  Cell var1(name_width), var2(name_width), parameter(std::max(parm_width, 1));
  double estimate = 0, se = 0, tv = 0;
  if (covariances) {
    text_column(t, "Var1", var1.data(), var1.width());
    text_column(t, "Var2", var2.data(), var2.width());
  } else {
    text_column(t, "Variable", var1.data(), var1.width());
  }
  // The variance table has its Parameter column in any case; the covariance table has one only if
  // the model has parameter names.
  if (!covariances || parm_width > 0) text_column(t, "Parameter", parameter.data(), parameter.width());
  double_column(t, "Estimate", &estimate);
  if (stage == 2) {
    double_column(t, "StdErr", &se);
    double_column(t, "tValue", &tv);
  }
  void* open = open_table(run.otb_manager, t, (std::string("Zoru.Semra.") + name).c_str());
  // The outer loop puts the rows in order of the matrix row, whatever the order in which the
  // elements are stored.
  for (int k = 0; k < q; ++k)
    for (int e = md.mat_elem_first[4]; e < md.mat_elem_first[4] + md.mat_elem_count[4]; ++e) {
      const size_t ue = static_cast<size_t>(e);
      const int r = md.elem_row[ue], c = md.elem_col[ue];
      // Variances take the diagonal elements of row k and covariances the others. Nothing is
      // mirrored, so a covariance appears once for each stored element.
      if (r != k || (covariances ? c == k : c != k)) continue;
      const int p = md.elem_par[ue];
      // Names of independent variables follow the n_dep dependent ones. With n_dep = 3, the
      // covariance at row 2, column 0 has record 4 as Var1 and record 6 as Var2, so the column's
      // variable comes first.
      var1.set(label_name(md, n_dep + (covariances ? c : k) + 1));
      var2.set(label_name(md, n_dep + k + 1));
      parameter.set(p != 0 ? parm_text(run.parm_names[static_cast<size_t>(std::abs(p) - 1)]) : "");
      estimate = md.elem_value[ue];
      se = tv = p != 0 ? missing() : qor_missing_value('_');
      if (stage == 2 && p != 0) {
        se = std_error(run, std::abs(p) - 1);
        tv = exog_t(estimate, se);
      }
      if (stage == 3) {
        // exog is read only at stage 3 and must then hold q variances, as equation_variances
        // leaves it. A column out of range gets -1, which fails the test and makes the correlation
        // missing.
        const double a = exog[static_cast<size_t>(k)], b = c >= 0 && c < q ? exog[static_cast<size_t>(c)] : -1;
        estimate = a > 0 && b > 0 && !is_missing(a) && !is_missing(b) ? estimate / (std::sqrt(a) * std::sqrt(b))
                                                                     : missing();
      }
      emit_row(t);
    }
  close_table(run.otb_manager, t, open);
}

}  // namespace

void cospeqs(SemraRun& run, int stage) {
  const SemraModel& md = run.model;
  // Stages 1 and 2 write into "EstimationResults"; stage 3 into the stage's
  // "SupplementaryResults", which stays open for the tables that follow.
  std::unique_ptr<Group> group;
  if (stage == 3 && !open_supplementary(run)) return;
  // At stage 0 no group is opened, and at stage 3 the supplementary one is already open.
  if (stage == 1 || stage == 2) group = std::make_unique<Group>(run, "EstimationResults", 780);
  stage_vectors(run, stage);
  std::vector<double> endog, exog;
  if (stage == 3 && !equation_variances(run, endog, exog)) return;
  // With primat the matrices of cospout replace the equations, except at stage 3, where the
  // standardized equations are written all the same.
  if (md.n_endo != 0 && run.pestim && (!run.primat || stage == 3)) {
    // The equations of the manifest variables come first, so split is both their number and the
    // index of the first latent one. Without manifest equations a single table without a title
    // holds them all.
    const int split = md.n_endog_manifest;
    const int note = stage == 3 ? 325 : stage == 0 ? 321 : 323;
    if (split < 1) {
      equation_table(run, stage, 0, md.n_endo, "", 705, 0, endog, exog);
    } else {
      equation_table(run, stage, 0, split, "ManifestEq", 705, note, endog, exog);
      // The title of the latent block is the message after that of the manifest block, for example
      // 323 and 324 at stage 1.
      if (split < md.n_endo) equation_table(run, stage, split, md.n_endo, "LatentEq", 706, note + 1, endog, exog);
    }
  }
  if (run.pestim) {
    if (stage == 3) sqmult_table(run, endog, exog);
    // The variances are left out at stage 3, since in standardized form each would be 1.
    if (stage != 3) exog_table(run, stage, false, exog);
    exog_table(run, stage, true, exog);
  }
  // Closes "EstimationResults" before the function goes on. The additional parameters wait for
  // stage 3, so the two calls made by estimate_tables list them once.
  group.reset();
  if (stage == 3 && md.n_par_extra != 0) costout(run, 3);
  zmsgsav(0, 0, nullptr, 0);
}

// The message number of the title line that names a matrix type. The two symmetric types share one
// text, and a type not listed here gets the general one.
int matrix_type_word(int type) {
  switch (type) {
    case kTypeIdentity: return 152;
    case kTypeZerIdentity: return 153;
    case kTypeDiagonal: return 154;
    case kTypeZerDiagonal: return 155;
    case kTypeLower: return 156;
    case kTypeUpper: return 157;
    case kTypePosDef:
    case kTypeSymmetric: return 158;
    default: return 159;
  }
}

// The message number for the way a matrix enters the model, inverted or not and constant or not. A
// plain matrix with parameters gets 0, for which cospout adds no line.
int matrix_form_word(int inv, bool constant) {
  if (inv == kInvIMinus) return constant ? 164 : 163;
  if (inv == kInvInverse) return constant ? 162 : 160;
  return constant ? 161 : 0;
}

// Joins the title handles into one text. The second argument is the length of the format, three
// characters for each ";%k". Handles after the fifth would be dropped; cospout makes at most four.
void* title_lines(const std::vector<void*>& h) {
  switch (h.size()) {
    case 0: return otbtxt("", 0);
    case 1: return otbtxts(";%k", 3, h[0]);
    case 2: return otbtxts(";%k;%k", 6, h[0], h[1]);
    case 3: return otbtxts(";%k;%k;%k", 9, h[0], h[1], h[2]);
    case 4: return otbtxts(";%k;%k;%k;%k", 12, h[0], h[1], h[2], h[3]);
    default: return otbtxts(";%k;%k;%k;%k;%k", 15, h[0], h[1], h[2], h[3], h[4]);
  }
}

void cospout(SemraRun& run, int stage) {
  const SemraModel& md = run.model;
  std::unique_ptr<Group> group;
  if (stage > 0) group = std::make_unique<Group>(run, "EstimationResults", 780);
  stage_vectors(run, stage);
  auto generic = [](const char* prefix, int n) {
    std::vector<NameEntry> out(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = make_name(prefix + std::to_string(i + 1));
    return out;
  };
  auto labels = [&](int first, int n) {
    std::vector<NameEntry> out(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = make_name(label_name(md, first + i));
    return out;
  };
  const char* table = stage == 0 ? "InitParms" : "EstParms";
  for (int t = 1; t <= md.n_term; ++t) {
    const int f = md.term_start[static_cast<size_t>(t - 1)], l = md.term_start[static_cast<size_t>(t)] - 1;
    // The matrices of a term are shown from the last to the first.
    for (int k = l; k >= f; --k) {
      const size_t uk = static_cast<size_t>(k);
      if (md.mat_same_as[uk] != 0) continue;
      int rows = md.mat_rows[uk], cols = md.mat_cols[uk];
      const int type = md.mat_type[uk];
      const bool symmetric = type == kTypePosDef || type == kTypeSymmetric;
      const bool constant = md.mat_const[uk] != 0;
      const std::string name = md.name(k);
      const int len = static_cast<int>(name.size());
      // An equation model's _BETA_ and _GAMMA_ are shown without the rows
      // (and _BETA_ the columns) of its independent variables.
      const int skip = md.is_lineqs && (k == 2 || k == 3) ? md.mat_rows[4] : 0;
      const int shown_rows = rows - skip, shown_cols = k == 2 ? cols - skip : cols;
      std::vector<void*> titles = {otbmsgs(kSet, stage == 0 ? 429 : 430, len, name.data(), shown_rows, shown_cols)};
      if (stage == 2) titles.push_back(otbmsg(kSet, 432));
      titles.push_back(otbmsg(kSet, matrix_type_word(type)));
      const int form = matrix_form_word(md.mat_inv[uk], constant);
      if (form != 0) titles.push_back(otbmsg(kSet, form));
      // A constant matrix is not tabled again after the initial stage; a printed note with its
      // title lines and message 431 stands in for it.
      if (constant && stage != 0) {
        if (run.print_on) {
          // A constant matrix has a form line in every case, so h holds four handles at stage 1
          // and five at stage 2. The format puts a line break between them but none after the
          // last.
          std::vector<void*> h = titles;
          h.push_back(otbmsg(kSet, 431));
          std::string fmt;
          for (size_t i = 0; i < h.size(); ++i) fmt += i + 1 < h.size() ? "%k%n" : "%k";
          void* text = h.size() == 3   ? otbtxts(fmt.c_str(), static_cast<int>(fmt.size()), h[0], h[1], h[2])
                       : h.size() == 4 ? otbtxts(fmt.c_str(), static_cast<int>(fmt.size()), h[0], h[1], h[2], h[3])
                                       : otbtxts(fmt.c_str(), static_cast<int>(fmt.size()), h[0], h[1], h[2], h[3], h[4]);
          // Argument 619 is the number of lines in the note, that is the title lines and the one
          // added to h.
          OtbArgument a[] = {otb_address(577, kOtbHandle, text), otb_int(619, static_cast<int>(titles.size()) + 1),
                             otb_int(280, 1), otb_char(273, 'c')};
          qor_otb_call(run.otb_manager, kOtbNote, 4, a);
        }
        continue;
      }
      // Column and row labels.
      const int c0 = md.mat_lat_index[uk];
      const std::vector<NameEntry> col_labels = c0 != 0 ? labels(c0, cols) : generic("Col", cols);
      std::vector<NameEntry> row_labels;
      // The rows of the first matrix are the observed variables. The next cases follow the rule of
      // ram_list: a last or symmetric matrix repeats its column names, and any other takes the
      // column names of the matrix before it.
      if (k == f) {
        row_labels.assign(run.var_names.begin(), run.var_names.end());
        row_labels.resize(static_cast<size_t>(std::max(rows, 0)));
      } else if (c0 != 0 && (k == l || symmetric)) {
        row_labels = labels(c0, rows);
      } else if (md.mat_lat_index[uk - 1] != 0) {
        row_labels = labels(md.mat_lat_index[uk - 1], rows);
      } else {
        row_labels = generic("Row", rows);
      }
      // The labels were made for the full matrix and only now are the sizes cut. The extra labels
      // do no harm, as each block states its own number of rows and columns.
      rows = shown_rows, cols = shown_cols;
      if (rows < 1 || cols < 1) continue;
      const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
      // Cells without an element show as 0, and a null handle in texts marks a cell without a
      // parameter.
      std::vector<double> values(cells, 0.0), errs(cells, 0.0), tvals(cells, 0.0);
      std::vector<void*> texts(cells, nullptr);
      int w = 9;
      bool named = false;
      auto at = [&](int i, int j) { return static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j); };
      if (type == kTypeIdentity) {
        for (int i = 0; i < std::min(rows, cols); ++i) values[at(i, i)] = 1;
      } else if (type == kTypeZerIdentity) {
        // The ones fill the square block at the end of the longer side: a 2 x 5 matrix has them at
        // (0, 3) and (1, 4), a 5 x 2 matrix at (3, 0) and (4, 1).
        for (int i = 0; i < std::min(rows, cols); ++i)
          values[rows <= cols ? at(i, cols - rows + i) : at(rows - cols + i, i)] = 1;
      } else if (md.is_lineqs && k == 1) {
        // In an equation model the first matrix picks the observed variables out of all variables:
        // row i has its 1 in column sel_map[i]. A row whose entry is outside the matrix stays
        // zero.
        for (int i = 0; i < rows && i < static_cast<int>(md.sel_map.size()); ++i) {
          const int j = md.sel_map[static_cast<size_t>(i)];
          if (j >= 0 && j < cols) values[at(i, j)] = 1;
        }
      } else {
        for (int e = md.mat_elem_first[uk]; e < md.mat_elem_first[uk] + md.mat_elem_count[uk]; ++e) {
          const size_t ue = static_cast<size_t>(e);
          const int i = md.elem_row[ue], j = md.elem_col[ue];
          const int p = md.elem_par[ue];
          std::vector<std::pair<int, int>> places = {{i, j}};
          // A symmetric matrix stores an off-diagonal element once, so it is also put in the
          // mirrored cell.
          if (symmetric && i != j) places.emplace_back(j, i);
          for (const auto& [a, b] : places) {
            // Besides bad positions, this drops the elements in the rows and columns that skip
            // removed.
            if (a < 0 || b < 0 || a >= rows || b >= cols) continue;
            values[at(a, b)] = md.elem_value[ue];
            if (p == 0) continue;
            const std::string pn = parm_text(run.parm_names[static_cast<size_t>(std::abs(p) - 1)]);
            // The brackets carry the sign of elem_par: "[b1]" for a positive entry and "<b1>" for
            // a negative one. The 2 added to the width below allows for them.
            const std::string cell = (p > 0 ? "[" : "<") + pn + (p > 0 ? "]" : ">");
            texts[at(a, b)] = otbtxt(cell.c_str(), static_cast<int>(cell.size()));
            w = std::max(w, static_cast<int>(pn.size()) + 2);
            named = true;
            if (stage == 2) {
              const double se = std_error(run, std::abs(p) - 1);
              errs[at(a, b)] = se;
              // The t value is 0 rather than missing when the standard error is missing or not
              // positive. Fixed cells keep 0 in both arrays.
              tvals[at(a, b)] = !is_missing(se) && se > 0 ? md.elem_value[ue] / se : 0;
            }
          }
        }
      }
      qor_otb_call(run.otb_manager, kOtbSection, 0, nullptr);
      // The new matrix object comes back in the third argument, and the blocks and the table
      // request below are sent to that object.
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "matrix", 6),
                          otb_address(144, kOtbObject, nullptr)};
      qor_otb_call(run.otb_manager, kOtbCreate, 3, mk);
      void* m = mk[2].value.address;
      // Adds one layer of numbers to the matrix object by pointer. The estimates have no role; the
      // standard errors go in as "S" and the t values as "T", all with the same size and labels.
      // The arrays outlive the table request further down.
      auto block = [&](const double* data, const char* role) {
        std::vector<OtbArgument> b = {otb_address(389, kOtbDoubles, const_cast<double*>(data)),
                                      otb_int(390, rows),
                                      otb_int(391, cols),
                                      otb_address(412, kOtbArray, const_cast<NameEntry*>(row_labels.data())),
                                      otb_address(402, kOtbArray, const_cast<NameEntry*>(col_labels.data())),
                                      otb_string(105, "raf", 3),
                                      otb_int(393, 98)};
        if (role != nullptr) b.push_back(otb_string(471, role, 1));
        qor_otb_call(m, kOtbMatrixBlock, static_cast<int>(b.size()), b.data());
      };
      block(values.data(), nullptr);
      if (stage == 2) {
        block(errs.data(), "S");
        block(tvals.data(), "T");
      }
      // The layer of parameter names, role "N", is left out when no shown cell holds a parameter.
      if (named) {
        OtbArgument b[] = {otb_address(464, kOtbHandles, texts.data()), otb_int(390, rows), otb_int(391, cols),
                           otb_string(105, "ra", 2), otb_string(471, "N", 1)};
        qor_otb_call(m, kOtbMatrixBlock, 5, b);
      }
      const std::string path = std::string("Zoru.Semra.") + table;
      // The cell width is held between 9 and 17: a name of 20 characters asks for 22 and gets 17.
      // The label names the shown size, since rows and cols were cut above.
      OtbArgument tb[] = {otb_address(339, kOtbHandle, otbtxt(path.c_str(), -1)),
                          otb_address(138, kOtbHandle, otbtxt(table, -1)),
                          otb_address(296, kOtbHandle, otbmsgs(kSet, stage == 0 ? 710 : 791, len, name.data(), rows, cols)),
                          otb_int(278, std::max(9, std::min(w, 17))),
                          otb_address(267, kOtbHandle, title_lines(titles)),
                          otb_int(371, 1),
                          otb_int(280, 1),
                          otb_int(366, 1),
                          otb_address(311, kOtbHandle, otbtxt("flow", -1)),
                          otb_bool(287, stage != 2)};
      qor_otb_call(m, kOtbMatrix, 10, tb);
      // The object belongs to this pass of the loop and is released only after the table has been
      // requested from it.
      qor_otb_release(m);
    }
  }
  zmsgsav(0, 0, nullptr, 0);
  if (stage > 0 && md.n_par_extra != 0) costout(run, stage);
}

void initial_tables(SemraRun& run) {
  const SemraModel& md = run.model;
  if (!run.pinitial || !run.print_on) return;
  if (run.primat)
    cospout(run, 0);
  else if (md.is_ram)
    cospram(run, 0);
  else if (md.is_lineqs)
    cospeqs(run, 0);
  // The vector follows whichever tables were chosen above. Under pinitial cosvout writes kind 0
  // even without privec.
  cosvout(run, 0);
}

void estimate_tables(SemraRun& run) {
  const SemraModel& md = run.model;
  const int m = run.method_in_use;
  // Stage 2 means that standard errors can be shown: it takes one of the three methods, no
  // nostderr, and at least one model parameter. In all other cases the tables show estimates only.
  const int stage =
      (m == kMethodGls || m == kMethodMl || m == kMethodWls) && !run.nostderr && md.n_par_model > 0 ? 2 : 1;
  const bool e = run.pestim || run.r_pstderr;
  if (!run.print_on || !e) return;
  // The matrices come in addition to the tables of the model's own form. cospram and cospeqs test
  // primat themselves and leave out what the matrices already show.
  if (run.primat) cospout(run, stage);
  if (md.is_ram) {
    cospram(run, stage);
  } else if (md.is_lineqs) {
    cospeqs(run, stage);
    // The second call adds the standardized equations and the correlations. It has to come after
    // the first, which closes its own group before the supplementary one is opened.
    cospeqs(run, 3);
  } else if (md.is_factor && !run.primat) {
    // The FACTOR tables list the parameter vectors.
    stage_vectors(run, stage);
  }
}

}  // namespace qor::semra
