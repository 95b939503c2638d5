// Model completion: the parameter names of the builders' element records and
// of the PARMS statements become numbered parameters with their start
// values; the element lists of the layout are filled; the programming
// statements are bound (dependent parameters last); the optimizer's records
// are set up in two stages with the PROFILE request; the finished model is
// checked.
//
// The parameter values live in run.xvec, whose cells the program's parameter
// symbols point into: after the programming-statement stage 1 the vector is
// never resized.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

void log_name(int n, const std::string& name) { xpmlog(kSet, n, static_cast<int>(name.size()), name.data()); }

int find_parm(const std::vector<NlpParmName>& table, const NlpParmName& p, int limit) {
  for (int k = 0; k < limit && k < static_cast<int>(table.size()); ++k)
    if (same_parm(table[static_cast<size_t>(k)], p)) return k;
  return -1;
}

}  // namespace

void cospar1(SemraRun& run, int n_parms) {
  SemraModel& md = run.model;
  // 1-3. The names of the element records, then the PARMS names.
  std::vector<NlpParmName> names;
  for (const ElemRecord& e : md.elem_file)
    if (e.name.len > 0 && find_parm(names, e.name, static_cast<int>(names.size())) < 0) names.push_back(e.name);
  md.n_par_model = static_cast<int32_t>(names.size());
  bool parms_added = false;
  for (int k = 0; k < n_parms && k < static_cast<int>(md.parms_file.size()); ++k) {
    const ParmsRecord& r = md.parms_file[static_cast<size_t>(k)];
    if (r.name.len <= 0 || find_parm(names, r.name, static_cast<int>(names.size())) >= 0) {
      log_name(210, parm_text(r.name));
      continue;
    }
    names.push_back(r.name);
    parms_added = true;
  }
  md.n_par = static_cast<int32_t>(names.size());
  md.n_par_extra = md.n_par - md.n_par_model;
  // 4.
  if (run.rc > 4) xexit(run.rc, 0);
  md.n_dep_par = md.n_prog_indep = 0;
  // 5. The programming statements, stage 0.
  const bool program = run.prog_stmts != 0 || parms_added;
  if (program) {
    cospar5(run, 0, names);
    if (run.rc > 4) xexit(run.rc, 0);
  }
  // 6. Optimizer set-up, stage 1 (it makes room for the names and values).
  cospopt(1, run);
  // 7. The element lists.
  const size_t ne = static_cast<size_t>(md.n_elem);
  md.elem_par.assign(ne, 0);
  md.elem_row.assign(ne, 0);
  md.elem_col.assign(ne, 0);
  md.elem_value.assign(ne, 0);
  md.par_mark.assign(static_cast<size_t>(md.n_par), 0);
  md.dep_par_idx.assign(static_cast<size_t>(md.n_dep_par), 0);
  md.prog_indep_idx.assign(static_cast<size_t>(md.n_prog_indep), 0);
  if (md.eqn_form) md.error_index.assign(static_cast<size_t>(std::max(md.n_endo, 0)), 0);
  // 8. Second pass over the element records: the last element of a
  // parameter that gives a value gives its start value (a later use of the
  // name without one keeps it).
  int32_t name_max = 0;
  for (size_t k = 0; k < ne && k < md.elem_file.size(); ++k) {
    const ElemRecord& e = md.elem_file[k];
    int p = 0;
    if (e.name.len > 0) {
      p = find_parm(names, e.name, md.n_par_model) + 1;
      if (p == 0) xexit(kExitInternal, 0);
    }
    md.elem_row[k] = e.row;
    md.elem_col[k] = e.col;
    md.elem_par[k] = p;
    md.elem_value[k] = e.value;
    if (p > 0) {
      double& start = run.xvec[static_cast<size_t>(p - 1)];
      if (!is_missing(e.value) || is_missing(start)) start = e.value;
      run.parm_names[static_cast<size_t>(p - 1)] = e.name;
      name_max = std::max<int32_t>(name_max, e.name.len);
    }
  }
  run.nlp->parmnamelen = name_max;
  // 9. The PARMS parameters: the first value of a name counts.
  names.resize(static_cast<size_t>(md.n_par_model));
  for (int k = 0; k < n_parms && k < static_cast<int>(md.parms_file.size()); ++k) {
    const ParmsRecord& r = md.parms_file[static_cast<size_t>(k)];
    if (r.name.len <= 0 || find_parm(names, r.name, static_cast<int>(names.size())) >= 0) continue;
    const size_t at = names.size();
    names.push_back(r.name);
    run.xvec[at] = r.value;
    run.parm_names[at] = r.name;
  }
  md.n_par = static_cast<int32_t>(names.size());
  md.n_par_extra = md.n_par - md.n_par_model;
  // 10-12. Programming statements, stage 1; set-up, stage 2; stage 2.
  if (program) cospar5(run, 1, names);
  cospopt(2, run);
  if (program) cospar5(run, 2, names);
  // 13. STRUCTEQ.
  if (md.n_struct_eq > 0) cosparb(run);
  run.n_parms = md.n_par_model;
  run.n_parms_all = md.n_par;
  // 14. Checks of the finished model.
  if (md.n_par_model < 1) note_line(run, true, 211);
  if (run.n_moments < md.n_par_model) {
    xpmlog(kSet, 212, md.n_par_model, static_cast<int>(run.n_moments));
    run.raise(4);
  }
  int c = 0;
  for (int t = 1; t <= md.n_term; ++t) {
    const size_t f = static_cast<size_t>(md.term_start[static_cast<size_t>(t - 1)]);
    const int ty = md.mat_type[f];
    if (ty == kTypeIdentity || ty == kTypeZerIdentity || ty == kTypeZerDiagonal || ty == kTypeBeta ||
        ty == kTypeSelection || md.mat_inv[f] == kInvIMinus)
      c = std::max(c, md.mat_cols[f]);
  }
  for (int v = c; v < run.n; ++v) {
    bool used = false;
    for (int t = 1; t <= md.n_term && !used; ++t) {
      const size_t f = static_cast<size_t>(md.term_start[static_cast<size_t>(t - 1)]);
      for (int e = md.mat_elem_first[f]; e < md.mat_elem_first[f] + md.mat_elem_count[f] && !used; ++e)
        used = md.elem_row[static_cast<size_t>(e)] == v;
    }
    if (!used) log_name(213, run.var_name(v));
  }
  // 15.
  if (run.rc > 4) xexit(run.rc, 0);
}

// ---- programming statements -----------------------------------------------------

namespace {

CmpSymbol* symbol_of(SemraRun& run, const NlpParmName& p) {
  const std::string t = parm_text(p);
  return t.empty() ? nullptr : cmpsyms(t.data(), static_cast<int>(t.size()), run.compiler);
}

// Binds the symbol of a parameter to a cell of the parameter vector.
void bind_parm(SemraRun& run, CmpSymbol* s, size_t at) {
  if (s == nullptr) return;
  s->value = &run.xvec[at];
  s->storage = 'a';
  s->usage = 'a';
  s->flags |= kCmpWanted | kCmpCallerParm;
  if (s->type != 'n') {
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    log_name(243, name);
    run.raise(2000);
  }
}

int count_nlincon(const SemraRun& run) {
  int n = 0;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (std::memcmp(s->keyword, "NLINCON ", 8) == 0 || std::memcmp(s->keyword, "NLC     ", 8) == 0)
      n += slot_count(s->slots[1]);
  return n;
}

}  // namespace

void cospar5(SemraRun& run, int stage, const std::vector<NlpParmName>& names) {
  SemraModel& md = run.model;
  void* prog = run.compiler;
  if (stage == 0) {
    // 1. The special symbols the statements may read.
    struct Special {
      const char* name;
      double* cell;
    } const specials[] = {{"_DF_", &run.df_value},       {"_NOBS_", &run.nobs_cur},   {"_INDF_", &run.indf_value},
                          {"_ITER_", &run.iter_sym},     {"_LIST_", &run.list_value}, {"_TOOBIG_", &run.toobig_value},
                          {"_DPROC_", &run.dproc_value}};
    for (const NlpParmName& p : names) {
      CmpSymbol* s = symbol_of(run, p);
      if (s != nullptr) s->flags |= kCmpCallerParm;
    }
    for (const Special& sp : specials) {
      const int len = static_cast<int>(std::strlen(sp.name));
      if (cmpsyms(sp.name, len, prog) == nullptr) continue;
      CmpSymbol* s = cmpsyma(sp.name, len, kCmpKindBound, 8, sp.cell, prog);
      if (s == nullptr) continue;
      s->flags |= kCmpWanted | kCmpCallerParm;
    }
    // Variables whose values an INEST= data set gives are the procedure's:
    // no run of the program resets them, and the program may read them.
    for (CmpSymbol* s = cmplstv(prog); s != nullptr; s = s->next)
      if (s->kind != kCmpKindBound && inest_program_variable(run, s, names) != 0)
        cmpsyma(s->name, s->name_len, kCmpKindBound, 8, nullptr, prog);
    cmpdfla(nullptr, 0, 0, 0, 0, prog);
    for (const Special& sp : specials) {
      CmpSymbol* s = cmpsyms(sp.name, static_cast<int>(std::strlen(sp.name)), prog);
      if (s == nullptr || (s->flags & (kCmpAssigned | kCmpRead)) == 0) continue;
      if (s->type != 'n' && s->type != ' ') {
        log_name(243, sp.name);
        run.raise(2000);
      }
      s->kind = 19;
    }
    // 2.
    if (run.rc > 4) xexit(run.rc, 0);
    // 3. Parameters the program assigns are dependent, the ones it only reads
    // independent.
    for (const NlpParmName& p : names) {
      CmpSymbol* s = symbol_of(run, p);
      if (s == nullptr) continue;
      s->usage = 'a';
      if ((s->flags & kCmpAssigned) != 0) {
        s->kind = 2;
        ++md.n_dep_par;
      } else if ((s->flags & kCmpRead) != 0) {
        s->kind = 1;
        ++md.n_prog_indep;
      }
    }
    return;
  }
  if (stage == 1) {
    // 1. The lists of independent and dependent parameter symbols.
    CmpList dep{}, indep{};
    cmplsta(&dep, md.n_dep_par, prog);
    cmplsta(&indep, md.n_prog_indep, prog);
    cmplstb(&indep, 1, -1, prog);
    cmplstb(&dep, 2, -1, prog);
    // 2. The lists, with PUNDOC.
    if (run.pundoc) {
      note_line(run, false, 241);
      cmpplst(&indep, "  Independent:", 0, 1, 1, 0, 1, prog);
      cmpplst(&dep, "    Dependent:", 0, 1, 1, 0, 1, prog);
    }
    // 3.
    if (dep.count != md.n_dep_par || indep.count != md.n_prog_indep) {
      xpmlog(kSet, 242, md.n_dep_par, md.n_prog_indep, dep.count, indep.count);
      xexit(kExitInternal, 0);
    }
    // 4. Parameter numbers of the symbols.
    auto number_of = [&](CmpSymbol* s) {
      const NlpParmName p = parm_entry(std::string(s->name, static_cast<size_t>(s->name_len)));
      const int k = find_parm(run.parm_names, p, md.n_par);
      if (k < 0) xexit(kExitInternal, 0);
      return k + 1;
    };
    md.dep_par_idx.assign(static_cast<size_t>(md.n_dep_par), 0);
    md.prog_indep_idx.assign(static_cast<size_t>(md.n_prog_indep), 0);
    for (int i = 0; i < dep.count; ++i) md.dep_par_idx[static_cast<size_t>(i)] = number_of(dep.items[i]);
    for (int i = 0; i < indep.count; ++i) md.prog_indep_idx[static_cast<size_t>(i)] = number_of(indep.items[i]);
    auto in = [](const std::vector<int32_t>& v, int p) { return std::find(v.begin(), v.end(), p) != v.end(); };
    // 5. PARMS parameters the program does not use.
    const int old_model = md.n_par_model;
    for (int p = old_model + 1; p <= md.n_par;) {
      if (in(md.dep_par_idx, p) || in(md.prog_indep_idx, p)) {
        ++p;
        continue;
      }
      log_name(245, parm_text(run.parm_names[static_cast<size_t>(p - 1)]));
      for (int q = p; q < md.n_par; ++q) {
        run.parm_names[static_cast<size_t>(q - 1)] = run.parm_names[static_cast<size_t>(q)];
        run.xvec[static_cast<size_t>(q - 1)] = run.xvec[static_cast<size_t>(q)];
      }
      --md.n_par;
      --md.n_par_extra;
      for (auto* v : {&md.elem_par, &md.dep_par_idx, &md.prog_indep_idx})
        for (int32_t& x : *v)
          if (x > p) --x;
    }
    // 6. Renumbering: the independent parameters first, the dependent ones last.
    std::vector<int32_t> position(static_cast<size_t>(md.n_par), 0);
    int d = md.n_par - md.n_dep_par, i = 0;
    for (int p = 1; p <= md.n_par; ++p) {
      const auto dj = std::find(md.dep_par_idx.begin(), md.dep_par_idx.end(), p);
      if (dj != md.dep_par_idx.end()) {
        bind_parm(run, dep.items[dj - md.dep_par_idx.begin()], static_cast<size_t>(d));
        *dj = -(d + 1);
        for (int32_t& x : md.elem_par)
          if (x == p) x = -(d + 1);
        position[static_cast<size_t>(p - 1)] = d;
        ++d;
        if (p > old_model) --md.n_par_extra;
      } else {
        const auto ij = std::find(md.prog_indep_idx.begin(), md.prog_indep_idx.end(), p);
        if (ij != md.prog_indep_idx.end()) {
          bind_parm(run, indep.items[ij - md.prog_indep_idx.begin()], static_cast<size_t>(i));
          *ij = i + 1;
        }
        for (int32_t& x : md.elem_par)
          if (x == p) x = i + 1;
        position[static_cast<size_t>(p - 1)] = i;
        ++i;
      }
    }
    // 7.
    if (run.rc > 4) xexit(run.rc, 0);
    if (d != md.n_par) {
      xpmlog(kSet, 246, md.n_dep_par, d - md.n_par + md.n_dep_par);
      xexit(kExitInternal, 0);
    }
    md.n_par_model = md.n_par - md.n_dep_par;
    if (i != md.n_par_model) {
      xpmlog(kSet, 247, md.n_par_model, i);
      xexit(kExitInternal, 0);
    }
    // 8. The names and start values into their new order.
    std::vector<NlpParmName> pn(static_cast<size_t>(md.n_par));
    std::vector<double> xv(static_cast<size_t>(md.n_par));
    for (int p = 0; p < md.n_par; ++p) {
      pn[static_cast<size_t>(position[static_cast<size_t>(p)])] = run.parm_names[static_cast<size_t>(p)];
      xv[static_cast<size_t>(position[static_cast<size_t>(p)])] = run.xvec[static_cast<size_t>(p)];
    }
    std::copy(pn.begin(), pn.end(), run.parm_names.begin());
    std::copy(xv.begin(), xv.end(), run.xvec.begin());
    run.start_copy.assign(run.xvec.begin(), run.xvec.begin() + md.n_par);
    // 10. The lists stay for stage 2.
    run.prog_dep_list = dep;
    run.prog_indep_list = indep;
    return;
  }
  // Stage 2. 1. A program with nothing to compute is not run.
  run.n_nlincon = count_nlincon(run);
  if (run.n_nlincon == 0 && md.n_dep_par == 0) {
    xpmlog(kSet, 240);
    run.prog_stmts = 0;
    std::copy(run.start_copy.begin(), run.start_copy.end(), run.xvec.begin());
    return;
  }
  // 2-3. Derivative programs are wanted unless FDCODE.
  run.prog_mode_all = md.n_dep_par > 0 && !run.fdcode;
  run.prog_mode_con = run.n_nlincon > 0 && !run.fdcode;
  if (run.prog_mode_all || run.prog_mode_con) cmpdfla(nullptr, 0, 0, 0, 0, prog);
  // 4. With PUNDOC, the constraint functions of NLINCON the statements
  // compute.
  if (run.pundoc && run.n_nlincon > 0) {
    CmpList functions{};
    cmplsta(&functions, run.n_nlincon, prog);
    for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
      if (std::memcmp(s->keyword, "NLINCON ", 8) == 0 || std::memcmp(s->keyword, "NLC     ", 8) == 0)
        for (const std::string& name : stmt_texts(s, 1)) {
          CmpSymbol* sym = cmpsyms(name.data(), static_cast<int>(name.size()), prog);
          bool listed = false;
          for (int k = 0; k < functions.count; ++k) listed = listed || functions.items[k] == sym;
          if (sym != nullptr && (sym->flags & kCmpAssigned) != 0 && !listed) cmplst(&functions, sym, prog);
        }
    cmpplst(&functions, " NLINCON:", 0, 1, 1, 0, 1, prog);
  }
  // 5. First derivatives of the dependent parameters with respect to the
  // independent ones the program reads.
  run.dep_deriv = CmpDeriv{};
  if (run.prog_indep_list.count > 0 && run.prog_mode_all && md.n_dep_par > 0 &&
      cmpder(&run.dep_deriv, &run.prog_dep_list, &run.prog_indep_list, 101, 101, 0, 0, prog) != 0)
    run.dep_deriv = CmpDeriv{};
  // 7. Listings with PUNDOC.
  if (run.pundoc) {
    cmppsts(otbmsg(kSet, 248), prog);
    if (run.prog_mode_all && run.dep_deriv.n_outputs > 0) cmppder(&run.dep_deriv, otbmsg(kSet, 249), prog);
  }
  // 8. The check.
  int32_t errors = 0, uninit = 0, other = 0;
  cmpchck(1, &errors, &uninit, &other, prog);
  if (errors > 0) {
    xpmlog(kSet, 250, errors);
    if (run.print_on) note_line(run, false, 250);
    xexit(2000, 0);
  }
  // 9. The code.
  int32_t lag = 0;
  if (cmppdv(nullptr, nullptr, &lag, prog) != 0 || cmpgen(prog) != 0) {
    xpmlog(kSet, 250, 1);
    xexit(2000, 0);
  }
  // 10. The start values.
  std::copy(run.start_copy.begin(), run.start_copy.end(), run.xvec.begin());
}

// ---- optimizer set-up ----------------------------------------------------------------

namespace {

// The PROFILE statements: pass 0 counts, pass 1 fills.
void parclpl(SemraRun& run, int pass) {
  LimitRequest& lr = run.limits;
  const int n = run.model.n_par_model;
  if (pass == 0) {
    lr.n_alpha = lr.n_par = lr.out_table = lr.iter_print = 0;
    lr.max_iter = lr.feas_ratio = lr.f_factor = missing();
    for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
      if (std::memcmp(s->keyword, "PROFILE ", 8) != 0) continue;
      if (stmt_flag(s, 2)) lr.out_table = 1;
      if (stmt_flag(s, 3)) lr.iter_print = 2;
      if (stmtslot::given(s, 3)) lr.f_factor = slot_number(s->slots[3]);
      if (stmtslot::given(s, 4)) lr.feas_ratio = slot_number(s->slots[4]);
      if (stmtslot::given(s, 5)) lr.max_iter = slot_number(s->slots[5]);
      if (stmtslot::given(s, 6)) lr.for_chi = static_cast<int32_t>(slot_number(s->slots[6]));
      const auto names = stmt_texts(s, 1);
      for (size_t i = 0; i < names.size(); ++i) {
        bool repeat = false;
        for (size_t j = 0; j < i; ++j) repeat = repeat || same_name(names[j], names[i]);
        if (!repeat && find_parm(run.parm_names, parm_entry(names[i]), n) >= 0) ++lr.n_par;
      }
      const auto alphas = stmt_numbers(s, 2);
      for (size_t i = 0; i < alphas.size(); ++i) {
        bool repeat = false;
        for (size_t j = 0; j < i; ++j) repeat = repeat || std::fabs(alphas[j] - alphas[i]) <= 1e-8;
        if (!repeat && alphas[i] > 0 && alphas[i] < 100) ++lr.n_alpha;
      }
    }
    return;
  }
  // Pass 1: the names and levels of all PROFILE statements make one list
  // each (a name or level repeated in a later statement is reported once).
  const int counted = lr.n_par;
  lr.par.clear();
  lr.alpha.clear();
  if (counted == 0) {
    lr.n_par = n;
    xpmlog(kSet, 444);
  }
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
    if (std::memcmp(s->keyword, "PROFILE ", 8) != 0) continue;
    if (counted != 0)
      for (const std::string& name : stmt_texts(s, 1)) {
        const int k = find_parm(run.parm_names, parm_entry(name), n);
        if (k < 0)
          log_name(447, name);
        else if (std::find(lr.par.begin(), lr.par.end(), k) != lr.par.end())
          log_name(446, name);
        else
          lr.par.push_back(k);
      }
    for (double a : stmt_numbers(s, 2)) {
      if (a <= 0 || a >= 100) {
        xpmlog(kSet, 448, a);
        continue;
      }
      bool repeat = false;
      for (double b : lr.alpha) repeat = repeat || std::fabs(a - b) <= 1e-8;
      if (repeat)
        xpmlog(kSet, 445, a);
      else
        lr.alpha.push_back(a);
    }
  }
  if (counted != 0) lr.n_par = static_cast<int32_t>(lr.par.size());
  lr.n_alpha = static_cast<int32_t>(lr.alpha.size());
}

}  // namespace

void cospopt(int stage, SemraRun& run) {
  SemraModel& md = run.model;
  NlpProblem& p = *run.nlp;
  // The counts of both stages.
  p.n = md.n_par_model;
  p.nn = md.n_par_model * (md.n_par_model + 1) / 2;
  p.nfun = static_cast<int32_t>(run.n_moments);
  if (stage != 2) {
    p.lsq = 1;
    run.nobs_cur = run.nobs_used;
    run.df_value = p.n;
    // Room for the names and values of all parameters.
    run.parm_names.assign(static_cast<size_t>(std::max(md.n_par, 0)), NlpParmName{});
    run.xvec.assign(static_cast<size_t>(std::max(md.n_par, 0)), missing());
    if (p.gradcheck == 0 && !run.prog_stmts) p.gradcheck = 1;
    // FD of NLOPTIONS: the derivatives of the model are analytic.
    if (p.fdcode != 0) {
      note_line(run, true, 209);
      p.fdcode = 0;
    }
    // The covariance of the estimates from the Hessian (H) or the
    // crossproduct Jacobian (J) only.
    if (run.cov_kind != 0 && run.cov_kind != 2 && run.cov_kind != 3) {
      note_line(run, true, 132);
      xexit(3000, 0);
    }
    if (p.tech == kNlpGaunew) {
      xpmlog(kSet, 99);
      p.tech = 0;
    }
    if (p.n > 0 && p.tech > 0 && count_nlincon(run) > 0) {
      if (p.tech != kNlpQuanew) xpmlog(kSet, 100);
      p.tech = kNlpQuanewDual;
    }
    // Derivatives by finite differences: the Hessian (printed, written to
    // OUTEST= or for COVARIANCE=H) comes from differences of the analytic
    // gradient unless no technique runs; so does the constraints' Jacobian
    // when no technique needs derivatives but PNLCJAC or OUTNLCJAC shows it.
    const NlpReportSpec& rep = *run.nlp_report;
    const bool no_technique = p.n == 0 || p.tech == kNlpNone;
    if ((rep.prthess != 0 || rep.outhess != 0 || run.cov_kind == 2) && !no_technique) xpmlog(kSet, 504);
    if (p.nlcon != 0 && no_technique && (run.r_pnlcjac != 0 || run.r_outnlcjac != 0)) xpmlog(kSet, 505);
    run.has_profile = find_stmt(run, "PROFILE") != nullptr;
    if (run.rc > 999) xexit(run.rc, 0);
    return;
  }
  // Stage 2: the PROFILE request.
  LimitRequest& lr = run.limits;
  if (lr.default_limits != 0) {
    if (run.has_profile) xpmlog(kSet, 442);
    xpmlog(kSet, 444);
    run.has_profile = 0;
    lr.mode = 2;
    lr.n_alpha = 4;
    lr.alpha = {0.5, 0.1, 0.05, 0.01};
    lr.for_chi = 2;
    lr.f_factor = missing();
    xpmlog(kSet, 450);
  }
  if (run.has_profile) {
    xpmlog(kSet, 450);
    parclpl(run, 0);
    parclpl(run, 1);
    lr.mode = lr.n_par == 0 ? 0 : lr.n_alpha > 0 ? 3 : 1;
    if (lr.n_par == 0) {
      const bool print = run.print_on;
      run.print_on = 1;
      note_line(run, false, 443);
      run.print_on = print;
    }
  }
  // The request of the optimizer: OUTEST= then has the alpha of the limits.
  if (lr.mode != 0 && run.nlp_report != nullptr) run.nlp_report->clreq = &run.plc;
  if (run.rc > 999) xexit(run.rc, 0);
}

}  // namespace qor::semra
