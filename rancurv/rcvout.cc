#include "rancurv/rcvout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/zmx.h"
#include "classlib/zprbf.h"
#include "classlib/zsweepr.h"
#include "frame/dsappend.h"
#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/slotlists.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "numeric/zchol.h"
#include "numeric/zreltol.h"
#include "rancurv/rcvmain.h"
#include "rancurv/rcvopt.h"

namespace qor::rancurv {
namespace {

constexpr int kSet = 503;
constexpr int kProcSlotId = 80;

bool given(const ParsedStatement* s, int k) { return s != nullptr && s->slots[k].state != 0; }

double option(const ParsedStatement* s, int k, double dflt) { return given(s, k) ? slot_number(s->slots[k]) : dflt; }

bool is(const ParsedStatement* s, const char* keyword) {
  const size_t n = std::strlen(keyword);
  return std::strncmp(s->keyword, keyword, n) == 0 && (n == 8 || s->keyword[n] == ' ' || s->keyword[n] == '\0');
}

std::string label_of(const ParsedStatement* s) {
  const OptionSlot& l = s->slots[4];
  if (l.list == nullptr || slot_count(l) <= 0) return {};
  return std::string(static_cast<const char*>(l.list), static_cast<size_t>(slot_count(l)));
}

// A value the program left in a cell: missing when the program could not
// compute it (a missing value, or a NaN or infinity of its derivative
// code, as 0 times the infinite derivative of sqrt at 0 gives).
double cell_value(const double* c) {
  if (c == nullptr) return 0.0;
  return qor_is_missing(*c) || !std::isfinite(*c) ? qor_missing_value() : *c;
}

const RcvExpr* find_expr(const RcvModel& m, const std::string& name) {
  for (const RcvExpr& x : m.exprs())
    if (x.name == name) return &x;
  return nullptr;
}

// A blank-padded text cell of a table.
void set_text(std::vector<char>& cell, const std::string& text) {
  std::fill(cell.begin(), cell.end(), ' ');
  std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
  cell.back() = '\0';
}

// The gradient g (n entries) of an expression; false when a derivative is
// missing.
bool gradient(const RcvExpr& x, double* g, size_t n) {
  std::fill(g, g + n, 0.0);
  for (size_t j = 0; j < x.d.size() && j < n; ++j) {
    g[j] = cell_value(x.d[j]);
    if (qor_is_missing(g[j])) return false;
  }
  return true;
}

// The program at the estimates with every random effect 0 on the group's
// first record (data in the expressions take its values).
bool run_at_estimates(RcvModel& m) {
  std::fill(m.effects(), m.effects() + m.q(), 0.0);
  m.start_pass();
  return m.columns().nobs() > 0 && m.run(0, true) < kCmpRunStop;
}

// The packed G C G' of k gradient rows of n (C packed of order n).
std::vector<double> congruence(const std::vector<double>& g, int k, int n, const std::vector<double>& c) {
  std::vector<double> v(static_cast<size_t>(k) * (k + 1) / 2, 0.0), cg(static_cast<size_t>(n));
  for (int b = 0; b < k; ++b) {
    zmxvs(g.data() + static_cast<size_t>(b) * n, c.data(), cg.data(), 1, n);
    for (int a = b; a < k; ++a) {
      double t = 0;
      for (int i = 0; i < n; ++i) t += g[static_cast<size_t>(a) * n + i] * cg[static_cast<size_t>(i)];
      v[static_cast<size_t>(zisub(a, b))] = t;
    }
  }
  return v;
}

// Defines one variable of an output data set: type 1 numeric, 2 character.
void putd(void* wl, const std::string& name, int type, int length, const char* label, void* buffer) {
  HostVarDescriptor d{};
  xvnamei(&d);
  d.name = name.c_str();
  d.name_length = static_cast<int16_t>(name.size());
  d.type = static_cast<uint8_t>(type);
  d.length = length;
  d.label = label;
  d.label_length = static_cast<int16_t>(std::strlen(label));
  const int rc = xvputd(wl, &d, 0, buffer, 0, 0, 0);
  if (rc < 0) qor_service_failed(rc);
}

// The statistics columns of a table, bound to a statistics row (Estimate,
// StandardError, DF, Alpha, tValue, Probt, Lower, Upper).
void stat_columns(void* t, double* row) {
  lmfotb::double_column(t, "StandardError", &row[1]);
  lmfotb::double_column(t, "DF", &row[2]);
  lmfotb::double_column(t, "tValue", &row[4]);
  lmfotb::double_column(t, "Probt", &row[5]);
  lmfotb::double_column(t, "Alpha", &row[3]);
  lmfotb::double_column(t, "Lower", &row[6]);
  lmfotb::double_column(t, "Upper", &row[7]);
}

// The statistics variables shared by the output data sets.
void put_stats(void* wl, double* row) {
  putd(wl, "StdErrPred", 1, 8, "Standard Error of Prediction", &row[1]);
  putd(wl, "DF", 1, 8, "Degrees of Freedom", &row[2]);
  putd(wl, "tValue", 1, 8, "t Value", &row[4]);
  putd(wl, "Probt", 1, 8, "Pr > |t|", &row[5]);
  putd(wl, "Alpha", 1, 8, "Alpha", &row[3]);
  putd(wl, "Lower", 1, 8, "Lower Confidence Limit", &row[6]);
  putd(wl, "Upper", 1, 8, "Upper Confidence Limit", &row[7]);
}

// A standard error from the variance v of an estimate: missing when v is
// negative or missing; where v is negligible against `size` (SINGVAR
// relative to it), 0 when zero_small, else missing. The size is the
// variance the estimate would have without cancellation (abs_form), so
// that neither the units nor the origin of the estimate decide (a
// prediction near 1e6 with a standard error of 0.1 keeps it).
double stderr_of(double v, double size, double singvar, bool zero_small) {
  if (qor_is_missing(v) || v < 0) return qor_missing_value();
  if (!znegligible(v, size, singvar)) return std::sqrt(v);
  return zero_small ? 0.0 : qor_missing_value();
}

// sum_ij |g_i| |S_ij| |g_j| for a packed symmetric S of order n: the size
// of the variance g'Sg that rounding in its cancellation is judged against.
double abs_form(const double* g, const double* s, int n) {
  double t = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) t += std::fabs(g[i]) * std::fabs(s[zisub(i, j)]) * std::fabs(g[j]);
  return t;
}

}  // namespace

void rcv_register_expressions(const ParsedStatement* proc, RcvModel& m) {
  // The ID statement's variables are kept even where nothing else reads
  // them.
  if (proc != nullptr)
    for (const std::string& id : slot_names(proc->slots[kProcSlotId]))
      if (CmpSymbol* sym = cmpsyms(id.c_str(), static_cast<int>(id.size()), m.program_cell())) sym->flags |= kCmpWanted;
  for (const ParsedStatement* s = proc != nullptr ? proc->next : nullptr; s != nullptr; s = s->next) {
    const bool pred = is(s, "PREDICT");
    if (!pred && !is(s, "CONTRAST") && !is(s, "ESTIMATE")) continue;
    for (const std::string& name : slot_names(s->slots[2])) {
      RcvExpr x;
      x.name = name;
      x.by_effects = pred;
      m.exprs().push_back(x);
    }
  }
}

void rcv_named_column(void* t, const std::string& name, double* cell) {
  OtbArgument c[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt(name.c_str(), -1)),
                     lmfotb::handle(296, otbtxt(name.c_str(), -1)), otb_address(285, kOtbCell, cell)};
  qor_otb_call(t, kOtbColumn, 4, c);
}

void rcv_matrix_table(RcvOut& o, int kind, const std::vector<double>& a) {
  static const char* kNames[] = {"StartingHessian", "Hessian", "CovMatParmEst", "CorrMatParmEst"};
  const char* const* kName = kNames + 1;
  const int n = static_cast<int>(o.parms.size());
  if (a.size() < static_cast<size_t>(n) * (n + 1) / 2) return;
  size_t width = 1;
  for (const auto& p : o.parms) width = std::max(width, p.size());
  std::vector<char> name(width + 1, ' ');
  std::vector<double> row(static_cast<size_t>(n));
  int32_t rowno = 0;
  void* t = lmfotb::create_table(o.manager, kName[kind], otbmsg(kSet, 276 + kind));
  lmfotb::int_column(t, "Row", &rowno);
  lmfotb::text_column(t, "Parameter", name.data(), static_cast<int>(width));
  for (int j = 0; j < n; ++j) rcv_named_column(t, o.parms[static_cast<size_t>(j)], &row[static_cast<size_t>(j)]);
  const std::string templ = std::string("Zoru.RCV.") + kName[kind];
  void* opened = lmfotb::open_table(o.manager, t, templ.c_str());
  auto at = [&](int i, int j) { return a[static_cast<size_t>(zisub(i, j))]; };
  // A variance below SINGVAR relative to its parameter's scale squared
  // (the estimate's own units) leaves its covariances and correlations
  // missing.
  auto usable = [&](int i) {
    const double x = static_cast<size_t>(i) < o.scales.size() ? o.scales[static_cast<size_t>(i)] : 0.0;
    return at(i, i) > 0 && !znegligible(at(i, i), x * x, o.singvar);
  };
  for (int i = 0; i < n; ++i) {
    rowno = i + 1;
    set_text(name, o.parms[static_cast<size_t>(i)]);
    for (int j = 0; j < n; ++j) {
      const double di = at(i, i), dj = at(j, j);
      double v = at(i, j);
      if (kind == 1) {
        if (!(usable(i) && usable(j))) v = qor_missing_value();
      } else if (kind == 2) {
        if (i == j) v = 1;
        else if (usable(i) && usable(j)) v = std::clamp(v / std::sqrt(di) / std::sqrt(dj), -1.0, 1.0);
        else v = qor_missing_value();
      }
      row[static_cast<size_t>(j)] = v;
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(o.manager, t, opened);
}

void rcv_parameter_table(RcvOut& o, bool start, const std::vector<double>& x, const std::vector<double>& grad,
                         const std::vector<double>* se, const std::vector<int>& active) {
  constexpr double kHuge = 1.7976931348623157e308;
  const size_t n = o.parms.size();
  size_t width = 1;
  for (const auto& p : o.parms) width = std::max(width, p.size());
  std::vector<char> name(width + 1, ' ');
  double row[8] = {}, g = 0, lbc = 0, ubc = 0;
  char bc[13] = {};
  // Bound columns: the bounds of the starting values, the active bounds of
  // the estimates when there are any.
  const bool bounds = !o.lower.empty() && o.lower.size() == n;
  bool any_active = false;
  for (int a : active) any_active = any_active || a != 0;
  void* t = lmfotb::create_table(o.manager, start ? "StartingValues" : "ParameterEstimates", otbmsg(kSet, start ? 102 : 103));
  lmfotb::text_column(t, "Parameter", name.data(), static_cast<int>(width));
  lmfotb::double_column(t, "Estimate", &row[0]);
  if (se != nullptr) stat_columns(t, row);
  lmfotb::double_column(t, "Gradient", &g);
  if (bounds && start) {
    lmfotb::double_column(t, "LowerBC", &lbc);
    lmfotb::double_column(t, "UpperBC", &ubc);
  } else if (bounds && any_active) {
    lmfotb::text_column(t, "ActiveBC", bc, 12);
  }
  void* opened = lmfotb::open_table(o.manager, t, start ? "Zoru.RCV.StartingValues" : "Zoru.RCV.ParameterEstimates");
  const double sing = std::sqrt(o.singvar);
  for (size_t i = 0; i < n; ++i) {
    set_text(name, o.parms[i]);
    row[0] = x[i];
    const int a = i < active.size() ? active[i] : 0;
    if (se != nullptr) {
      // Standard errors below the square root of SINGVAR relative to the
      // parameter's scale show as 0; a parameter at a bound has none.
      const double s = (*se)[i], scale = i < o.scales.size() ? o.scales[i] : x[i];
      row[1] = a != 0 || qor_is_missing(s) || s < 0 ? qor_missing_value() : znegligible(s, scale, sing) ? 0.0 : s;
      row[2] = o.df;
      row[3] = o.alpha;
      rcv_tvalue(row);
    }
    g = grad[i];
    if (bounds) {
      lbc = o.lower[i] > -kHuge ? o.lower[i] : qor_missing_value();
      ubc = o.upper[i] < kHuge ? o.upper[i] : qor_missing_value();
      std::memset(bc, ' ', 12);
      bc[12] = '\0';
      if (a != 0) {
        char text[64];
        zmsgsav(kSet, a == 2 ? 284 : a == 1 ? 285 : a == -1 ? 286 : 287, text, -static_cast<int>(sizeof text));
        std::memcpy(bc, text, std::min<size_t>(12, std::strlen(text)));
      }
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(o.manager, t, opened);
}

void rcv_starting_values(RcvOut& o, RcvModel& m, RcvLike& like, double f0, bool hess) {
  const int n = m.nparm();
  const std::vector<double> x(m.parms(), m.parms() + n);
  std::vector<double> g(static_cast<size_t>(n), qor_missing_value()), unit;
  // The difference steps relative to the parameters' units.
  if (!like.analytic() || hess) rcv_units(like, m, x.data(), o.lower, o.upper, false, &unit);
  const double* u = unit.empty() ? nullptr : unit.data();
  if (!rcv_gradient(like, m, g.data(), o.lower, o.upper, false, nullptr, u)) std::fill(g.begin(), g.end(), qor_missing_value());
  rcv_parameter_table(o, true, x, g, nullptr, {});
  if (!hess) return;
  std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2);
  if (rcv_hessian(like, m, x.data(), f0, h.data(), o.lower, o.upper, o.diahes, u)) rcv_matrix_table(o, -1, h);
  std::copy(x.begin(), x.end(), m.parms());
}

int rcv_contrasts(RcvOut& o, RcvModel& m, const std::vector<double>& cov) {
  const int n = m.nparm();
  if (!run_at_estimates(m)) {
    xpmlog(kSet, 73);
    return 1;
  }
  struct Row {
    std::string label;
    double numdf, dendf, f, p;
  };
  std::vector<Row> rows;
  size_t width = 1;
  for (const ParsedStatement* s = o.proc->next; s != nullptr; s = s->next) {
    if (!is(s, "CONTRAST")) continue;
    const auto names = slot_names(s->slots[2]);
    const int k = static_cast<int>(names.size());
    std::vector<double> g(static_cast<size_t>(k) * n, 0.0), val(static_cast<size_t>(k), 0.0);
    for (int r = 0; r < k; ++r) {
      const RcvExpr* x = find_expr(m, names[static_cast<size_t>(r)]);
      if (x == nullptr || x->cell == nullptr) continue;
      val[static_cast<size_t>(r)] = cell_value(x->cell);
      // A row whose derivative is missing takes no part in the test.
      double* gr = g.data() + static_cast<size_t>(r) * n;
      if (!gradient(*x, gr, static_cast<size_t>(n)) || qor_is_missing(val[static_cast<size_t>(r)])) {
        std::fill(gr, gr + n, 0.0);
        val[static_cast<size_t>(r)] = 0;
      }
    }
    std::vector<double> v = congruence(g, k, n, cov), work(static_cast<size_t>(k));
    std::vector<char> status(static_cast<size_t>(k), '0');
    double numdf = 0;
    for (int i = 0; i < k; ++i) {
      const double d = std::fabs(v[static_cast<size_t>(zisub(i, i))]);
      const double tol = d > 1.491668147e-154 ? o.singsweep * d : o.singsweep;
      if (zlevswp(v.data(), i, k, status.data(), work.data(), tol, nullptr) == 1) numdf += 1;
    }
    double f = k > 0 ? zmxq1(val.data(), v.data(), k, 1) : 0;
    if (numdf != 0) f /= numdf;
    const double dendf = option(s, 6, o.df);
    const double p = zprbf(f, numdf, dendf);
    Row row{label_of(s), numdf, dendf, f, p == -1 ? qor_missing_value() : p};
    width = std::max(width, row.label.size());
    rows.push_back(row);
  }
  std::vector<char> label(width + 1, ' ');
  double numdf = 0, dendf = 0, f = 0, p = 0;
  void* t = lmfotb::create_table(o.manager, "Contrasts", otbmsg(kSet, 279));
  lmfotb::text_column(t, "Label", label.data(), static_cast<int>(width));
  lmfotb::double_column(t, "NumDF", &numdf);
  lmfotb::double_column(t, "DenDF", &dendf);
  lmfotb::double_column(t, "FValue", &f);
  lmfotb::double_column(t, "ProbF", &p);
  void* opened = lmfotb::open_table(o.manager, t, "Zoru.RCV.Contrasts");
  for (const Row& r : rows) {
    set_text(label, r.label);
    numdf = r.numdf, dendf = r.dendf, f = r.f, p = r.p;
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(o.manager, t, opened);
  return 0;
}

int rcv_estimates(RcvOut& o, RcvModel& m, const std::vector<double>& cov) {
  const int n = m.nparm();
  if (!run_at_estimates(m)) {
    xpmlog(kSet, 73);
    return 1;
  }
  std::vector<const ParsedStatement*> stmts;
  for (const ParsedStatement* s = o.proc->next; s != nullptr; s = s->next)
    if (is(s, "ESTIMATE")) stmts.push_back(s);
  const int k = static_cast<int>(stmts.size());
  std::vector<double> g(static_cast<size_t>(k) * n, 0.0), val(static_cast<size_t>(k), qor_missing_value());
  size_t width = 1;
  for (int i = 0; i < k; ++i) {
    width = std::max(width, label_of(stmts[static_cast<size_t>(i)]).size());
    const auto names = slot_names(stmts[static_cast<size_t>(i)]->slots[2]);
    const RcvExpr* x = names.empty() ? nullptr : find_expr(m, names[0]);
    if (x == nullptr || x->cell == nullptr) continue;
    val[static_cast<size_t>(i)] = cell_value(x->cell);
    // No standard error for a value that is missing (its derivatives may
    // still exist, as for the logarithm of a negative number).
    double* gr = g.data() + static_cast<size_t>(i) * n;  // empty without parameters
    if (!gradient(*x, gr, static_cast<size_t>(n)) || qor_is_missing(val[static_cast<size_t>(i)]))
      std::fill(gr, gr + n, 0.0);
  }
  const std::vector<double> v = congruence(g, k, n, cov);
  auto var = [&](int i) {
    const double d = v[static_cast<size_t>(zisub(i, i))];
    return d > 0 ? d : qor_missing_value();
  };
  auto size = [&](int i) { return n > 0 ? abs_form(g.data() + static_cast<size_t>(i) * n, cov.data(), n) : 0.0; };
  std::vector<char> label(width + 1, ' ');
  double row[8] = {};
  {
    void* t = lmfotb::create_table(o.manager, "AdditionalEstimates", otbmsg(kSet, 280));
    lmfotb::text_column(t, "Label", label.data(), static_cast<int>(width));
    lmfotb::double_column(t, "Estimate", &row[0]);
    stat_columns(t, row);
    void* opened = lmfotb::open_table(o.manager, t, "Zoru.RCV.AdditionalEstimates");
    for (int i = 0; i < k; ++i) {
      const ParsedStatement* s = stmts[static_cast<size_t>(i)];
      set_text(label, label_of(s));
      row[0] = val[static_cast<size_t>(i)];
      // A missing derivative leaves a zero gradient row: variance 0, no
      // standard error.
      row[1] = stderr_of(var(i), size(i), o.singvar, false);
      row[2] = option(s, 6, o.df);
      row[3] = option(s, 5, o.alpha);
      rcv_tvalue(row);
      lmfotb::emit_row(t);
    }
    lmfotb::close_table(o.manager, t, opened);
  }
  // The matrices over the estimates: covariances, correlations, and the
  // derivatives by the parameters.
  for (int kind = 0; kind < 3; ++kind) {
    if (!(kind == 0 ? o.ecov : kind == 1 ? o.ecorr : o.eder)) continue;
    static const char* kName[] = {"CovMatAddEst", "CorrMatAddEst", "DerAddEst"};
    const int cols = kind == 2 ? n : k;
    std::vector<double> cells(static_cast<size_t>(cols));
    std::vector<std::string> names;
    int32_t rowno = 0;
    void* t = lmfotb::create_table(o.manager, kName[kind], otbmsg(kSet, 281 + kind));
    lmfotb::int_column(t, "Row", &rowno);
    lmfotb::text_column(t, "Label", label.data(), static_cast<int>(width));
    for (int j = 0; j < cols; ++j)
      names.push_back(kind == 0 ? "Cov" + std::to_string(j + 1)
                                : kind == 1 ? "Corr" + std::to_string(j + 1) : "Der " + o.parms[static_cast<size_t>(j)]);
    for (int j = 0; j < cols; ++j) rcv_named_column(t, names[static_cast<size_t>(j)], &cells[static_cast<size_t>(j)]);
    const std::string templ = std::string("Zoru.RCV.") + kName[kind];
    void* opened = lmfotb::open_table(o.manager, t, templ.c_str());
    for (int i = 0; i < k; ++i) {
      rowno = i + 1;
      set_text(label, label_of(stmts[static_cast<size_t>(i)]));
      for (int j = 0; j < cols; ++j) {
        double c = 0;
        if (kind == 0) {
          c = v[static_cast<size_t>(zisub(i, j))];
        } else if (kind == 1) {
          const double vi = var(i), vj = var(j);
          if (i == j) c = 1;
          else if (qor_is_missing(vi) || qor_is_missing(vj)) c = qor_missing_value();
          else c = std::clamp(v[static_cast<size_t>(zisub(i, j))] / std::sqrt(vi) / std::sqrt(vj), -1.0, 1.0);
        } else {
          c = g[static_cast<size_t>(i) * n + j];
        }
        cells[static_cast<size_t>(j)] = c;
      }
      lmfotb::emit_row(t);
    }
    lmfotb::close_table(o.manager, t, opened);
  }
  return 0;
}

namespace {

// The first-order method's solution for subject s: the model linearized
// in the random effects about their mean mu, y ~ f + Z (u - mu) + e with
// residual variances v, gives u = mu + G Z' V^-1 (y - f) with the
// covariance G - G Z' V^-1 Z G, V = Z G Z' + diag(v). No inverse of G is
// taken, so that a singular or zero G (and an indefinite one, which the
// method allows) serves as long as V is positive definite, and the
// solution is smooth in G through 0. The solution is left in m.effects(),
// its covariance in v (packed), G in gcov.
bool posterior_first_order(RcvModel& m, RcvLike& like, int s, double* v, double* gcov) {
  const int q = m.q();
  double* u = m.effects();
  std::fill(u, u + q, 0.0);
  const auto& rec = like.records();
  int code = 0;
  const int first = rec[static_cast<size_t>(like.subject_begin(s))];
  like.subject_runs(s);
  if (!like.run_to(first, false)) return false;
  m.loglik(first, nullptr, nullptr, &code);
  if (code >= kCmpRunStop || m.random_missing()) return false;
  double mean[8];
  m.random_values(mean, gcov);
  std::copy(mean, mean + q, u);
  const int a = like.subject_begin(s), k = like.subject_begin(s + 1) - a;
  std::vector<double> z(static_cast<size_t>(k * q)), r(static_cast<size_t>(k)), var(static_cast<size_t>(k));
  like.subject_runs(s);
  for (int i = 0; i < k; ++i) {
    double y = 0, f = 0;
    const int ri = rec[static_cast<size_t>(a + i)];
    if (!like.run_to(ri, true)) return false;
    if (!m.first_order(ri, &y, &f, &var[static_cast<size_t>(i)], &z[static_cast<size_t>(i * q)]) ||
        !rcv_var_usable(var[static_cast<size_t>(i)], m.var_min()))
      return false;
    r[static_cast<size_t>(i)] = y - f;
  }
  // V = R R'; Y = R^-1 Z (column by column), t = R^-1 r.
  std::vector<double> V(static_cast<size_t>(k) * (k + 1) / 2), Y(static_cast<size_t>(k * q)), col(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double t = i == j ? var[static_cast<size_t>(i)] : 0.0;
      for (int c1 = 0; c1 < q; ++c1)
        for (int c2 = 0; c2 < q; ++c2)
          t += z[static_cast<size_t>(i * q + c1)] * gcov[zisub(c1, c2)] * z[static_cast<size_t>(j * q + c2)];
      V[static_cast<size_t>(zisub(i, j))] = t;
    }
  for (int i = 0; i < k; ++i) {
    const double dd = zchol(i, V.data(), 0.0);
    if (!(dd > 0) || !std::isfinite(dd)) return false;
  }
  for (int c = 0; c < q; ++c) {
    for (int i = 0; i < k; ++i) col[static_cast<size_t>(i)] = z[static_cast<size_t>(i * q + c)];
    zchol2(k, V.data(), col.data());
    for (int i = 0; i < k; ++i) Y[static_cast<size_t>(i * q + c)] = col[static_cast<size_t>(i)];
  }
  zchol2(k, V.data(), r.data());
  // c = Y't = Z'V^-1 r and S = Y'Y = Z'V^-1 Z; u = mu + G c, v = G - G S G.
  double c[8] = {}, S[36] = {}, gs[64];
  for (int i = 0; i < k; ++i)
    for (int a1 = 0; a1 < q; ++a1) {
      const double ya = Y[static_cast<size_t>(i * q + a1)];
      c[a1] += ya * r[static_cast<size_t>(i)];
      for (int a2 = 0; a2 <= a1; ++a2) S[zisub(a1, a2)] += ya * Y[static_cast<size_t>(i * q + a2)];
    }
  for (int a1 = 0; a1 < q; ++a1) {
    double t = 0;
    for (int b = 0; b < q; ++b) t += gcov[zisub(a1, b)] * c[b];
    u[a1] = mean[a1] + t;
    for (int b = 0; b < q; ++b) {
      double w = 0;
      for (int e = 0; e < q; ++e) w += gcov[zisub(a1, e)] * S[zisub(e, b)];
      gs[a1 * q + b] = w;
    }
  }
  for (int a1 = 0; a1 < q; ++a1)
    for (int a2 = 0; a2 <= a1; ++a2) {
      double t = gcov[zisub(a1, a2)];
      for (int b = 0; b < q; ++b) t -= gs[a1 * q + b] * gcov[zisub(b, a2)];
      v[zisub(a1, a2)] = t;
    }
  return true;
}

}  // namespace

std::vector<int16_t> rcv_slot_vars(const OptionSlot& slot) {
  std::vector<int16_t> out;
  const auto* p = static_cast<const int16_t*>(slot.list);
  for (int i = 0; p != nullptr && slot.kind == kSlotVariables && i < slot_count(slot); ++i) out.push_back(p[i]);
  return out;
}

void rcv_write_points(RcvOut& o, void* ds, int q, const std::vector<double>& abscissa, const std::vector<double>& logw,
                      bool quadrature) {
  if (q <= 0) return;
  if (o.points_write == nullptr) {
    const std::vector<int16_t> by = rcv_slot_vars(o.proc->slots[0]);
    o.point_row.assign(static_cast<size_t>(q) + 1, 0.0);
    if (xvputi(ds, static_cast<int>(by.size()) + q + 1, 0, &o.points_write) < 0 || o.points_write == nullptr) {
      o.points_write = nullptr;
      xpmlog(kSet, 78, "OUTQ=");
      return;
    }
    if (!by.empty()) xvputcv(o.points_write, o.data, by.data(), static_cast<int>(by.size()), 0);
    for (int j = 0; j < q; ++j) {
      const std::string name = "Abscissa" + std::to_string(j + 1);
      putd(o.points_write, name, 1, 8, name.c_str(), &o.point_row[static_cast<size_t>(j)]);
    }
    if (quadrature) putd(o.points_write, "LogWeight", 1, 8, "LogWeight", &o.point_row[static_cast<size_t>(q)]);
    xvpute(o.points_write);
  }
  const size_t points = abscissa.size() / static_cast<size_t>(q);
  for (size_t t = 0; t < points; ++t) {
    std::copy(abscissa.begin() + static_cast<long>(t * q), abscissa.begin() + static_cast<long>((t + 1) * q),
              o.point_row.begin());
    o.point_row[static_cast<size_t>(q)] = t < logw.size() ? logw[t] : qor_missing_value();
    qor_ds_append(ds, o.points_write);
  }
}

namespace {

// DISCRETE random effects: the posterior probabilities of every subject's
// support points with their derivatives by the parameters (analytic, or
// central differences when the model's derivatives are not); false when
// the likelihood cannot be evaluated.
bool discrete_posteriors(RcvModel& m, RcvLike& like, std::vector<RcvDiscrete>* out) {
  const int n = m.nparm(), ns = like.n_subjects();
  std::vector<double> g(static_cast<size_t>(std::max(n, 1)));
  double f = 0;
  if (!like.evaluate(&f, g.data())) return false;
  out->resize(static_cast<size_t>(ns));
  for (int s = 0; s < ns; ++s) (*out)[static_cast<size_t>(s)] = like.discrete(s);
  if (like.analytic()) return true;
  const std::vector<double> theta(m.parms(), m.parms() + n);
  bool ok = true;
  for (int k = 0; k < n && ok; ++k) {
    const double h = like.parm_step(k, theta[static_cast<size_t>(k)], 1e-5);
    std::vector<std::vector<double>> side[2];
    for (int a = 0; a < 2 && ok; ++a) {
      m.parms()[k] = theta[static_cast<size_t>(k)] + (a == 0 ? h : -h);
      ok = like.evaluate(&f, g.data());
      for (int s = 0; s < ns && ok; ++s) side[a].push_back(like.discrete(s).post);
    }
    m.parms()[k] = theta[static_cast<size_t>(k)];
    for (int s = 0; s < ns && ok; ++s) {
      RcvDiscrete& D = (*out)[static_cast<size_t>(s)];
      const size_t P = D.post.size();
      for (size_t c = 0; c < P; ++c)
        D.dpost[static_cast<size_t>(k) * P + c] = (side[0][static_cast<size_t>(s)][c] - side[1][static_cast<size_t>(s)][c]) / (2 * h);
    }
  }
  return ok;
}

// The posterior mean u of DISCRETE random effects, its derivatives d (row
// i by parameter i) and the posterior covariance v (packed) from the
// probabilities of the support points.
void discrete_moments(const RcvDiscrete& D, int n, int q, double* u, double* d, double* v) {
  const int q1 = q + 1, P = static_cast<int>(D.post.size());
  const size_t w = static_cast<size_t>(P * q1);
  std::fill(u, u + q, 0.0);
  std::fill(d, d + n * q, 0.0);
  std::fill(v, v + q * (q + 1) / 2, 0.0);
  for (int c = 0; c < P; ++c) {
    const double p = D.post[static_cast<size_t>(c)];
    const double* x = D.support.data() + c * q1;
    for (int j = 0; j < q; ++j) {
      u[j] += p * x[j];
      for (int l = 0; l <= j; ++l) v[zisub(j, l)] += p * x[j] * x[l];
      for (int i = 0; i < n; ++i)
        d[i * q + j] += D.dpost[static_cast<size_t>(i * P + c)] * x[j] + p * D.dsupport[static_cast<size_t>(i) * w + c * q1 + j];
    }
  }
  for (int j = 0; j < q; ++j)
    for (int l = 0; l <= j; ++l) v[zisub(j, l)] -= u[j] * u[l];
}

}  // namespace

int rcv_predictions(RcvOut& o, RcvModel& m, RcvLike& like, const std::vector<double>& cov) {
  std::vector<const ParsedStatement*> preds;
  for (const ParsedStatement* s = o.proc->next; s != nullptr; s = s->next)
    if (is(s, "PREDICT") && slot_handle(s->slots[4]) != 0 && s->slots[4].list != nullptr) preds.push_back(s);
  void* rout = o.random_stmt != nullptr && slot_handle(o.random_stmt->slots[9]) != 0 ? o.random_stmt->slots[9].list : nullptr;
  void* pout = o.discrete && o.random_stmt != nullptr && slot_handle(o.random_stmt->slots[10]) != 0
                   ? o.random_stmt->slots[10].list
                   : nullptr;
  if (preds.empty() && rout == nullptr && pout == nullptr) return 0;
  const int n = m.nparm(), q = m.q(), nq = n + q;
  const std::vector<double> theta(m.parms(), m.parms() + n);
  int32_t nvars = 0;
  xoinfo(o.data, kDsItemNvars4, &nvars);
  const std::vector<int16_t> by = rcv_slot_vars(o.proc->slots[0]);
  const int subj_col = m.subject_col();
  // Output data sets open at their first observation and stay open.
  if (o.der.size() != static_cast<size_t>(nq)) o.der.assign(static_cast<size_t>(std::max(nq, 1)), 0.0);
  // The data sets of a subject's rows (RANDOM OUT=, OUTP=): the BY and
  // SUBJECT variables, a column of the row's kind, Estimate and the
  // statistics; false when the data set cannot be written.
  auto open_subject_rows = [&](void* ds, void** write, const char* what, const char* name, int type, int length,
                               const char* label, void* cell, const char* estimate) {
    if (ds == nullptr || *write != nullptr) return true;
    if (xvputi(ds, static_cast<int>(by.size()) + 10, 0, write) < 0 || *write == nullptr) {
      xpmlog(kSet, 78, what);
      return false;
    }
    if (!by.empty()) xvputcv(*write, o.data, by.data(), static_cast<int>(by.size()), 0);
    if (subj_col >= 0 && m.subject_computed()) {
      // The program's variable, with its label.
      const std::string& name = m.columns().names[static_cast<size_t>(subj_col)];
      const int len = m.subject_length();
      char label[257] = {};
      if (CmpSymbol* sym = cmpsyms(name.c_str(), static_cast<int>(name.size()), m.program_cell())) {
        const int l = cmplabl(sym, label, 256, m.program_cell());
        label[std::clamp(l, 0, 256)] = '\0';
      }
      o.subject_text.assign(static_cast<size_t>(std::max(len, 1)), ' ');
      putd(*write, name, len > 0 ? 2 : 1, len > 0 ? len : 8, label,
           len > 0 ? static_cast<void*>(o.subject_text.data()) : static_cast<void*>(&o.subject_value));
    } else if (subj_col >= 0) {
      const int16_t v = static_cast<int16_t>(m.columns().var_numbers[static_cast<size_t>(subj_col)]);
      xvputcv(*write, o.data, &v, 1, 0);
    }
    putd(*write, name, type, length, label, cell);
    putd(*write, "Estimate", 1, 8, estimate, &o.stats[0]);
    put_stats(*write, o.stats);
    xvpute(*write);
    return true;
  };
  // Effect is as long as the longest random-effect name.
  size_t effect_len = 1;
  for (const std::string& e : o.effects) effect_len = std::max(effect_len, std::min<size_t>(e.size(), 32));
  if (!open_subject_rows(rout, &o.random_write, "RANDOM OUT=", "Effect", 2, static_cast<int>(effect_len),
                         "Random Effect", o.effect_name,
                         "Empirical Bayes Estimate") ||
      !open_subject_rows(pout, &o.post_write, "RANDOM OUTP=", "Point", 1, 8, "Point", &o.point,
                         "Posterior Probability Estimate"))
    return 1;
  o.predict_write.resize(preds.size(), nullptr);
  for (size_t k = 0; k < preds.size(); ++k) {
    if (o.predict_write[k] != nullptr) continue;
    void* ds = preds[k]->slots[4].list;
    const bool der = stmt_flag(preds[k], 1);
    if (xvputi(ds, nvars + 8 + (der ? nq : 0), 0, &o.predict_write[k]) < 0 || o.predict_write[k] == nullptr) {
      xpmlog(kSet, 78, "PREDICT OUT=");
      return 1;
    }
    xvputcv(o.predict_write[k], o.data, nullptr, nvars, 0);
    // The ID statement's program variables (input variables are copied
    // already), numbers or texts of their own length, with their labels.
    for (const std::string& id : slot_names(o.proc->slots[kProcSlotId])) {
      CmpSymbol* sym = cmpsyms(id.c_str(), static_cast<int>(id.size()), m.program_cell());
      if (sym == nullptr || sym->value == nullptr || (sym->flags & kCmpDataVar) != 0) continue;
      char label[257] = {};
      const int len = cmplabl(sym, label, 256, m.program_cell());
      label[std::clamp(len, 0, 256)] = '\0';
      const bool text = sym->type == '$';
      putd(o.predict_write[k], id, text ? 2 : 1, text ? std::max(1, sym->length) : 8, label, sym->value);
    }
    putd(o.predict_write[k], "Pred", 1, 8, "Predicted Value", &o.pred);
    put_stats(o.predict_write[k], o.stats);
    if (der)
      for (int j = 0; j < nq; ++j) {
        const std::string& nm = j < n ? o.parms[static_cast<size_t>(j)] : o.effects[static_cast<size_t>(j - n)];
        // Der_ and the name, shortened and made unique by the host's rule
        // on names; the label keeps the whole name.
        std::string made = "Der_" + nm;
        made.resize(made.size() + 8, ' ');
        const int len = xvnamuq(o.predict_write[k], made.data(), static_cast<int>(made.size()));
        made.resize(static_cast<size_t>(std::max(len, 0)));
        putd(o.predict_write[k], made, 1, 8, ("Der " + nm).c_str(), &o.der[static_cast<size_t>(j)]);
      }
    xvpute(o.predict_write[k]);
  }
  // Subjects: runs of records with one SUBJECT= value; the run of a
  // subject's first used record carries its estimates.
  const int nobs = m.columns().nobs();
  std::vector<int> run_of(static_cast<size_t>(nobs), 0), subject_of_run;
  if (q > 0) {
    const auto& sc = m.columns().key(subj_col);
    int runs = 0;
    for (int i = 0; i < nobs; ++i) {
      if (i > 0 && std::memcmp(&sc[static_cast<size_t>(i)], &sc[static_cast<size_t>(i) - 1], sizeof(double)) != 0) ++runs;
      run_of[static_cast<size_t>(i)] = runs;
    }
    subject_of_run.assign(static_cast<size_t>(runs) + 1, -1);
    for (int s = 0; s < like.n_subjects(); ++s)
      subject_of_run[static_cast<size_t>(run_of[static_cast<size_t>(like.records()[static_cast<size_t>(like.subject_begin(s))])])] = s;
  }
  const double re_alpha = option(o.random_stmt, 7, o.alpha), re_df = option(o.random_stmt, 8, o.df);
  // Sigma: the joint covariance of (theta, u) of the current subject.
  std::vector<double> sigma(static_cast<size_t>(nq) * (nq + 1) / 2, 0.0), uhat(static_cast<size_t>(q)),
      d(static_cast<size_t>(n) * q, 0.0), gvec(static_cast<size_t>(nq));
  std::copy(cov.begin(), cov.begin() + static_cast<long>(n) * (n + 1) / 2, sigma.begin());
  double v[36], gcov[36];
  int failed_at = 0;
  // DISCRETE: the posterior probabilities of every subject's points.
  std::vector<RcvDiscrete> disc;
  RcvDiscrete prior;
  const RcvDiscrete* cur = nullptr;
  if (o.discrete && q > 0 && !discrete_posteriors(m, like, &disc)) failed_at = 1;
  xbyrwnd(o.data, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(o.data);
  rq.code = kDsNext;
  m.start_pass();
  // The values a program keeps from one record to the next: the pass runs
  // every record in data order, each subject's at its estimates, and the
  // runs that find a subject's estimates leave the pass's values as they
  // were.
  std::vector<double> kept;
  for (int i = 0; failed_at == 0 && xybyget(&rq) == 0 && rq.present && i < nobs; ++i) {
    if (q > 0 && (i == 0 || run_of[static_cast<size_t>(i)] != run_of[static_cast<size_t>(i) - 1])) {
      const int s = subject_of_run[static_cast<size_t>(run_of[static_cast<size_t>(i)])];
      if (m.subject_computed()) {
        // The rows carry the subject's value as the program computed it.
        const GroupText& t = m.columns().texts[static_cast<size_t>(subj_col)];
        if (t.length > 0) {
          // Into the buffer the data set's variable is bound to.
          const std::string_view v = t.value(static_cast<size_t>(i));
          std::fill(o.subject_text.begin(), o.subject_text.end(), ' ');
          std::copy(v.begin(), v.begin() + static_cast<long>(std::min(v.size(), o.subject_text.size())),
                    o.subject_text.begin());
        } else o.subject_value = m.columns().cols[static_cast<size_t>(subj_col)][static_cast<size_t>(i)];
      }
      m.state_save(&kept);
      struct Restore {
        RcvModel& m;
        const std::vector<double>& kept;
        ~Restore() { m.state_load(kept); }
      } restore{m, kept};
      std::fill(d.begin(), d.end(), 0.0);
      if (o.discrete) {
        // The posterior of the support points; a subject without a record
        // used keeps the prior (mean zero, the support's covariance).
        if (s >= 0) {
          cur = &disc[static_cast<size_t>(s)];
        } else {
          std::fill(m.effects(), m.effects() + q, 0.0);
          if (m.run(i, true) >= kCmpRunStop || !like.discrete_support(true, &prior)) {
            failed_at = i + 1;
            break;
          }
          const size_t P = prior.support.size() / static_cast<size_t>(q + 1);
          prior.post.resize(P);
          prior.dpost.assign(P * static_cast<size_t>(n), 0.0);
          for (size_t c = 0; c < P; ++c) {
            prior.post[c] = prior.support[c * static_cast<size_t>(q + 1) + static_cast<size_t>(q)];
            for (int k = 0; k < n; ++k)
              prior.dpost[static_cast<size_t>(k) * P + c] =
                  prior.dsupport[static_cast<size_t>(k) * P * static_cast<size_t>(q + 1) + c * static_cast<size_t>(q + 1) + static_cast<size_t>(q)];
          }
          cur = &prior;
        }
        discrete_moments(*cur, n, q, uhat.data(), d.data(), v);
      } else if (s >= 0 && o.first_order) {
        // The linearized model's solution and its derivatives by central
        // differences, one-sided of the same order where a step cannot be
        // evaluated.
        if (!posterior_first_order(m, like, s, v, gcov)) {
          failed_at = i + 1;
          break;
        }
        std::copy(m.effects(), m.effects() + q, uhat.begin());
        double up[8], down[8], vv[36], gg[36];
        auto at = [&](int j, double step, double* out) {
          m.parms()[j] = theta[static_cast<size_t>(j)] + step;
          const bool ok = posterior_first_order(m, like, s, vv, gg);
          std::copy(m.effects(), m.effects() + q, out);
          m.parms()[j] = theta[static_cast<size_t>(j)];
          return ok;
        };
        for (int j = 0; j < n && failed_at == 0; ++j) {
          const double hstep = like.parm_step(j, theta[static_cast<size_t>(j)], 6.0554544523933395e-06);
          const bool ok_up = at(j, hstep, up), ok_down = at(j, -hstep, down);
          for (int e = 0; e < q && ok_up && ok_down; ++e) d[static_cast<size_t>(j) * q + e] = (up[e] - down[e]) / (2 * hstep);
          if (ok_up && ok_down) continue;
          const double sgn = ok_up ? 1.0 : -1.0;
          double two[8];
          if (!(ok_up || ok_down) || !at(j, 2 * sgn * hstep, two)) {
            failed_at = i + 1;
            break;
          }
          const double* one = ok_up ? up : down;
          for (int e = 0; e < q; ++e)
            d[static_cast<size_t>(j) * q + e] = sgn * (-3 * uhat[static_cast<size_t>(e)] + 4 * one[e] - two[e]) / (2 * hstep);
        }
        if (failed_at != 0) break;
      } else if (s >= 0) {
        // The empirical Bayes mode, its posterior covariance and its
        // derivatives by the parameters (any G that is positive
        // semidefinite, a zero or singular one included).
        if (!like.eb_solution(s, uhat.data(), v, d.data())) {
          failed_at = i + 1;
          break;
        }
      } else {
        // No used record: the distribution's means, with G as the
        // variance and the means' derivatives by the parameters.
        std::fill(m.effects(), m.effects() + q, 0.0);
        std::vector<double> dg(static_cast<size_t>(n) * q * (q + 1) / 2);
        if (m.run(i, true) >= kCmpRunStop || m.random_missing() || !m.random_derivs(d.data(), dg.data())) {
          failed_at = i + 1;
          break;
        }
        double mean[8];
        m.random_values(mean, gcov);
        std::copy(mean, mean + q, uhat.begin());
        std::copy(gcov, gcov + q * (q + 1) / 2, v);
      }
      // Sigma's rows of the random effects: C d_j, then V + d_m' C d_j.
      std::vector<double> cd(static_cast<size_t>(n) * q);
      for (int j = 0; j < q; ++j) {
        std::vector<double> dj(static_cast<size_t>(n));
        for (int a = 0; a < n; ++a) dj[static_cast<size_t>(a)] = d[static_cast<size_t>(a) * q + j];
        zmxvs(dj.data(), cov.data(), cd.data() + static_cast<size_t>(j) * n, 1, n);
        for (int a = 0; a < n; ++a) sigma[static_cast<size_t>(zisub(n + j, a))] = cd[static_cast<size_t>(j) * n + a];
        for (int e = 0; e <= j; ++e) {
          double t = e == j ? std::max(v[zisub(j, j)], 0.0) : v[zisub(e, j)];
          for (int a = 0; a < n; ++a) t += d[static_cast<size_t>(a) * q + e] * cd[static_cast<size_t>(j) * n + a];
          sigma[static_cast<size_t>(zisub(n + j, n + e))] = t;
        }
      }
      if (o.random_write != nullptr) {
        for (int j = 0; j < q; ++j) {
          std::memset(o.effect_name, ' ', 32);
          o.effect_name[32] = '\0';
          const std::string& nm = o.effects[static_cast<size_t>(j)];
          std::memcpy(o.effect_name, nm.data(), std::min<size_t>(32, nm.size()));
          o.stats[0] = uhat[static_cast<size_t>(j)];
          // Its size: the posterior variance and, without cancellation,
          // what the parameters' uncertainty adds.
          double added = 0;
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
              added += std::fabs(d[static_cast<size_t>(a) * q + j]) * std::fabs(cov[static_cast<size_t>(zisub(a, b))]) *
                       std::fabs(d[static_cast<size_t>(b) * q + j]);
          o.stats[1] = stderr_of(sigma[static_cast<size_t>(zisub(n + j, n + j))],
                                 std::fabs(v[zisub(j, j)]) + added, o.singvar, true);
          o.stats[2] = re_df;
          o.stats[3] = re_alpha;
          rcv_tvalue(o.stats);
          qor_ds_append(rout, o.random_write);
        }
      }
      if (o.post_write != nullptr && cur != nullptr) {
        // Each point's probability, its standard error by the delta method,
        // and limits kept within [0, 1].
        const size_t P = cur->post.size();
        std::vector<double> h(static_cast<size_t>(n));
        for (size_t c = 0; c < P; ++c) {
          for (int k = 0; k < n; ++k) h[static_cast<size_t>(k)] = cur->dpost[static_cast<size_t>(k) * P + c];
          o.point = static_cast<double>(c + 1);
          o.stats[0] = cur->post[c];
          o.stats[1] = stderr_of(n > 0 ? zmxq1(h.data(), cov.data(), n, 1) : 0.0,
                                 n > 0 ? abs_form(h.data(), cov.data(), n) : 0.0, o.singvar, true);
          o.stats[2] = re_df;
          o.stats[3] = re_alpha;
          rcv_tvalue(o.stats);
          if (!qor_is_missing(o.stats[6]) && o.stats[6] < 0) o.stats[6] = 0;
          if (!qor_is_missing(o.stats[7]) && o.stats[7] > 1) o.stats[7] = 1;
          qor_ds_append(pout, o.post_write);
        }
      }
    }
    if (preds.empty()) continue;
    std::copy(uhat.begin(), uhat.end(), m.effects());
    if (m.run(i, true) >= kCmpRunStop) xpmlog(kSet, 70, i + 1);
    for (size_t k = 0; k < preds.size(); ++k) {
      const ParsedStatement* s = preds[k];
      const auto names = slot_names(s->slots[2]);
      const RcvExpr* x = names.empty() ? nullptr : find_expr(m, names[0]);
      o.pred = x != nullptr && x->cell != nullptr ? cell_value(x->cell) : qor_missing_value();
      std::fill(o.der.begin(), o.der.end(), 0.0);
      o.stats[0] = o.pred;
      o.stats[1] = qor_missing_value();
      bool ok = x != nullptr && !qor_is_missing(o.pred) && gradient(*x, gvec.data(), static_cast<size_t>(nq));
      if (x != nullptr)
        for (size_t j = 0; j < x->d.size() && j < o.der.size(); ++j)
          o.der[j] = cell_value(x->d[j]);
      if (ok)
        o.stats[1] = stderr_of(zmxq1(gvec.data(), sigma.data(), nq, 1), abs_form(gvec.data(), sigma.data(), nq),
                               o.singvar, false);
      o.stats[2] = option(s, 6, o.df);
      o.stats[3] = option(s, 5, o.alpha);
      rcv_tvalue(o.stats);
      qor_ds_append(s->slots[4].list, o.predict_write[k]);
    }
  }
  std::copy(theta.begin(), theta.end(), m.parms());
  if (failed_at != 0) {
    xpmlog(kSet, 75, failed_at);
    return 1;
  }
  return 0;
}

}  // namespace qor::rancurv
