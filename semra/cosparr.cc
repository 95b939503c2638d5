// The RAM model: a list of entries (matrix, row, column, value, parameter
// name) becomes the one-term layout
//
//   Sigma = J (I - A)^-1 P (I - A)^-T J'
//
// with _IDE_ (J, the manifest variables among the model variables), _A_
// (element (i, j) the path from variable j to variable i) and _P_ (the
// variances and covariances). Variables 1 .. n are the VAR variables, higher
// numbers latent ones; the model keeps the manifest variables the entries
// use and the latent numbers they name, in that order.
#include <algorithm>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

void log_name(int n, const std::string& name) { xpmlog(kSet, n, static_cast<int>(name.size()), name.data()); }

struct Entry {
  int matrix = 0, row = 0, col = 0;  // matrix as written (1 _A_, 2 _P_); 1-based variable numbers
  bool has_value = false, has_name = false;
  double value = 0;
  std::string name;
  int code = 0;  // 9 prefix, 1 plain name, other: the name is not used
};

class RamBuilder {
 public:
  explicit RamBuilder(SemraRun& run) : run_(run), md_(run.model) {}
  void build();

 private:
  void read_entries(const ParsedStatement* s);
  void fill_slot(int slot, std::vector<NlpParmName>& names, std::vector<double>& values);
  void vnames();

  SemraRun& run_;
  SemraModel& md_;
  std::vector<Entry> entries_;
  std::vector<int> map_;  // variable number (1-based) to model position, or -1
  int n_model_ = 0, n_all_ = 0, n_var0_ = 0;
  PrefixNames prefixes_;
  // VNAMES: per entry its matrix number and names.
  std::vector<std::pair<int, std::vector<std::string>>> vn_;
};

void RamBuilder::read_entries(const ParsedStatement* s) {
  const auto mats = stmt_numbers(s, 1), rows = stmt_numbers(s, 2), cols = stmt_numbers(s, 3), values = stmt_numbers(s, 4);
  const auto name_given = slot_int16(s, 5), value_given = slot_int16(s, 7), codes = slot_int16(s, 10);
  const auto names = stmt_texts(s, 6);
  size_t v = 0, nm = 0;
  for (size_t e = 0; e < mats.size(); ++e) {
    Entry x;
    x.matrix = static_cast<int>(mats[e]);
    x.row = e < rows.size() ? static_cast<int>(rows[e]) : 0;
    x.col = e < cols.size() ? static_cast<int>(cols[e]) : 0;
    x.has_value = e < value_given.size() && -value_given[e] == 1;
    if (x.has_value && v < values.size()) x.value = values[v++];
    x.has_name = e < name_given.size() && -name_given[e] == 1;
    if (x.has_name && nm < names.size()) {
      x.name = names[nm];
      x.code = nm < codes.size() ? -codes[nm] : 1;
      ++nm;
    }
    entries_.push_back(x);
  }
}

void RamBuilder::fill_slot(int slot, std::vector<NlpParmName>& names, std::vector<double>& values) {
  const size_t nm = static_cast<size_t>(n_model_);
  names.assign(nm * nm, NlpParmName{});
  values.assign(nm * nm, 0.0);
  // The moments of the exogenous manifest variables come from the sample
  // unless an entry gives them.
  if (slot == 3)
    for (int i = 0; i < run_.n; ++i)
      for (int j = 0; j <= i; ++j)
        if (md_.sel_map[static_cast<size_t>(i)] >= md_.n_endog_manifest &&
            md_.sel_map[static_cast<size_t>(j)] >= md_.n_endog_manifest)
          values[static_cast<size_t>(i) * nm + static_cast<size_t>(j)] = missing();
  const std::string insert = "RAM", mname = md_.name(slot);
  for (size_t e = 0; e < entries_.size(); ++e) {
    const Entry& x = entries_[e];
    if (x.matrix + 1 != slot) continue;
    int r = map_[static_cast<size_t>(x.row)], c = map_[static_cast<size_t>(x.col)];
    if (r < 0 || c < 0) continue;
    if (slot == 3 && r < c) std::swap(r, c);
    const size_t at = static_cast<size_t>(r) * nm + static_cast<size_t>(c);
    values[at] = x.has_value ? x.value : x.has_name ? missing() : 1.0;
    if (!x.has_name) {
      names[at] = NlpParmName{};
      continue;
    }
    NlpParmName name{};
    if (x.code == 9) {
      name = prefixes_.next(parm_entry(x.name));
    } else if (x.code == 1) {
      if (prefixes_.looks_generated(x.name)) log_name(258, x.name);
      name = parm_entry(x.name);
    } else {
      continue;
    }
    if (names[at].len > 0 && !same_parm(names[at], name)) {
      const std::string a = parm_text(name), b = parm_text(names[at]);
      xpmlog(kSet, 220, insert.c_str(), static_cast<int>(mname.size()), mname.data(), static_cast<int>(e + 1),
             static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
    }
    names[at] = name;
  }
}

// Step 5: which VNAMES entries apply.
void RamBuilder::vnames() {
  vn_.clear();
  const ParsedStatement* s = find_vnames(run_);
  if (s == nullptr) return;
  if (slot_count(s->slots[2]) > 0) {
    xpmlog(kSet, 283);
    run_.raise(4);
    return;
  }
  const auto numbers = stmt_numbers(s, 1);
  const auto names = stmt_texts(s, 3);
  const auto codes = slot_int16(s, 4);
  size_t from = 0;
  for (size_t e = 0; e < numbers.size() && 2 * e + 1 < codes.size(); ++e) {
    const size_t end = static_cast<size_t>(std::max<int16_t>(0, codes[2 * e + 1]));
    const int k = static_cast<int>(numbers[e]);
    std::vector<std::string> list;
    for (size_t i = from; i < end && i < names.size(); ++i) list.push_back(names[i]);
    from = end;
    if (k != 1 && k != 2) {
      xpmlog(kSet, 282, k);
      continue;
    }
    vn_.emplace_back(k, list);
  }
}

void RamBuilder::build() {
  // 1. The layout.
  const char* mnames[] = {"", "_IDE_", "_A_", "_P_"};
  const int16_t types[] = {0, kTypeIdentity, kTypeGeneral, kTypeSymmetric};
  for (int m = 1; m <= 3; ++m) {
    md_.mat_name[static_cast<size_t>(m)] = make_name(mnames[m]);
    md_.mat_type[static_cast<size_t>(m)] = types[m];
    md_.mat_const[static_cast<size_t>(m)] = 1;
  }
  md_.mat_inv[2] = kInvIMinus;
  md_.term_start[0] = 1;
  md_.term_start[1] = 4;
  const ParsedStatement* ram = find_stmt(run_, "RAM");
  if (ram == nullptr) {
    xpmlog(kSet, 280);
    xexit(std::max(run_.rc, 1008), 0);
  }
  read_entries(ram);
  // 2. The entries: matrix numbers, the largest variable number, the marks
  // of the manifest variables (2 endogenous, 1 exogenous).
  n_var0_ = run_.n;
  n_all_ = run_.n;
  std::vector<int> mark(static_cast<size_t>(run_.n) + 1, 0);
  for (size_t e = 0; e < entries_.size(); ++e) {
    const Entry& x = entries_[e];
    if (x.matrix != 1 && x.matrix != 2) {
      xpmlog(kSet, 281, x.matrix, static_cast<int>(e + 1));
      run_.raise(1008);
    }
    if (run_.rc >= 5) continue;
    if (x.has_name) md_.mat_const[static_cast<size_t>(x.matrix + 1)] = 0;
    n_all_ = std::max({n_all_, x.row, x.col});
    if (x.row >= 1 && x.row <= run_.n) {
      int& m = mark[static_cast<size_t>(x.row)];
      if (x.matrix == 1)
        m = 2;
      else if (m == 0)
        m = 1;
    }
    if (x.col >= 1 && x.col <= run_.n && mark[static_cast<size_t>(x.col)] == 0) mark[static_cast<size_t>(x.col)] = 1;
  }
  if (run_.rc > 4) xexit(run_.rc, 0);
  // 3. The manifest variables.
  md_.n_endog_manifest = 0;
  md_.n_drop_var = 0;
  for (int v = 1; v <= run_.n; ++v) {
    md_.n_endog_manifest += mark[static_cast<size_t>(v)] == 2;
    md_.n_drop_var += mark[static_cast<size_t>(v)] == 0;
  }
  md_.sel_map.assign(static_cast<size_t>(run_.n), -1);
  int endo = 0, exo = md_.n_endog_manifest;
  for (int v = 1; v <= run_.n; ++v) {
    const int m = mark[static_cast<size_t>(v)];
    if (m != 0) md_.sel_map[static_cast<size_t>(v - 1)] = m == 2 ? endo++ : exo++;
  }
  if (md_.n_drop_var != 0) cospar4(run_);
  // 4. Dimensions, first pass.
  n_model_ = n_all_ - md_.n_drop_var;
  auto dimensions = [&]() {
    md_.n_lat = n_model_ - run_.n;
    md_.mat_rows[1] = run_.n;
    for (int m = 1; m <= 3; ++m) md_.mat_cols[static_cast<size_t>(m)] = n_model_;
    md_.mat_rows[2] = md_.mat_rows[3] = n_model_;
  };
  dimensions();
  md_.mat_inv_off[2] = 0;
  md_.inv_len = n_model_ * n_model_;
  md_.ld_work = std::max(run_.n, n_model_);
  md_.max_mat_size = static_cast<int64_t>(n_model_) * n_model_;
  // 5. VNAMES.
  vnames();
  // 6. Latent numbers no entry names are not model variables.
  std::vector<bool> referenced(static_cast<size_t>(n_all_) + 1, false);
  for (const Entry& x : entries_) {
    if (x.row >= 1 && x.row <= n_all_) referenced[static_cast<size_t>(x.row)] = true;
    if (x.col >= 1 && x.col <= n_all_) referenced[static_cast<size_t>(x.col)] = true;
  }
  for (int v = n_var0_ + 1; v <= n_all_; ++v)
    if (!referenced[static_cast<size_t>(v)]) --n_model_;
  dimensions();
  // 7. The variable map; the selection map without the dropped variables.
  map_.assign(static_cast<size_t>(n_all_) + 1, -1);
  int next = 0;
  for (int v = 1; v <= n_all_; ++v) {
    const bool keep = v <= n_var0_ ? mark[static_cast<size_t>(v)] != 0 : referenced[static_cast<size_t>(v)];
    if (keep) map_[static_cast<size_t>(v)] = next++;
  }
  md_.sel_map.erase(std::remove(md_.sel_map.begin(), md_.sel_map.end(), -1), md_.sel_map.end());
  // 8-9. The element records of the three slots.
  md_.elem_file.clear();
  md_.n_elem = 0;
  md_.n_par_model = 0;
  std::vector<NlpParmName> names;
  std::vector<double> values;
  for (int m = 1; m <= 3; ++m) {
    const size_t u = static_cast<size_t>(m);
    md_.mat_elem_first[u] = md_.n_elem;
    const int t = md_.mat_type[u];
    if (t == kTypeIdentity || t == kTypeZerIdentity || t == kTypePermutation || t == kTypeSelection) {
      md_.mat_const[u] = 1;
      md_.mat_elem_count[u] = 0;
      continue;
    }
    fill_slot(m, names, values);
    if (run_.rc > 4) continue;
    patwrt(run_, m, names.data(), values.data(), n_model_, n_model_);
  }
  // 10. The empty-matrix rule.
  empty_matrix_rule(run_);
  if (md_.mat_type[2] == kTypeIdentity) md_.inv_len = 0;
  if (run_.rc > 4) xexit(run_.rc, 0);
  // 11. Parameters and completion.
  if (run_.print_model) cosmcon(run_);
  cospar3(run_);
  md_.n_par = md_.n_par_model + md_.n_par_extra;
  if (run_.rc > 4) xexit(run_.rc, 0);
  md_.lat_count = 2 * n_model_;
  md_.mat_lat_index[1] = md_.mat_lat_index[2] = 1;
  md_.mat_lat_index[3] = n_model_ + 1;
  cospar1(run_, md_.n_par_extra);
  if (run_.rc > 4) xexit(run_.rc, 0);
  // 12. The endogenous variables: those with a path into them.
  md_.error_index.assign(static_cast<size_t>(n_model_), 0);
  for (int e = md_.mat_elem_first[2]; e < md_.mat_elem_first[2] + md_.mat_elem_count[2]; ++e) {
    const int r = md_.elem_row[static_cast<size_t>(e)];
    if (r >= 0 && r < n_model_) ++md_.error_index[static_cast<size_t>(r)];
  }
  md_.n_endo = static_cast<int32_t>(std::count_if(md_.error_index.begin(), md_.error_index.end(), [](int32_t c) { return c > 0; }));
  const int d = md_.n_endo - md_.n_endog_manifest;
  if (d > 0)
    for (int32_t& s : md_.sel_map)
      if (s >= md_.n_endog_manifest) s += d;
  // 13. Names: manifest variables, F1.. for the latent ones, E1.. for the
  // errors of the manifest variables and D1.. for those of the latent ones.
  md_.lat_names.assign(static_cast<size_t>(2 * n_model_), NameEntry{});
  for (int i = 0; i < n_model_; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (i < run_.n) {
      md_.lat_names[k] = make_name(run_.var_name(i));
      md_.lat_names[k + static_cast<size_t>(n_model_)] = make_name(numbered("E", i + 1));
    } else {
      md_.lat_names[k] = make_name(numbered("F", i - run_.n + 1));
      md_.lat_names[k + static_cast<size_t>(n_model_)] = make_name(numbered("D", i - run_.n + 1));
    }
  }
  // 14. The VNAMES names.
  for (const auto& [k, list] : vn_) {
    const int first = k == 1 ? n_var0_ + 1 : 1;
    const int expected = k == 1 ? n_all_ - n_var0_ : n_all_;
    if (static_cast<int>(list.size()) < expected) xpmlog(kSet, 284, k);
    if (static_cast<int>(list.size()) > expected) xpmlog(kSet, 285, k);
    for (int i = 0; i < expected && i < static_cast<int>(list.size()); ++i) {
      const int pos = map_[static_cast<size_t>(first + i)];
      if (pos < 0) continue;
      md_.lat_names[static_cast<size_t>(pos + (k == 2 ? n_model_ : 0))] = make_name(list[static_cast<size_t>(i)]);
    }
  }
  if (run_.rc > 4) xexit(run_.rc, 0);
}

}  // namespace

void cosparr(SemraRun& run) {
  RamBuilder b(run);
  b.build();
}

}  // namespace qor::semra
