// The PRIOR statement of REMLA: the sampler's set-up (options, the
// transformation T, the base density fitted to the posterior, the bound of
// the log ratio), its tables, the sampling loop and the OUT= data set.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zrannor.h"
#include "classlib/zsweepr.h"
#include "frame/dsname.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "numeric/zchol.h"
#include "numeric/zranuni.h"
#include "numeric/zreltol.h"
#include "remla/rmlfit.h"
#include "remla/rmlsparse.h"
#include "remla/rmlprior.h"
#include "remla/rmlpriorint.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"
#include "frame/strings.h"

using namespace rmlstmt;

// What the sampler keeps over the BY groups of a run: the OUT= write list
// and its row buffer.
struct RmlPriorRun {
  void* outVars = nullptr;          // this BY group's write list
  int outBeta = 0;                  // fixed-effect draws in the write list
  int outExtras = 0;                // random-effect draws and kept statistics
  std::vector<double> row;
  GridOutput grid, gridT;
};

namespace {

constexpr double kLogFloor = -709.78271289339;

inline size_t pk(int i, int j) {
  return i >= j ? static_cast<size_t>(i) * (i + 1) / 2 + j : static_cast<size_t>(j) * (j + 1) / 2 + i;
}

// Slots and flags of the PRIOR statement.
enum : int {
  kPriorKind = 1, kPriorData = 2, kPriorNsample = 4, kPriorSeed = 5, kPriorSfactor = 9, kPriorAlg = 10,
  kPriorNsearch = 12, kPriorMdata = 13, kPriorBdata = 14, kPriorLogRBound = 15, kPriorLogNote = 16,
  kPriorTdata = 17, kPriorPopt = 18, kPriorDivisor = 19, kPriorMaxIter = 20, kPriorStart = 22,
  kPriorStartMin = 23, kPriorPtdata = 24, kPriorAcceptLow = 25, kPriorFuzz = 27, kPriorAcceptMin = 28,
  kPriorGrid = 29, kPriorGridEnds = 30, kPriorGridT = 31, kPriorGridTEnds = 32, kPriorOut = 33,
  kPriorOutG = 34, kPriorOutGT = 35, kPriorScale = 36, kPriorTransform = 37,
};
enum : int { kFlagPtrans = 3, kFlagPsearch = 4, kFlagStartMode = 6, kFlagNoRestart = 7 };
enum : int { kRejSamp = 1, kImpSamp = 2, kIndChain = 3, kRwChain = 4 };

// Restarts of rejection sampling with a new bound search, at most.
constexpr int kMaxRestarts = 10;

struct Options {
  int kind = 1;
  int64_t nSample = 1000;
  int alg = kIndChain;
  double sFactor = 2;
  int nSearch = 20;
  bool logRBoundGiven = false;
  double logRBound = 0;
  double logNote = 0;
  int popt = 0;
  int maxIter = 100;
  std::vector<double> start;
  bool startMode = false;
  double startMin = -1;  // STARTMIN= (below 0: 0.01 times each parameter's size)
  double acceptLow = 0.01;
  double fuzz = 1e-5;
  int64_t acceptMin = 100;
  double scale = 1;
  int transform = 1;
  bool ptrans = false, psearch = false, noRestart = false;
  std::vector<double> divisors;
  void* out = nullptr;
  void* data = nullptr;
  void* bdata = nullptr;
  void* mdata = nullptr;
  void* tdata = nullptr;
  void* ptdata = nullptr;
  void* outg = nullptr;
  void* outgt = nullptr;
};

// A count option (NSAMPLE=, ACCEPTMIN=) as a 64-bit integer: a value past
// the range of doubles that hold integers exactly is taken as that limit.
int64_t count_option(double v) {
  constexpr double kMax = 9007199254740992.0;
  if (!(v > 0)) return 0;
  return v >= kMax ? static_cast<int64_t>(kMax) : static_cast<int64_t>(v);
}

Options read_options(const ParsedStatement* st) {
  Options o;
  o.kind = static_cast<int>(number(st, kPriorKind, 1));
  if (count(st, kPriorNsample) > 0 && list<double>(st, kPriorNsample) != nullptr)
    o.nSample = count_option(list<double>(st, kPriorNsample)[0]);
  o.alg = static_cast<int>(number(st, kPriorAlg, kIndChain));
  o.sFactor = number(st, kPriorSfactor, 2);
  o.nSearch = static_cast<int>(number(st, kPriorNsearch, 20));
  o.logRBoundGiven = given(st, kPriorLogRBound);
  o.logRBound = number(st, kPriorLogRBound, 0);
  o.logNote = number(st, kPriorLogNote, 0);
  o.popt = static_cast<int>(number(st, kPriorPopt, 0));
  o.maxIter = static_cast<int>(number(st, kPriorMaxIter, 100));
  if (count(st, kPriorStart) > 0 && list<double>(st, kPriorStart) != nullptr)
    o.start.assign(list<double>(st, kPriorStart), list<double>(st, kPriorStart) + count(st, kPriorStart));
  o.startMode = flag(st, kFlagStartMode);
  o.startMin = number(st, kPriorStartMin, -1);
  o.acceptLow = number(st, kPriorAcceptLow, 0.01);
  o.fuzz = number(st, kPriorFuzz, 1e-5);
  o.acceptMin = count_option(number(st, kPriorAcceptMin, 100));
  o.scale = number(st, kPriorScale, 1);
  o.transform = static_cast<int>(number(st, kPriorTransform, 1));
  o.ptrans = flag(st, kFlagPtrans);
  o.psearch = flag(st, kFlagPsearch);
  o.noRestart = flag(st, kFlagNoRestart);
  if (count(st, kPriorDivisor) > 0 && list<double>(st, kPriorDivisor) != nullptr)
    o.divisors.assign(list<double>(st, kPriorDivisor), list<double>(st, kPriorDivisor) + count(st, kPriorDivisor));
  for (double& d : o.divisors)
    if (qor_is_missing(d)) d = std::nan("");
  o.out = data_set(st, kPriorOut);
  o.data = data_set(st, kPriorData);
  o.bdata = data_set(st, kPriorBdata);
  o.mdata = data_set(st, kPriorMdata);
  o.tdata = data_set(st, kPriorTdata);
  o.ptdata = data_set(st, kPriorPtdata);
  o.outg = data_set(st, kPriorOutG);
  o.outgt = data_set(st, kPriorOutGT);
  return o;
}

void put_text(char* cell, int width, const std::string& text) {
  std::memset(cell, ' ', static_cast<size_t>(width));
  std::memcpy(cell, text.data(), std::min(text.size(), static_cast<size_t>(width)));
}

// The sampler of one BY group.
struct Sampler {
  RmlState* s = nullptr;
  Options o;
  PriorState ps;
  RmlFit* f = nullptr;
  int n = 0, q = 0;
  double sigma2Hat = 0;
  bool notes = false;
  int64_t noteEvery = 0;
  double bound = 0;
  int restarts = 0;
  int32_t* seed = nullptr;
  GammaDrawState gamma{};
  // The fixed effects drawn with each sample: p of them, from
  // N(b(theta), C(theta)); the MDATA= prior as its information form.
  int p = 0;
  std::vector<double> mdataInfo;   // packed order p + 1: [C0^-1, C0^-1 b0] (empty without MDATA=)
  std::vector<double> betaMean, betaFactor, curMean, curFactor;
  bool writeBeta = false;          // beta1..betap in OUT= (MODEL SOLUTION or MDATA=)
  // The random effects drawn given theta and the drawn beta (RANDOM
  // SOLUTION): per subject, with G, V at theta, M = G Z'V^-1 [y X] (q x
  // (1 + p) by rows) and the Cholesky factor of H = G - G Z'V^-1 Z G.
  int gamCount = 0;                // subjects x random columns (0: not drawn)
  // Some kept contrast or estimate has a random part: the random effects
  // are drawn for it (without RANDOM SOLUTION too).
  bool randomKept = false;
  bool draws_random() const { return gamCount > 0 || randomKept; }
  std::vector<double> gamParts, gamFactor, curGamParts, curGamFactor;
  bool random_parts();
  void cross_parts(double* parts, double* factorOut);
  void draw_gam(const double* b, double* out);
  // The sparse equations keep their parts in the same two arrays: gamParts
  // = [u-hat (q), b-hat (p), noise scale], gamFactor = [K (packed p x p),
  // the factor of the equations].
  void sparse_parts();
  void draw_gam_sparse(const double* b, double* out);
  // Per kept test, slice and contrast matrix L (r rows): M, the generalized
  // inverse of L L' (packed r x r).
  std::vector<std::vector<double>> testInverse[kKeptKinds];
  // The kept rows (over the columns as given) over the fit's columns.
  std::vector<std::vector<double>> keptFit[kKeptKinds];
  void test_matrices();
  // u: the drawn random effects (subjects x q), null when none are drawn.
  void draw_extras(const double* b, const double* u, double* out) const;
  bool fixed_solution();
  void draw_beta(const std::vector<double>& mean, const std::vector<double>& factor, double* out);

  void posterior_table();
  void density_table(int which, int width);
  void trans_table();
  bool transformation();
  bool mivque_rows();
  void iw_rows(const DensityComponent& c, const double* a);
  bool hessian_rows();
  bool invert();
  void build_base();
  void bound_search(bool restart);
  void sample();
  void open_out();
  void write_row(double lf, double lg, double r, int64_t sampleNo);
  double draw_component(const DensityComponent& c, double* out);
};

void Sampler::posterior_table() {
  char descr[25], value[40];
  table_begin(s, "Posterior", 600);
  text_column(s, "Descr", 12, descr, 25);
  text_column(s, "Value", 13, value, 40);
  table_open(s, "Zoru.Remla.Posterior");
  auto row = [&](int msg, const std::string& v) {
    put_text(descr, 25, message_text(msg));
    put_text(value, 40, v);
    table_row(s);
  };
  row(571, ps.priorKind == 3 ? ::qor::data_set_name(o.data) : message_text(ps.priorKind == 2 ? 603 : 602));
  if (o.mdata != nullptr) row(604, ::qor::data_set_name(o.mdata));
  if (o.tdata != nullptr) row(605, ::qor::data_set_name(o.tdata));
  if (o.bdata != nullptr) row(617, ::qor::data_set_name(o.bdata));
  static const int kAlgMsg[] = {0, 607, 608, 609, 610};
  row(606, message_text(kAlgMsg[o.alg]));
  char num[32];
  std::snprintf(num, sizeof num, "%ld", static_cast<long>(o.nSample));
  row(615, num);
  std::snprintf(num, sizeof num, "%ld", static_cast<long>(s->priorSeed));
  row(616, num);
  table_close(s);
}

// The Prior (which 0) or Base (which 1) table: per component its type and
// parameters in `width` Parm columns (0: as many as the largest component).
void Sampler::density_table(int which, int width0) {
  const std::vector<DensityComponent>& comps = which == 0 ? ps.prior : ps.base;
  size_t width = width0 > 0 ? static_cast<size_t>(width0) : 1;
  if (width0 <= 0)
    for (const DensityComponent& c : comps) width = std::max(width, c.parms.size());
  double number = 0;
  char type[10];
  std::vector<double> cells(width);
  table_begin(s, which == 0 ? "Prior" : "Base", 584);
  if (which == 1) double_column(s, "Density", 589, &number);
  text_column(s, "Type", 587, type, 10);
  for (size_t j = 0; j < width; ++j) {
    const std::string name = "Parm" + std::to_string(j + 1);
    double_column_titled(s, name.c_str(), message_text(588) + " " + std::to_string(j + 1), &cells[j]);
  }
  table_open(s, which == 0 ? "Zoru.Remla.Prior" : "Zoru.Remla.Base");
  static const char* const kType[] = {"", "ig", "n", "t", "iw"};
  for (size_t k = 0; k < comps.size(); ++k) {
    const DensityComponent& c = comps[k];
    number = static_cast<double>(k + 1);
    put_text(type, 10, kType[c.kind]);
    for (size_t j = 0; j < width; ++j) cells[j] = j < c.parms.size() ? c.parms[j] : qor_missing_value('.');
    table_row(s);
  }
  table_close(s);
}

// The Trans table: the rows of P (PTDATA=) and of T.
void Sampler::trans_table() {
  const bool withP = !ps.priorTrans.empty();
  char prior[5];
  double row = 0;
  std::vector<double> cells(static_cast<size_t>(n));
  table_begin(s, "Trans", 570);
  if (withP) text_column(s, "Prior", 571, prior, 5);
  double_column(s, "TCovP", 572, &row);
  for (int j = 0; j < n; ++j)
    double_column_arg(s, ("CovP" + std::to_string(j + 1)).c_str(), 573, j + 1, &cells[static_cast<size_t>(j)]);
  table_open(s, "Zoru.Remla.Trans");
  for (int m = withP ? 0 : 1; m < 2; ++m) {
    const std::vector<double>& a = m == 0 ? ps.priorTrans : ps.trans;
    put_text(prior, 5, m == 0 ? "Yes" : "No");
    for (int i = 0; i < n; ++i) {
      row = i + 1;
      for (int j = 0; j < n; ++j) cells[static_cast<size_t>(j)] = a[static_cast<size_t>(i) * n + j];
      table_row(s);
    }
  }
  table_close(s);
}

// The transformation T and its inverse; false when T is singular.
bool Sampler::transformation() {
  ps.trans.assign(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) ps.trans[static_cast<size_t>(i) * n + i] = 1.0;
  ps.identity = true;
  bool anyRandom = false;
  for (int b = 0; b < s->blockCount; ++b) anyRandom = anyRandom || !s->covBlocks[b].rSide;
  if (o.tdata != nullptr) {
    if (notes) xpmlog(337, 515);
    ReadData(&ps, o.tdata, "TDATA=", n, ps.trans);
    return invert();
  }
  if (n == 1 || o.alg == kRwChain || !anyRandom || s->profileMode < 2) {
    ps.transInv = ps.trans;
    return true;
  }
  if (notes) xpmlog(337, 515);
  if (!(o.transform == 1 ? mivque_rows() : hessian_rows())) return false;
  // Held parameters keep identity rows and columns.
  for (int r = 0; r < n; ++r) {
    if (!ps.held[static_cast<size_t>(r)]) continue;
    for (int j = 0; j < n; ++j) {
      ps.trans[static_cast<size_t>(r) * n + j] = r == j ? 1.0 : 0.0;
      ps.trans[static_cast<size_t>(j) * n + r] = r == j ? 1.0 : 0.0;
    }
  }
  if (notes) xpmlog(337, 516);
  return invert();
}

// The rows of T from the MIVQUE0 equations E theta = q at the default start
// values (G = 0): row i of an inverted-gamma parameter maps theta to
// (E_i. / E_i,last) theta over parameters i .. last, the expectation of the
// i-th quadratic form scaled to the residual variance's coefficient 1.
// Inverted Wishart blocks keep identity rows.
bool Sampler::mivque_rows() {
  RmlFit& fit = *s->fit;
  const int last = ps.last;
  const int keepMode = s->profileMode, keepIteration = s->iteration;
  s->profileMode = 2;
  rmlset(s);
  s->iteration = 0;
  s->gAbsent = 1;
  s->mivqueNeeded = 1;
  s->skipMivqueSolve = 1;
  s->derivsCurrent = 0;
  s->fitState = -kObjectivePass;
  bool ok = true;
  do {
    if (s->fitState < 0) rmlload(s);
    rmlseq(s);
  } while (s->fitState != 0 && s->fitState != kConvergenceCheck);
  ok = fit.objective < DBL_MAX;
  if (ok) {
    s->fitState = -kDerivativePass;
    do {
      if (s->fitState < 0) rmlload(s);
      rmlseq(s);
    } while (s->fitState != 0 && s->fitState != kMivqueSolve);
    ok = s->fitState == kMivqueSolve;
  }
  if (ok) rmlmvq(s);
  s->skipMivqueSolve = 0;
  s->mivqueNeeded = 0;
  s->gAbsent = 0;
  s->iteration = keepIteration;
  s->profileMode = keepMode;
  s->derivsCurrent = 0;
  s->fitState = 0;
  if (!ok) return false;
  std::vector<double> E(static_cast<size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) E[pk(i, j)] = fit.hessian[pk(i, j)];
  // The pivots of E that sweep (the residual's first).
  std::vector<double> Q = E, work(static_cast<size_t>(n) + 1), diag(static_cast<size_t>(n) + 1);
  std::vector<char> status(static_cast<size_t>(n) + 1, '0');
  for (int i = 0; i < n; ++i) diag[static_cast<size_t>(i)] = Q[pk(i, i)];
  auto sweep = [&](int k) {
    const double d0 = std::fabs(diag[static_cast<size_t>(k)]);
    const double threshold = d0 > s->sweepTol ? s->sweepTol * d0 : s->sweepTol;
    zsweepr(Q.data(), k, k, n, status.data(), nullptr, work.data(), threshold, nullptr, "");
  };
  sweep(last);
  for (int k = 0; k < last; ++k) sweep(k);
  const double tol = s->sweepTol;
  for (const DensityComponent& c : ps.base) {
    if (c.kind == 4) {
      iw_rows(c, fit.hessian.data());
      continue;
    }
    if (c.kind != 1 || c.first >= last) continue;
    const int i = c.first;
    if (status[static_cast<size_t>(i)] != '1') continue;
    const double d = E[pk(i, last)];
    if (!(d > tol)) continue;
    double* row = ps.trans.data() + static_cast<size_t>(i) * n;
    std::fill(row, row + n, 0.0);
    for (int j = i; j < last; ++j) row[j] = E[pk(j, i)] / d;
    row[last] = 1;
  }
  return true;
}

// The rows of T of an inverted Wishart block of order d from the MIVQUE0
// right-hand sides in row n of the equations `a`: with S the block's
// right-hand sides per subject (off-diagonal halved) and L its Cholesky
// factor, vech(Sigma) maps to vech(L' Sigma L); the rows of the diagonal
// elements add the residual variance.
void Sampler::iw_rows(const DensityComponent& c, const double* a) {
  const int d = c.dim, k = c.nCovered, first = c.first, last = ps.last;
  const double subjects = std::max(1, s->nSubjects);
  std::vector<double> L(static_cast<size_t>(k));
  for (int i = 0; i < d; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = a[pk(n, first + static_cast<int>(pk(i, j)))] / subjects;
      L[pk(i, j)] = i == j ? v : v / 2;
    }
  for (int i = 0; i < d; ++i) {
    const double dd = std::fabs(L[pk(i, i)]), t = dd != 0 ? s->cholTol * dd : s->cholTol;
    zchol(i, L.data(), t);
  }
  auto l = [&](int i, int j) { return i >= j ? L[pk(i, j)] : 0.0; };
  for (int ra = 0; ra < d; ++ra)
    for (int rb = 0; rb <= ra; ++rb) {
      double* row = ps.trans.data() + static_cast<size_t>(first + static_cast<int>(pk(ra, rb))) * n;
      std::fill(row, row + n, 0.0);
      for (int cc = 0; cc < d; ++cc)
        for (int dd = 0; dd <= cc; ++dd) {
          double v = l(cc, ra) * l(dd, rb);
          if (cc != dd) v += l(dd, ra) * l(cc, rb);
          row[first + static_cast<int>(pk(cc, dd))] = v;
        }
      if (ra == rb && last > first + k - 1) row[last] = 1;
    }
}

// The rows of T from the Cholesky factor L of the natural-scale Hessian at
// the estimates (EXPECTED), or of the inverse asymptotic covariance
// (OBSERVED); each row r < last of T maps theta to the combination
// (L_jr / L_last,r) theta_j over j = r .. last - 1 plus the residual variance.
bool Sampler::hessian_rows() {
  const int last = ps.last;
  // The Cholesky factor L of the natural-scale Hessian at the estimates;
  // each row r < last of T maps theta to the combination
  // (L_jr / L_last,r) theta_j over j = r .. last - 1 plus the residual
  // variance: for variance components the expected mean square of the
  // effect, whose posterior is close to an inverted gamma.
  // L is that of the Hessian in the parameters' units of their size (the
  // factor of S H S is S L), so that its entries, and the test of d, do not
  // depend on the data's units.
  ps.theta = ps.thetaHat;
  std::vector<double> L;
  if (!HessianAt(&ps, L, true)) return false;
  if (o.transform == 3)
    for (double& v : L) v /= 2;
  for (int i = 0; i < n; ++i) {
    const double d = std::fabs(L[pk(i, i)]), t = d != 0 ? s->cholTol * d : s->cholTol;
    zchol(i, L.data(), t);
  }
  const double tol = s->sweepTol;
  const std::vector<double>& size = ps.size;
  for (int r = 0; r < n; ++r) {
    double* row = ps.trans.data() + static_cast<size_t>(r) * n;
    std::fill(row, row + n, 0.0);
    const double d = L[pk(last, r)];
    if (r < last) {
      if (d > tol)
        for (int j = r; j < last; ++j)
          row[j] = L[pk(j, r)] / d * size[static_cast<size_t>(last)] / size[static_cast<size_t>(j)];
      else
        row[r] = 1;
    }
    row[last] = d > tol ? 1.0 : 0.0;
    if (r == last) row[last] = 1.0;
  }
  return true;
}

// T^-1 by LU decomposition; false when T is singular.
bool Sampler::invert() {
  const double tol = s->sweepTol;
  std::vector<double> a = ps.trans, scales(static_cast<size_t>(n));
  std::vector<int16_t> perm(static_cast<size_t>(n));
  int sign = 0;
  if (zdecomps(&sign, a.data(), perm.data(), scales.data(), n) != 0) return false;
  for (int i = 0; i < n; ++i)
    if (!(std::fabs(a[static_cast<size_t>(i) * n + i]) > tol)) return false;
  ps.transInv.assign(static_cast<size_t>(n) * n, 0.0);
  std::vector<double> e(static_cast<size_t>(n)), col(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[static_cast<size_t>(j)] = 1;
    zsolv(n, a.data(), e.data(), col.data(), perm.data());
    for (int i = 0; i < n; ++i) ps.transInv[static_cast<size_t>(i) * n + j] = col[static_cast<size_t>(i)];
  }
  ps.identity = false;
  return true;
}

// One base component per covariance parameter of a VC block and of the
// residual variance (inverted gamma), one per UN block (inverted
// Wishart); a single t over all parameters for the random-walk chain.
void Sampler::build_base() {
  ps.base.clear();
  if (o.alg == kRwChain) {
    DensityComponent c;
    c.kind = 3;
    c.first = 0;
    c.dim = c.nCovered = n;
    c.nParms = (n + 1) * (n + 2) / 2;
    c.parms.assign(static_cast<size_t>(c.nParms), 0.0);
    c.fixed.assign(static_cast<size_t>(n), 0);
    ps.base.push_back(c);
    return;
  }
  int i = 0;
  while (i < n) {
    DensityComponent c;
    c.first = i;
    const RmlCovBlock* un = nullptr;
    for (int b = 0; b < s->blockCount; ++b)
      if (s->covBlocks[b].type == kCovUN && s->covBlocks[b].firstParameter == i && s->covBlocks[b].parameterCount > 1)
        un = &s->covBlocks[b];
    if (un != nullptr) {
      c.kind = 4;
      c.dim = un->dimension;
      c.nCovered = un->parameterCount;
      c.nParms = c.nCovered + 1;
    } else {
      c.kind = 1;
      c.dim = c.nCovered = 1;
      c.nParms = 2;
    }
    c.parms.assign(static_cast<size_t>(c.nParms), 0.0);
    c.fixed.assign(static_cast<size_t>(c.nCovered), 0);
    for (int k = 0; k < c.nCovered; ++k) c.fixed[static_cast<size_t>(k)] = ps.held[static_cast<size_t>(i + k)];
    i += c.nCovered;
    ps.base.push_back(c);
  }
}

void Sampler::bound_search(bool restart) {
  if (notes) xpmlog(337, 517);
  ps.optPoint = ps.theta;
  const int rc = BoundSearch(&ps, o.maxIter, o.fuzz, &bound);
  char technique[15], converge[10];
  std::vector<double> covp(static_cast<size_t>(n)), tcovp(static_cast<size_t>(n));
  double iterations = ps.iterations, evaluations = ps.evaluations, logBound = bound;
  if (restart) {
    char name[32];
    std::snprintf(name, sizeof name, "Bound%d", restarts);
    char title[128];
    std::snprintf(title, sizeof title, "%s %d", message_text(651).c_str(), restarts);
    table_begin_titled(s, name, title);
  } else {
    table_begin(s, "Bound", 590);
  }
  text_column(s, "Technique", 591, technique, 15);
  text_column(s, "Converge", 592, converge, 10);
  double_column(s, "Iterations", 599, &iterations);
  double_column(s, "Evaluations", 593, &evaluations);
  double_column(s, "LogBound", 594, &logBound);
  for (int i = 0; i < n; ++i)
    double_column_arg(s, ("CovP" + std::to_string(i + 1)).c_str(), 573, i + 1, &covp[static_cast<size_t>(i)]);
  for (int i = 0; i < n; ++i)
    double_column_titled(s, ("TCovP" + std::to_string(i + 1)).c_str(), message_text(582) + " " + std::to_string(i + 1),
                         &tcovp[static_cast<size_t>(i)]);
  table_open(s, "Zoru.Remla.Bound");
  put_text(technique, 15, message_text(595));
  put_text(converge, 10, message_text(rc == 0 || rc == 4 ? 596 : 597));
  ps.theta = ps.optPoint;
  ToX(&ps);
  covp = ps.theta;
  tcovp = ps.x;
  table_row(s);
  table_close(s);
}

// Names of the drawn statistics of each kept kind in OUT=.
constexpr const char* kKeptNames[kKeptKinds] = {"t1f", "t2f", "t3f", "slf", "con", "est", "lsm", "dif"};

// M = (L L')^- of every kept test, slice and contrast matrix (its random
// part's columns with the fixed ones), swept with relative pivots.
void Sampler::test_matrices() {
  for (int kind = 0; kind < kKeptKinds; ++kind) {
    keptFit[kind].clear();
    for (const std::vector<double>& L : f->priorKept[kind]) {
      keptFit[kind].push_back(L);
      if (f->centring.active() && p > 0) f->centring.to_fit_rows(keptFit[kind].back().data(), static_cast<int>(L.size()) / p);
    }
  }
  for (int kind = 0; kind <= kKeptContrast; ++kind) {
    testInverse[kind].clear();
    for (size_t k = 0; k < f->priorKept[kind].size(); ++k) {
      const std::vector<double>& L = f->priorKept[kind][k];
      const std::vector<double>& Lz = f->priorKeptRandom[kind][k];
      const int r = p > 0 ? static_cast<int>(L.size()) / p : 0;
      const size_t w = r > 0 ? Lz.size() / static_cast<size_t>(r) : 0;
      std::vector<double> M(static_cast<size_t>(r) * (r + 1) / 2, 0.0);
      for (int a = 0; a < r; ++a)
        for (int c = 0; c <= a; ++c) {
          double sum = 0;
          for (int u = 0; u < p; ++u) sum += L[static_cast<size_t>(a) * p + u] * L[static_cast<size_t>(c) * p + u];
          for (size_t u = 0; u < w; ++u) sum += Lz[static_cast<size_t>(a) * w + u] * Lz[static_cast<size_t>(c) * w + u];
          M[pk(a, c)] = sum;
        }
      if (r > 0) {
        std::vector<double> scale(static_cast<size_t>(r)), work(2 * static_cast<size_t>(r) + 2);
        std::vector<char> status(static_cast<size_t>(r) + 1);
        zsweepr(M.data(), 0, r - 1, r, status.data(), scale.data(), work.data(), 1e-12, nullptr, "zd0");
      }
      testInverse[kind].push_back(std::move(M));
    }
  }
}

// The kept statistics at the drawn fixed effects b and random effects u, in
// OUT= order: for a test, slice or contrast w = L b (+ Lz u with a random
// part) and w' M w / r (0 without rows); for an estimate, LS-mean or
// difference its row times b (+ its random row times u). A statistic with a
// random part stays missing when no random effects are drawn.
void Sampler::draw_extras(const double* b, const double* u, double* out) const {
  for (int kind = 0; kind < kKeptKinds; ++kind) {
    const auto& kept = keptFit[kind];
    for (size_t k = 0; k < kept.size(); ++k) {
      const std::vector<double>& L = kept[k];
      const std::vector<double>& Lz = f->priorKeptRandom[kind][k];
      const int r = static_cast<int>(L.size()) / p;
      if (!Lz.empty() && u == nullptr) {
        ++out;
        continue;
      }
      const size_t width = r > 0 ? Lz.size() / static_cast<size_t>(r) : 0;
      std::vector<double> w(static_cast<size_t>(r), 0.0);
      for (int a = 0; a < r; ++a) {
        for (int c = 0; c < p; ++c) w[static_cast<size_t>(a)] += L[static_cast<size_t>(a) * p + c] * b[c];
        for (size_t c = 0; c < width; ++c) w[static_cast<size_t>(a)] += Lz[static_cast<size_t>(a) * width + c] * u[c];
      }
      if (kind > kKeptContrast) {
        *out++ = r > 0 ? w[0] : 0.0;
        continue;
      }
      const std::vector<double>& M = testInverse[kind][k];
      double stat = 0;
      for (int a = 0; a < r; ++a)
        for (int c = 0; c < r; ++c) stat += w[static_cast<size_t>(a)] * M[pk(a, c)] * w[static_cast<size_t>(c)];
      *out++ = r > 0 ? stat / r : 0.0;
    }
  }
}

// The parts of the random effects' conditional distribution at the point
// the last evaluation left the fit in, subject after subject.
bool Sampler::random_parts() {
  RmlFit& fit = *f;
  const int q = s->nRandomCols, N = s->nSubjects, c = q + 1 + p;
  gamParts.assign(static_cast<size_t>(N) * q * (1 + p), 0.0);
  gamFactor.assign(static_cast<size_t>(N) * q * (q + 1) / 2, 0.0);
  const uint16_t objectivePass = s->objectivePass;
  s->objectivePass = 1;
  fit.nextObsRecord = fit.rBlockRunning = 0;
  for (int i = 0; i < N; ++i) {
    fit.subjectIndex = i;
    rmlload(s);
    double* parts = gamParts.data() + static_cast<size_t>(i) * q * (1 + p);
    double* H = gamFactor.data() + static_cast<size_t>(i) * q * (q + 1) / 2;
    if (s->modelKind == 1) {
      cross_parts(parts, H);
      continue;
    }
    const int m = s->subjectObs;
    if (m == 0) continue;
    s->gForm = -1;
    rmlvmat(s);
    rmlg(s);
    std::vector<double> G(static_cast<size_t>(q) * q, 0.0);
    for (int a = 0; a < q; ++a)
      for (int e = 0; e < q; ++e)
        G[static_cast<size_t>(a) * q + e] = s->gDiagonal ? (a == e ? s->gMatrix[a] : 0.0) : s->gMatrix[pk(a, e)];
    // K^-1 [Z y X] with V = K K', G and V as the evaluation at theta left them.
    for (int j = 0; j < m; ++j) {
      const double d = std::fabs(s->vWork[pk(j, j)]);
      zchol(j, s->vWork, d != 0 ? s->cholTol * d : s->cholTol);
    }
    std::vector<double> w(static_cast<size_t>(m) * c);
    for (int j = 0; j < m; ++j) {
      double* row = w.data() + static_cast<size_t>(j) * c;
      std::copy(s->zRows + static_cast<size_t>(j) * q, s->zRows + static_cast<size_t>(j + 1) * q, row);
      row[q] = fit.yObs[static_cast<size_t>(j)];
      const double* x = fit.xRows.data() + static_cast<size_t>(j) * p;
      std::copy(x, x + p, row + q + 1);
    }
    for (int j = 0; j < m; ++j) {
      double* bj = w.data() + static_cast<size_t>(j) * c;
      for (int k = 0; k < j; ++k) {
        const double l = s->vWork[pk(j, k)];
        if (l == 0) continue;
        for (int u = 0; u < c; ++u) bj[u] -= l * w[static_cast<size_t>(k) * c + u];
      }
      const double d = s->vWork[pk(j, j)];
      for (int u = 0; u < c; ++u) bj[u] = d != 0 ? bj[u] / d : 0.0;
    }
    // A = Z'V^-1 [Z y X], GA = G A.
    std::vector<double> A(static_cast<size_t>(q) * c, 0.0), GA(static_cast<size_t>(q) * c, 0.0);
    for (int j = 0; j < m; ++j)
      for (int a = 0; a < q; ++a)
        for (int u = 0; u < c; ++u)
          A[static_cast<size_t>(a) * c + u] += w[static_cast<size_t>(j) * c + a] * w[static_cast<size_t>(j) * c + u];
    for (int a = 0; a < q; ++a)
      for (int e = 0; e < q; ++e)
        for (int u = 0; u < c; ++u)
          GA[static_cast<size_t>(a) * c + u] += G[static_cast<size_t>(a) * q + e] * A[static_cast<size_t>(e) * c + u];
    for (int a = 0; a < q; ++a) {
      for (int u = 0; u <= p; ++u) parts[static_cast<size_t>(a) * (1 + p) + u] = GA[static_cast<size_t>(a) * c + q + u];
      for (int e = 0; e <= a; ++e) {
        double v = G[static_cast<size_t>(a) * q + e];
        for (int k = 0; k < q; ++k) v -= GA[static_cast<size_t>(a) * c + k] * G[static_cast<size_t>(k) * q + e];
        H[pk(a, e)] = v;
      }
    }
    for (int a = 0; a < q; ++a) {
      const double d = std::fabs(H[pk(a, a)]);
      zchol(a, H, d != 0 ? s->cholTol * d : s->cholTol);
    }
  }
  fit.subjectIndex = fit.nextObsRecord = fit.rBlockRunning = 0;
  s->objectivePass = objectivePass;
  s->gForm = -1;
  return true;
}

// The same parts of a subject without REPEATED effects (R = sigma^2 W^-1)
// from its cross-products S = Z'WZ, Z'Wy, Z'WX: with G_r = L_G L_G' (G on
// the ratio scale, as the fit keeps it), H_r = L_G (I + L_G' S L_G)^-1 L_G', the mean H_r Z'W
// (y - X b) and the covariance sigma^2 H_r.
void Sampler::cross_parts(double* parts, double* factorOut) {
  const int q = s->nRandomCols, yc = s->mmeYPos;
  const double* mc = s->mmeCross;
  const double s2 = s->profileMode >= 1 ? ps.theta[static_cast<size_t>(ps.last)] : 1.0;
  rmlg(s);
  std::vector<double> root(static_cast<size_t>(q) * (q + 1) / 2);
  for (int a = 0; a < q; ++a)
    for (int e = 0; e <= a; ++e)
      root[pk(a, e)] = s->gDiagonal ? (a == e ? s->gMatrix[a] : 0.0) : s->gMatrix[pk(a, e)];
  for (int a = 0; a < q; ++a) {
    const double d = std::fabs(root[pk(a, a)]);
    zchol(a, root.data(), d != 0 ? s->cholTol * d : s->cholTol);
  }
  auto R = [&](int a, int e) { return e <= a ? root[pk(a, e)] : 0.0; };
  // M = I + L_G' S L_G (packed), factored.
  std::vector<double> SL(static_cast<size_t>(q) * q, 0.0), M(static_cast<size_t>(q) * (q + 1) / 2);
  for (int a = 0; a < q; ++a)
    for (int e = 0; e < q; ++e)
      for (int k = e; k < q; ++k) SL[static_cast<size_t>(a) * q + e] += mc[pk(p + a, p + k)] * R(k, e);
  for (int a = 0; a < q; ++a)
    for (int e = 0; e <= a; ++e) {
      double v = a == e ? 1.0 : 0.0;
      for (int k = a; k < q; ++k) v += R(k, a) * SL[static_cast<size_t>(k) * q + e];
      M[pk(a, e)] = v;
    }
  for (int a = 0; a < q; ++a) {
    const double d = std::fabs(M[pk(a, a)]);
    zchol(a, M.data(), d != 0 ? s->cholTol * d : s->cholTol);
  }
  // T = M_L^-1 L_G' (q x q); H_r = T' T.
  std::vector<double> T(static_cast<size_t>(q) * q);
  for (int a = 0; a < q; ++a)
    for (int e = 0; e < q; ++e) T[static_cast<size_t>(a) * q + e] = R(e, a);
  for (int a = 0; a < q; ++a) {
    for (int k = 0; k < a; ++k)
      for (int e = 0; e < q; ++e) T[static_cast<size_t>(a) * q + e] -= M[pk(a, k)] * T[static_cast<size_t>(k) * q + e];
    const double d = M[pk(a, a)];
    for (int e = 0; e < q; ++e) {
      double& t = T[static_cast<size_t>(a) * q + e];
      t = d != 0 ? t / d : 0.0;
    }
  }
  std::vector<double> Hr(static_cast<size_t>(q) * q, 0.0);
  for (int a = 0; a < q; ++a)
    for (int e = 0; e < q; ++e)
      for (int k = 0; k < q; ++k)
        Hr[static_cast<size_t>(a) * q + e] += T[static_cast<size_t>(k) * q + a] * T[static_cast<size_t>(k) * q + e];
  for (int a = 0; a < q; ++a) {
    for (int u = 0; u <= p; ++u) {
      const int col = u == 0 ? yc : u - 1;
      double v = 0;
      for (int e = 0; e < q; ++e) v += Hr[static_cast<size_t>(a) * q + e] * mc[pk(p + e, col)];
      parts[static_cast<size_t>(a) * (1 + p) + u] = v;
    }
    for (int e = 0; e <= a; ++e) factorOut[pk(a, e)] = s2 * Hr[static_cast<size_t>(a) * q + e];
  }
  for (int a = 0; a < q; ++a) {
    const double d = std::fabs(factorOut[pk(a, a)]);
    zchol(a, factorOut, d != 0 ? s->cholTol * d : s->cholTol);
  }
}

// The sparse equations C (the factor of [C c; c' y'y] at theta, y last in
// the elimination order) give u | b without C's random block alone: with
// (b*, u*) ~ N(0, s2 C^-1) drawn through the factor (U^-1 z) and
// x(e) = C^-1 [K e; 0], K = ((C^-1)_bb)^-1 over the kept fixed columns,
//   u = u-hat + x_u(b - b-hat - b*) + u*,
// as x_u(e) is the regression of u on b (Sigma_ub Sigma_bb^-1 e) and
// u* - x_u(b*) is independent of b* with the conditional covariance.
void Sampler::sparse_parts() {
  RmlFit& fit = *f;
  const int q = s->nRandomCols, P = s->xPackedSize;
  // The equations' C^-1 block of the fixed effects (xvyCross, as the
  // evaluation left it) is on the fit's scale, as is the factor: the draws
  // take the residual variance as fixed_solution does.
  const double resid = s->profileMode > 1 ? ps.theta[static_cast<size_t>(this->q)] : 1.0;
  gamParts.assign(static_cast<size_t>(q + p) + 1, 0.0);
  for (int j = 0; j < q && j < static_cast<int>(fit.randomSolution.size()); ++j)
    gamParts[static_cast<size_t>(j)] = fit.randomSolution[static_cast<size_t>(j)];
  for (int i = 0; i < p; ++i) gamParts[static_cast<size_t>(q + i)] = fit.beta[static_cast<size_t>(i)];
  gamParts[static_cast<size_t>(q + p)] = std::sqrt(std::max(resid, 0.0));
  // K: the inverse of (C^-1)_bb on the kept columns (zero rows elsewhere).
  const std::vector<char>& kept = rml_x_kept(s);
  std::vector<int> K;
  for (int i = 0; i < p; ++i)
    if (kept[static_cast<size_t>(i)] == '1') K.push_back(i);
  const int k = static_cast<int>(K.size());
  std::vector<double> a(static_cast<size_t>(k) * (k + 1) / 2);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      a[static_cast<size_t>(pk(i, j))] = fit.xvyCross[static_cast<size_t>(pk(K[static_cast<size_t>(i)], K[static_cast<size_t>(j)]))];
  if (k > 0) {
    std::vector<double> scale(static_cast<size_t>(k)), work(2 * static_cast<size_t>(k) + 2);
    std::vector<char> status(static_cast<size_t>(k) + 1);
    zsweepr(a.data(), 0, k - 1, k, status.data(), scale.data(), work.data(), 1e-12, nullptr, "zd0");
  }
  gamFactor.assign(static_cast<size_t>(P + s->sparseFactorLen), 0.0);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      gamFactor[static_cast<size_t>(pk(K[static_cast<size_t>(i)], K[static_cast<size_t>(j)]))] = a[static_cast<size_t>(pk(i, j))];
  std::copy(s->sparseFactor, s->sparseFactor + s->sparseFactorLen, gamFactor.begin() + P);
}

void Sampler::draw_gam_sparse(const double* b, double* out) {
  const int q = s->nRandomCols, n = s->fullMmeOrder, P = s->xPackedSize;
  const double* parts = curGamParts.data();
  const double* K = curGamFactor.data();
  const double* F = curGamFactor.data() + P;
  const double m = parts[q + p];
  // (b*, u*) = m U^-1 z in the elimination order (y's entry 0), then by column.
  std::vector<double> z(static_cast<size_t>(n), 0.0), star(static_cast<size_t>(n)), x(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n - 1; ++i) z[static_cast<size_t>(i)] = zrannor(seed);
  zslumui(n, nullptr, s->sparseFactorIndex, F, z.data());
  for (int i = 0; i < n; ++i) star[static_cast<size_t>(i)] = m * z[static_cast<size_t>(s->sparseIperm[i])];
  // e = b - b-hat - b*, then x = C^-1 [K e; 0] through the factor.
  std::vector<double> e(static_cast<size_t>(p));
  for (int i = 0; i < p; ++i) e[static_cast<size_t>(i)] = b[i] - parts[q + i] - star[static_cast<size_t>(i)];
  for (int i = 0; i < p; ++i) {
    double v = 0;
    for (int j = 0; j < p; ++j) v += K[pk(i, j)] * e[static_cast<size_t>(j)];
    x[static_cast<size_t>(s->sparseIperm[i])] = v;
  }
  zslumli(n, nullptr, s->sparseFactorIndex, F, x.data());
  x[static_cast<size_t>(n - 1)] = 0;
  zslumui(n, nullptr, s->sparseFactorIndex, F, x.data());
  for (int j = 0; j < q; ++j)
    out[j] = parts[j] + x[static_cast<size_t>(s->sparseIperm[p + j])] + star[static_cast<size_t>(p + j)];
}

// u = G Z'V^-1 (y - X b) + L_H z per subject.
void Sampler::draw_gam(const double* b, double* out) {
  if (s->sparse) {
    draw_gam_sparse(b, out);
    return;
  }
  const int q = s->nRandomCols, N = s->nSubjects;
  std::vector<double> z(static_cast<size_t>(q));
  for (int i = 0; i < N; ++i) {
    const double* parts = curGamParts.data() + static_cast<size_t>(i) * q * (1 + p);
    const double* L = curGamFactor.data() + static_cast<size_t>(i) * q * (q + 1) / 2;
    for (double& v : z) v = zrannor(seed);
    for (int a = 0; a < q; ++a) {
      double u = parts[static_cast<size_t>(a) * (1 + p)];
      for (int k = 0; k < p; ++k) u -= parts[static_cast<size_t>(a) * (1 + p) + 1 + k] * b[k];
      for (int e = 0; e <= a; ++e) u += L[pk(a, e)] * z[static_cast<size_t>(e)];
      out[static_cast<size_t>(i) * q + a] = u;
    }
  }
}

// Each BY group writes through a list of its own columns: a column an
// earlier group made is written again by its name, one this group adds
// (more covariance parameters or fixed effects) joins the data set with the
// earlier groups' rows missing in it, and one this group lacks is missing in
// its rows.
void Sampler::open_out() {
  RmlPriorRun* run = s->priorRun;
  if (run->outVars != nullptr) {
    xvputt(run->outVars);
    run->outVars = nullptr;
  }
  run->outBeta = writeBeta ? p : 0;
  run->outExtras = gamCount;
  for (int kind = 0; kind < kKeptKinds; ++kind)
    run->outExtras += p > 0 ? static_cast<int>(f->priorKept[kind].size()) : 0;
  const int width = n + run->outBeta + run->outExtras;
  run->row.assign(static_cast<size_t>(width) + 4, 0.0);
  void* vars = nullptr;
  if (xvputi(o.out, s->byCount + width + 4, 32, &vars) != 0 || vars == nullptr) {
    xpmlog(337, 670);
    return;
  }
  if (s->byCount > 0 && s->byVars != nullptr) xvputcv(vars, s->dataSet->ds, s->byVars, s->byCount, 0);
  auto define = [&](const std::string& name, double* cell) {
    HostVarDescriptor desc;
    xvnamei(&desc);
    desc.name = name.c_str();
    desc.name_length = static_cast<int16_t>(name.size());
    desc.type = 1;
    desc.length = 8;
    xvputd(vars, &desc, 0, cell, 0, 0, 0);
  };
  size_t cell = 0;
  for (int i = 0; i < n; ++i) define("covp" + std::to_string(i + 1), &run->row[cell++]);
  for (int i = 0; i < run->outBeta; ++i) define("beta" + std::to_string(i + 1), &run->row[cell++]);
  for (int i = 0; i < gamCount; ++i) define("gam" + std::to_string(i + 1), &run->row[cell++]);
  for (int kind = 0; kind < kKeptKinds && p > 0; ++kind)
    for (size_t i = 0; i < f->priorKept[kind].size(); ++i) define(kKeptNames[kind] + std::to_string(i + 1), &run->row[cell++]);
  const size_t e = static_cast<size_t>(width);
  define("logf", &run->row[e]);
  if (o.alg != kRwChain) {
    define("logg", &run->row[e + 1]);
    define("logratio", &run->row[e + 2]);
  }
  define("sample", &run->row[e + 3]);
  xvpute(vars);
  run->outVars = vars;
}

void Sampler::write_row(double lf, double lg, double r, int64_t sampleNo) {
  RmlPriorRun* run = s->priorRun;
  if (run->outVars == nullptr) return;
  const double miss = qor_missing_value('.');
  const int mb = run->outBeta, extras = run->outExtras;
  std::copy(ps.theta.begin(), ps.theta.begin() + n, run->row.begin());
  if (mb + extras > 0) {
    std::vector<double> b(static_cast<size_t>(p), miss);
    const bool drawn = !curMean.empty();
    if (drawn) draw_beta(curMean, curFactor, b.data());
    // The fit's b is that of the responses less the data pass's shift: the
    // intercept (or the columns that stand for it) takes it back in the
    // draws written (and below, once the random effects are drawn given b,
    // in the statistics formed from them).
    std::vector<double> shift(static_cast<size_t>(p), 0.0);
    if (drawn)
      for (int i = 0; i < p; ++i) shift[static_cast<size_t>(i)] = rml_column_shift(s, i);
    // The draws are of the fit's columns: written as those of the columns
    // as given (remla/rmlcentre.h).
    std::vector<double> given(b);
    for (int i = 0; i < p; ++i) given[static_cast<size_t>(i)] += shift[static_cast<size_t>(i)];
    if (drawn && f->centring.active()) f->centring.to_given_beta(given.data());
    for (int i = 0; i < mb; ++i) run->row[static_cast<size_t>(n + i)] = i < p ? given[static_cast<size_t>(i)] : miss;
    const size_t nDraws = static_cast<size_t>(extras - gamCount);
    std::vector<double> draws(nDraws, miss);
    // The random effects of this row: for the gam columns and the random
    // parts of the kept statistics alike.
    const int uCount = s->nSubjects * s->nRandomCols;
    std::vector<double> u(static_cast<size_t>(std::max(uCount, gamCount)), miss);
    const bool haveU = drawn && draws_random() && !curGamParts.empty();
    if (haveU) draw_gam(b.data(), u.data());
    for (int i = 0; i < p; ++i) b[static_cast<size_t>(i)] += shift[static_cast<size_t>(i)];
    if (drawn && nDraws > 0) draw_extras(b.data(), haveU ? u.data() : nullptr, draws.data());
    const auto cell = run->row.begin() + n + mb;
    std::copy(u.begin(), u.begin() + gamCount, cell);
    std::copy(draws.begin(), draws.end(), cell + gamCount);
  }
  const size_t e = static_cast<size_t>(n + mb + extras);
  run->row[e] = lf;
  run->row[e + 1] = o.alg == kRwChain ? miss : lg;
  run->row[e + 2] = o.alg == kRwChain ? miss : r;
  run->row[e + 3] = static_cast<double>(sampleNo);
  const int rc = xyvput(run->outVars, 0);
  if (rc != 0) {
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(o.out);
    xofprc(&rq, rc, 4);
  }
}

// The mean and Cholesky factor of the fixed effects' conditional posterior
// at the last evaluated point: C = sigma^2 (X'V^-1X)^- and b = C X'V^-1y on
// the fit's scale, combined with the MDATA= prior when given.
bool Sampler::fixed_solution() {
  if (ps.fixedSwept.empty()) return false;
  const std::vector<double>& a = ps.fixedSwept;
  const double scale = s->profileMode > 1 ? ps.theta[static_cast<size_t>(q)] : 1.0;
  betaMean.assign(static_cast<size_t>(p), 0.0);
  betaFactor.assign(static_cast<size_t>(p) * (p + 1) / 2, 0.0);
  for (int i = 0; i < p; ++i) {
    betaMean[static_cast<size_t>(i)] = a[pk(p, i)];
    for (int j = 0; j <= i; ++j) betaFactor[pk(i, j)] = a[pk(i, j)] * scale;
  }
  if (!mdataInfo.empty()) {
    // Information form of the data's part (aliased columns stay 0), plus
    // the prior's, swept again.
    std::vector<double> m(static_cast<size_t>(p + 1) * (p + 2) / 2, 0.0), work(static_cast<size_t>(p) + 1),
        diag(static_cast<size_t>(p) + 1);
    std::vector<char> status(static_cast<size_t>(p) + 1, '0');
    for (int i = 0; i < p; ++i) {
      for (int j = 0; j <= i; ++j) m[pk(i, j)] = betaFactor[pk(i, j)];
      m[pk(p, i)] = betaMean[static_cast<size_t>(i)];
    }
    rmlswp(m.data(), 0, p, p + 1, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
    // The sweep back leaves the information form [C^-1, C^-1 b].
    m[pk(p, p)] = 0;
    for (size_t k = 0; k < m.size(); ++k) m[k] += mdataInfo[k];
    std::fill(status.begin(), status.end(), '0');
    rmlswp(m.data(), 0, p, p + 1, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
    for (int i = 0; i < p; ++i) {
      betaMean[static_cast<size_t>(i)] = m[pk(p, i)];
      for (int j = 0; j <= i; ++j) betaFactor[pk(i, j)] = m[pk(i, j)];
    }
  }
  for (int i = 0; i < p; ++i) {
    const double d = std::fabs(betaFactor[pk(i, i)]), t = d != 0 ? s->cholTol * d : s->cholTol;
    zchol(i, betaFactor.data(), t);
  }
  return true;
}

void Sampler::draw_beta(const std::vector<double>& mean, const std::vector<double>& factor, double* out) {
  std::vector<double> z(static_cast<size_t>(p));
  for (double& v : z) v = zrannor(seed);
  for (int i = 0; i < p; ++i) {
    double sum = 0;
    for (int j = 0; j <= i; ++j) sum += factor[pk(i, j)] * z[static_cast<size_t>(j)];
    out[i] = mean[static_cast<size_t>(i)] + sum;
  }
}

// Draws the component's part of x into out.
double Sampler::draw_component(const DensityComponent& c, double* out) {
  const double* p = c.parms.data();
  const int d = c.dim;
  switch (c.kind) {
    case 1:
      if (!c.fixed.empty() && c.fixed[0]) {
        out[0] = ps.thetaHat[static_cast<size_t>(c.first)];
      } else {
        out[0] = p[1] / zrangam(seed, p[0], &gamma);
      }
      break;
    case 2:
    case 3: {
      std::vector<double> z(static_cast<size_t>(d));
      for (double& v : z) v = zrannor(seed);
      double scale = 1;
      if (c.kind == 3) {
        const double nu = p[c.nParms - 1];
        scale = std::sqrt(nu / (2 * zrangam(seed, nu / 2, &gamma)));
      }
      for (int i = 0; i < d; ++i) {
        double sum = 0;
        for (int j = 0; j <= i; ++j) sum += c.factor[pk(i, j)] * z[static_cast<size_t>(j)];
        out[i] = p[i] + scale * sum;
      }
      break;
    }
    case 4: {
      // W = A A' with the Bartlett factor A; W := F' W F; the draw is W^-1.
      std::vector<double> A(static_cast<size_t>(d) * (d + 1) / 2, 0.0);
      for (int r = 0; r < d; ++r) {
        for (int j = 0; j < r; ++j) A[pk(r, j)] = zrannor(seed);
        A[pk(r, r)] = std::sqrt(2 * zrangam(seed, (p[0] - r) / 2, &gamma));
      }
      std::vector<double> W(A.size(), 0.0), FW(static_cast<size_t>(d) * d, 0.0), out2(A.size()), inv;
      for (int i = 0; i < d; ++i)
        for (int j = 0; j <= i; ++j) {
          double sum = 0;
          for (int k = 0; k <= j; ++k) sum += A[pk(i, k)] * A[pk(j, k)];
          W[pk(i, j)] = sum;
        }
      // F = L^-1 (lower): F' W F.
      const double* F = c.factor.data();
      for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
          double sum = 0;
          for (int k = i; k < d; ++k) sum += F[pk(k, i)] * W[pk(k, j)];
          FW[static_cast<size_t>(i) * d + j] = sum;
        }
      for (int i = 0; i < d; ++i)
        for (int j = 0; j <= i; ++j) {
          double sum = 0;
          for (int k = j; k < d; ++k) sum += FW[static_cast<size_t>(i) * d + k] * F[pk(k, j)];
          out2[pk(i, j)] = sum;
        }
      double logDet = 0;
      if (!InvertPacked(out2.data(), d, s->sweepTol, inv, &logDet)) inv.assign(out2.size(), std::nan(""));
      for (size_t k = 0; k < inv.size(); ++k) out[k] = inv[k];
      break;
    }
    default:
      break;
  }
  return 0;
}

void Sampler::sample() {
  if (notes) xpmlog(337, 532);
  open_out();
  // The OUT= rows stay in memory until the step ends: a sample that cannot
  // fit in the memory left (MEMSIZE=) is cut to what does.
  if (s->priorRun->outVars != nullptr) {
    const double rowBytes = 8.0 * static_cast<double>(s->priorRun->row.size() + static_cast<size_t>(s->byCount));
    const double left = xmpools();
    if (static_cast<double>(o.nSample) * rowBytes > left) {
      const int64_t fits = static_cast<int64_t>(std::floor(left / rowBytes));
      xpmlog(337, 544, static_cast<double>(o.nSample), static_cast<double>(o.nSample) * rowBytes, left,
             static_cast<double>(fits));
      o.nSample = fits;
    }
  }
  int64_t tries = 0, inBounds = 0, samples = 0, stays = 0;
  std::vector<double> current = ps.thetaHat;
  double curF = 0, curG = 0, curR = 0;
  bool haveCurrent = false;
  const bool chain = o.alg == kIndChain || o.alg == kRwChain;
  // A residual variance below its floor in the response's units is out.
  const double positivity = rml_sigma2_floor(s);
  const bool hasResidual = s->profileMode >= 1;
  bool stopped = false;
  while (samples < o.nSample) {
    ++tries;
    if (static_cast<double>(tries) > 100.0 * static_cast<double>(o.acceptMin)) {
      const double rate = static_cast<double>(inBounds) / tries;
      // A rate of 0 stops too: with ACCEPTLOW=0 nothing would end the loop.
      if (rate < o.acceptLow || inBounds == 0) {
        stopped = true;
        break;
      }
    }
    // The candidate.
    for (const DensityComponent& c : ps.base) draw_component(c, ps.x.data() + c.first);
    if (o.alg == kRwChain) {
      // The draw is a step from the current point.
      const std::vector<double> step = ps.x;
      ps.theta = current;
      ToX(&ps);
      for (int i = 0; i < n; ++i) ps.x[static_cast<size_t>(i)] += step[static_cast<size_t>(i)];
    }
    ToTheta(&ps);
    bool in = true;
    if (hasResidual && ps.theta[static_cast<size_t>(ps.last)] < positivity) in = false;
    if (in && !InBounds(&ps, hasResidual ? ps.last : n)) in = false;
    if (!in && !(o.alg == kRwChain && haveCurrent)) continue;
    if (in) ++inBounds;
    // The acceptance rate.
    const bool judge = o.alg == kRejSamp ? inBounds > o.acceptMin : inBounds > o.acceptMin && samples > o.acceptMin;
    if (judge) {
      const double rate = chain ? static_cast<double>(samples - stays) / std::max<int64_t>(samples, 1)
                                : static_cast<double>(samples) / inBounds;
      if (rate < o.acceptLow || rate <= 0) {
        stopped = true;
        break;
      }
    }
    double lf = kLogFloor, lg = 0, r = 0;
    bool haveBeta = false;
    if (in) {
      ToX(&ps);
      const double post = Posterior(&ps);
      lf = post < DBL_MAX ? -post / 2 : kLogFloor;
      haveBeta = p > 0 && post < DBL_MAX && fixed_solution();
      if (haveBeta && draws_random()) {
        if (s->sparse)
          sparse_parts();
        else
          random_parts();
      }
      if (haveBeta && !chain) {
        curMean = betaMean;
        curFactor = betaFactor;
        curGamParts = gamParts;
        curGamFactor = gamFactor;
      }
      if (o.alg != kRwChain) {
        lg = Density(&ps, 1);
        r = lf - lg;
      }
    }
    const double u = zranuni(seed);
    bool output = true;
    if (o.alg == kRejSamp) {
      output = std::log(u) <= r - bound;
    } else if (chain) {
      bool take = !haveCurrent;
      if (!take && in) {
        const double delta = o.alg == kIndChain ? r - curR : lf - curF;
        take = delta >= 0 || std::log(u) <= delta;
      }
      if (take) {
        if (haveBeta) {
          curMean = betaMean;
          curFactor = betaFactor;
          curGamParts = gamParts;
          curGamFactor = gamFactor;
        }
        current = ps.theta;
        curF = lf;
        curG = lg;
        curR = r;
        haveCurrent = true;
      } else {
        ps.theta = current;
        lf = curF;
        lg = curG;
        r = curR;
        ++stays;
      }
    }
    if (!output) continue;
    // A candidate above the bound is written: where sampling goes on with
    // the bound raised (NORESTART, or past the restarts) it is a sample of
    // its own (its number had been the next sample's too); before a
    // restart, which counts again from 0, it is not counted.
    const bool above = o.alg == kRejSamp && r > bound;
    const bool raise = above && (o.noRestart || restarts >= kMaxRestarts);
    const bool counted = !above || raise;
    if (counted) ++samples;
    if (notes && noteEvery > 0 && counted && samples % noteEvery == 0) xpmlog(337, 514, static_cast<double>(samples));
    const int64_t number = counted ? samples : samples + 1;
    write_row(lf, lg, r, number);
    if (above) {
      xpmlog(337, 540, bound, static_cast<double>(number));
      if (raise) {
        // Each restart searches the bound again from the offending point;
        // past kMaxRestarts the bound is raised instead, so that sampling
        // ends even where the search keeps finding a bound too low.
        if (!o.noRestart && restarts == kMaxRestarts) xpmlog(337, 543, kMaxRestarts);
        if (!o.noRestart) ++restarts;
        bound = r + o.fuzz;
        xpmlog(337, 541, bound);
      } else {
        xpmlog(337, 542);
        ++restarts;
        bound_search(true);
        tries = inBounds = samples = 0;
      }
    }
  }
  if (stopped) xpmlog(337, 550);
  if (o.alg != kImpSamp) {
    const double miss = qor_missing_value('.');
    double boundary = tries > 0 ? static_cast<double>(inBounds) / tries : miss;
    double sampling = miss;
    if (o.alg == kRejSamp) sampling = inBounds > 0 ? static_cast<double>(samples) / inBounds : miss;
    else sampling = samples > 0 ? static_cast<double>(samples - stays) / samples : miss;
    table_begin(s, "AccRates", 660);
    double_column(s, "Boundary", 663, &boundary);
    double_column(s, "Sampling", 661, &sampling);
    table_open(s, "Zoru.Remla.AccRates");
    table_row(s);
    table_close(s);
  }
}

}  // namespace

int rmlpost(RmlState* s) {
  if (s->fit == nullptr || !s->fitUsable) return 0;
  RmlFit& f = *s->fit;
  const int q = s->nCovParms;
  const int n = s->profileMode >= 2 ? q + 1 : q;
  if (n == 0) return 0;
  for (int b = 0; b < s->blockCount; ++b)
    if (s->covBlocks[b].type != kCovVC && s->covBlocks[b].type != kCovUN) {
      xpmlog(337, 501);
      return 0;
    }
  const bool profiled = s->profileMode >= 2;
  const double sigma2Hat = profiled ? s->sigma2 : (s->profileMode == 1 ? f.theta[static_cast<size_t>(q - 1)] : 1.0);
  if (s->profileMode != 0 && sigma2Hat < rml_sigma2_floor(s)) {
    xpmlog(337, 505);
    return 0;
  }
  ParsedStatement* st = nullptr;
  rmlfst("PRIOR", &st);
  Sampler sm;
  sm.s = s;
  sm.o = read_options(st);
  sm.f = &f;
  Options& o = sm.o;
  PriorState& ps = sm.ps;
  sm.n = n;
  sm.q = q;
  sm.sigma2Hat = sigma2Hat;
  sm.seed = &s->priorSeed;
  // The generator stays at 0 from a seed of 0 (or of 2^31 - 1): such a seed
  // is replaced by one from the clock, shown in the Posterior table.
  if (s->priorSeed == 0 || s->priorSeed == 2147483647)
    s->priorSeed = static_cast<int32_t>(std::fmod(wzdttme(), 2147483646.0)) + 1;
  if (o.nSearch <= 1) {
    xpmlog(337, 530);
    xexit(kExitSetup, 0);
  }
  if (o.alg == kIndChain && n == 1) o.alg = kImpSamp;
  if (s->priorRun == nullptr) {
    static RmlPriorRun run;
    run = RmlPriorRun{};
    s->priorRun = &run;
  }

  // The copied BY variables take their values from the input's current
  // observation: make the group's last observation current again (the
  // observation before the next group's first, or the data set's last).
  if (s->byCount > 0 && s->dataSet != nullptr) {
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(s->dataSet->ds);
    rq.code = kDsNext;
    int32_t lastObs = 0;
    if (xoget(&rq) == 0 && rq.present) {
      lastObs = rq.position - 1;
    } else {
      xoinfo(s->dataSet->ds, kDsItemNobs, &lastObs);
    }
    if (lastObs >= 1) {
      rq.code = kDsPosition;
      rq.position = lastObs;
      if (xopnt(&rq) == 0) {
        rq.code = kDsNext;
        xoget(&rq);
      }
    }
  }

  ps.state = s;
  ps.priorKind = o.kind;
  ps.nParm = n;
  ps.last = n - 1;
  ps.nSearch = o.nSearch;
  ps.printSearch = o.psearch ? 1 : 0;
  ps.printIterations = o.popt;
  ps.clamp = std::exp(236.59423763113) / (static_cast<double>(n) * n);
  ps.convergence = 1e-6;
  ps.scaleKind.assign(static_cast<size_t>(n), 0);
  ps.held.assign(static_cast<size_t>(n), 0);
  ps.lower.assign(static_cast<size_t>(n), -DBL_MAX);
  ps.upper.assign(static_cast<size_t>(n), DBL_MAX);
  ps.thetaHat.assign(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    double v = f.theta[k];
    if (profiled && i < q) {
      ps.scaleKind[k] = f.parmScaleCode[k];
      if (ps.scaleKind[k] == 1) v *= sigma2Hat;
      else if (ps.scaleKind[k] == 2) v *= std::sqrt(sigma2Hat);
    }
    if (profiled && i == q) v = sigma2Hat;
    ps.thetaHat[k] = v;
    ps.lower[k] = f.lowerBound[k];
    ps.upper[k] = f.upperBound[k];
    ps.held[k] = s->anyHeld && f.heldFlags[k] ? 1 : 0;
  }
  if (s->profileMode >= 1) ps.lower[static_cast<size_t>(n - 1)] = rml_sigma2_floor(s);
  // The size of each parameter in the data's units: the residual variance
  // for a variance, its root for a parameter in the units of a standard
  // deviation, 1 for the others (a correlation, a ratio). Floors and starts
  // near 0 are taken relative to it, so that the sample does not depend on
  // the response's units.
  {
    const double v = profiled || s->profileMode == 1 ? sigma2Hat : rml_variance_scale(s);
    ps.size.assign(static_cast<size_t>(n), 1.0);
    for (int i = 0; i < n; ++i) {
      const int code = i < q ? f.parmScaleCode[static_cast<size_t>(i)] : 1;
      ps.size[static_cast<size_t>(i)] = code == 1 ? v : (code == 2 ? std::sqrt(v) : 1.0);
    }
  }
  for (int i = 0; i < n; ++i)
    if (ps.held[static_cast<size_t>(i)]) ps.lower[static_cast<size_t>(i)] = ps.upper[static_cast<size_t>(i)] = ps.thetaHat[static_cast<size_t>(i)];
  ps.theta = ps.thetaHat;
  ps.x.assign(static_cast<size_t>(n), 0.0);

  sm.notes = s->logNote || o.logNote > 0;
  const uint16_t keepLogNote = s->logNote;
  s->logNote = 0;
  if (sm.notes) {
    xpmlog(337, 513);
    sm.noteEvery = o.logNote > 0 ? std::max<int64_t>(1, count_option(o.logNote)) : (o.alg == kRejSamp || o.alg == kImpSamp ? 1000 : 100);
  }
  sm.posterior_table();
  if (ps.priorKind == 3) {
    const int width = ReadDen(&ps, o.data, 0);
    AllocDen(&ps, 0);
    CalcDen(&ps, 0, nullptr, s->cholTol);
    sm.density_table(0, width);
  }
  if (o.ptdata != nullptr) {
    ReadData(&ps, o.ptdata, "PTDATA=", n, ps.priorTrans);
    ps.priorPoint.assign(static_cast<size_t>(n), 0.0);
  }

  // The fit machinery evaluates the objective at given parameters, the
  // residual variance carried as an ordinary parameter, quietly.
  const int keepProfile = s->profileMode, keepFinal = s->finalPass, keepItPrint = s->itPrint;
  const uint16_t keepPlik = s->plik, keepPder = s->pder, keepDebug = s->debugTrace;
  if (s->profileMode == 2) s->profileMode = 3;
  s->finalPass = 0;
  s->itPrint = 0;
  s->plik = s->pder = s->debugTrace = 0;
  s->inPriorSampling = 1;
  auto restore = [&]() {
    ps.theta = ps.thetaHat;
    for (int i = 0; i < n; ++i) {
      double v = ps.thetaHat[static_cast<size_t>(i)];
      if (profiled && i < q) {
        if (ps.scaleKind[static_cast<size_t>(i)] == 1) v /= sigma2Hat;
        else if (ps.scaleKind[static_cast<size_t>(i)] == 2) v /= std::sqrt(sigma2Hat);
      }
      f.theta[static_cast<size_t>(i)] = v;
    }
    s->sigma2 = sigma2Hat;
    s->profileMode = keepProfile;
    s->finalPass = keepFinal;
    s->itPrint = keepItPrint;
    s->plik = keepPlik;
    s->pder = keepPder;
    s->debugTrace = keepDebug;
    s->logNote = keepLogNote;
    s->inPriorSampling = 0;
  };

  // The log determinant of the information at the estimates: the Jeffreys
  // prior is 1 there.
  if (ps.priorKind == 1) {
    ps.infoLogDet = 0;
    const double fHat = Posterior(&ps);
    ps.theta = ps.thetaHat;
    const double fPlain = [&]() {
      const int k = ps.priorKind;
      ps.priorKind = 2;
      const double v = Posterior(&ps);
      ps.priorKind = k;
      return v;
    }();
    if (fHat < DBL_MAX && fPlain < DBL_MAX) ps.infoLogDet = fPlain - fHat;
  }

  // The base components (fitted after the transformation).
  int baseWidth = 0;
  if (o.bdata != nullptr) {
    baseWidth = ReadDen(&ps, o.bdata, 1);
    AllocDen(&ps, 1);
  } else {
    sm.build_base();
  }
  if (!sm.transformation()) {
    restore();
    xpmlog(337, 504);
    xexit(kExitSetup, 0);
  }
  // The base density.
  std::vector<double> thetaMode = ps.thetaHat;
  for (int i = 0; i < ps.last; ++i)
    if (thetaMode[static_cast<size_t>(i)] < ps.lower[static_cast<size_t>(i)] + 1e-8 * ps.size[static_cast<size_t>(i)])
      thetaMode[static_cast<size_t>(i)] = sigma2Hat;
  ps.theta = thetaMode;
  ToX(&ps);
  ps.mode = ps.x;
  ps.searchLow.resize(static_cast<size_t>(n));
  ps.searchHigh.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ps.searchLow[static_cast<size_t>(i)] = ps.mode[static_cast<size_t>(i)] / o.sFactor;
    ps.searchHigh[static_cast<size_t>(i)] = ps.mode[static_cast<size_t>(i)] * o.sFactor;
  }
  ps.theta = ps.thetaHat;
  ToX(&ps);
  if (o.alg == kRejSamp && !o.logRBoundGiven && !o.startMode) ps.collectStarts = 1;
  if (ps.printSearch) {
    ps.searchCells.assign(static_cast<size_t>(n) + 2, 0.0);
    table_begin(s, "Search", 580);
    double_column(s, "Parm", 581, &ps.searchCells[0]);
    for (int i = 0; i < n; ++i)
      double_column_titled(s, ("TCovP" + std::to_string(i + 1)).c_str(), message_text(582) + " " + std::to_string(i + 1),
                           &ps.searchCells[static_cast<size_t>(i) + 1]);
    double_column(s, "LogPost", 583, &ps.searchCells[static_cast<size_t>(n) + 1]);
    table_open(s, "Zoru.Remla.Search");
  }
  const int nObs = f.nStar;
  double logDet = 0;
  for (DensityComponent& c : ps.base) {
    if (o.bdata != nullptr) break;
    if (c.kind == 1 && n == 1) {
      double a = nObs / 2.0 - 1, b = nObs * sigma2Hat / 2;
      if (ps.priorKind == 1) a += 1;
      if (ps.priorKind == 3 && !ps.prior.empty() && ps.prior[0].kind == 1) {
        a += ps.prior[0].parms[0] + 1;
        b += ps.prior[0].parms[1];
      }
      c.parms[0] = a;
      c.parms[1] = b;
    } else if (c.kind == 1 || c.kind == 4) {
      EstIGW(&ps, &c, 0);
    } else if (c.kind == 3) {
      // The random walk: the asymptotic covariance of the estimates (twice
      // the inverse of the natural-scale Hessian) scaled by 5.76 SCALE^2 / n.
      // W is found in the parameters' units of their size, where its test
      // does not depend on the data's units, and then carried back.
      std::vector<double> W;
      ps.theta = ps.thetaHat;
      if (HessianAt(&ps, W, true) && InvertPacked(std::vector<double>(W).data(), n, s->sweepTol, W, &logDet)) {
        for (double& v : W) v *= 2;
      } else {
        W.clear();
      }
      std::vector<double> cov(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
      for (int j = 0; j < n; ++j) {
        if (W.empty() || W[pk(j, j)] < s->sweepTol) {
          EstIGW(&ps, &c, j);
          cov[pk(j, j)] = ps.varianceEstimate;
        } else {
          for (int i = 0; i <= j; ++i) cov[pk(j, i)] = W[pk(j, i)] * ps.size[static_cast<size_t>(i)] * ps.size[static_cast<size_t>(j)];
        }
      }
      for (double& v : cov) v *= 5.76 * o.scale * o.scale / n;
      for (int i = 0; i < n; ++i) c.parms[static_cast<size_t>(i)] = 0;
      std::copy(cov.begin(), cov.end(), c.parms.begin() + n);
      c.parms.back() = 4;
    }
  }
  if (ps.printSearch) {
    table_close(s);
    if (ps.searchRows == 0) xpmlog(337, 531);
  }
  CalcDen(&ps, 1, o.divisors.empty() ? nullptr : &o.divisors, s->cholTol);
  sm.density_table(1, baseWidth);
  if (o.ptrans) sm.trans_table();
  // The densities over the grids.
  RmlPriorRun* run = s->priorRun;
  for (int t = 0; t < 2; ++t) {
    const int valuesSlot = t == 0 ? kPriorGrid : kPriorGridT, endsSlot = t == 0 ? kPriorGridEnds : kPriorGridTEnds;
    const int lists = count(st, endsSlot);
    if (lists == 0) continue;
    GridOutput& out = t == 0 ? run->grid : run->gridT;
    out.ds = t == 0 ? o.outg : o.outgt;
    // A grid without its data set has nowhere to go.
    if (out.ds == nullptr) continue;
    GridIt(&ps, lists, list<int16_t>(st, endsSlot), list<double>(st, valuesSlot), &out, t, sm.notes);
  }

  if (o.alg == kRejSamp) {
    // The start of the bound search.
    ps.theta = ps.thetaHat;
    if (!o.start.empty()) {
      for (int i = 0; i < n; ++i)
        ps.theta[static_cast<size_t>(i)] =
            i < static_cast<int>(o.start.size()) && !qor_is_missing(o.start[static_cast<size_t>(i)]) ? o.start[static_cast<size_t>(i)]
                                                                                                  : 0.01 * ps.size[static_cast<size_t>(i)];
    } else if (ps.collectStarts && !ps.startLogPost.empty()) {
      double best = -DBL_MAX;
      for (size_t k = 0; k < ps.startLogPost.size(); ++k) {
        ps.x.assign(ps.startPoints.begin() + static_cast<long>(k * n), ps.startPoints.begin() + static_cast<long>((k + 1) * n));
        ToTheta(&ps);
        bool skip = false;
        for (int i = 0; i < n; ++i)
          skip = skip || (ps.held[static_cast<size_t>(i)] && ps.theta[static_cast<size_t>(i)] != ps.thetaHat[static_cast<size_t>(i)]);
        if (skip || ps.startLogPost[k] == -DBL_MAX) continue;
        const double lg = Density(&ps, 1), lr = ps.startLogPost[k] - lg;
        // Log ratios within rounding of the best so far are ties, and the
        // first point keeps them: where the base density fits the posterior
        // exactly the ratio is flat, and rounding alone (which changes with
        // the data's units) would pick the start.
        if (lr > best && (best == -DBL_MAX || lr - best > zreltol(1e-9, std::max(std::fabs(ps.startLogPost[k]), std::fabs(lg))))) {
          best = lr;
          thetaMode = ps.theta;
        }
      }
      ps.theta = best > -DBL_MAX ? thetaMode : ps.thetaHat;
    }
    if (o.start.empty())
      for (int i = 0; i < n; ++i) {
        double& v = ps.theta[static_cast<size_t>(i)];
        const double least = o.startMin >= 0 ? o.startMin : 0.01 * ps.size[static_cast<size_t>(i)];
        if (std::fabs(v) < least) v = least;
      }
    if (!o.logRBoundGiven) sm.bound_search(false);
    else sm.bound = o.logRBound;
  }
  if (o.out == nullptr) {
    xpmlog(337, 670);
    restore();
    return 0;
  }
  ps.theta = ps.thetaHat;
  // The fixed effects are drawn with MODEL SOLUTION or an MDATA= prior,
  // and for the kept tests, contrasts, estimates and LS-means.
  bool kept = false;
  for (const auto& list : f.priorKept) kept = kept || !list.empty();
  sm.writeBeta = s->solutionF || o.mdata != nullptr;
  // The random effects with RANDOM SOLUTION.
  const bool gam = s->solutionR && s->nRandomCols > 0 && s->nFixedCols > 0;
  if (gam) sm.gamCount = s->nSubjects * s->nRandomCols;
  for (const auto& list : f.priorKeptRandom)
    for (const std::vector<double>& rows : list) sm.randomKept = sm.randomKept || !rows.empty();
  sm.randomKept = sm.randomKept && s->nRandomCols > 0 && s->nFixedCols > 0;
  if (sm.writeBeta || gam || (kept && s->nFixedCols > 0)) {
    sm.p = s->nFixedCols;
    ps.keepFixed = true;
    if (o.mdata != nullptr) {
      ReadMData(&ps, o.mdata, sm.p, sm.mdataInfo);
      // The prior mean of the intercept (or of the columns that stand for
      // it) on the fit's responses, less the shift.
      for (int i = 0; i < sm.p; ++i) sm.mdataInfo[pk(sm.p, i)] -= rml_column_shift(s, i);
      // The prior of the columns as given taken to the fit's columns
      // (remla/rmlcentre.h): b~ = S^-1 b, C~ = S^-1 C S^-T.
      if (f.centring.active()) {
        std::vector<double> mean(static_cast<size_t>(sm.p));
        for (int i = 0; i < sm.p; ++i) mean[static_cast<size_t>(i)] = sm.mdataInfo[pk(sm.p, i)];
        f.centring.to_fit_beta(mean.data());
        for (int i = 0; i < sm.p; ++i) sm.mdataInfo[pk(sm.p, i)] = mean[static_cast<size_t>(i)];
        f.centring.to_fit_cov(sm.mdataInfo.data());
      }
      std::vector<double> work(static_cast<size_t>(sm.p) + 1), diag(static_cast<size_t>(sm.p) + 1);
      std::vector<char> status(static_cast<size_t>(sm.p) + 1, '0');
      rmlswp(sm.mdataInfo.data(), 0, sm.p, sm.p + 1, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
      sm.mdataInfo[pk(sm.p, sm.p)] = 0;
    }
  }
  if (sm.p > 0) sm.test_matrices();
  sm.sample();
  restore();
  return 0;
}

void rml_prior_keep(RmlState* s, int kind, const double* L, int nRows, const double* random, int randomWidth) {
  if (!s->priorRequested || s->fit == nullptr || kind < 0 || kind >= kKeptKinds) return;
  const size_t size = static_cast<size_t>(std::max(nRows, 0)) * static_cast<size_t>(std::max(s->nFixedCols, 0));
  s->fit->priorKept[kind].emplace_back(size > 0 ? L : nullptr, size > 0 ? L + size : nullptr);
  const size_t rsize = random != nullptr ? static_cast<size_t>(std::max(nRows, 0)) * static_cast<size_t>(std::max(randomWidth, 0)) : 0;
  s->fit->priorKeptRandom[kind].emplace_back(rsize > 0 ? random : nullptr, rsize > 0 ? random + rsize : nullptr);
}
