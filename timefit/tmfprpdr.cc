// The probability-plot driver: for one plot statement in one BY group,
// after the group's fit, the view of the fitted model, the plot request,
// the plot data and the nonparametric estimates with their tables, then the
// graph layer's steps in their order into one graphics segment.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/utilfile.h"
#include "frame/xinit.h"
#include "sortlib/zsort.h"
#include "timefit/tmfpint.h"
#include "timefit/tmfstmt.h"

namespace {

using tmfp::PlotRun;

// The graphics of the run.
struct Graphics {
  bool on = false;
  bool annotate = false;               // the annotate services are installed
  GraphEnvironment* environment = nullptr;
  void* catalogue = nullptr;
};
Graphics g_graphics;

// The procedure whose distribution slots the plot adapters call (the
// module runs one procedure at a time on one thread).
const TmfProc* g_proc = nullptr;

// The distribution slots of the procedure seen through the plot layer's
// context block: the raw shape estimates at its start, the prepared shape
// record from double 8 on.
constexpr int kPrepared = 8;

int dist_prepare(const double* shape, void* context) {
  auto* c = static_cast<double*>(context);
  c[0] = shape[0];
  c[1] = shape[1];
  return g_proc != nullptr && g_proc->distPrep != nullptr ? g_proc->distPrep(shape, c + kPrepared) : 0;
}

int dist_quantile(double* q, double p, void* context) {
  if (g_proc == nullptr || g_proc->distQuantile == nullptr || !(p > 0 && p < 1)) return 1;
  double out[2] = {0, 0};
  if (g_proc->distQuantile(out, p, static_cast<const double*>(context)) != 0) return 1;
  *q = out[0];
  return std::isfinite(out[0]) ? 0 : 1;
}

int dist_neglog(int request, double* x, void* context, double* g) {
  if (g_proc == nullptr || g_proc->distNegLog == nullptr) return 1;
  double out[8] = {};
  const void* parms = g_proc->gammaShape ? static_cast<const double*>(context) + kPrepared : nullptr;
  if (g_proc->distNegLog(request, x, parms, out) != 0) return 1;
  *g = out[0];
  return 0;
}

// Sets and clears g_proc around one plot.
struct ProcScope {
  explicit ProcScope(const TmfProc* p) { g_proc = p; }
  ~ProcScope() { g_proc = nullptr; }
  ProcScope(const ProcScope&) = delete;
  ProcScope& operator=(const ProcScope&) = delete;
};

// The group's records in the plot layer's layout (effects, code, lower
// response, upper response, count, frequency), TIMEFIT lifetimes in
// ascending order of the response, events before censored observations
// at a tie (the data's order otherwise). They are held in the group's pool
// when it has room, else in a utility file sorted by the sort library;
// both orders are the same (a stable sort on the same keys). False after
// its message when no utility file can be had or the sort fails.
bool copy_records(PlotRun& r) {
  TmfProc* proc = r.proc;
  const int E = proc->nEffects;
  const int w = E + 5;
  r.cells_per_record = w;
  const auto n = static_cast<size_t>(proc->recordCount);
  const size_t bytes = static_cast<size_t>(w) * sizeof(TmfCell);
  const bool sorted = proc->procKind == kTmfTimefit && proc->responseForm != kFormEvents;
  auto convert = [&](const uint8_t* rec, TmfCell* out) {
    for (int e = 0; e < E; ++e) {
      out[e].value = rec_double(rec, e * kRecEntry);
      out[e].code = rec_int(rec, e * kRecEntry + 8);
    }
    const int resp = (E + 1) * kRecEntry;
    out[E].code = rec_int(rec, E * kRecEntry + 8);
    // The sort's second key: a censored observation after the events.
    out[E].value = out[E].code != 0 ? 1.0 : 0.0;
    out[E + 1].value = rec_double(rec, resp + kRespY1);
    out[E + 1].code = rec_int(rec, resp + kRespLevel);
    out[E + 2].value = rec_double(rec, resp + kRespY2);
    out[E + 2].code = 0;
    out[E + 3].value = rec_double(rec, resp + kRespCount);
    out[E + 3].code = 0;
    out[E + 4].value = proc->weightCount > 0 ? rec_double(rec, proc->weightEntry * kRecEntry) : 1.0;
    out[E + 4].code = 0;
  };
  r.records = 0;
  auto* cells = n > 0 ? static_cast<TmfCell*>(vmalcp_handler(proc->groupPool, n * bytes, 4)) : nullptr;
  auto* order = cells != nullptr && sorted ? static_cast<int32_t*>(vmalcp_handler(proc->groupPool, n * 4, 4)) : nullptr;
  if (cells != nullptr && (order != nullptr || !sorted)) {
    size_t k = 0;
    tmf_each_record(proc, [&](const uint8_t* rec) {
      if (k < n) convert(rec, cells + k++ * w);
    });
    r.records = static_cast<int>(k);
    if (sorted) {
      for (size_t i = 0; i < k; ++i) order[i] = static_cast<int32_t>(i);
      auto key = [&](int32_t i) { return cells[static_cast<size_t>(i) * w + E + 1].value; };
      auto censored = [&](int32_t i) { return cells[static_cast<size_t>(i) * w + E].value; };
      std::stable_sort(order, order + k, [&](int32_t a, int32_t b) {
        const double ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;
        return censored(a) < censored(b);
      });
      // The permutation in place, cycle by cycle: position i takes record
      // order[i]; a placed position is marked with -1.
      std::vector<TmfCell> hold(static_cast<size_t>(w));
      for (size_t i = 0; i < k; ++i) {
        if (order[i] < 0 || static_cast<size_t>(order[i]) == i) continue;
        std::copy_n(cells + i * w, w, hold.data());
        size_t at = i;
        for (;;) {
          const auto from = static_cast<size_t>(order[at]);
          order[at] = -1;
          if (from == i) {
            std::copy_n(hold.data(), w, cells + at * w);
            break;
          }
          std::copy_n(cells + from * w, w, cells + at * w);
          at = from;
        }
      }
      vmfree_handler(proc->groupPool, order, 0, 4);
    }
    r.cells = cells;
    return true;
  }
  if (order != nullptr) vmfree_handler(proc->groupPool, order, 0, 4);
  if (cells != nullptr) vmfree_handler(proc->groupPool, cells, 0, 4);
  if (n == 0) return true;

  // A utility file of the records, sorted into a second one.
  auto open = [&](void** file) {
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    if (qor_status(xcopen(file, &block)) == kUtilOpened && *file != nullptr) return true;
    *file = nullptr;
    xpmlog(kTmfSet, 6);
    return false;
  };
  void* file = nullptr;
  if (!open(&file)) return false;
  constexpr int kBlock = 256;
  std::vector<TmfCell> buffer(static_cast<size_t>(kBlock) * w);
  int filled = 0;
  auto flush = [&] {
    if (filled > 0 && xcwrite(file, buffer.data(), static_cast<int>(filled * bytes)) != 0) {
      xpmlog(kTmfSet, 6);
      xexit(kExitUtilWrite, 0);
    }
    filled = 0;
  };
  size_t k = 0;
  tmf_each_record(proc, [&](const uint8_t* rec) {
    convert(rec, buffer.data() + static_cast<size_t>(filled) * w);
    ++k;
    if (++filled == kBlock) flush();
  });
  flush();
  r.records = static_cast<int>(k);
  if (sorted && k > 1) {
    void* out = nullptr;
    if (!open(&out)) {
      xcclose(file, 1);
      return false;
    }
    const SortKey keys[2] = {{static_cast<uint32_t>((E + 1) * sizeof(TmfCell)), 8, 1, 1},
                             {static_cast<uint32_t>(E * sizeof(TmfCell)), 8, 1, 1}};
    if (const int rc = tmf::sort_file(file, out, keys, 2, static_cast<int>(bytes), static_cast<int64_t>(k),
                                      proc->groupPool, buffer.data());
        rc != 0) {
      xprrlog(0, rc);
      xcclose(out, 1);
      xcclose(file, 1);
      return false;
    }
    xcclose(file, 1);
    file = out;
  }
  xcpoint(file, 0);
  r.cell_file = file;
  return true;
}

// The fitted model as the plots read it; false when the records cannot be
// had (after a message).
bool build_model(PlotRun& r) {
  TmfProc* proc = r.proc;
  TmfPlotModel& m = r.model;
  const LevModel* lev = proc->groupModel;
  // An events/trials response has no lifetimes to place on a probability
  // scale: its TIMEFIT plot is the dose-response plot of the observed
  // proportions against the model's covariate, with the fitted
  // probability of an event.
  m.procedure = proc->procKind;
  m.kind = proc->procKind == kTmfDosres || proc->responseForm == kFormEvents ? 1 : 0;
  m.form = proc->responseForm;
  m.noint = proc->noInt;
  m.log_response = proc->procKind == kTmfTimefit && proc->logResponse;
  m.dose_transform = proc->doseTransform;
  m.alpha = proc->alpha;
  m.dist_code = proc->distCode;
  std::memcpy(m.dist_label, proc->distLabel, sizeof m.dist_label);
  m.has_shape = proc->distCode == kDistGamma && proc->gammaShape;
  m.dist.prepare = dist_prepare;
  m.dist.quantile = dist_quantile;
  m.dist.neglogprob = dist_neglog;
  m.estimates = proc->estimates;
  const int p = lev->n_columns;
  m.regression = p;
  m.ancillary = proc->ancillaryCount;
  m.covariance = proc->hessian;
  m.centred_covariance = proc->centredCov;
  m.centred_estimates = proc->centredEstimates;
  m.natural_rate = !qor_is_missing(proc->naturalRate) || proc->estimateC;
  m.rate_estimated = proc->estimateC;
  m.rate_given = proc->naturalRate;

  if (!copy_records(r)) return false;
  const int E = lev->n_effects;
  const int w = r.cells_per_record;
  m.records = r.records;
  m.cells = w;
  m.block_records = 256;
  m.record_cells = r.cells;
  m.record_file = r.cell_file;
  m.frequency = proc->weightCount > 0;
  // The weighted number of observations: an events/trials observation made
  // two records (its events first), counted once.
  m.sum_frequency = 0;
  {
    const bool pairs = proc->responseForm == kFormEvents;
    tmfg::RecordCursor cursor(m);
    for (const TmfCell* rec = cursor.next(); rec != nullptr; rec = cursor.next())
      if (!pairs || rec[E].code == -1) m.sum_frequency += rec[E + 4].value;
  }

  // Design columns: the centring and scale of the stored covariates, and
  // the plot setting (XDATA= values, else the weighted means).
  r.covariate.assign(static_cast<size_t>(p) + 1, 0.0);
  r.column_mean.assign(static_cast<size_t>(p) + 1, 0.0);
  r.column_scale.assign(static_cast<size_t>(p) + 1, 1.0);
  for (int j = 0; j < p; ++j) {
    r.column_mean[j] = proc->noInt ? 0.0 : proc->covCentre[j];
    r.column_scale[j] = proc->covScale[j];
  }
  r.effects.assign(static_cast<size_t>(E), TmfModelEffect{});
  for (int e = 0; e < E; ++e) {
    const LevEffect& le = lev->effects[e];
    TmfModelEffect& te = r.effects[e];
    te.first_column = le.first_column;
    te.columns = le.n_columns;
    te.continuous = le.n_cont;
    te.class_variables = le.n_class;
    te.levels = le.n_class > 0 ? le.n_columns : 1;
    te.chosen_level = -1;
    te.name = le.name;
    te.name_length = le.name != nullptr ? static_cast<int>(std::strlen(le.name)) : 0;
    const bool intercept = e == 0 && !proc->noInt;
    if (intercept) {
      r.covariate[le.first_column] = 1;
      continue;
    }
    if (proc->xdataGiven && proc->xdataRecord != nullptr) {
      const double v = rec_double(proc->xdataRecord, e * kRecEntry);
      const int combo = rec_int(proc->xdataRecord, e * kRecEntry + 8);
      if (le.n_cont > 0)
        r.covariate[le.first_column + std::max(0, combo)] = v;
      else
        te.chosen_level = combo;
      continue;
    }
    if (le.n_cont > 0 && proc->procKind == kTmfDosres && proc->effectSum != nullptr) {
      // DOSRES holds a covariate at its mean over the subjects, as the dose tables do.
      r.covariate[le.first_column] = proc->effectSum[le.first_column];
      continue;
    }
    if (le.n_cont > 0) {
      // The mean over the observations (over the trials of events/trials).
      const bool events = proc->responseForm == kFormEvents;
      double sum = 0, wsum = 0;
      tmfg::RecordCursor cursor(m);
      for (const TmfCell* rec = cursor.next(); rec != nullptr; rec = cursor.next()) {
        const int j = le.first_column + rec[e].code;
        const double x = rec[e].value * r.column_scale[j] + r.column_mean[j];
        if (rec[e].code == 0) {
          const double n = events ? rec[E + 3].value : rec[E + 4].value;
          sum += n * x;
          wsum += n;
        }
      }
      r.covariate[le.first_column] = wsum > 0 ? sum / wsum : 0;
    }
  }
  m.effects = E;
  m.effect = r.effects.data();
  m.covariate = r.covariate.data();
  m.reference = r.covariate.data();
  m.column_mean = r.column_mean.data();
  m.column_scale = r.column_scale.data();
  m.column_margin = proc->covMargin;
  m.offset = proc->offsetPresent;
  m.offset_mean = proc->offsetMean;
  m.plot_effect = proc->doseEffect;
  m.plot_column = proc->doseParmIndex;
  m.response = proc->responseDesc;
  m.upper = proc->response2Desc;
  m.nobs = static_cast<double>(proc->observationsRead);
  m.nmiss = static_cast<double>(proc->missingValueCount);
  m.nuse = static_cast<double>(proc->recordCount);
  m.right = proc->upperTailCount;
  m.left = proc->lowerTailCount;
  m.interval = proc->intervalCount;
  m.uncensored = proc->exactCount;
  if (proc->procKind == kTmfTimefit && proc->responseForm == kFormEvents) {
    // Each observation made an events and a non-events record: none of
    // them is a censored lifetime.
    m.nuse = static_cast<double>(proc->recordCount / 2);
    m.right = m.left = 0;
  }
  m.sum_events_values = proc->eventTotal;
  m.sum_trials_values = proc->trialTotal;
  // The largest trials value and the smallest ratio of events to trials
  // (1 when no observation has a smaller one).
  m.max_trials = proc->responseForm == kFormEvents ? proc->cStartMax : 0;
  m.min_ratio = proc->responseForm == kFormEvents ? proc->cStartRate : 1;
  m.response_levels = proc->responseLevels;
  if (proc->procKind == kTmfDosres && proc->responseForm == kFormClass && proc->responseClassIndex >= 0 &&
      proc->responseClassIndex < lev->n_class && lev->class_vars[proc->responseClassIndex].levels != nullptr) {
    const char* names = lev->class_vars[proc->responseClassIndex].levels;
    r.response_levels.assign(static_cast<size_t>(proc->responseLevels) * 16, ' ');
    for (int i = 0; i < proc->responseLevels; ++i)
      std::memcpy(&r.response_levels[static_cast<size_t>(i) * 16], names + 16 * proc->levelOrder[i], 16);
    m.level_names = reinterpret_cast<const char(*)[16]>(r.response_levels.data());
  }
  m.data = proc->dataSet;
  m.pool = proc->groupPool;
  m.environment = g_graphics.environment;
  m.catalogue = g_graphics.catalogue;
  if (m.has_shape) dist_prepare(m.estimates + m.regression + 1, r.dist_context);
  return true;
}

// The effect of the VAR= variable when it is an effect of one continuous
// variable of the model, else -1; name and desc get the variable's name and
// descriptor.
int var_effect(PlotRun& r, std::string* name, const HostVarDescriptor** desc) {
  TmfProc* proc = r.proc;
  const LevModel* lev = proc->groupModel;
  const int var = stmtslot::list<const int16_t>(r.st, tmfp::kVar)[0];
  void* found = nullptr;
  xvname(proc->dataSet, var, &found);
  const auto* d = static_cast<const HostVarDescriptor*>(found);
  *desc = d;
  *name = d != nullptr && d->name != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : "";
  for (int e = proc->noInt ? 0 : 1; e < lev->n_effects; ++e) {
    const LevEffect& le = lev->effects[e];
    if (le.n_cont == 1 && le.n_class == 0 && le.name != nullptr && *name == le.name) return e;
  }
  return -1;
}

// The DOSRES plot variable: the VAR= variable when it is an effect of one
// continuous variable of the model, else the model's first such effect.
bool plot_variable(PlotRun& r) {
  TmfProc* proc = r.proc;
  const LevModel* lev = proc->groupModel;
  TmfPlotModel& m = r.model;
  if (stmtslot::count(r.st, tmfp::kVar) > 0) {
    std::string name;
    const HostVarDescriptor* d = nullptr;
    const int e = var_effect(r, &name, &d);
    if (e >= 0) {
      m.plot_effect = e;
      m.plot_column = lev->effects[e].first_column;
      m.dose = d;
      return true;
    }
    xpmlog(tmfg::kSet, 124, static_cast<int>(name.size()), name.c_str());
    return false;
  }
  if (proc->doseEffect < 0 || (proc->doseEffect == 0 && !proc->noInt)) {
    xpmlog(tmfg::kSet, 123);
    return false;
  }
  m.plot_effect = proc->doseEffect;
  m.plot_column = proc->doseParmIndex;
  const LevEffect& le = lev->effects[proc->doseEffect];
  if (le.cont != nullptr) m.dose = lev->cont_vars[le.cont[0]].desc;
  return true;
}

// SQUARE: the frame made square on the device, narrowed or shortened
// symmetrically, with the map of that axis recomputed.
void make_square(PlotRun& r) {
  TmfGraphState& g = r.gs;
  const GraphDeviceDescription* d = g.environment != nullptr ? g.environment->description : nullptr;
  if (d == nullptr) return;
  const double A = g.frameWidth * d->width / 100, B = g.frameHeight * d->height / 100;
  if (A > B) {
    const double m = ggl2pct(0, kGraphPixels, 1, (A - B) * 0.5);
    g.squareShiftX = m;
    g.frameLeft += m;
    g.frameWidth -= 2 * m;
    if (g.xHigh != g.xLow) {
      g.xScale = g.frameWidth / (g.xHigh - g.xLow);
      g.xOrigin = g.frameLeft - g.xLow * g.xScale;
    }
  } else {
    const double m = ggl2pct(0, kGraphPixels, 2, (B - A) * 0.5);
    g.squareShiftY = m;
    g.frameBottom += m;
    g.frameHeight -= 2 * m;
    if (g.yHigh != g.yLow) {
      g.yScale = g.frameHeight / (g.yHigh - g.yLow);
      g.yOrigin = g.frameBottom - g.yLow * g.yScale;
    }
  }
}

}  // namespace

namespace tmfp {

PlotRun::~PlotRun() {
  if (cell_file != nullptr) xcclose(cell_file, 1);
  if (km.file != nullptr) xcclose(km.file, 1);
}

}  // namespace tmfp

int tmf_plots_start(TmfProc* proc, bool annotate) {
  g_graphics = Graphics{};
  int rc = ggsload(0, 0);
  if (rc == -1) {
    xpmlog(tmfg::kSet, 13);
    xpmlog(tmfg::kSet, 14);
  } else if (rc != 0) {
    xpmlog(tmfg::kSet, 12);
  }
  if (rc != 0) return rc < 0 ? 1 : rc;
  // ANNOTATE= needs the annotate services; without them the plots are
  // drawn without annotation.
  g_graphics.annotate = annotate;
  if (annotate && wiinstl(0x40075, "QORANNOT", 1) != 0) {
    xpmlog(129, 53, 8, "QORANNOT");
    xpmlog(tmfg::kSet, 15);
    g_graphics.annotate = false;
  }
  g_graphics.environment = ggxget(nullptr);
  if (g_graphics.environment != nullptr) g_graphics.environment->data = proc->dataSet;
  // The output catalogue: GOUT=[library.]name, else GSEG.
  char library[8];
  std::memset(library, ' ', sizeof library);
  std::string name = "GSEG";
  const char* text = nullptr;
  int length = 0;
  if (tmfg::slot_text(proc->procStatement, tmfstmt::kProcGout, &text, &length) && length > 0) {
    name.assign(text, static_cast<size_t>(length));
    if (const size_t dot = name.find('.'); dot != std::string::npos) {
      std::memcpy(library, name.data(), std::min<size_t>(dot, sizeof library));
      name.erase(0, dot + 1);
    }
  }
  void* catalogue = nullptr;
  rc = ggadcat(0, library, static_cast<int>(name.size() << 16) | 8, name.c_str(), &catalogue, 4, 1);
  if (rc != 0 || catalogue == nullptr) {
    std::string lib(library, strnlen(library, sizeof library));
    lib.erase(lib.find_last_not_of(' ') + 1);
    const std::string shown = lib.empty() ? name : lib + "." + name;
    xpmlog(tmfg::kSet, 262, static_cast<int>(shown.size()), shown.c_str());
    g_graphics = Graphics{};
    return rc != 0 ? rc : 1;
  }
  g_graphics.catalogue = catalogue;
  g_graphics.on = g_graphics.environment != nullptr;
  return 0;
}

void tmf_plots_stop() {
  if (g_graphics.on && ggstop() != 0) xpmlog(tmfg::kSet, 121);
  g_graphics = Graphics{};
}

int tmfrpdr(TmfProc* proc, ParsedStatement* statement) {
  if (!g_graphics.on) return 0;
  if (!proc->converged || proc->stopFlag) {
    xpmlog(tmfg::kSet, 125);
    return 0;
  }
  ProcScope scope(proc);
  auto run = std::make_unique<PlotRun>();
  PlotRun& r = *run;
  r.proc = proc;
  r.st = statement;
  build_model(r);
  // LOG10 and LN transform the dose, the model's first variable: a VAR=
  // variable that is another one is drawn on its own, linear scale.
  if (r.model.kind == 1 && proc->procKind == kTmfDosres && stmtslot::count(statement, tmfp::kVar) > 0) {
    std::string name;
    const HostVarDescriptor* d = nullptr;
    const int e = var_effect(r, &name, &d);
    if (e >= 0 && e != proc->doseEffect) r.model.dose_transform = 0;
  }
  TmfPlot& p = r.plot;
  p.model = &r.model;
  p.statement = statement;
  p.gs = &r.gs;
  if (const int rc = tmfp::tmfpprm(r); rc != 0) return rc;
  r.gs.environment = g_graphics.environment;
  r.gs.catalogue = g_graphics.catalogue;

  // The plot data and the estimates with their tables.
  TmfPlotModel& m = r.model;
  if (m.kind == 1) {
    // The plots that fit the response form, against their plot variable.
    const int kind = p.plot_kind;
    if (m.form == kFormEvents && kind != 1 && kind != 2 && kind != 3) return 0;
    if (m.form == kFormClass && kind != 19 && kind != 2 && kind != 1) return 0;
    if (!plot_variable(r)) return 0;
    if (tmfp::tmfppdt(r) != 0) return 1;
  }
  if (m.kind == 0) {
    // The lifetimes on the probability scale.
    if (m.form == kFormInterval) {
      if (tmfp::tmfedta(r) != 0) return 1;
    } else {
      if (tmfp::tmfpdta(r) != 0) return 1;
      tmfp::tmfpedf(r);
    }
    if (const int rc = tmfp::tmfpout(r); rc != 0) return rc;
  }

  // Layout.
  tmfgini(p);
  if (tmfsymb(p) != 0) return 1016;
  tmfgpat(p);
  tmfpmar(p);
  if (const int rc = tmfppag(p); rc != 0) return rc;
  // An annotate data set that cannot be converted (its message says why)
  // leaves the plot without the annotation, and the step ends with the
  // warnings code: the plot is drawn, but not all of it.
  bool annotate = p.annotate_on && g_graphics.annotate;
  if (annotate && tmfatrn(p) != 0) {
    annotate = false;
    xwarnrc();
  }
  r.gs.squareShiftX = r.gs.squareShiftY = 0;
  if (stmtslot::flag(statement, tmfp::kFSquare)) make_square(r);
  r.gs.tileColumn = 1;
  r.gs.tileRow = 0;

  // The segment and the drawing.
  void* segment = tmfsgmt(p);
  ggphdr(0, p.by_length, p.by_line);
  tmfgcol(p);
  tmfgfrm(p);
  if (!p.nohlabel) tmfghlb(p);
  if (!p.novlabel) tmfgvlb(p);
  bool inset = p.inset_requested;
  if (inset) inset = tmfrins(p) == 0 && p.inset != nullptr;
  // A position the inset cannot take is logged as a warning and the plot
  // goes on without the inset.
  if (inset) tmfipos(p);
  if (p.grid) {
    if (m.kind == 1)
      tmfpgrd(p);
    else
      tmfggrd(p);
  }
  if (p.rotate)
    tmfgaxr(p);
  else
    tmfgax(p);
  if (p.vref_count > 0) tmfgvrl(p);
  if (p.href_count > 0) tmfghrl(p);
  tmfppnt(p);
  if (!p.nofit) tmfddrw(p);
  if (inset) tmfidrw(p);
  if (annotate) tmfanno(p);
  if (ggcseg(0, &segment, 0) == 1)
    xpmlog(tmfg::kSet, 122);
  else
    ggplotb(p.segment_name, p.description);
  if (annotate && p.annotate_copy != nullptr) xoclose(p.annotate_copy, 1);
  return 0;
}
