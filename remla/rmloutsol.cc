// The fixed-effect solution table "SolutionF" of a BY group (MODEL
// SOLUTION): one row per fixed-effect column, labelled by its effect and
// the levels of its CLASS variables, with the estimate, its standard error,
// the denominator df of the column's effect (or, under Satterthwaite and
// Kenward-Roger, the df of the unit row of the column), the t test and,
// with MODEL CL, the t limits. Every row goes through the linear-combination
// kernel, so that an aliased column shows its zero estimate with missing
// statistics.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "remla/rmlinfint.h"
#include "remla/rmltabl.h"

namespace {

// The level text of CLASS variable v at level index l, without trailing blanks.
std::string level_text(const LevModel* m, int v, int l) {
  const char* t = m->class_vars[v].levels + static_cast<size_t>(l) * 16;
  size_t n = 16;
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == 0)) --n;
  return std::string(t, n);
}

}  // namespace

void rml_solution_f(RmlState* s, const Inference& in) {
  const LevModel* m = s->fixedModel;
  const int p = in.p;
  if (!s->solutionF || m == nullptr || p == 0 || in.b.size() < static_cast<size_t>(p)) return;
  const double miss = qor_missing_value('.');

  // The owning effect of every column; the CLASS variables of the effects.
  std::vector<int> owner(static_cast<size_t>(p), -1);
  std::vector<char> classColumn(static_cast<size_t>(m->n_class), 0);
  size_t effectWidth = 6;
  for (int e = 0; e < m->n_effects; ++e) {
    const LevEffect& ef = m->effects[e];
    for (int c = 0; c < ef.n_columns; ++c)
      if (ef.first_column + c < p) owner[static_cast<size_t>(ef.first_column + c)] = e;
    for (int c = 0; c < ef.n_class; ++c) classColumn[static_cast<size_t>(ef.class_vars[c])] = 1;
    if (ef.name != nullptr) effectWidth = std::max(effectWidth, std::strlen(ef.name));
  }
  std::vector<int> cls;
  for (int v = 0; v < m->n_class; ++v)
    if (classColumn[static_cast<size_t>(v)]) cls.push_back(v);
  const size_t nc = cls.size();

  std::vector<char> effectCell(effectWidth + 1, ' ');
  std::vector<std::vector<char>> text(nc, std::vector<char>(17, ' '));
  std::vector<double> num(nc, miss);
  double estimate = 0, stdErr = 0, df = 0, tValue = 0, probt = 0, ordt = 0, alpha = 0, lower = 0, upper = 0;
  table_begin(s, "SolutionF", 254);
  text_column(s, "Effect", 246, effectCell.data(), static_cast<int>(effectWidth));
  for (size_t k = 0; k < nc; ++k) {
    const LevVar& v = m->class_vars[cls[k]];
    const std::string name(v.desc->name, static_cast<size_t>(v.desc->name_length));
    if (v.desc->type == 1)
      double_column_titled(s, name.c_str(), name, &num[k]);
    else
      text_column_named(s, name.c_str(), text[k].data(), 16);
  }
  double_column(s, "Estimate", 228, &estimate);
  double_column(s, "StdErr", 229, &stdErr);
  double_column(s, "DF", 262, &df);
  double_column(s, "tValue", 257, &tValue);
  double_column(s, "Probt", 258, &probt);
  if (s->ordOption) double_column(s, "Ordt", 259, &ordt);
  if (s->modelCl) {
    double_column(s, "Alpha", 233, &alpha);
    double_column(s, "Lower", 234, &lower);
    double_column(s, "Upper", 235, &upper);
  }
  table_open(s, "Zoru.Remla.SolutionF");

  RmlLinComb r;
  rml_request(s, in, &r);
  std::vector<double> unit(static_cast<size_t>(p), 0.0);
  for (int i = 0; i < p; ++i) {
    const int e = owner[static_cast<size_t>(i)];
    std::fill(effectCell.begin(), effectCell.end(), ' ');
    for (size_t k = 0; k < nc; ++k) {
      std::fill(text[k].begin(), text[k].end(), ' ');
      num[k] = miss;
    }
    if (e >= 0) {
      const LevEffect& ef = m->effects[e];
      if (ef.name != nullptr) std::memcpy(effectCell.data(), ef.name, std::min(effectWidth, std::strlen(ef.name)));
      const int combo = i - ef.first_column;
      for (size_t k = 0; k < nc && combo < ef.n_combos; ++k)
        for (int c = 0; c < ef.n_class; ++c) {
          if (ef.class_vars[c] != cls[k]) continue;
          const std::string t = level_text(m, cls[k], ef.combos[static_cast<size_t>(combo) * ef.n_class + c]);
          std::memcpy(text[k].data(), t.data(), std::min<size_t>(t.size(), 16));
          num[k] = std::strtod(t.c_str(), nullptr);
        }
    }
    // The unit row of column i: the estimate b_i with variance C_ii and,
    // under a computed df method, the df of that row.
    double est = 0, cov = 0, work[8] = {};
    char status[4] = {};
    unit[static_cast<size_t>(i)] = 1;
    r.nRows = 1;
    r.coef = unit.data();
    r.tMode = 1;
    r.sided = 0;
    r.denDf = e >= 0 && static_cast<size_t>(e) < in.ddf.size() ? in.ddf[static_cast<size_t>(e)] : in.residualDf;
    r.ddfMethod = in.method;
    r.fScale = 0;
    r.cl = s->modelCl ? 1 : 0;
    r.alpha = s->modelAlpha;
    r.estOut = &est;
    r.covOut = &cov;
    r.work = work;
    r.sweepStatus = status;
    rmllif(&r);
    unit[static_cast<size_t>(i)] = 0;
    estimate = r.estimate;
    stdErr = r.stdErr;
    df = r.denDf;
    tValue = r.stat;
    probt = r.prob;
    ordt = r.ordStat;
    alpha = r.alpha;
    lower = r.lower;
    upper = r.upper;
    table_row(s);
  }
  table_close(s);
}
