// The iteration history: the IterStart factoid and the IterHist table,
// created at the start report and filled with one row per reported
// iteration. The columns depend on the technique through a pair of
// selectors (first, last); the cells live in the problem record's
// histcells, the live fields are bound directly.
//
// A calling procedure may keep the history in a table of its own
// (znlphsc): the same cells, markers and rows under its names, with the
// parameters and the gradient of each iteration on request.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/zprlzm.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"

using namespace nlp;

namespace {

// The row cells kept in the record's histcells.
struct HistCells {
  char ac1[8];
  char ac2[8];
  int32_t nact;
  int32_t iter;
  double objective;
  double difference;
  double gradient;
  double slope;
};
static_assert(sizeof(HistCells) <= sizeof(NlpProblem::histcells));

HistCells* cells(NlpProblem* p) { return reinterpret_cast<HistCells*>(p->histcells); }

// One-character markers of the optimizer's own history: a changed
// quasi-Newton update and a dropped or released constraint.

void fill(NlpProblem* p, int code, int first, int last) {
  HistCells* c = cells(p);
  c->ac1[0] = c->ac2[0] = ' ';
  c->nact = p->nactb + p->nactc;
  c->iter = static_cast<int32_t>(p->iters);
  c->objective = p->maxim != 0 ? -p->f : p->f;
  // tstate1 holds minus the slope g'd of the last direction; the Slope
  // column shows g'd itself.
  const double dslope = p->tstate1;
  c->difference = code == 10 ? kDblMax : (last == 39 ? p->fdrv - dslope : p->fdrv - p->f);
  c->gradient = first == 37 ? p->tstate6 : p->gmax;
  c->slope = (last == 15 || last == 23) ? -dslope : dslope;
}

// The markers of a row: Ac1 a modified Hessian (not for the simplex and
// conjugate-gradient techniques), Ac2 a change of the active set (changed
// marks[0], added ', released marks[1]).
// A one-character marker text of the catalogue.
char mark(int number) {
  char m = ' ';
  zmsgsav(549, number, &m, 1);
  return m;
}

void markers(NlpProblem* p, int first, const char marks[2]) {
  HistCells* c = cells(p);
  if (first == 37) {
    c->ac1[0] = p->hessmod == 1 ? '*' : p->hessmod == 2 ? mark(42) : p->hessmod == 3 ? '\'' : ' ';
  } else if (first != 26 && first != 29 && p->tech != kNlpCongra) {
    c->ac1[0] = p->hessmod > 0 ? '*' : ' ';
  }
  if (first != 29 && first != 37) {
    const int d = p->dropcode;
    c->ac2[0] = d == INT_MAX ? marks[0] : d > 0 ? '\'' : d < 0 ? marks[1] : ' ';
  }
}

// A column of a history table: type, name, column template, cell, width of
// a text column, label (null: none).
struct Col {
  int type;
  std::string name, tmpl;
  void* cell;
  int width = 0;
  void* label = nullptr;
};

// Creates and opens a history table with its columns; the table and its
// open output go to histtab and histrow.
bool open_history(NlpProblem* p, const char* name, void* label, const char* path, const std::vector<Col>& cols) {
  void* t = otb::create(p->otb, name, label, path);
  if (t == nullptr) return false;
  for (const Col& c : cols)
    if (!otb::column_l(t, c.type, c.name.c_str(), c.tmpl.c_str(), c.label, c.cell, c.width)) return false;
  void* opened = otb::open(p->otb, t, path);
  if (opened == nullptr) return false;
  p->histtab = t;
  p->histrow = opened;
  return true;
}

Col col(int type, const char* name, void* cell, int width = 0) { return Col{type, name, name, cell, width}; }

// The optimizer's own columns of the selector pair.
std::vector<Col> optimizer_columns(NlpProblem* p, int last) {
  HistCells* c = cells(p);
  std::vector<Col> v = {col(kOtbCount, "Iter", &c->iter), col(kOtbCharRef, "Ac1", c->ac1, 1),
                        col(kOtbCount, "Rest", &p->nrestart), col(kOtbCount, "NFun", &p->nfcall)};
  if (last <= 37) v.push_back(col(kOtbCount, "Act", &c->nact)), v.push_back(col(kOtbCharRef, "Ac2", c->ac2, 1));
  v.push_back(col(kOtbDouble, "OptCrit", &c->objective));
  auto add = [&](std::initializer_list<std::pair<const char*, void*>> l) {
    for (const auto& [n, cell] : l) v.push_back(col(kOtbDouble, n, cell));
  };
  switch (last) {
    case 38: add({{"ConMax", &p->maxviol}, {"Pred", &c->slope}, {"Alpha", &p->prevstep}, {"LFGMax", &c->gradient}}); break;
    case 39: add({{"ConMax", &p->maxviol}, {"MeritF", &c->slope}, {"DifMerit", &c->difference}, {"Rho", &p->rho}}); break;
    case 28: add({{"DifCrit", &c->difference}, {"StdDev", &c->slope}, {"Delta", &p->prevstep}, {"Size", &c->gradient}}); break;
    default:
      add({{"DifCrit", &c->difference}, {"MaxGrad", &p->gmax}});
      if (last == 13) add({{"Lambda", &p->lambda}, {"Rho", &p->rho}});
      else if (last == 15) add({{"Lambda", &p->lambda}, {"Slope", &c->slope}});
      else if (last == 18) add({{"Ridge", &p->ridge}, {"Rho", &p->rho}});
      else if (last == 31) add({{"Lambda", &p->lambda}, {"Radius", &p->radius}});
      else add({{"Alpha", &p->prevstep}, {"Slope", &c->slope}});
  }
  return v;
}

bool start_report(NlpProblem* p, int first, int last) {
  HistCells* c = cells(p);
  void* f = otb::factoid(p->otb, "IterStart", otbmsg(549, 551), "Base.NLP.IterStart", otbmsg(549, 551));
  if (f == nullptr) return false;
  int col = 0;
  auto add = [&](int label, double v, bool isint, int width, int fmt) {
    col = col % 2 + 1;
    return otb::entry(f, otbmsg(549, label), v, isint, width, fmt, col);
  };
  bool ok = true;
  if (first == 11 || first == 16 || first == 21 || first == 26)
    ok = add(p->dropcode > 0 ? 553 : 552, c->nact, true, 8, 0) && add(554, c->objective, false, 12, 78);
  if (ok && (first == 11 || first == 16 || first == 21)) ok = add(555, c->gradient, false, 12, 76);
  // The trust-region techniques start with their radius (no step has been
  // taken, so there is no ratio of actual to predicted change yet).
  if (ok && first == 11) ok = add(584, p->radius, false, 12, 74);
  if (ok && (first == 29 || first == 37))
    ok = add(554, c->objective, false, 12, 78) && add(558, p->maxviol, false, 12, 78);
  if (ok && first == 37) ok = add(559, c->gradient, false, 12, 76);
  if (!ok || !otb::end_factoid(f)) return false;
  return open_history(p, "IterHist", otbmsg(549, 550), "Base.NLP.IterHist", optimizer_columns(p, last));
}

// The columns of a caller's history (see znlphsc).
std::vector<Col> caller_columns(NlpProblem* p, const NlpHistoryLayout& l) {
  HistCells* c = cells(p);
  const int t = p->tech, n = p->n;
  const bool simplex = t == kNlpNmsimp || t == kNlpNmsim2;
  const bool nr = t == kNlpNrridg || t == kNlpNrlins;
  const bool linesearch = t == kNlpNewrap || t == kNlpQuanew || t == kNlpQuanewDual || t == kNlpCongra;
  const bool det = l.details != 0;
  std::vector<Col> v = {col(kOtbCount, "Iter", &c->iter), col(kOtbCharRef, "Flag1", c->ac1, 1)};
  if (det) v.push_back(col(kOtbCount, "Restart", &p->nrestart));
  v.push_back(col(kOtbCount, "Calls", &p->nfcall));
  if (det) v.push_back(col(kOtbCount, "Active", &c->nact)), v.push_back(col(kOtbCharRef, "Flag2", c->ac2, 1));
  v.push_back(col(kOtbDouble, l.objname, &c->objective));
  v.push_back(col(kOtbDouble, "Diff", &c->difference));
  if (det) {
    for (int i = 0; i < n; ++i) {
      std::string name = p->parmnames != nullptr
                             ? std::string(p->parmnames[i].name, static_cast<size_t>(std::max<int16_t>(p->parmnames[i].len, 0)))
                             : "X" + std::to_string(i + 1);
      void* label = otbtxt(name.c_str(), -1);
      v.push_back(Col{kOtbDouble, name, "Parameter", &p->x[i], 0, label});
    }
    if (!simplex)
      for (int i = 0; i < n; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "Grad%d", i + 1);
        v.push_back(Col{kOtbDouble, name, "Grad", &p->grad[i], 0,
                        l.gradset != 0 ? otbmsgs(l.gradset, l.gradmsg, i + 1) : nullptr});
      }
  }
  v.push_back(simplex ? col(kOtbDouble, "StdDev", &c->slope) : col(kOtbDouble, "MaxGrad", &p->gmax));
  if (det && (t == kNlpTrureg || t == kNlpDbldog)) v.push_back(col(kOtbDouble, "Lambda", &p->lambda));
  if (det && nr) v.push_back(col(kOtbDouble, "Ridge", &p->ridge));
  if (det && linesearch) v.push_back(col(kOtbDouble, "Alpha", &p->prevstep));
  if (simplex) v.push_back(col(kOtbDouble, "Delta", &p->prevstep));
  if (nr) v.push_back(col(kOtbDouble, "Rho", &p->rho));
  if (t == kNlpDbldog || linesearch) v.push_back(col(kOtbDouble, "Slope", &c->slope));
  if (simplex) v.push_back(col(kOtbDouble, "Size", &c->gradient));
  if (t == kNlpTrureg) v.push_back(col(kOtbDouble, "Radius", &p->radius));
  return v;
}

}  // namespace

extern "C" void prihist(NlpProblem* p, int code, int first, int last) {
  fill(p, code, first, last);
  if (p->otb == nullptr) return;
  if (static_cast<int>(p->iters) == 0 && code == 10) {
    start_report(p, first, last);
    return;
  }
  if (!(p->print > 1.0)) return;
  if (code >= 0 && code % 2 == 0) return;
  const char marks[2] = {mark(42), mark(43)};
  markers(p, first, marks);
  if (p->histtab != nullptr && !otb::row(p->histtab)) return;
}

extern "C" void znlphsc(NlpProblem* p, int code, const NlpHistoryLayout* l) {
  const int t = p->tech;
  if (t == kNlpNone || p->otb == nullptr) return;
  const bool simplex = t == kNlpNmsimp || t == kNlpNmsim2;
  HistCells* c = cells(p);
  fill(p, code, simplex ? 26 : 21, 0);
  c->objective = p->f;
  c->difference = is_missing(l->prev) ? missing() : l->prev - p->f;
  // The Slope column shows g'd (minus the slope cell) for the line-search
  // techniques; the double dogleg technique's cell and the simplex's
  // spread are shown as they are.
  c->slope = (simplex || t == kNlpDbldog || t == kNlpNrridg || t == kNlpNrlins) ? p->tstate1 : -p->tstate1;
  if (static_cast<int>(p->iters) == 0 && code == 10) {
    open_history(p, l->name, l->label, l->path, caller_columns(p, *l));
    return;
  }
  if (code >= 0 && code % 2 == 0) return;
  const char marks[2] = {'~', '^'};
  markers(p, simplex ? 26 : 21, marks);
  if (p->histtab != nullptr) otb::row(p->histtab);
}

extern "C" void znlphse(NlpProblem* p) {
  if (p->histtab == nullptr) return;
  otb::close(p->otb, p->histtab, p->histrow);
  p->histtab = p->histrow = nullptr;
}
