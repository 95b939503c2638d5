// The ParameterEstimates table of a BY group: one row per parameter, the
// levels of CLASS effects spread over Level columns, with Wald chi-squares
// and confidence limits; then the ancillary and threshold parameters, the
// Weibull scale and shape of an extreme-value fit of log lifetimes, and a
// natural response rate held fixed. Shown only for a fit whose estimates
// are estimates (status 0).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "timefit/tmfint.h"

namespace {

// The matrices here are stored as the lower triangle by rows, and swapping the arguments reaches
// the same element: pk(2, 1) and pk(1, 2) both give 2 * 3 / 2 + 1 = 4.
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// One printed row. The zero defaults matter: a row that returns early from value_line shows them
// as its estimate, error, limits and DF.
struct Line {
  std::vector<std::string> levels;  // one per class variable of the effect
  int32_t df = 0;
  double estimate = 0, stdErr = 0, lower = 0, upper = 0, chiSq = 0, prob = 0;
};

// Rows that share one Parameter label; an effect has one line per design column, the other groups
// have a single line.
struct Group {
  std::string label;
  std::vector<Line> lines;
};


// Binds a column to the address of `cell`, not to its present value. Each emit_row takes whatever
// the cell then holds, so the cell must stay alive and unmoved until the last row is out. With
// label, template and width all given, the six arguments fill `a` exactly.
void column(void* t, int type, const char* name, void* cell, int width, void* label, const char* templ = nullptr) {
  OtbArgument a[6];
  int n = 0;
  a[n++] = otb_int(103, type);
  a[n++] = lmfotb::handle(138, otbtxt(name, -1));
  if (label != nullptr) a[n++] = lmfotb::handle(296, label);
  if (templ != nullptr) a[n++] = lmfotb::handle(339, otbtxt(templ, -1));
  if (width > 0) a[n++] = otb_int(289, width);
  a[n++] = otb_address(285, kOtbCell, cell);
  qor_otb_call(t, kOtbColumn, n, a);
}

// Character cells have a fixed width and no terminator: "abc" in a width of 5 becomes "abc" and
// two blanks, and a longer text is cut at the width.
void fill(char* cell, int width, const std::string& text) {
  std::memset(cell, ' ', static_cast<size_t>(width));
  std::memcpy(cell, text.data(), std::min(text.size(), static_cast<size_t>(width)));
}

// The score tests of the parameters held fixed: the square of each stored
// statistic and its chi-square probability with one degree of freedom.
void lagrange(TmfProc* proc) {
  const int anc = proc->ancillaryCount;
  // The ancillary count must be tested along with the flags, because set-up turns noShape1 and
  // noShape2 on for a distribution that lacks those shapes. With one ancillary parameter only the
  // intercept and scale rows can appear.
  const bool rows[4] = {proc->noInt, proc->noScale && anc >= 1, proc->noShape1 && anc >= 2, proc->noShape2 && anc >= 3};
  if (!(rows[0] || rows[1] || rows[2] || rows[3])) return;
  char name[16];
  double chi = 0, prob = 0;
  void* t = lmfotb::create_table(proc->otbManager, "LagrangeStatistics", otbmsg(0, 307));
  column(t, kOtbCharRef, "Name", name, 10, otbmsg(0, 300));
  column(t, kOtbDouble, "ChiSq", &chi, 0, otbmsg(0, 304));
  column(t, kOtbDouble, "ProbChiSq", &prob, 0, otbmsg(0, 305));
  void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.lagrange");
  const int labels[4] = {35, 36, 37, 38};
  for (int i = 0; i < 4; ++i) {
    if (!rows[i]) continue;
    fill(name, 10, tmf::text_of(labels[i]));
    // A reference, so the square below replaces the stored statistic; calling this twice on the
    // same fit would square it twice.
    double& stat = proc->lagrangeStats[i];
    if (qor_is_missing(stat)) {
      chi = prob = proc->missingValue;
    } else {
      stat *= stat;
      chi = stat;
      // The cap keeps the argument finite if the square overflowed; the ChiSq column still shows
      // the uncapped value.
      prob = zpgx2(std::min(stat, 1e300), 1);
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(proc->otbManager, t, open);
}

// The covariance (or correlation) matrix of the estimated parameters.
void covariance_table(TmfProc* proc, bool correlation) {
  const double* V = proc->hessian;
  const double* sd = proc->stdErrors;
  tmf::parameter_matrix(proc, correlation ? "CorrB" : "CovB", otbmsg(0, correlation ? 34 : 39),
                        correlation ? "stat.timefit.CorrB" : "stat.timefit.CovB", [&](int i, int j) {
                          double v = V[pk(i, j)];
                          // A covariance of 0.3 with standard errors 0.5 and 1.2 gives 0.3 / 0.6 =
                          // 0.5. Where either error is 0 the division is skipped and the element
                          // of V is shown as it is.
                          if (correlation && sd[i] * sd[j] > 0) v /= sd[i] * sd[j];
                          return v;
                        });
}

}  // namespace

namespace tmf {

// Prints the full square, asking `cell` for both (i, j) and (j, i), so a caller with triangular
// storage must map the two onto one element, as pk does.
void parameter_matrix(TmfProc* proc, const char* name, void* label, const char* templ,
                      const std::function<double(int, int)>& cell, void* title) {
  const std::vector<int> order = parameter_order(proc);
  // Indexed by parameter position, not by place in `order`. The columns are bound to its elements,
  // so it must not be resized after this.
  std::vector<double> row(static_cast<size_t>(proc->parmCount), 0.0);
  void* rowName = nullptr;
  const int width = std::max(proc->parmNameWidth, 1);
  void* t = lmfotb::create_table(proc->otbManager, name, label);
  OtbArgument vc[] = {otb_int(103, kOtbHandle), lmfotb::handle(138, otbtxt("Variable", -1)),
                      lmfotb::handle(296, otbmsg(0, 334)), otb_int(289, width), otb_int(272, width),
                      otb_address(285, kOtbCell, &rowName)};
  qor_otb_call(t, kOtbColumn, 6, vc);
  OtbArgument id[] = {lmfotb::handle(311, otbtxt("Id", -1)), otb_bool(287, width < 201)};
  qor_otb_call(t, kOtbTemplateVars, 2, id);
  if (title != nullptr) {
    OtbArgument tv[] = {lmfotb::handle(311, otbtxt("Title", -1)), lmfotb::handle(287, title)};
    qor_otb_call(t, kOtbTemplateVars, 2, tv);
    OtbArgument hj[] = {lmfotb::handle(311, otbtxt("Hjust", -1)), otb_char(287, 'r')};
    qor_otb_call(t, kOtbTemplateVars, 2, hj);
  }
  for (int pos : order) {
    OtbArgument c[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, proc->parmNameTexts[pos]),
                       lmfotb::handle(296, proc->parmNameTexts[pos]), lmfotb::handle(339, otbtxt("Col", 3)),
                       otb_address(285, kOtbCell, &row[static_cast<size_t>(pos)])};
    qor_otb_call(t, kOtbColumn, 5, c);
  }
  void* open = lmfotb::open_table(proc->otbManager, t, templ);
  for (int i : order) {
    rowName = proc->parmNameTexts[i];
    for (int j : order) row[static_cast<size_t>(j)] = cell(i, j);
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(proc->otbManager, t, open);
}

// A message that cannot be read gives an empty string, so callers need no error path of their own.
std::string text_of(int number) {
  const char* t = nullptr;
  int n = 0;
  if (wkread(kTmfSet, number, &t, &n) != 0 || t == nullptr) return std::string();
  return std::string(t, static_cast<size_t>(n));
}

// Replaces only the first %1d, and a text without one comes back unchanged.
std::string text_of(int number, int value) {
  std::string t = text_of(number);
  const size_t at = t.find("%1d");
  if (at != std::string::npos) t.replace(at, 3, std::to_string(value));
  return t;
}

}  // namespace tmf

void tmfrprt(TmfProc* proc) {
  // A model that was not fitted (the warning said why) has no estimates to
  // show.
  if (!proc->modelFitted) return;
  const LevModel* lev = proc->groupModel;
  const int p = lev->n_columns;
  const double* b = proc->estimates;
  const double* se = proc->stdErrors;
  const double* lo = proc->lowerLimits;
  const double* hi = proc->upperLimits;
  const double miss = proc->missingValue;
  // Two missing values are kept apart: `miss` marks a result that could not be computed, `blank` a
  // test that is not made for that row at all.
  const double blank = qor_missing_value('_');

  auto effect_label = [&](int e) {
    std::string name = lev->effects[e].name;
    if (e == proc->doseEffect && proc->doseTransform == 1) return "Ln(" + name + ")";
    if (e == proc->doseEffect && proc->doseTransform == 2) return "Log10(" + name + ")";
    return name;
  };
  // Builds the row of one parameter position with its Wald test. With `mapped`, a negative parmMap
  // entry yields zeros, 0 DF and missing tests; the extra intercepts pass false and skip that
  // check.
  auto value_line = [&](int pos, bool mapped) {
    Line l;
    if (mapped && proc->parmMap[pos] < 0) {
      l.chiSq = l.prob = miss;
      return l;
    }
    l.estimate = b[pos];
    l.stdErr = se[pos];
    l.lower = lo[pos];
    l.upper = hi[pos];
    // An estimate of 1.2 with error 0.4 gives a chi-square of 3 * 3 = 9 on 1 DF. A zero error
    // leaves DF at 0 and the test missing, which also avoids dividing by zero.
    if (l.stdErr > 0) {
      l.df = 1;
      l.chiSq = (l.estimate / l.stdErr) * (l.estimate / l.stdErr);
      l.prob = zpgx2(std::min(l.chiSq, 9999.9), 1);
    } else {
      l.chiSq = l.prob = miss;
    }
    return l;
  };
  auto effect_group = [&](int e) {
    const LevEffect& eff = lev->effects[e];
    Group gr;
    gr.label = effect_label(e);
    for (int c = 0; c < eff.n_columns; ++c) {
      Line l = value_line(eff.first_column + c, true);
      for (int v = 0; v < eff.n_class; ++v) {
        // `combos` holds n_class level numbers per design column, so column c starts at c *
        // n_class. The level texts are fixed fields of 16 characters, hence the offset 16 * level.
        const int level = eff.combos != nullptr ? eff.combos[c * eff.n_class + v] : 0;
        const LevVar& var = lev->class_vars[eff.class_vars[v]];
        l.levels.push_back(::qor::field_text_trimmed(var.levels + 16 * level, 16));
      }
      gr.lines.push_back(l);
    }
    return gr;
  };
  // Row for a value shown with limits but without a test. DF follows the error, so a parameter
  // with zero error gets 0.
  auto derived = [&](const std::string& label, double est, double err, double lower, double upper) {
    Group gr;
    gr.label = label;
    Line l;
    l.estimate = est;
    l.stdErr = err;
    l.lower = lower;
    l.upper = upper;
    l.df = err > 0 ? 1 : 0;
    l.chiSq = l.prob = blank;
    gr.lines.push_back(l);
    return gr;
  };

  std::vector<Group> groups;
  if (lev->n_effects > 0) groups.push_back(effect_group(0));
  if (proc->responseForm == kFormClass)
    for (int i = 0; i < proc->responseLevels - 2; ++i) {
      // The extra intercepts are printed right after the first one but stored last, behind the
      // ancillary and threshold parameters. With 3 columns, an estimated _C_ and 4 response
      // levels, Intercept2 and Intercept3 are at positions 4 and 5.
      Group gr;
      gr.label = "Intercept" + std::to_string(i + 2);
      gr.lines.push_back(value_line(p + proc->ancThreshCount + i, false));
      groups.push_back(gr);
    }
  for (int e = 1; e < lev->n_effects; ++e) groups.push_back(effect_group(e));
  for (int a = 0; a < proc->ancThreshCount; ++a) {
    const int pos = p + a;
    groups.push_back(derived(proc->ancillaryParms[a].name, b[pos], se[pos], lo[pos], hi[pos]));
  }
  // The ancillary count guarantees that position p, read below, is the scale and not a threshold
  // or an intercept.
  const bool weibull = (proc->distCode == kDistWeibull || proc->distCode == kDistExponential) && proc->logResponse &&
                       proc->ancillaryCount >= 1;
  if (weibull) {
    const double* V = proc->hessian;
    const int a = p;
    // With covariates the Weibull scale differs between observations, so a single value exists
    // only for an intercept-only model.
    if (p == 1 && !proc->noInt) {
      const double b0 = b[0];
      // 709.78 is the log of the largest double, beyond which exp overflows; the bound of 1.34e154
      // below is that double's square root, so e * e stays finite.
      const double e = std::fabs(b0) <= 709.78271289339 ? std::exp(b0) : miss;
      double err = 0;
      if (!qor_is_missing(e) && e < 1.3407807929943e154) {
        // Delta method: the variance of exp(b0) is exp(b0) squared times that of b0. For b0 = 2
        // with variance 0.01, e is 7.389 and the error 0.739.
        const double v = e * V[pk(0, 0)] * e;
        err = v > 0 ? std::sqrt(v) : 0.0;
      }
      const double l0 = qor_is_missing(lo[0]) || lo[0] > 709.78271289339 ? miss : std::exp(lo[0]);
      const double u0 = qor_is_missing(hi[0]) || hi[0] > 709.78271289339 ? miss : std::exp(hi[0]);
      groups.push_back(derived(tmf::text_of(396), e, err, l0, u0));
    }
    const double s = b[a];
    const double r = s > 1.491668147e-154 ? 1 / s : miss;
    double err = 0;
    if (!qor_is_missing(r) && r < std::sqrt(1.3407807929943e154)) {
      // Delta method for 1 / s: the variance is V / s^4, written as four factors r. For s = 0.5
      // and V = 0.0025, r is 2, the variance 0.04 and the error 0.2. The bound on r keeps its
      // fourth power finite.
      const double v = r * V[pk(a, a)] * r * r * r;
      err = v > 0 ? std::sqrt(v) : 0.0;
    }
    // The reciprocal reverses the order, so the lower limit comes from the upper one: scale limits
    // 0.4 and 0.625 give shape limits 1.6 and 2.5. A limit that is not positive has no usable
    // reciprocal and becomes missing.
    const double rl = qor_is_missing(hi[a]) || !(hi[a] > 0) ? miss : 1 / hi[a];
    const double ru = qor_is_missing(lo[a]) || !(lo[a] > 0) ? miss : 1 / lo[a];
    groups.push_back(derived(tmf::text_of(397), r, err, rl, ru));
  }
  // When _C_ is estimated it already has a row among the ancillary parameters, so this one is only
  // for a given rate.
  if (proc->thresholdCount == 0 && !qor_is_missing(proc->naturalRate)) {
    Group gr = derived("_C_", proc->naturalRate, 0, proc->naturalRate, proc->naturalRate);
    gr.lines[0].df = 0;
    groups.push_back(gr);
  }

  // Widths.
  int W = proc->effectNameWidth;
  if (proc->responseForm == kFormClass) {
    const int k = proc->responseLevels;
    // The highest number is k - 1: with 10 levels the longest label is Intercept9, 10 characters,
    // and with 100 it is Intercept99, 11 characters.
    W = std::max(W, k <= 10 ? 10 : k <= 100 ? 11 : k <= 1000 ? 12 : proc->nameLen);
  }
  if (proc->ancillaryCount > 0 && proc->logResponse) W = std::max(W, 13);
  size_t K = 0;
  for (const Group& gr : groups) {
    // effectNameWidth was measured on the bare names, so the labels are measured again: a logged
    // dose gains "Ln(" or "Log10(" and a parenthesis.
    W = std::max(W, static_cast<int>(gr.label.size()));
    for (const Line& l : gr.lines) K = std::max(K, l.levels.size());
  }
  // At least 1, since column() leaves out a width of 0.
  std::vector<int> levelWidth(K, 1);
  for (const Group& gr : groups)
    for (const Line& l : gr.lines)
      for (size_t v = 0; v < l.levels.size(); ++v)
        levelWidth[v] = std::max(levelWidth[v], static_cast<int>(l.levels[v].size()));

  // The cell buffers get their final size before any column is bound to them; resizing one later
  // would leave its column pointing at freed memory.
  std::vector<char> parm(static_cast<size_t>(std::max(W, 1)));
  std::vector<std::vector<char>> levelCells(K);
  for (size_t v = 0; v < K; ++v) levelCells[v].assign(static_cast<size_t>(levelWidth[v]), ' ');
  Line cur;
  void* t = lmfotb::create_table(proc->otbManager, "ParameterEstimates", otbmsg(0, 308));
  column(t, kOtbCharRef, "Parameter", parm.data(), static_cast<int>(parm.size()), nullptr);
  for (size_t v = 0; v < K; ++v) {
    char name[16];
    std::snprintf(name, sizeof name, "Level%d", static_cast<int>(v + 1));
    column(t, kOtbCharRef, name, levelCells[v].data(), levelWidth[v], nullptr, "Level");
  }
  const double level = (1 - proc->alpha) * 100;
  column(t, kOtbInt, "DF", &cur.df, 0, otbmsg(0, 301));
  column(t, kOtbDouble, "Estimate", &cur.estimate, 0, otbmsg(0, 302));
  column(t, kOtbDouble, "StdErr", &cur.stdErr, 0, otbmsg(0, 303));
  column(t, kOtbDouble, "LowerCL", &cur.lower, 0, otbmsgs(kTmfSet, 398, level));
  column(t, kOtbDouble, "UpperCL", &cur.upper, 0, otbmsgs(kTmfSet, 399, level));
  column(t, kOtbDouble, "ChiSq", &cur.chiSq, 0, otbmsg(0, 304));
  column(t, kOtbDouble, "ProbChiSq", &cur.prob, 0, otbmsg(0, 305));
  lmfotb::template_var(t, "spans", otbtxt("LowerCL", 7));
  lmfotb::template_var(t, "spane", otbtxt("UpperCL", 7));
  lmfotb::template_var(t, "alpha", otbtxts("%g", 2, level));
  void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.parameterestimates");
  for (const Group& gr : groups) {
    fill(parm.data(), static_cast<int>(parm.size()), gr.label);
    for (const Line& l : gr.lines) {
      // Effects with fewer class variables blank the remaining cells, otherwise the level of an
      // earlier row would show again.
      for (size_t v = 0; v < K; ++v) fill(levelCells[v].data(), levelWidth[v], v < l.levels.size() ? l.levels[v] : "");
      // Copied into `cur` because the numeric columns are bound to its members, not to the lines.
      cur = l;
      lmfotb::emit_row(t);
    }
  }
  lmfotb::close_table(proc->otbManager, t, open);

  lagrange(proc);
  // With one free parameter the matrices add nothing: the variance is the square of the StdErr
  // already shown and the correlation is 1.
  if (proc->freeParmCount == 1) proc->covB = proc->corrB = false;
  if (proc->covB) covariance_table(proc, false);
  if (proc->corrB) covariance_table(proc, true);
}
