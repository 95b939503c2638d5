// The PRIOR sampler through qor: its sample of a one-way random model
// (6 groups x 5) and of a residual-only model against the exact posterior
// integrated numerically in R (tests/reference/remla_prior.R), the
// reproduction of a sample from its seed, and the refusals.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

struct RefQuantile {
  const char* model;
  const char* prior;
  int parm;
  double p, quantile;
};
struct RefMean {
  const char* model;
  const char* prior;
  int parm;
  double mean;
};
struct RefBeta {
  int mdata;
  double t, p;
};
struct RefSearch {
  int axis;
  double x1, x2, logPost;
};
struct RefGrid {
  const char* prior;
  double va, ve, logPost;
};

#include "tests/remla/data/remla_prior_ref.inc"

struct RefRow {
  const char* kind;
  double row[4];
};
struct RefCdf {
  double t, p;
};
struct RefBlock {
  int n;
  double sumY, sumX[12];
};

#include "tests/remla/data/remla_prior_extras_ref.inc"

struct RefBound {
  double logBound, point[13];
};

#include "tests/remla/data/remla_prior_bound_ref.inc"

const char* kData =
    "data ow;\n  input g y;\n  datalines;\n"
    "1 10.4\n1 9.7\n1 9.1\n1 8.1\n1 8.3\n2 9.7\n2 8.5\n2 9.8\n2 8.9\n2 10.1\n"
    "3 7.5\n3 8.6\n3 7.1\n3 7.1\n3 7\n4 7.9\n4 7.5\n4 8.3\n4 8\n4 8\n"
    "5 11.6\n5 11\n5 11.5\n5 10.8\n5 10.7\n6 7.7\n6 9.3\n6 7\n6 7.7\n6 9.1\n;\nrun;\n";

using qor::test::QorRun;

// The sample of an OUT= data set: per row the parameters and the log ratio.
struct Sample {
  std::vector<std::vector<double>> covp, beta;
  std::vector<double> logRatio;
};

class rmlprior_e2e : public QorRun {
 protected:
  // "ow": random group intercepts; "res": group means fixed, residual only.
  // data: further data steps before the procedure.
  int RunPrior(const std::string& model, const std::string& prior, const std::string& data = "") {
    const std::string stmts = model == "ow" ? "  model y = ;\n  random g;\n" : "  model y = g;\n";
    return Run(std::string(kData) + data + "proc remla data=ow;\n  class g;\n" + stmts + "  prior " + prior +
               ";\nrun;\n");
  }
  Sample Read(const std::string& file) const {
    Sample s;
    const auto rows = Csv(file);
    if (rows.empty()) return s;
    std::vector<int> cols, betas;
    int lr = -1;
    for (size_t k = 0; k < rows[0].size(); ++k) {
      if (rows[0][k].rfind("covp", 0) == 0) cols.push_back(static_cast<int>(k));
      if (rows[0][k].rfind("beta", 0) == 0) betas.push_back(static_cast<int>(k));
      if (rows[0][k] == "logratio") lr = static_cast<int>(k);
    }
    s.covp.resize(cols.size());
    s.beta.resize(betas.size());
    for (size_t r = 1; r < rows.size(); ++r) {
      for (size_t j = 0; j < cols.size(); ++j) s.covp[j].push_back(std::stod(rows[r][static_cast<size_t>(cols[j])]));
      for (size_t j = 0; j < betas.size(); ++j) s.beta[j].push_back(std::stod(rows[r][static_cast<size_t>(betas[j])]));
      const std::string& v = lr >= 0 ? rows[r][static_cast<size_t>(lr)] : std::string();
      s.logRatio.push_back(v.empty() || v == "." ? 0.0 : std::stod(v));
    }
    return s;
  }
};

int HeaderIndex(const std::vector<std::string>& header, const std::string& name) {
  for (size_t k = 0; k < header.size(); ++k)
    if (header[k] == name) return static_cast<int>(k);
  return -1;
}

// Estimate of E h(theta) with its Monte Carlo standard error: importance
// weights exp(logratio) with the effective sample size; otherwise batch
// means over 40 consecutive batches (the draws of a chain are correlated).
// Standardized draws: their mean and variance against the standard normal's.
struct StandardNormalCheck {
  double sum = 0, sum2 = 0;
  int count = 0;
  void Add(double z) {
    sum += z;
    sum2 += z * z;
    ++count;
  }
  void Expect() const {
    const double mean = sum / count, var = sum2 / count - mean * mean;
    EXPECT_NEAR(mean, 0, 4.5 / std::sqrt(count));
    EXPECT_NEAR(var, 1, 4.5 * std::sqrt(2.0 / count));
  }
};

struct Estimate {
  double value, se;
};
Estimate Average(const std::vector<double>& h, const std::vector<double>& logRatio, bool weighted) {
  const size_t n = h.size();
  if (weighted) {
    const double m = *std::max_element(logRatio.begin(), logRatio.end());
    double sw = 0, sw2 = 0, swh = 0;
    for (size_t i = 0; i < n; ++i) {
      const double w = std::exp(logRatio[i] - m);
      sw += w;
      sw2 += w * w;
      swh += w * h[i];
    }
    const double mean = swh / sw, ess = sw * sw / sw2;
    double var = 0;
    for (size_t i = 0; i < n; ++i) var += std::exp(logRatio[i] - m) * (h[i] - mean) * (h[i] - mean);
    return {mean, std::sqrt(var / sw / ess)};
  }
  const size_t batches = 40, len = n / batches;
  double total = 0, sq = 0;
  for (size_t b = 0; b < batches; ++b) {
    double s = 0;
    for (size_t i = b * len; i < (b + 1) * len; ++i) s += h[i];
    total += s / len;
    sq += (s / len) * (s / len);
  }
  const double mean = total / batches;
  return {mean, std::sqrt((sq / batches - mean * mean) / (batches - 1))};
}

TEST_F(rmlprior_e2e, SampleAgreesWithTheExactPosterior) {
  // Random-walk chains for the Jeffreys prior of the random model: its
  // posterior has a tail in the group variance (~ va^-2.5) that a base
  // fitted near the mode does not reach.
  const struct {
    const char* model;
    const char* prior;
    const char* alg;
    int nSample;
  } cases[] = {
      {"ow", "flat", "rejsamp", 20000},      {"ow", "flat", "indchain", 20000}, {"ow", "flat", "impsamp", 20000},
      {"ow", "jeffreys", "rwchain", 40000},  {"res", "flat", "impsamp", 20000}, {"res", "jeffreys", "impsamp", 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.prior + " " + c.alg);
    ASSERT_EQ(RunPrior(c.model, std::string(c.prior) + " / seed=4711 out=post alg=" + c.alg +
                                    " nsample=" + std::to_string(c.nSample)),
              0)
        << Log();
    const Sample s = Read("post.csv");
    ASSERT_EQ(s.covp.size(), std::string(c.model) == "ow" ? 2u : 1u);
    ASSERT_EQ(s.covp[0].size(), static_cast<size_t>(c.nSample));
    const bool weighted = std::string(c.alg) == "impsamp";
    int checked = 0;
    for (const RefQuantile& r : kPriorQuantiles) {
      if (std::string(r.model) != c.model || std::string(r.prior) != c.prior) continue;
      std::vector<double> below;
      for (double v : s.covp[static_cast<size_t>(r.parm - 1)]) below.push_back(v <= r.quantile ? 1.0 : 0.0);
      const Estimate e = Average(below, s.logRatio, weighted);
      SCOPED_TRACE("parm " + std::to_string(r.parm) + " p " + std::to_string(r.p));
      EXPECT_NEAR(e.value, r.p, 4.5 * std::max(e.se, std::sqrt(r.p * (1 - r.p) / c.nSample)));
      ++checked;
    }
    for (const RefMean& r : kPriorMeans) {
      if (std::string(r.model) != c.model || std::string(r.prior) != c.prior) continue;
      const Estimate e = Average(s.covp[static_cast<size_t>(r.parm - 1)], s.logRatio, weighted);
      EXPECT_NEAR(e.value, r.mean, 4.5 * e.se) << "mean of parm " << r.parm;
      ++checked;
    }
    EXPECT_GE(checked, 6);
  }
}

TEST_F(rmlprior_e2e, FixedEffectsDrawnWithTheSample) {
  // MODEL SOLUTION: the intercept from N(b(theta), C(theta)) with each
  // draw; MDATA= adds the normal prior N(9, 0.25) (Col1: C0, then b0).
  const std::string mdata = "data md;\n  input Col1;\n  datalines;\n0.25\n9\n;\nrun;\n";
  for (int withPrior = 0; withPrior < 2; ++withPrior) {
    SCOPED_TRACE(withPrior);
    const std::string model = "  model y = / solution;\n  random g;\n";
    const std::string prior = std::string("flat / seed=31 alg=rejsamp nsample=20000 out=post") + (withPrior ? " mdata=md" : "");
    ASSERT_EQ(Run(std::string(kData) + mdata + "proc remla data=ow;\n  class g;\n" + model + "  prior " + prior +
                  ";\nrun;\n"),
              0)
        << Log();
    const Sample s = Read("post.csv");
    ASSERT_EQ(s.beta.size(), 1u);
    ASSERT_EQ(s.beta[0].size(), 20000u);
    int checked = 0;
    for (const RefBeta& r : kPriorBeta) {
      if (r.mdata != withPrior) continue;
      std::vector<double> below;
      for (double v : s.beta[0]) below.push_back(v <= r.t ? 1.0 : 0.0);
      const Estimate e = Average(below, s.logRatio, false);
      EXPECT_NEAR(e.value, r.p, 4.5 * std::max(e.se, std::sqrt(r.p * (1 - r.p) / 20000))) << r.t;
      ++checked;
    }
    EXPECT_EQ(checked, 3);
  }
}

TEST_F(rmlprior_e2e, BaseFittedAlongTheAxes) {
  // Flat prior: the posterior of (ve + 5 va, ve) is a product of inverted
  // gammas that the regression along the axes recovers; the Search table
  // lists the 5 points of each axis from x-hat/2 to 2 x-hat with their log
  // posterior.
  ASSERT_EQ(RunPrior("ow", "flat / nsearch=5 psearch"), 0) << Log();
  const nlohmann::json* b = Table("Base");
  ASSERT_NE(b, nullptr);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(Text(*b, k, "Type"), "ig");
    EXPECT_NEAR(Num(*b, k, "Parm1"), kBaseFlat[2 * k], 1e-6 * kBaseFlat[2 * k]);
    EXPECT_NEAR(Num(*b, k, "Parm2"), kBaseFlat[2 * k + 1], 1e-6 * kBaseFlat[2 * k + 1]);
  }
  const nlohmann::json* t = Table("Search");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ((*t)["rows"].size(), 10u);
  size_t r = 0;
  for (const RefSearch& ref : kSearchFlat) {
    SCOPED_TRACE(r);
    EXPECT_EQ(Num(*t, r, "Parm"), ref.axis);
    EXPECT_NEAR(Num(*t, r, "TCovP1"), ref.x1, 1e-7 * ref.x1);
    EXPECT_NEAR(Num(*t, r, "TCovP2"), ref.x2, 1e-7 * ref.x2);
    EXPECT_NEAR(Num(*t, r, "LogPost"), ref.logPost, 1e-6);
    ++r;
  }
}

TEST_F(rmlprior_e2e, SeedReproducesTheSample) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(RunPrior("ow", "jeffreys / seed=99 nsample=300 out=post"), 0) << Log();
    const std::string text = Work("post.csv");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 301);
    if (run == 0) first = text;
    else EXPECT_EQ(text, first);
  }
  ASSERT_EQ(RunPrior("ow", "jeffreys / seed=100 nsample=300 out=post"), 0) << Log();
  EXPECT_NE(Work("post.csv"), first);
  // SEED=0 would leave the generator at 0: the clock gives the seed.
  ASSERT_EQ(RunPrior("ow", "flat / seed=0 nsample=20 alg=rejsamp out=post"), 0) << Log();
  const nlohmann::json* t = Table("Posterior");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(*t, 3, "Descr"), "Seed");
  EXPECT_NE(Text(*t, 3, "Value"), "0");
  EXPECT_EQ(Read("post.csv").covp[0].size(), 20u);
}

TEST_F(rmlprior_e2e, ByGroupsAppendToTheSample) {
  // Groups 1-3 and 4-6 as BY groups: one OUT= data set, the BY value on
  // every row, samples numbered from 1 in each group.
  std::string data = kData;
  for (size_t at = data.find("\n1 "); at != std::string::npos; at = data.find('\n', at + 1)) {
    const size_t end = data.find('\n', at + 1);
    if (end == std::string::npos || data[at + 1] == ';') break;
    data.insert(end, data[at + 1] <= '3' ? " 1" : " 2");
  }
  data.replace(data.find("input g y;"), 10, "input g y b;");
  ASSERT_EQ(Run(data + "proc remla data=ow;\n  by b;\n  class g;\n  model y = ;\n  random g;\n"
                       "  prior flat / seed=8 nsample=4 out=post grid=(1)(0.5) outg=gr;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("post.csv");
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0][0], "b");
  for (size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r][0], r <= 4 ? "1" : "2");
    EXPECT_EQ(rows[r].back(), std::to_string((r - 1) % 4 + 1));
  }
  const auto grid = Csv("gr.csv");
  ASSERT_EQ(grid.size(), 3u);
  EXPECT_EQ(grid[1][0], "1");
  EXPECT_EQ(grid[2][0], "2");
}

// Under BY, a later group with more covariance parameters (a block
// variance per treatment, GROUP=) and more fixed effects (a third
// treatment) than the first keeps all its draws: its extra columns join the
// data set, missing in the first group's rows (they were dropped).
TEST_F(rmlprior_e2e, LaterByGroupWithMoreParametersKeepsItsDraws) {
  ASSERT_EQ(Run("data t;\n  input b trt blk y @@;\n  datalines;\n"
                "1 1 1 10.3  1 1 1 9.2  1 1 1 9.3  1 1 2 11.8  1 1 2 13.3  1 1 2 12.9  1 1 3 10.2  1 1 3 10.4\n"
                "1 1 3 10.7  1 1 4 9.0  1 1 4 8.3  1 1 4 9.2  1 2 5 12.4  1 2 5 11.3  1 2 5 11.3  1 2 6 11.2\n"
                "1 2 6 10.9  1 2 6 11.4  1 2 7 12.1  1 2 7 12.0  1 2 7 11.6  1 2 8 11.0  1 2 8 11.0  1 2 8 11.1\n"
                "2 1 1 10.7  2 1 1 11.2  2 1 1 12.2  2 1 2 11.9  2 1 2 10.3  2 1 2 10.5  2 1 3 9.1  2 1 3 9.7\n"
                "2 1 3 8.4  2 1 4 11.8  2 1 4 10.5  2 1 4 12.7  2 2 5 13.0  2 2 5 13.4  2 2 5 12.7  2 2 6 11.4\n"
                "2 2 6 11.1  2 2 6 11.4  2 2 7 12.1  2 2 7 12.9  2 2 7 11.9  2 2 8 12.6  2 2 8 10.9  2 2 8 9.6\n"
                "2 3 9 14.8  2 3 9 13.1  2 3 9 12.9  2 3 10 12.8  2 3 10 12.6  2 3 10 12.2  2 3 11 12.2  2 3 11 12.9\n"
                "2 3 11 12.2  2 3 12 12.5  2 3 12 11.4  2 3 12 12.5\n;\nrun;\n"
                "proc remla data=t;\n  by b;\n  class trt blk;\n  model y = trt / solution;\n"
                "  random int / subject=blk group=trt;\n  prior / seed=5 nsample=40 out=post;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("post.csv");
  ASSERT_EQ(rows.size(), 81u);
  auto column = [&](const std::string& name) {
    const auto at = std::find(rows[0].begin(), rows[0].end(), name);
    return at == rows[0].end() ? -1 : static_cast<int>(at - rows[0].begin());
  };
  const int covp3 = column("covp3"), covp4 = column("covp4"), beta3 = column("beta3"), beta4 = column("beta4");
  ASSERT_GE(covp4, 0);
  ASSERT_GE(beta4, 0);
  // Group 1: two block variances and the residual; intercept, trt 1 and the
  // aliased trt 2. Group 2: three block variances and the residual; the
  // third treatment aliased. Variances are positive, aliased effects 0.
  for (size_t r = 1; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const bool second = rows[r][0] == "2";
    EXPECT_GT(std::stod(rows[r][static_cast<size_t>(covp3)]), 0);
    EXPECT_EQ(std::stod(rows[r][static_cast<size_t>(beta3)]) == 0, !second);
    if (!second) {
      EXPECT_EQ(rows[r][static_cast<size_t>(covp4)], ".");
      EXPECT_EQ(rows[r][static_cast<size_t>(beta4)], ".");
    } else {
      EXPECT_GT(std::stod(rows[r][static_cast<size_t>(covp4)]), 0);
      EXPECT_EQ(std::stod(rows[r][static_cast<size_t>(beta4)]), 0);
    }
  }
}

// The bound search over 13 parameters (a random intercept whose variance
// differs by 12 groups, and the residual) with a flat and with a DATA=
// prior, inverted gamma base densities from BDATA= and T the identity:
// the largest log ratio against the ratio maximised in R. The -2 res log
// likelihood (about 3,140) puts the log posterior below -709.78, where a
// floored ratio was constant. The search stops when g'H^-1 g falls below
// 1e-6 of the objective (about 1,500), so its maximum may fall short of
// R's by up to about 8e-4, never exceed it.
TEST_F(rmlprior_e2e, BoundSearchOverManyParameters) {
  std::string td = "data td;\n  input";
  for (int i = 1; i <= 13; ++i) td += " CovP" + std::to_string(i);
  td += ";\n  datalines;\n";
  for (int i = 0; i < 13; ++i)
    for (int j = 0; j < 13; ++j) td += std::string(j == i ? "1" : "0") + (j == 12 ? "\n" : " ");
  const std::string data = std::string("data d;\n  input g s y;\n  datalines;\n") + kBoundRows + ";\nrun;\n" +
                           "data bd;\n  input Type $ Parm1 Parm2;\n  datalines;\n" + kBoundBase + ";\nrun;\n" +
                           "data pd;\n  input Type $ Parm1 Parm2 Parm3;\n  datalines;\n" + kBoundPrior + ";\nrun;\n" +
                           td + ";\nrun;\n";
  const char* priors[] = {"flat", "data=pd"};
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(priors[c]);
    ASSERT_EQ(Run(data + "proc remla data=d;\n  class g s;\n  model y = ;\n  random int / subject=s group=g;\n  prior " +
                  priors[c] + " / bdata=bd tdata=td alg=rejsamp nsample=10 seed=3 out=post;\nrun;\n"),
              4)
        << Log();
    const auto* t = Table("Bound");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Text(*t, 0, "Converge"), "Yes");
    const RefBound& r = kBounds[c];
    const double logBound = Num(*t, 0, "LogBound");
    EXPECT_LE(logBound, r.logBound + 1e-9);
    EXPECT_GE(logBound, r.logBound - 1e-3);
    for (int i = 0; i < 13; ++i)
      EXPECT_NEAR(Num(*t, 0, "CovP" + std::to_string(i + 1)), r.point[i], 0.02 * r.point[i]) << i + 1;
  }
}

TEST_F(rmlprior_e2e, RefusalsAndEndlessLoops) {
  // A ratio bound far above every log ratio accepts nothing: without a
  // limit the rejection sampler would loop for ever (ACCEPTLOW=0).
  ASSERT_EQ(RunPrior("ow", "flat / alg=rejsamp logrbound=1000 acceptlow=0 acceptmin=10 nsample=50 out=post"), 4)
      << Log();
  EXPECT_TRUE(Logged(337, 550));
  EXPECT_EQ(Table("Bound"), nullptr);
  // A search axis of one point.
  EXPECT_NE(RunPrior("ow", "flat / nsearch=1 out=post"), 0);
  EXPECT_TRUE(Logged(337, 530));
  // No OUT= data set: the set-up tables, then a note.
  ASSERT_EQ(RunPrior("ow", "flat / alg=rejsamp"), 0) << Log();
  EXPECT_TRUE(Logged(337, 670));
  EXPECT_NE(Table("Posterior"), nullptr);
  EXPECT_NE(Table("Base"), nullptr);
  EXPECT_NE(Table("Bound"), nullptr);
  EXPECT_EQ(Table("AccRates"), nullptr);
}

// Limits of the sampling loop: counts near 2^31 (ACCEPTMIN= wrapped to a
// negative value and stopped sampling at the first candidate), restarts of
// the bound search (unbounded before: each found a bound that the next
// candidate passed), and an OUT= sample larger than the memory left.
TEST_F(rmlprior_e2e, LimitsOfTheSamplingLoop) {
  const std::string batches =
      "data b;\n  input batch yield @@;\n  datalines;\n"
      "1 10.4 1 9.7 1 9.1 1 8.1 1 8.3  2 9.7 2 8.5 2 9.8 2 8.9 2 10.1\n"
      "3 7.5 3 8.6 3 7.1 3 7.1 3 7.0  4 7.9 4 7.5 4 8.3 4 8.0 4 8.0\n"
      "5 11.6 5 11.0 5 11.5 5 10.8 5 10.7  6 7.7 6 9.3 6 7.0 6 7.7 6 9.1\n;\nrun;\n"
      "proc remla data=b;\n  class batch;\n  model yield = ;\n  random batch;\n  prior ";
  ASSERT_EQ(Run(batches + "flat / alg=rejsamp acceptmin=2147483647 nsample=50 seed=3 out=post;\nrun;\n"), 0) << Log();
  EXPECT_FALSE(Logged(337, 550)) << Log();
  EXPECT_EQ(Csv("post.csv").size(), 51u);
  // A count beyond 32 bits is refused by the option check.
  EXPECT_NE(Run(batches + "flat / alg=rejsamp acceptmin=2147483648 nsample=50 seed=3 out=post;\nrun;\n"), 0);
  EXPECT_TRUE(Logged(101, 4)) << Log();

  // A bound searched without iterations (MAXITER=0) from each offending
  // point: after ten restarts the bound is raised instead.
  ASSERT_EQ(Run(batches + "flat / alg=rejsamp acceptlow=0 maxiter=0 fuzz=0 sfactor=1 nsample=2000 seed=4 "
                          "out=post;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(337, 543)) << Log();
  EXPECT_NE(Table("Bound10"), nullptr);
  EXPECT_EQ(Table("Bound11"), nullptr);
  EXPECT_EQ(Csv("post.csv").size() > 1, true);

  // NORESTART with a bound too low (the search finds -37.9): a candidate
  // above it raises the bound and is a sample of its own; the OUT= rows are numbered 1 to
  // NSAMPLE once each (a candidate above the bound had taken the next
  // sample's number too).
  ASSERT_EQ(Run(batches + "flat / alg=rejsamp logrbound=-40 norestart nsample=200 seed=5 out=post;\nrun;\n"), 4)
      << Log();
  EXPECT_TRUE(Logged(337, 540)) << Log();
  EXPECT_TRUE(Logged(337, 541)) << Log();
  {
    const auto rows = Csv("post.csv");
    ASSERT_EQ(rows.size(), 201u);
    const auto& head = rows[0];
    const size_t at = static_cast<size_t>(std::find(head.begin(), head.end(), "sample") - head.begin());
    ASSERT_LT(at, head.size());
    for (size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(std::stod(rows[k][at]), static_cast<double>(k)) << k;
  }

  // NSAMPLE=1e9 under MEMSIZE=2M: the sample is cut to what fits.
  ASSERT_EQ(Run(batches + "flat / alg=rejsamp nsample=1e9 seed=3 out=post;\nrun;\n", "--option MEMSIZE=2M"), 4)
      << Log();
  EXPECT_TRUE(Logged(337, 544)) << Log();
  const size_t rows = Csv("post.csv").size();
  EXPECT_GT(rows, 1000u);
  EXPECT_LT(rows, 100000u);
}

TEST_F(rmlprior_e2e, RandomWalkWithoutStepsAndOtherStructures) {
  // SCALE=0: the random walk never moves, every row holds the estimates;
  // its rows carry no base density.
  ASSERT_EQ(RunPrior("ow", "flat / alg=rwchain scale=0 nsample=5 out=post"), 0) << Log();
  const nlohmann::json* cp = Table("CovParms");
  ASSERT_NE(cp, nullptr);
  const auto rows = Csv("post.csv");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"covp1", "covp2", "logf", "sample"}));
  for (size_t r = 1; r < rows.size(); ++r) {
    EXPECT_NEAR(std::stod(rows[r][0]), Num(*cp, 0, "Estimate"), 1e-9);
    EXPECT_NEAR(std::stod(rows[r][1]), Num(*cp, 1, "Estimate"), 1e-9);
  }
  // A compound-symmetry block: nothing is sampled (its fit ends with a
  // final Hessian that is not positive definite: the warnings code).
  ASSERT_EQ(Run(std::string(kData) + "proc remla data=ow;\n  class g;\n  model y = ;\n"
                                     "  random int / subject=g type=cs;\n  prior / out=post;\nrun;\n"),
            4)
      << Log();
  EXPECT_TRUE(Logged(337, 501));
  EXPECT_EQ(Table("Posterior"), nullptr);
}

TEST_F(rmlprior_e2e, BaseDensityOfTheResidualOnlyModel) {
  // The exact inverted gamma: a = nu/2 (Jeffreys) or nu/2 - 1 (flat), b =
  // SSE/2 with nu = 24 residual df and SSE = 12.212; T = [1] and the log
  // ratio is the same for every draw.
  for (const char* prior : {"jeffreys", "flat"}) {
    SCOPED_TRACE(prior);
    ASSERT_EQ(RunPrior("res", std::string(prior) + " / seed=5 nsample=20 out=post"), 0) << Log();
    const nlohmann::json* t = Table("Base");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_EQ(Text(*t, 0, "Type"), "ig");
    EXPECT_NEAR(Num(*t, 0, "Parm1"), std::string(prior) == "flat" ? 11.0 : 12.0, 1e-9);
    EXPECT_NEAR(Num(*t, 0, "Parm2"), 6.106, 1e-9);
    const Sample s = Read("post.csv");
    ASSERT_EQ(s.logRatio.size(), 20u);
    for (double r : s.logRatio) EXPECT_NEAR(r, s.logRatio[0], 1e-9);
  }
}

// DIVISOR= divides both parameters of the base's inverted gamma, the
// exact posterior IG(12, 6.106), by its value: IG(6, 3.053), the list
// given with or without parentheses.
TEST_F(rmlprior_e2e, DivisorScalesTheBaseDensity) {
  for (const char* divisor : {"divisor=2", "divisor=(2)"}) {
    SCOPED_TRACE(divisor);
    ASSERT_EQ(RunPrior("res", std::string("jeffreys / seed=5 nsample=20 out=post ") + divisor), 0) << Log();
    const nlohmann::json* t = Table("Base");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_NEAR(Num(*t, 0, "Parm1"), 6.0, 1e-9);
    EXPECT_NEAR(Num(*t, 0, "Parm2"), 3.053, 1e-9);
  }
}

// A density data set: one inverted gamma per parameter.
std::string PriorData(const std::string& rows) {
  return "data pr;\n  input Type $ Parm1 Parm2 Parm3;\n  datalines;\n" + rows + ";\nrun;\n";
}
// A transformation data set of order 2 by rows.
std::string TransData(const std::string& rows) {
  return "data tr;\n  input CovP1 CovP2;\n  datalines;\n" + rows + ";\nrun;\n";
}

TEST_F(rmlprior_e2e, DensityDataSetsAndGrids) {
  // Flat and a DATA= prior of two inverted gammas (2, 3) and (3, 1), with
  // T = I from TDATA= so that the prior is over theta itself: the log
  // posterior on the grid of theta. Then GRIDT= through T = [5 1; 0 1]:
  // x = (5 va + ve, ve) gives the flat log posterior at (va, ve).
  const std::string data = PriorData("ig 2 3 .\nig 3 1 .\n") + TransData("1 0\n0 1\n");
  for (const char* prior : {"flat", "data"}) {
    SCOPED_TRACE(prior);
    const std::string kind = std::string(prior) == "flat" ? "flat" : "data=pr";
    ASSERT_EQ(RunPrior("ow", kind + " / tdata=tr grid=(0.5 1 2)(0.3 0.6) outg=gr", data), 0) << Log();
    EXPECT_TRUE(Logged(337, 670));
    const auto rows = Csv("gr.csv");
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"CovP1", "CovP2", "LogF", "LogG", "LogRatio"}));
    size_t r = 1;
    for (const RefGrid& g : kPriorGrid) {
      if (std::string(g.prior) != prior) continue;
      ASSERT_LT(r, rows.size());
      EXPECT_EQ(std::stod(rows[r][0]), g.va);
      EXPECT_EQ(std::stod(rows[r][1]), g.ve);
      EXPECT_NEAR(std::stod(rows[r][2]), g.logPost, 1e-8);
      EXPECT_NEAR(std::stod(rows[r][4]), std::stod(rows[r][2]) - std::stod(rows[r][3]), 1e-9);
      ++r;
    }
    if (std::string(prior) == "data") {
      const nlohmann::json* t = Table("Prior");
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(Text(*t, 1, "Type"), "ig");
      EXPECT_EQ(Num(*t, 1, "Parm2"), 1.0);
      EXPECT_TRUE(std::isnan(Num(*t, 1, "Parm3")));
    }
  }
  ASSERT_EQ(RunPrior("ow", "flat / tdata=tr gridt=(2.8 5.3)(0.3) outgt=gt", TransData("5 1\n0 1\n")), 0) << Log();
  const auto rows = Csv("gt.csv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "TCovP1");
  const double va[] = {0.5, 1.0};
  for (size_t r = 1; r < rows.size(); ++r) {
    int found = 0;
    for (const RefGrid& g : kPriorGrid) {
      if (std::string(g.prior) != "flat" || g.va != va[r - 1] || g.ve != 0.3) continue;
      EXPECT_NEAR(std::stod(rows[r][2]), g.logPost, 1e-8);
      ++found;
    }
    EXPECT_EQ(found, 1);
  }
}

TEST_F(rmlprior_e2e, DensityDataSetErrors) {
  const struct {
    const char* rows;
    const char* options;
    int message;
  } cases[] = {
      {"IG 2 3 .\nig 3 1 .\n", "", 564},       // types are lower case: an unknown type, said so
      {"ig 2 . .\nig 3 1 .\n", "", 565},       // an inverted gamma needs a and b
      {"ig 2 3 .\nig -1 1 .\n", "", 565},      // a not above 0
      {"ig 2 3 .\n", "", 526},                 // one component for two parameters
      {"ig 2 3 .\nig 3 1 .\n", " grid=(1 2)", 525},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rows) + c.options);
    EXPECT_NE(RunPrior("ow", std::string("data=pr / outg=gr") + c.options, PriorData(c.rows)), 0);
    EXPECT_TRUE(Logged(337, c.message));
    // A missing value in the data set (155) is not the cause here.
    EXPECT_FALSE(Logged(337, 155));
    if (c.message == 564) {
      EXPECT_NE(Log().find("Type \"IG\""), std::string::npos) << Log();
    }
  }
  // A residual-only model with an inverted gamma prior (2, 3): the base is
  // the exact posterior, inverted gamma (12 + 2, 6.106 + 3).
  ASSERT_EQ(RunPrior("res", "data=pr / seed=5 nsample=20 out=post", PriorData("ig 2 3 .\n")), 0) << Log();
  const nlohmann::json* t = Table("Base");
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(Num(*t, 0, "Parm1"), 14.0, 1e-9);
  EXPECT_NEAR(Num(*t, 0, "Parm2"), 9.106, 1e-9);
  const Sample s = Read("post.csv");
  ASSERT_EQ(s.logRatio.size(), 20u);
  for (double r : s.logRatio) EXPECT_NEAR(r, s.logRatio[0], 1e-9);
}

const std::string kRi =
      "data ri;\n  input s x y;\n  datalines;\n"
      "1 1 5.1\n1 2 6.0\n1 3 7.2\n1 4 7.9\n2 1 3.2\n2 2 4.1\n2 4 6.3\n"
      "3 1 6.8\n3 2 7.1\n3 3 8.4\n3 4 9.0\n3 5 10.2\n4 2 4.4\n4 3 5.0\n4 5 6.9\n"
      "5 1 5.5\n5 3 6.6\n5 4 7.9\n5 5 8.1\n6 1 2.9\n6 2 4.2\n6 3 4.6\n;\nrun;\n";

TEST_F(rmlprior_e2e, TransformationOfAnUnbalancedModel) {
  // Random intercepts of 6 subjects of 3 to 5 observations with a covariate:
  // T = [t 1; 0 1], t from the MIVQUE0 equations or from the Hessian at the
  // estimates (R: tests/reference/remla_prior.R).
  const std::string& data = kRi;
  const struct {
    const char* option;
    double t, tol;
  } cases[] = {{"", kTransMivque, 1e-9}, {" transform=mivque0", kTransMivque, 1e-9}, {" trans=obs", kTransObserved, 1e-5},
               {" transform=expected", kTransObserved, 1e-5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_EQ(Run(data + "proc remla data=ri;\n  class s;\n  model y = x;\n  random int / subject=s;\n  prior / ptrans" +
                  c.option + ";\nrun;\n"),
              0)
        << Log();
    const nlohmann::json* t = Table("Trans");
    ASSERT_NE(t, nullptr) << Listing();
    EXPECT_NEAR(Num(*t, 0, "CovP1"), c.t, c.tol * c.t);
    EXPECT_EQ(Num(*t, 0, "CovP2"), 1.0);
    EXPECT_EQ(Num(*t, 1, "CovP1"), 0.0);
    EXPECT_EQ(Num(*t, 1, "CovP2"), 1.0);
  }
}

// The same transformation from the Hessian with the response in other
// units: the test of its factor's entries was absolute, so at 1e6 times y
// T fell back to the identity.
TEST_F(rmlprior_e2e, TransformationFromTheHessianInOtherUnits) {
  std::string data = kRi;
  data.replace(data.find("input s x y;"), 12, "input s x y0;\n  y = y0 * SCALE;");
  for (const char* scale : {"1e6", "1e-6"})
    for (const char* option : {" trans=obs", " transform=expected"}) {
      SCOPED_TRACE(std::string(scale) + option);
      std::string d = data;
      d.replace(d.find("SCALE"), 5, scale);
      ASSERT_EQ(Run(d + "proc remla data=ri;\n  class s;\n  model y = x;\n  random int / subject=s;\n  prior / ptrans" +
                    option + ";\nrun;\n"),
                0)
          << Log();
      const nlohmann::json* t = Table("Trans");
      ASSERT_NE(t, nullptr) << Listing();
      EXPECT_NEAR(Num(*t, 0, "CovP1"), kTransObserved, 1e-5 * kTransObserved);
      EXPECT_EQ(Num(*t, 0, "CovP2"), 1.0);
    }
}

TEST_F(rmlprior_e2e, UnstructuredBlockDrawsCovarianceMatrices) {
  // Random intercept and slope with TYPE=UN: an inverted Wishart base
  // component over the block, its rows of T from the MIVQUE0 right-hand
  // sides (R: tests/reference/remla_prior.R); every kept draw lies in the
  // parameter space with a finite log posterior.
  ASSERT_EQ(Run(kRi + "proc remla data=ri;\n  class s;\n  model y = x;\n  random int x / subject=s type=un;\n"
                      "  prior / seed=3 nsample=500 out=post ptrans;\nrun;\n"),
            0)
      << Log();
  const nlohmann::json* t = Table("Base");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(*t, 0, "Type"), "iw");
  EXPECT_EQ(Text(*t, 1, "Type"), "ig");
  const nlohmann::json* tr = Table("Trans");
  ASSERT_NE(tr, nullptr);
  for (size_t r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(Num(*tr, r, "CovP" + std::to_string(c + 1)), kTransUn[r][c], 1e-8 * (1 + std::fabs(kTransUn[r][c])))
          << r << " " << c;
  const Sample s = Read("post.csv");
  ASSERT_EQ(s.covp.size(), 4u);
  ASSERT_EQ(s.covp[0].size(), 500u);
  // (G itself need not be positive definite: the parameter space asks
  // for non-negative variances and a positive definite V.)
  const auto rows = Csv("post.csv");
  const int logf = HeaderIndex(rows[0], "logf");
  for (size_t r = 0; r < 500; ++r) {
    ASSERT_TRUE(s.covp[0][r] >= 0 && std::isfinite(s.covp[1][r]) && s.covp[2][r] >= 0 && s.covp[3][r] > 0) << r;
    ASSERT_GT(std::stod(rows[r + 1][static_cast<size_t>(logf)]), -700) << r;
  }
}

}  // namespace

// A randomized block design (6 random blocks x 3 treatments, block 3 without
// treatment 2): the statistics drawn with each sample are the rows of the
// LS-means, their differences, a contrast, an estimate and the treatment test
// applied to the drawn fixed effects (tests/reference/remla_prior_extras.R).
const char* kBlocks =
    "data rb;\n  input b t y;\n  datalines;\n"
    "1 1 12.1\n1 2 13.4\n1 3 15.0\n2 1 10.2\n2 2 12.9\n2 3 12.7\n3 1 13.5\n3 3 16.8\n"
    "4 1 9.8\n4 2 11.0\n4 3 12.2\n5 1 11.7\n5 2 14.8\n5 3 14.4\n6 1 12.6\n6 2 12.2\n6 3 15.9\n;\nrun;\n"
    "proc remla data=rb;\n  class b t;\n  model y = t / solution htype=3;\n  random b;\n"
    "  contrast 't1 vs t3' t 1 0 -1;\n  estimate 'mean t1' intercept 1 t 1 0 0;\n  lsmeans t / diff;\n";

TEST_F(rmlprior_e2e, TestsContrastsEstimatesAndLsMeansDrawnWithTheSample) {
  ASSERT_EQ(Run(std::string(kBlocks) + "  prior flat / seed=2024 alg=impsamp nsample=20000 out=post;\nrun;\n"), 0)
      << Log();
  // The contrast and the estimate take the df of t, the last effect named.
  for (const char* name : {"Contrasts", "Estimates"}) {
    const nlohmann::json* t = Table(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(Num(*t, 0, std::string(name) == "Contrasts" ? "DenDF" : "DF"), kContrastDf) << name;
  }
  const auto rows = Csv("post.csv");
  ASSERT_EQ(rows.size(), 20001u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"covp1", "covp2", "beta1", "beta2", "beta3", "beta4", "t3f1", "con1",
                                               "est1", "lsm1", "lsm2", "lsm3", "dif1", "dif2", "dif3", "logf", "logg",
                                               "logratio", "sample"}));
  auto quad = [](const double (&P)[4][4], const double* b) {
    double sum = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) sum += b[i] * P[i][j] * b[j];
    return sum;
  };
  std::vector<double> lsm2, logRatio;
  for (size_t r = 1; r < rows.size(); ++r) {
    double b[4];
    for (int i = 0; i < 4; ++i) b[i] = std::stod(rows[r][static_cast<size_t>(HeaderIndex(rows[0], "beta" + std::to_string(i + 1)))]);
    auto cell = [&](const std::string& name) { return std::stod(rows[r][static_cast<size_t>(HeaderIndex(rows[0], name))]); };
    auto near = [](double x, double e) { return std::fabs(x - e) <= 1e-9 * (1 + std::fabs(e)); };
    EXPECT_PRED2(near, cell("t3f1"), quad(kTestMatrix, b)) << "row " << r;
    EXPECT_PRED2(near, cell("con1"), quad(kContrastMatrix, b)) << "row " << r;
    int count[3] = {0, 0, 0};
    for (const RefRow& ref : kExtraRows) {
      const std::string kind = ref.kind;
      const int k = kind == "lsm" ? 0 : (kind == "dif" ? 1 : 2);
      double v = 0;
      for (int i = 0; i < 4; ++i) v += ref.row[i] * b[i];
      EXPECT_PRED2(near, cell(kind + std::to_string(++count[k])), v) << kind << count[k] << " row " << r;
    }
    lsm2.push_back(cell("lsm2"));
    logRatio.push_back(cell("logratio"));
    if (HasFailure()) break;
  }
  // The LS-mean of the treatment with the missing observation against its
  // exact posterior (importance weights exp(logratio)).
  for (const RefCdf& ref : kLsmCdf) {
    std::vector<double> below;
    for (double v : lsm2) below.push_back(v <= ref.t ? 1.0 : 0.0);
    const Estimate e = Average(below, logRatio, true);
    EXPECT_NEAR(e.value, ref.p, 4.5 * std::max(e.se, std::sqrt(ref.p * (1 - ref.p) / 20000))) << ref.t;
  }
  const Estimate m = Average(lsm2, logRatio, true);
  EXPECT_NEAR(m.value, kLsmMean, 4.5 * m.se);
}

// The blocks split by a (blocks 1-3 and 4-6) as a data step.
std::string SplitBlocks() {
  std::string program = kBlocks;
  program = program.substr(0, program.find("proc remla"));
  program.replace(program.find("input b t y;"), 12, "input b t y a;");
  for (size_t at = program.find("datalines;\n") + 11; program[at] != ';'; at = program.find('\n', at) + 1)
    program.insert(program.find('\n', at), program[at] <= '3' ? " 1" : " 2");
  return program;
}

TEST_F(rmlprior_e2e, SlicesDrawnWithTheSample) {
  // The slices of the LS-means of a*t by a give slf1 and slf2
  // (tests/reference/remla_prior_extras.R).
  ASSERT_EQ(Run(SplitBlocks() + "proc remla data=rb;\n  class a b t;\n  model y = a t a*t / solution;\n  random b;\n"
                          "  lsmeans a*t / slice=a;\n  prior flat / seed=77 alg=impsamp nsample=500 out=post;\nrun;\n"),
            0)
      << Log();
  const auto rows = Csv("post.csv");
  ASSERT_EQ(rows.size(), 501u);
  const int s1 = HeaderIndex(rows[0], "slf1"), s2 = HeaderIndex(rows[0], "slf2"), b1 = HeaderIndex(rows[0], "beta1");
  ASSERT_GE(s1, 0);
  ASSERT_EQ(s2, s1 + 1);
  ASSERT_EQ(HeaderIndex(rows[0], "beta12"), b1 + 11);
  EXPECT_EQ(HeaderIndex(rows[0], "slf3"), -1);
  for (size_t r = 1; r < rows.size() && !HasFailure(); ++r) {
    double b[12];
    for (int i = 0; i < 12; ++i) b[i] = std::stod(rows[r][static_cast<size_t>(b1 + i)]);
    const double(*P[2])[12] = {kSliceMatrix1, kSliceMatrix2};
    for (int k = 0; k < 2; ++k) {
      double v = 0;
      for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) v += b[i] * P[k][i][j] * b[j];
      EXPECT_NEAR(std::stod(rows[r][static_cast<size_t>(s1 + k)]), v, 1e-9 * (1 + v)) << "slice " << k + 1 << " row " << r;
    }
  }
}

TEST_F(rmlprior_e2e, RandomEffectsDrawnGivenTheParametersAndTheFixedEffects) {
  // With RANDOM SOLUTION each row draws the block effects from their
  // conditional normal given (va, ve) and the drawn beta: the standardized
  // draws (u - mean) / sd, mean and variance from the block sums of
  // tests/reference/remla_prior_extras.R, are standard normal. The random
  // blocks as one subject, as subjects, with a REPEATED residual, and on
  // the sparse equations.
  const char* randoms[][2] = {{"", "  random b / solution;\n"},
                              {"", "  random int / subject=b solution;\n"},
                              {"", "  random b / solution;\n  repeated / subject=b;\n"},
                              {" sparse", "  random b / solution;\n"}};
  for (const auto& rc : randoms) {
    const char* random = rc[1];
    SCOPED_TRACE(std::string(rc[0]) + random);
    ASSERT_EQ(Run(SplitBlocks() + "proc remla data=rb" + rc[0] + ";\n  class a b t;\n  model y = a t a*t / solution;\n" + random +
                  "  prior flat / seed=78 alg=impsamp nsample=4000 out=post;\nrun;\n"),
              0)
        << Log();
    const auto rows = Csv("post.csv");
    ASSERT_EQ(rows.size(), 4001u);
    const int g1 = HeaderIndex(rows[0], "gam1"), b1 = HeaderIndex(rows[0], "beta1");
    ASSERT_EQ(g1, b1 + 12);
    EXPECT_EQ(HeaderIndex(rows[0], "gam6"), g1 + 5);
    EXPECT_EQ(HeaderIndex(rows[0], "gam7"), -1);
    StandardNormalCheck check;
    for (size_t r = 1; r < rows.size(); ++r) {
      const double va = std::stod(rows[r][0]), ve = std::stod(rows[r][1]);
      for (int k = 0; k < 6; ++k) {
        const RefBlock& blk = kBlockSums[k];
        double res = blk.sumY;
        for (int i = 0; i < 12; ++i) res -= blk.sumX[i] * std::stod(rows[r][static_cast<size_t>(b1 + i)]);
        const double mean = va / (ve + blk.n * va) * res, sd = std::sqrt(va * ve / (ve + blk.n * va));
        check.Add((std::stod(rows[r][static_cast<size_t>(g1 + k)]) - mean) / sd);
      }
    }
    check.Expect();
  }
}

TEST_F(rmlprior_e2e, ContrastsAndEstimatesWithRandomPartsDrawnWithTheSample) {
  // A contrast and an estimate with a random part are drawn from the same
  // row's beta and gam: est1 = l'beta + m'gam, con1 = w^2 / (|l|^2 + |m|^2)
  // with w = l'beta + m'gam, the random part over the blocks as one
  // subject's columns (dense and sparse equations) or over the subjects
  // (SUBJECT coefficients). Without RANDOM SOLUTION the random effects are
  // still drawn for them.
  struct Case {
    const char* options;
    const char* random;
    const char* statements;
    double l[4], m[6];  // fixed and random coefficients of the estimate
    double cl[4], cm[6];  // and of the contrast
  };
  const Case cases[] = {
      {"", "  random b / solution;\n",
       "  estimate 'b1 t1' intercept 1 t 1 0 0 | b 1;\n  contrast 'b1 vs b2' t 1 0 -1 | b 1 -1;\n",
       {1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 1, 0, -1}, {1, -1, 0, 0, 0, 0}},
      {" sparse", "  random b / solution;\n",
       "  estimate 'b1 t1' intercept 1 t 1 0 0 | b 1;\n  contrast 'b1 vs b2' t 1 0 -1 | b 1 -1;\n",
       {1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 1, 0, -1}, {1, -1, 0, 0, 0, 0}},
      {"", "  random int / subject=b solution;\n",
       "  estimate 'b3 t2' intercept 1 t 0 1 0 | int 1 / subject 0 0 1;\n"
       "  contrast 'b1 vs b2' t 1 0 -1 | int 1 / subject 1 -1;\n",
       {1, 0, 1, 0}, {0, 0, 1, 0, 0, 0}, {0, 1, 0, -1}, {1, -1, 0, 0, 0, 0}},
  };
  const std::string data = std::string(kBlocks).substr(0, std::string(kBlocks).find("proc remla"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + c.random);
    ASSERT_EQ(Run(data + "proc remla data=rb" + c.options + ";\n  class b t;\n  model y = t / solution;\n" + c.random + c.statements +
                  "  prior flat / seed=5 alg=impsamp nsample=200 out=post;\nrun;\n"),
              0)
        << Log();
    EXPECT_FALSE(Logged(337, 992)) << Log();
    const auto rows = Csv("post.csv");
    ASSERT_EQ(rows.size(), 201u);
    const int b1 = HeaderIndex(rows[0], "beta1"), g1 = HeaderIndex(rows[0], "gam1");
    const int con = HeaderIndex(rows[0], "con1"), est = HeaderIndex(rows[0], "est1");
    ASSERT_TRUE(b1 >= 0 && g1 >= 0 && con >= 0 && est >= 0);
    double lm2 = 0;
    for (int i = 0; i < 4; ++i) lm2 += c.cl[i] * c.cl[i];
    for (int i = 0; i < 6; ++i) lm2 += c.cm[i] * c.cm[i];
    for (size_t r = 1; r < rows.size() && !HasFailure(); ++r) {
      auto v = [&](int at) { return std::stod(rows[r][static_cast<size_t>(at)]); };
      double e = 0, w = 0;
      for (int i = 0; i < 4; ++i) e += c.l[i] * v(b1 + i), w += c.cl[i] * v(b1 + i);
      for (int i = 0; i < 6; ++i) e += c.m[i] * v(g1 + i), w += c.cm[i] * v(g1 + i);
      EXPECT_NEAR(v(est), e, 1e-9 * (1 + std::fabs(e))) << "row " << r;
      EXPECT_NEAR(v(con), w * w / lm2, 1e-9 * (1 + w * w)) << "row " << r;
    }
  }
  // Without RANDOM SOLUTION: no gam columns, the estimate still varies
  // with the drawn random effect beyond its fixed part.
  ASSERT_EQ(Run(data + "proc remla data=rb;\n  class b t;\n  model y = t / solution;\n  random b;\n" +
                "  estimate 'b1 t1' intercept 1 t 1 0 0 | b 1;\n"
                "  prior flat / seed=5 alg=impsamp nsample=50 out=post;\nrun;\n"),
            0)
      << Log();
  auto rows = Csv("post.csv");
  ASSERT_EQ(HeaderIndex(rows[0], "gam1"), -1);
  const int b1 = HeaderIndex(rows[0], "beta1"), est = HeaderIndex(rows[0], "est1");
  double spread = 0;
  for (size_t r = 1; r < rows.size(); ++r)
    spread = std::max(spread, std::fabs(std::stod(rows[r][static_cast<size_t>(est)]) -
                                        std::stod(rows[r][static_cast<size_t>(b1)]) -
                                        std::stod(rows[r][static_cast<size_t>(b1 + 1)])));
  EXPECT_GT(spread, 0.01);
}

TEST_F(rmlprior_e2e, FixedEffectsDrawnAtEachSampledPoint) {
  // Each row's beta is drawn from N(b(theta), C(theta)) at its own (va, ve):
  // with V = va ZZ' + ve I of the blocks written out (V_b^-1 = (I - va /
  // (ve + n_b va) J) / ve), b(theta) and C(theta) = (X'V^-1X)^-1 over the
  // intercept, t1 and t2 give standardized draws L^-1 (beta - b) that are
  // standard normal, on the dense and on the sparse equations.
  const std::string blocks(kBlocks);
  const std::string lines = blocks.substr(blocks.find("datalines;\n") + 11);
  std::vector<int> block, treat;
  std::vector<double> y;
  for (size_t at = 0; lines[at] != ';'; at = lines.find('\n', at) + 1) {
    int b = 0, t = 0;
    double v = 0;
    ASSERT_EQ(std::sscanf(lines.c_str() + at, "%d %d %lf", &b, &t, &v), 3);
    block.push_back(b - 1);
    treat.push_back(t);
    y.push_back(v);
  }
  const std::string data = blocks.substr(0, blocks.find("proc remla"));
  for (const char* options : {"", " sparse"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(Run(data + "proc remla data=rb" + options + ";\n  class b t;\n  model y = t / solution;\n  random b;\n" +
                  "  prior flat / seed=31 alg=impsamp nsample=3000 out=post;\nrun;\n"),
              0)
        << Log();
    const auto rows = Csv("post.csv");
    ASSERT_EQ(rows.size(), 3001u);
    const int b1 = HeaderIndex(rows[0], "beta1");
    StandardNormalCheck check;
    for (size_t r = 1; r < rows.size(); ++r) {
      const double va = std::stod(rows[r][0]), ve = std::stod(rows[r][1]);
      double A[3][3] = {}, c[3] = {};
      for (int k = 0; k < 6; ++k) {
        double sx[3] = {}, sy = 0;
        int nb = 0;
        for (size_t i = 0; i < y.size(); ++i) {
          if (block[i] != k) continue;
          const double x[3] = {1, treat[i] == 1 ? 1.0 : 0.0, treat[i] == 2 ? 1.0 : 0.0};
          for (int a = 0; a < 3; ++a) {
            sx[a] += x[a];
            c[a] += x[a] * y[i] / ve;
            for (int e = 0; e < 3; ++e) A[a][e] += x[a] * x[e] / ve;
          }
          sy += y[i];
          ++nb;
        }
        const double w = va / (ve + nb * va) / ve;
        for (int a = 0; a < 3; ++a) {
          c[a] -= w * sx[a] * sy;
          for (int e = 0; e < 3; ++e) A[a][e] -= w * sx[a] * sx[e];
        }
      }
      // A = R'R (upper R); b = A^-1 c; z = R (beta - b) is N(0, I) when
      // beta ~ N(b, A^-1).
      double R[3][3] = {};
      for (int a = 0; a < 3; ++a) {
        double d = A[a][a];
        for (int k = 0; k < a; ++k) d -= R[k][a] * R[k][a];
        R[a][a] = std::sqrt(d);
        for (int e = a + 1; e < 3; ++e) {
          double v = A[a][e];
          for (int k = 0; k < a; ++k) v -= R[k][a] * R[k][e];
          R[a][e] = v / R[a][a];
        }
      }
      double g[3], bhat[3];
      for (int a = 0; a < 3; ++a) {
        g[a] = c[a];
        for (int k = 0; k < a; ++k) g[a] -= R[k][a] * g[k];
        g[a] /= R[a][a];
      }
      for (int a = 2; a >= 0; --a) {
        bhat[a] = g[a];
        for (int k = a + 1; k < 3; ++k) bhat[a] -= R[a][k] * bhat[k];
        bhat[a] /= R[a][a];
      }
      for (int a = 0; a < 3; ++a) {
        double z = 0;
        for (int e = a; e < 3; ++e) z += R[a][e] * (std::stod(rows[r][static_cast<size_t>(b1 + e)]) - bhat[e]);
        check.Add(z);
      }
    }
    check.Expect();
  }
}
