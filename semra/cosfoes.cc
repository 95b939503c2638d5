// The OUTEST= data set of the optimization: rows written from the two hooks
// the optimizer calls, cosfoit once per iteration (with OUTITER) and
// cosfoes with a code that says which rows to write: the start (INITIAL,
// GRAD), the final rows (TERMINAT ... GRAD_LF), the matrices, the Jacobian
// of the nonlinear constraints and the confidence limits and profiles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "nlp/znlp.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kHuge = 1.7976931348623157e+308;

SemraRun* run_of(NlpProblem* p) { return p == nullptr ? nullptr : static_cast<SemraRun*>(p->user); }

const char* method_label(int m) {
  switch (m) {
    case kMethodUls: return "ULS";
    case kMethodGls: return "GLS";
    case kMethodMl: return "ML";
    case kMethodWls: return "WLS";
    default: return "DWLS";
  }
}

// The row writer of one hook call.
class Rows {
 public:
  explicit Rows(SemraRun& r, NlpProblem* p) : run(r), p(p), n(p->n), sign(p->maxim != 0 ? -1.0 : 1.0) {
    run.parms.resize(static_cast<size_t>(std::max(n, 0)), missing());
    current_group_row(run);
    // _ALPHA_ belongs to the confidence-limit rows alone: every other row
    // has it missing, not the value of the last limit written.
    run.alpha_value = missing();
  }

  void name(const std::string& s) {
    set_field(run.name_buf, 32, s);
    run.name_buf_len = static_cast<int16_t>(s.empty() ? 8 : std::min<size_t>(s.size(), 32));
  }
  void label() { name(method_label(run.method_in_use)); }
  void type(const char* t) { set_field(run.type_buf, 8, t); }
  void parms(const double* v, double scale = 1.0) {
    for (int j = 0; j < n; ++j)
      run.parms[static_cast<size_t>(j)] = v == nullptr ? missing() : is_missing(v[j]) ? v[j] : scale * v[j] + 0.0;
  }
  void parms_missing() { parms(nullptr); }
  void parms_all(double v) {
    for (int j = 0; j < n; ++j) run.parms[static_cast<size_t>(j)] = v;
  }
  void progvars(bool current) {
    for (size_t k = 0; k < run.progvar_values.size(); ++k)
      run.progvar_values[k] = current && k < run.progvar_current.size() ? run.progvar_current[k] : missing();
  }
  void emit() {
    int status = run.wr_outest != nullptr ? xyvput(run.wr_outest, 0) : 0;
    if (status == 0 && run.ds_outest != nullptr) {
      DataSetRequest add{};
      add.handle = static_cast<HostDataSet*>(run.ds_outest);
      add.code = kDsAdd;
      status = xoreq(&add);
    }
    if (status != 0) xofprc(&run.req_outest, status, 4);
  }
  // The row of the objective at the current point (`kind` its _TYPE_; with
  // `with_progvars` the programming-statement variables too), then with
  // `with_grad` the GRAD row of the gradient.
  void point(const char* kind, bool with_progvars, bool with_grad) {
    type(kind);
    run.rhs_value = sign * p->f;
    parms(p->x);
    progvars(with_progvars);
    emit();
    progvars(false);
    if (with_grad && p->grad != nullptr) {
      type("GRAD");
      run.rhs_value = missing();
      parms(p->grad, sign);
      emit();
    }
    run.rhs_value = missing();
  }
  std::string parm_name(int j) const {
    const NlpParmName& e = p->parmnames[j];
    return field_text(e.name, std::clamp<int16_t>(e.len, 0, 32));
  }

  SemraRun& run;
  NlpProblem* p;
  int n;
  double sign;
};

// Where a constraint number stands in the active list: 1 among the active
// entries, 2 among the linearly dependent ones after them, 0 nowhere.
int active_state(const NlpProblem* p, int number) {
  if (p->actlist == nullptr) return 0;
  for (int i = 0; i < p->nactc; ++i)
    if (p->actlist[i] == number) return 1;
  for (int i = p->nactc; i < p->nactc + p->npendlc; ++i)
    if (p->actlist[i] == number) return 2;
  return 0;
}

// The name of nonlinear constraint j (the problem's names are counted
// name entries).
std::string nlc_name(const NlpProblem* p, int j) {
  const NlpParmName& e = static_cast<const NlpParmName*>(p->connames)[j];
  return field_text(e.name, std::clamp<int16_t>(e.len, 0, 32));
}

bool have_multipliers(const NlpProblem* p) { return p->lagmult != nullptr && p->pgrad != nullptr; }

void final_rows(Rows& r) {
  SemraRun& run = r.run;
  NlpProblem* p = r.p;
  const int n = r.n;
  // 1. TERMINAT.
  if (p->phase < 0 && p->termcode != 0) {
    r.type("TERMINAT");
    run.rhs_value = p->termcode;
    r.parms_missing();
    int code = p->termcode > 100 ? p->termcode - 100 : p->termcode;
    static const char* kNames[] = {"", "ABSTOL", "ABSFTOL", "ABSGTOL", "ABSXTOL", "FTOL", "GTOL", "XTOL", "FTOL2",
                                   "GTOL2", "N_ACTIVE"};
    r.name(code < 0 ? "PROBLEMS" : code >= 1 && code <= 10 ? kNames[code] : "");
    r.emit();
    run.rhs_value = missing();
    r.label();
  }
  // 2. _TIME_.
  if (run.outtime) {
    r.type("_TIME_");
    run.rhs_value = p->time;
    r.parms_missing();
    r.emit();
    run.rhs_value = missing();
  }
  // 3. PARMS; 4, GRAD; 5, STDERR; 6, _NOBS_.
  r.point("PARMS", true, true);
  if (run.r_pstderr && p->stderr_ != nullptr) {
    r.type("STDERR");
    r.parms(p->stderr_);
    r.emit();
  }
  r.type("_NOBS_");
  r.parms_all(run.nobs_used);
  r.emit();
  // 7. Bounds.
  if (p->bounds != 0) {
    bool any = false;
    for (int j = 0; j < n; ++j) {
      const double u = p->upper != nullptr ? p->upper[j] : kHuge;
      run.parms[static_cast<size_t>(j)] = u >= kHuge ? missing() : u;
      any = any || u < kHuge;
    }
    if (any) {
      r.type("UPPERBD");
      r.emit();
    }
    any = false;
    for (int j = 0; j < n; ++j) {
      const double l = p->lower != nullptr ? p->lower[j] : -kHuge;
      run.parms[static_cast<size_t>(j)] = l <= -kHuge ? missing() : l;
      any = any || l > -kHuge;
    }
    if (any) {
      r.type("LOWERBD");
      r.emit();
    }
    r.type("NACTBC");
    r.parms_all(p->nactb);
    r.emit();
    if (p->npendbc > 0) {
      r.type("NLDACTBC");
      r.parms_all(p->npendbc);
      r.emit();
    }
    if (p->nactb > 0 && p->bstat != nullptr) {
      r.type("ACTBC");
      const struct {
        const char* word;
        int status;
      } kinds[] = {{"GE", 1}, {"LE", -1}, {"EQ", 2}};
      for (const auto& kd : kinds) {
        bool some = false;
        for (int j = 0; j < n; ++j) some = some || p->bstat[j] == kd.status;
        if (!some) continue;
        r.name(kd.word);
        for (int j = 0; j < n; ++j) run.parms[static_cast<size_t>(j)] = p->bstat[j] == kd.status ? 1 : 0;
        r.emit();
      }
      r.label();
    }
  }
  // 8. Linear constraints.
  if (p->lincon != 0) {
    r.type("NACTLC");
    r.parms_all(p->nactc);
    r.emit();
    if (p->npendlc > 0) {
      r.type("NLDACTLC");
      r.parms_all(p->npendlc);
      r.emit();
    }
    if (run.uf_inest2 != nullptr) {
      int rc = xcpoint(run.uf_inest2, 0);
      if (rc != 0) {
        xprrlog(0, rc);
        xexit(kExitUtilIo, 0);
      }
      const size_t m = run.progvar_values.size();
      std::vector<double> coef(static_cast<size_t>(n) + m);
      for (int k = 0; k < p->nlc; ++k) {
        int32_t sense = 0;
        double rhs = 0;
        rc = xcread(run.uf_inest2, &sense, sizeof sense);
        if (rc == 0) rc = xcread(run.uf_inest2, &rhs, sizeof rhs);
        if (rc == 0 && !coef.empty()) rc = xcread(run.uf_inest2, coef.data(), static_cast<int>(coef.size() * sizeof(double)));
        if (rc != 0) {
          xprrlog(0, rc);
          xexit(kExitUtilIo, 0);
        }
        r.type(k < p->nlceq ? "EQ" : sense > 0 ? "GE" : "LE");
        run.rhs_value = rhs;
        for (int j = 0; j < n; ++j) run.parms[static_cast<size_t>(j)] = coef[static_cast<size_t>(j)];
        for (size_t t = 0; t < m; ++t) run.progvar_values[t] = coef[static_cast<size_t>(n) + t];
        const int state = active_state(p, k);
        r.name(state == 1 ? "ACTLC" : state == 2 ? "LDACTLC" : "");
        r.emit();
      }
      r.progvars(false);
      run.rhs_value = missing();
    }
    if (have_multipliers(p)) {
      r.label();
      // The gradient projected onto the free subspace of the active
      // bounds and constraints, as the ProjGrad table shows it.
      std::vector<double> projected(static_cast<size_t>(std::max(n, 1)));
      const int d = std::min(znlpprg(p, projected.data()), n - p->nactb - p->nactc);
      if (d > 0) {
        r.type("PROJGRAD");
        r.parms_missing();
        for (int j = 0; j < d; ++j) run.parms[static_cast<size_t>(j)] = r.sign * projected[static_cast<size_t>(j)];
        r.emit();
      }
    }
  }
  // 9. Multipliers.
  if ((p->lincon != 0 || p->nlcon != 0) && p->nactb + p->nactc >= 1 && have_multipliers(p)) {
    run.rhs_value = missing();
    if (p->bounds != 0 && p->bstat != nullptr && p->freeidx != nullptr) {
      r.type("LAGM BC");
      const struct {
        const char* word;
        int status;
      } kinds[] = {{"GE", 1}, {"LE", -1}, {"EQ", 2}};
      // The parameters of the active bounds are the last nactb entries of
      // the free-parameter list, in the order of their multipliers.
      const int first_bound = n - p->nactb;
      for (const auto& kd : kinds) {
        bool some = false;
        for (int j = 0; j < n; ++j) some = some || p->bstat[j] == kd.status;
        if (!some) continue;
        r.name(kd.word);
        r.parms_missing();
        for (int i = 0; i < p->nactb; ++i) {
          const int j = p->freeidx[first_bound + i];
          if (j >= 0 && j < n && p->bstat[j] == kd.status) run.parms[static_cast<size_t>(j)] = r.sign * p->lagmult[i];
        }
        r.emit();
      }
    }
    auto multiplier_rows = [&](const char* type, bool linear, const char* eq_num, const char* eq_val,
                               const char* ie_num, const char* ie_val) {
      r.type(type);
      std::vector<std::pair<int, double>> eq, ie;
      for (int i = 0; i < p->nactc; ++i) {
        const int c = p->actlist[i];
        const bool is_linear = c < p->nlc;
        if (is_linear != linear) continue;
        const bool equality = linear ? c < p->nlceq : c - p->nlc < p->nnlceq;
        (equality ? eq : ie).emplace_back(c + 1, r.sign * p->lagmult[p->nactb + i]);
      }
      auto emit_pair = [&](const std::vector<std::pair<int, double>>& v, const char* num, const char* val) {
        if (v.empty()) return;
        r.name(num);
        r.parms_missing();
        for (size_t t = 0; t < v.size() && static_cast<int>(t) < n; ++t) run.parms[t] = v[t].first;
        r.emit();
        r.name(val);
        r.parms_missing();
        for (size_t t = 0; t < v.size() && static_cast<int>(t) < n; ++t) run.parms[t] = v[t].second;
        r.emit();
      };
      emit_pair(eq, eq_num, eq_val);
      emit_pair(ie, ie_num, ie_val);
    };
    if (p->actlist != nullptr) {
      multiplier_rows("LAGM LC", true, "LEC_NUM", "LEC_VAL", "LIC_NUM", "LIC_VAL");
      multiplier_rows("LAGM NLC", false, "NLEC_NUM", "NLEC_VAL", "NLIC_NUM", "NLIC_VAL");
    }
    r.label();
  }
  // 10. Nonlinear constraints: the value of each side; with the functions'
  // limits and directions the function's own value and the side's number.
  if (p->nlcon != 0 && n > 0) {
    const bool limits = p->ncbound != nullptr && p->ncsign != nullptr;
    for (int j = 0; j < p->nnlc; ++j) {
      const int number = p->nlc + j;
      const int state = active_state(p, number);
      r.type(state == 1 ? "NLCACT" : state == 2 ? "NLCACTLD" : "NLC");
      const bool equality = j < p->nnlceq;
      if (p->connames != nullptr)
        r.name(nlc_name(p, j));
      else if (limits)
        r.name(equality ? "NLC_EQ" : p->ncsign[j] < 0 ? "NLC_GE" : "NLC_LE");
      else
        r.name(equality ? "NLC_EC" : "NLC_IC");
      const double c = p->nlcval != nullptr ? p->nlcval[j] : missing();
      run.rhs_value = c;
      r.parms_missing();
      if (p->connames != nullptr && limits) {
        const double bd = p->ncbound[j];
        run.parms[0] = is_missing(c) || is_missing(bd) ? missing() : p->ncsign[j] < 0 ? bd - c : c + bd;
        if (n > 1) run.parms[1] = number + 1;
      } else {
        run.parms[0] = number + 1;
      }
      r.emit();
    }
    run.rhs_value = missing();
    r.label();
  }
  // 11. The gradient of the Lagrange function.
  if (p->nlcon != 0 && have_multipliers(p) && p->gradlag != nullptr) {
    r.label();
    r.type("GRAD_LF");
    run.rhs_value = r.sign * p->lagfval;
    r.parms(p->gradlag, r.sign);
    r.emit();
    run.rhs_value = missing();
  }
}

void matrix_rows(Rows& r, int code, const double* v) {
  SemraRun& run = r.run;
  NlpProblem* p = r.p;
  const NlpReportSpec* rep = run.nlp_report;
  const int n = r.n;
  const int d = n - p->nactb - p->nactc;
  const bool constrained = p->lincon != 0 || p->nlcon != 0;
  const char* type = nullptr;
  int order = n;
  bool diagonal = false;
  switch (code) {
    case 2: type = "CRPJAC"; diagonal = rep != nullptr && rep->crpjform == 2; break;
    case 3: type = "HESSIAN"; diagonal = rep != nullptr && rep->hessform == 2; break;
    case 4: type = "PROJCRPJ"; order = d; diagonal = rep != nullptr && rep->crpjform == 2 && !constrained; break;
    case 5: type = "PROJHESS"; order = d; diagonal = rep != nullptr && rep->hessform == 2 && !constrained; break;
    case 6:
      if (!run.r_pstderr) return;
      type = run.method_in_use == kMethodUls ? "LSCOV" : "COV";
      diagonal = rep != nullptr && rep->covform == 2;
      break;
    case 7: type = "HESS_LF"; break;
    case 8: type = "PHESS_LF"; order = d; break;
    case 11: type = "CRPJ_LF"; break;
    case 12: type = "PCRPJ_LF"; order = d; break;
    default: return;
  }
  if (order <= 0 || v == nullptr) return;
  r.type(type);
  r.name("");
  for (int i = 0; i < order; ++i) {
    r.name(order == n ? r.parm_name(i) : "");
    run.rhs_value = i + 1;
    r.parms_missing();
    for (int j = 0; j < order; ++j) {
      double x;
      if (diagonal)
        x = i == j ? v[i] : 0;
      else
        x = i >= j ? v[static_cast<size_t>(i) * (i + 1) / 2 + j] : v[static_cast<size_t>(j) * (j + 1) / 2 + i];
      run.parms[static_cast<size_t>(j)] = x;
    }
    r.emit();
  }
  r.parms_missing();
  r.name(type);
  const double* det = p->dethdr;
  if (code == 6) {
    run.rhs_value = det != nullptr ? det[2] : missing();
    r.type("COVRANK");
    r.emit();
    run.rhs_value = rep != nullptr ? rep->sigsq : missing();
    r.type("SIGSQ");
    r.emit();
  } else if (det != nullptr && det[3] >= 0) {
    // The determinant as a mantissa in [1, 10) and a whole power of ten.
    double mantissa = det[0], power = det[1];
    if (mantissa != 0 && std::isfinite(mantissa) && std::isfinite(power)) {
      const double digits = std::log10(std::fabs(mantissa)) + power;
      power = std::floor(digits);
      mantissa = std::copysign(std::pow(10.0, digits - power), mantissa);
    }
    r.type("DETERMIN");
    run.rhs_value = power;
    run.parms[0] = mantissa;
    r.emit();
    run.parms[0] = missing();
    const char* kinds[] = {"NEIGPOS", "NEIGNEG", "NEIGZERO"};
    for (int t = 0; t < 3; ++t) {
      r.type(kinds[t]);
      run.rhs_value = det[2 + t];
      r.emit();
    }
  }
  run.rhs_value = missing();
}

// The rows of the information step carry no objective, iteration or
// programming-statement values.
void information_row_setup(Rows& r) {
  r.run.rhs_value = missing();
  r.run.iter_value = missing();
  r.progvars(false);
}

}  // namespace

void cosmatrices(NlpProblem* p, int mode) {
  const NlpReportSpec* R = p->rspec;
  if (R == nullptr) return;
  if (R->covfn != nullptr) {
    znlppma(p, mode);
  } else if (R->outfn != nullptr && (mode != 0 || p->tech != kNlpNone)) {
    R->outfn(p, mode == -1 ? 10 : (mode == 1 ? 0 : -1), nullptr);
  }
}

void outest_jacobian(SemraRun& run, NlpProblem& p, const double* columns, int q) {
  if (run.req_outest.handle == nullptr || columns == nullptr) return;
  Rows r(run, &p);
  information_row_setup(r);
  r.type("JACOBIAN");
  r.label();
  const size_t uq = static_cast<size_t>(q);
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < r.n; ++j)
      run.parms[static_cast<size_t>(j)] = columns[static_cast<size_t>(j) * uq + static_cast<size_t>(k)];
    r.emit();
  }
}

void outest_information(SemraRun& run, NlpProblem& p, const double* info) {
  if (run.req_outest.handle == nullptr || info == nullptr) return;
  Rows r(run, &p);
  information_row_setup(r);
  r.type("INFORMAT");
  for (int i = 0; i < r.n; ++i) {
    r.name(r.parm_name(i));
    run.name_buf_len = 32;
    for (int j = 0; j < r.n; ++j)
      run.parms[static_cast<size_t>(j)] =
          i >= j ? info[static_cast<size_t>(i) * (i + 1) / 2 + j] : info[static_cast<size_t>(j) * (j + 1) / 2 + i];
    r.emit();
  }
  r.label();
}

int cosfoit(NlpProblem* p) {
  SemraRun* run = run_of(p);
  if (run == nullptr || run->req_outest.handle == nullptr || p->n <= 0) return 0;
  // The re-optimizations of the confidence limits write no iteration rows.
  if (!run->outiter || run->plc.plcwork != nullptr) return 0;
  Rows r(*run, p);
  r.label();
  run->iter_value = p->iters;
  r.point("PARMS", true, p->anagrad != 0);
  if (run->outtime) {
    r.type("_TIME_");
    run->rhs_value = wzdttme() - p->time;
    r.parms_missing();
    r.emit();
  }
  return 0;
}

void cosfoes(NlpProblem* p, int code, const double* vector) {
  SemraRun* run = run_of(p);
  if (run == nullptr || run->req_outest.handle == nullptr) return;
  Rows r(*run, p);
  r.label();
  run->rhs_value = missing();
  run->iter_value = p->phase < 0 ? missing() : 0;
  r.parms_missing();
  r.progvars(false);
  switch (code) {
    case -1:
      // The start's row carries the INEST= variables' values as the PARMS
      // rows do: the point is not complete without them.
      run->iter_value = 0;
      r.point("INITIAL", true, true);
      return;
    case 10:
      r.point("PARMS", true, true);
      return;
    case 0:
      final_rows(r);
      return;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 12:
      matrix_rows(r, code, vector);
      return;
    case 9: {
      // The gradient of each side; a side of an upper limit (limit minus
      // function) is written as the function's side, its signs changed.
      for (int j = 0; j < p->nnlc && p->nlcjac != nullptr; ++j) {
        const int number = p->nlc + j;
        const int state = active_state(p, number);
        r.type("JACNLC");
        r.name(p->connames != nullptr ? nlc_name(p, j) : state == 1 ? "ACTIVE" : state == 2 ? "LDACTIVE" : "");
        const double sign = p->ncsign != nullptr && p->ncsign[j] < 0 ? -1.0 : 1.0;
        const double c = p->nlcval != nullptr ? p->nlcval[j] : missing();
        run->rhs_value = is_missing(c) ? c : sign * c;
        r.parms(p->nlcjac + static_cast<size_t>(j) * r.n, sign);
        r.emit();
      }
      r.label();
      return;
    }
    case -11:
    case -12:
    case -13: {
      // The limit the confidence-limit step describes in the run record.
      const ConfidenceLimit& cl = run->limit;
      run->iter_value = missing();
      run->rhs_value = missing();
      if (code == -13) {
        run->alpha_value = cl.kind < 0 ? 1 : missing();
        r.type("PROFILE");
        r.name("L(THETA)");
        r.parms(vector != nullptr ? vector + r.n + (p->nlcon != 0 ? 1 : 0) : nullptr);
        r.emit();
        r.name("THETA");
        r.parms(vector);
        r.emit();
      } else {
        run->alpha_value = cl.alpha;
        run->rhs_value = cl.f;
        if (code == -11) {
          r.type(cl.kind != 0 ? "PLCL_LOW" : "PLCL_UPP");
          r.name(cl.parm >= 0 && cl.parm < r.n ? r.parm_name(cl.parm) : "");
        } else {
          r.type(cl.kind == 1 || cl.kind == 2 ? "WALD_CL" : "PL_CL");
          r.name(cl.kind == 1 || cl.kind == 3 ? "LOWER" : "UPPER");
        }
        r.parms(vector);
        r.emit();
      }
      r.label();
      return;
    }
    default:
      return;
  }
}

void cosplim(NlpProblem* p, int code, int which, int k, double alpha, double threshold, const double* v,
             const double* w) {
  SemraRun* run = run_of(p);
  if (run == nullptr || run->req_outest.handle == nullptr) return;
  ConfidenceLimit& cl = run->limit;
  cl.kind = which, cl.parm = k, cl.alpha = alpha, cl.f = threshold;
  if (code != -13) {
    cosfoes(p, code, v);
    return;
  }
  // A profile step: the parameters, (with nonlinear constraints one more
  // value,) then the objective values.
  const size_t n = static_cast<size_t>(std::max(p->n, 0)), extra = p->nlcon != 0 ? 1 : 0;
  std::vector<double> vector(2 * n + extra, missing());
  for (size_t j = 0; j < n; ++j) {
    if (v != nullptr) vector[j] = v[j];
    if (w != nullptr) vector[n + extra + j] = w[j];
  }
  cosfoes(p, code, vector.data());
}

}  // namespace qor::semra
