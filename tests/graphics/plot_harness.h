// A small stand-in for the probability-plot driver: builds the plot
// statements, a fitted model and the plot data of a TIMEFIT probability
// plot, and runs the graph layer's steps in the driver's order into one
// segment.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/services.h"
#include "numeric/zprobit.h"
#include "timefit/tmfgraph.h"

namespace qor::test {

// A parsed statement built by hand: keyword, flags and option slots.
class Statement {
 public:
  // Storage is 8-byte words, so the overlaid structure is aligned, and one extra word covers the
  // division's remainder. Room is reserved for 80 option slots, so option numbers 0 to 79 fit.
  // Everything starts at zero, so an option no setter touches keeps state 0.
  explicit Statement(const char* keyword) : words_((sizeof(ParsedStatement) + 80 * sizeof(OptionSlot)) / 8 + 1, 0) {
    // The keyword is blank-padded to eight characters without a terminator; a longer one is cut.
    std::memset(s()->keyword, ' ', 8);
    std::memcpy(s()->keyword, keyword, std::min<size_t>(8, std::strlen(keyword)));
  }
  ParsedStatement* s() { return reinterpret_cast<ParsedStatement*>(words_.data()); }
  Statement& number(int k, double v) {
    OptionSlot& o = slot(k, kSlotNumber);
    set_slot_number(o, v);
    return *this;
  }
  Statement& text(int k, const std::string& t) {
    // The slot keeps only a raw pointer, so the statement must own the text. Holding each string
    // through a unique_ptr keeps its address fixed when texts_ grows.
    texts_.push_back(std::make_unique<std::string>(t));
    OptionSlot& o = slot(k, kSlotText);
    set_slot_count(o, static_cast<int16_t>(t.size()));
    o.list = texts_.back()->data();
    return *this;
  }
  Statement& numbers(int k, const std::vector<double>& v) {
    lists_.push_back(std::make_unique<std::vector<double>>(v));
    OptionSlot& o = slot(k, kSlotNumbers);
    set_slot_count(o, static_cast<int16_t>(v.size()));
    o.list = lists_.back()->data();
    return *this;
  }
  Statement& texts(int k, const std::vector<std::string>& v, int width = 16) {
    std::string all;
    // Packs the texts into cells of equal width, padding or cutting each: with width 4, "AB" and
    // "CDEFG" become "AB  CDEF". The slot's count is then the number of texts, not of characters.
    for (const auto& t : v) all += (t + std::string(static_cast<size_t>(width), ' ')).substr(0, static_cast<size_t>(width));
    texts_.push_back(std::make_unique<std::string>(all));
    OptionSlot& o = slot(k, kSlotTexts);
    o.width = static_cast<int16_t>(width);
    set_slot_count(o, static_cast<int16_t>(v.size()));
    o.list = texts_.back()->data();
    return *this;
  }
  Statement& flag(int k) {
    // Flags are numbered from the high bit of each byte: option 6 is mask 0x02 of byte 0, option
    // 20 is mask 0x08 of byte 2.
    s()->flags[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
    return *this;
  }

 private:
  OptionSlot& slot(int k, OptionKind kind) {
    OptionSlot& o = s()->slots[k];
    o.state = 1;
    o.kind = kind;
    return o;
  }
  std::vector<uint64_t> words_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<std::vector<double>>> lists_;
};

// Standardised distributions of the probability scales.
struct Scale {
  int code;              // distribution code: 0 extreme value, 3 normal, 4 logistic
  const char* label;     // 12 characters
  bool log_response;     // Weibull, lognormal, log-logistic
};

// Inverts p = 1 - exp(-exp(q)); p = 0.5 gives about -0.3665. log1p keeps the precision for the
// tiny probabilities at the low end of the percent list.
inline int quantile_ev(double* q, double p, void*) {
  // Written as a negation so that NaN is refused along with 0 and 1; *q is then left as it was.
  if (!(p > 0 && p < 1)) return 1;
  *q = std::log(-std::log1p(-p));
  return 0;
}
inline int quantile_normal(double* q, double p, void*) {
  if (!(p > 0 && p < 1)) return 1;
  *q = zprobit(p);
  return 0;
}
inline int quantile_logistic(double* q, double p, void*) {
  if (!(p > 0 && p < 1)) return 1;
  *q = std::log(p / (1 - p));
  return 0;
}
// -log density (request 0) and -log upper tail (request -1) of the
// standardised extreme-value distribution of the minimum.
inline int neglog_ev(int request, double* x, void*, double* g) {
  // The density is exp(x - e^x) and the upper tail exp(-e^x), hence e^x - x and e^x. Any request
  // other than 0 is answered with the tail.
  const double e = std::exp(*x);
  *g = request == 0 ? e - *x : e;
  return 0;
}

// The default percent list of the probability axis (ticks 0.1 to 99).
inline std::vector<double> default_percents() {
  // run() picks the axis ticks by index into this list: entry 9 is 0.1 and entry 25 is 99.
  // Inserting or removing entries moves those indexes.
  return {1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 0.0001, 0.001, 0.01, 0.1, 0.2, 0.5, 1,  2,  5,
          10,    20,   30,   40,   50,   60,   70,     80,    90,   95,  99,  99.9, 99.99, 99.999, 99.9999};
}

// The 23 ball-bearing lifetimes and their Weibull fit by survreg
// (tests/reference/graph_axes.R): mu, sigma of log(lifetime) and the
// covariance of (mu, sigma).
inline std::vector<double> bearings() {
  return {17.88, 28.92, 33.00, 41.52, 42.12, 45.60, 48.48, 51.84, 51.96, 54.12, 55.56,  67.80,
          68.64, 68.64, 68.88, 84.12, 93.12, 98.64, 105.12, 105.84, 127.92, 128.04, 173.40};
}
constexpr double kBearingMu = 4.405234414367615, kBearingSigma = 0.47572406834104053;
// Packed triangle of the symmetric 2 x 2 matrix: variance of mu, covariance, variance of sigma.
constexpr double kBearingCov[3] = {0.011033261822335935, -0.0025698807129666814, 0.0055333174457192274};

// A TIMEFIT probability plot of one sample with an intercept-only fit.
class ProbabilityPlot {
 public:
  // censored: the lifetimes that are right-censored (a response with a
  // censoring variable), empty for a single response.
  ProbabilityPlot(Scale scale, std::vector<double> lifetimes, double mu, double sigma, const double cov[3],
                  std::vector<bool> censored = {})
      : stmt_("PROBPLOT"), inset_("INSET"), data_(std::move(lifetimes)) {
    est_[0] = mu;
    est_[1] = sigma;
    std::memcpy(cov_, cov, sizeof cov_);
    TmfPlotModel& m = model_;
    m.kind = 0;
    m.form = 0;
    m.log_response = scale.log_response;
    m.alpha = 0.05;
    m.dist_code = scale.code;
    // Blank-padded, not terminated, and at most 12 characters are copied: "Extreme Value" becomes
    // "Extreme Valu".
    std::memset(m.dist_label, ' ', sizeof m.dist_label);
    std::memcpy(m.dist_label, scale.label, std::min<size_t>(12, std::strlen(scale.label)));
    // Codes other than 0 and 3 fall through to the logistic quantile. Only the extreme-value scale
    // gets a neglogprob function; for the others it stays null.
    m.dist.quantile = scale.code == 0 ? quantile_ev : scale.code == 3 ? quantile_normal : quantile_logistic;
    m.dist.neglogprob = scale.code == 0 ? neglog_ev : nullptr;
    m.estimates = est_;
    m.regression = 1;
    m.ancillary = 1;
    m.covariance = cov_;
    effect_.first_column = 0;
    effect_.columns = 1;
    effect_.chosen_level = -1;
    effect_.levels = 1;
    m.effects = 1;
    m.effect = &effect_;
    m.covariate = covariate_;
    m.reference = covariate_;
    desc_.name = "Lifetime";
    desc_.name_length = 8;
    desc_.label = "";
    m.response = &desc_;
    m.nobs = m.nuse = m.uncensored = static_cast<double>(data_.size());
    m.records = static_cast<int>(data_.size());
    // Must equal the length of the row array built for each lifetime below.
    m.cells = 1 + 5;
    m.block_records = 8;
    // A short or empty list is filled up with false, so every lifetime has a flag.
    censored.resize(data_.size(), false);
    // Sorts indexes rather than the lifetimes, so each censoring flag stays with its own lifetime.
    // Ties such as the two 68.64 values keep their input order, and data_ itself is not reordered.
    std::vector<size_t> order(data_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return data_[a] < data_[b]; });
    for (size_t i : order) {
      const double t = data_[i];
      const int32_t code = censored[i] ? 1 : 0;
      // The response cell takes the natural log, matching mu and sigma of log(lifetime); the axis
      // code uses log10 instead. A log scale needs lifetimes above zero.
      TmfCell row[6] = {{1.0, 0}, {0, code}, {scale.log_response ? std::log(t) : t, 0}, {0, 0}, {0, 0}, {1.0, 0}};
      cells_.insert(cells_.end(), row, row + 6);
      if (censored[i]) m.right += 1;
    }
    // One censored lifetime is enough to switch the form; with 3 of 23 censored, uncensored
    // becomes 20.
    if (m.right > 0) {
      m.form = 1;
      m.uncensored = m.nuse - m.right;
    }
    // Taken only after the last insert, because a growing vector moves its cells.
    m.record_cells = cells_.data();
  }
  // model_ points into this object's own members, so a copy would refer to the source's storage.
  // Returning a freshly constructed plot by value still works, since no copy is made.
  ProbabilityPlot(const ProbabilityPlot&) = delete;
  ProbabilityPlot& operator=(const ProbabilityPlot&) = delete;
  ~ProbabilityPlot() {
    if (pool_ != nullptr) xmpoold(pool_);
  }

  Statement& statement() { return stmt_; }
  Statement& inset() { return inset_; }
  TmfPlot& plot() { return p_; }
  TmfGraphState& state() { return gs_; }
  const TmfPlotModel& model() const { return model_; }
  void with_inset(bool on) { use_inset_ = on; }

  // Fills the plot request and the plot data, then runs the steps; returns
  // the result of the page step (0 when the plot was drawn).
  int run() {
    // Call run() once per object, after all options are set: the tick vectors are appended to and
    // pool_ is overwritten.
    pool_ = xmpoolc(0, 4096, 0);
    model_.pool = pool_;
    model_.environment = ggxget(nullptr);
    if (use_inset_) stmt_.s()->next = inset_.s();
    void* catalogue = nullptr;
    ggadcat(0, "WORK    ", (4 << 16) | 8, "GSEG", &catalogue, 4, 1);
    model_.catalogue = catalogue;
    TmfPlot& p = p_;
    p.model = &model_;
    p.statement = stmt_.s();
    p.gs = &gs_;
    gs_.environment = model_.environment;
    gs_.catalogue = catalogue;
    p.grid = !stmtslot::flag(stmt_.s(), 6);
    p.inset_requested = use_inset_;
    p.rows = static_cast<int>(stmtslot::number(stmt_.s(), 36, 1));
    p.columns = static_cast<int>(stmtslot::number(stmt_.s(), 37, 1));
    // Zero counts as not set, so a position chosen by the test beforehand is kept.
    if (p.vref_label_pos == 0) p.vref_label_pos = 1;
    if (p.href_label_pos == 0) p.href_label_pos = 1;
    pct_ = default_percents();
    p.pct = pct_.data();
    p.pct_count = static_cast<int>(pct_.size());
    // Both indexes are inclusive, which gives 17 ticks, from 0.1 to 99 percent.
    gs_.pctFirstIndex = 9;
    gs_.pctLastIndex = 25;
    // Plotting position of rank i among n: for n = 23 the ranks run from 0.7 / 23.4 = 0.030 to
    // 22.7 / 23.4 = 0.970. It stays strictly between 0 and 1, as the quantile functions require.
    p.position = [](double, double i, double n, double*, double) { return (i - 0.3) / (n + 0.4); };
    p.censored_row = model_.form == 1 && !stmtslot::flag(stmt_.s(), 20);
    // Needs the rotation, pct_ and the two percent indexes set above, and fills the axis ranges
    // and ticks in gs_ before the graph layer's steps run.
    plot_data();
    tmfgini(p);
    if (tmfsymb(p) != 0) return 1016;
    tmfgpat(p);
    tmfpmar(p);
    // A page that cannot be laid out ends the run here, before the segment is created; NCOLS=100,
    // for instance, returns 2000.
    if (const int rc = tmfppag(p); rc != 0) return rc;
    annotate_ = p.annotate_on && tmfatrn(p) == 0;
    gs_.tileColumn = 1;
    gs_.tileRow = 0;
    void* segment = tmfsgmt(p);
    ggphdr(0, p.by_length, p.by_line);
    tmfgcol(p);
    tmfgfrm(p);
    if (!p.nohlabel) tmfghlb(p);
    if (!p.novlabel) tmfgvlb(p);
    if (use_inset_) {
      tmfrins(p);
      tmfipos(p);
    }
    if (p.grid) tmfggrd(p);
    if (p.rotate)
      tmfgaxr(p);
    else
      tmfgax(p);
    if (p.vref_count > 0) tmfgvrl(p);
    if (p.href_count > 0) tmfghrl(p);
    tmfppnt(p);
    if (!p.nofit) tmfddrw(p);
    if (use_inset_) tmfidrw(p);
    if (annotate_) tmfanno(p);
    // The plot is handed on only if closing the segment succeeds, but run() returns 0 either way.
    if (ggcseg(0, &segment, 0) == 0) ggplotb(p.segment_name, p.description);
    if (annotate_ && p.annotate_copy != nullptr) xoclose(p.annotate_copy, 1);
    return 0;
  }

  // Axis position of a lifetime and of a probability, in percent of the page.
  double data_position(double t) const {
    // A log axis is scaled in decades, so a lifetime of 100 sits at u = 2. Valid only after run()
    // has set the scales and origins.
    const double u = model_.log_response ? std::log10(t) : t;
    return p_.rotate ? gs_.yScale * u + gs_.yOrigin : gs_.xScale * u + gs_.xOrigin;
  }
  // q is a quantile on the standardised scale, not a probability: the 50 percent point of a normal
  // scale is q = 0.
  double probability_position(double q) const {
    return p_.rotate ? gs_.xScale * q + gs_.xOrigin : gs_.yScale * q + gs_.yOrigin;
  }

 private:
  // The plot data of a single response: the data axis (decades of a log
  // response, else a rounded linear range) and the probability axis.
  void plot_data() {
    TmfGraphState& g = gs_;
    const auto [lo, hi] = std::minmax_element(data_.begin(), data_.end());
    const bool rot = p_.rotate;
    double* low = rot ? &g.yLow : &g.xLow;
    double* high = rot ? &g.yHigh : &g.xHigh;
    if (model_.log_response) {
      *low = std::floor(std::log10(*lo));
      *high = std::ceil(std::log10(*hi));
      // Ticks are exponents, not lifetimes: the bearings, 17.88 to 173.4, give the range 1 to 3
      // and ticks 1, 2, 3.
      for (double d = *low; d <= *high + 1e-9; d += 1) ticks_.push_back(d);
      p_.uniform_h = false;
      (rot ? p_.log_v : p_.log_h) = true;
    } else {
      const double list[5] = {1, 2, 2.5, 5, 10};
      TmfAxisScale s{};
      const int n = zqscale(*lo, *hi, 5, 5, list, &s, 'S', 'X');
      *low = s.lower;
      *high = s.upper;
      // n is the number of intervals, so there are n + 1 ticks: 0.3 to 9.7 rounds to 0 to 10 in 5
      // steps of 2, with 6 ticks.
      for (int i = 0; i <= n; ++i) ticks_.push_back(s.lower + i * s.step);
      (rot ? g.yStep : g.xStep) = s.step;
      p_.uniform_h = true;
    }
    // The tick pointers below are taken once ticks_ is complete; adding to it later could leave
    // them dangling.
    const int count = static_cast<int>(ticks_.size());
    if (rot) {
      g.yTicks = ticks_.data();
      g.yTickCount = count;
      g.yIntervals = count - 1;
    } else {
      g.xTicks = ticks_.data();
      g.xTickCount = count;
      g.xIntervals = count - 1;
    }
    double qlo = 0, qhi = 0;
    model_.dist.quantile(&qlo, pct_[static_cast<size_t>(g.pctFirstIndex)] / 100, nullptr);
    model_.dist.quantile(&qhi, pct_[static_cast<size_t>(g.pctLastIndex)] / 100, nullptr);
    // The ticks hold percents while the axis ends hold quantiles: on the extreme-value scale the
    // ends are about -6.907 and 1.527 for ticks 0.1 to 99.
    for (int j = g.pctFirstIndex; j <= g.pctLastIndex; ++j) pticks_.push_back(pct_[static_cast<size_t>(j)]);
    if (rot) {
      g.xLow = qlo;
      g.xHigh = qhi;
      g.xTicks = pticks_.data();
      g.xTickCount = static_cast<int>(pticks_.size());
      g.xIntervals = g.xTickCount - 1;
    } else {
      g.yLow = qlo;
      g.yHigh = qhi;
      g.yTicks = pticks_.data();
      g.yTickCount = static_cast<int>(pticks_.size());
      g.yIntervals = g.yTickCount - 1;
    }
  }

  Statement stmt_, inset_;
  std::vector<double> data_;
  double est_[2] = {}, cov_[3] = {}, covariate_[1] = {1.0};
  TmfModelEffect effect_{};
  HostVarDescriptor desc_{};
  TmfPlotModel model_{};
  std::vector<TmfCell> cells_;
  TmfGraphState gs_{};
  TmfPlot p_{};
  // p_ and gs_ point into these vectors, so they must stay unchanged while the plot is in use.
  std::vector<double> pct_, ticks_, pticks_;
  HostMemHandler* pool_ = nullptr;
  bool use_inset_ = false, annotate_ = false;
};

}  // namespace qor::test
