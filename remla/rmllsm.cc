// LSMEANS of REMLA (see rmlinfint.h): the least-squares means of the named
// effects with equal margins, with the margins observed in the input or an
// OM= data set, or (BYLEVEL) as the average design row of each level, with
// covariates at their means or at AT values; their differences (all pairs
// or against a control level) and the multiplicity adjustments of the
// differences, each row evaluated by the linear-combination kernel with the
// effect's denominator df (or DF=, or per row by Satterthwaite or
// Kenward-Roger); with COV and CORR the covariance and correlation matrix of
// the effect's means as columns. The rows of all statements go into one
// LSMeans and one Diffs table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "classlib/zlevfit.h"
#include "classlib/zmclsm.h"
#include "classlib/zlsmean.h"
#include "frame/dsname.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "remla/rmlinfint.h"
#include "remla/rmlprior.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"

namespace {

using namespace rmlstmt;

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// LSMEANS statement slots and flags.
enum : int {
  kLsmEffects = 1, kLsmSingular = 3, kLsmDf = 4, kLsmAlpha = 5, kLsmOmData = 6, kLsmDiffKind = 7, kLsmAdjust = 8,
  kLsmControl = 9, kLsmControlEnds = 11, kLsmAcc = 12, kLsmEps = 13, kLsmTimeInc = 14, kLsmNSamp = 16, kLsmAtVars = 17, kLsmAtValues = 18,
  kLsmSlice = 19,
};
// A stored CONTROL value: 16 characters and a NUL.
constexpr size_t kControlValueSize = 17;
enum : int {
  kLsmFlagE = 1, kLsmFlagDiff = 2, kLsmFlagCl = 3, kLsmFlagOm = 4, kLsmFlagByLevel = 5, kLsmFlagReport = 6,
  kLsmFlagAt = 7, kLsmFlagCov = 8, kLsmFlagCorr = 9, kLsmFlagCvAdjust = 10, kLsmFlagOmData = 11, kLsmFlagDebug = 12,
};

struct Kernel {
  double estimate, stdErr, df, t, p, alpha, lower, upper;
  double ord;  // the t density at the statistic (PROC ORD)
};

struct MeanRow {
  int stmt, effect, level;
  Kernel k;
  std::vector<double> cov, corr;  // the Cov and Corr cells of the row
};

struct SliceRow {
  int stmt, effect, slice, level;   // sliced effect, slice effect, level of the slice effect
  double numDf, denDf, f, p;
  double ord;  // the F density at the statistic (PROC ORD)
};

struct DiffRow {
  int stmt, effect, first, second;
  Kernel k;
  int upperTail;
  std::string adjustment;
  double adjP, adjLower, adjUpper;
};

// One statement's settings.
struct Statement {
  ParsedStatement* st;
  std::vector<int> effects;  // model effects named, in order
  std::vector<int> positions; // each one's position in the statement's list
  std::vector<int> slices;   // SLICE= effects (model effects), in order
  bool diff, cl, limits, adjustGiven;
  int kind, adjust;          // difference kind (-1 .. -4) and adjustment code
  double alpha;
  bool margins, bylevel, at; // OM or BYLEVEL; BYLEVEL; AT in force
  bool cov, corr;            // COV, CORR columns
  void* marginsData;         // the data set of the margins (OM= or the input data set)
  std::string marginsName;   // its library.member, or "Balanced"
  std::vector<double> atShown; // per continuous model variable: the value shown and used
};

// The name of data-set variable `number` of ds.
std::string variable_name(void* ds, int number) {
  void* desc = nullptr;
  xvname(ds, number, &desc);
  const auto* d = static_cast<const HostVarDescriptor*>(desc);
  return d != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : std::string();
}

// Message `number` of set 337 with its %1s replaced by arg.
std::string message_with(int number, const std::string& arg) {
  std::string t = message_text(number);
  const size_t at = t.find("%1s");
  if (at != std::string::npos) t.replace(at, 3, arg);
  return t;
}

int kind_of(const ParsedStatement* st, int adjust) {
  if (count(st, kLsmDiffKind) > 0) return static_cast<int>(list<double>(st, kLsmDiffKind)[0]);
  return adjust == -6 ? -2 : -1;
}

std::string adjustment_label(int code, int kind, int corrClass) {
  switch (code) {
    case 0:
      if (kind != -1) return corrClass == 2 ? "Dunnett-Hsu" : "Dunnett";
      return corrClass == 0 ? "Tukey" : "Tukey-Kramer";
    case -1: return "Bonferroni";
    case -2: return "Sidak";
    case -3: return "SMM";
    case -4: return "Scheffe";
    case -5: return "Simulate";
    default: return "None";
  }
}

// The level text of CLASS variable v at level index l, without trailing blanks.
std::string level_text(const LevModel* m, int v, int l) {
  const char* t = m->class_vars[v].levels + static_cast<size_t>(l) * 16;
  size_t n = 16;
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == 0)) --n;
  return std::string(t, n);
}

void fill_missing(Kernel& k) {
  const double m = qor_missing_value('.');
  k = {m, m, m, m, m, m, m, m, m};
}

// (centring: the fit's change of the fixed columns, the row being over the
// columns as given.)
Kernel evaluate(RmlLinComb& r, const double* row, double df, int method, bool cl, double alpha, int sided,
                const RmlCentring* centring) {
  double est = 0, cov = 0, work[8] = {};
  char status[4] = {};
  r.nRows = 1;
  r.coef = const_cast<double*>(row);
  r.tMode = 1;
  r.chiSq = 0;
  r.sided = sided;
  r.denDf = df;
  r.ddfMethod = method;
  r.fScale = 0;
  r.cl = cl ? 1 : 0;
  r.alpha = alpha;
  r.estOut = &est;
  r.covOut = &cov;
  r.work = work;
  r.sweepStatus = status;
  rml_lif_given(&r, centring);
  const double m = qor_missing_value('.');
  return {r.estimate, r.stdErr, r.denDf, r.stat, r.prob, cl ? r.alpha : m, cl ? r.lower : m, cl ? r.upper : m,
          r.ordinates ? r.ordStat : m};
}

// The model effect named by a parsed effect (same text), or -1.
int model_effect(const LevModel* m, const ParsedEffect* pe) {
  for (int e = 0; e < m->n_effects; ++e) {
    const char* nm = m->effects[e].name;
    if (nm != nullptr && static_cast<int>(std::strlen(nm)) == pe->name_length &&
        std::memcmp(nm, pe->name_text, static_cast<size_t>(pe->name_length)) == 0)
      return e;
  }
  return -1;
}

// 1 when level combination i of effect a and j of effect b agree on every
// CLASS variable they share.
bool compatible(const LevEffect& a, int i, const LevEffect& b, int j) {
  for (int x = 0; x < a.n_class; ++x)
    for (int y = 0; y < b.n_class; ++y)
      if (a.class_vars[x] == b.class_vars[y] &&
          a.combos[static_cast<size_t>(i) * a.n_class + x] != b.combos[static_cast<size_t>(j) * b.n_class + y])
        return false;
  return true;
}

}  // namespace

void rml_lsmeans(RmlState* s, const Inference& in) {
  LevModel* m = s->fixedModel;
  const int p = in.p;
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr || m == nullptr) return;
  const double miss = qor_missing_value('.');
  // First pass: statements, effects, columns.
  std::vector<Statement> stmts;
  std::vector<char> classColumn(static_cast<size_t>(m->n_class), 0), sliceColumn(static_cast<size_t>(m->n_class), 0);
  bool anyLimits = false, anyDiff = false, anyAdjust = false, anyUpper = false, anyBoth = false;
  bool anyMargins = false, anyByLevel = false, anyAt = false;
  size_t effectWidth = 1, marginsWidth = 9;
  size_t nCov = 0, nCorr = 0;  // Cov and Corr columns: the largest level count of the effects asking
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    if (std::strncmp(st->keyword, "LSMEAN", 6) != 0) continue;
    Statement x{};
    x.st = st;
    x.bylevel = flag(st, kLsmFlagByLevel);
    x.margins = flag(st, kLsmFlagOm) || x.bylevel;
    x.cov = flag(st, kLsmFlagCov);
    x.corr = flag(st, kLsmFlagCorr);
    if (flag(st, kLsmFlagAt)) {
      // AT: not with BYLEVEL (each level keeps its own covariate means), not
      // without covariates; lists of unequal length drop the statement.
      if (x.bylevel) {
        xpmlog(337, 200);
      } else if (m->n_cont == 0) {
        xpmlog(337, 201);
      } else if (count(st, kLsmAtVars) != count(st, kLsmAtValues)) {
        xpmlog(337, 202, count(st, kLsmAtVars), count(st, kLsmAtValues));
        continue;
      } else {
        x.at = true;
      }
    }
    if (x.margins) {
      x.marginsData = flag(st, kLsmFlagOmData) ? data_set(st, kLsmOmData) : s->dataSet->ds;
      if (x.marginsData == nullptr) x.marginsData = s->dataSet->ds;
      x.marginsName = ::qor::data_set_name(x.marginsData);
      marginsWidth = std::max(marginsWidth, x.marginsName.size() + 2);
    } else {
      x.marginsName = "Balanced";
    }
    const int n = count(st, kLsmEffects);
    auto* const* named = list<ParsedEffect* const>(st, kLsmEffects);
    for (int k = 0; k < n && named != nullptr; ++k) {
      const int e = model_effect(m, named[k]);
      if (e < 0) continue;
      x.effects.push_back(e);
      x.positions.push_back(k);
      effectWidth = std::max(effectWidth, std::strlen(m->effects[e].name));
      const size_t levels = static_cast<size_t>(std::max(0, m->effects[e].n_combos));
      if (x.cov) nCov = std::max(nCov, levels);
      if (x.corr) nCorr = std::max(nCorr, levels);
      for (int c = 0; c < m->effects[e].n_class; ++c) classColumn[static_cast<size_t>(m->effects[e].class_vars[c])] = 1;
    }
    auto* const* sliced = list<ParsedEffect* const>(st, kLsmSlice);
    for (int k = 0; k < count(st, kLsmSlice) && sliced != nullptr; ++k) {
      const int e = model_effect(m, sliced[k]);
      bool used = false;
      for (int f : x.effects) used = used || (e >= 0 && zlevefc(&m->effects[e], &m->effects[f]) == -1);
      if (!used) {
        const std::string nm(sliced[k]->name_text, static_cast<size_t>(std::max(0, sliced[k]->name_length)));
        xpmlog(337, 207, nm.c_str());
        continue;
      }
      x.slices.push_back(e);
      for (int c = 0; c < m->effects[e].n_class; ++c) sliceColumn[static_cast<size_t>(m->effects[e].class_vars[c])] = 1;
    }
    x.adjustGiven = count(st, kLsmAdjust) > 0;
    x.adjust = x.adjustGiven ? static_cast<int>(list<double>(st, kLsmAdjust)[0]) : 1;
    x.diff = flag(st, kLsmFlagDiff) || x.adjustGiven;
    x.kind = kind_of(st, x.adjust);
    const double a = number(st, kLsmAlpha, 0.05);
    x.limits = flag(st, kLsmFlagCl) || (given(st, kLsmAlpha) && a > 0 && a < 1);
    x.cl = flag(st, kLsmFlagCl);
    x.alpha = a > 0 && a < 1 ? a : 0.05;
    if (x.diff) {
      // Tukey compares all pairs, Dunnett against a control.
      if (x.adjust == 0 && x.kind != -1) {
        xpmlog(337, 204);
        xwarnrc();
        x.kind = -1;
      }
      if (x.adjust == -6 && x.kind == -1) {
        xpmlog(337, 205);
        xwarnrc();
        x.kind = -2;
      }
      anyDiff = true;
      (x.kind == -3 || x.kind == -4 ? anyUpper : anyBoth) = true;
    }
    anyLimits = anyLimits || x.limits;
    anyAdjust = anyAdjust || x.adjustGiven;
    anyMargins = anyMargins || x.margins;
    anyByLevel = anyByLevel || x.bylevel;
    anyAt = anyAt || x.at;
    if (!x.effects.empty()) stmts.push_back(x);
  }
  if (stmts.empty()) return;

  // Second pass: rows.
  std::vector<MeanRow> means;
  std::vector<DiffRow> diffs;
  std::vector<SliceRow> slices;
  RmlLinComb r;
  rml_request(s, in, &r);
  LevSweepRecord alias{m, const_cast<double*>(in.alias.data()), const_cast<int16_t*>(in.swept.data()), 1e-8};
  const int nCont = m->n_cont;
  for (size_t xi = 0; xi < stmts.size(); ++xi) {
    Statement& x = stmts[xi];
    const int si = static_cast<int>(xi);
    const ParsedStatement* st = x.st;
    const double tol = number(st, kLsmSingular, 1e-4);
    const bool dfGiven = given(st, kLsmDf);
    // The covariate factor of each effect: the mean of its columns' sum, or
    // with AT the product of its continuous variables' values.
    std::vector<double> factors(s->xEffectMeans, s->xEffectMeans + m->n_effects);
    if (anyAt) {
      // The variables' means over the observations the fit used.
      const double* shown = s->covariateMeansResp;
      x.atShown.assign(static_cast<size_t>(nCont), miss);
      if (shown != nullptr) x.atShown.assign(shown, shown + nCont);
    }
    if (x.at) {
      const int nv = count(st, kLsmAtVars);
      const auto* vars = list<const int16_t>(st, kLsmAtVars);
      const auto* values = list<const double>(st, kLsmAtValues);
      bool skip = false;
      for (int i = 0; i < nv && !skip; ++i) {
        int k = 0;
        while (k < nCont && !(m->cont_vars[k].desc != nullptr && m->cont_vars[k].desc->number == vars[i])) ++k;
        if (k == nCont) {
          xpmlog(337, 203, variable_name(s->dataSet->ds, vars[i]).c_str());
          skip = true;
        } else {
          x.atShown[static_cast<size_t>(k)] = values[i];
        }
      }
      if (skip) continue;
      for (int e = 0; e < m->n_effects; ++e) {
        const LevEffect& ef = m->effects[e];
        if (ef.n_cont == 0) continue;
        double f = 1;
        for (int c = 0; c < ef.n_cont; ++c) f *= x.atShown[static_cast<size_t>(ef.cont[c])];
        factors[static_cast<size_t>(e)] = f;
      }
    }
    // The title of the E tables: observed margins or BYLEVEL, the AT values.
    std::string coefTitle = message_text(212);
    if (x.margins) coefTitle += " " + message_with(x.bylevel ? 214 : 213, x.marginsName);
    if (anyAt) {
      coefTitle += " At ";
      for (int k = 0; k < nCont; ++k) {
        const HostVarDescriptor* d = m->cont_vars[k].desc;
        const std::string name = d != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : "";
        char value[64];
        std::snprintf(value, sizeof value, "=%-8g ", x.atShown[static_cast<size_t>(k)]);
        coefTitle += name + value;
      }
      while (!coefTitle.empty() && coefTitle.back() == ' ') coefTitle.pop_back();
    }
    bool first = true;
    for (size_t ei = 0; ei < x.effects.size(); ++ei) {
      const int e = x.effects[ei];
      const double df = dfGiven ? number(st, kLsmDf, 0) : in.ddf[static_cast<size_t>(e)];
      const int method = dfGiven ? 0 : in.method;
      LevLMatrix* L = zlevlsm(&s->levRegistry, e, s->groupPool, factors.data(), x.margins ? x.marginsData : nullptr,
                              first ? 1 : 0, x.bylevel ? 1 : 0);
      first = false;
      if (L == nullptr || L->n_rows <= 0) continue;
      const int n = L->n_rows;
      auto row = [&](int i) { return L->rows + static_cast<size_t>(i) * p; };
      // The rows over the fit's columns, for the products with C and b
      // formed here.
      const std::vector<double> fitRows = rml_fit_rows(in, L->rows, n);
      auto fitRow = [&](int i) { return fitRows.data() + static_cast<size_t>(i) * p; };
      std::vector<int> bad(static_cast<size_t>(n), 0), empty(static_cast<size_t>(n), 0);
      zlevcke(L, &alias, tol, bad.data());
      // BYLEVEL: a level without observations in the margins data set has
      // an all-zero row; neither its mean nor its differences exist.
      if (x.bylevel)
        for (int i = 0; i < n; ++i)
          if (std::all_of(row(i), row(i) + p, [](double v) { return v == 0.0; }))
            bad[static_cast<size_t>(i)] = empty[static_cast<size_t>(i)] = 1;
      if (flag(st, kLsmFlagE)) rmloutl(s, L, coefTitle, m->effects[e].name, rml_fixed_cov(in, s->nFixedCols));
      // The covariance of the effect's means, V = L C L' (packed), with 0
      // wherever a mean is not estimable: the Cov and Corr cells and the
      // multiplicity adjustment use it.
      std::vector<double> V;
      if (x.cov || x.corr || (x.diff && x.adjustGiven && n >= 2)) {
        V.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
        std::vector<double> u(static_cast<size_t>(p));
        for (int j = 0; j < n; ++j) {
          if (bad[static_cast<size_t>(j)]) continue;
          for (int a = 0; a < p; ++a) {
            double sum = 0;
            for (int b2 = 0; b2 < p; ++b2) sum += in.C[static_cast<size_t>(pk(a, b2))] * fitRow(j)[b2];
            u[static_cast<size_t>(a)] = sum;
          }
          for (int i = j; i < n; ++i) {
            if (bad[static_cast<size_t>(i)]) continue;
            double sum = 0;
            for (int a = 0; a < p; ++a) sum += fitRow(i)[a] * u[static_cast<size_t>(a)];
            V[static_cast<size_t>(pk(i, j))] = sum;
          }
        }
      }
      auto vij = [&](int i, int j) { return V[static_cast<size_t>(pk(i, j))]; };
      for (int i = 0; i < n; ++i) {
        rml_prior_keep(s, kKeptLsmean, row(i), 1);
        MeanRow mr{si, e, i, {}, std::vector<double>(nCov, miss), std::vector<double>(nCorr, miss)};
        if (bad[static_cast<size_t>(i)]) {
          fill_missing(mr.k);
        } else {
          mr.k = evaluate(r, row(i), df, method, x.limits, x.alpha, 0, in.centring);
          // Cells of levels whose mean is not estimable stay missing, as
          // their rows do: such a covariance depends on the generalized
          // inverse, not on the model.
          for (int j = 0; j < n; ++j) {
            if (bad[static_cast<size_t>(j)]) continue;
            const size_t c = static_cast<size_t>(j);
            if (x.cov && c < nCov) mr.cov[c] = vij(i, j);
            if (!x.corr || c >= nCorr) continue;
            const double ri = std::sqrt(std::fabs(vij(i, i))), rj = std::sqrt(std::fabs(vij(j, j)));
            if (i == j)
              mr.corr[c] = vij(i, i) != 0 ? 1.0 : 0.0;
            else
              mr.corr[c] = ri == 0 || rj == 0 ? 0.0 : vij(i, j) / (ri * rj);
          }
        }
        means.push_back(std::move(mr));
      }
      // Slices: per level of each slice effect that e strictly contains,
      // the F test of the equality of e's compatible estimable means.
      for (int sl : x.slices) {
        const LevEffect& se = m->effects[sl];
        if (zlevefc(&se, &m->effects[e]) != -1) continue;
        for (int j = 0; j < se.n_combos; ++j) {
          std::vector<int> levels;
          for (int i = 0; i < n; ++i)
            if (!bad[static_cast<size_t>(i)] && compatible(m->effects[e], i, se, j)) levels.push_back(i);
          const int k = std::max(0, static_cast<int>(levels.size()) - 1);
          std::vector<double> rows(static_cast<size_t>(std::max(k, 1)) * p, 0.0);
          for (int c = 0; c < k; ++c)
            for (int u = 0; u < p; ++u)
              rows[static_cast<size_t>(c) * p + u] = row(levels[0])[u] - row(levels[static_cast<size_t>(c) + 1])[u];
          rml_prior_keep(s, kKeptSlice, rows.data(), k);
          std::vector<double> est(static_cast<size_t>(std::max(k, 1))), cov(static_cast<size_t>(std::max(k, 1)) * (k + 1) / 2 + 1),
              work(2 * static_cast<size_t>(std::max(k, p)) + 2);
          std::vector<char> status(static_cast<size_t>(std::max(k, p)) + 1);
          r.nRows = k;
          r.coef = rows.data();
          r.numDf = k;
          r.denDf = df;
          r.ddfMethod = method;
          r.tMode = 0;
          r.chiSq = 0;
          r.cl = 0;
          r.sided = 0;
          r.fScale = 0;
          r.estOut = est.data();
          r.covOut = cov.data();
          r.work = work.data();
          r.sweepStatus = status.data();
          rml_lif_given(&r, in.centring);
          slices.push_back({si, e, sl, j, static_cast<double>(k), r.denDf, r.stat, r.prob, r.ordinates ? r.ordStat : miss});
          if (k == 0) slices.back() = {si, e, sl, j, 0, miss, miss, miss, miss};
        }
      }
      if (!x.diff || n < 2) continue;
      // Control level: the effect's group of CONTROL values (one value per
      // CLASS variable of the effect), or the first level.
      int control = 0;
      if (x.kind != -1) {
        const int groups = count(st, kLsmControlEnds), at = x.positions[ei];
        if (at < groups) {
          const int16_t* ends = list<int16_t>(st, kLsmControlEnds);
          const int from = at > 0 ? static_cast<int>(ends[at - 1]) : 0, to = static_cast<int>(ends[at]);
          if (to - from != m->effects[e].n_class) {
            xpmlog(337, 206, m->effects[e].name);
            xwarnrc();
            continue;
          }
          // The statement keeps its values as a text list of its own
          // element width; each is copied into the 16-character,
          // NUL-terminated slot the control search reads and rewrites.
          const int width = st->slots[kLsmControl].width > 0 ? st->slots[kLsmControl].width
                                                             : static_cast<int>(kControlValueSize);
          const char* texts = list<char>(st, kLsmControl);
          std::vector<char> values(static_cast<size_t>(to - from) * kControlValueSize, '\0');
          for (int v = from; v < to; ++v) {
            const char* text = texts + static_cast<size_t>(v) * width;
            const size_t n = strnlen(text, std::min<size_t>(static_cast<size_t>(width), kControlValueSize - 1));
            std::memcpy(values.data() + static_cast<size_t>(v - from) * kControlValueSize, text, n);
          }
          control = zmccntl(to - from, values.data(), m, &m->effects[e]);
          if (control < 0) continue;
        }
      }
      std::vector<std::pair<int, int>> pairs;
      if (x.kind == -1) {
        for (int i = 0; i < n - 1; ++i)
          for (int j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
      } else {
        for (int j = 0; j < n; ++j)
          if (j != control) pairs.emplace_back(x.kind == -4 ? control : j, x.kind == -4 ? j : control);
      }
      // The adjustment over the effect's means.
      LsmCompare cmp;
      std::memset(&cmp, 0, sizeof cmp);
      std::vector<double> mv(static_cast<size_t>(n));
      std::string label;
      if (x.adjustGiven) {
        for (int i = 0; i < n; ++i) {
          double sum = 0;
          for (int u = 0; u < p; ++u) sum += fitRow(i)[u] * in.b[static_cast<size_t>(u)];
          mv[static_cast<size_t>(i)] = sum;
        }
        cmp.debug = flag(st, kLsmFlagDebug);
        cmp.nMeans = n;
        cmp.adjust = x.adjust == -6 ? 0 : x.adjust;
        cmp.kind = x.kind;
        cmp.control = control;
        cmp.errorDf = df;
        cmp.cov = V.data();
        cmp.alpha = x.alpha;
        if (x.adjust == -5) {
          cmp.seed = s->lsmSimSeed;
          cmp.acc = number(st, kLsmAcc, 0.005);
          cmp.eps = number(st, kLsmEps, 0.01);
          cmp.nSample = std::trunc(number(st, kLsmNSamp, 0));
          cmp.timeInc = static_cast<int32_t>(number(st, kLsmTimeInc, 30));
        }
        cmp.report = flag(st, kLsmFlagReport);
        // The report is the tables SimDetails and SimResults.
        if (cmp.report) {
          cmp.otbManager = table_manager(s);
          cmp.templates = "Zoru.Remla";
        }
        cmp.cvAdjust = flag(st, kLsmFlagCvAdjust);
        cmp.means = mv.data();
        cmp.scale = 1.0;
        zmclsm(&cmp);
        if (x.adjust == -5) s->lsmSimSeed = cmp.seed;
        label = adjustment_label(cmp.adjust, x.kind, cmp.corrClass);
      }
      std::vector<double> d(static_cast<size_t>(p));
      int index = 0;
      for (const auto& [a, b2] : pairs) {
        DiffRow dr{si, e, a, b2, {}, x.kind == -3 || x.kind == -4, label, miss, miss, miss};
        for (int u = 0; u < p; ++u) d[static_cast<size_t>(u)] = row(a)[u] - row(b2)[u];
        rml_prior_keep(s, kKeptDiff, d.data(), 1);
        LevLMatrix one{m, 1, d.data()};
        int nonEst = empty[static_cast<size_t>(a)] || empty[static_cast<size_t>(b2)];
        if (!nonEst) zlevcke(&one, &alias, tol, &nonEst);
        if (nonEst) {
          fill_missing(dr.k);
        } else {
          dr.k = evaluate(r, d.data(), df, method, x.limits, x.alpha, dr.upperTail ? 1 : 0, in.centring);
          if (x.adjustGiven && cmp.adjP != nullptr && index < cmp.nComp) dr.adjP = cmp.adjP[index];
          if (x.adjustGiven && x.cl && !qor_is_missing(dr.k.stdErr) && !qor_is_missing(cmp.critical)) {
            dr.adjLower = dr.k.estimate - dr.k.stdErr * cmp.critical;
            if (!dr.upperTail) dr.adjUpper = dr.k.estimate + dr.k.stdErr * cmp.critical;
          }
        }
        diffs.push_back(dr);
        ++index;
      }
    }
  }

  // The tables.
  std::vector<int> cls;
  for (int v = 0; v < m->n_class; ++v)
    if (classColumn[static_cast<size_t>(v)]) cls.push_back(v);
  const size_t nc = cls.size();
  std::vector<char> effectCell(effectWidth + 1, ' ');
  std::vector<std::vector<char>> text(2 * nc, std::vector<char>(17, ' '));
  std::vector<double> num(2 * nc, miss);
  auto numeric = [&](size_t k) { return m->class_vars[cls[k % nc]].desc != nullptr && m->class_vars[cls[k % nc]].desc->type == 1; };
  auto class_columns = [&](bool second) {
    for (size_t k = 0; k < nc; ++k) {
      const LevVar& v = m->class_vars[cls[k]];
      // The second mean's levels under "_" and the variable's name.
      const std::string name = (second ? "_" : "") + std::string(v.desc->name, static_cast<size_t>(v.desc->name_length));
      const size_t slot = second ? nc + k : k;
      const std::string columnTemplate = std::string(second ? "_" : "") + (numeric(slot) ? "NumVar" : "Var");
      if (numeric(slot))
        double_column_headed(s, name.c_str(), name, columnTemplate.c_str(), &num[slot]);
      else
        text_column_headed(s, name.c_str(), name, columnTemplate.c_str(), text[slot].data(), 16);
    }
  };
  auto set_levels = [&](int e, int level, bool second) {
    for (size_t k = 0; k < nc; ++k) {
      const size_t slot = second ? nc + k : k;
      std::fill(text[slot].begin(), text[slot].end(), ' ');
      num[slot] = miss;
      const LevEffect& ef = m->effects[e];
      for (int c = 0; c < ef.n_class; ++c) {
        if (ef.class_vars[c] != cls[k]) continue;
        const std::string t = level_text(m, cls[k], ef.combos[static_cast<size_t>(level) * ef.n_class + c]);
        std::memcpy(text[slot].data(), t.data(), std::min<size_t>(t.size(), 16));
        num[slot] = std::strtod(t.c_str(), nullptr);
      }
    }
  };
  auto set_effect = [&](int e) {
    std::fill(effectCell.begin(), effectCell.end(), ' ');
    const char* nm = m->effects[e].name;
    std::memcpy(effectCell.data(), nm, std::min(effectWidth, std::strlen(nm)));
  };
  // Margins, ByLevel and the AT values of the row's statement.
  std::vector<char> marginsCell(marginsWidth + 1, ' ');
  char byLevelCell[9] = "No      ";
  std::vector<double> atCells(static_cast<size_t>(nCont), miss);
  auto statement_columns = [&] {
    if (anyMargins) text_column(s, "Margins", 209, marginsCell.data(), static_cast<int>(marginsWidth));
    if (anyByLevel) text_column(s, "ByLevel", 221, byLevelCell, 8);
    if (!anyAt) return;
    for (int c = 0; c < nCont; ++c) {
      const HostVarDescriptor* d = m->cont_vars[c].desc;
      const std::string name = d != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : "";
      double_column_titled(s, name.c_str(), name, &atCells[static_cast<size_t>(c)]);
    }
  };
  auto set_statement = [&](int si) {
    const Statement& x = stmts[static_cast<size_t>(si)];
    std::fill(marginsCell.begin(), marginsCell.end(), ' ');
    std::memcpy(marginsCell.data(), x.marginsName.data(), std::min(marginsWidth, x.marginsName.size()));
    std::memcpy(byLevelCell, x.bylevel ? "Yes     " : "No      ", 8);
    for (size_t c = 0; c < atCells.size(); ++c) atCells[c] = c < x.atShown.size() ? x.atShown[c] : miss;
  };
  Kernel k{};
  std::vector<double> covCells(nCov, miss), corrCells(nCorr, miss);
  table_begin(s, "LSMeans", 208);
  text_column(s, "Effect", 246, effectCell.data(), static_cast<int>(effectWidth));
  class_columns(false);
  statement_columns();
  double_column(s, "Estimate", 228, &k.estimate);
  double_column(s, "StdErr", 229, &k.stdErr);
  double_column(s, "DF", 262, &k.df);
  double_column(s, "tValue", 257, &k.t);
  double_column(s, "Probt", 258, &k.p);
  if (s->ordOption) double_column(s, "Ordt", 259, &k.ord);
  if (anyLimits) {
    double_column(s, "Alpha", 233, &k.alpha);
    double_column(s, "Lower", 234, &k.lower);
    double_column(s, "Upper", 235, &k.upper);
  }
  for (size_t j = 0; j < nCov; ++j) {
    const std::string name = "Cov" + std::to_string(j + 1);
    double_column_arg(s, name.c_str(), 248, static_cast<int>(j) + 1, &covCells[j]);
  }
  for (size_t j = 0; j < nCorr; ++j) {
    const std::string name = "Corr" + std::to_string(j + 1);
    double_column_arg(s, name.c_str(), 249, static_cast<int>(j) + 1, &corrCells[j]);
  }
  table_open(s, "Zoru.Remla.LSMeans");
  for (const MeanRow& mr : means) {
    set_statement(mr.stmt);
    set_effect(mr.effect);
    set_levels(mr.effect, mr.level, false);
    k = mr.k;
    std::copy(mr.cov.begin(), mr.cov.end(), covCells.begin());
    std::copy(mr.corr.begin(), mr.corr.end(), corrCells.begin());
    table_row(s);
  }
  table_close(s);
  auto print_diffs = [&] {
    const bool tails = anyUpper && anyBoth;
    char tailCell[6] = "Both ";
    char adjCell[13] = "            ";
    double adjP = miss, adjLower = miss, adjUpper = miss;
    table_begin(s, "Diffs", 210);
    text_column(s, "Effect", 246, effectCell.data(), static_cast<int>(effectWidth));
    class_columns(false);
    class_columns(true);
    statement_columns();
    double_column(s, "Estimate", 228, &k.estimate);
    double_column(s, "StdErr", 229, &k.stdErr);
    double_column(s, "DF", 262, &k.df);
    double_column(s, "tValue", 257, &k.t);
    if (tails) text_column(s, "Tails", 215, tailCell, 5);
    double_column(s, "Probt", tails ? 28 : (anyUpper ? 30 : 258), &k.p);
    if (s->ordOption) double_column(s, "Ordt", 259, &k.ord);
    if (anyAdjust) {
      text_column(s, "Adjustment", 216, adjCell, 12);
      double_column(s, "Adjp", 218, &adjP);
    }
    if (anyLimits) {
      double_column(s, "Alpha", 233, &k.alpha);
      double_column(s, "Lower", 234, &k.lower);
      double_column(s, "Upper", 235, &k.upper);
      if (anyAdjust) {
        double_column(s, "AdjLower", 219, &adjLower);
        double_column(s, "AdjUpper", 220, &adjUpper);
      }
    }
    table_open(s, "Zoru.Remla.Diffs");
    for (const DiffRow& dr : diffs) {
      set_statement(dr.stmt);
      set_effect(dr.effect);
      set_levels(dr.effect, dr.first, false);
      set_levels(dr.effect, dr.second, true);
      k = dr.k;
      std::memcpy(tailCell, dr.upperTail ? "Upper" : "Both ", 5);
      std::memset(adjCell, ' ', 12);
      std::memcpy(adjCell, dr.adjustment.data(), std::min<size_t>(dr.adjustment.size(), 12));
      adjP = dr.adjP;
      adjLower = dr.adjLower;
      adjUpper = dr.adjUpper;
      table_row(s);
    }
    table_close(s);
  };
  if (anyDiff && !diffs.empty()) print_diffs();
  if (slices.empty()) return;
  // The Slices table: the sliced effect, the slice's CLASS levels, the F test.
  std::vector<int> scls;
  for (int v = 0; v < m->n_class; ++v)
    if (sliceColumn[static_cast<size_t>(v)]) scls.push_back(v);
  std::vector<std::vector<char>> stext(scls.size(), std::vector<char>(17, ' '));
  std::vector<double> snum(scls.size(), miss);
  SliceRow sr{};
  table_begin(s, "Slices", 217);
  text_column(s, "Effect", 246, effectCell.data(), static_cast<int>(effectWidth));
  for (size_t c = 0; c < scls.size(); ++c) {
    const LevVar& v = m->class_vars[scls[c]];
    const std::string name(v.desc->name, static_cast<size_t>(v.desc->name_length));
    if (v.desc->type == 1)
      double_column_titled(s, name.c_str(), name, &snum[c]);
    else
      text_column_named(s, name.c_str(), stext[c].data(), 16);
  }
  statement_columns();
  double_column(s, "NumDF", 362, &sr.numDf);
  double_column(s, "DenDF", 256, &sr.denDf);
  double_column(s, "FValue", 364, &sr.f);
  double_column(s, "ProbF", 367, &sr.p);
  if (s->ordOption) double_column(s, "OrdF", 368, &sr.ord);
  table_open(s, "Zoru.Remla.Slices");
  for (const SliceRow& x : slices) {
    set_statement(x.stmt);
    set_effect(x.effect);
    const LevEffect& se = m->effects[x.slice];
    for (size_t c = 0; c < scls.size(); ++c) {
      std::fill(stext[c].begin(), stext[c].end(), ' ');
      snum[c] = miss;
      for (int k2 = 0; k2 < se.n_class; ++k2) {
        if (se.class_vars[k2] != scls[c]) continue;
        const std::string t = level_text(m, scls[c], se.combos[static_cast<size_t>(x.level) * se.n_class + k2]);
        std::memcpy(stext[c].data(), t.data(), std::min<size_t>(t.size(), 16));
        snum[c] = std::strtod(t.c_str(), nullptr);
      }
    }
    sr = x;
    table_row(s);
  }
  table_close(s);
}
