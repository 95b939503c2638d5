// The equation model: one LINEQS statement with the variances of STD and
// the covariances of COV becomes the one-term layout
//
//   Sigma = SEL (I - BETA)^-1 GAMMA PHI GAMMA' (I - BETA)^-T SEL'
//
// The dependent variables of the equations are the endogenous variables;
// every other variable named is exogenous: manifest variables, factors
// (names beginning with F), error terms (E) and disturbances (D). BETA holds
// the coefficients of endogenous variables, GAMMA those of exogenous ones,
// PHI the variances and covariances of the exogenous variables.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/zprint.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// Translates a LINEQS, STD and COV model into four matrices in one term and fills their elements.
// EqnBuilder does it in a fixed order: read_statements decodes the equations, classify sorts the
// variables into the endogenous and exogenous tables, and elements uses positions in these tables
// as rows and columns. build sets the dimensions between these steps, then runs completion and
// records names, error terms and latent variables. variable_tables prints the two lists and takes
// plain rows of names, so it does not depend on the builder.
void log_name(int n, const std::string& name) { xpmlog(kSet, n, static_cast<int>(name.size()), name.data()); }

// An empty name gives a blank, which matches none of the letters F, E and D.
char first_upper(const std::string& s) {
  return s.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
}

// Gives the 0-based position of the first match, and -1 for none. The positions serve directly as
// matrix rows and columns.
int find_in(const std::vector<std::string>& v, const std::string& name) {
  for (size_t k = 0; k < v.size(); ++k)
    if (same_name(v[k], name)) return static_cast<int>(k);
  return -1;
}

// One term on the right side of an equation. Kind 3 has a coefficient name without a value, kind 4
// a name with a value, and the others just the number. Code 9 marks the coefficient name as a
// prefix from which a name is generated.
struct Term {
  std::string coef, var;  // coefficient name (kinds 3, 4), variable
  int kind = 5, code = 1;
  double number = 1;
  bool minus = false;
};

// Positions in a joint list of variables run through endo_ first and exo_ after it, so exogenous
// variable j has position endo_.size() + j. sel_map, lat_code and the column names of the model
// follow this numbering.
class EqnBuilder {
 public:
  explicit EqnBuilder(SemraRun& run) : run_(run), md_(run.model) {}

  void build();

 private:
  bool manifest(const std::string& name) const {
    for (int i = 0; i < run_.n; ++i)
      if (same_name(run_.var_name(i), name)) return true;
    return false;
  }
  int manifest_index(const std::string& name) const {
    for (int i = 0; i < run_.n; ++i)
      if (same_name(run_.var_name(i), name)) return i;
    return -1;
  }
  // A variable of the data set whose name begins with E or D counts as manifest, so the test of
  // the letter alone is not enough.
  bool error_name(const std::string& s) const {
    const char c = first_upper(s);
    return (c == 'E' || c == 'D') && !manifest(s);
  }
  void read_statements();
  void classify();
  void elements();
  int lfind(bool cov, int k);
  void tables();

  SemraRun& run_;
  SemraModel& md_;
  const ParsedStatement *lineqs_ = nullptr, *std_ = nullptr, *cov_ = nullptr;
  std::vector<std::string> deps_;
  std::vector<std::vector<Term>> eqs_;
  // The variable tables: endogenous (manifest dependents, then F-named
  // dependents) and exogenous (manifest, factors, errors, disturbances).
  std::vector<std::string> endo_, exo_;
  // exo_ is one list with four sections in this order, and the counts mark their borders. Whoever
  // inserts a name has to raise the count of its section.
  int n_endo_manifest_ = 0, n_exo_manifest_ = 0, n_exo_factor_ = 0, n_exo_error_ = 0, n_exo_dist_ = 0;
  // One entry per endogenous variable: the 1-based position of its error term in exo_, and 0 for
  // an equation without one.
  std::vector<int32_t> error_of_;
  // STD and COV: the names and values of the current assignment.
  std::vector<NlpParmName> spec_names_;
  std::vector<double> spec_values_;
  // The room needed by the largest STD or COV assignment; lfind sizes its two lists by it.
  int64_t capacity_ = 0;
  PrefixNames prefixes_;

  NlpParmName generated(const NlpParmName& prefix) { return prefixes_.next(prefix); }
  void add_prefix(const std::string& name) { prefixes_.add(parm_entry(name)); }
};

void EqnBuilder::read_statements() {
  lineqs_ = find_stmt(run_, "LINEQS");
  std_ = find_stmt(run_, "STD");
  cov_ = find_stmt(run_, "COV");
  // A missing STD statement is only noted; the translation goes on without it.
  if (std_ == nullptr) xpmlog(kSet, 251);
  deps_ = stmt_texts(lineqs_, 1);
  const auto numbers = stmt_numbers(lineqs_, 2);
  const auto names = stmt_texts(lineqs_, 3);
  const auto kinds = slot_int16(lineqs_, 4), ends = slot_int16(lineqs_, 5), signs = slot_int16(lineqs_, 6),
             codes = slot_int16(lineqs_, 10);
  // Terms and names have separate positions, because a term uses one name or two. For b F1
  // followed by a plain E1 the names are b, F1, E1: the first term takes two and the second one.
  size_t term = 0, name = 0;
  for (size_t e = 0; e < deps_.size(); ++e) {
    std::vector<Term> ts;
    const size_t end = e < ends.size() ? static_cast<size_t>(ends[e]) : term;
    for (; term < end && term < kinds.size(); ++term) {
      Term t;
      // Kinds and codes are stored as negative numbers and turned positive here, so the tests
      // further down compare with 3, 4 and 9.
      t.kind = -kinds[term];
      t.number = term < numbers.size() ? numbers[term] : 1;
      t.minus = term < signs.size() && signs[term] == -1;
      t.code = term < codes.size() ? -codes[term] : 1;
      if (t.kind == 3 || t.kind == 4) {
        if (name < names.size()) t.coef = names[name++];
      }
      if (name < names.size()) t.var = names[name++];
      ts.push_back(t);
    }
    eqs_.push_back(ts);
  }
  // The largest STD or COV assignment.
  capacity_ = 1;
  if (std_ != nullptr) {
    // The ends are running totals, so the difference to the previous one is the size of the
    // assignment.
    int prev = 0;
    for (int16_t e : slot_int16(std_, 2)) {
      capacity_ = std::max<int64_t>(capacity_, e - prev);
      prev = e;
    }
  }
  if (cov_ != nullptr) {
    const auto e1 = slot_int16(cov_, 2), e2 = slot_int16(cov_, 9);
    int p1 = 0, p2 = 0;
    for (size_t k = 0; k < e1.size(); ++k) {
      // Two lists of p and q variables give p * q covariances, and a single list gives its
      // distinct pairs. Lists of 3 and 2 need 6 places, and so does one list of 4.
      const int64_t p = e1[k] - p1, q = k < e2.size() ? e2[k] - p2 : 0;
      capacity_ = std::max<int64_t>(capacity_, q > 0 ? p * q : p * (p - 1) / 2);
      p1 = e1[k];
      if (k < e2.size()) p2 = e2[k];
    }
  }
}

void EqnBuilder::classify() {
  const int n_eq = static_cast<int>(deps_.size());
  // 4. The dependent variables, from the last equation to the first.
  std::vector<std::string> latent_deps;
  for (int i = n_eq - 1; i >= 0; --i) {
    const std::string& d = deps_[static_cast<size_t>(i)];
    for (int j = 0; j < n_eq; ++j)
      if (j != i && same_name(deps_[static_cast<size_t>(j)], d)) {
        log_name(252, d);
        run_.raise(2000);
        break;
      }
    if (manifest(d)) {
      ++n_endo_manifest_;
    } else if (first_upper(d) == 'F') {
      // The loop runs backwards, so inserting at the front restores the order of the equations.
      latent_deps.insert(latent_deps.begin(), d);
    } else {
      log_name(253, d);
      run_.raise(2000);
    }
  }
  // 5. The equations.
  for (int i = 0; i < n_eq; ++i) {
    const auto& ts = eqs_[static_cast<size_t>(i)];
    bool error = false;
    for (size_t k = 0; k < ts.size(); ++k) {
      // Three rules hold for an equation: its dependent variable must not stand on the right, it
      // has at most one error or disturbance term, and no variable occurs twice. A breach raises
      // 2000, but the other equations are still checked.
      if (same_name(ts[k].var, deps_[static_cast<size_t>(i)])) {
        log_name(254, ts[k].var);
        run_.raise(2000);
      }
      if (error_name(ts[k].var)) {
        if (error) {
          xpmlog(kSet, 255, i + 1);
          run_.raise(2000);
        }
        error = true;
      }
      for (size_t l = k + 1; l < ts.size(); ++l)
        if (same_name(ts[l].var, ts[k].var)) {
          log_name(256, ts[k].var);
          run_.raise(2000);
        }
    }
  }
  // 6. The manifest variables: dependent ones are endogenous, others used
  // are exogenous, the rest is dropped.
  auto used = [&](const std::string& v) {
    // Being named in an equation, in STD or in either list of COV is enough to keep a variable in
    // the analysis.
    for (const auto& ts : eqs_)
      for (const Term& t : ts)
        if (same_name(t.var, v)) return true;
    for (const auto& s : stmt_texts(std_, 1))
      if (same_name(s, v)) return true;
    for (int k : {1, 8})
      for (const auto& s : stmt_texts(cov_, k))
        if (same_name(s, v)) return true;
    return false;
  };
  // Maps an input variable to its position in the joint list. For X1, Y1, X2 with Y1 and F1
  // dependent, endo_ is Y1, F1 and the map becomes 2, 0, 3.
  md_.sel_map.assign(static_cast<size_t>(run_.n), -1);
  std::vector<int> endo_at(static_cast<size_t>(run_.n), -1);
  for (int i = 0; i < run_.n; ++i)
    if (find_in(deps_, run_.var_name(i)) >= 0) {
      endo_at[static_cast<size_t>(i)] = static_cast<int>(endo_.size());
      // Manifest dependents are stored in the order of the input variables, not of the equations.
      // Later steps therefore look an equation up by name.
      endo_.push_back(run_.var_name(i));
    }
  n_endo_manifest_ = static_cast<int>(endo_.size());
  // Latent dependents follow the manifest ones, so n_endo_manifest_ separates the two groups.
  endo_.insert(endo_.end(), latent_deps.begin(), latent_deps.end());
  md_.n_drop_var = 0;
  for (int i = 0; i < run_.n; ++i) {
    if (endo_at[static_cast<size_t>(i)] >= 0) {
      md_.sel_map[static_cast<size_t>(i)] = endo_at[static_cast<size_t>(i)];
    } else if (used(run_.var_name(i))) {
      md_.sel_map[static_cast<size_t>(i)] = n_eq + static_cast<int>(exo_.size());
      exo_.push_back(run_.var_name(i));
    } else {
      ++md_.n_drop_var;
    }
  }
  n_exo_manifest_ = static_cast<int>(exo_.size());
  if (md_.n_drop_var != 0) cospar4(run_);
  // elements reads the map by the index of the variables still in the analysis, so the places of
  // dropped variables have to go.
  md_.sel_map.erase(std::remove(md_.sel_map.begin(), md_.sel_map.end(), -1), md_.sel_map.end());
  // 7. The latent variables of the equations.
  for (const auto& ts : eqs_)
    for (const Term& t : ts) {
      const std::string& v = t.var;
      if (find_in(endo_, v) >= 0 || (find_in(exo_, v) >= 0 && find_in(exo_, v) < n_exo_manifest_)) continue;
      const char c = first_upper(v);
      // The borders are taken anew for each term, since the insertions below move them.
      const int fac_end = n_exo_manifest_ + n_exo_factor_, err_end = fac_end + n_exo_error_;
      auto in_part = [&](int a, int b) {
        for (int k = a; k < b; ++k)
          if (same_name(exo_[static_cast<size_t>(k)], v)) return true;
        return false;
      };
      if (c == 'F') {
        if (find_in(deps_, v) < 0 && !in_part(n_exo_manifest_, fac_end)) {
          // A new factor goes to the end of its section and shifts errors and disturbances up. The
          // manifest variables stand before it and keep their places, so sel_map remains valid.
          exo_.insert(exo_.begin() + fac_end, v);
          ++n_exo_factor_;
        }
      } else if (c == 'E') {
        if (!in_part(fac_end, err_end)) {
          exo_.insert(exo_.begin() + err_end, v);
          ++n_exo_error_;
        }
      } else if (c == 'D') {
        if (!in_part(err_end, static_cast<int>(exo_.size()))) {
          exo_.push_back(v);
          ++n_exo_dist_;
        }
      } else {
        log_name(257, v);
        run_.raise(2000);
      }
    }
  // 8. The error term of each equation.
  error_of_.assign(endo_.size(), 0);
  for (int i = 0; i < n_eq; ++i) {
    const int r = find_in(endo_, deps_[static_cast<size_t>(i)]);
    // A dependent variable refused with message 253 is in neither group, so the translation ends
    // here at the latest, with the higher of the two codes.
    if (r < 0) xexit(std::max(run_.rc, static_cast<int>(kExitInternal)), 0);
    for (const Term& t : eqs_[static_cast<size_t>(i)])
      if (find_in(endo_, t.var) < 0 && error_name(t.var))
        error_of_[static_cast<size_t>(r)] = find_in(exo_, t.var) + 1;
  }
}

// The name and value list of STD (cov false) or COV assignment k: one name
// and value per element of the assignment; the number of elements it gave.
int EqnBuilder::lfind(bool cov, int k) {
  const ParsedStatement* s = cov ? cov_ : std_;
  const auto l1 = slot_int16(s, 2), l2 = slot_int16(s, 9);
  // The ends are running totals here too. With ends 2 and 5, the second assignment has p = 3.
  const int64_t p = l1[static_cast<size_t>(k)] - (k > 0 ? l1[static_cast<size_t>(k - 1)] : 0);
  const int64_t q = cov && static_cast<size_t>(k) < l2.size() ? l2[static_cast<size_t>(k)] - (k > 0 ? l2[static_cast<size_t>(k - 1)] : 0) : 0;
  const int64_t n = !cov ? p : q > 0 ? p * q : p * (p - 1) / 2;
  if (n > capacity_) {
    run_.raise(kExitInternal);
    xexit(run_.rc, 0);
  }
  // Both lists are cleared at their full size, so nothing is left over from the previous
  // assignment.
  spec_names_.assign(static_cast<size_t>(capacity_), NlpParmName{});
  spec_values_.assign(static_cast<size_t>(capacity_), missing());
  const char* word = cov ? "COV" : "STD";
  const auto names = stmt_texts(s, 3);
  const auto numbers = stmt_numbers(s, 4);
  const auto item_end = slot_int16(s, 5), assign_end = slot_int16(s, 6), codes = slot_int16(s, 10);
  const int i0 = k > 0 ? assign_end[static_cast<size_t>(k - 1)] : 0, i1 = assign_end[static_cast<size_t>(k)];
  int name_pos = 0, num_pos = 0;
  // Names and numbers lie in two lists shared by the whole statement, and an item's end refers to
  // the list it draws from. Passing over the items of earlier assignments finds where both lists
  // stand now.
  for (int i = 0; i < i0; ++i) {
    const int c = -codes[static_cast<size_t>(i)];
    if (c == 1 || c == 9 || c == 8) name_pos = item_end[static_cast<size_t>(i)];
    if (c == 11 || c == 12) num_pos = item_end[static_cast<size_t>(i)];
  }
  int64_t filled = 0, names_since = 0;
  NlpParmName last_name{};
  double last_value = missing();
  bool prefix_in_force = false;
  NlpParmName prefix{};
  for (int i = i0; i < i1; ++i) {
    const int c = -codes[static_cast<size_t>(i)];
    int e = item_end[static_cast<size_t>(i)];
    if (c == 1 || c == 8 || c == 9) {
      // Names beyond the elements of the assignment are cut off. With n = 3, two places filled and
      // two more names, one of them is used.
      if (filled + (e - name_pos) > n) {
        xpmlog(kSet, 262, word);
        e = name_pos + static_cast<int>(n - filled);
      }
      const int64_t start = filled;
      for (int j = name_pos; j < e; ++j) {
        spec_names_[static_cast<size_t>(filled)] = parm_entry(names[static_cast<size_t>(j)]);
        spec_values_[static_cast<size_t>(filled++)] = missing();
      }
      names_since += e - name_pos;
      // The last name of the item is the prefix, and equal names before it in the same item are
      // generated from it as well. Other names of the item stay as written.
      if (c == 9 && e > name_pos) {
        prefix = parm_entry(names[static_cast<size_t>(e - 1)]);
        for (int64_t j = start; j < filled; ++j)
          if (same_parm(spec_names_[static_cast<size_t>(j)], prefix)) spec_names_[static_cast<size_t>(j)] = generated(prefix);
        last_name = prefix;
        // The prefix stays in force after the item, so that elements left over at the end receive
        // new names of their own.
        prefix_in_force = true;
      } else {
        if (e > name_pos) last_name = parm_entry(names[static_cast<size_t>(e - 1)]);
        prefix_in_force = false;
      }
      last_value = missing();
      name_pos = e;
    } else if (c == 11) {
      // Start values belong to the last names read. After names a, b, c the values 1, 2 go to b
      // and c. If there are more values than names, the first ones are used and the rest dropped
      // with message 263.
      int64_t m = e - num_pos;
      if (m > names_since) {
        xpmlog(kSet, 263, word);
        m = names_since;
      }
      for (int64_t j = 0; j < m; ++j)
        spec_values_[static_cast<size_t>(filled - m + j)] = numbers[static_cast<size_t>(num_pos + j)];
      if (m > 0) last_value = numbers[static_cast<size_t>(num_pos + m - 1)];
      names_since = 0;
      num_pos = e;
    } else if (c == 12) {
      if (filled + (e - num_pos) > n) {
        xpmlog(kSet, 262, word);
        e = num_pos + static_cast<int>(n - filled);
      }
      for (int j = num_pos; j < e; ++j) {
        // A fixed value has an empty name. It also resets names_since, so start values that follow
        // cannot overwrite it.
        spec_names_[static_cast<size_t>(filled)] = NlpParmName{};
        spec_values_[static_cast<size_t>(filled++)] = numbers[static_cast<size_t>(j)];
      }
      if (e > num_pos) {
        last_name = NlpParmName{};
        last_value = numbers[static_cast<size_t>(e - 1)];
      }
      names_since = 0;
      num_pos = item_end[static_cast<size_t>(i)];
      prefix_in_force = false;
    }
  }
  // A short assignment is completed from its last item. One name V for five variables makes all
  // five share the parameter V, while a prefix gives the other four separate generated names. A
  // fixed value is simply repeated.
  if (filled < n) {
    for (int64_t j = filled; j < n; ++j) {
      spec_values_[static_cast<size_t>(j)] = last_value;
      spec_names_[static_cast<size_t>(j)] = prefix_in_force ? generated(prefix) : last_name;
    }
    const std::string ln = parm_text(last_name);
    xpmlog(kSet, cov ? 264 : 265, static_cast<int>(n - filled), static_cast<int>(ln.size()), ln.data(), last_value);
  }
  // The count covers the elements the statement gave, without those completed above.
  return static_cast<int>(filled);
}

void EqnBuilder::elements() {
  const int n_eq = static_cast<int>(endo_.size()), n_exo = static_cast<int>(exo_.size());
  // The prefixes, LINEQS first, then STD and COV.
  for (const auto& ts : eqs_)
    for (const Term& t : ts)
      if (t.code == 9 && (t.kind == 3 || t.kind == 4)) add_prefix(t.coef);
  for (const ParsedStatement* s : {std_, cov_}) {
    const auto names = stmt_texts(s, 3);
    const auto ends = slot_int16(s, 5), codes = slot_int16(s, 10);
    for (size_t i = 0; i < codes.size() && i < ends.size(); ++i)
      if (codes[i] == -9 && ends[i] >= 1 && static_cast<size_t>(ends[i]) <= names.size())
        add_prefix(names[static_cast<size_t>(ends[i] - 1)]);
  }
  const std::vector<NlpParmName> plain_prefixes = prefixes_.names;
  std::vector<NlpParmName> names;
  std::vector<double> values;
  // _BETA_ and _GAMMA_, row by row in endogenous order.
  for (int slot : {2, 3}) {
    const int cols = slot == 2 ? n_eq : n_exo;
    const std::vector<std::string>& table = slot == 2 ? endo_ : exo_;
    names.assign(static_cast<size_t>(n_eq) * static_cast<size_t>(cols), NlpParmName{});
    // Coefficients that no equation mentions are fixed zeros. The MATRIX builder starts its grids
    // from missing values instead.
    values.assign(names.size(), 0.0);
    for (int r = 0; r < n_eq; ++r) {
      // Rows follow endo_, while eqs_ follows the statement, so the equation is found through the
      // name of its dependent variable.
      const int eq = find_in(deps_, endo_[static_cast<size_t>(r)]);
      if (eq < 0) continue;
      for (const Term& t : eqs_[static_cast<size_t>(eq)]) {
        const int c = find_in(table, t.var);
        // Both matrices scan the same terms, and a variable of the other table is passed over. The
        // coefficient of an endogenous variable thus lands in the first matrix and that of an
        // exogenous one in the second.
        if (c < 0) continue;
        const size_t at = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
        // A named coefficient without a value gets a missing start value. In other cases the sign
        // of the term goes into the number.
        values[at] = t.kind == 3 ? missing() : t.minus ? -t.number : t.number;
        names[at] = NlpParmName{};
        if (t.kind != 3 && t.kind != 4) continue;
        if (t.code == 9) {
          names[at] = generated(parm_entry(t.coef));
          continue;
        }
        for (const NlpParmName& p : plain_prefixes) {
          const std::string pre = parm_text(p), nm = t.coef;
          const bool match =
              slot == 2 ? nm.size() > pre.size() && same_name(nm.substr(0, pre.size()), pre) &&
                              std::isdigit(static_cast<unsigned char>(nm[pre.size()]))
                        : same_name(nm, pre);
          if (match) {
            log_name(258, nm);
            break;
          }
        }
        names[at] = parm_entry(t.coef);
      }
    }
    patwrt(run_, slot, names.data(), values.data(), n_eq, cols);
  }
  // Checks of STD.
  const auto std_vars = stmt_texts(std_, 1);
  // STD may name a variable once and only if it is exogenous, since its elements go to the
  // diagonal of the exogenous matrix. The checks come before that matrix is filled and do not stop
  // at the first error.
  for (size_t k = 0; k < std_vars.size(); ++k) {
    for (size_t j = 0; j < k; ++j)
      if (same_name(std_vars[j], std_vars[k])) {
        log_name(259, std_vars[k]);
        run_.raise(2000);
        break;
      }
    if (find_in(exo_, std_vars[k]) < 0) {
      log_name(260, std_vars[k]);
      run_.raise(2000);
    }
  }
  // _PHI_: the exogenous manifest variables' moments come from the sample
  // unless STD or COV give them.
  names.assign(static_cast<size_t>(n_exo) * static_cast<size_t>(n_exo), NlpParmName{});
  values.assign(names.size(), 0.0);
  // Maps a pair in either order to the lower triangle, so (0, 2) and (2, 0) are the same element.
  auto at = [&](int a, int b) {
    return static_cast<size_t>(std::max(a, b)) * static_cast<size_t>(n_exo) + static_cast<size_t>(std::min(a, b));
  };
  for (int i = 0; i < run_.n; ++i)
    for (int j = 0; j <= i; ++j) {
      // The map counts endogenous variables first, so subtracting n_eq gives the exogenous
      // position. With n_eq = 2 and the map 2, 0, 3, variables 3 and 1 give element (1, 0), and
      // variable 2 is passed over.
      const int a = md_.sel_map[static_cast<size_t>(i)], b = md_.sel_map[static_cast<size_t>(j)];
      if (a >= n_eq && b >= n_eq) values[at(a - n_eq, b - n_eq)] = missing();
    }
  if (std_ != nullptr) {
    const auto ends = slot_int16(std_, 2);
    int v0 = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      // Refills spec_names_ and spec_values_ for assignment k, so it has to run before they are
      // read below.
      lfind(false, static_cast<int>(k));
      for (int v = v0; v < ends[k]; ++v) {
        const int r = find_in(exo_, std_vars[static_cast<size_t>(v)]);
        // The variable was reported above. Indexing by v - v0 keeps the other variables with their
        // own values.
        if (r < 0) continue;
        names[at(r, r)] = spec_names_[static_cast<size_t>(v - v0)];
        values[at(r, r)] = spec_values_[static_cast<size_t>(v - v0)];
      }
      v0 = ends[k];
    }
  }
  if (cov_ != nullptr) {
    const auto left = stmt_texts(cov_, 1), right = stmt_texts(cov_, 8);
    for (const auto* list : {&left, &right})
      for (const std::string& v : *list)
        if (find_in(exo_, v) < 0) {
          log_name(261, v);
          run_.raise(2000);
        }
    const auto e1 = slot_int16(cov_, 2), e2 = slot_int16(cov_, 9);
    int p0 = 0, q0 = 0;
    for (size_t k = 0; k < e1.size(); ++k) {
      lfind(true, static_cast<int>(k));
      // Without a second list the end stays at q0, which selects the pairs within one list below.
      const int q1 = k < e2.size() ? e2[k] : q0;
      std::vector<std::pair<std::string, std::string>> pairs;
      // The order of the pairs must match the order in which lfind lists the values. Two lists
      // pair each left variable with the right ones in turn; one list a, b, c gives (b, a), (c,
      // a), (c, b).
      if (q1 > q0) {
        for (int i = p0; i < e1[k]; ++i)
          for (int j = q0; j < q1; ++j) pairs.emplace_back(left[static_cast<size_t>(i)], right[static_cast<size_t>(j)]);
      } else {
        for (int i = p0 + 1; i < e1[k]; ++i)
          for (int j = p0; j < i; ++j) pairs.emplace_back(left[static_cast<size_t>(i)], left[static_cast<size_t>(j)]);
      }
      for (size_t s = 0; s < pairs.size(); ++s) {
        const int r = find_in(exo_, pairs[s].first), c = find_in(exo_, pairs[s].second);
        if (r < 0 || c < 0) continue;
        // A covariance given in COV replaces the missing value set above for the sample moment.
        names[at(r, c)] = spec_names_[s];
        values[at(r, c)] = spec_values_[s];
      }
      p0 = e1[k];
      q0 = q1;
    }
  }
  patwrt(run_, 4, names.data(), values.data(), n_exo, n_exo);
}

// The EndogenousVar and ExogenousVar tables.
void EqnBuilder::tables() {
  // The exogenous table gets three rows, not four: errors and disturbances are printed together.
  const int n_eq = static_cast<int>(endo_.size());
  auto slice = [](const std::vector<std::string>& v, int a, int b) {
    return std::vector<std::string>(v.begin() + a, v.begin() + b);
  };
  const int fac_end = n_exo_manifest_ + n_exo_factor_;
  variable_tables(run_, {slice(endo_, 0, n_endo_manifest_), slice(endo_, n_endo_manifest_, n_eq)},
                  {slice(exo_, 0, n_exo_manifest_), slice(exo_, n_exo_manifest_, fac_end),
                   slice(exo_, fac_end, static_cast<int>(exo_.size()))});
}

void EqnBuilder::build() {
  // 1. The layout.
  const char* names[] = {"", "_SEL_", "_BETA_", "_GAMMA_", "_PHI_"};
  const int16_t types[] = {0, kTypeSelection, kTypeEqsBeta, kTypeEqsGamma, kTypeSymmetric};
  for (int m = 1; m <= 4; ++m) {
    md_.mat_name[static_cast<size_t>(m)] = make_name(names[m]);
    md_.mat_type[static_cast<size_t>(m)] = types[m];
  }
  md_.mat_const[1] = 1;
  md_.mat_inv[2] = kInvIMinus;
  // There is a single term, made of slots 1 to 4; the 5 is one past its end.
  md_.term_start[0] = 1;
  md_.term_start[1] = 5;
  // 2-8. The statements and the variables.
  read_statements();
  classify();
  // 9. Counts.
  const int n_eq = static_cast<int>(endo_.size()), n_exo = static_cast<int>(exo_.size());
  md_.n_endog_manifest = n_endo_manifest_;
  md_.n_endo = n_eq;
  md_.n_exog_lead = n_exo_manifest_ + n_exo_factor_;
  md_.n_lat = (n_eq - n_endo_manifest_) + n_exo;
  const int all = n_eq + n_exo;
  // With 3 analysis variables, 2 equations and 5 exogenous variables the shapes are 3 x 7, 7 x 7,
  // 7 x 5 and 5 x 5. run_.n is read after classify, which may have dropped variables.
  const int rows[] = {0, run_.n, all, all, n_exo}, cols[] = {0, all, all, n_exo, n_exo};
  md_.ld_work = run_.n;
  md_.max_mat_size = 0;
  for (int m = 1; m <= 4; ++m) {
    md_.mat_rows[static_cast<size_t>(m)] = rows[m];
    md_.mat_cols[static_cast<size_t>(m)] = cols[m];
    md_.ld_work = std::max(md_.ld_work, cols[m]);
    md_.max_mat_size = std::max<int64_t>(md_.max_mat_size, static_cast<int64_t>(rows[m]) * cols[m]);
  }
  md_.mat_inv_off[2] = 0;
  // The inverse is stored for the endogenous block alone, not for all rows of the matrix.
  md_.inv_len = n_eq * n_eq;
  // 10. Printing.
  if (run_.print_model) {
    cosmcon(run_);
    if (run_.print_on) tables();
  }
  // 11. The elements.
  md_.elem_file.clear();
  md_.n_elem = 0;
  md_.n_par_model = 0;
  elements();
  empty_matrix_rule(run_);
  // If the matrix of endogenous coefficients is an identity matrix by now, there is nothing to
  // invert.
  if (md_.mat_type[2] == kTypeIdentity) md_.inv_len = 0;
  // 12. Every error of the translation has been reported.
  if (run_.rc > 4) xexit(run_.rc, 0);
  // 13-14. Parameters and completion.
  cospar3(run_);
  md_.n_par = md_.n_par_extra + md_.n_par_model;
  if (run_.rc > 4) xexit(run_.rc, 0);
  md_.lat_count = all;
  // The first two matrices have a column for each variable and start at name 1. The other two have
  // exogenous columns only, which start behind the endogenous names.
  md_.mat_lat_index[1] = md_.mat_lat_index[2] = 1;
  md_.mat_lat_index[3] = md_.mat_lat_index[4] = n_eq + 1;
  cospar1(run_, md_.n_par_extra);
  // 15. The column names and the error terms.
  md_.lat_names.clear();
  for (const auto* t : {&endo_, &exo_})
    for (const auto& s : *t) md_.lat_names.push_back(make_name(s));
  md_.error_index = error_of_;
  // 16. The latent variables: factors, and error terms with a free coefficient.
  md_.lat_code.clear();
  for (int v = 0; v < all; ++v) {
    const std::string& name = v < n_eq ? endo_[static_cast<size_t>(v)] : exo_[static_cast<size_t>(v - n_eq)];
    if (manifest(name)) continue;
    const char c = first_upper(name);
    if (c == 'F') {
      md_.lat_code.push_back(v);
      continue;
    }
    // Manifest variables were passed over above, so an endogenous variable here must begin with F,
    // and an exogenous one with F, E or D. Anything else means the tables are inconsistent.
    if (v < n_eq || (c != 'E' && c != 'D')) xexit(std::max(run_.rc, static_cast<int>(kExitInternal)), 0);
    const int col = v - n_eq;
    // An error term counts as latent if some element in its column of the third matrix refers to a
    // parameter. With fixed coefficients alone it is left out.
    bool free = false;
    for (int e = md_.mat_elem_first[3]; e < md_.mat_elem_first[3] + md_.mat_elem_count[3]; ++e)
      free = free || (md_.elem_col[static_cast<size_t>(e)] == col && md_.elem_par[static_cast<size_t>(e)] != 0);
    if (free) {
      md_.lat_code.push_back(v);
      // The leading block of exogenous columns is widened until it includes this error term.
      md_.n_exog_lead = std::max(md_.n_exog_lead, col + 1);
    }
  }
  // Replaces the first count, which included every exogenous variable.
  md_.n_lat = static_cast<int32_t>(md_.lat_code.size());
  if (run_.rc >= 5) xexit(run_.rc, 0);
}

}  // namespace

void variable_tables(SemraRun& run, const std::vector<std::vector<std::string>>& endo_rows,
                     const std::vector<std::vector<std::string>>& exo_rows) {
  size_t longest = 0, most = 1, n_endo = 0, n_exo = 0;
  for (const auto* rows : {&endo_rows, &exo_rows})
    for (const auto& r : *rows) {
      most = std::max(most, r.size());
      (rows == &endo_rows ? n_endo : n_exo) += r.size();
      for (const auto& s : r) longest = std::max(longest, s.size());
    }
  // Each name gets a cell as wide as the longest name plus two blanks, so the columns line up
  // across rows.
  const size_t w = longest + 2;
  // A list longer than the line goes on in further rows under its type.
  const PrintLine* line = static_cast<const PrintLine*>(xpoutld(0));
  // Without a usable line size 80 is assumed; 12 goes to the Type column and 2 to the gap. That
  // leaves 66, and names of up to 8 characters take 10 each, so six fit on a row and 15 names need
  // three rows.
  const int room = (line != nullptr && line->line_size > 0 ? line->line_size : 80) - 12 - 2;
  // At least one name is printed per row, even when it is wider than the room left.
  const size_t per_row = std::max<size_t>(1, std::min(most, static_cast<size_t>(std::max(room, 0)) / w));
  const int width = static_cast<int>(w * per_row);
  std::vector<char> vars(static_cast<size_t>(width) + 1, ' ');
  char type[12];
  for (int which = 0; which < 2; ++which) {
    const bool endo = which == 0;
    void* t = lmfotb::create_table(run.otb_manager, endo ? "EndogenousVar" : "ExogenousVar",
                                   otbmsg(kSet, endo ? 703 : 704));
    lmfotb::template_var(t, "titletext",
                         otbmsgs(kSet, endo ? 120 : 124, static_cast<int>(endo ? n_endo : n_exo)));
    lmfotb::text_column(t, "Type", type, 12);
    lmfotb::text_column(t, "Variables", vars.data(), width);
    void* open = lmfotb::open_table(run.otb_manager, t, endo ? "Zoru.Semra.EndogenousVar" : "Zoru.Semra.ExogenousVar");
    const auto& rows = endo ? endo_rows : exo_rows;
    for (size_t r = 0; r < rows.size(); ++r) {
      // Row r of either table takes its label from message 121 + r, so callers must pass the
      // groups in the order of these messages.
      set_field(type, 12, msg_text(121 + static_cast<int>(r)));
      // The test for from == 0 gives an empty group one row with a blank list. Continuation rows
      // clear the type, so the label stands only on the first.
      for (size_t from = 0; from == 0 || from < rows[r].size(); from += per_row) {
        if (from > 0) set_field(type, 12, "");
        // The names are copied without terminators, so the buffer is blanked first; otherwise
        // rests of the previous row would show.
        std::fill(vars.begin(), vars.end(), ' ');
        for (size_t k = from; k < std::min(rows[r].size(), from + per_row); ++k)
          std::memcpy(vars.data() + (k - from) * w, rows[r][k].data(), rows[r][k].size());
        lmfotb::emit_row(t);
      }
    }
    lmfotb::close_table(run.otb_manager, t, open);
  }
}

void cospare(SemraRun& run) {
  EqnBuilder b(run);
  b.build();
}

}  // namespace qor::semra
