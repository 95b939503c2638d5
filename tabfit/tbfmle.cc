// Maximum likelihood for generalized-logit models: Newton-Raphson on the
// multinomial likelihood of all populations, with step halving, RESTRICT
// values held fixed and parameters that run off to infinity frozen. Each
// step builds the information matrix X'N(diag(pi) - pi pi')X and the score
// X'N(p - pi) in the augmented normal matrix and sweeps it; the solution row
// then holds the Newton step. After the iterations the information is formed
// once more at the final estimates, so that the covariance of the estimates
// belongs to them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

constexpr double kLogMax = 709.78271289339;
constexpr double kLogMin = 708.3964185;
constexpr double kSentinel = -1.7976931348623158e307;

// The state of one fit beside the model record: predicted probabilities,
// the parameter ranges of the first iteration and the history.
struct Fit {
  std::vector<double> pi;
  std::vector<double> lo, hi, range, active;
  std::vector<double> histLL, histCrit, histBeta;
  std::vector<int> histSub;
  bool history = false;
  bool restricted = false;
  std::vector<int> restrictParm;
  std::vector<double> restrictValue;
  // The first population's design and linear predictors at the working
  // parameters: the others' predictors are taken about them.
  std::vector<double> refDesign, refEta;
  // The columns taken about the first population (tbfcentre.cc) for the
  // parameters held fixed, and the working parameters and the last Newton
  // step in those columns' parameters: a DIRECT variable far from 0 leaves
  // the intercepts at the data, not at x = 0 in x's units, where they
  // would be held to the rounding of x times the slopes.
  TbfCentring centring;
  bool centred = false;
  std::vector<int> centredFixed;
  std::vector<double> b, step;
};

// The working parameters in the model's own.
std::vector<double> own(const Fit& fit) {
  std::vector<double> b = fit.b;
  tbf_uncentre_solution(fit.centring, b.data());
  return b;
}

// Takes the columns about the first population for the parameters held
// fixed (anew when those change) and moves the working parameters to them.
void centre_fit(TbfProc* t, Fit& fit, const std::vector<int>& fixed) {
  TbfModel& m = t->m;
  if (fit.centred && fixed == fit.centredFixed) return;
  std::vector<double> b = fit.centred ? own(fit) : fit.b;
  fit.centring = TbfCentring{};
  fit.centredFixed = fixed;
  fit.centred = true;
  const auto* pop = static_cast<const TbfPopulation*>(t->populations);
  if (tbf_centring_start(t, fit.centring, fixed) && pop != nullptr) {
    m.population = 1;
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    tbf_centre_design(t, fit.centring);
  }
  tbf_centre_solution(fit.centring, b.data());
  std::copy(b.begin(), b.end(), fit.b.begin());
  m.beta = fit.b.data();
}

// The intercept positions never estimated without an intercept.
int unestimated(const TbfProc* t) {
  const TbfModel& m = t->m;
  if (t->intercept || m.directDesign) return 0;
  return m.gInt > 1 ? m.gInt : (m.sharedColumns ? 1 : m.q);
}

// Predicted probabilities of the current population from the working
// parameters, without overflow: the linear predictors are shifted when one
// comes near the range of exp. The first population's predictors are
// formed from its design; every other population's are those plus its
// design's difference from the first one times the parameters, so that a
// DIRECT variable far from 0 (x + 1e8) gives its predictors without the
// rounding of x times its coefficient in each of them.
void tbfpi(TbfProc* t, Fit& fit) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int r = q + 1;
  const double* beta = m.beta;
  const size_t cells = static_cast<size_t>(m.sharedColumns ? q : 1) * m.c;
  const bool first = m.population <= 1 || fit.refDesign.size() != cells;
  if (first) {
    fit.refDesign.assign(m.design, m.design + cells);
    fit.refEta.assign(static_cast<size_t>(q), 0.0);
  }
  const double* ref = fit.refDesign.data();
  std::vector<double> eta(static_cast<size_t>(q));
  const double c = std::log(static_cast<double>(r)) + 5;
  double largest = 0, smallest = 0;
  bool over = false, under = false;
  for (int j = 0; j < q; ++j) {
    double e = 0;
    if (m.sharedColumns) {
      const double* row = m.design + static_cast<size_t>(j) * m.c;
      const double* row0 = ref + static_cast<size_t>(j) * m.c;
      for (int k = 0; k < m.P; ++k) e += (first ? row[k] : row[k] - row0[k]) * beta[k];
    } else {
      for (int k = 0; k < m.c; ++k) e += (first ? m.design[k] : m.design[k] - ref[k]) * beta[static_cast<size_t>(k) * q + j];
    }
    if (first)
      fit.refEta[static_cast<size_t>(j)] = e;
    else
      e += fit.refEta[static_cast<size_t>(j)];
    eta[static_cast<size_t>(j)] = e;
    if (e > largest) {
      largest = e;
      if (largest > kLogMax - c) over = true;
    }
    if (e < smallest) {
      smallest = e;
      if (smallest < c - kLogMin) under = true;
    }
  }
  double s = 0;
  if (over)
    s = kLogMax - c - largest;
  else if (under)
    s = std::min(c - kLogMin - smallest, kLogMax - c - largest);
  fit.pi.assign(static_cast<size_t>(r), 0.0);
  double sum = std::exp(s);
  fit.pi[static_cast<size_t>(q)] = sum;
  for (int j = 0; j < q; ++j) {
    fit.pi[static_cast<size_t>(j)] = std::exp(s + eta[static_cast<size_t>(j)]);
    sum += fit.pi[static_cast<size_t>(j)];
  }
  for (double& v : fit.pi) v /= sum;
}

// The score of the current population added to the solution row; in the
// first iteration the design ranges grow with its design values.
void tbfg(TbfProc* t, Fit& fit, bool first) {
  TbfModel& m = t->m;
  const int q = m.q;
  const long P = m.P;
  double* row = m.A + P * (P + 1) / 2;
  const double N = m.n;
  for (int j = 0; j < q; ++j) {
    const double d = (m.p[j] - fit.pi[static_cast<size_t>(j)]) * N;
    if (m.sharedColumns) {
      const double* x = m.design + static_cast<size_t>(j) * m.c;
      for (int k = 0; k < P; ++k) row[k] += d * x[k];
    } else {
      for (int k = 0; k < m.c; ++k) row[static_cast<long>(k) * q + j] += d * m.design[k];
    }
  }
  if (!first) return;
  for (int k = 0; k < P; ++k) {
    double v;
    if (m.sharedColumns) {
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (int j = 0; j < q; ++j) {
        lo = std::min(lo, m.design[static_cast<size_t>(j) * m.c + k]);
        hi = std::max(hi, m.design[static_cast<size_t>(j) * m.c + k]);
      }
      fit.lo[static_cast<size_t>(k)] = std::min(fit.lo[static_cast<size_t>(k)], lo);
      fit.hi[static_cast<size_t>(k)] = std::max(fit.hi[static_cast<size_t>(k)], hi);
      continue;
    }
    v = m.design[k / q];
    fit.lo[static_cast<size_t>(k)] = std::min(fit.lo[static_cast<size_t>(k)], v);
    fit.hi[static_cast<size_t>(k)] = std::max(fit.hi[static_cast<size_t>(k)], v);
  }
}

// The log-likelihood of the working parameters (and, at the first call, the
// saturated one). Returns 0 or a builder's code.
int tbflik(TbfProc* t, Fit& fit) {
  TbfModel& m = t->m;
  m.logLik = 0;
  m.population = 0;
  const bool saturated = !m.satComputed;
  if (saturated) m.logLikSat = 0;
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    ++m.population;
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    tbf_centre_design(t, fit.centring);
    tbfpi(t, fit);
    for (auto* c = static_cast<const TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c)) {
      if (!(c->weight > 0)) continue;
      const double pi = fit.pi[static_cast<size_t>(c->number)];
      if (pi <= 0) {
        m.logLik = kSentinel;
        break;
      }
      m.logLik += c->weight * std::log(pi);
    }
    if (m.logLik == kSentinel) break;
    if (saturated) {
      if (const int rc = tbfbldp(t, pop); rc != 0) return rc;
      for (auto* c = static_cast<const TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c)) {
        if (!(c->weight > 0)) continue;
        const double p = m.p[c->number];
        if (p <= 0) {
          m.logLikSat = kSentinel;
          break;
        }
        m.logLikSat += c->weight * std::log(p);
      }
    }
  }
  if (saturated) m.satComputed = 1;
  return 0;
}

// One Newton-Raphson step: information and score over the populations,
// swept; the solution row holds the step. Returns 0 or a builder's code.
int tbfmlit(TbfProc* t, Fit& fit, bool freeze) {
  TbfModel& m = t->m;
  const long P = m.P;
  const int order = static_cast<int>(P) + 1;
  double* A = m.A;
  std::fill(A, A + static_cast<size_t>(order) * (order + 1) / 2, 0.0);
  // The first step of the fit sets up the ranges and the activity of the
  // parameters; with MAXITER=0 or an EPSILON= the start already meets, that
  // is the final information at the starting values.
  const bool first = fit.range.empty();
  if (first) {
    fit.lo.assign(static_cast<size_t>(P), HUGE_VAL);
    fit.hi.assign(static_cast<size_t>(P), -HUGE_VAL);
  }
  // The information and score are accumulated with the columns taken about
  // the first population's (tbfcentre.cc); the parameters held fixed keep
  // their intercepts out of that.
  std::vector<int> fixed = fit.restrictParm;
  for (int k = 0; !first && k < P; ++k)
    if (fit.active[static_cast<size_t>(k)] == 0) fixed.push_back(k);
  centre_fit(t, fit, fixed);
  TbfCentring& centring = fit.centring;
  m.population = 0;
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    ++m.population;
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    if (const int rc = tbfbldp(t, pop); rc != 0) return rc;
    tbf_centre_design(t, centring);
    tbfpi(t, fit);
    // The weight matrix of the predicted probabilities.
    std::vector<double> observed(m.p, m.p + m.q + 1);
    std::copy(fit.pi.begin(), fit.pi.end(), m.p);
    const int rc = tbffstd(t);
    std::copy(observed.begin(), observed.end(), m.p);
    if (rc != 0) return rc;
    tbfcpxx(t);
    tbfg(t, fit, first);
  }
  if (first) {
    fit.range.assign(static_cast<size_t>(P), 0.0);
    fit.active.assign(static_cast<size_t>(P), 1.0);
    for (int k = 0; k < P; ++k) fit.range[static_cast<size_t>(k)] = fit.hi[static_cast<size_t>(k)] - fit.lo[static_cast<size_t>(k)];
  }
  char* status = m.status;
  std::memset(status, '0', static_cast<size_t>(order));
  double* row = A + P * (P + 1) / 2;
  if (first && !fit.restrictParm.empty()) {
    std::vector<double> b = own(fit);
    for (size_t i = 0; i < fit.restrictParm.size(); ++i) b[static_cast<size_t>(fit.restrictParm[i])] = fit.restrictValue[i];
    tbf_centre_solution(centring, b.data());
    std::copy(b.begin(), b.end(), fit.b.begin());
  }
  for (size_t i = 0; i < fit.restrictParm.size(); ++i) status[fit.restrictParm[i]] = fit.restrictValue[i] != 0 ? '3' : '4';
  const int s = unestimated(t);
  for (int k = 0; k < s; ++k) A[pk(k, k)] = 0;
  const std::vector<double> diag = tbf_diagonal(A, P);
  for (int k = 0; k < P; ++k) {
    if (status[k] == '0' && fit.active[static_cast<size_t>(k)] != 0) tbf_sweep(A, k, order, status, m.refDiag, 1e-8, diag);
    if (status[k] == '0' || status[k] == '3' || status[k] == '4') {
      for (int i = 0; i < order; ++i) A[pk(i, k)] = 0;
      if (status[k] != '0') row[k] = 0;
    }
  }
  tbf_keep_centring(t, centring, A);
  fit.step.assign(row, row + P);
  tbf_uncentre(t, centring, A);
  // Parameters running off to infinity are frozen for the rest of the fit
  // (the predictions then take the covariance as it is left).
  // Each is judged in the parameters of the columns the fit took (their
  // ranges are those columns'): a CLASS effect's parameter is its levels'
  // difference there, not at a DIRECT value of 0 far from the data.
  std::vector<double> judged(static_cast<size_t>(P));
  const double* V = centring.active && m.centredCov != nullptr ? m.centredCov : A;
  for (int k = 0; freeze && k < P; ++k) judged[static_cast<size_t>(k)] = fit.b[static_cast<size_t>(k)] + fit.step[static_cast<size_t>(k)];
  if (freeze)
    for (int k = 0; k < P; ++k) {
      if (fit.active[static_cast<size_t>(k)] == 0) continue;
      const double v = std::fabs(judged[static_cast<size_t>(k)]);
      if (v * fit.range[static_cast<size_t>(k)] > 5 && std::sqrt(std::max(V[pk(k, k)], 0.0)) > 3 * v) {
        fit.active[static_cast<size_t>(k)] = 0;
        for (int j = 0; j < P; ++j) A[pk(k, j)] = 0;
        tbf_forget_centring(t);
      }
    }
  for (int k = 0; k < P; ++k)
    if (fit.active[static_cast<size_t>(k)] == 0) status[k] = '2';
  return 0;
}

void store(const TbfProc* t, Fit& fit) {
  if (!fit.history) return;
  const TbfModel& m = t->m;
  const double sign = m.signFlip ? -1.0 : 1.0;
  const std::vector<double> b = own(fit);
  for (int k = 0; k < m.P; ++k) fit.histBeta.push_back(sign * b[static_cast<size_t>(k)]);
  fit.histLL.push_back(-2 * m.logLik);
  fit.histCrit.push_back(m.criterion);
  fit.histSub.push_back(std::max(m.subIteration - 1, 0));
}

// The iteration history: one row per accepted iteration.
void history_table(TbfProc* t, Fit& fit) {
  TbfModel& m = t->m;
  const int s = unestimated(t);
  std::vector<int> shown;
  if (t->intercept) {
    const int count = m.gInt > 1 ? m.gInt : (m.sharedColumns ? 1 : m.q);
    for (int k = 0; k < count; ++k) shown.push_back(k);
  }
  for (int k = t->intercept ? static_cast<int>(shown.size()) : (m.directDesign ? 0 : s); k < m.P; ++k) shown.push_back(k);
  void* table = tbfotb::create(t->manager, "data", "MaxLikelihood", otbmsg(0, 81));
  tbfotb::column(table, Column{kOtbInt, "Iteration"});
  tbfotb::column(table, Column{kOtbInt, "SubIteration"});
  tbfotb::column(table, Column{kOtbDouble, "LogLikelihood"});
  tbfotb::column(table, Column{kOtbDouble, "ConvCriterion"});
  for (size_t i = 0; i < shown.size(); ++i) {
    const std::string text = m.labels != nullptr && static_cast<int>(i) < m.labelCount
                                 ? std::string(m.labels + 5 * i, static_cast<size_t>(std::min(m.labelWidth, 5)))
                                 : std::to_string(i + 1);
    void* label = otbtxt(text.c_str(), static_cast<int>(text.size()));
    Column c{kOtbDouble, nullptr, label, label, "Estimate"};
    // The parameters' columns stand under one spanning heading, which the
    // first of them names.
    if (i == 0) c.spans = text.c_str();
    tbfotb::column(table, c);
  }
  const int rows = static_cast<int>(fit.histLL.size());
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.MaxLikelihood", {tbfotb::var_int("need", rows - 1)});
  int32_t iteration = 0, sub = 0;
  double ll = 0, crit = 0;
  std::vector<double> cells(shown.size());
  tbfotb::bind(table, 1, &iteration);
  tbfotb::bind(table, 2, &sub);
  tbfotb::bind(table, 3, &ll);
  tbfotb::bind(table, 4, &crit);
  for (size_t i = 0; i < shown.size(); ++i) tbfotb::bind(table, static_cast<int>(i) + 5, &cells[i]);
  for (int r = 0; r < rows; ++r) {
    iteration = r;
    sub = fit.histSub[static_cast<size_t>(r)];
    ll = fit.histLL[static_cast<size_t>(r)];
    crit = fit.histCrit[static_cast<size_t>(r)];
    for (size_t i = 0; i < shown.size(); ++i)
      cells[i] = fit.histBeta[static_cast<size_t>(r) * m.P + shown[i]];
    tbfotb::row(table);
  }
  tbfotb::close(t->manager, table, opened);
}

void status_table(TbfProc* t, int status, void* reason, bool history) {
  void* table = tbfotb::create(t->manager, "data", "ConvergenceStatus", otbmsg(0, 202));
  int32_t code = status;
  void* text = reason;
  Column r{kOtbHandle, "Reason"};
  r.cell = &text;
  tbfotb::column(table, r);
  Column s{kOtbInt, "Status"};
  s.cell = &code;
  tbfotb::column(table, s);
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.ConvergenceStatus",
                              {tbfotb::var_int("ts", history ? 1 : 2), tbfotb::var_bool("pheader", !history),
                               tbfotb::var_int("rjust", status <= 1 ? 'c' : 'l')});
  tbfotb::row(table);
  tbfotb::close(t->manager, table, opened);
}

void status_text(TbfProc* t, int number) {
  const char* text = nullptr;
  int len = 0;
  std::memset(t->m.outStatus, ' ', sizeof t->m.outStatus);
  if (wkread(232, number, &text, &len) == 0 && text != nullptr)
    std::memcpy(t->m.outStatus, text, static_cast<size_t>(std::min(len, 11)));
}

}  // namespace

int tbfmle(TbfProc* t) {
  TbfModel& m = t->m;
  const ParsedStatement* model = t->model;
  const int P = m.P;
  Fit fit;
  fit.history = !stmt_flag(model, kNoiter);
  m.satComputed = 0;
  m.logLikSat = 0;
  m.epsilon = slot_given(model, kModelEpsilon) ? slot_number(model->slots[kModelEpsilon]) : 1e-8;
  m.maxIter = slot_iterations(model, kModelMaxiter, 20);
  // The starting values: the solution row as the driver left it.
  fit.b.assign(m.A + static_cast<long>(P) * (P + 1) / 2, m.A + static_cast<long>(P) * (P + 1) / 2 + P);
  if (m.signFlip)
    for (double& b : fit.b) b = -b;
  m.beta = fit.b.data();
  if (t->restrict != nullptr && m.R > 0) {
    fit.restricted = true;
    const double* parms = slot_list<const double>(t->restrict, kRestrictParms);
    const double* values = slot_list<const double>(t->restrict, kRestrictValues);
    const int s = !t->intercept && !m.directDesign ? (m.sharedColumns ? std::max(m.gInt, 1) : m.q) : 0;
    for (int k = 0; k < m.R; ++k) {
      fit.restrictParm.push_back(static_cast<int>(parms[k]) - 1 + s);
      fit.restrictValue.push_back(m.signFlip ? -values[k] : values[k]);
    }
  }
  centre_fit(t, fit, fit.restrictParm);
  m.mlStatus = 0;
  void* reason = otbmsg(0, 200);
  status_text(t, 203);
  if (t->cov && t->nogls) xpmlog(232, 57);
  m.subIteration = 1;
  m.iteration = 0;
  m.criterion = 1;
  tbflik(t, fit);
  m.logLikPrev = m.logLik;
  store(t, fit);
  m.iteration = 1;
  int rc = 0;
  bool failed = false;
  std::vector<double> step(static_cast<size_t>(P));
  while (m.iteration <= m.maxIter && m.criterion > m.epsilon) {
    rc = tbfmlit(t, fit, true);
    if (rc != 0) {
      failed = true;
      break;
    }
    for (int k = 0; k < P; ++k) {
      step[static_cast<size_t>(k)] = fit.step[static_cast<size_t>(k)];
      fit.b[static_cast<size_t>(k)] += step[static_cast<size_t>(k)];
    }
    rc = tbflik(t, fit);
    if (rc != 0) {
      failed = true;
      break;
    }
    m.subIteration = 1;
    if (!(fit.restricted && m.iteration == 1 && m.logLik < m.logLikPrev)) {
      while (m.logLik < m.logLikPrev) {
        for (int k = 0; k < P; ++k) {
          step[static_cast<size_t>(k)] *= 0.5;
          fit.b[static_cast<size_t>(k)] -= step[static_cast<size_t>(k)];
        }
        if (tbflik(t, fit) != 0) break;
        if (++m.subIteration > 10) break;
      }
      // Step halving gave no increase, or the previous log likelihood is 0:
      // the iterations end with status 1 and message 53 or 54.
      const int stop = m.subIteration > 10 ? 53 : m.logLikPrev == 0 ? 54 : 0;
      if (stop != 0) {
        m.criterion = 0;
        m.mlStatus = 1;
        reason = otbmsg(0, stop);
        xpmlog(232, stop);
        xwarnrc();  // the fit stopped short: the step ends with warnings
        status_text(t, 204);
        break;
      }
      m.criterion = std::fabs((m.logLikPrev - m.logLik) / m.logLikPrev);
    }
    m.logLikPrev = m.logLik;
    store(t, fit);
    ++m.iteration;
  }
  if (!failed && m.iteration > m.maxIter && m.criterion > m.epsilon) {
    m.mlStatus = 2;
    reason = otbmsgs(232, 55, static_cast<int>(m.maxIter));
    xpmlog(232, 55, static_cast<int>(m.maxIter));
    status_text(t, 205);
    rc = kExitSetup;
  }
  // The information at the final estimates: its inverse is their covariance.
  if (!failed) {
    const int keep = m.iteration;
    m.iteration = keep + 1;
    const int rc2 = tbfmlit(t, fit, false);
    if (rc2 != 0 && rc == 0) rc = rc2;
    m.iteration = keep;
    tbflik(t, fit);
    // The estimates in the centred columns, as the fit held them, for the
    // predictions and contrasts.
    std::vector<double> kept = fit.b;
    if (m.signFlip)
      for (double& b : kept) b = -b;
    if (rc2 == 0) tbf_keep_centred_solution(t, kept.data());
  }
  if (t->printing && t->manager != nullptr) {
    if (fit.history && !fit.histLL.empty()) history_table(t, fit);
    status_table(t, m.mlStatus, reason, fit.history);
  }
  if (!failed && m.mlStatus == 0) xpmlog(232, 201);
  double* row = m.A + static_cast<long>(P) * (P + 1) / 2;
  const std::vector<double> beta = own(fit);
  for (int k = 0; k < P; ++k) row[k] = m.signFlip ? -beta[static_cast<size_t>(k)] : beta[static_cast<size_t>(k)];
  m.beta = nullptr;
  return rc;
}
