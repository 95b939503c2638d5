// The iteration history: the IterStart factoid and the IterHist table,
// created at the start report and filled with one row per reported
// iteration. The columns depend on the technique through a pair of
// selectors (first, last); the cells live in the problem record's
// histcells, the live fields are bound directly.
#include <algorithm>
#include <climits>
#include <cstring>

#include "frame/services.h"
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

// One-character markers: a changed quasi-Newton update and a dropped or
// released constraint.
constexpr char kMark42 = '"';
constexpr char kMark43 = '-';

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

void markers(NlpProblem* p, int first) {
  HistCells* c = cells(p);
  if (first == 37) {
    c->ac1[0] = p->hessmod == 1 ? '*' : p->hessmod == 2 ? kMark42 : p->hessmod == 3 ? '\'' : ' ';
  } else if (first != 26 && first != 29 && p->tech != kNlpCongra) {
    c->ac1[0] = p->hessmod > 0 ? '*' : ' ';
  }
  if (first != 29 && first != 37) {
    const int d = p->dropcode;
    c->ac2[0] = d == INT_MAX ? kMark42 : d > 0 ? '\'' : d < 0 ? kMark43 : ' ';
  }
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
  if (ok && first == 11) ok = add(556, p->radius, false, 12, 74);
  if (ok && (first == 29 || first == 37))
    ok = add(554, c->objective, false, 12, 78) && add(558, p->maxviol, false, 12, 78);
  if (ok && first == 37) ok = add(559, c->gradient, false, 12, 76);
  if (!ok || !otb::end_factoid(f)) return false;
  void* t = otb::create(p->otb, "IterHist", otbmsg(549, 550), "Base.NLP.IterHist");
  if (t == nullptr) return false;
  using otb::column;
  ok = column(t, kOtbCount, "Iter", &c->iter) && column(t, kOtbCharRef, "Ac1", c->ac1, 1) &&
       column(t, kOtbCount, "Rest", &p->nrestart) && column(t, kOtbCount, "NFun", &p->nfcall);
  if (ok && last <= 37) ok = column(t, kOtbCount, "Act", &c->nact) && column(t, kOtbCharRef, "Ac2", c->ac2, 1);
  ok = ok && column(t, kOtbDouble, "OptCrit", &c->objective);
  if (ok) {
    switch (last) {
      case 38:
        ok = column(t, kOtbDouble, "ConMax", &p->maxviol) && column(t, kOtbDouble, "Pred", &c->slope) &&
             column(t, kOtbDouble, "Alpha", &p->prevstep) && column(t, kOtbDouble, "LFGMax", &c->gradient);
        break;
      case 39:
        ok = column(t, kOtbDouble, "ConMax", &p->maxviol) && column(t, kOtbDouble, "MeritF", &c->slope) &&
             column(t, kOtbDouble, "DifMerit", &c->difference) && column(t, kOtbDouble, "Rho", &p->rho);
        break;
      case 28:
        ok = column(t, kOtbDouble, "DifCrit", &c->difference) && column(t, kOtbDouble, "StdDev", &c->slope) &&
             column(t, kOtbDouble, "Delta", &p->prevstep) && column(t, kOtbDouble, "Size", &c->gradient);
        break;
      default: {
        ok = column(t, kOtbDouble, "DifCrit", &c->difference) && column(t, kOtbDouble, "MaxGrad", &p->gmax);
        if (!ok) break;
        if (last == 13)
          ok = column(t, kOtbDouble, "Lambda", &p->lambda) && column(t, kOtbDouble, "Rho", &p->rho);
        else if (last == 15)
          ok = column(t, kOtbDouble, "Lambda", &p->lambda) && column(t, kOtbDouble, "Slope", &c->slope);
        else if (last == 18)
          ok = column(t, kOtbDouble, "Ridge", &p->ridge) && column(t, kOtbDouble, "Rho", &p->rho);
        else if (last == 31)
          ok = column(t, kOtbDouble, "Lambda", &p->lambda) && column(t, kOtbDouble, "Radius", &p->radius);
        else
          ok = column(t, kOtbDouble, "Alpha", &p->prevstep) && column(t, kOtbDouble, "Slope", &c->slope);
      }
    }
  }
  void* opened = ok ? otb::open(p->otb, t, "Base.NLP.IterHist") : nullptr;
  if (opened == nullptr) return false;
  p->histtab = t;
  p->histrow = opened;
  return true;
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
  markers(p, first);
  if (p->histtab != nullptr && !otb::row(p->histtab)) return;
}
