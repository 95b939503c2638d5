// The fitted model of a plot (tmfddrw): the set-up every kind shares, and
// the TIMEFIT line of the fitted distribution with its pointwise
// confidence band, along the value axis or (HCL) along the probability
// axis, at the plot's level (CONFIDENCE=, else the model's). The DOSRES
// curves are drawn by the procedure on the same set-up.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/xinit.h"
#include "numeric/zprobit.h"
#include "timefit/tmfgint.h"

using namespace tmfg;

namespace {

// g'Cg over the first k estimates of a packed lower triangle by rows.
double variance(const double* cov, const double* g, int k) {
  double v = 0;
  for (int i = 0; i < k; ++i) {
    // Row i starts after 1 + 2 + ... + i stored entries, so row 2 starts at index 3 and its
    // diagonal is cov[5].
    const double* row = cov + static_cast<size_t>(i) * (i + 1) / 2;
    double inner = 0;
    for (int j = 0; j < i; ++j) inner += g[j] * row[j];
    // An off-diagonal entry is stored once but counts twice in the form, hence 2 * inner. With cov
    // {4, 1, 9} and g {1, 2} the rows add 4 and (2 * 1 + 18) * 2 = 40, giving 44.
    v += (2 * inner + row[i] * g[i]) * g[i];
  }
  return v;
}

// The linear predictor at the plot's covariate setting.
double mu_at_setting(const TmfPlotModel& m) {
  double mu = 0;
  for (int e = 0; e < m.effects; ++e) {
    const TmfModelEffect& eff = m.effect[e];
    if (e == 0 && !m.noint) {
      mu += m.estimates[eff.first_column];
      continue;
    }
    // A continuous effect uses its first column; otherwise the chosen level is taken, or the last
    // level when none was chosen. An effect with no levels yields -1 and is passed over.
    const int level = eff.continuous > 0 ? 0 : eff.chosen_level >= 0 ? eff.chosen_level : eff.levels - 1;
    if (level < 0) continue;
    const int col = eff.first_column + level;
    double term = m.estimates[col];
    if (eff.continuous > 0) term *= m.covariate != nullptr ? m.covariate[col] : 0;
    mu += term;
  }
  if (m.offset) mu += m.offset_mean;
  return mu;
}

}  // namespace

// Carries a row g over to the centred and scaled columns that go with centred_covariance; without
// that matrix it is a plain copy. Column 0 and the entries from m.regression on stay as they are.
// The margin term is read from g, so it is the uncentred value: g {1, 7} with mean 5 and scale 2
// gives out[1] = 1.
void tmf_plot_centred_row(const TmfPlotModel& m, const double* g, double* out, int k) {
  for (int i = 0; i < k; ++i) out[i] = g[i];
  if (m.centred_covariance == nullptr) return;
  for (int j = 1; j < std::min(m.regression, k); ++j)
    out[j] = (g[j] - g[m.column_margin != nullptr ? m.column_margin[j] : 0] * m.column_mean[j]) / m.column_scale[j];
}

// The row and the matrix must use the same columns, so g is transformed exactly when the centred
// matrix is used.
double tmf_plot_variance(const TmfPlotModel& m, const double* g, int k) {
  if (m.centred_covariance == nullptr) return variance(m.covariance, g, k);
  std::vector<double> c(static_cast<size_t>(k));
  tmf_plot_centred_row(m, g, c.data(), k);
  return variance(m.centred_covariance, c.data(), k);
}

int tmfddrw(TmfPlot& p) {
  const TmfPlotModel& m = *p.model;
  const TmfGraphState& g = *p.gs;
  const double z = zprobit(1 - tmf_plot_alpha(p) / 2);
  const int N = std::max(p.pct_count, m.kind == 1 ? 99 : 30);
  // Room for the curve and its two bands: the dose-response curves fill
  // their band buffers before NOCONF decides whether they are drawn.
  const size_t doubles = static_cast<size_t>(3 * N) * 2;
  // The buffer holds three runs of N x, y pairs: the line from 0, one band from 2N and the other
  // from 4N. With N = 30 that is 180 doubles.
  auto* buf = static_cast<double*>(pool_alloc(p, doubles * sizeof(double)));
  const int nest = m.regression + m.ancillary + (m.kind == 1 ? 8 + m.response_levels : 0);
  auto* grad = static_cast<double*>(pool_alloc(p, static_cast<size_t>(std::max(1, nest)) * sizeof(double)));
  if (buf == nullptr || grad == nullptr) {
    xmemmsg(static_cast<double>(buf == nullptr ? doubles * sizeof(double) : nest * sizeof(double)));
    return 1;
  }
  p.fit_points = buf;
  const double x0 = g.frameLeft, y0 = g.frameBottom, W = g.frameWidth, H = g.frameHeight;
  const double lo = p.rotate ? y0 - g.offsetBottom : x0 - g.offsetLeft;
  const double hi = p.rotate ? y0 + H + g.offsetTop : x0 + W + g.offsetRight;
  const float rect[4] = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x0 + W),
                         static_cast<float>(y0 + H)};
  set_line_width(p, line_width(p.statement, kWfit, 1));
  const int fit_style = line_type(p.statement, kLfit, 1);
  const int band_style = given(p.statement, kLfit) ? fit_style : 3;
  char name[8];
  int colour = slot_colour(p.statement, kCfit, name);
  if (colour == 0) colour = p.data_symbol != nullptr ? ggcnum(0, p.data_symbol->colour) : 1;
  for (int i = 0; i < std::max(1, nest); ++i) grad[i] = i < m.regression && m.covariate != nullptr ? m.covariate[i] : 0;
  int result = 0;
  if (m.kind == 1) {
    if (p.dosres_curves != nullptr) result = p.dosres_curves(p, buf, N, grad, colour, fit_style, band_style, rect);
  } else if (m.form != 3 && m.estimates != nullptr && m.ancillary > 0) {
    const double ah = g.xScale, bh = g.xOrigin, av = g.yScale, bv = g.yOrigin;
    const double sigma = m.estimates[m.regression];
    const double mu = mu_at_setting(m);
    // The fitted line: its two ends on the value axis.
    for (int k = 0; k < 2; ++k) {
      const double v = k == 0 ? lo : hi;
      double u = p.rotate ? (v - bv) / av : (v - bh) / ah;
      // A log axis is in common logarithms while the estimates are in natural ones, so axis values
      // are divided by log10(e) here and model values multiplied by it below.
      if (m.log_response) u /= kLog10e;
      // The probability axis is linear in the standardized quantile, so the fitted distribution is
      // a straight line and two points are enough.
      const double q = (u - mu) / sigma;
      buf[2 * k] = p.rotate ? ah * q + bh : v;
      buf[2 * k + 1] = p.rotate ? v : av * q + bv;
    }
    int bands = 0;
    if (!p.noconf && m.covariance != nullptr) {
      Quantile quant(m);
      double* b1 = buf + 2 * N;
      double* b2 = buf + 4 * N;
      double last_lower = 0, last_upper = 0;
      const int k = m.regression + m.ancillary;
      for (int j = 0; j < p.pct_count && bands < N; ++j) {
        const double pr = p.pct[j] / 100.0;
        double q;
        if (!quant.at(pr, &q)) continue;
        double y = mu + sigma * q;
        if (m.log_response) y *= kLog10e;
        // The derivative of mu + sigma * q with respect to sigma is q, stored just after the
        // regression columns; the covariates already in grad serve for mu. Further ancillary
        // entries stay 0.
        grad[m.regression] = q;
        const double var = tmf_plot_variance(m, grad, k);
        // Written as a negation so that a NaN variance is passed over too. A skipped percent
        // leaves bands unchanged, and the next good one takes its slot.
        if (!(var > 0)) continue;
        const double s = std::sqrt(var);
        auto point = [&](double* out, double value, double prob) {
          out[2 * bands] = p.rotate ? ah * prob + bh : ah * value + bh;
          out[2 * bands + 1] = p.rotate ? av * value + bv : av * prob + bv;
        };
        if (!p.hcl) {
          double d = z * s;
          if (m.log_response) d *= kLog10e;
          point(b1, y - d, q);
          point(b2, y + d, q);
          ++bands;
          continue;
        }
        double x = q, L = 0;
        if (m.dist.neglogprob == nullptr || m.dist.neglogprob(0, &x, quant.context(), &L) != 0) continue;
        if (!(std::fabs(L) < kExpLimit && std::fabs(sigma) > kEps16)) continue;
        // Delta method for HCL: the standard error of the quantile, divided by sigma and
        // multiplied by the density exp(-L), becomes a standard error of the probability.
        const double se = s * std::exp(-L) / sigma;
        if (!(kEps16 < pr && 1 - pr > kEps16)) continue;
        // The limits are formed on the logit scale, which keeps them between 0 and 1. With pr =
        // 0.5 and z * se = 0.1, w is 0.4 and the limits are about 0.401 and 0.599.
        const double w = z * se / (pr * (1 - pr));
        if (!(w < kExpLimit)) continue;
        const double e = std::exp(w);
        double lower = pr / (pr + (1 - pr) * e), upper = pr / (pr + (1 - pr) / e);
        if (lower > upper) std::swap(lower, upper);
        // Limits too close to 0 or 1 are dropped, as are points where either limit falls below the
        // last accepted one, so neither band turns back.
        if (lower < kEps13 || 1 - upper < kEps13 || lower < last_lower || upper < last_upper) continue;
        last_lower = lower;
        last_upper = upper;
        double ql, qu;
        if (!quant.at(lower, &ql) || !quant.at(upper, &qu)) continue;
        point(b1, y, ql);
        point(b2, y, qu);
        ++bands;
      }
    }
    GraphLineList line{};
    line.count = 2;
    line.style = static_cast<int16_t>(fit_style);
    line.flags = 0x60;
    line.points = buf;
    if (ggpline(0, &line, colour, rect) != 0) result = 1;
    if (result == 0 && !p.noconf) {
      line.style = static_cast<int16_t>(band_style);
      line.count = bands;
      line.points = buf + 2 * N;
      if (ggpline(0, &line, colour, rect) != 0) result = 1;
      line.points = buf + 4 * N;
      if (result == 0 && ggpline(0, &line, colour, rect) != 0) result = 1;
    }
  }
  set_line_width(p, 1);
  return result;
}
