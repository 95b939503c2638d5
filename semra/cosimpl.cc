// The implied moments of the model at the current parameter values, by
// dense products: every slot is expanded (by its type, its inverse kind and
// the selection map) and every term's chain F1 ... Fk-1 P Fk-1' ... F1' is
// added up. This is the reference evaluation of the model layout; the
// estimation's own kernels work on the same layout.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frame/services.h"
#include "numeric/zreltol.h"
#include "semra/semrarun.h"

namespace qor::semra {

std::vector<double> dense_product(const std::vector<double>& a, const std::vector<double>& b, int r, int k, int c) {
  std::vector<double> out(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0);
  for (int i = 0; i < r; ++i)
    for (int l = 0; l < k; ++l) {
      const double x = a[static_cast<size_t>(i) * static_cast<size_t>(k) + static_cast<size_t>(l)];
      if (x == 0) continue;
      for (int j = 0; j < c; ++j)
        out[static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j)] +=
            x * b[static_cast<size_t>(l) * static_cast<size_t>(c) + static_cast<size_t>(j)];
    }
  return out;
}

bool cosunpa(SemraRun& run, int m, std::vector<double>& out, int* rows, int* cols) {
  const SemraModel& md = run.model;
  if (m == 0) {
    *rows = *cols = run.n;
    out.assign(static_cast<size_t>(run.n) * static_cast<size_t>(run.n), 0.0);
    for (int i = 0; i < run.n; ++i) out[static_cast<size_t>(i) * static_cast<size_t>(run.n) + static_cast<size_t>(i)] = 1;
    return true;
  }
  const size_t u = static_cast<size_t>(m);
  const int r = md.mat_rows[u], c = md.mat_cols[u], t = md.mat_type[u], kind = inv_kind(md, u);
  *rows = r;
  *cols = c;
  out.assign(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0);
  auto at = [&](int i, int j) -> double& { return out[static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j)]; };
  switch (t) {
    case kTypeIdentity:
      for (int i = 0; i < std::min(r, c); ++i) at(i, i) = 1;
      break;
    case kTypeZerIdentity:
      for (int i = 0; i < r; ++i)
        if (i + c - r >= 0 && i + c - r < c) at(i, i + c - r) = 1;
      break;
    case kTypeSelection:
      for (int i = 0; i < r && i < static_cast<int>(md.sel_map.size()); ++i)
        if (md.sel_map[static_cast<size_t>(i)] >= 0 && md.sel_map[static_cast<size_t>(i)] < c)
          at(i, md.sel_map[static_cast<size_t>(i)]) = 1;
      break;
    default:
      break;
  }
  if (t != kTypeIdentity && t != kTypeZerIdentity && t != kTypeSelection) {
    for (int e = md.mat_elem_first[u]; e < md.mat_elem_first[u] + md.mat_elem_count[u]; ++e) {
      const size_t k = static_cast<size_t>(e);
      const int i = md.elem_row[k], j = md.elem_col[k];
      const double v = md.elem_value[k];
      if (is_missing(v)) return false;
      if (i < 0 || j < 0 || i >= r || j >= c) continue;
      at(i, j) = v;
      if ((t == kTypePosDef || t == kTypeSymmetric) && j < r && i < c) at(j, i) = v;
    }
    if (t == kTypeBeta || t == kTypeEqsBeta) {
      for (double& x : out) x = -x;
      for (int i = 0; i < std::min(r, c); ++i) at(i, i) += 1;
    }
    if (t == kTypeEqsGamma) {
      // The exogenous variables stand for themselves below the equations.
      const int n_eq = r - c;
      for (int j = 0; j < c; ++j) at(n_eq + j, j) = 1;
    }
  }
  if (kind == kInvNone) return true;
  // The inverse of any other type is computed once per evaluation in the
  // inverse work area (cosinv.cc), which also refuses the types that
  // cannot be inverted.
  if (t != kTypeDiagonal) return expand_inverse(run, m, out);
  if (r != c) {
    const std::string name = md.name(m);
    xpmlog(kSet, 60, static_cast<int>(name.size()), name.data(), r, c);
    xexit(kExitInternal, 0);
  }
  // A diagonal in the inverse form holds the reciprocal of the moments'
  // units: its elements are judged against the largest of them; those of
  // I - D are differences from 1.
  double singular = run.singular;
  if (kind == kInvIMinus) {
    for (double& x : out) x = -x;
    for (int i = 0; i < r; ++i) at(i, i) += 1;
  } else {
    singular = zreltol(run.singular, zsizeof(out.data(), static_cast<size_t>(r), static_cast<size_t>(r) + 1));
  }
  for (int i = 0; i < r; ++i) {
    if (std::fabs(at(i, i)) <= singular) return false;
    at(i, i) = 1 / at(i, i);
  }
  return true;
}

int cosprog(SemraRun& run, double phase, bool derivs) {
  const int k = static_cast<int>(phase);
  // Quiet: without PERROR and PUNDOC only the evaluations of the start say
  // why the statements failed; later ones are counted.
  const int quiet = !run.perror && !run.pundoc && k > 2 ? 1 : 0;
  run.toobig_value = 0;
  cmpexi(1, 0, 0, run.compiler);
  int32_t err = 0, miss = 0;
  const int code = cmprun(0, 0, 0, 1, 1, derivs ? 1 : 0, quiet, 1 - quiet, &err, &miss, run.compiler);
  // The report: message 45 and the compiler's listing of the statements
  // that faulted or gave missing values (with their counts). An arithmetic
  // fault is listed there too rather than as the compiler's own ERROR: a
  // point that fails is not a failed step, the optimizer steps back from it.
  if (!quiet) {
    if (code != 0) cmppxrc(code);
    if (err != 0 || miss != 0) {
      xpmlog(kSet, 45);
      cmppmis(run.compiler);
    }
  }
  if (code == kCmpRunStop) {
    xpmlog(kSet, 488);
    return -12;
  }
  if (code > kCmpRunStop) {
    xpmlog(kSet, 489);
    xexit(1012, 0);
  }
  bool failed = run.toobig_value != 0 || err != 0 || code > kCmpRunDelete;
  for (int p = 0; p < run.model.n_par && !failed; ++p) failed = is_missing(run.xvec[static_cast<size_t>(p)]);
  if (failed) {
    ++run.fit.prog_failures;
    return -1;
  }
  return 0;
}

bool cosimpl(SemraRun& run, std::vector<double>& sigma, int* bad_slot, double phase) {
  if (bad_slot != nullptr) *bad_slot = -1;
  SemraModel& md = run.model;
  const int n = run.n;
  sigma.assign(static_cast<size_t>(n) * static_cast<size_t>(n + 1) / 2, 0.0);
  // The programming statements compute the dependent parameters.
  if (run.prog_stmts && md.n_dep_par > 0 && cosprog(run, phase, false) != 0) return false;
  for (int e = 0; e < md.n_elem; ++e) {
    const int p = std::abs(md.elem_par[static_cast<size_t>(e)]);
    if (p > 0 && p <= static_cast<int>(run.xvec.size()))
      md.elem_value[static_cast<size_t>(e)] = run.xvec[static_cast<size_t>(p - 1)];
  }
  // Every inverse once, before the terms are formed.
  inverses_stale(md);
  if (const int singular = cosimat(run); singular != 0) {
    if (bad_slot != nullptr) *bad_slot = singular;
    return false;
  }
  std::vector<double> a, f;
  for (int t = 1; t <= md.n_term; ++t) {
    const int first = md.term_start[static_cast<size_t>(t - 1)], last = md.term_start[static_cast<size_t>(t)] - 1;
    int ar = 0, ac = 0;
    if (!cosunpa(run, first, a, &ar, &ac)) {
      if (bad_slot != nullptr) *bad_slot = first;
      return false;
    }
    std::vector<double> chain = a;
    int cr = ar, cc = ac;
    if (last > first) {
      for (int m = first + 1; m < last; ++m) {
        int fr = 0, fc = 0;
        if (!cosunpa(run, m, f, &fr, &fc) || fr != cc) {
          if (bad_slot != nullptr) *bad_slot = m;
          return false;
        }
        chain = dense_product(chain, f, cr, cc, fc);
        cc = fc;
      }
      int pr = 0, pc = 0;
      if (!cosunpa(run, last, f, &pr, &pc) || pr != cc || pc != cc) {
        if (bad_slot != nullptr) *bad_slot = last;
        return false;
      }
      const std::vector<double> ap = dense_product(chain, f, cr, cc, cc);
      // (A P) A' into the lower triangle.
      for (int i = 0; i < n && i < cr; ++i)
        for (int j = 0; j <= i; ++j) {
          double s = 0;
          for (int l = 0; l < cc; ++l)
            s += ap[static_cast<size_t>(i) * static_cast<size_t>(cc) + static_cast<size_t>(l)] *
                 chain[static_cast<size_t>(j) * static_cast<size_t>(cc) + static_cast<size_t>(l)];
          sigma[static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j)] += s;
        }
    } else {
      for (int i = 0; i < n && i < cr; ++i)
        for (int j = 0; j <= i && j < cc; ++j)
          sigma[static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j)] +=
              chain[static_cast<size_t>(i) * static_cast<size_t>(cc) + static_cast<size_t>(j)];
    }
  }
  return true;
}

}  // namespace qor::semra
