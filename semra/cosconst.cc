// The constraints of an estimation. The statements are read once per run:
// BOUNDS clauses, LINCON rows (a row of one coefficient is a bound) and
// NLINCON clauses (on a parameter a bound, on a variable of the programming
// statements a nonlinear constraint function). INEST= observations add
// bounds, rows and start values per BY group. At every stage the rows go to
// the optimizer equalities first, each inequality as an at-least row, dense
// or sparse as the counts make cheaper, and the nonlinear functions as
// sides: an equality, a lower side f - L >= 0, an upper side U - f >= 0.
#include "semra/cosconst.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/dsserv.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/stmtrec.h"
#include "numeric/zreltol.h"
#include "nlp/znlp.h"
#include "semra/cosjac.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kBig = 1.7976931348623157e308;
constexpr double kTiny = 2.2250738585072014e-308;
constexpr double kSumLimit = 1.7976931348623156e+306;

ConstraintStore& store(SemraRun& run) {
  if (!run.cons) run.cons = std::make_shared<ConstraintStore>();
  return *run.cons;
}

void note_name(SemraRun& run, int number, const std::string& name) {
  xpmlog(kSet, number, static_cast<int>(name.size()), name.data());
  note_text(run, otbmsgs(kSet, number, static_cast<int>(name.size()), name.data()));
}

// The optimizer's parameter of the name, or -1.
int parm_index(const SemraRun& run, const std::string& name) {
  const NlpParmName e = parm_entry(name);
  for (int k = 0; k < run.model.n_par_model; ++k)
    if (same_parm(run.parm_names[static_cast<size_t>(k)], e)) return k;
  return -1;
}

double lceps_of(const SemraRun& run) {
  const double t = run.nlp != nullptr ? run.nlp->lceps : missing();
  return is_missing(t) || t <= 0 ? 1e-8 : t;
}

// A clause of BOUNDS or NLINCON: its limits, form and names.
struct Clause {
  double lo = -kBig, hi = kBig;
  int form = 0;  // -1 a <= names <= b, -2 lower, -3 upper, -4 a >= names >= b, -5, -6, -8 equal
  std::vector<std::string> names;
  bool equal() const { return form == -8; }
  bool two() const { return form == -1 || form == -4; }
  bool upper_only() const { return form == -3 || form == -6; }
};

// Per item: list 2 its first number, list 3 its second, list 4 the form,
// list 5 one past its last name in list 1.
std::vector<Clause> clauses(const ParsedStatement* s) {
  const std::vector<std::string> names = stmt_texts(s, 1);
  const std::vector<double> first = stmt_numbers(s, 2), second = stmt_numbers(s, 3);
  const std::vector<int16_t> form = slot_int16(s, 4), end = slot_int16(s, 5);
  std::vector<Clause> out;
  size_t name = 0;
  for (size_t item = 0; item < form.size() && item < end.size() && item < first.size(); ++item) {
    const double a = first[item], b = item < second.size() ? second[item] : 0;
    Clause c;
    c.form = form[item];
    switch (c.form) {
      case -1: c.lo = a, c.hi = b; break;
      case -2: c.lo = a; break;
      case -3: c.hi = a; break;
      case -4: c.hi = a, c.lo = b; break;
      case -5: c.lo = std::max(a, b); break;
      case -6: c.hi = std::min(a, b); break;
      case -8: c.lo = c.hi = a; break;
      default: break;
    }
    for (; name < names.size() && name < static_cast<size_t>(end[item]); ++name) c.names.push_back(names[name]);
    out.push_back(std::move(c));
  }
  return out;
}

bool is_keyword(const ParsedStatement* s, const char* a, const char* b = nullptr) {
  return std::memcmp(s->keyword, a, 8) == 0 || (b != nullptr && std::memcmp(s->keyword, b, 8) == 0);
}

// A row of one nonzero coefficient c at parameter j as a bound.
void row_to_bound(int kind, double c, double r, double& lo, double& hi) {
  if (kind < 0) c = -c, r = -r, kind = 1;
  const double v = r / c;
  if (c > 0) {
    lo = std::max(lo, v);
    if (kind == 0) hi = std::min(hi, v);
  } else {
    hi = std::min(hi, v);
    if (kind == 0) lo = std::max(lo, v);
  }
}

// LINCON: per term list 1 its name, list 2 its number, list 3 its code
// (-1 name, -2 minus a name, -3 number times name, -4 a constant); list 5
// the count of list 3 at the end of each side; list 4 per constraint its
// relation (-1 at most, -2 at least, -3 equal).
void dlincon(SemraRun& run, ConstraintStore& cs, const ParsedStatement* s) {
  const int n = run.model.n_par_model;
  const std::vector<std::string> names = stmt_texts(s, 1);
  const std::vector<double> numbers = stmt_numbers(s, 2);
  const std::vector<int16_t> codes = slot_int16(s, 3), rel = slot_int16(s, 4), ends = slot_int16(s, 5);
  size_t term = 0, name = 0, number = 0;
  for (size_t c = 0; c < rel.size() && 2 * c + 1 < ends.size(); ++c) {
    LinRow row;
    row.kind = rel[c] == -1 ? -1 : rel[c] == -2 ? 1 : 0;
    row.coef.assign(static_cast<size_t>(n), 0.0);
    for (int side = 0; side < 2; ++side) {
      const double sign = side == 0 ? 1 : -1;
      for (; term < codes.size() && term < static_cast<size_t>(ends[2 * c + static_cast<size_t>(side)]); ++term) {
        double coef = 1;
        switch (codes[term]) {
          case -2: coef = -1; break;
          case -3: coef = number < numbers.size() ? numbers[number++] : 0; break;
          case -4: {
            const double v = number < numbers.size() ? numbers[number++] : 0;
            row.rhs -= sign * v;
            continue;
          }
          default: break;
        }
        const std::string nm = name < names.size() ? names[name++] : std::string();
        const int k = parm_index(run, nm);
        if (k < 0) {
          note_name(run, 477, nm);
          run.raise(2000);
          continue;
        }
        row.coef[static_cast<size_t>(k)] += sign * coef;
      }
    }
    int nz = 0, at = -1;
    for (int k = 0; k < n; ++k)
      if (std::fabs(row.coef[static_cast<size_t>(k)]) > kTiny) ++nz, at = k;
      else row.coef[static_cast<size_t>(k)] = 0;
    if (nz == 1)
      row_to_bound(row.kind, row.coef[static_cast<size_t>(at)], row.rhs, cs.stmt_lower[static_cast<size_t>(at)],
                   cs.stmt_upper[static_cast<size_t>(at)]);
    else if (nz > 1)
      cs.stmt_rows.push_back(std::move(row));
  }
}

}  // namespace

// The bound check: a lower bound above the upper one is moved down to it;
// two bounds closer than the tolerance relative to their size fix the
// parameter (bounds 2e-8 and 2.5e-8 are a range in small units, as 2 and
// 2.5 are in others). True when a finite bound remains.
bool check_bounds(const SemraRun& run, std::vector<double>& lo, std::vector<double>& hi, int* fixed, int* sides) {
  const double tol = lceps_of(run);
  *fixed = *sides = 0;
  for (size_t k = 0; k < lo.size(); ++k) {
    double& l = lo[k];
    double& u = hi[k];
    if (l > u) l = u;
    const bool fl = l > -kBig, fu = u < kBig;
    if (fl && fu) {
      if (u - l <= zreltol(tol, std::max(std::fabs(l), std::fabs(u)))) {
        u = l;
        ++*fixed;
      } else {
        *sides += 2;
      }
    } else {
      *sides += (fl ? 1 : 0) + (fu ? 1 : 0);
    }
  }
  return *fixed != 0 || *sides != 0;
}

namespace {

// NLINCON clauses on variables of the programming statements: merges the
// clauses of each function and sets its type and limits.
void dnlicon(SemraRun& run, ConstraintStore& cs, const std::vector<std::pair<Clause, int>>& items) {
  for (const auto& [c, mode] : items)
    for (const std::string& nm : c.names) {
      if (parm_index(run, nm) >= 0) continue;
      auto it = std::find_if(cs.funcs.begin(), cs.funcs.end(), [&](const NlcFunc& f) { return same_name(f.name, nm); });
      if (it == cs.funcs.end()) continue;
      NlcFunc& f = *it;
      const int t = f.type, base = 2 * mode - 1;  // 1, 3 or 5 by mode
      const bool has = t != 0;
      const bool is_eq = has && t > 0 && t % 2 == 0;
      if (has && std::abs(t) != base && std::abs(t) != base + 1) {
        note_name(run, 478, nm);
        run.raise(2000);
        continue;
      }
      if (c.equal()) {
        if (has && (c.lo < f.lo || c.lo > f.hi)) {
          note_name(run, 478, nm);
          run.raise(2000);
          continue;
        }
        f.type = static_cast<int16_t>(base + 1);
        f.lo = f.hi = c.lo;
      } else if (c.two()) {
        if (has && (c.hi < f.lo || c.lo > f.hi)) {
          note_name(run, 479, nm);
          run.raise(2000);
          continue;
        }
        f.lo = has ? std::max(f.lo, c.lo) : c.lo;
        f.hi = has ? std::min(f.hi, c.hi) : c.hi;
        if (!is_eq) f.type = static_cast<int16_t>(-(base + 1));
      } else if (c.upper_only()) {
        if (has && c.hi < f.lo) {
          note_name(run, 479, nm);
          run.raise(2000);
          continue;
        }
        if (!has) f.lo = -kBig, f.hi = kBig;
        f.hi = std::min(f.hi, c.hi);
        if (!is_eq) f.type = static_cast<int16_t>(t == base ? -(base + 1) : t == -(base + 1) ? t : -base);
      } else {
        if (has && c.lo > f.hi) {
          note_name(run, 479, nm);
          run.raise(2000);
          continue;
        }
        if (!has) f.lo = -kBig, f.hi = kBig;
        f.lo = std::max(f.lo, c.lo);
        if (!is_eq) f.type = static_cast<int16_t>(t == -base ? -(base + 1) : t == -(base + 1) ? t : base);
      }
      f.mode = mode;
    }
  // Functions that are no equality: limits that meet make an equality at
  // their midpoint; crossing limits are refused.
  const double tol = lceps_of(run);
  for (NlcFunc& f : cs.funcs) {
    const int base = 2 * f.mode - 1;
    if (f.type > 0 && f.type % 2 == 0) continue;
    const bool fu = f.hi < kBig, fl = f.lo > -kBig;
    // Limits that differ by no more than the tolerance relative to their
    // size are one value.
    const double e = fu ? zreltol(tol, std::max(std::fabs(f.hi), fl ? std::fabs(f.lo) : 0.0)) : 0;
    if (fu && f.lo >= f.hi - e && f.lo <= f.hi + e) {
      f.lo = f.hi = (f.lo + f.hi) / 2;
      f.type = static_cast<int16_t>(base + 1);
    } else if (fu && f.lo > f.hi + e) {
      const std::string& nm = f.name;
      xpmlog(kSet, 480, f.lo, static_cast<int>(nm.size()), nm.data(), f.hi);
      note_text(run, otbmsgs(kSet, 480, f.lo, static_cast<int>(nm.size()), nm.data(), f.hi));
      run.raise(2000);
    } else if (fl && fu) {
      f.type = static_cast<int16_t>(-(base + 1));
    } else if (fl) {
      f.type = static_cast<int16_t>(base);
    } else {
      f.type = static_cast<int16_t>(-base);
    }
  }
  cs.n_nlc_eq = cs.n_nlc_sides = 0;
  for (const NlcFunc& f : cs.funcs) {
    const bool eq = f.type > 0 && f.type % 2 == 0, two = f.type < 0 && f.type % 2 == 0;
    cs.n_nlc_eq += eq ? 1 : 0;
    cs.n_nlc_sides += two ? 2 : 1;
  }
}

// The constraint values of the current program state into values (one per
// side): -5 when a function is missing.
int cosresc(SemraRun& run, double* values) {
  ConstraintStore& cs = store(run);
  for (size_t k = 0; k < cs.side_func.size(); ++k) {
    const NlcFunc& f = cs.funcs[static_cast<size_t>(cs.side_func[k])];
    const double v = f.sym != nullptr && f.sym->value != nullptr ? *f.sym->value : missing();
    if (is_missing(v)) return -5;
    values[k] = cs.side_sign[k] > 0 ? v - cs.side_value[k] : cs.side_value[k] - v;
  }
  return 0;
}

int cosconf(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  return cosresv(run, p->x, p->nlcval) == 0 ? 0 : -1;
}

// The Jacobian of the nonlinear constraints, row k of nlcjac the
// derivatives of side k: the optimizer's own differences when fdcode's
// ten-thousands digit asks for them, else from the derivatives of the
// programming statements, or with FDCODE (or when the statements have no
// derivative code) by forward differences of the statements with respect to
// the parameters they read, with the CDIGITS= step rule.
int cosjnlc(NlpProblem* p) {
  const int digit = p->fdcode % 100000 / 10000;
  if (digit == 1) return znlpfcj(p);
  if (digit >= 2) return znlpfcc(p);
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  ConstraintStore& cs = store(run);
  const int n = p->n;
  const size_t m = cs.side_func.size();
  ++p->ncjcall;
  std::vector<double> x(p->x, p->x + n), at_x(m), moved(m);
  std::fill(p->nlcjac, p->nlcjac + m * static_cast<size_t>(n), 0.0);
  if (cs.analytic) {
    if (cosresv(run, x.data(), at_x.data(), true) != 0) return -1;
    const CmpDeriv& d = cs.con_deriv;
    for (int e = 0; e < d.n_outputs; ++e) {
      const CmpSymbol* s = d.outputs.items[e];
      const double v = s != nullptr && s->value != nullptr ? *s->value : missing();
      if (is_missing(v)) return -1;
      if (v == 0) continue;
      const int f = d.expr_index[e], var = d.var_index[e];
      if (var < 0 || var >= static_cast<int>(run.model.prog_indep_idx.size())) continue;
      const int q = run.model.prog_indep_idx[static_cast<size_t>(var)] - 1;
      if (q < 0 || q >= n) continue;
      for (size_t k = 0; k < m; ++k)
        if (cs.side_func[k] == f &&
            tstsum(&p->nlcjac[k * static_cast<size_t>(n) + static_cast<size_t>(q)], cs.side_sign[k] * v) != 0)
          return -1;
    }
    return 0;
  }
  const double saved_phase = p->phase, saved_f = p->f;
  p->phase = kNlpPhaseFdConJac;
  int rc = cosresv(run, x.data(), at_x.data()) == 0 ? 0 : -1;
  const double eta = fd_eta(p->cdigits);
  for (size_t q = 0; rc == 0 && q < run.model.prog_indep_idx.size(); ++q) {
    const int j = run.model.prog_indep_idx[q] - 1;
    if (j < 0 || j >= n) continue;
    const double xj = x[static_cast<size_t>(j)];
    const double h = fd_forward_step(xj, parameter_size(run, j, xj), eta, [&](double step) {
      x[static_cast<size_t>(j)] = xj + step;
      const bool good = cosresv(run, x.data(), moved.data()) == 0;
      x[static_cast<size_t>(j)] = xj;
      return good;
    });
    if (h == 0) {
      rc = -2;
      break;
    }
    for (size_t k = 0; rc == 0 && k < m; ++k) {
      double d = 0;
      if (tstsum(&d, (moved[k] - at_x[k]) / h) != 0) rc = -1;
      p->nlcjac[k * static_cast<size_t>(n) + static_cast<size_t>(j)] = d;
    }
  }
  // The program's variables back at x.
  const int r0 = cosresv(run, x.data(), at_x.data());
  p->phase = saved_phase, p->f = saved_f;
  return rc != 0 ? rc : r0 != 0 ? -1 : 0;
}

// Row `row` of the constraint matrix: a linear row, or beyond them a row of
// the nonlinear constraints' Jacobian.
int cosaget(void* work, int row, double* out) {
  const ConstraintStore& cs = *static_cast<const ConstraintStore*>(work);
  const int n = cs.n;
  std::fill(out, out + n, 0.0);
  if (row < cs.n_lin_rows) {
    if (!cs.sparse) {
      std::copy(cs.lin_coef.begin() + static_cast<std::ptrdiff_t>(row) * n,
                cs.lin_coef.begin() + static_cast<std::ptrdiff_t>(row + 1) * n, out);
    } else {
      const int from = row == 0 ? 0 : cs.lin_row_end[static_cast<size_t>(row - 1)];
      for (int e = from; e < cs.lin_row_end[static_cast<size_t>(row)]; ++e)
        out[cs.lin_col[static_cast<size_t>(e)]] = cs.lin_coef[static_cast<size_t>(e)];
    }
    return 0;
  }
  const size_t k = static_cast<size_t>(row - cs.n_lin_rows);
  if (cs.run != nullptr && k < cs.side_func.size())
    std::copy(cs.nlcjac.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(n)),
              cs.nlcjac.begin() + static_cast<std::ptrdiff_t>((k + 1) * static_cast<size_t>(n)), out);
  return 0;
}

// Reads the INEST= observations of the BY group into their bound fields,
// one after the other, and hands each one's _TYPE_ (upper case, without
// trailing blanks) to `take`.
template <class Take>
void each_inest_row(SemraRun& run, Take take) {
  xbyrwnd(run.ds_inest, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run.ds_inest);
  rq.code = kDsNext;
  while (xybyget(&rq) == 0 && rq.present) {
    std::memset(run.type_buf, ' ', sizeof run.type_buf);
    run.rhs_value = missing();
    std::fill(run.parms.begin(), run.parms.end(), missing());
    std::fill(run.progvar_values.begin(), run.progvar_values.end(), missing());
    xyvget(run.rd_inest, 0);
    std::string type = upper_type(run.type_buf);
    while (!type.empty() && type.back() == ' ') type.pop_back();
    take(type);
  }
}

// A PARMS observation gives the programming-statement variables their values.
void take_program_values(SemraRun& run) {
  for (size_t e = 0; e < run.progvar_values.size(); ++e) {
    run.progvar_current[e] = run.progvar_values[e];
    auto* s = static_cast<CmpSymbol*>(run.progvar_symbols[e]);
    if (s != nullptr && s->value != nullptr) *s->value = run.progvar_values[e];
  }
}

// INEST= rows of the group: the observations by _TYPE_.
void cosop22(SemraRun& run, ConstraintStore& cs, double* x) {
  const int n = run.model.n_par_model;
  const size_t un = static_cast<size_t>(n);
  cs.inest_rows.clear();
  cs.inest_lower = cs.stmt_bounds ? cs.stmt_lower : std::vector<double>(un, -kBig);
  cs.inest_upper = cs.stmt_bounds ? cs.stmt_upper : std::vector<double>(un, kBig);
  cs.inest_start.assign(un, missing());
  each_inest_row(run, [&](const std::string& type) {
    auto value = [&](int k) { return k < static_cast<int>(run.parms.size()) ? run.parms[static_cast<size_t>(k)] : missing(); };
    if (type == "PARMS") {
      for (int k = 0; k < n; ++k)
        if (!is_missing(value(k))) cs.inest_start[static_cast<size_t>(k)] = value(k);
      take_program_values(run);
      return;
    }
    if (type == "UPPERBD" || type == "UB" || type == "UPPER" || type == "LOWERBD" || type == "LB" || type == "LOWER") {
      const bool upper = type[0] == 'U';
      for (int k = 0; k < n; ++k) {
        const double v = value(k);
        if (is_missing(v)) continue;
        double& b = upper ? cs.inest_upper[static_cast<size_t>(k)] : cs.inest_lower[static_cast<size_t>(k)];
        b = upper ? std::min(b, v) : std::max(b, v);
      }
      return;
    }
    int kind = 2;
    if (type == "LE" || type == "<=" || type == "=<" || type == "<") kind = -1;
    if (type == "GE" || type == ">=" || type == "=>" || type == ">") kind = 1;
    if (type == "EQ" || type == "=" || type == "==") kind = 0;
    if (kind == 2) return;
    LinRow row;
    row.kind = kind;
    row.inest = true;
    row.rhs = is_missing(run.rhs_value) ? 0 : run.rhs_value;
    row.coef.assign(un, 0.0);
    int nz = 0, at = -1;
    for (int k = 0; k < n; ++k) {
      const double v = value(k);
      if (is_missing(v) || std::fabs(v) <= kTiny) continue;
      row.coef[static_cast<size_t>(k)] = v;
      ++nz, at = k;
    }
    row.extra = run.progvar_values;
    if (nz == 1) {
      row_to_bound(kind, row.coef[static_cast<size_t>(at)], row.rhs, cs.inest_lower[static_cast<size_t>(at)],
                   cs.inest_upper[static_cast<size_t>(at)]);
    } else if (nz > 1) {
      cs.inest_rows.push_back(std::move(row));
    }
  });
  int fixed = 0, sides = 0;
  cs.inest_bounds = check_bounds(run, cs.inest_lower, cs.inest_upper, &fixed, &sides);
  for (int k = 0; k < n; ++k)
    if (!is_missing(cs.inest_start[static_cast<size_t>(k)])) x[k] = cs.inest_start[static_cast<size_t>(k)];
}

// The rows of a record of the used-constraints file (read by the OUTEST=
// writer): kind, right-hand side, coefficients, extra coefficients.
void write_used(SemraRun& run, const LinRow& row) {
  if (run.uf_inest2 == nullptr) return;
  const size_t ne = run.progvar_values.size();
  std::vector<double> extra = row.inest ? row.extra : std::vector<double>(ne, missing());
  extra.resize(ne, missing());
  int rc = xcwrite(run.uf_inest2, &row.kind, sizeof row.kind);
  if (rc == 0) rc = xcwrite(run.uf_inest2, &row.rhs, sizeof row.rhs);
  if (rc == 0 && !row.coef.empty())
    rc = xcwrite(run.uf_inest2, row.coef.data(), static_cast<int>(row.coef.size() * sizeof(double)));
  if (rc == 0 && !extra.empty()) rc = xcwrite(run.uf_inest2, extra.data(), static_cast<int>(extra.size() * sizeof(double)));
  if (rc != 0) {
    xprrlog(0, rc);
    xexit(kExitUtilIo, 0);
  }
}

}  // namespace

int tstsum(double* acc, double t) {
  if (t == 0) return 0;
  if (t > 0 && *acc >= 0 && (t >= kSumLimit || t >= kSumLimit - *acc)) {
    *acc = kBig;
    return 1;
  }
  if (t < 0 && *acc <= 0 && (-t >= kSumLimit || -t >= kSumLimit + *acc)) {
    *acc = -kBig;
    return -1;
  }
  *acc += t;
  return 0;
}

int cosresv(SemraRun& run, const double* x, double* values, bool derivs) {
  const int n = run.model.n_par_model;
  std::copy(x, x + n, run.xvec.begin());
  if (run.prog_stmts) {
    const int code = cosprog(run, run.nlp != nullptr ? run.nlp->phase : -1.0, derivs);
    if (code != 0) return code;
  }
  if (values != nullptr && cosresc(run, values) != 0) {
    ++run.fit.prog_failures;
    return -2;
  }
  return 0;
}

int nlc_unmeetable(SemraRun& run, const double* x) {
  ConstraintStore& cs = store(run);
  const size_t m = cs.side_func.size();
  if (m == 0) return 0;
  // Whether each function depends on a parameter: from its derivative
  // code, or none when the statements read no parameter; unknown (taken
  // as depending) otherwise.
  auto constant = [&](int f) {
    if (run.prog_indep_list.count == 0) return true;
    const CmpDeriv& d = cs.con_deriv;
    return cs.analytic && d.depends != nullptr && f < d.n_expressions && d.depends[f] == 0;
  };
  std::vector<double> values(m);
  if (cosresv(run, x, values.data()) != 0) return 0;
  const double tol = lceps_of(run);
  int refused = 0;
  std::vector<char> named(cs.funcs.size(), 0);
  for (size_t k = 0; k < m; ++k) {
    const int f = cs.side_func[k];
    if (!constant(f) || named[static_cast<size_t>(f)]) continue;
    const bool eq = static_cast<int>(k) < cs.n_nlc_eq;
    const double c = values[k], size = std::max(std::fabs(cs.side_value[k]), std::fabs(c + cs.side_value[k]));
    const bool met = eq ? znegligible(c, size, tol) : c >= 0 || znegligible(c, size, tol);
    if (met) continue;
    named[static_cast<size_t>(f)] = 1;
    note_name(run, 487, cs.funcs[static_cast<size_t>(f)].name);
    ++refused;
  }
  return refused;
}

void cosop21(SemraRun& run) {
  ConstraintStore& cs = store(run);
  if (cs.stmt_done) return;
  cs.stmt_done = true;
  const int n = run.model.n_par_model;
  const size_t un = static_cast<size_t>(n);
  cs.stmt_lower.assign(un, -kBig);
  cs.stmt_upper.assign(un, kBig);
  std::vector<std::pair<Clause, int>> nlc_items;
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (is_keyword(s, "NLINCON ", "NLC     ")) {
      const int mode = stmt_flag(s, 1) ? 2 : stmt_flag(s, 2) ? 3 : 1;  // EVERYOBS, SUMOBS
      for (Clause& c : clauses(s)) nlc_items.emplace_back(std::move(c), mode);
    }
  // NLINCON names: parameters become bounds, variables of the programming
  // statements constraint functions.
  for (const auto& [c, mode] : nlc_items)
    for (const std::string& nm : c.names) {
      if (parm_index(run, nm) >= 0) continue;
      if (std::any_of(cs.funcs.begin(), cs.funcs.end(), [&](const NlcFunc& f) { return same_name(f.name, nm); }))
        continue;
      CmpSymbol* sym = run.prog_stmts ? cmpsyms(nm.data(), static_cast<int>(nm.size()), run.compiler) : nullptr;
      if (sym == nullptr) {
        note_name(run, 481, nm);
        run.raise(2000);
        continue;
      }
      if ((sym->flags & kCmpAssigned) == 0) {
        note_name(run, 482, nm);
        run.raise(2000);
        continue;
      }
      if (sym->type != 'n') {
        note_name(run, 484, nm);
        run.raise(2000);
        xexit(run.rc, 0);
      }
      NlcFunc f;
      f.sym = sym;
      f.name = nm;
      f.mode = mode;
      cs.funcs.push_back(f);
    }
  if (run.rc > 999) xexit(run.rc, 0);
  if (!cs.funcs.empty()) dnlicon(run, cs, nlc_items);
  // The derivatives of the functions with respect to the parameters the
  // statements read.
  if (!cs.funcs.empty() && !run.fdcode && run.prog_indep_list.count > 0) {
    cmplsta(&cs.con_list, static_cast<int>(cs.funcs.size()), run.compiler);
    for (const NlcFunc& f : cs.funcs) cmplst(&cs.con_list, f.sym, run.compiler);
    // The code is made again with the derivative code of the functions.
    cs.analytic = cs.con_list.count == static_cast<int>(cs.funcs.size()) &&
                  cmpder(&cs.con_deriv, &cs.con_list, &run.prog_indep_list, 101, 101, 0, 0, run.compiler) == 0 &&
                  cmpgen(run.compiler) == 0;
  }
  if (run.rc > 999) xexit(run.rc, 0);
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (is_keyword(s, "LINCON  ")) dlincon(run, cs, s);
  if (run.rc > 999) xexit(run.rc, 0);
  auto tighten = [&](const Clause& c, bool report) {
    for (const std::string& nm : c.names) {
      const int k = parm_index(run, nm);
      if (k < 0) {
        if (report) note_name(run, 476, nm);
        continue;
      }
      cs.stmt_lower[static_cast<size_t>(k)] = std::max(cs.stmt_lower[static_cast<size_t>(k)], c.lo);
      cs.stmt_upper[static_cast<size_t>(k)] = std::min(cs.stmt_upper[static_cast<size_t>(k)], c.hi);
    }
  };
  for (const auto& item : nlc_items) tighten(item.first, false);
  for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next)
    if (is_keyword(s, "BOUNDS  ", "BOUND   "))
      for (const Clause& c : clauses(s)) tighten(c, true);
  // A lower bound above the upper one is set to it, and said so (once
  // per run, before any group uses the bounds).
  for (int k = 0; k < n; ++k) {
    double& lo = cs.stmt_lower[static_cast<size_t>(k)];
    const double hi = cs.stmt_upper[static_cast<size_t>(k)];
    if (!(lo > hi)) continue;
    const std::string nm = parm_text(run.parm_names[static_cast<size_t>(k)]);
    xpmlog(kSet, 475, static_cast<int>(nm.size()), nm.data(), hi, lo);
    note_text(run, otbmsgs(kSet, 475, static_cast<int>(nm.size()), nm.data(), hi, lo));
    lo = hi;
  }
  int fixed = 0, sides = 0;
  cs.stmt_bounds = check_bounds(run, cs.stmt_lower, cs.stmt_upper, &fixed, &sides);
}

void inest_program_values(SemraRun& run) {
  if (run.progvar_symbols.empty() || run.ds_inest == nullptr || run.rd_inest == nullptr) return;
  each_inest_row(run, [&](const std::string& type) {
    if (type == "PARMS") take_program_values(run);
  });
}

void getncon(SemraRun& run, double* x) {
  cosop21(run);
  ConstraintStore& cs = store(run);
  cs.inest_rows.clear();
  cs.inest_bounds = false;
  if (run.inest_given && run.ds_inest != nullptr && run.rd_inest != nullptr) cosop22(run, cs, x);
  if (run.rc > 999) xexit(run.rc, 0);
  const int n = run.model.n_par_model;
  cs.n_lin_rows = static_cast<int>(cs.stmt_rows.size() + cs.inest_rows.size());
  cs.n_lin_eq = 0;
  cs.n_lin_nonzeros = 0;
  for (const auto* rows : {&cs.stmt_rows, &cs.inest_rows})
    for (const LinRow& r : *rows) {
      cs.n_lin_eq += r.kind == 0 ? 1 : 0;
      for (double c : r.coef) cs.n_lin_nonzeros += std::fabs(c) > kTiny ? 1 : 0;
    }
  // Sparse storage when it takes at most 90 percent of the dense one.
  cs.sparse = false;
  if (cs.n_lin_rows > 0) {
    const double S = 8.0 * n + 4.0 * (cs.n_lin_rows + 3.0 * cs.n_lin_nonzeros);
    const double D = 8.0 * n * cs.n_lin_rows;
    if (S <= 0.9 * D) {
      cs.sparse = true;
      xpmlog(kSet, 437, S, D);
    }
  }
}

void cosop23(SemraRun& run, NlpProblem& p, double* lower, double* upper) {
  ConstraintStore& cs = store(run);
  const int n = run.model.n_par_model;
  const size_t un = static_cast<size_t>(n);
  cs.n = n;
  cs.run = &run;
  // Nonlinear sides: equalities (EVERYOBS first), then inequality sides
  // (EVERYOBS first), lower side before upper side.
  cs.side_func.clear();
  cs.side_sign.clear();
  cs.side_value.clear();
  cs.side_names.clear();
  auto side = [&](int f, int sign, double v, const char* suffix) {
    cs.side_func.push_back(f);
    cs.side_sign.push_back(static_cast<int16_t>(sign));
    cs.side_value.push_back(v);
    std::string nm = cs.funcs[static_cast<size_t>(f)].name;
    while (!nm.empty() && nm.back() == ' ') nm.pop_back();
    if (suffix != nullptr) nm = nm.substr(0, std::min<size_t>(nm.size(), 30)) + suffix;
    cs.side_names.push_back(parm_entry(nm));
  };
  const int nf = static_cast<int>(cs.funcs.size());
  for (int pass = 0; pass < 2; ++pass)
    for (int f = 0; f < nf; ++f) {
      const NlcFunc& fn = cs.funcs[static_cast<size_t>(f)];
      if ((fn.mode == 2) != (pass == 0)) continue;
      if (fn.type > 0 && fn.type % 2 == 0) side(f, 1, fn.lo, nullptr);
    }
  const int n_eq = static_cast<int>(cs.side_func.size());
  for (int pass = 0; pass < 2; ++pass)
    for (int f = 0; f < nf; ++f) {
      const NlcFunc& fn = cs.funcs[static_cast<size_t>(f)];
      if ((fn.mode == 2) != (pass == 0) || (fn.type > 0 && fn.type % 2 == 0)) continue;
      const bool two = fn.type % 2 == 0;
      if (fn.type > 0 || two) side(f, 1, fn.lo, "_G");
      if (fn.type < 0) side(f, -1, fn.hi, "_L");
    }
  if (n_eq != cs.n_nlc_eq || static_cast<int>(cs.side_func.size()) != cs.n_nlc_sides) xexit(kExitInternal, 0);
  const size_t m = cs.side_func.size();
  // Linear rows: equalities of LINCON, then of INEST=; inequalities of
  // LINCON, then of INEST=, an at-most row with its signs changed.
  if (run.uf_inest2 != nullptr && xcpoint(run.uf_inest2, 0) != 0) xexit(kExitUtilIo, 0);
  cs.lin_coef.clear();
  cs.lin_rhs.clear();
  cs.lin_col.clear();
  cs.lin_row_end.clear();
  cs.used.clear();
  bool adjusted = false;
  for (int eq = 1; eq >= 0; --eq)
    for (const auto* rows : {&cs.stmt_rows, &cs.inest_rows})
      for (const LinRow& r : *rows) {
        if ((r.kind == 0) != (eq == 1)) continue;
        write_used(run, r);
        cs.used.push_back(&r);
        double rhs = r.rhs;
        if (r.inest) {
          double sum = 0;
          for (size_t e = 0; e < r.extra.size() && e < run.progvar_current.size(); ++e) {
            const double a = r.extra[e], v = run.progvar_current[e];
            if (!is_missing(a) && !is_missing(v) && a != 0 && v != 0) sum += a * v;
          }
          if (sum != 0) adjusted = true;
          rhs -= sum;
        }
        const double sign = r.kind < 0 ? -1 : 1;
        cs.lin_rhs.push_back(sign * rhs);
        for (int k = 0; k < n; ++k) {
          const double c = sign * r.coef[static_cast<size_t>(k)];
          if (!cs.sparse) {
            cs.lin_coef.push_back(c);
          } else if (std::fabs(c) > kTiny) {
            cs.lin_coef.push_back(c);
            cs.lin_col.push_back(k);
          }
        }
        if (cs.sparse) cs.lin_row_end.push_back(static_cast<int32_t>(cs.lin_col.size()));
      }
  if (adjusted) xpmlog(kSet, 485);
  if (static_cast<int>(cs.lin_rhs.size()) != cs.n_lin_rows ||
      (cs.sparse && static_cast<int>(cs.lin_col.size()) != cs.n_lin_nonzeros))
    xexit(kExitInternal, 0);
  // Bounds.
  std::vector<double> lo(un, -kBig), hi(un, kBig);
  if (cs.inest_bounds) {
    lo = cs.inest_lower, hi = cs.inest_upper;
  } else if (cs.stmt_bounds) {
    lo = cs.stmt_lower, hi = cs.stmt_upper;
  }
  for (int k = 0; k < n; ++k)
    if (lo[static_cast<size_t>(k)] > hi[static_cast<size_t>(k)]) {
      const std::string nm = parm_text(run.parm_names[static_cast<size_t>(k)]);
      xpmlog(kSet, 475, static_cast<int>(nm.size()), nm.data(), hi[static_cast<size_t>(k)], lo[static_cast<size_t>(k)]);
      note_text(run, otbmsgs(kSet, 475, static_cast<int>(nm.size()), nm.data(), hi[static_cast<size_t>(k)],
                             lo[static_cast<size_t>(k)]));
    }
  p.bounds = check_bounds(run, lo, hi, &cs.n_fixed, &cs.n_bound_sides) ? 1 : 0;
  std::copy(lo.begin(), lo.end(), lower);
  std::copy(hi.begin(), hi.end(), upper);
  // The optimizer's record.
  cs.lin_row.assign(un + 1, 0.0);
  const size_t ncon = static_cast<size_t>(cs.n_lin_rows) + m + un + 1;
  cs.actlist.assign(ncon, 0);
  cs.lagmult.assign(ncon, 0.0);
  p.actlist = cs.actlist.data();
  p.lagmult = cs.lagmult.data();
  p.lincon = cs.n_lin_rows > 0 ? 1 : 0;
  p.nlc = cs.n_lin_rows;
  p.nlceq = cs.n_lin_eq;
  p.lcrowfn = cs.n_lin_rows > 0 || m > 0 ? &cosaget : nullptr;
  p.lswork = &cs;
  cs.lin_rhs.push_back(0);
  p.lcrhs = cs.lin_rhs.data();
  p.lcrow = cs.lin_row.data();
  p.nlcon = m > 0 ? 1 : 0;
  p.nnlc = static_cast<int32_t>(m);
  cs.gradlag.assign(m > 0 ? un + 1 : 0, 0.0);
  p.gradlag = m > 0 ? cs.gradlag.data() : nullptr;
  p.nnlceq = n_eq;
  if (m > 0) {
    cs.nlcval.assign(m, 0.0);
    cs.nlcjac.assign(m * un + 1, 0.0);
    p.nlcval = cs.nlcval.data();
    p.nlcjac = cs.nlcjac.data();
    p.confn = &cosconf;
    p.conjacfn = &cosjnlc;
    p.connames = cs.side_names.data();
    p.ncbound = cs.side_value.data();
    p.ncsign = cs.side_sign.data();
  }
}

}  // namespace qor::semra

namespace qor::semra {

void cosldc(SemraRun& run, NlpProblem& p) {
  ConstraintStore& cs = store(run);
  if (p.lincon == 0 || p.nlc == 0) return;
  const int before = p.nlc, n = cs.n;
  std::vector<std::vector<double>> rows(static_cast<size_t>(before), std::vector<double>(static_cast<size_t>(n)));
  for (int i = 0; i < before; ++i) cosaget(&cs, i, rows[static_cast<size_t>(i)].data());
  znlpldc(&p, 1, cs.sparse ? 1 : 0, cs.sparse ? cs.lin_col.data() : nullptr,
          cs.sparse ? cs.lin_row_end.data() : nullptr, cs.lin_coef.data());
  cs.n_lin_rows = p.nlc;
  cs.n_lin_eq = p.nlceq;
  if (p.nlc == 0) p.lincon = 0;
  if (p.nlc == before || run.uf_inest2 == nullptr) return;
  // The rows kept keep their order: the file of the rows used (read by the
  // OUTEST= writer) is written again with those rows only.
  if (xcpoint(run.uf_inest2, 0) != 0) xexit(kExitUtilIo, 0);
  std::vector<double> kept(static_cast<size_t>(n));
  int i = 0;
  for (int k = 0; k < p.nlc; ++k) {
    cosaget(&cs, k, kept.data());
    while (i < before && rows[static_cast<size_t>(i)] != kept) ++i;
    if (i == before) xexit(kExitInternal, 0);
    write_used(run, *cs.used[static_cast<size_t>(i++)]);
  }
}

}  // namespace qor::semra
