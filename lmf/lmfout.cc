// Predicted values for the current record (lmfprdi, lmfpred) and the OUTPUT
// data set: every input variable plus the requested statistics, one
// variable per statistic and dependent; later missing-value patterns update
// the observations the first one wrote.
#include "lmf/lmfout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/dsserv.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmacc.h"
#include "lmf/zobstat.h"

// Computes predicted values and their variance factors from the current fit and writes them, with
// the statistics derived from them, to an output data set. lmfprdi must run first for a pattern:
// it loads the estimates and the G matrix into the pattern's pool, where lmfpred reads them for
// one record at a time. lmfout drives both over a fresh pass of the input, appending observations
// in the first pattern and rewriting those same observations in later ones. The statistics travel
// through fixed slots whose addresses are registered with the write and read lists, so storing a
// value in a slot is what puts it in the data set.
void lmfprdi() {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int n = static_cast<int>(d.xColumnCount);
  const int p = s->keptColumnCount;
  const int m = static_cast<int>(d.patternYCount);
  s->parmPosition = static_cast<int32_t*>(lmf_alloc(d.patternPool, 4 * static_cast<int64_t>(n + 1)));
  int k = 0;
  // Maps a design column to its place among the kept columns, or to -1 when it was dropped:
  // columnKept 1, 0, 1 gives 0, -1, 1.
  for (int j = 0; j < n; ++j) s->parmPosition[j] = s->columnKept[j] == 1 ? k++ : -1;
  s->fitEstimates = static_cast<double*>(lmf_alloc(d.patternPool, 8 * (static_cast<int64_t>(p) * m + 1)));
  if (p > 0) lmfuget(3, s->fitEstimates, 0, 0);
  auto* area = static_cast<double*>(lmf_alloc(d.patternPool, 8 * (static_cast<int64_t>(p) * p + 1)));
  s->fitGRows = static_cast<double**>(lmf_alloc(d.patternPool, static_cast<int64_t>(sizeof(double*)) * (p + 1)));
  // The rows lie one after another in a single p x p block; lmfuget receives the row pointers.
  for (int u = 0; u < p; ++u) s->fitGRows[u] = area + static_cast<size_t>(u) * p;
  if (p > 0) lmfuget(1, s->fitGRows, 0, 0);
  KeptCentring centring;
  // Null tells lmfpred to use the plain G rows, so it has to be reset for each pattern before the
  // centring is tried.
  s->fitCentre = nullptr;
  if (p > 0 && lmf_kept_centring(&centring)) {
    // The terms' count, the terms (q, t, w), a work row of p, then G~.
    const int64_t packed = static_cast<int64_t>(p) * (p + 1) / 2;
    const int64_t nt = static_cast<int64_t>(centring.terms.size());
    // lmfpred finds the parts of this block by the same offsets, so a change of layout must be
    // made in both functions. With p = 3 and two terms, the work row starts at 7 and G~ at 10.
    s->fitCentre = static_cast<double*>(lmf_alloc(d.patternPool, 8 * (1 + 3 * nt + p + packed + 1)));
    s->fitCentre[0] = static_cast<double>(nt);
    for (int64_t k = 0; k < nt; ++k) {
      const KeptTerm& t = centring.terms[static_cast<size_t>(k)];
      s->fitCentre[1 + 3 * k] = t.q;
      s->fitCentre[2 + 3 * k] = t.t;
      s->fitCentre[3 + 3 * k] = t.w;
    }
    std::copy(centring.g.begin(), centring.g.end(), s->fitCentre + 1 + 3 * nt + p);
  }
}

// With dep negative, predicted receives a value for each dependent of the pattern; otherwise only
// dependent dep is computed and stored in predicted[0]. x must hold keptColumnCount doubles and
// returns the record's design row. The result is x'Gx, without the error variance, or 0 when
// variance is not asked for.
double lmfpred(int variance, double* predicted, int dep, double* x) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = s->keptColumnCount;
  for (int i = 0; i < p; ++i) x[i] = 0;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k) {
    const int col = d.effectColumn[k];
    if (col < 0 || col >= static_cast<int>(d.xColumnCount)) continue;
    const int pos = s->parmPosition[col];
    // A dropped column has no estimate, so it adds nothing to the prediction.
    if (pos < 0) continue;
    const ParsedEffect* e = d.effects[k];
    // An effect fills at most one column per record, the one effectColumn gives. Without
    // continuous variables its entry is the indicator 1; otherwise it is the effect's value.
    x[pos] = (e == nullptr || e->cont_count == 0) ? 1.0 : d.effectValue[k];
  }
  const int first = dep >= 0 ? dep : 0;
  const int last = dep >= 0 ? dep : static_cast<int>(d.patternYCount) - 1;
  for (int y = first; y <= last; ++y) {
    const double* b = s->fitEstimates + static_cast<size_t>(y) * p;
    double v = 0;
    for (int i = 0; i < p; ++i) v += x[i] * b[i];
    predicted[dep >= 0 ? 0 : y] = v;
  }
  if (!variance) return 0;
  // x'Gx in the centred parametrization when the fit has one (lmfxpx.h).
  const double* xv = x;
  const double* centredG = nullptr;
  if (s->fitCentre != nullptr) {
    const int64_t nt = static_cast<int64_t>(s->fitCentre[0]);
    const double* terms = s->fitCentre + 1;
    double* xc = s->fitCentre + 1 + 3 * nt;
    centredG = xc + p;
    // The shift is done in the work row inside fitCentre, so the caller's x stays uncentred. The
    // row is shared and overwritten by the next call.
    std::copy(x, x + p, xc);
    for (int64_t k = 0; k < nt; ++k) {
      const int q = static_cast<int>(terms[3 * k]), t = static_cast<int>(terms[3 * k + 1]);
      // Subtracts the term's centre from column q when column t is present. For x = (1, 5) and the
      // term q = 1, t = 0, w = 4, the centred row is (1, 1). Terms are applied in stored order,
      // and each sees the changes made before it.
      if (xc[t] != 0) xc[q] -= xc[t] * terms[3 * k + 2];
    }
    xv = xc;
  }
  double q = 0;
  for (int u = 0; u < p; ++u) {
    if (xv[u] == 0) continue;
    // Row u of G~ packed (element (u, j) at its start + j - u), or of G.
    const double* g = centredG != nullptr
                          ? centredG + (static_cast<int64_t>(u) * p - static_cast<int64_t>(u) * (u - 1) / 2) - u
                          : s->fitGRows[u];
    double off = 0;
    for (int j = u + 1; j < p; ++j) off += g[j] * xv[j];
    // Only the upper triangle is visited; by symmetry each off-diagonal product counts twice.
    q += xv[u] * (g[u] * xv[u] + 2 * off);
  }
  return q;
}

namespace {

// OUTPUT statement slots and flags.
enum : int { kOutFlag95 = 1, kOutSlotData = 1, kOutSlotNames = 2, kOutSlotCodes = 3, kOutSlotEnds = 4,
             kOutSlotAlpha = 5 };

// The data set of one OUTPUT statement, kept across BY groups and patterns;
// the records of the run's OUTPUT statements are chained.
struct OutputRecord {
  OutputRecord* next;           // the record of another OUTPUT statement
  const ParsedStatement* statement;  // the OUTPUT statement
  HostDataSet* data;            // the OUT= data set
  void* writeList;              // its write list
  void* readList;               // read list of the update path, or null
  double* stats[kObsStatCount]; // per statistic code requested: one value per dependent (MODEL order)
  ObsStatRequest request;       // closed request bits (results reused per observation)
  int32_t position;             // 1-based first observation of the current BY group
  int32_t written;              // observations written so far
};

// Ends the run. A negative code goes to the service failure routine, while zero or a positive one,
// such as an observation that is not there, logs a message and exits.
[[noreturn]] void update_failed(int code) {
  if (code < 0) qor_service_failed(code);
  xpmlog(212, 601);
  xexit(1020, 0);
}

std::string name_text(const OptionSlot& names, int i) {
  // Names are stored at a fixed width, blank-padded and without terminators; a slot that gives no
  // width is read at 32 characters.
  const int w = names.width > 0 ? names.width : 32;
  std::string t(static_cast<const char*>(names.list) + static_cast<size_t>(i) * w, static_cast<size_t>(w));
  t.erase(t.find_last_not_of(' ') + 1);
  return t;
}

// Walks the keyword groups: fn(code, name index, dependent j) for each name
// up to the number of dependents.
template <typename F>
void each_name(const ParsedStatement* st, int yCount, F fn) {
  const OptionSlot* sl = st->slots;
  const int groups = slot_count(sl[kOutSlotCodes]);
  const auto* codes = static_cast<const double*>(sl[kOutSlotCodes].list);
  const auto* ends = static_cast<const int16_t*>(sl[kOutSlotEnds].list);
  int first = 0;
  for (int g = 0; g < groups && codes != nullptr && ends != nullptr; ++g) {
    const int code = static_cast<int>(codes[g]);
    // ends holds running totals, not group sizes. With ends 2 and 5 and two dependents, the first
    // group is names 0 and 1, the second is names 2 to 4, and name 4 is passed over for want of a
    // third dependent. A group without an end is empty.
    const int end = g < slot_count(sl[kOutSlotEnds]) ? ends[g] : first;
    for (int i = first; i < end; ++i)
      if (i - first < yCount && code >= 0 && code < kObsStatCount) fn(code, i, i - first);
    first = end;
  }
}

OutputRecord* set_up(LmfState* s, ParsedStatement* st, HostDataSet* out) {
  GmDesign& d = s->design;
  // The record lives in the task pool because later BY groups and patterns find it again. Slots of
  // statistics not requested, written and readList are not set here, yet they are tested or
  // counted up later, so this relies on lmf_alloc giving zeroed memory.
  auto* r = static_cast<OutputRecord*>(lmf_alloc(s->taskPool, sizeof(OutputRecord)));
  r->data = out;
  each_name(st, d.yCount, [&](int code, int, int) { obs_request(r->request, code); });
  zobinit(0, &r->request, 0, 0, 0);
  // Runs after zobinit has closed the request, so the arrays match the final bits. They must exist
  // before the variables are defined below, which register addresses inside them.
  for (int k = 0; k < kObsStatCount; ++k)
    if (obs_requested(r->request, k))
      r->stats[k] = static_cast<double*>(lmf_alloc(s->taskPool, 8 * (static_cast<int64_t>(d.yCount) + 1)));
  int32_t inputVars = 0;
  xoinfo(d.dataSet, kDsItemNvars, &inputVars);
  int names = 0;
  // Counted by the same walk that defines the variables, so names skipped there are not counted
  // here either.
  each_name(st, d.yCount, [&](int, int, int) { ++names; });
  int rc = xvputi(out, inputVars + names, 32, &r->writeList);
  if (rc < 0) qor_service_failed(rc);
  rc = xvputcv(r->writeList, d.dataSet, nullptr, inputVars, 0);
  if (rc < 0) qor_service_failed(rc);
  const OptionSlot& nameSlot = st->slots[kOutSlotNames];
  each_name(st, d.yCount, [&](int code, int i, int j) {
    const std::string name = name_text(nameSlot, i);
    auto* text = static_cast<char*>(lmf_alloc(s->taskPool, static_cast<int64_t>(name.size()) + 1));
    std::memcpy(text, name.data(), name.size());
    HostVarDescriptor v{};
    xvnamei(&v);
    v.name = text;
    v.name_length = static_cast<int16_t>(name.size());
    v.type = 1;
    v.length = 8;
    v.named_by_user = 1;
    // Ties the variable to the slot of its statistic and dependent. Two names given for the same
    // statistic and dependent share one slot and so get equal values.
    const int c = xvputd(r->writeList, &v, 0, r->stats[code] + j, 0, 0, 0);
    if (c < 0) qor_service_failed(c);
  });
  rc = xvpute(r->writeList);
  if (rc < 0) qor_service_failed(rc);
  return r;
}

// After the first pattern: the data set reopened for update and a read
// list over the statistic variables into the same slots.
void open_update(const LmfState* s, ParsedStatement* st, OutputRecord* r) {
  int rc = xoreopn(r->data, 0x14000008);
  if (rc < 0) qor_service_failed(rc);
  int names = 0;
  each_name(st, s->design.yCount, [&](int, int, int) { ++names; });
  rc = xvgeti(r->data, names, &r->readList);
  if (rc < 0) qor_service_failed(rc);
  const OptionSlot& nameSlot = st->slots[kOutSlotNames];
  each_name(st, s->design.yCount, [&](int code, int i, int j) {
    const std::string name = name_text(nameSlot, i);
    int number = 0;
    // A variable that is not found in the data set is left out of the read list, so its slot is
    // not refilled.
    if (xvfind(r->data, name.c_str(), static_cast<int>(name.size()), &number, 0) != 0 || number <= 0) return;
    const int c = xvgetd(r->readList, number, r->stats[code] + j, 0, 8, 8, 0, 0);
    if (c < 0) qor_service_failed(c);
  });
  rc = xvgete(r->readList);
  if (rc < 0) qor_service_failed(rc);
}

}  // namespace

void lmfout(ParsedStatement* st) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const OptionSlot* sl = st->slots;
  auto* out = static_cast<HostDataSet*>(sl[kOutSlotData].list);
  if (slot_handle(sl[kOutSlotData]) == 0 || out == nullptr) {
    xpmlog(172, 37);
    return;
  }
  const double alpha = sl[kOutSlotAlpha].state ? slot_number(sl[kOutSlotAlpha]) : s->alpha;
  // An exact comparison: with this flag any alpha other than 0.05 ends the statement with a
  // message and no output.
  if (stmt_flag(st, kOutFlag95) && alpha != 0.05) {
    xpmlog(212, 600, alpha);
    return;
  }
  // Each OUTPUT statement writes its own data set (two in one RUN group
  // both write).
  auto* r = static_cast<OutputRecord*>(s->outputRecord);
  while (r != nullptr && r->statement != st) r = r->next;
  if (r == nullptr) {
    r = set_up(s, st, out);
    r->statement = st;
    r->next = static_cast<OutputRecord*>(s->outputRecord);
    s->outputRecord = r;
  }
  // Without a usable fit the pass still runs, so the input observations are written with missing
  // statistics, or rewritten with the values they had.
  const bool fit = s->passStatus != -99 && d.patternYCount > 0;
  const int m = static_cast<int>(d.patternYCount);
  std::vector<double> mse(static_cast<size_t>(std::max(m, 1)), qor_missing_value('.'));
  std::vector<double> x(static_cast<size_t>(std::max(s->keptColumnCount, 1)));
  if (fit) {
    lmfprdi();
    std::vector<double> err(static_cast<size_t>(std::max(s->ssRecordElements, 1)));
    lmfuget(11, err.data(), 0, 0);
    for (int j = 0; j < m; ++j) {
      // j(j + 3)/2 is the place of diagonal element j in a packed lower triangle: 0, 2, 5 for the
      // first three dependents. A negative error sum of squares counts as 0, and with no error
      // degrees of freedom the mean square stays missing.
      const double e = err[static_cast<size_t>(j * (j + 3) / 2)];
      if (s->errorDF > 0) mse[static_cast<size_t>(j)] = (e > 0 ? e : 0.0) / s->errorDF;
    }
  }
  const bool later = d.pattern > 1;
  DataSetRequest rq{};
  rq.handle = out;
  // Marks where this BY group begins. If earlier groups wrote 100 observations, position is 101,
  // and each later pattern of the group returns there.
  if (!later) r->position = r->written + 1;
  if (later) {
    if (r->readList == nullptr) open_update(s, st, r);
    rq.code = kDsPosition;
    rq.position = r->position;
    const int rc = xopnt(&rq);
    if (rc != 0) update_failed(rc);
  }
  for (int code : {kObsLclm, kObsUclm, kObsLcl, kObsUcl})
    if (obs_requested(r->request, code)) lmf_note_alpha_zero(alpha);
  double t = 0;
  // The two-sided quantile: alpha 0.05 asks for the 0.975 point of t. It becomes missing when zqt
  // fails.
  if (zqt(1 - alpha / 2, s->errorDF, &t) != 0) t = qor_missing_value('.');
  // zobinit is called in stages: the fit's constants here, the observation's leverage, weight and
  // frequency in stage 2, and the dependent's values in stage 3, just before zobstat.
  zobinit(1, &r->request, t, s->errorDF, s->keptColumnCount);
  const bool wantH = obs_requested(r->request, kObsH);
  std::vector<double> predicted(static_cast<size_t>(std::max(m, 1)));
  const uint8_t reread = d.rereadValues;
  // Set for this pass only; the old value is put back after the loop.
  d.rereadValues = 1;
  zgmacci(&d);
  for (zgmloli(&d, -1, 0); zgmlolc(&d); zgmloln(&d, -1, 0)) {
    if (!later) {
      // The slots still hold the previous observation, so they are cleared to missing before each
      // new one; a record that is not used then shows missing values.
      for (int k = 0; k < kObsStatCount; ++k)
        if (r->stats[k] != nullptr)
          for (int j = 0; j < d.yCount; ++j) r->stats[k][j] = qor_missing_value('.');
    } else {
      rq.code = kDsNext;
      const int rc = xoget(&rq);
      // The input and the data set advance together, one observation each per turn. Running out of
      // observations here means they no longer match, and the run ends.
      if (rc != 0 || !rq.present) update_failed(rc);
      const int g = xyvget(r->readList, 0);
      if (g != 0) update_failed(g < 0 ? g : 1);
    }
    if (fit && *d.recordType >= 0 && !(zgmacc(&d) & 4)) {
      const double v = lmfpred(wantH ? 1 : 0, predicted.data(), -1, x.data());
      const double w = d.weightValue != nullptr ? *d.weightValue : 1.0;
      const double f = d.freqValue != nullptr ? *d.freqValue : 1.0;
      // A missing, zero or negative weight and a missing frequency or one below 1 are passed as
      // missing; without such a variable the value is 1.
      zobinit(2, &r->request, v, (wzmis(w) || !(w > 0)) ? qor_missing_value('.') : w,
              (wzmis(f) || f < 1) ? qor_missing_value('.') : f);
      bool anyMissing = false;
      for (int j = 0; j < m; ++j) anyMissing = anyMissing || wzmis(d.yValues[d.patternYs[j]]);
      for (int j = 0; j < m; ++j) {
        const int dep = d.patternYs[j];
        const double y = d.yValues[dep];
        zobinit(3, &r->request, y, predicted[static_cast<size_t>(j)], mse[static_cast<size_t>(j)]);
        zobstat(&r->request);
        const double* res = r->request.results;
        auto put = [&](int code, double value) {
          // Results are computed for the dependent as a whole, so those without a slot are dropped
          // here. The slot index is the MODEL position dep, not the position j within the pattern.
          if (r->stats[code] != nullptr) r->stats[code][dep] = value;
        };
        put(kObsPredicted, predicted[static_cast<size_t>(j)]);
        put(kObsResidual, res[kResResidual]);
        put(kObsH, res[kResH]);
        put(kObsStdp, res[kResStdp]);
        put(kObsLclm, res[kResLclm]);
        put(kObsUclm, res[kResUclm]);
        put(kObsStdi, res[kResStdi]);
        put(kObsLcl, res[kResLcl]);
        put(kObsUcl, res[kResUcl]);
        // These statistics are stored only when the dependent is observed and, with flag 0x40,
        // when no dependent of the pattern is missing. Otherwise the slot keeps its missing value
        // or, in a later pattern, what was read.
        if (!wzmis(y) && !((s->flags & 0x40) && anyMissing)) {
          put(kObsPress, res[kResPress]);
          put(kObsCookd, res[kResCookd]);
          put(kObsStdr, res[kResStdr]);
          put(kObsStudent, res[kResStudent]);
          put(kObsRstudent, res[kResRstudent]);
          put(kObsDffits, res[kResDffits]);
          put(kObsCovratio, res[kResCovratio]);
        }
      }
    }
    const int rc = later ? xoupd(r->writeList, 0) : xyvput(r->writeList, 0);
    // A positive return is turned into -1 so that update_failed reports it as a service failure.
    if (rc != 0) update_failed(rc < 0 ? rc : -1);
    // Counts in the first pattern only, since later ones rewrite observations already counted;
    // position depends on this.
    if (!later) ++r->written;
  }
  d.rereadValues = reread;
}

void lmfout_notes() {
  // In the order the statements came (the chain holds the last first).
  std::vector<HostDataSet*> sets;
  for (auto* r = static_cast<OutputRecord*>(lmf_state()->outputRecord); r != nullptr; r = r->next)
    sets.insert(sets.begin(), r->data);
  for (HostDataSet* out : sets) {
    uint32_t state = 0;
    // A data set gets its message only when its state can be read and at least one of the two mask
    // bits is set.
    if (xoinfo(out, 15, &state) == 0 && (state & 0x10000008u)) xomsg(out);
  }
}
