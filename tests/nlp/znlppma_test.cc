// The printed tables of matrices and constraints: the matrix printer on the
// blocks the covariance hook keeps (Hessian and covariance with their
// determinant and eigenvalue-sign summaries, the correlations), the linear
// constraints as equations at the start and at the result, the nonlinear
// constraints with their status, and the Hessian symmetry tables of the
// gradient test. Golden listings hold what a reader sees; the summaries are
// checked against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/nlpint.h"
#include "nlp/znlp.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

class MatrixPrint : public nlp_test::ListingTest {
 protected:
  void expect_golden(const char* file) {
    if (std::getenv("NLP_SHOW") != nullptr) std::fputs(listing_.str().c_str(), stdout);
    if (std::getenv("NLP_REGEN") != nullptr) {
      FILE* out = std::fopen(file, "w");
      std::fputs(listing_.str().c_str(), out);
      std::fclose(out);
    }
    EXPECT_EQ(listing_.str(), nlp_test::read_file(file));
  }
};

// The Hessian the caller's callback returns: the packed matrix of the test.
struct HessCase {
  double h[3];
};

int hess_of_case(NlpProblem* p) {
  const auto* c = static_cast<const HessCase*>(static_cast<Harness*>(p->user)->tag);
  std::copy(c->h, c->h + 3, p->hess);
  return 0;
}

Objective two_parameters() {
  Objective o;
  o.n = 2;
  o.value = [](const double* x, double* f) { return *f = x[0] * x[0] + x[1] * x[1], true; };
  o.gradient = [](const double* x, double* g) { g[0] = 2 * x[0], g[1] = 2 * x[1]; };
  return o;
}

// Stores the Hessian (and with cov the covariance of type 2) through the
// covariance hook and prints the matrices after the run; returns the
// stored Hessian block's header after printing.
DetInfo print_matrices(const HessCase& hc, bool cov, int maxim) {
  DetInfo after{};
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    NlpReportSpec* R = h.r();
    h.tag = const_cast<HessCase*>(&hc);
    h.set_x({0.5, -1.0});
    p->objfn(p);
    NlpParmName names[2] = {{5, "Alpha"}, {4, "Beta"}};
    p->parmnames = names, p->parmnamelen = 5;
    p->otb = nlp_test::manager(), p->print = 1;
    p->maxim = maxim;
    double nobs = 20;
    R->nobsp = &nobs;
    std::memcpy(R->vardef, "N       ", 8);
    R->reqhess = 1, R->prthess = 1;
    R->hessfn2 = &hess_of_case;
    R->sigsq = R->covsc = R->covnparm = R->covtol4 = qor_missing_value('.');
    R->covtol3 = 1e-14;
    R->ginvmax = 60;
    if (cov) R->covreq = 1, R->covtype = 2, R->prtcov = 1;
    znlpcma(p, 1);
    znlppma(p, 1);
    int32_t dir[13];
    nlp::util_seek(R->utilfile, 0.0);
    nlp::util_read(R->utilfile, dir, sizeof dir);
    nlp::util_seek(R->utilfile, dir[0]);
    nlp::util_read(R->utilfile, &after, sizeof after);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  return after;
}

// The Hessian [[4, 1], [1, 3]] and its covariance: determinant 11, positive
// definite; the covariance is inv(H) times the scale shown under it, so its
// correlation is -1 / sqrt(12) = -0.2887.
TEST_F(MatrixPrint, HessianAndCovarianceTables) {
  const DetInfo d = print_matrices({{4, 1, 3}}, true, 0);
  expect_golden(QOR_SOURCE_DIR "/tests/nlp/data/matrix_listing.txt");
  // The summary computed for the print is kept in the block's header.
  EXPECT_EQ(d.positive, 2.0);
  EXPECT_EQ(d.negative, 0.0);
  EXPECT_NEAR(d.mantissa * std::pow(10.0, d.exponent), 11.0, 1e-12);
}

// The determinant and definiteness notes by the signs of the eigenvalues;
// a maximized objective's stored Hessian (of the negated objective) prints
// negated with its positive and negative counts exchanged.
TEST_F(MatrixPrint, SummaryNotesFollowTheEigenvalueSigns) {
  struct Case {
    HessCase h;
    int maxim;
    const char* det;
    const char* sign;
    bool curvature;
    double pos, neg;  // counts kept in the file (of the stored matrix)
  } cases[] = {
      {{{4, 1, 3}}, 0, "Determinant = 11", "Matrix is positive definite.", false, 2, 0},
      {{{1, 2, 1}}, 0, "Determinant = -3", "Matrix has 1 negative eigenvalue(s).", true, 1, 1},
      {{{4, 1, 3}}, 1, "Determinant = 11", "Matrix is negative definite.", false, 2, 0},
      {{{4, 0, 0}}, 0, "Determinant = 0", "Matrix has 1 zero eigenvalue(s).", false, 1, 0},
  };
  for (const Case& c : cases) {
    listing_.str("");
    const DetInfo d = print_matrices(c.h, false, c.maxim);
    const std::string out = listing_.str();
    EXPECT_NE(out.find(c.det), std::string::npos) << c.det << "\n" << out;
    EXPECT_NE(out.find(c.sign), std::string::npos) << c.sign << "\n" << out;
    EXPECT_EQ(out.find("may not be a local minimum") != std::string::npos, c.curvature) << out;
    EXPECT_EQ(d.positive, c.pos) << c.det;
    EXPECT_EQ(d.negative, c.neg) << c.det;
  }
}

// Rows of the linear constraints of the test: 2 x1 - 3 x2 >= 4 and
// -x1 - x2 >= 1, an equality x1 + x2 = 0 first.
int rows(void*, int i, double* out) {
  static const double a[3][2] = {{1, 1}, {2, -3}, {-1, -1}};
  out[0] = a[i][0], out[1] = a[i][1];
  return 0;
}

// The linear constraints as equations at the start (oriented so most terms
// read positive) and at the result (r = -b + a'x), the nonlinear
// constraints with the status of their residuals at the result, the
// multipliers of the active constraints and the projected gradient.
TEST_F(MatrixPrint, ConstraintTables) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    h.set_x({0.0, 0.0});
    p->otb = nlp_test::manager(), p->print = 1;
    double rhs[3] = {0, 4, 1};
    p->lincon = 1, p->nlc = 3, p->nlceq = 1, p->lcrhs = rhs, p->lcrowfn = &rows;
    p->lceps = 1e-8;
    pricon1(p, -2);
    pricon2(p);
    // Nonlinear: an equality off by 1e-9 (active), inequalities at -0.0005
    // (a small violation, counted), -0.002 (violated) and 3 (inactive).
    double c[4] = {1e-9, -0.0005, -0.002, 3};
    NlpParmName cn[4] = {{4, "Ring"}, {4, "Disc"}, {5, "Plane"}, {4, "Cone"}};
    int32_t act[1] = {3};
    double mult[1] = {0.75};
    p->nlcon = 1, p->nnlc = 4, p->nnlceq = 1, p->nlcval = c, p->connames = cn;
    p->nactc = 1, p->actlist = act, p->lagmult = mult, p->feasmode = 1;
    prinlc(p, 1);
    // The multipliers: an active lower bound of X2 and the active equality
    // [1] and nonlinear constraint [4]; the projected gradient in the one
    // free dimension left (X1 only, no general constraint in the basis).
    int32_t st[2] = {0, 1}, fi[2] = {0, 1}, act2[2] = {0, 3};
    double mult2[3] = {0.25, -1.5, 0.75};
    p->bounds = 1, p->bstat = st, p->freeidx = fi, p->nactb = 1;
    p->nactc = 2, p->actlist = act2, p->lagmult = mult2;
    prilag(p);
    p->nactc = 0;
    p->grad[0] = 0.125, p->grad[1] = 4.0;
    pripgr(p);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  expect_golden(QOR_SOURCE_DIR "/tests/nlp/data/constraint_listing.txt");
}

// With the constraints' bounds and signs the table shows the value of each
// constraint's own function: g1 = x1^2 + x2^2 <= 4 kept as c = 4 - g1
// (sign -1), g2 = x1 x2 >= 0.5 as c = g2 - 0.5 (sign 1); a missing value
// stays missing.
TEST_F(MatrixPrint, NonlinearConstraintValues) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    p->otb = nlp_test::manager(), p->print = 1, p->lceps = 1e-8;
    double c[3] = {1.25, -0.125, qor_missing_value('.')};
    double bound[3] = {4.0, 0.5, 1.0};
    int16_t sign[3] = {-1, 1, 1};
    p->nlcon = 1, p->nnlc = 3, p->nnlceq = 0, p->nlcval = c;
    p->ncbound = bound, p->ncsign = sign;
    prinlc(p, 1);
    p->ncbound = nullptr, p->ncsign = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  const std::string out = listing_.str();
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(in, line))
    if (line.find('[') != std::string::npos) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << out;
  EXPECT_NE(out.find("Value"), std::string::npos) << out;
  // The value, then the residual.
  EXPECT_NE(rows[0].find("2.750"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("0.375"), std::string::npos) << rows[1];
  EXPECT_LT(rows[1].find("0.375"), rows[1].find("0.125")) << rows[1];
}

// The symmetry tables of the gradient test: a gradient whose second
// component carries 0.5 x1 too much has the asymmetry 0.5 at (X2, X1) and
// nothing else; SymDif shows it, SymDifRO lists that pair.
TEST_F(MatrixPrint, GradientSymmetryTables) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = 3;
    o.value = [](const double* x, double* f) { return *f = x[0] * x[0] * x[1] + x[1] * x[1] + x[2] * x[2], true; };
    o.gradient = [](const double* x, double* g) {
      g[0] = 2 * x[0] * x[1], g[1] = x[0] * x[0] + 2 * x[1] + 0.5 * x[0], g[2] = 2 * x[2];
    };
    Harness h(o);
    NlpProblem* p = h.p();
    h.set_x({1.0, 2.0, -1.0});
    p->objfn(p);
    p->otb = nlp_test::manager(), p->print = 1;
    znlpchg(p, 1, nullptr);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  const std::string out = listing_.str();
  const size_t sym = out.find("Asymmetry of the Hessian"), ro = out.find("Largest Asymmetries of the Hessian");
  ASSERT_NE(sym, std::string::npos) << out;
  ASSERT_NE(ro, std::string::npos) << out;
  EXPECT_NE(out.find("X2    ,X1", ro), std::string::npos) << out;  // row and column names in fields of 6
  expect_golden(QOR_SOURCE_DIR "/tests/nlp/data/symdif_listing.txt");
}

// The clean-up of the linear constraints lists what it deletes: repeated
// inequalities (x1 + x2 >= 1 shown as 1 <= X1 + X2, and -x1 - x2 >= -1,
// most of whose terms are negative, turned into 1 >= X1 + X2), then the
// equality 2 x1 - 2 x2 = 0 that depends on x1 - x2 = 0.
int cleanup_rows(void*, int i, double* out) {
  static const double a[6][2] = {{1, -1}, {2, -2}, {1, 1}, {1, 1}, {-1, -1}, {-1, -1}};
  out[0] = a[i][0], out[1] = a[i][1];
  return 0;
}

TEST_F(MatrixPrint, DeletedConstraintsTable) {
  int nlc = -1, nlceq = -1;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    p->otb = nlp_test::manager(), p->print = 3;
    double rhs[6] = {0, 0, 1, 1, -1, -1};
    p->lincon = 1, p->nlc = p->nlc2 = 6, p->nlceq = p->nlceq2 = 2, p->lcrhs = rhs, p->lcrowfn = &cleanup_rows;
    p->lceps = 1e-8, p->lcsingular = 1e-8;
    znlpldc(p, 1, 0, nullptr, nullptr, nullptr);
    nlc = p->nlc, nlceq = p->nlceq;
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  EXPECT_EQ(nlc, 3);
  EXPECT_EQ(nlceq, 1);
  expect_golden(QOR_SOURCE_DIR "/tests/nlp/data/lincondel_listing.txt");
}

// The Jacobian of the active nonlinear constraints: each active one's row
// under its own name, in constraint order, whatever the order of the
// active list (here the third constraint became active first).
TEST_F(MatrixPrint, ActiveConstraintJacobianRowsKeepTheirNames) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    p->otb = nlp_test::manager(), p->print = 1;
    NlpParmName cn[3] = {{4, "Ring"}, {4, "Disc"}, {5, "Plane"}};
    double jac[6] = {1, 2, 3, 4, 5, 6};
    int32_t act[2] = {2, 0};
    p->nlcon = 1, p->nnlc = 3, p->nlc = 0, p->connames = cn, p->nlcjac = jac;
    p->nactc = 2, p->actlist = act;
    h.r()->prtjnlc = 1;
    znlpcma(p, 1);  // nothing requested: an empty matrix file
    znlppma(p, 1);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  const std::string out = listing_.str();
  if (std::getenv("NLP_SHOW") != nullptr) std::fputs(out.c_str(), stdout);
  const size_t ring = out.find("Ring"), plane = out.find("Plane");
  ASSERT_NE(ring, std::string::npos) << out;
  ASSERT_NE(plane, std::string::npos) << out;
  EXPECT_EQ(out.find("Disc"), std::string::npos) << out;
  EXPECT_LT(ring, plane);
  const std::string row1 = out.substr(ring, out.find('\n', ring) - ring);
  const std::string row3 = out.substr(plane, out.find('\n', plane) - plane);
  EXPECT_NE(row1.find("1"), std::string::npos);
  EXPECT_NE(row1.find("2"), std::string::npos);
  EXPECT_NE(row3.find("5"), std::string::npos);
  EXPECT_NE(row3.find("6"), std::string::npos);
}

}  // namespace
