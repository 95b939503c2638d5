// The graph layer of the TIMEFIT and DOSRES probability plots: the layout
// of one plot (page, margins, frame and scales), its symbols, colours and
// segment, the frame and axis labels, axes, grids, reference lines,
// annotation, data points, the fitted line with its confidence band, the
// inset, the rounding of axis ranges and the tick-label text. Everything is
// drawn through the host graphics services (frame/graphrec.h).
//
// The plot driver fills a TmfPlot for each plot statement and BY group:
// the view of the fitted model (TmfPlotModel), the plot request (the
// statement's options, the percent list, the tick lists, reference lines),
// the graph state after the plot-data step (axis blocks, tick lists), and
// calls the steps in the driver's order:
//   tmfgini, tmfsymb, tmfgpat, tmfpmar, tmfppag        layout
//   tmfatrn                                            annotate copy (ANNOTATE=)
//   tmfsgmt, ggphdr, tmfgcol, tmfgfrm, tmfghlb, tmfgvlb  segment, frame, labels
//   tmfrins, tmfipos                                   inset content and place
//   tmfggrd or tmfpgrd, tmfgax or tmfgaxr, tmfgvrl, tmfghrl
//   tmfppnt, tmfddrw, tmfidrw, tmfanno                 points, fit, inset, annotation
//   ggcseg, ggplotb                                    close the segment
#pragma once

#include <cstdint>
#include <string>

#include "frame/dsserv.h"
#include "frame/graphrec.h"
#include "frame/records.h"
#include "frame/stmtrec.h"

// ---- The fitted model, as the plots read it -------------------------------

// The distribution slots of the fitted model.
struct TmfDistribution {
  // Prepares the context from the shape estimates (those after the scale);
  // called only when the distribution has a shape parameter.
  int (*prepare)(const double* shape, void* context);
  // *q = the standardised quantile of p; 0 when it is defined.
  int (*quantile)(double* q, double p, void* context);
  // Request 0: *g = -log of the standardised density at *x; request -1:
  // -log of the upper-tail probability. 0 on success.
  int (*neglogprob)(int request, double* x, void* context, double* g);
};

// Room the distribution slots may use in their context block.
constexpr int kTmfDistContext = 64;  // doubles

// One effect of the model (the intercept first when the model has one).
struct TmfModelEffect {
  int first_column;            // first design column
  int columns;                 // design columns
  int continuous;              // continuous variables (0: a classification effect)
  int class_variables;         // CLASS variables
  int levels;                  // levels found in the data
  int chosen_level;            // level chosen for the plots, -1 when none
  const char* name;            // effect name
  int name_length;
  const HostVarDescriptor* variable;  // its continuous variable (one-variable effects), or null
};

// One 12-byte cell of an observation record: a value and a code.
#pragma pack(push, 4)
struct TmfCell {
  double value;
  int32_t code;
};
#pragma pack(pop)
static_assert(sizeof(TmfCell) == 12);

// What the plot layer reads of a fitted TIMEFIT or DOSRES model. Filled by
// the procedure; the layer never changes it.
struct TmfPlotModel {
  int kind;                    // the plot: 0 lifetime probability plot, 1 dose-response plot (DOSRES,
                               // and TIMEFIT's events/trials response)
  int procedure;               // 0 TIMEFIT, 1 DOSRES
  int form;                    // 0 single response, 1 with censoring, 2 interval, 3 events/trials, 4 CLASS response
  bool noint;
  bool log_response;           // TIMEFIT: the response is fitted as its natural logarithm
  int dose_transform;          // DOSRES: the plot variable's scale: 0 linear, 1 natural logarithm, 2 base-10 logarithm (the dose's transform; 0 for another variable)
  double alpha;                // plot limits use 1 - alpha
  int dist_code;               // 0 extreme value, 1 gamma, 2 exponential, 3 normal, 4 logistic
  char dist_label[12];         // blank-padded ("Weibull     ")
  bool has_shape;
  TmfDistribution dist;
  const double* estimates;     // regression coefficients, [natural rate], [thresholds], scale, shapes
  int regression;              // regression parameters (index of the first ancillary estimate)
  int ancillary;               // ancillary parameters
  const double* covariance;    // packed lower triangle by rows over all estimates
  // The covariance and the estimates in the fit's centred metric (the
  // design columns less column_mean, over column_scale), null without
  // centring: the bands' variances are formed there, where a covariate or
  // dose far from 0 keeps their digits.
  const double* centred_covariance;
  const double* centred_estimates;
  // DOSRES natural response rate.
  bool natural_rate;           // a natural or threshold response is in the model
  bool rate_estimated;         // OPTC: the rate follows the regression estimates
  double rate_given;           // C=; the missing value when none
  // Effects and design columns.
  int effects;
  const TmfModelEffect* effect;
  const double* covariate;     // plot covariate vector per design column (1 for the intercept)
  const double* reference;     // reference value per design column
  const double* column_mean;   // centring of each design column
  const double* column_scale;  // scale of each design column
  const int32_t* column_margin = nullptr;  // the column each centre is taken through (0 the intercept)
  bool offset;                 // TIMEFIT: an offset variable is in the model
  double offset_mean;
  int plot_effect, plot_column;  // DOSRES: the plot variable's effect and first design column
  // Variables (host descriptors): response (lower end), upper end of an interval, dose.
  const HostVarDescriptor* response;
  const HostVarDescriptor* upper;
  const HostVarDescriptor* dose;
  // Counts of the BY group.
  double nobs, nmiss, nuse, right, left, interval, uncensored;
  bool frequency;              // a frequency variable is present
  double sum_frequency;
  double sum_events_values, sum_trials_values, max_trials, min_ratio;  // events/trials data
  int response_levels;         // levels of a CLASS response
  const char (*level_names)[16];  // their formatted names, in order
  // Observation records of the BY group, in ascending order of the response.
  int records;
  int cells;                   // cells per record
  int block_records;           // records per block of the utility file
  const TmfCell* record_cells; // all records when they are in memory, else null
  void* record_file;           // their utility file otherwise
  // Host objects.
  void* data;                  // input data set
  HostMemHandler* pool;        // the BY group's pool
  GraphEnvironment* environment;
  void* catalogue;             // GOUT= catalogue
};

// ---- Records of the graph layer -----------------------------------------------

struct TmfInset;

// The layout of one plot (doubles in percent of the graphics area).
struct TmfGraphState {
  double xDataHigh, xDataLow, xLow, xHigh, xStep;
  double yDataHigh, yDataLow, yLow, yHigh, yStep;
  double textHeight, insetTextHeight;
  double sideGap, bottomGap, labelGapY, labelGapX;
  double squareShiftX, squareShiftY;
  double offsetBottom, offsetTop, offsetLeft, offsetRight;
  double tickLabelHeight, tickLengthY, tickLengthX, tickGapY, tickGapX;
  double intertileX, intertileY;
  double marginBottom, marginTop;
  double frameHeight, frameWidth, frameLeft, frameBottom;
  double vLabelWidth;
  double yScale, yOrigin, xScale, xOrigin;
  double cellWidth, cellHeight, aspect;
  double symbolHeight, symbolWidth;
  double xLabelWidthMax, yLabelWidthMax;
  const double* xTicks;
  const double* yTicks;
  double frameRect[4];
  int32_t tileRow, tileColumn;
  int32_t yLabelSkip, xLabelSkip;
  int32_t yDecimals, xDecimals;
  int32_t pctLastIndex, pctFirstIndex, pctHighLimit, pctLowLimit;
  int32_t xIntervals, yIntervals, xTickCount, yTickCount;
  char font[8], insetFont[8];
  char axisColourName[8];
  void* catalogue;
  GraphEnvironment* environment;
  bool fontBlank, cellText, axisLabelNoted, insetFollows;
  char exponentLabels;         // 'E' when tick labels use exponent notation
  double* plotArea;            // x0, y0, x1, y1 after tmfgini
};

// The plot of one plot statement in one BY group: the model, the plot
// request, the graph state and what the drawing steps set.
struct TmfPlot {
  const TmfPlotModel* model;
  const ParsedStatement* statement;   // the plot statement; an INSET statement may follow it
  TmfGraphState* gs;

  // Plot request (the driver fills it from the statement).
  int plot_kind;               // DOSRES: 1 LPREDPLOT, 2 PREDPPLOT, 3 IPPPLOT, 19 CDFPLOT; 0 TIMEFIT
  bool lpred_class;            // LPREDPLOT of a CLASS response
  bool inborder, noframe, rotate, nofit, nodata, novtick, nohtick, noconf, novlabel, nohlabel;
  bool grid;                   // NOGRID absent
  bool censored_row, cenbin, ccenbin;
  bool uniform_h;              // the horizontal axis is uniform (else a decade axis)
  bool log_h, log_v;           // the axis carries a log-scale response or dose
  bool minor_log_grid;
  bool inset_requested;
  bool href_meets_fit, vref_meets_fit;
  bool hcl;
  // 1 - CONFIDENCE= of the statement, or 0 for the model's alpha: the level
  // of the limits drawn on this plot (pointwise bands, fiducial limits) and
  // of the inset's confidence line; the tables keep the model's alpha.
  double band_alpha;
  int vref_label_pos, href_label_pos;
  const double* vref;
  int vref_count;
  const char* const* vref_labels;   // null, or one label per value
  const double* href;
  int href_count;
  const char* const* href_labels;
  const double* pct;           // the percent list of the probability axis
  int pct_count;
  int rows, columns;           // NROWS=, NCOLS=
  int level_count;             // DOSRES LEVEL= list
  const char (*levels)[17];
  const double* bins;          // CENBIN boundaries
  int bin_count;               // boundaries
  int32_t* bin_counts;         // one per bin, filled by tmfppnt
  // Plotting position of an event: (at risk, adjusted rank, n, running product, frequency).
  double (*position)(double r, double i, double n, double* product, double w);
  // Interval data: the innermost intervals' right ends and cumulative probabilities.
  int turnbull_count;
  const double* turnbull_right;
  const double* turnbull_f;
  bool annotate_on;
  void* annotate_data;         // ANNOTATE= data set
  // DOSRES fitted curves (drawn by the procedure on the set-up of tmfddrw), or null.
  int (*dosres_curves)(TmfPlot& p, double* buffer, int n, double* gradient, int colour, int fit_style,
                       int band_style, const float* clip);

  // Set by the steps.
  double plot_area[4];         // tmfgini
  const char* by_line;
  int by_length;
  double label_box_width;      // tmfpmar, DOSRES CLASS plots
  GraphSymbol* data_symbol;    // tmfsymb
  GraphSymbol* censored_symbol;
  double jitter;
  GraphPattern patterns[3];    // tmfgpat
  int32_t colour_text, colour_vref, colour_href, colour_axis, colour_grid, colour_frame, colour_censored,
      colour_label_box;        // tmfgcol
  bool cframe_given;            // CFRAME= names a colour: the frame is filled
  bool ccensor_given;           // CCENSOR= (DOSRES: CLABBOX=) names a colour
  char segment_name[8];        // tmfsgmt
  void* description;           // text handle of the description
  void* annotate_copy;         // tmfatrn
  TmfInset* inset;             // tmfrins
  double* points;              // tmfppnt's data buffer
  double* fit_points;          // tmfddrw's buffer
};

// The alpha of the limits drawn on a plot: its CONFIDENCE=, else the model's.
inline double tmf_plot_alpha(const TmfPlot& p) {
  return p.band_alpha > 0 && p.band_alpha < 1 ? p.band_alpha : p.model->alpha;
}

// One line of an inset.
struct TmfInsetEntry {
  int32_t valueLength, labelLength;
  char value[24], label[24];
  uint8_t kind;
  TmfInsetEntry* next;
};

// The inset box of a plot.
struct TmfInset {
  double marginY, marginX;
  double boxLeft, boxBottom, boxRight, boxTop;
  double labelWidth, valueWidth, contentWidth, boxHeight, headerWidth, columnGap, lineGap, textHeight;
  double headerLeft, headerRight, headerLineY;
  bool fillGiven, headerFillGiven, frameColourGiven;
  char fillColour[8], frameColour[8], textColour[8], headerColour[8], headerFillColour[8];
  char font[8];
  int32_t headerLength;
  char header[40];
  bool noFrame;
  char position[8];
  double userX, userY;
  uint8_t units;               // 2 DATA, 3 PERCENT
  char refPoint[8];
  uint8_t positionKind;        // 0 none, 1 a keyword, 2 coordinates
  bool shown, deviceText;
  double cellStep;
  const double* entryCodes;
  int32_t entryCodeCount, entryCount, codeIndex, labelIndex;
  uint64_t blankArea;
  int32_t blankAreaCount;
  TmfInsetEntry* firstEntry;
  TmfInset* next;
};

// An axis range rounded by zqscale.
struct TmfAxisScale {
  double lower, upper, step;
  int32_t index;
};

// ---- The steps --------------------------------------------------------------

// Graphics session loader: 0 ready, 1 or -1 failed.
int ggsload(int device, int lookup);

// Layout.
void tmfgini(TmfPlot& p);
int tmfpmar(TmfPlot& p);
int tmfppag(TmfPlot& p);
// Symbols, patterns, colours, segment.
int tmfsymb(TmfPlot& p);
void tmfgpat(TmfPlot& p);
void tmfgcol(TmfPlot& p);
void* tmfsgmt(TmfPlot& p);
// Frame and axis labels.
void tmfgfrm(TmfPlot& p);
void tmfghlb(TmfPlot& p);
void tmfgvlb(TmfPlot& p);
// Axes and grids.
void tmfgax(TmfPlot& p);
void tmfgaxr(TmfPlot& p);
void tmfggrd(TmfPlot& p);
void tmfpgrd(TmfPlot& p);
// Reference lines and their intersections with the fitted line.
void tmfgvrl(TmfPlot& p);
void tmfghrl(TmfPlot& p);
void vintersct(TmfPlot& p, double r, bool labelled, int type, double* label_y, int* row);
void hintersct(TmfPlot& p, double r, bool labelled, int type);
// Annotation.
int tmfatrn(TmfPlot& p);
void tmfanno(TmfPlot& p);
// The variance g'Vg over the first k estimates of a row g given in the
// covariates' units (the regression columns first): from the centred
// covariance when the model has one, g taken there
// (g*_0 = g_0, g*_j = (g_j - g_0 mean_j) / scale_j).
double tmf_plot_variance(const TmfPlotModel& m, const double* g, int k);
// The same row in the centred metric (as it is without centring).
void tmf_plot_centred_row(const TmfPlotModel& m, const double* g, double* out, int k);
// Points and the fitted line.
int tmfppnt(TmfPlot& p);
int tmfddrw(TmfPlot& p);
// Inset.
int tmfrins(TmfPlot& p);
int tmfipos(TmfPlot& p);
int tmfidrw(TmfPlot& p);

// Nice axis ranges: returns the number of intervals or a negative code.
int zqscale(double lower, double upper, int count, int length, const double* list, TmfAxisScale* scale, char order,
            char mode);
// Tick-label text of a value into a 10-character field (or null); returns its length.
int shwylab(char* field, double value, int* decimals, int* code, int trim);
// The trimming and measuring part of shwylab on a formatted field.
int shwytrim(char* field, int* decimals, int* code, int trim);
// Whether a 10-character tick label (shwylab's best form) shows some value
// of an axis of ticks step apart off by more than a thousandth of the step
// (the ticks 1e8 + 0.5 k): such an axis labels its ticks by step_text.
bool ticks_need_step(const double* values, int count, double step);
// The text of a value to the last digit of step (fixed form, as many
// decimals as the step has, "100000000.5"; exponent form where that is
// longer than 24 characters), without a 10-character bound.
std::string step_text(double value, double step, int trim);
