// The INRAM= reader: a model given as a data set of MODEL (one matrix each),
// VARNAME (one column name each) and ESTIM (one element each) observations,
// as the OUTRAM= writer produces it. The observations of the data set's
// first BY group are read once into memory, then in passes: the matrix
// table and the model form (the LINEQS, RAM and FACTOR layouts by their
// matrix names, any other layout as a general one), the variables of the
// RAM form, the term checks, the elements of every distinct matrix, the
// PARMS statements and model completion, the column names.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// The text goes out as a length and a pointer, so names need no terminating zero and can have
// different lengths.
void log_name(int n, const std::string& name) { xpmlog(kSet, n, static_cast<int>(name.size()), name.data()); }

// A number of the data set as an integer: truncated toward zero, missing 0.
int as_int(double v) {
  if (is_missing(v) || std::isnan(v)) return 0;
  // The limits are tested before the cast because converting a double outside the range of int is
  // undefined in C++. Values beyond them saturate: 3e9 gives 2147483647 and -3e9 gives
  // -2147483647.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483647.0) return -2147483647;
  return static_cast<int>(v);
}

// One observation, with term, slot, row and col kept 1-based as in the data set. A MODEL
// observation uses the same fields differently: row and col are the dimensions of the matrix,
// estim is its type code and stderr_value its inverse code.
struct Obs {
  std::string type;  // 8 bytes, upper case
  NameEntry name;
  int term = 0, slot = 0, row = 0, col = 0;
  double estim = 0, stderr_value = 0;
  // The literal is blank-padded to the 8 bytes of the stored type, so "ESTIM" is compared with
  // three blanks after it. A literal longer than 8 characters must not be passed, since the
  // unsigned padding count would wrap.
  bool is(const char* t) const { return type == std::string(t) + std::string(8 - std::strlen(t), ' '); }
};

struct VarName {
  int slot = 0, col = 0;  // 0-based column (renumbered in the RAM form; -1 dropped)
  NameEntry name;
};

// Holds the staged observations and the renumbering maps between the passes that read() runs in a
// fixed order. Positions in the data set stay as written in obs_; varnames_ and sel_map are
// renumbered when variables are dropped, and elements() sends each row and column through the maps
// to match. Many errors only raise the return code, so that a pass can report further ones before
// it exits on a code above 999.
class InramReader {
 public:
  explicit InramReader(SemraRun& run) : run_(run), md_(run.model) {}
  void read();

 private:
  void stage();
  void matrix_table();
  void recognise();
  void ram_variables();
  void lineqs_variables();
  void lineqs_names();
  void term_checks();
  void elements();
  void refine(int m, bool diag, bool zdiag, bool lower, bool upper);
  void names();
  void factor_settings();
  void note(int n) { note_line(run_, true, n); }
  // Types accepted without a message. METHOD, ZORU and ADD_PARM observations are stored like the
  // others, but the passes of this class do not use them.
  bool known(const Obs& o) const {
    return o.is("ESTIM") || o.is("VARNAME") || o.is("MODEL") || o.is("METHOD") || o.is("ZORU") || o.is("ADD_PARM");
  }

  SemraRun& run_;
  SemraModel& md_;
  std::vector<Obs> obs_;
  std::vector<VarName> varnames_;
  // Indexed by the 1-based slot; entry 0 stays unused.
  std::vector<int> lat_counts_;  // VARNAME observations per slot
  // n_model_ is the number of model variables left after the drops. It is set in the RAM form
  // only, where read() and names() size the inverse and the error index with it.
  int n_model_ = 0, n_models_seen_ = 0, max_term_ = 0, max_slot_ = 0;
  // Set when a matrix has a type code from 11 to 14. Those codes are accepted in the LINEQS layout
  // and refused in the others.
  bool eqs_types_ = false;
  std::vector<int> var_map_;  // RAM: old variable number (0-based) to model position
  std::vector<int> endo_map_, exo_map_;  // LINEQS: old endogenous and exogenous numbers to new ones
  int n_exo_ = 0;
};

// The observations of the first BY group, upper-cased types and numbers
// made integers.
void InramReader::stage() {
  xbynext(run_.ds_inram);
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run_.ds_inram);
  rq.code = kDsNext;
  double* v = run_.ram_values.data();
  while (xybyget(&rq) == 0 && rq.present) {
    // The buffers are reset for each observation, so that nothing of the previous one can remain
    // where the read stores no value.
    std::memset(run_.type_buf, ' ', sizeof run_.type_buf);
    std::fill(run_.name_inram.begin(), run_.name_inram.end(), ' ');
    for (int k = 0; k < 5; ++k) v[k] = missing();
    xyvget(run_.rd_inram, 0);
    Obs o;
    o.type = upper_type(run_.type_buf);
    // A name longer than a name may be is refused, never cut.
    std::string name;
    if (!read_name(run_.name_inram, &name)) run_.raise(1008);
    o.name = make_name(name);
    // The matrix number is 10000 * term + slot: 20003 is term 2, slot 3. A plain 5 has term 0,
    // which becomes term 1, and a missing number becomes term 1, slot 1.
    const int matnr = as_int(v[0]);
    o.term = matnr / 10000;
    o.slot = matnr - 10000 * o.term;
    if (o.term == 0) o.term = 1;
    if (o.slot == 0) o.slot = 1;
    o.row = as_int(v[1]);
    o.col = as_int(v[2]);
    o.estim = v[3];
    o.stderr_value = v[4];
    if (o.is("MODEL")) {
      ++n_models_seen_;
      max_term_ = std::max(max_term_, o.term);
      max_slot_ = std::max(max_slot_, o.slot);
      // The product is formed in 64 bits because two large int dimensions would overflow. This is
      // a first figure from the dimensions as written; term_checks() computes it again after its
      // repairs.
      md_.max_mat_size = std::max<int64_t>(md_.max_mat_size, static_cast<int64_t>(o.row) * o.col);
    } else if (!known(o)) {
      const std::string t = field_text(o.type.data(), 8);
      log_name(101, t);
    }
    obs_.push_back(o);
  }
  // Slots have to run from 1 without gaps, one MODEL observation for each. Slots 1, 2 and 4 give
  // three observations but a highest slot of 4, and the model is refused. A data set without MODEL
  // observations fails here too.
  if (max_term_ == 0 || max_slot_ == 0 || n_models_seen_ != max_slot_) {
    xpmlog(kSet, 102);
    run_.raise(1008);
  }
  md_.n_term = max_term_;
  md_.n_mat = max_slot_;
  if (run_.rc > 999) {
    xpmlog(kSet, 103);
    xexit(run_.rc, 0);
  }
}

// The per-term and per-slot arrays from the MODEL observations; the
// VARNAME list.
void InramReader::matrix_table() {
  md_.allocate();
  for (int m = 1; m <= md_.n_mat; ++m) {
    // A matrix counts as constant until an ESTIM observation with a name is found for its slot.
    // elements() sets the flag again from the elements it really stores.
    md_.mat_const[static_cast<size_t>(m)] = 1;
    NameEntry& e = md_.mat_name[static_cast<size_t>(m)];
    e.len = 32;
  }
  md_.term_start[0] = 0;
  lat_counts_.assign(static_cast<size_t>(md_.n_mat) + 1, 0);
  for (const Obs& o : obs_) {
    const bool in_range = o.slot >= 1 && o.slot <= md_.n_mat;
    const size_t u = static_cast<size_t>(o.slot);
    if (o.is("ESTIM")) {
      if (in_range && o.name.len > 0) md_.mat_const[u] = 0;
    } else if (o.is("VARNAME")) {
      // Dropping slots outside the table here lets names() index the matrix arrays by the slot of
      // a VARNAME entry without a test of its own.
      if (!in_range) continue;
      varnames_.push_back({o.slot, o.col - 1, o.name});
      ++lat_counts_[u];
    } else if (o.is("MODEL")) {
      // At first term_start[t] only counts the matrices of term t; the sums after the loop turn
      // the counts into first slots.
      ++md_.term_start[static_cast<size_t>(o.term)];
      md_.mat_name[u] = o.name;
      md_.mat_rows[u] = o.row;
      md_.mat_cols[u] = o.col;
      // The cast to 16 unsigned bits turns a negative code into a large one, so the upper limits
      // below refuse it as well: -1 becomes 65535. A missing code becomes 0.
      const int type = static_cast<uint16_t>(as_int(o.estim)), inv = static_cast<uint16_t>(as_int(o.stderr_value));
      md_.mat_type[u] = static_cast<int16_t>(type);
      md_.mat_inv[u] = static_cast<int16_t>(inv);
      if (inv > 2 || type > 14) {
        log_name(104, o.name.text());
        run_.raise(1008);
      }
      if (type > 10 && type <= 14) eqs_types_ = true;
    }
  }
  // Running sums starting at 1. Two terms with 2 and 1 matrices have counts 2, 1 and get the
  // starts 1, 3, 4, so term t owns the slots term_start[t-1] to term_start[t]-1. This needs slots
  // that are numbered term by term.
  md_.term_start[0] = 1;
  for (int t = 1; t <= md_.n_term; ++t)
    md_.term_start[static_cast<size_t>(t)] =
        static_cast<int16_t>(md_.term_start[static_cast<size_t>(t)] + md_.term_start[static_cast<size_t>(t - 1)]);
  if (run_.rc > 999) {
    xpmlog(kSet, 103);
    xexit(run_.rc, 0);
  }
}

void InramReader::recognise() {
  // Compares eight bytes whatever the length of the name, so a short name must be followed by
  // blanks: "_A_" is matched as "_A_" and five blanks. A slot beyond the table counts as not
  // matching, which lets the layout tests ask for slots that may not exist.
  auto named = [&](int m, const char* literal) {
    if (m > md_.n_mat) return false;
    const NameEntry& e = md_.mat_name[static_cast<size_t>(m)];
    std::string first(e.name, 8), want(literal);
    want.resize(8, ' ');
    return first == want;
  };
  auto refuse = [&](int m, int why) {
    log_name(104, md_.name(m));
    xpmlog(kSet, why);
    xexit(1008, 0);
  };
  md_.is_lineqs = md_.is_ram = md_.is_factor = md_.is_cosan = 0;
  // The tests run from the most specific layout to the general one. Once the number of terms and
  // the names match, wrong types or dimensions end the run instead of falling through to another
  // layout.
  if (md_.n_term == 1 && md_.n_mat == 4 && named(1, "_SEL_") && named(2, "_BETA_") && named(3, "_GAMMA_") &&
      named(4, "_PHI_")) {
    if (md_.mat_type[1] != kTypeSelection) refuse(1, 105);
    if (md_.mat_type[3] != kTypeEqsGamma) refuse(3, 105);
    md_.is_lineqs = 1;
    md_.eqn_form = 1;
    // The VARNAME observations of slot 1 must name every model variable once, and the rows of
    // _BETA_ give that number.
    if (lat_counts_[1] != md_.mat_rows[2]) {
      xpmlog(kSet, 106, lat_counts_[1]);
      xpmlog(kSet, 105);
      xexit(std::max(run_.rc, 1008), 0);
    }
    // _BETA_ has a row for each model variable and _PHI_ one for each exogenous variable, so 8 and
    // 5 rows leave 3 endogenous variables.
    md_.n_endo = md_.mat_rows[2] - md_.mat_rows[4];
    // For now a nonzero entry only marks a slot whose columns get names. term_checks() replaces
    // the mark by the place of its first name.
    md_.mat_lat_index[1] = 1;
    md_.mat_lat_index[2] = md_.mat_lat_index[3] = md_.mat_lat_index[4] = 0;
  }
  // The empty branch keeps the LINEQS layout, already checked above, out of the next test, which
  // refuses type codes above 10.
  if (md_.is_lineqs) {
  } else if (eqs_types_) {
    for (int m = 1; m <= md_.n_mat; ++m)
      if (md_.mat_type[static_cast<size_t>(m)] > 10) refuse(m, 105);
  } else if (md_.n_term == 1 && md_.n_mat == 3 && named(1, "_IDE_") && named(2, "_A_") && named(3, "_P_")) {
    if (md_.mat_type[1] != kTypeIdentity) refuse(1, 107);
    // _IDE_, _A_ and _P_ range over the same model variables and so must agree in their columns.
    // ram_variables() later gives all three the one reduced count.
    if (md_.mat_cols[1] != md_.mat_cols[2] || md_.mat_cols[2] != md_.mat_cols[3]) refuse(2, 107);
    md_.is_ram = 1;
    md_.eqn_form = 1;
    for (int m : {2, 3})
      if (lat_counts_[static_cast<size_t>(m)] != md_.mat_rows[static_cast<size_t>(m)]) {
        xpmlog(kSet, 106, lat_counts_[static_cast<size_t>(m)]);
        xpmlog(kSet, 107);
        xexit(std::max(run_.rc, 1008), 0);
      }
    md_.mat_lat_index[1] = 0;
    md_.mat_lat_index[2] = md_.mat_lat_index[3] = 1;
  } else if (named(1, "_F_") && named(2, "_P_")) {
    if (md_.mat_cols[1] != md_.mat_cols[2]) refuse(2, 108);
    md_.is_factor = 1;
    md_.factor_heywood = md_.factor_component = 0;
    md_.eqn_form = 0;
    run_.primat = 1;
    md_.factor_rotate = 1;
    md_.matrix_stmt_state = md_.mat_type[2] != kTypeIdentity ? 1 : 0;
    md_.n_factor = md_.mat_cols[1];
    // Three layouts are accepted: _F_ and _P_ alone in one term, the same with _U_ as a second
    // term, and that with _I_ as a fourth matrix. Any other is refused, naming slot 3, or the last
    // slot if there are fewer than three.
    if (md_.n_term == 1 && md_.n_mat == 2)
      md_.factor_component = 1;
    else if (md_.n_term == 2 && md_.n_mat == 3 && named(3, "_U_"))
      md_.factor_heywood = 0;
    else if (md_.n_term == 2 && md_.n_mat == 4 && named(3, "_U_") && named(4, "_I_"))
      md_.factor_heywood = 1;
    else
      refuse(3 <= md_.n_mat ? 3 : md_.n_mat, 108);
  } else {
    md_.is_cosan = 1;
    md_.eqn_form = 0;
    run_.primat = 1;
  }
  // The general and FACTOR forms name the columns of the slots that have
  // VARNAME observations.
  if (!md_.eqn_form)
    for (int m = 1; m <= md_.n_mat; ++m) md_.mat_lat_index[static_cast<size_t>(m)] = lat_counts_[static_cast<size_t>(m)];
  // One entry for each VAR variable. In the RAM and LINEQS forms it ends up holding the model
  // position of each variable kept, with -1 meaning dropped along the way; in the other forms it
  // stays zero here.
  md_.sel_map.assign(static_cast<size_t>(run_.n), 0);
  if (md_.is_ram) ram_variables();
  if (md_.is_lineqs) lineqs_variables();
  if (run_.rc > 999) xexit(run_.rc, 0);
}

// The RAM form: the VAR variables among the named model variables, the
// variables no element uses dropped, the rest renumbered (VAR variables in
// VAR order, then the used latent ones).
void InramReader::ram_variables() {
  // Variables are dropped in two rounds, first those the data set does not name, then those no
  // element uses. Both rounds mark sel_map with -1 and call cospar4, so run_.n has to be read
  // again after the first.
  const int n_var = run_.n;
  md_.n_drop_var = 0;
  for (int j = 0; j < n_var; ++j) {
    bool found = false;
    for (const VarName& v : varnames_) found = found || same_name(v.name.text(), run_.var_name(j));
    if (!found) {
      md_.sel_map[static_cast<size_t>(j)] = -1;
      ++md_.n_drop_var;
    }
  }
  if (md_.n_drop_var > 0) {
    // Variables the data set does not name are not analysed.
    cospar4(run_);
  }
  const int n = run_.n;  // after the selection
  const int total = md_.mat_rows[2];
  // From here the entries are usage marks: 0 for unused, 1 for used, 2 for a variable that is the
  // row of an _A_ element and so endogenous.
  md_.sel_map.assign(static_cast<size_t>(n), 0);
  std::vector<bool> latent_used(static_cast<size_t>(std::max(total, 0)), false);
  for (const Obs& o : obs_) {
    if (!o.is("ESTIM")) continue;
    if (o.slot != 2 && o.slot != 3) {
      xpmlog(kSet, 109, o.slot);
      run_.raise(1008);
      continue;
    }
    const int r = o.row - 1, c = o.col - 1;
    if (r >= 0 && r < n) {
      // Mark 2 wins whatever the order of the observations: an _A_ row overwrites a 1, while a _P_
      // row or a column sets 1 only where the mark is still 0.
      int& s = md_.sel_map[static_cast<size_t>(r)];
      if (o.slot == 2)
        s = 2;
      else if (s == 0)
        s = 1;
    }
    if (c >= 0 && c < n && md_.sel_map[static_cast<size_t>(c)] == 0) md_.sel_map[static_cast<size_t>(c)] = 1;
    // Latent variables follow the n VAR variables: with n = 4 and total = 6 they have the 0-based
    // numbers 4 and 5.
    for (int x : {r, c})
      if (x >= n && x < total) latent_used[static_cast<size_t>(x)] = true;
  }
  md_.n_drop_var = 0;
  md_.n_endo = 0;
  for (int s : md_.sel_map) {
    md_.n_drop_var += s != 1 && s != 2;
    md_.n_endo += s == 2;
  }
  md_.n_endog_manifest = md_.n_endo;
  // Marks become positions, endogenous variables first. The marks 1, 2, 0, 2 have two endogenous
  // variables, so exo starts at 2 and the result is 2, 0, -1, 1.
  int endo = 0, exo = md_.n_endo;
  for (int32_t& s : md_.sel_map) s = s == 2 ? endo++ : s == 1 ? exo++ : -1;
  // The marks above used the row and column numbers of the data set as indexes into the VAR list.
  // That holds only if the leading _A_ columns carry the names of the VAR variables in the same
  // order, so a different name is an error.
  for (const VarName& v : varnames_)
    if (v.slot == 2 && v.col >= 0 && v.col < n && !same_name(v.name.text(), run_.var_name(v.col))) {
      log_name(110, v.name.text());
      run_.raise(1008);
    }
  // The map below still needs an entry for each variable before the drop, so the positions are
  // copied before cospar4 runs.
  const std::vector<int32_t> before = md_.sel_map;
  if (md_.n_drop_var > 0) cospar4(run_);
  int unused_latent = 0;
  for (int x = n; x < total; ++x) unused_latent += !latent_used[static_cast<size_t>(x)];
  // With 6 model variables, one unused latent and one dropped VAR variable, 4 remain. If 3 VAR
  // variables are left, 1 of the 4 is latent.
  n_model_ = total - (unused_latent + md_.n_drop_var);
  md_.n_lat = n_model_ - run_.n;
  md_.mat_rows[1] = run_.n;
  for (int m = 1; m <= 3; ++m) md_.mat_cols[static_cast<size_t>(m)] = n_model_;
  md_.mat_rows[2] = md_.mat_rows[3] = n_model_;
  // The variable map over the old numbers.
  var_map_.assign(static_cast<size_t>(std::max(total, n)), -1);
  // Kept variables are numbered consecutively. With n = 4, total = 6, the third VAR variable
  // dropped and the last latent unused, the map is 0, 1, -1, 2, 3, -1.
  int next = 0;
  for (int j = 0; j < n; ++j)
    if (before[static_cast<size_t>(j)] >= 0) var_map_[static_cast<size_t>(j)] = next++;
  for (int x = n; x < total; ++x)
    if (latent_used[static_cast<size_t>(x)]) var_map_[static_cast<size_t>(x)] = next++;
  for (VarName& v : varnames_) {
    const int old = v.col;
    v.col = old >= 0 && old < static_cast<int>(var_map_.size()) ? var_map_[static_cast<size_t>(old)] : -1;
    if (v.slot == 2 && old >= 0 && old < n && v.col >= 0 && v.col < run_.n) {
      // A name that differs after the renumbering is only logged. The entry then takes the name of
      // the VAR variable, so the column names agree with the analysed variables.
      if (!same_name(v.name.text(), run_.var_name(v.col))) log_name(110, v.name.text());
      v.name = make_name(run_.var_name(v.col));
    }
  }
  // Removed last, so that sel_map again has one entry for each remaining VAR variable.
  md_.sel_map.erase(std::remove(md_.sel_map.begin(), md_.sel_map.end(), -1), md_.sel_map.end());
  if (run_.rc > 999) xpmlog(kSet, 107);
}

// The LINEQS form: the VAR variables among the named model variables, the
// variables no element uses dropped, endogenous and exogenous variables
// renumbered (manifest ones first).
void InramReader::lineqs_variables() {
  // The old count is kept in a local because it splits the old column numbers into endogenous and
  // exogenous ones until the end of this method, where n_endo is overwritten.
  const int n_endo_old = md_.n_endo;
  auto manifest = [&](const NameEntry& e) {
    for (int j = 0; j < run_.n; ++j)
      if (same_name(e.text(), run_.var_name(j))) return true;
    return false;
  };
  md_.n_lat = 0;
  for (const VarName& v : varnames_) md_.n_lat += !manifest(v.name);
  md_.n_drop_var = 0;
  for (int j = 0; j < run_.n; ++j) {
    // The column of the first VARNAME entry with this name, or -1 if there is none. Until the
    // renumbering below, sel_map holds these old column numbers.
    int column = -1;
    for (const VarName& v : varnames_)
      if (same_name(v.name.text(), run_.var_name(j))) {
        column = v.col;
        break;
      }
    md_.sel_map[static_cast<size_t>(j)] = column;
    md_.n_drop_var += column < 0;
  }
  // Called after cospar4, not before it, because the -1 entries tell by their position which VAR
  // variables go.
  auto compact = [&]() { md_.sel_map.erase(std::remove(md_.sel_map.begin(), md_.sel_map.end(), -1), md_.sel_map.end()); };
  if (md_.n_drop_var > 0) cospar4(run_);
  compact();
  // The marks of the variables the elements use.
  const int n_endo_rows = std::max(n_endo_old, 0), n_exo_rows = std::max(md_.mat_rows[4], 0);
  endo_map_.assign(static_cast<size_t>(n_endo_rows), 0);
  exo_map_.assign(static_cast<size_t>(n_exo_rows), 0);
  // Numbers outside the map are passed over here; elements() reports them when it tests the range
  // of the element.
  auto mark = [](std::vector<int>& map, int k) {
    if (k >= 0 && k < static_cast<int>(map.size())) map[static_cast<size_t>(k)] = 1;
  };
  // _BETA_ joins two endogenous variables, _GAMMA_ an endogenous row with an exogenous column, and
  // _PHI_ two exogenous ones. _SEL_ takes no estimates, so an ESTIM observation for slot 1 is an
  // error.
  for (const Obs& o : obs_) {
    if (!o.is("ESTIM")) continue;
    const int r = o.row - 1, c = o.col - 1;
    if (o.slot == 2) {
      mark(endo_map_, r);
      mark(endo_map_, c);
    } else if (o.slot == 3) {
      mark(endo_map_, r);
      mark(exo_map_, c);
    } else if (o.slot == 4) {
      mark(exo_map_, r);
      mark(exo_map_, c);
    } else {
      xpmlog(kSet, 109, o.slot);
      run_.raise(1008);
    }
  }
  // Columns below n_endo_old are endogenous and the rest exogenous: with 3 endogenous variables,
  // column 4 is exogenous number 1.
  auto marked = [&](int column) {
    if (column < 0) return false;
    if (column < n_endo_old) return column < n_endo_rows && endo_map_[static_cast<size_t>(column)] == 1;
    const int e = column - n_endo_old;
    return e < n_exo_rows && exo_map_[static_cast<size_t>(e)] == 1;
  };
  int n_endo_manifest = 0, n_exo_manifest = 0;
  md_.n_drop_var = 0;
  for (int32_t& s : md_.sel_map) {
    if (!marked(s)) s = -1;
    if (s < 0)
      ++md_.n_drop_var;
    else if (s < n_endo_old)
      ++n_endo_manifest;
    else
      ++n_exo_manifest;
  }
  md_.n_endog_manifest = n_endo_manifest;
  int used_endo = 0, used_exo = 0;
  // Counts the used variables and in the same step turns the unused ones from 0 into -1, the mark
  // of a dropped variable in the maps.
  for (int& x : endo_map_) used_endo += x == 1 ? 1 : (x = -1, 0);
  for (int& x : exo_map_) used_exo += x == 1 ? 1 : (x = -1, 0);
  auto is_manifest_column = [&](int column) {
    return std::find(md_.sel_map.begin(), md_.sel_map.end(), column) != md_.sel_map.end();
  };
  // If the old endogenous numbers 0, 1 and 3 are used and 1 and 3 are VAR variables, the manifest
  // ones get 0 and 1 and the latent number 0 gets 2. The exogenous loop does the same with its own
  // counters.
  int manifest_next = 0, latent_next = n_endo_manifest;
  for (int k = 0; k < n_endo_rows; ++k)
    if (endo_map_[static_cast<size_t>(k)] == 1)
      endo_map_[static_cast<size_t>(k)] = is_manifest_column(k) ? manifest_next++ : latent_next++;
  // Both counters must end at the counts made before. A difference means the numbering has holes
  // or overlaps, for example when two VAR variables point at one column.
  if (manifest_next != n_endo_manifest || latent_next != used_endo) run_.raise(9999);
  manifest_next = 0;
  int other_next = n_exo_manifest;
  for (int k = 0; k < n_exo_rows; ++k)
    if (exo_map_[static_cast<size_t>(k)] == 1)
      exo_map_[static_cast<size_t>(k)] = is_manifest_column(n_endo_old + k) ? manifest_next++ : other_next++;
  if (manifest_next != n_exo_manifest || other_next != used_exo) run_.raise(9999);
  // Every VAR variable points at its new model variable (the selection
  // matrix picks the model variable of each analysed variable by it).
  auto renumbered = [&](int column) {
    // Exogenous variables are placed after the used endogenous ones: with 3 of these, new
    // exogenous number 1 becomes model variable 4. Dropped variables stay -1.
    if (column < 0) return -1;
    if (column < n_endo_old) return column < n_endo_rows ? endo_map_[static_cast<size_t>(column)] : -1;
    const int e = column - n_endo_old;
    const int x = e < n_exo_rows ? exo_map_[static_cast<size_t>(e)] : -1;
    return x < 0 ? -1 : used_endo + x;
  };
  // This has to wait until both maps are filled, because is_manifest_column() searches sel_map for
  // old column numbers.
  for (int32_t& s : md_.sel_map) s = renumbered(s);
  for (VarName& v : varnames_) v.col = renumbered(v.col);
  if (md_.n_drop_var > 0) cospar4(run_);
  md_.n_endo = used_endo;
  n_exo_ = used_exo;
  // New dimensions after the drops. With 4 VAR variables, 3 endogenous and 5 exogenous ones, _SEL_
  // is 4 by 8, _BETA_ 8 by 8, _GAMMA_ 8 by 5 and _PHI_ 5 by 5.
  md_.mat_rows[1] = run_.n;
  md_.mat_cols[1] = md_.mat_rows[2] = md_.mat_cols[2] = md_.mat_rows[3] = used_endo + used_exo;
  md_.mat_cols[3] = md_.mat_rows[4] = md_.mat_cols[4] = used_exo;
  compact();
  if (run_.rc > 4) xpmlog(kSet, 105);
}

void InramReader::term_checks() {
  // Each term is checked as a matrix product: the first matrix has a row for each analysed
  // variable, neighbours fit together, and the last one is square and symmetric. Mismatches are
  // repaired with a message and return code 4, so the run goes on.
  int repairs = 0;
  auto repaired = [&](int n, int a, int m, int b) {
    const std::string name = md_.name(m);
    xpmlog(kSet, n, a, static_cast<int>(name.size()), name.data(), b);
    ++repairs;
    run_.raise(4);
  };
  for (int t = 1; t <= md_.n_term; ++t) {
    const int f = md_.term_start[static_cast<size_t>(t - 1)], l = md_.term_start[static_cast<size_t>(t)] - 1;
    if (f > l) continue;
    if (md_.mat_rows[static_cast<size_t>(f)] != run_.n) {
      repaired(111, md_.mat_rows[static_cast<size_t>(f)], f, run_.n);
      md_.mat_rows[static_cast<size_t>(f)] = run_.n;
    }
    // The walk goes from left to right because a repair changes what the next test sees. If a 9 by
    // 3 matrix is followed by a last one of 4 by 4, that one gets 3 rows here and 3 columns in the
    // test after the loop.
    for (int k = f; k < l; ++k)
      if (md_.mat_rows[static_cast<size_t>(k + 1)] != md_.mat_cols[static_cast<size_t>(k)]) {
        repaired(111, md_.mat_rows[static_cast<size_t>(k + 1)], k + 1, md_.mat_cols[static_cast<size_t>(k)]);
        md_.mat_rows[static_cast<size_t>(k + 1)] = md_.mat_cols[static_cast<size_t>(k)];
      }
    const size_t u = static_cast<size_t>(l);
    if (md_.mat_cols[u] != md_.mat_rows[u]) {
      repaired(112, md_.mat_cols[u], l, md_.mat_rows[u]);
      md_.mat_cols[u] = md_.mat_rows[u];
    }
    const int ty = md_.mat_type[u];
    if (ty != kTypeDiagonal && ty != kTypeIdentity && ty != kTypePosDef && ty != kTypeSymmetric) {
      xpmlog(kSet, 113, ty, t);
      ++repairs;
      run_.raise(4);
      md_.mat_type[u] = kTypeSymmetric;
    }
  }
  if (repairs > 0) note(114);
  // Slots of one name hold one matrix; inverses of square matrices only;
  // the column-name ranges.
  md_.max_mat_size = 0;
  md_.ld_work = run_.n;
  md_.lat_count = 0;
  for (int m = 1; m <= md_.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    md_.mat_same_as[u] = 0;
    // The search stops at the first earlier slot of the same name, so the entry refers to a slot
    // that owns its elements and not to another sharer: of slots 1, 3 and 5 with one name, 3 and 5
    // both refer to 1.
    for (int j = 1; j < m && md_.mat_same_as[u] == 0; ++j)
      if (same_name(md_.name(j), md_.name(m))) md_.mat_same_as[u] = static_cast<int16_t>(j);
    if (md_.mat_inv[u] != 0 && md_.mat_rows[u] != md_.mat_cols[u]) {
      const std::string name = md_.name(m);
      xpmlog(kSet, 60, static_cast<int>(name.size()), name.data(), md_.mat_rows[u], md_.mat_cols[u]);
      run_.raise(2000);
    }
    md_.ld_work = std::max(md_.ld_work, md_.mat_cols[u]);
    md_.max_mat_size = std::max<int64_t>(md_.max_mat_size, static_cast<int64_t>(md_.mat_rows[u]) * md_.mat_cols[u]);
    // Marks become 1-based places in one common name list. Three slots with 4, 2 and 6 columns,
    // the second unmarked, get 1, 0 and 5, and the list has 10 names.
    if (md_.mat_lat_index[u] != 0) {
      md_.mat_lat_index[u] = md_.lat_count + 1;
      md_.lat_count += md_.mat_cols[u];
    } else {
      md_.mat_lat_index[u] = 0;
    }
  }
  if (run_.rc > 999) xexit(run_.rc, 0);
  if (run_.print_model) cosmcon(run_);
}

// The type of slot m corrected to the shape of its written elements.
void InramReader::refine(int m, bool diag, bool zdiag, bool lower, bool upper) {
  // A reference, so each correction is seen by the tests after it. A matrix typed lower with
  // elements at (0,0) and (0,2) first becomes general and then upper, with a message for both
  // steps.
  int16_t& t = md_.mat_type[static_cast<size_t>(m)];
  const std::string name = md_.name(m);
  auto changed = [&](int16_t to, int text) {
    t = to;
    const std::string s = msg_text(text);
    xpmlog(kSet, 119, static_cast<int>(name.size()), name.data(), s.c_str());
  };
  if ((t == kTypeDiagonal && !diag) || (t == kTypeZerDiagonal && !zdiag) || (t == kTypeLower && !lower) ||
      (t == kTypeUpper && !upper))
    changed(kTypeGeneral, 159);
  // The narrower shape is taken before the wider ones, as a diagonal matrix also passes as lower
  // and upper. The equation types keep their codes, because later steps depend on them, and an
  // I-minus inverse holds back the change to the zero-diagonal type.
  if (diag && t != kTypeDiagonal && t != kTypeEqsBeta && t != kTypeEqsGamma)
    changed(kTypeDiagonal, 154);
  else if (zdiag && md_.mat_inv[static_cast<size_t>(m)] != kInvIMinus && t != kTypeDiagonal && t != kTypeZerDiagonal &&
           t != kTypeBeta && t != kTypeEqsBeta && t != kTypeEqsGamma)
    changed(kTypeZerDiagonal, 155);
  if (t == kTypeGeneral) {
    if (diag)
      changed(kTypeDiagonal, 154);
    else if (zdiag)
      changed(kTypeZerDiagonal, 155);
    else if (lower)
      changed(kTypeLower, 156);
    else if (upper)
      changed(kTypeUpper, 157);
  }
}

void InramReader::elements() {
  // Each matrix is first laid out as a full grid of names and values and then scanned by rows. The
  // stored elements are therefore in row order whatever the order of the observations, and if two
  // observations name one place the later one replaces the earlier.
  md_.elem_file.clear();
  md_.n_elem = 0;
  int named = 0;
  std::vector<NlpParmName> names;
  std::vector<double> values;
  for (int m = 1; m <= md_.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    // A slot that shares its matrix with an earlier one adds no elements. The earlier slot has
    // been handled by then, since mat_same_as refers to a lower number.
    if (md_.mat_same_as[u] != 0) {
      md_.share_slot(m);
      continue;
    }
    md_.mat_elem_first[u] = md_.n_elem;
    bool has_parm = false;
    const int t = md_.mat_type[u];
    if (t != kTypeIdentity && t != kTypeZerIdentity && t != kTypePermutation && t != kTypeSelection) {
      int r = md_.mat_rows[u], c = md_.mat_cols[u];
      // Only the endogenous block of the equation matrices takes elements. With 3 endogenous and 5
      // exogenous variables, _BETA_ shrinks from 8 by 8 to 3 by 3 and _GAMMA_ from 8 by 5 to 3 by
      // 5.
      if (md_.is_lineqs && (m == 2 || m == 3)) {
        r -= md_.mat_rows[4];
        if (m == 2) c -= md_.mat_rows[4];
      }
      names.assign(static_cast<size_t>(r) * static_cast<size_t>(c), NlpParmName{});
      // A place with neither a name nor a value counts as having no element, so missing is the
      // starting value and a written 0 is still stored.
      values.assign(names.size(), missing());
      bool out_of_slots = false;
      for (const Obs& o : obs_) {
        if (!o.is("ESTIM")) continue;
        if (o.slot < 1 || o.slot > md_.n_mat) {
          if (!out_of_slots) xpmlog(kSet, 109, o.slot);
          out_of_slots = true;
          run_.raise(1008);
          continue;
        }
        if (o.slot != m) continue;
        int i = o.row - 1, j = o.col - 1;
        if (md_.is_ram) {
          const int size = static_cast<int>(var_map_.size());
          // An index beyond the map becomes r, and a negative one stays negative, so the range
          // test below refuses both. An index inside the map that leads to a dropped variable
          // contradicts the marks made from the same observations and raises 9999.
          const int mi = i >= 0 && i < size ? var_map_[static_cast<size_t>(i)] : (i < 0 ? i : r);
          const int mj = j >= 0 && j < size ? var_map_[static_cast<size_t>(j)] : (j < 0 ? j : c);
          if ((i >= 0 && i < size && mi < 0) || (j >= 0 && j < size && mj < 0)) run_.raise(9999);
          i = mi;
          j = mj;
        }
        if (md_.is_lineqs) {
          auto through = [&](const std::vector<int>& map, int x, int bound) {
            if (x < 0 || x >= static_cast<int>(map.size())) return x < 0 ? x : bound;
            if (map[static_cast<size_t>(x)] < 0) run_.raise(9999);
            return map[static_cast<size_t>(x)];
          };
          // _PHI_ is exogenous on both sides, _BETA_ endogenous on both, and _GAMMA_ has
          // endogenous rows and exogenous columns.
          const std::vector<int>& rows_map = m == 4 ? exo_map_ : endo_map_;
          const std::vector<int>& cols_map = m == 2 ? endo_map_ : exo_map_;
          i = through(rows_map, i, r);
          j = through(cols_map, j, c);
        }
        // Symmetric matrices keep their lower triangle only. The swap follows the renumbering
        // because that can reverse the order of a pair: an element mapped to (1,3) is stored at
        // (3,1).
        if ((t == kTypePosDef || t == kTypeSymmetric) && j > i) std::swap(i, j);
        if (i < 0 || j < 0 || i >= r || j >= c) {
          const std::string name = md_.name(m);
          xpmlog(kSet, 117, i + 1, j + 1, static_cast<int>(name.size()), name.data(), r, c);
          run_.raise(1008);
          continue;
        }
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j);
        values[at] = o.estim;
        names[at] = parm_entry(o.name.text());
      }
      // The moments of the exogenous VAR variables come from the sample.
      if (md_.is_lineqs && m == 4)
        for (int a = 0; a < run_.n; ++a)
          for (int b = 0; b < run_.n; ++b) {
            // x and y are exogenous positions, negative for an endogenous variable. In the lower
            // triangle, a place that has a name or no value gets the value 0 and keeps its name;
            // an unnamed number stays as a fixed value.
            const int x = md_.sel_map[static_cast<size_t>(a)] - md_.n_endo, y = md_.sel_map[static_cast<size_t>(b)] - md_.n_endo;
            if (x < 0 || y < 0 || y > x || x >= r) continue;
            const size_t at = static_cast<size_t>(x) * static_cast<size_t>(c) + static_cast<size_t>(y);
            if (names[at].len > 0 || is_missing(values[at])) values[at] = 0;
          }
      if (md_.is_ram && m == 3)
        for (int a = 0; a < run_.n; ++a)
          for (int b = 0; b <= a; ++b) {
            // In this form rows and columns follow the VAR order, and sel_map only tells which
            // variables are exogenous: those at n_endo or above.
            if (md_.sel_map[static_cast<size_t>(a)] < md_.n_endo || md_.sel_map[static_cast<size_t>(b)] < md_.n_endo)
              continue;
            const size_t at = static_cast<size_t>(a) * static_cast<size_t>(c) + static_cast<size_t>(b);
            if (names[at].len > 0 || is_missing(values[at])) values[at] = 0;
          }
      // After an error no more elements are stored, but the remaining matrices are still read so
      // that their errors are reported in the same run.
      if (run_.rc > 999) continue;
      bool diag = true, zdiag = true, lower = true, upper = true;
      for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) {
          const size_t at = static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j);
          const bool is_named = names[at].len > 0;
          if (!is_named && is_missing(values[at])) continue;
          if (is_named) {
            has_parm = true;
            // Counts named elements and not distinct names, so a name at two places adds 2.
            ++named;
          }
          diag = diag && i == j;
          // True for a diagonal pushed against the right edge behind columns of zeros: in a 2 by 5
          // matrix the places (0,3) and (1,4). In a square matrix it is the same as diag.
          zdiag = zdiag && j == c + i - r;
          lower = lower && j <= i;
          upper = upper && i <= j;
          ElemRecord e;
          e.row = i;
          e.col = j;
          e.name = is_named ? names[at] : NlpParmName{};
          e.value = values[at];
          md_.elem_file.push_back(e);
          ++md_.n_elem;
        }
      refine(m, diag, zdiag, lower, upper);
    }
    md_.mat_const[u] = has_parm ? 0 : 1;
    md_.mat_elem_count[u] = md_.n_elem - md_.mat_elem_first[u];
  }
  md_.n_par_model = named;
  // Matrices without elements.
  for (int m = 1; m <= md_.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    if (md_.mat_elem_count[u] != 0) continue;
    int16_t& t = md_.mat_type[u];
    const std::string name = md_.name(m), ide = msg_text(152);
    // With no elements the matrix B is zero and the inverse of I - B is I, so the slot becomes an
    // identity without an inverse. Clearing the inverse here also keeps the next test from logging
    // the change twice.
    if (t == kTypeEqsBeta) {
      t = kTypeIdentity;
      if (md_.mat_inv[u] == kInvIMinus) md_.mat_inv[u] = kInvNone;
      xpmlog(kSet, 119, static_cast<int>(name.size()), name.data(), ide.c_str());
    }
    if (md_.mat_inv[u] == kInvIMinus) {
      t = kTypeIdentity;
      md_.mat_inv[u] = kInvNone;
      xpmlog(kSet, 119, static_cast<int>(name.size()), name.data(), ide.c_str());
    }
    // Only these types have a meaning without written elements; other empty matrices are refused.
    if (t != kTypeIdentity && t != kTypeZerDiagonal && t != kTypeSelection) {
      log_name(118, name);
      run_.raise(1008);
    }
  }
  if (run_.rc > 999) xexit(run_.rc, 0);
}

void InramReader::names() {
  if (md_.lat_count > 0) {
    md_.lat_names.assign(static_cast<size_t>(md_.lat_count), NameEntry{});
    for (int m = 1; m <= md_.n_mat; ++m) {
      const int first = md_.mat_lat_index[static_cast<size_t>(m)];
      if (first == 0) continue;
      // Default names come first and the VARNAME entries then overwrite them. If only the second
      // of three columns is named, the names are VAR1, the given one and VAR3.
      for (int k = 0; k < md_.mat_cols[static_cast<size_t>(m)]; ++k)
        md_.lat_names[static_cast<size_t>(first + k - 1)] = make_name(numbered("VAR", k + 1));
    }
    for (const VarName& v : varnames_) {
      const int first = md_.mat_lat_index[static_cast<size_t>(v.slot)];
      if (first == 0 || v.col < 0 || v.col >= md_.mat_cols[static_cast<size_t>(v.slot)]) continue;
      // first is 1-based and v.col 0-based: a range starting at 5 puts column 2 at index 6.
      md_.lat_names[static_cast<size_t>(first + v.col - 1)] = v.name;
    }
  }
  if (md_.is_lineqs) lineqs_names();
  if (!md_.is_ram) return;
  // Here the index holds the number of _A_ elements in each row, and rows with at least one are
  // the endogenous variables. Since elements() fills only elem_file, this must run after read()
  // has completed the model.
  md_.error_index.assign(static_cast<size_t>(n_model_), 0);
  for (int e = md_.mat_elem_first[2]; e < md_.mat_elem_first[2] + md_.mat_elem_count[2]; ++e) {
    const int r = md_.elem_row[static_cast<size_t>(e)];
    if (r >= 0 && r < n_model_) ++md_.error_index[static_cast<size_t>(r)];
  }
  md_.n_endo = static_cast<int32_t>(
      std::count_if(md_.error_index.begin(), md_.error_index.end(), [](int32_t c) { return c > 0; }));
  // Latent endogenous variables come between the manifest endogenous and the exogenous ones. With
  // 2 manifest and 3 endogenous variables in all, the positions 2 and 3 move to 3 and 4.
  if (md_.n_endo > md_.n_endog_manifest)
    for (int32_t& s : md_.sel_map)
      if (s >= md_.n_endog_manifest) s += md_.n_endo - md_.n_endog_manifest;
  // _IDE_ and _A_ share the first range of names, and _P_ has its own directly behind it.
  md_.mat_lat_index[1] = md_.mat_lat_index[2] = 1;
  md_.mat_lat_index[3] = md_.mat_cols[2] + 1;
  for (int j = 0; j < run_.n && j < static_cast<int>(md_.lat_names.size()); ++j)
    if (!same_name(md_.lat_names[static_cast<size_t>(j)].text(), run_.var_name(j))) {
      log_name(110, md_.lat_names[static_cast<size_t>(j)].text());
      run_.raise(1008);
    }
  if (run_.rc > 999) {
    xpmlog(kSet, 107);
    xexit(run_.rc, 0);
  }
}

// The LINEQS form: the variables by kind (manifest, factors F, error terms
// E and disturbances D), the error term of each equation, the latent
// variables; the variable tables.
void InramReader::lineqs_names() {
  // The four matrices share one list, endogenous names first. _SEL_ and _BETA_ start at its
  // beginning, while _GAMMA_ and _PHI_ start at the first exogenous name.
  const int n_endo = md_.n_endo;
  md_.mat_lat_index[1] = md_.mat_lat_index[2] = 1;
  md_.mat_lat_index[3] = md_.mat_lat_index[4] = n_endo + 1;
  md_.error_index.assign(static_cast<size_t>(n_endo), 0);
  md_.n_exog_lead = md_.mat_cols[3];
  auto name_of = [&](int k) {
    return k >= 0 && k < static_cast<int>(md_.lat_names.size()) ? md_.lat_names[static_cast<size_t>(k)].text() : std::string();
  };
  auto manifest = [&](const std::string& name) {
    for (int j = 0; j < run_.n; ++j)
      if (same_name(name, run_.var_name(j))) return true;
    return false;
  };
  auto first = [](const std::string& s) { return s.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))); };
  for (int e = md_.mat_elem_first[3]; e < md_.mat_elem_first[3] + md_.mat_elem_count[3]; ++e) {
    const int i = md_.elem_row[static_cast<size_t>(e)], x = md_.elem_col[static_cast<size_t>(e)];
    const std::string name = name_of(n_endo + x);
    // VAR variables are passed over before the first letter is tested for E or D, so an analysed
    // variable called EDUC is not taken for an error term.
    if (first(name) == 'F' || manifest(name)) continue;
    if (first(name) == 'E' || first(name) == 'D') {
      // The column is stored 1-based, so that 0 means an equation without an error term.
      if (i >= 0 && i < n_endo) md_.error_index[static_cast<size_t>(i)] = x + 1;
      --md_.n_exog_lead;
    } else {
      log_name(110, name);
      run_.raise(1008);
    }
  }
  md_.lat_code.clear();
  for (int k = 0; k < md_.lat_count; ++k) {
    const std::string name = name_of(k);
    if (manifest(name)) continue;
    if (first(name) == 'F') {
      md_.lat_code.push_back(k);
      continue;
    }
    // An endogenous variable that is not a VAR variable must be a factor. Reaching this point with
    // another name means the model is inconsistent, and the run ends.
    if (k < n_endo || (first(name) != 'E' && first(name) != 'D')) xexit(kExitInternal, 0);
    const int x = k - n_endo;
    bool free = false;
    // An error term or disturbance is listed as latent only if a _GAMMA_ element in its column
    // belongs to a parameter. The leading exogenous block is then widened to take in that column.
    for (int e = md_.mat_elem_first[3]; e < md_.mat_elem_first[3] + md_.mat_elem_count[3]; ++e)
      free = free || (md_.elem_col[static_cast<size_t>(e)] == x && md_.elem_par[static_cast<size_t>(e)] != 0);
    if (free) {
      md_.n_exog_lead = std::max(md_.n_exog_lead, x + 1);
      md_.lat_code.push_back(k);
    }
  }
  // Replaces the first count from lineqs_variables(), which took in every name that is not a VAR
  // variable.
  md_.n_lat = static_cast<int32_t>(md_.lat_code.size());
  if (run_.pinitial && run_.print_on) {
    std::vector<std::vector<std::string>> endo(2), exo(3);
    for (int k = 0; k < md_.lat_count; ++k) {
      const std::string name = name_of(k);
      const bool m = manifest(name);
      if (k < n_endo) {
        if (m)
          endo[0].push_back(name);
        else if (first(name) == 'F')
          endo[1].push_back(name);
      } else if (m) {
        exo[0].push_back(name);
      } else if (first(name) == 'F') {
        exo[1].push_back(name);
      } else if (first(name) == 'E' || first(name) == 'D') {
        exo[2].push_back(name);
      }
    }
    variable_tables(run_, endo, exo);
  }
  if (run_.rc > 999) {
    xpmlog(kSet, 105);
    xexit(run_.rc, 0);
  }
}

void InramReader::factor_settings() {
  if (const ParsedStatement* f = find_stmt(run_, "FACTOR")) {
    md_.factor_rotate = stmtslot::given(f, 2) ? static_cast<int32_t>(stmtslot::number(f, 2, 1)) : 1;
    // The flag is carried as the sign of the rotation setting: a setting of 2 with the flag
    // becomes -2.
    if (stmt_flag(f, 1)) md_.factor_rotate = -md_.factor_rotate;
    // Without factors there is nothing to rotate or identify, so factor_identification() is
    // skipped.
    if (md_.n_factor == 0) {
      md_.factor_rotate = 0;
      return;
    }
    if (stmtslot::given(f, 1) || stmt_flag(f, 2) || stmt_flag(f, 3)) xpmlog(kSet, 125);
  }
  factor_identification(run_);
}

void InramReader::read() {
  // The order is fixed: the table needs the counts of stage(), recognise() needs the table and
  // sets the variable maps, term_checks() settles the dimensions and elements() uses both. names()
  // comes late because it needs the name ranges and the completed elements.
  stage();
  open_modelspec_group(run_);
  matrix_table();
  recognise();
  term_checks();
  elements();
  cospar3(run_);
  md_.n_par = md_.n_par_model + md_.n_par_extra;
  if (run_.rc > 999) xexit(run_.rc, 0);
  // The places of the inverses, once the types of the slots are final; the
  // equation forms keep their one inverse at the start of the area.
  inverse_layout(run_);
  // elements() may have turned _BETA_ into an identity, and then no space is needed. Otherwise the
  // inverse covers the endogenous block, 9 values for 3 variables.
  if (md_.is_lineqs) {
    md_.inv_len = md_.mat_type[2] == kTypeIdentity ? 0 : md_.n_endo * md_.n_endo;
    md_.mat_inv_off[2] = 0;
  }
  if (md_.is_ram) {
    // The whole set of model variables counts as endogenous while the inverse is sized and cospar1
    // runs. names() then sets the count of variables that really have an equation.
    md_.n_endo = n_model_;
    md_.mat_inv_off[2] = 0;
    md_.inv_len = md_.mat_type[2] == kTypeIdentity ? 0 : n_model_ * n_model_;
  }
  cospar1(run_, md_.n_par_extra);
  if (run_.rc > 999) xexit(run_.rc, 0);
  names();
  if (md_.is_factor) factor_settings();
  name_widths(run_);
  close_modelspec(run_);
  if (run_.rc > 999) xexit(run_.rc, 0);
}

}  // namespace

void cosiram(SemraRun& run) {
  InramReader r(run);
  r.read();
}

}  // namespace qor::semra
