// ESTIMATE statements: the estimate L b of each statement's coefficient
// row with its standard error, Wald limits and chi-square, optionally its
// exponential, in one "Estimates" table. A row that is not estimable shows
// the special missing value .A and no statistics.
#include <algorithm>
#include <cmath>
#include <string>

#include "famlin/glimana.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zprobit.h"

namespace {

constexpr double kExpLimit = 709.78271289339;

std::string label_of(const ParsedStatement* st) {
  const int n = std::min<int>(slot_count(st->slots[5]), 256);
  const auto* p = static_cast<const char*>(st->slots[5].list);
  return p != nullptr && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void glim_estimates(GlimAnalysis& a) {
  const std::vector<ParsedStatement*> sts = glimana::model_statements("ESTIMATE");
  if (sts.empty()) return;
  GlimModel* m = a.m;
  const int q = a.nTheta + a.p;
  int width = 1;
  for (ParsedStatement* st : sts) {
    const int n = static_cast<int>(label_of(st).size());
    width = std::max(width, stmt_flag(st, 6) ? n + 5 : n);
  }
  std::vector<char> cell(static_cast<size_t>(width));
  double est = 0, se = 0, alpha = 0, lower = 0, upper = 0, chi = 0, prob = 0;
  void* t = glimotb::create(m->manager, "data", "Estimates", otbmsg(kGlimSet, 610));
  glimotb::column(t, kOtbCharRef, "Label", cell.data(), width);
  glimotb::column(t, kOtbDouble, "Estimate", &est);
  glimotb::column(t, kOtbDouble, "StdErr", &se);
  glimotb::column(t, kOtbDouble, "Alpha", &alpha);
  glimotb::column(t, kOtbDouble, "LowerCL", &lower, 0, otbmsg(kGlimSet, 244));
  glimotb::column(t, kOtbDouble, "UpperCL", &upper, 0, otbmsg(kGlimSet, 246));
  glimotb::column(t, kOtbDouble, "ChiSq", &chi);
  glimotb::column(t, kOtbDouble, "ProbChiSq", &prob);
  void* open = glimotb::open(m->manager, t, "stat.famlin.estimates");
  const double missing = qor_missing_value('.'), blank = qor_missing_value('_');
  for (ParsedStatement* st : sts) {
    const std::string label = label_of(st);
    const double tol = stmtslot::number(st, 8, 1e-4);
    const double divisor = stmtslot::number(st, 9, 0);
    alpha = stmtslot::number(st, 16, 0.05);
    if (alpha == 0 || alpha == 1) {
      xpmlog(kGlimSet, 121);
      alpha = 0.05;
    }
    std::vector<double> L;
    int r = 0;
    std::vector<double> constant;
    if (!glimana::coefficient_rows(a, st, &L, &r, &constant)) continue;
    const bool bad = glimana::estimable_flags(a, L, 1, tol)[0] != 0;
    if (stmt_flag(st, 1))
      glimana::lprint(a, L, 1, false, otbmsgs(kGlimSet, 128, static_cast<int>(label.size()), label.c_str()),
                      "EstimateCoef", label);
    glimotb::field(cell.data(), width, label);
    if (bad) {
      est = qor_missing_value('A');
      se = alpha = lower = upper = chi = prob = missing;
      glimotb::row(t);
      continue;
    }
    est = constant.empty() ? 0.0 : constant[0];
    for (int k = 0; k < q; ++k) est += L[static_cast<size_t>(k)] * a.b[static_cast<size_t>(k)];
    const double v = glimana::covform(a, L.data(), L.data());
    se = v > 0 ? std::sqrt(v) : 0.0;
    // DIVISOR= divides the estimate; its standard error by the divisor's
    // size (a negative divisor turns the sign of the estimate, not of its
    // error, its limits or its chi-square). Any divisor but 0 (none) divides:
    // one the size of the coefficients' units may be tiny.
    if (divisor != 0) {
      est /= divisor;
      se /= std::fabs(divisor);
    }
    const double z = zprobit(1 - alpha / 2);
    lower = est - z * se;
    upper = est + z * se;
    if (se > 0) {
      chi = (est / se) * (est / se);
      prob = glimana::gpgx2(chi, 1);
    } else {
      chi = prob = missing;
    }
    glimotb::row(t);
    if (!stmt_flag(st, 6)) continue;
    const std::string expLabel = glim_message_text(605, label);
    glimotb::field(cell.data(), width, expLabel);
    if (est < kExpLimit) {
      se *= std::exp(est);
      est = std::exp(est);
      lower = lower < kExpLimit ? std::exp(lower) : missing;
      upper = upper < kExpLimit ? std::exp(upper) : missing;
    } else {
      est = se = lower = upper = missing;
    }
    chi = prob = blank;
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
}
