// The termination test: each criterion (and each limit) stops a sequence of
// iterations at the iteration it names, with its message; successive counts,
// MINITER, the failure codes with a partly met criterion, the switch to
// central differences.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/log.h"
#include "nlp/nlpint.h"
#include "nlp/znlp.h"
#include "tests/host/dsfixture.h"

namespace {

class TermTest : public qor::test::DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    logf_ = open_memstream(&buf_, &len_);
    qor::host::set_log_stream(logf_);
  }
  void TearDown() override {
    DataSetTest::TearDown();
    std::fclose(logf_);
    std::free(buf_);
  }
  std::string log() {
    std::fflush(logf_);
    return std::string(buf_, len_);
  }
  // A record whose criteria can never hold unless a test says so.
  void reset(int tech = kNlpQuanew) {
    p_ = NlpProblem{};
    cc_ = NlpCritCounts{};
    for (int k = 0; k < 9; ++k) cc_.w[k] = 1;
    p_.n = 2;
    p_.tech = tech;
    p_.x = x_, p_.x0 = x0_;
    p_.critcnt = &cc_;
    p_.absconv = -1e300, p_.absfconv = 0, p_.absgconv = -1, p_.absxconv = -1;
    p_.fconv = -1, p_.gconv = -1, p_.xconv = -1, p_.fconv2 = -1, p_.gconv2 = -1;
    p_.maxiter = 1e9, p_.maxfunc = 1e9, p_.maxtime = 1e300, p_.infstep = 1e20;
    p_.time = 0;
    p_.lceps = 1e-8;
  }
  // One iteration: f falls from fold to f, x moves by dx, gradient gmax,
  // slope measure g2.
  int iterate(double fold, double f, double dx, double gmax, double g2) {
    p_.fdrv = fold, p_.f = f, p_.gmax = gmax, p_.tstate1 = g2;
    x0_[0] = x_[0], x0_[1] = x_[1];
    x_[0] += dx;
    p_.iters += 1;
    p_.nfcall += 1;
    return znlptrm(&p_, 1);
  }
  NlpProblem p_{};
  NlpCritCounts cc_{};
  double x_[2] = {1, 1}, x0_[2] = {1, 1};
  FILE* logf_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

TEST_F(TermTest, EachCriterionStopsAtItsIterationWithItsMessage) {
  // Iterations i = 1, 2, ...: f = 10 / 2^i, dx = 1 / 2^i, gmax and the slope
  // measure 1 / 4^i: the criterion's threshold is met from iteration 4 on.
  struct Case {
    const char* name;
    int code;
    void (*set)(NlpProblem* p);
  };
  const Case cases[] = {
      {"ABSCONV", 1, [](NlpProblem* p) { p->absconv = 10.0 / 16; }},
      {"ABSFCONV", 2, [](NlpProblem* p) { p->absfconv = 10.0 / 16; }},
      {"ABSGCONV", 3, [](NlpProblem* p) { p->absgconv = 1.0 / 256; }},
      {"ABSXCONV", 4, [](NlpProblem* p) { p->absxconv = 1.0 / 16; }},
      // The scale floors FSIZE and XSIZE make the thresholds fixed.
      {"FCONV", 5, [](NlpProblem* p) { p->fsize = 10, p->fconv = 1.0 / 16; }},
      {"GCONV", 6, [](NlpProblem* p) { p->fsize = 10, p->gconv = 1.0 / 2560; }},
      {"XCONV", 7, [](NlpProblem* p) { p->xsize = 1000, p->xconv = 1.0 / 16000; }},
      {"FCONV2", 8, [](NlpProblem* p) { p->lsq = 1, p->fconv2 = 0.5 / 256 + 1e-18; }},
      {"GCONV2", 9, [](NlpProblem* p) { p->lsq = 1, p->tech = 3, p->gconv2 = 1.0 / 256; }},
  };
  for (const Case& c : cases) {
    reset();
    c.set(&p_);
    x_[0] = x_[1] = x0_[0] = x0_[1] = 1;
    int stop = 0, at = 0;
    for (int i = 1; i <= 8 && stop == 0; ++i) {
      const double f = 10.0 / std::pow(2.0, i), fold = 10.0 / std::pow(2.0, i - 1);
      p_.relgrad = 1.0 / std::pow(4.0, i);
      stop = iterate(fold, f, 1.0 / std::pow(2.0, i), 1.0 / std::pow(4.0, i), 1.0 / std::pow(4.0, i));
      at = i;
    }
    EXPECT_EQ(stop, c.code) << c.name;
    EXPECT_EQ(at, 4) << c.name;
    EXPECT_EQ(p_.termcode, c.code);
    znlpptm(&p_, stop, 0);
    EXPECT_NE(log().find(std::string("Convergence criterion (") + c.name + ") satisfied."), std::string::npos)
        << c.name;
  }
}

TEST_F(TermTest, LimitsStopWithTheirMessages) {
  reset();
  p_.maxiter = 3;
  int stop = 0, at = 0;
  for (int i = 1; i <= 6 && stop == 0; ++i, at = i - 1) stop = iterate(10 - i, 9 - i, 1, 1, 1);
  EXPECT_EQ(stop, kNlpMaxIter);
  EXPECT_EQ(at, 3);
  reset();
  p_.maxfunc = 2;
  stop = 0;
  for (int i = 1; i <= 6 && stop == 0; ++i, at = i - 1) stop = iterate(10 - i, 9 - i, 1, 1, 1);
  EXPECT_EQ(stop, kNlpMaxIter);
  EXPECT_EQ(at, 2);
  znlpptm(&p_, stop, 0);
  EXPECT_NE(log().find("reached MAXITER=1000000000 or MAXFUNC=2"), std::string::npos);
  reset();
  p_.maxtime = 5;
  p_.time = -1e9;  // the run started long ago
  EXPECT_EQ(iterate(2, 1, 1, 1, 1), kNlpMaxTime);
  znlpptm(&p_, kNlpMaxTime, 0);
  EXPECT_NE(log().find("time limit of MAXTIME was reached"), std::string::npos);
}

TEST_F(TermTest, CountsMiniterAndPartlyMetCriteria) {
  // FCONV needed twice: an iteration that fails it in between resets the count.
  reset();
  cc_.w[4] = 2;
  p_.fconv = 0.1;
  EXPECT_EQ(iterate(1.0, 0.99, 1, 1, 1), 0);   // holds once
  EXPECT_EQ(iterate(0.99, 0.5, 1, 1, 1), 0);   // fails: count back to 0
  EXPECT_EQ(iterate(0.5, 0.49, 1, 1, 1), 0);   // once
  EXPECT_EQ(iterate(0.49, 0.485, 1, 1, 1), 5);  // twice
  // GCONV met once of twice, then a failed step: 106.
  reset();
  cc_.w[5] = 2;
  p_.gconv = 1;
  EXPECT_EQ(iterate(2, 1, 1, 1, 0.5), 0);
  EXPECT_EQ(znlptrm(&p_, -5), 106);
  // ABSCONV ignores MINITER; ABSGCONV does not.
  reset();
  p_.miniter = 5;
  p_.absgconv = 10;
  EXPECT_EQ(iterate(2, 1, 1, 1, 1), 0);
  p_.absconv = 0.5;
  EXPECT_EQ(iterate(1, 0.25, 1, 1, 1), 1);
  // An increase of f stops with -5; maximizing turns the sign of ABSCONV's test.
  reset();
  EXPECT_EQ(iterate(1, 1.5, 1, 1, 1), -5);
  reset();
  p_.maxim = 1;
  p_.absconv = 4;
  EXPECT_EQ(iterate(-4, -5, 1, 1, 1), 1);
  // All parameters fixed: 10 after an iteration, not at the start.
  reset();
  p_.nactb = 2;
  EXPECT_EQ(znlptrm(&p_, 10), 0);
  EXPECT_EQ(iterate(2, 1, 1, 1, 1), 10);
}

TEST_F(TermTest, SwitchToCentralDifferences) {
  for (auto [from, to] : std::vector<std::pair<int, int>>{{1, 2}, {1011, 2022}, {3001, 4002}, {2, 2}}) {
    reset();
    p_.fdcode = from;
    p_.fdswitch = 100;
    p_.absgconv = 1e-5;
    EXPECT_EQ(iterate(2, 1, 1, 1e-4, 1), 0);
    EXPECT_EQ(p_.fdcode, to) << from;
  }
}

// ABSGCONV's measure with a judge matrix M = T^-1 H^-1 (the Newton step in
// each parameter's unit t_i): max |M g|, so that a gradient large only
// along a steep direction of H is a short step; with parameter 0 held at a
// bound, the free parameters' own step (H_FF)^-1 g_F over their units; with
// a linear constraint active, the per-element factors. H is ill-conditioned
// (the first two parameters move nearly the same way); each case's value
// is the closed form of the 2 x 2 or 3 x 3 solve.
TEST_F(TermTest, JudgeMatrixMeasuresTheNewtonStep) {
  const double H[3][3] = {{1e6, 999999, 10}, {999999, 1e6, 20}, {10, 20, 30}};
  const double t[3] = {2, 0.5, 4};
  // H^-1 by cofactors.
  double inv[3][3];
  const double det = H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) - H[0][1] * (H[1][0] * H[2][2] - H[1][2] * H[2][0]) +
                     H[0][2] * (H[1][0] * H[2][1] - H[1][1] * H[2][0]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (H[r0][c0] * H[r1][c1] - H[r0][c1] * H[r1][c0]) / det;
    }
  double m[9], judge[3], scale[4] = {1, 1, 1, 1};
  for (int i = 0; i < 3; ++i) {
    judge[i] = inv[i][i] / t[i];
    for (int j = 0; j < 3; ++j) m[3 * i + j] = inv[i][j] / t[i];
  }
  // The gradient of a short step d along the steep direction (1, 1, 0).
  const double d[3] = {1e-9, 1e-9, 0};
  double g[3];
  for (int i = 0; i < 3; ++i) g[i] = H[i][0] * d[0] + H[i][1] * d[1] + H[i][2] * d[2];
  int32_t bstat[3] = {0, 0, 0};
  reset();
  p_.n = 3;
  p_.grad = g, p_.bstat = bstat;
  p_.gscale = scale, p_.gjudge = judge, p_.gjudgemat = m;
  // Free: the step itself, 2e-9 / 0.5 at most.
  EXPECT_NEAR(nlp::gm_scaled(&p_, 1.0), d[1] / t[1], 1e-6 * d[1] / t[1]);
  // Parameter 0 held: (H_FF)^-1 g_F over the units of parameters 1 and 2.
  bstat[0] = 1;
  p_.nactb = 1;
  const double a = H[1][1], b = H[1][2], c = H[2][2], dd = a * c - b * b;
  const double s1 = (c * g[1] - b * g[2]) / dd, s2 = (a * g[2] - b * g[1]) / dd;
  const double held = std::max(std::fabs(s1) / t[1], std::fabs(s2) / t[2]);
  EXPECT_NEAR(nlp::gm_scaled(&p_, 1.0), held, 1e-6 * held);
  // A linear constraint active: the largest |g_i| judge_i.
  bstat[0] = 0;
  p_.nactb = 0, p_.nactc = 1;
  double pg[3] = {g[0], g[1], g[2]};
  p_.pgrad = pg;
  double each = 0;
  for (int i = 0; i < 3; ++i) each = std::max(each, std::fabs(g[i]) * judge[i]);
  EXPECT_NEAR(nlp::gm_scaled(&p_, 1.0), each, 1e-12 * each);
}

}  // namespace

namespace {

class StepLimitTest : public qor::test::HostTest {};

TEST_F(StepLimitTest, RatioTestOverBoundsAndLinearConstraints) {
  // x in [0, 2] x [-1, 1] x free, plus x0 + x1 >= 0 (row 0).
  double lower[] = {0, -1, -1.7976931348623157e308}, upper[] = {2, 1, 1.7976931348623157e308};
  int32_t bstat[3] = {0, 0, 0}, freeidx[3] = {0, 1, 2};
  double lcrhs[] = {0}, lcrow[3];
  NlpProblem p{};
  p.n = 3, p.bounds = 1, p.lower = lower, p.upper = upper, p.bstat = bstat, p.freeidx = freeidx;
  p.lceps = 1e-8;
  p.lcrhs = lcrhs, p.lcrow = lcrow;
  p.lcrowfn = [](void*, int, double* out) {
    out[0] = 1, out[1] = 1, out[2] = 0;
    return 0;
  };
  int block = 0;
  const double x[] = {1, 0, 5};
  // Away from every bound: no limit, capped at 1 unless uncapped.
  const double d0[] = {0, 0, 3};
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, x, d0, &block, nullptr), 0);
  EXPECT_EQ(p.steplim, 1.7976931348623157e308);
  EXPECT_EQ(block, -1);
  EXPECT_EQ(znlpstl(&p, 0, 0, 0, x, d0, &block, nullptr), 0);
  EXPECT_EQ(p.steplim, 1.0);
  // Toward the upper bound of x0 (ratio 1 / 4) and the lower of x1 (1 / 2):
  // x0's upper bound (code n + 0) blocks first.
  const double d1[] = {4, -2, 0};
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, x, d1, &block, nullptr), 0);
  EXPECT_DOUBLE_EQ(p.steplim, 0.25);
  EXPECT_EQ(block, 3);
  // Along (-1, -1, 0) both lower bounds block at 1 (equal ratios keep the
  // first, x0's); the linear constraint x0 + x1 >= 0 blocks at 1/2, code 2n.
  const double d2[] = {-1, -1, 0};
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, x, d2, &block, nullptr), 0);
  EXPECT_DOUBLE_EQ(p.steplim, 1.0);
  EXPECT_EQ(block, 0);
  p.lincon = 1, p.nlc = 1;
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, x, d2, &block, nullptr), 0);
  EXPECT_DOUBLE_EQ(p.steplim, 0.5);
  EXPECT_EQ(block, 6);
  // At the lower bound of x1 moving down: a zero step, result -1.
  const double xa[] = {1, -1, 0};
  const double d3[] = {0, -1, 0};
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, xa, d3, &block, nullptr), -1);
  EXPECT_EQ(p.steplim, 0.0);
  EXPECT_EQ(block, 1);
  // A point outside a bound: one violation, steplim 0.
  const double xb[] = {3, 0, 0};
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, xb, d1, &block, nullptr), 1);
  EXPECT_EQ(p.steplim, 0.0);
  // A tiny component never blocks.
  const double d4[] = {1e-12, 0, 1};
  const double xc[] = {2, 0, 0};
  EXPECT_EQ(znlpstl(&p, 0, 1, 0, xc, d4, &block, nullptr), 0);
  EXPECT_EQ(block, -1);
}

}  // namespace
