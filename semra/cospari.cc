// The model-statement dispatcher of SEMRA and the pieces every model builder
// shares: the layout of the model form (LINEQS, RAM, COSAN or FACTOR), the
// ModelStatement table, the selection of the variables an equation model
// uses, the element records of a dense matrix with the refinement of its
// type, the rule for matrices left without elements, and the PARMS and
// STRUCTEQ statements.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/zprlzm.h"
#include "numeric/zranuni.h"
#include "semra/semrarun.h"

namespace qor::semra {

// ---- helpers ----------------------------------------------------------------

void SemraModel::allocate() {
  // The matrix arrays get one place more than there are matrices, so slot m sits at index m and
  // index 0 stays unused. Term tm owns the slots from term_start[tm-1] up to, but not including,
  // term_start[tm], which is why the first entry is set to 1.
  const size_t m = static_cast<size_t>(n_mat) + 1, t = static_cast<size_t>(n_term) + 1;
  term_start.assign(t, 0);
  term_start[0] = 1;
  NameEntry blank;
  std::memset(blank.name, ' ', sizeof blank.name);
  mat_name.assign(m, blank);
  for (auto* v : {&mat_rows, &mat_cols, &mat_elem_first, &mat_elem_count, &mat_inv_off, &mat_lat_index}) v->assign(m, 0);
  for (auto* v : {&mat_type, &mat_inv, &mat_same_as, &mat_const, &inv_shared_by, &inv_done, &mat_par_name_len})
    v->assign(m, 0);
}

// Slot m takes over the type, element range and constant mark of the slot named in mat_same_as. No
// element records are copied: both slots point at the same range, so the source slot must have its
// final values first. The inverse form is not copied and stays the slot's own.
void SemraModel::share_slot(int m) {
  const size_t u = static_cast<size_t>(m), j = static_cast<size_t>(mat_same_as[u]);
  mat_type[u] = mat_type[j];
  mat_elem_first[u] = mat_elem_first[j];
  mat_elem_count[u] = mat_elem_count[j];
  mat_const[u] = mat_const[j];
}

// Slot numbers start at 1; 0 or a number past the table gives an empty string instead of an
// out-of-range read.
std::string SemraModel::name(int m) const {
  return m >= 1 && m < static_cast<int>(mat_name.size()) ? mat_name[static_cast<size_t>(m)].text() : std::string();
}

// A prefix that is already listed is left alone, so its counter keeps running. Both vectors grow
// together because an index into names is also the index into counters.
void PrefixNames::add(const NlpParmName& prefix) {
  for (const NlpParmName& p : names)
    if (same_parm(p, prefix)) return;
  names.push_back(prefix);
  counters.push_back(0);
}

NlpParmName PrefixNames::next(const NlpParmName& prefix) {
  size_t k = 0;
  while (k < names.size() && !same_parm(names[k], prefix)) ++k;
  // When the search fails, k equals the old size, which is just the index the new entry gets from
  // add, so the counter below is the right one. Its first number is 1.
  if (k == names.size()) add(prefix);
  return parm_entry(numbered(parm_text(prefix), ++counters[k]));
}

bool PrefixNames::looks_generated(const std::string& name) const {
  for (const NlpParmName& p : names) {
    const std::string pre = parm_text(p);
    // The test asks for at least one character after the prefix and checks just that one for a
    // digit. With prefix X, the names X1 and X1A match, while X and XA do not.
    if (name.size() > pre.size() && same_name(name.substr(0, pre.size()), pre) &&
        std::isdigit(static_cast<unsigned char>(name[pre.size()])))
      return true;
  }
  return false;
}

const ParsedStatement* find_stmt(const SemraRun& run, const char* keyword) {
  char kw[8];
  // Keywords are compared as eight-byte blank-padded fields without a terminator, so the argument
  // is brought to that shape first. The scan starts behind the list head and the first match wins.
  set_field(kw, 8, keyword);
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (std::memcmp(s->keyword, kw, 8) == 0) return s;
  return nullptr;
}

const ParsedStatement* find_vnames(const SemraRun& run) {
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (std::memcmp(s->keyword, "VNAMES  ", 8) == 0 || std::memcmp(s->keyword, "VARNAMES", 8) == 0) return s;
  return nullptr;
}

std::vector<std::string> stmt_texts(const ParsedStatement* s, int k) {
  std::vector<std::string> out;
  if (s == nullptr) return out;
  const OptionSlot& slot = s->slots[k];
  // A null statement, a slot of another kind and a null list each give an empty vector, so callers
  // can loop over the result without checks of their own.
  if (slot.kind != kSlotTexts || slot.list == nullptr) return out;
  const int w = slot.width > 0 ? slot.width : 16;
  for (int i = 0; i < slot_count(slot); ++i)
    out.push_back(field_text(static_cast<const char*>(slot.list) + static_cast<size_t>(i) * w, w));
  return out;
}

std::vector<double> stmt_numbers(const ParsedStatement* s, int k) {
  std::vector<double> out;
  if (s == nullptr) return out;
  const OptionSlot& slot = s->slots[k];
  if (slot.kind != kSlotNumbers || slot.list == nullptr) return out;
  const auto* p = static_cast<const double*>(slot.list);
  // A negative slot count is raised to 0, since otherwise the end pointer would lie before the
  // start.
  out.assign(p, p + std::max<int16_t>(0, slot_count(slot)));
  return out;
}

NlpParmName parm_entry(const std::string& text) {
  NlpParmName p{};
  std::memset(p.name, ' ', sizeof p.name);
  // Text beyond 32 characters is cut, and len records what was kept. The rest of the field stays
  // blank from the fill above.
  const size_t n = std::min<size_t>(text.size(), 32);
  std::memcpy(p.name, text.data(), n);
  p.len = static_cast<int16_t>(n);
  return p;
}

// The stored length is clamped to 0 through 32, the size of the field, before it is used to read
// the name.
std::string parm_text(const NlpParmName& p) { return field_text(p.name, std::clamp<int16_t>(p.len, 0, 32)); }

bool same_parm(const NlpParmName& a, const NlpParmName& b) { return same_name(parm_text(a), parm_text(b)); }

std::string numbered(const std::string& prefix, int number) {
  char buf[33];
  znamfix(0, prefix.data(), static_cast<int>(prefix.size()), number, 0, buf, 32);
  return field_text(buf, 32);
}

std::string msg_text(int n) {
  char buf[200];
  zmsgsav(kSet, n, buf, -200);
  return buf;
}

void note_line(SemraRun& run, bool log, int n) {
  // The log line depends on the log argument alone, so it is written even when printed output is
  // off; the note in the output needs print_on.
  if (log) xpmlog(kSet, n);
  if (!run.print_on) return;
  OtbArgument a[] = {otb_address(577, kOtbHandle, otbmsg(kSet, n)), otb_int(280, 1), otb_int(371, 1),
                     otb_char(273, 'l')};
  qor_otb_call(run.otb_manager, kOtbNote, 4, a);
}

const char* type_name(int code) {
  // The order of the names must follow the numeric type codes, because the code is the index. A
  // code outside 0 to 14 gives the last entry.
  static const char* kNames[] = {"",          "IDENTITY",  "ZERIDENTITY", "DIAGONAL",  "ZERDIAGONAL",
                                 "LOWER",     "UPPER",     "POSDEFINIT",  "SYMMETRIC", "GENERAL",
                                 "BETA",      "PERMUTATION", "SELECTION", "EQSBETA",   "EQSGAMMA"};
  return code >= 0 && code <= 14 ? kNames[code] : kNames[14];
}

namespace {

void log_name(int n, const std::string& name) { xpmlog(kSet, n, static_cast<int>(name.size()), name.data()); }

// Note 119: the matrix has become type t (the message that names the type).
void type_note(const SemraRun& run, int m, int text) {
  const std::string name = run.model.name(m), t = msg_text(text);
  xpmlog(kSet, 119, static_cast<int>(name.size()), name.data(), t.c_str());
}

void* open_modelspec(SemraRun& run) {
  // Repeated calls return the group that is already open, so one group serves until
  // close_modelspec clears the pointer.
  if (run.group_modelspec != nullptr) return run.group_modelspec;
  OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_bool(435, false),
                     otb_address(138, kOtbHandle, otbtxt("ModelSpec", -1)),
                     otb_address(296, kOtbHandle, otbmsg(kSet, 700))};
  qor_otb_call(run.otb_manager, kOtbGroup, 4, g);
  // The group call hands the new object back through its first argument, which went in as a null
  // address.
  run.group_modelspec = g[0].value.address;
  return run.group_modelspec;
}

}  // namespace

// ---- the dispatcher -------------------------------------------------------------

void factor_identification(SemraRun& run) {
  // Tests slots 1 and 2 of a FACTOR model and leaves the verdict in matrix_stmt_state. Slot 2 must
  // exist, which is why the dispatcher makes this call only for a nonzero factor count: with zero
  // factors the model may have a single matrix.
  SemraModel& md = run.model;
  auto elems = [&](int m) {
    std::vector<int> out;
    for (int e = md.mat_elem_first[static_cast<size_t>(m)];
         e < md.mat_elem_first[static_cast<size_t>(m)] + md.mat_elem_count[static_cast<size_t>(m)]; ++e)
      out.push_back(e);
    return out;
  };
  // State 1 is cleared when slot 1 has a parameter in each cell on or below the diagonal and
  // nothing but zeros above it. In a 3 by 2 matrix, cell (0,1) must be zero and the five other
  // cells must be free; a fixed value among those five is enough to keep the state at 1.
  if (md.matrix_stmt_state == 1) {
    bool ok = true;
    const auto f = elems(1);
    for (int c = 0; c < md.mat_cols[1] && ok; ++c)
      for (int r = 0; r < md.mat_rows[1] && ok; ++r) {
        bool free = false;
        for (int e : f) {
          if (md.elem_row[static_cast<size_t>(e)] != r || md.elem_col[static_cast<size_t>(e)] != c) continue;
          const bool named = md.elem_par[static_cast<size_t>(e)] != 0;
          if (r < c && (named || md.elem_value[static_cast<size_t>(e)] != 0)) ok = false;
          if (named) free = true;
        }
        if (r >= c && !free) ok = false;
      }
    if (ok) md.matrix_stmt_state = 0;
  }
  if (md.mat_type[2] != kTypeIdentity) {
    bool ok = true;
    const auto p = elems(2);
    // Written elements must be plain constants, 1 on the diagonal and 0 elsewhere; a single
    // parameter fails the test.
    for (int e : p) {
      const size_t u = static_cast<size_t>(e);
      if (md.elem_par[u] != 0) ok = false;
      const double want = md.elem_row[u] == md.elem_col[u] ? 1 : 0;
      if (md.elem_value[u] != want) ok = false;
    }
    // The loop above sees written elements only, and a diagonal cell without a record would pass
    // it unnoticed. This second pass therefore looks for an explicit 1 in each diagonal place.
    for (int c = 0; c < md.mat_cols[2] && ok; ++c) {
      bool one = false;
      for (int e : p) {
        const size_t u = static_cast<size_t>(e);
        if (md.elem_row[u] == c && md.elem_col[u] == c && md.elem_par[u] == 0 && md.elem_value[u] == 1) one = true;
      }
      ok = one;
    }
    // State 2 replaces whatever the test of slot 1 left, so a slot 2 that is not an identity
    // outweighs a slot 1 that passed.
    if (!ok) md.matrix_stmt_state = 2;
  }
}


void cospari(SemraRun& run) {
  // The order of the steps matters: the scan fixes the form, the form fixes the counts, the counts
  // size the tables, and the builders then fill those tables. Name lengths are taken last, when
  // the names and elements are in place.
  SemraModel& md = run.model;
  // 1. The output group.
  open_modelspec(run);
  // 2. Reset.
  md.inv_all_once = 1;
  md.is_lineqs = md.is_ram = md.is_cosan = md.is_factor = 0;
  // 3. Scan: the first model statement wins.
  const ParsedStatement* model_stmt = nullptr;
  bool found = false, bounds = false, matrix = false;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
    const std::string kw(s->keyword, 8);
    if (kw == "LINEQS  " || kw == "COSAN   " || kw == "RAM     " || kw == "FACTOR  ") {
      if (found) {
        xpmlog(kSet, 267);
        // The scan ends here, so BOUNDS and MATRIX statements after a second model statement are
        // not looked at.
        break;
      }
      (kw[0] == 'L' ? md.is_lineqs : kw[0] == 'C' ? md.is_cosan : kw[0] == 'R' ? md.is_ram : md.is_factor) = 1;
      model_stmt = s;
      found = true;
    } else if ((kw == "STD     " || kw == "COV     ") && !found) {
      // STD or COV ahead of any model statement selects the LINEQS form. The statement pointer
      // stays null, which is harmless there because the LINEQS branch does not read it.
      md.is_lineqs = 1;
      model_stmt = nullptr;
    } else if (kw == "BOUNDS  " || kw == "BOUND   ") {
      bounds = true;
    } else if (kw == "MATRIX  ") {
      matrix = true;
    }
  }
  // 4. Form and counts.
  const int n = run.n;
  if (md.is_lineqs) {
    // eqn_form marks the two equation forms, LINEQS and RAM; cospar4 returns at once when it is 0.
    md.eqn_form = 1;
    md.n_term = 1;
    md.n_mat = 4;
    md.ld_work = 0;
    int stds = 0, covs = 0;
    for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
      stds += std::memcmp(s->keyword, "STD     ", 8) == 0;
      covs += std::memcmp(s->keyword, "COV     ", 8) == 0;
    }
    if (stds > 1 || covs > 1) {
      xpmlog(kSet, 268);
      // The exit code is at least 2000, but a higher code raised earlier is kept.
      xexit(std::max(run.rc, 2000), 0);
    }
  } else if (md.is_ram) {
    md.eqn_form = 1;
    md.n_term = 1;
    md.n_mat = 3;
    md.ld_work = 0;
  } else if (md.is_cosan) {
    md.eqn_form = 0;
    run.primat = 1;
    md.n_term = stmtslot::count(model_stmt, 5);
    md.n_mat = stmtslot::count(model_stmt, 1);
    md.ld_work = n;
    // The work dimension is the largest of n and the numbers in slot 2 of the statement. With n =
    // 6 and the numbers 3, 8 and 3 it becomes 8.
    for (double c : stmt_numbers(model_stmt, 2)) md.ld_work = std::max(md.ld_work, static_cast<int32_t>(c));
  } else if (md.is_factor) {
    if (bounds && !matrix) xpmlog(kSet, 270);
    md.eqn_form = 0;
    run.primat = 1;
    md.n_factor = static_cast<int32_t>(stmtslot::number(model_stmt, 1, 1));
    md.factor_rotate = static_cast<int32_t>(stmtslot::number(model_stmt, 2, 1));
    // The flag is carried in the sign of factor_rotate, so code that needs the method itself has
    // to drop the sign.
    if (stmt_flag(model_stmt, 1)) md.factor_rotate = -md.factor_rotate;
    md.factor_heywood = stmt_flag(model_stmt, 2);
    md.factor_component = stmt_flag(model_stmt, 3);
    // Without factors the rotation setting, including a negative sign from the flag, goes back to
    // 1 and the component option is turned off. One term remains, with a second matrix only under
    // the Heywood option.
    if (md.n_factor == 0) {
      md.factor_rotate = 1;
      md.factor_component = 0;
      md.n_term = 1;
      md.n_mat = md.factor_heywood ? 2 : 1;
    } else {
      // The component option overrides the Heywood option. The counts are then 1 term and 2
      // matrices for components, 2 and 4 with Heywood, and 2 and 3 otherwise.
      if (md.factor_component) md.factor_heywood = 0;
      md.n_term = md.factor_component ? 1 : 2;
      md.n_mat = md.factor_component ? 2 : md.factor_heywood ? 4 : 3;
    }
    md.ld_work = std::max(n, md.n_factor);
  } else {
    xpmlog(kSet, 271);
    xexit(2000, 0);
  }
  // 5. The arrays.
  md.allocate();
  // 6. The builders.
  md.matrix_stmt_state = 0;
  // FACTOR and COSAN models are built in two stages. The first builder runs here, and the value of
  // matrix_stmt_state after it, cleared just above, decides whether cosparm or cosfacm does the
  // second stage.
  if (md.is_factor) {
    cosfaci(run);
  } else if (md.is_cosan) {
    cosparc(run);
  }
  if (md.is_lineqs) {
    cospare(run);
  } else if (md.is_ram) {
    cosparr(run);
  } else if (md.matrix_stmt_state != 0) {
    cosparm(run);
  } else {
    // On this path program statements are dropped: message 272 is logged and the mark is cleared
    // before cosfacm runs.
    if (run.prog_stmts) {
      xpmlog(kSet, 272);
      run.prog_stmts = 0;
    }
    cosfacm(run);
  }
  // The places of the inverses of a COSAN model, once its matrix types are
  // final: the storage sharing between terms would save is reported, and
  // every inverse-form slot gets a place of its own.
  if (md.is_cosan) inverse_layout(run);
  // 7. The FACTOR identification checks.
  if (md.is_factor && md.n_factor != 0) factor_identification(run);
  // 8. Name lengths.
  name_widths(run);
  // 10. Close the group.
  close_modelspec(run);
}

void name_widths(SemraRun& run) {
  SemraModel& md = run.model;
  // The width starts from the longest variable name, so max_name_len must be current; cospar4
  // recomputes it after dropping variables.
  md.max_lat_name_len = run.max_name_len;
  for (const NameEntry& e : md.lat_names) md.max_lat_name_len = std::max<int32_t>(md.max_lat_name_len, e.len);
  md.max_mat_name_len = md.max_par_name_len = 0;
  for (int m = 1; m <= md.n_mat; ++m) {
    md.max_mat_name_len = std::max<int32_t>(md.max_mat_name_len, static_cast<int32_t>(md.name(m).size()));
    int16_t w = 0;
    for (int e = md.mat_elem_first[static_cast<size_t>(m)];
         e < md.mat_elem_first[static_cast<size_t>(m)] + md.mat_elem_count[static_cast<size_t>(m)]; ++e) {
      // elem_par is a 1-based parameter number whose sign does not matter here, and 0 means the
      // element has no parameter. Numbers beyond the name list are passed over.
      const int p = std::abs(md.elem_par[static_cast<size_t>(e)]);
      if (p > 0 && p <= static_cast<int>(run.parm_names.size()))
        w = std::max(w, run.parm_names[static_cast<size_t>(p - 1)].len);
    }
    md.mat_par_name_len[static_cast<size_t>(m)] = w;
    md.max_par_name_len = std::max<int32_t>(md.max_par_name_len, w);
  }
  // Parameters that occur in no matrix also count toward the overall width.
  for (const NlpParmName& p : run.parm_names) md.max_par_name_len = std::max<int32_t>(md.max_par_name_len, p.len);
}

void close_modelspec(SemraRun& run) {
  void* group = run.group_modelspec;
  // The pointer is cleared before the release, so a second call finds nothing to do, even when the
  // release fails.
  run.group_modelspec = nullptr;
  if (group == nullptr) return;
  // The first word of an output object points to its class, through which the release method is
  // found.
  const ObjectClass* cls = *static_cast<const ObjectClass* const*>(group);
  if (cls == nullptr || cls->release == nullptr) return;
  const int r = cls->release->release(group, cls->release_data, 4, 0, nullptr);
  if (r < 0) otb_failed(run, r);
}

// Makes the opening of the group available to other source files, since open_modelspec itself sits
// in the unnamed namespace.
void open_modelspec_group(SemraRun& run) { open_modelspec(run); }

// ---- the ModelStatement table -----------------------------------------------------

void cosmcon(SemraRun& run) {
  if (!run.print_on) return;
  const SemraModel& md = run.model;
  int width = 1;
  for (int m = 1; m <= md.n_mat; ++m) width = std::max<int>(width, md.mat_name[static_cast<size_t>(m)].len);
  void* t = lmfotb::create_table(run.otb_manager, "ModelStatement", otbmsg(kSet, 702));
  const int title = md.is_cosan ? 418 : md.is_lineqs ? 419 : md.is_ram ? 420 : 421;
  lmfotb::template_var(t, "titletext", otbmsg(kSet, title));
  // The columns are bound to these local variables, and a row is printed by changing them and
  // calling emit_row. They must therefore stay alive until the table is closed.
  char term[10], matrix[33], type1[11], type2[9];
  int32_t index = 0;
  double rows = 0, cols = 0;
  lmfotb::text_column(t, "Term", term, 10);
  lmfotb::int_column(t, "Index", &index);
  lmfotb::text_column(t, "Matrix", matrix, width);
  lmfotb::double_column(t, "Rows", &rows);
  lmfotb::double_column(t, "Columns", &cols);
  lmfotb::text_column(t, "Type1", type1, 11);
  lmfotb::text_column(t, "Type2", type2, 9);
  void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.ModelStatement");
  static const char* kInv[] = {"", "INVERSE", "IMINUSINV"};
  for (int tm = 1; tm <= md.n_term; ++tm) {
    set_field(term, 10, "Term " + std::to_string(tm));
    // With term_start holding 1, 4 and 6, term 1 prints slots 1 to 3 and term 2 prints slots 4 and
    // 5.
    for (int m = md.term_start[static_cast<size_t>(tm - 1)]; m < md.term_start[static_cast<size_t>(tm)]; ++m) {
      const size_t u = static_cast<size_t>(m);
      index = m;
      set_field(matrix, width, md.mat_name[u].text());
      set_field(type1, 11, type_name(md.mat_type[u]));
      set_field(type2, 9, md.mat_inv[u] >= 0 && md.mat_inv[u] <= 2 ? kInv[md.mat_inv[u]] : "");
      rows = md.mat_rows[u];
      cols = md.mat_cols[u];
      lmfotb::emit_row(t);
      // Blanking the cell after a row makes the term label appear on the first matrix of the term
      // alone.
      set_field(term, 10, "");
    }
  }
  lmfotb::close_table(run.otb_manager, t, open);
}

// ---- variable selection ---------------------------------------------------------

void cospar4(SemraRun& run) {
  SemraModel& md = run.model;
  // Does nothing for COSAN and FACTOR models or when no variable is dropped. Otherwise it closes
  // the gaps in the variable arrays, whose order is the VAR list, then the intercept if there is
  // one, then the PARTIAL variables.
  if (!md.eqn_form || md.n_drop_var == 0) return;
  const int n_old = run.n, nlist_old = run.n_var;
  // 1. The VarSelection table: one column per dropped variable.
  if (run.print_on) {
    void* t = lmfotb::create_table(run.otb_manager, "VarSelection", otbmsg(kSet, 701));
    std::vector<std::array<char, 32>> cells;
    // The columns receive the addresses of these cells. Reserving room for all variables keeps the
    // vector from moving its contents while it grows, which would leave those addresses dangling.
    cells.reserve(static_cast<size_t>(n_old));
    for (int i = 0; i < n_old; ++i) {
      if (md.sel_map[static_cast<size_t>(i)] >= 0) continue;
      const std::string name = run.var_name(i);
      cells.emplace_back();
      set_field(cells.back().data(), 32, name);
      // The column template Variable lists the name once, as the cell: the
      // column's own name (the same text) heads nothing.
      const int width = std::max<int>(1, static_cast<int>(name.size()));
      OtbArgument c[] = {otb_int(103, kOtbString), lmfotb::handle(138, otbtxt(name.c_str(), static_cast<int>(name.size()))),
                         otb_address(285, kOtbCell, cells.back().data()), otb_int(289, width),
                         otb_address(339, kOtbHandle, otbtxt("Variable", -1))};
      qor_otb_call(t, kOtbColumn, 5, c);
    }
    void* open = lmfotb::open_table(run.otb_manager, t, "Zoru.Semra.VarSelection");
    lmfotb::emit_row(t);
    lmfotb::close_table(run.otb_manager, t, open);
    note_line(run, false, 237);
  }
  // 2. The VAR-list entries.
  const size_t lw = static_cast<size_t>(run.max_label_len);
  int r = 0;
  for (int i = 0; i < nlist_old; ++i) {
    // A negative map entry marks a dropped variable, and r counts the drops so far, so a kept
    // variable moves down by r places. If 1 and 3 of the variables 0 to 4 are dropped, 2 moves to
    // 1 and 4 moves to 2. The target is never above the source, so no unread entry is overwritten.
    if (md.sel_map[static_cast<size_t>(i)] < 0) {
      ++r;
      continue;
    }
    const size_t to = static_cast<size_t>(i - r), from = static_cast<size_t>(i);
    run.var_list[to] = run.var_list[from];
    run.var_names[to] = run.var_names[from];
    if (lw > 0) std::memmove(run.var_labels.data() + to * lw, run.var_labels.data() + from * lw, lw);
  }
  run.var_list.resize(static_cast<size_t>(nlist_old - r));
  run.n_var = nlist_old - r;
  // 3. The intercept variable.
  if (run.augment) {
    const size_t from = static_cast<size_t>(nlist_old), to = static_cast<size_t>(nlist_old - r);
    // A dropped intercept adds to r as well, so the PARTIAL variables below shift one place
    // further, and augment is turned off.
    if (md.sel_map[from] < 0) {
      ++r;
      run.augment = 0;
      xpmlog(kSet, 235);
    } else {
      run.var_names[to] = run.var_names[from];
      if (lw > 0) std::memmove(run.var_labels.data() + to * lw, run.var_labels.data() + from * lw, lw);
    }
  }
  // 4. The PARTIAL variables move down.
  for (int j = 0; j < run.n_partial; ++j) {
    const size_t from = static_cast<size_t>(n_old + j), to = static_cast<size_t>(n_old - r + j);
    run.var_names[to] = run.var_names[from];
    if (lw > 0) std::memmove(run.var_labels.data() + to * lw, run.var_labels.data() + from * lw, lw);
  }
  // 5. Counts.
  run.n = n_old - r;
  // The number of gaps closed must agree with the count of dropped variables made beforehand; a
  // difference is raised as an internal error, and the exit follows at the end.
  if (md.n_drop_var != r) {
    xpmlog(kSet, 238);
    run.raise(kExitInternal);
  }
  run.n_all = run.n_var + run.n_partial;
  run.var_names.resize(static_cast<size_t>(run.n + run.n_partial));
  if (lw > 0) run.var_labels.resize(static_cast<size_t>(run.n + run.n_partial) * lw);
  // The longest name may have belonged to a dropped variable, so the maximum is taken afresh.
  run.max_name_len = 0;
  for (const NameEntry& e : run.var_names) run.max_name_len = std::max<int32_t>(run.max_name_len, e.len);
  // The cast comes first so that the product is formed in 64 bits. For n = 4 there are 4 * 5 / 2 =
  // 10 moments and 10 * 11 / 2 = 55 weights.
  run.n_moments = static_cast<int64_t>(run.n) * (run.n + 1) / 2;
  run.n_wgt = run.n_moments * (run.n_moments + 1) / 2;
  // 7. Nothing left.
  if (run.n < 1) {
    xpmlog(kSet, 97);
    run.raise(kExitStatement);
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

// ---- element records and type refinement ------------------------------------------

namespace {

// Refines the type of slot m from the shape of its written elements.
void refine_type(SemraRun& run, int m, bool diag, bool zdiag, bool lower, bool upper) {
  SemraModel& md = run.model;
  int16_t& t = md.mat_type[static_cast<size_t>(m)];
  const int k = md.mat_inv[static_cast<size_t>(m)];
  // A declared shape that the elements contradict falls back to GENERAL, and the tests below may
  // then find a narrower one. A LOWER matrix with elements only above the diagonal gets note 159
  // and then becomes UPPER.
  if ((t == kTypeDiagonal && !diag) || (t == kTypeZerDiagonal && !zdiag) || (t == kTypeLower && !lower) ||
      (t == kTypeUpper && !upper)) {
    t = kTypeGeneral;
    type_note(run, m, 159);
  }
  // The model-specific types keep their code whatever their shape, and DIAGONAL has nothing left
  // to refine. The I-minus form is kept out of the diagonal types too.
  const bool excluded = t == kTypeDiagonal || t == kTypeEqsBeta || t == kTypeEqsGamma || t == kTypeBeta;
  if (diag && k != kInvIMinus && !excluded) {
    t = kTypeDiagonal;
    type_note(run, m, 154);
  } else if (zdiag && k != kInvIMinus && !excluded && t != kTypeZerDiagonal) {
    t = kTypeZerDiagonal;
    type_note(run, m, 155);
  }
  if (t == kTypeGeneral) {
    int text = 0;
    // Lower is tested before upper, so a GENERAL matrix in the I-minus form with purely diagonal
    // elements becomes LOWER.
    if (lower) {
      t = kTypeLower;
      text = 156;
    } else if (upper) {
      t = kTypeUpper;
      text = 157;
    }
    if (k != kInvIMinus) {
      if (diag) {
        t = kTypeDiagonal;
        text = 154;
      } else if (zdiag) {
        t = kTypeZerDiagonal;
        text = 155;
      }
    }
    if (t != kTypeGeneral) type_note(run, m, text);
  }
}

}  // namespace

void write_elements(SemraRun& run, int m, const NlpParmName* names, const double* values, int rows, int cols,
                    bool write_missing, bool by_columns) {
  SemraModel& md = run.model;
  const size_t u = static_cast<size_t>(m);
  // The records of a matrix form one unbroken run in elem_file, starting at the current total. The
  // count is the growth of that total, so one matrix must be finished before the next begins.
  md.mat_elem_first[u] = md.n_elem;
  bool diag = true, zdiag = true, lower = true, upper = true, constant = true;
  // The declared type is read before refine_type can change it, because it decides how symmetric
  // elements are stored.
  const int16_t t = md.mat_type[u];
  const int outer = by_columns ? cols : rows, inner = by_columns ? rows : cols;
  for (int a = 0; a < outer; ++a)
    for (int b = 0; b < inner; ++b) {
      const int r = by_columns ? b : a, c = by_columns ? a : b;
      // Both input arrays are laid out by rows; by_columns changes the order in which the records
      // are written, not how the input is read.
      const size_t at = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
      const bool named = names[at].len >= 1;
      const double v = values[at];
      // A named element is written whatever its value, even 0. Without a name, a zero is dropped
      // and a missing value is kept only on request.
      if (!named && ((is_missing(v) && !write_missing) || (!is_missing(v) && v == 0))) continue;
      if (named) {
        constant = false;
        // Counts named elements, so a parameter used in two places adds 2.
        ++md.n_par_model;
      }
      diag = diag && r == c;
      // This is the diagonal that ends in the last column. In a 2 by 5 matrix the offset is 3, so
      // the cells (0,3) and (1,4) lie on it; in a square matrix it is the main diagonal.
      zdiag = zdiag && c == r + cols - rows;
      lower = lower && r >= c;
      upper = upper && r <= c;
      ElemRecord e;
      // Symmetric types are stored in the lower triangle, so cell (0,2) is written as (2,0). The
      // shape flags above were taken from the original position.
      const bool swap = (t == kTypePosDef || t == kTypeSymmetric) && r < c;
      e.row = swap ? c : r;
      e.col = swap ? r : c;
      e.name = names[at];
      if (!named) e.name.len = 0;
      e.value = v;
      md.elem_file.push_back(e);
      ++md.n_elem;
    }
  refine_type(run, m, diag, zdiag, lower, upper);
  md.mat_const[u] = constant ? 1 : 0;
  md.mat_elem_count[u] = md.n_elem - md.mat_elem_first[u];
}

void patwrt(SemraRun& run, int slot, const NlpParmName* names, const double* values, int rows, int cols) {
  write_elements(run, slot, names, values, rows, cols, true);
}

void empty_matrix_rule(SemraRun& run) {
  SemraModel& md = run.model;
  for (int m = 1; m <= md.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    // A slot that repeats another matrix takes its elements from there, so its own zero count says
    // nothing.
    if (md.mat_elem_count[u] != 0 || md.mat_same_as[u] != 0) continue;
    int16_t& t = md.mat_type[u];
    if (t == kTypeBeta || t == kTypeEqsBeta) {
      t = kTypeIdentity;
      if (md.mat_inv[u] == kInvIMinus) md.mat_inv[u] = kInvNone;
      type_note(run, m, 152);
    }
    if (md.mat_inv[u] == kInvIMinus) {
      t = kTypeIdentity;
      md.mat_inv[u] = kInvNone;
      type_note(run, m, 152);
    }
    // The types listed here may stand without elements. For the others message 118 is logged and
    // 1008 raised, and the loop goes on to the remaining slots.
    if (t != kTypeIdentity && t != kTypeZerIdentity && t != kTypeZerDiagonal && t != kTypeSelection &&
        t != kTypeEqsGamma) {
      log_name(118, md.name(m));
      run.raise(1008);
    }
  }
}

// ---- PARMS and STRUCTEQ -----------------------------------------------------------

void cospar3(SemraRun& run) {
  SemraModel& md = run.model;
  const std::string insert = msg_text(228);
  md.n_struct_eq = 0;
  md.parms_file.clear();
  const int64_t cap = std::max<int64_t>(md.max_mat_size, 1);
  bool stop = false;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr && !stop; s = s->next) {
    const std::string kw(s->keyword, 8);
    if (kw == "STRUCTEQ") {
      if (md.n_struct_eq > 0) {
        xpmlog(kSet, 229);
        run.raise(2000);
      }
      // Just the number of names is kept here; cosparb collects the names later and checks them
      // against this count.
      md.n_struct_eq = slot_count(s->slots[1]);
      continue;
    }
    if (kw != "PARAMETE" && kw != "PARMS   " && kw != "PARM    ") continue;
    const auto names = stmt_texts(s, 1);
    const auto numbers = stmt_numbers(s, 2);
    const auto groups = slot_int16(s, 3);
    std::vector<NlpParmName> nb;
    std::vector<double> vb;
    int64_t v = 0;
    // The groups are triples of kind, first index and end index, with the end not included. Kind
    // -1 is a run of names and -2 a run of numbers; an incomplete triple at the end is ignored.
    for (size_t g = 0; g + 2 < groups.size() + 0 && !stop; g += 3) {
      const int kind = groups[g], first = groups[g + 1], end = groups[g + 2];
      if (kind == -1) {
        for (int i = first; i < end && i < static_cast<int>(names.size()); ++i) {
          if (static_cast<int64_t>(nb.size()) >= cap) {
            xpmlog(kSet, 230, insert.c_str());
            run.raise(2000);
            stop = true;
            break;
          }
          nb.push_back(parm_entry(names[static_cast<size_t>(i)]));
        }
        vb.resize(nb.size());
        // New names start with a random number when a seed is set, otherwise with the common start
        // value. A number list that follows may replace these.
        for (int64_t j = v; j < static_cast<int64_t>(nb.size()); ++j)
          vb[static_cast<size_t>(j)] = run.random_seed != 0 ? zranuni(&run.random_seed) : run.start_value;
        v = static_cast<int64_t>(nb.size());
      } else if (kind == -2) {
        // Numbers belong to the last names read, so the position steps back by their count. After
        // A B C, the list 5 6 moves it from 3 to 1, giving B = 5 and C = 6 while A keeps its start
        // value.
        v -= end - first;
        if (v < 0) {
          // With more numbers than names the assignment starts at the first name and the surplus
          // at the end is ignored.
          v = 0;
          xpmlog(kSet, 231, insert.c_str());
        }
        for (int i = first; i < end && v < static_cast<int64_t>(nb.size()); ++i, ++v)
          vb[static_cast<size_t>(v)] = numbers[static_cast<size_t>(i)];
      }
    }
    // A statement that ran over the limit leaves here before any of its names are stored in
    // parms_file.
    if (stop) break;
    if (nb.empty()) {
      xpmlog(kSet, 232);
      break;
    }
    // Names and values are gathered per statement and then appended, so numbers in one PARMS
    // statement cannot reach the names of an earlier one.
    for (size_t j = 0; j < nb.size(); ++j) md.parms_file.push_back({nb[j], vb[j]});
  }
  if (run.rc > 999) xexit(run.rc, 0);
  md.n_par_extra = static_cast<int32_t>(md.parms_file.size());
}

// Must run after cospar3, which sets n_struct_eq.
void cosparb(SemraRun& run) {
  SemraModel& md = run.model;
  md.extra_names.clear();
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
    if (std::memcmp(s->keyword, "STRUCTEQ", 8) != 0) continue;
    const auto names = stmt_texts(s, 1);
    // stmt_texts returns nothing for a slot that holds no texts, so this comparison also catches a
    // STRUCTEQ whose entries were counted but are not names.
    if (static_cast<int>(names.size()) != md.n_struct_eq) run.raise(kExitInternal);
    md.extra_names.clear();
    for (const auto& nm : names) md.extra_names.push_back(make_name(nm));
  }
  if (run.rc > 999) xexit(run.rc, 0);
}

}  // namespace qor::semra
