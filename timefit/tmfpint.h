// The working record of one plot (one plot statement in one BY group) shared
// by the steps of the plot driver: the view of the fitted model, the plot
// request read from the statement, the plot data and the nonparametric
// estimates. Everything lives for the one call of the driver.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "timefit/tmfgint.h"
#include "timefit/tmfint.h"
#include "timefit/tmfplot.h"

namespace tmfp {

// Option slots and flags of the plot statements read by the driver (the
// graph layer reads its own, timefit/tmfgint.h).
enum Slot : int {
  kVar = 1,
  kConfidence = 2,
  kHlower = 3,
  kHupper = 4,
  kNhtick = 5,
  kNvtick = 6,
  kAnnotate = 8,
  kHref = 12,
  kHrefLabels = 15,
  kVref = 16,
  kVrefLabels = 19,
  kVlower = 24,
  kLabel = 25,
  kVaxis = 26,
  kHaxis = 29,
  kVrefLabPos = 31,
  kHrefLabPos = 32,
  kNrows = 36,
  kNcols = 37,
  kFont = 38,
  kPpos = 43,
  kVupper = 44,
  kPctUpper = 45,
  kPctLower = 46,
  kPctList = 47,
  kDefPctList = 48,
  kLevel = 55,
  kThreshLabPos = 56,
  kProbList = 57,
  kTolProb = 58,
  kMaxItem = 59,
  kMaxItemPrint = 60,
  kTolLike = 61,
  kNpIntervals = 62,
  kSimulLower = 63,
  kSimulUpper = 64,
};
enum Flag : int {
  kFInborder = 4,
  kFNoconf = 5,
  kFNogrid = 6,
  kFNoframe = 7,
  kFNovtick = 9,
  kFNovlabel = 10,
  kFNohtick = 11,
  kFNohlabel = 12,
  kFMinorLogGrid = 14,
  kFNoinset = 15,
  kFSquare = 16,
  kFRotate = 17,
  kFNofit = 18,
  kFLpred = 1,
  kFPredp = 2,
  kFIpp = 3,
  kFCdf = 19,
  kFNocenplot = 20,
  kFCenbin = 21,
  kFCcenbin = 22,
  kFHrefIntersect = 23,
  kFVrefIntersect = 24,
  kFNodata = 25,
  kFHcl = 26,
  kFItprintem = 29,
  kFPrintprobs = 30,
  kFNopolish = 31,
  kFPpout = 32,
};

constexpr double kEps12 = 1.110223024625157e-12;
constexpr double kLog10e = 0.4342944819032518;

// The product-limit records of one plot: an array in the group pool, or,
// when the pool has no room for it, a utility file written and read a
// block of records at a time (kKmBlock, fewer when memory is short).
constexpr int kKmBlock = 1000;
struct TmfKmStore {
  TmfKmRecord* memory = nullptr;   // every record
  void* file = nullptr;            // or their utility file
  TmfKmRecord* block = nullptr;    // with its block buffer
  int per_block = kKmBlock;        // records of a block
  int64_t count = 0;
};

struct PlotRun {
  PlotRun() = default;
  PlotRun(const PlotRun&) = delete;
  PlotRun& operator=(const PlotRun&) = delete;
  // The utility files of the plot are closed with it.
  ~PlotRun();

  TmfProc* proc = nullptr;
  ParsedStatement* st = nullptr;

  // The fitted model as the graph layer reads it, with its storage.
  TmfPlotModel model{};
  std::vector<TmfModelEffect> effects;
  // The records, sorted by ascending response: in the group pool, or in
  // a utility file when the pool has no room for them.
  TmfCell* cells = nullptr;
  void* cell_file = nullptr;
  int records = 0;
  int cells_per_record = 0;
  std::vector<double> covariate, reference, column_mean, column_scale;
  std::vector<std::string> effect_names;
  double dist_context[kTmfDistContext] = {};

  TmfGraphState gs{};
  TmfPlot plot{};

  // The plot request.
  bool timefit = true;
  std::vector<double> pct;        // the percent list
  bool pct_list_given = false, def_pct_list_given = false;
  bool pct_lower_given = false, pct_upper_given = false;
  double pct_lower = 0, pct_upper = 0;
  bool h_lower_given = false, h_upper_given = false, h_ticks_given = false;
  double h_lower = 0, h_upper = 0;
  int h_intervals = 4;
  bool v_lower_given = false, v_upper_given = false, v_ticks_given = false;
  double v_lower = 0, v_upper = 0;
  int v_intervals = 4;
  int positions = 4;              // PPOS= code
  bool confidence_given = false;  // CONFIDENCE= sets the level of the limits drawn
  bool ppout = false, itprintem = false, printprobs = false, polish = true;
  int np_intervals = 0;           // 1 SIMUL, 2 POINT
  double simul_a = 0, simul_b = 0;
  double tol_prob = 0, tol_like = 1e-8;
  int max_item = 1000, max_item_print = 10;
  std::vector<double> vref, href;
  std::vector<std::string> vref_text, href_text;
  std::vector<const char*> vref_labels, href_labels;
  std::vector<char> level_names;  // LEVEL= names of 17 bytes
  std::vector<char> response_levels;  // the CLASS response's level names, 16 bytes each

  // Plot data.
  std::vector<double> data_ticks, prob_ticks, bins;
  std::vector<int32_t> bin_counts;
  TmfKmStore km;
  double sim_factor = 1;
  TmfTurnbull turnbull;
  std::vector<double> turnbull_right, turnbull_f;
  bool turnbull_done = false;
};

// The plot request from the statement: 0, or 1 after a message.
int tmfpprm(PlotRun& r);
// Plot data of a single or right-censored response: 0, or 1 when memory is short.
int tmfpdta(PlotRun& r);
// Plot data and Turnbull estimate of interval-censored data: 0 or 1.
int tmfedta(PlotRun& r);
// The axes and the curve drawer of a DOSRES plot: 0, or 1 after a message.
int tmfppdt(PlotRun& r);
// The product-limit estimate and its limits: 0, or 1 when neither the
// pool nor a utility file can hold the records.
int tmfpedf(PlotRun& r);
// Calls fn on every product-limit record in order: 0, or 1020 when a block
// cannot be read back (after message 325/6).
int km_each(PlotRun& r, const std::function<void(const TmfKmRecord&)>& fn);
// The probability-estimate and Turnbull tables.
int tmfpout(PlotRun& r);
// The EM iteration history of the Turnbull estimate (ITPRINTEM), written
// when the EM has ended, before its convergence status.
void tmfpemh(PlotRun& r);

// One axis of the graph state: its ends, step, ticks and intervals.
void set_axis(TmfGraphState& g, bool vertical, double low, double high, double step, const std::vector<double>& ticks);
// The quantile of the fitted distribution at p; false when not defined.
bool fitted_quantile(PlotRun& r, double p, double* q);
// The probability axis from the percent list between its first and last
// tick (quantile units), vertical unless ROTATE.
int probability_axis(PlotRun& r);
// The window of the probability axis from the smallest and largest
// estimated probability (unless PCTLIST= or the extreme-value scale fix
// it), then the axis.
int probability_window(PlotRun& r, double minF, double maxF);
// The data axis over [xmin, xmax] (axis units: decades with a log response).
int data_axis(PlotRun& r, double xmin, double xmax);

// The statement label column of a table of the plot statement, when the
// run's plot statements carry labels: an 8-character cell holding the
// statement's label, which lives as long as the object.
struct LabelColumn {
  char cell[8];
  bool on = false;
  LabelColumn(const PlotRun& r, void* table);
};

}  // namespace tmfp
