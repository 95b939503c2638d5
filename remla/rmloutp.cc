// The predicted-value data sets of the MODEL statement: OUTPM= (marginal
// predictions x'b) and OUTP= (conditional predictions x'b + z'u with the
// random-effect predictions of the observation's subject). Every input
// variable of the BY group's observations is copied, followed by Pred,
// StdErrPred, DF, Alpha, Lower, Upper and Resid, and with the MODEL options
// VCIRM and VCIY the residuals L^-1 (y - X b) and L^-1 y scaled by the
// Cholesky root L of the subject's V (on the data scale, over the rows used
// by the fit; missing elsewhere).
//
// The conditional predictions are formed subject by subject from the
// subject's rows (all of them, those with a missing response too) and its
// V = Z G Z' + R on the data scale, with o the observed and m the missing
// rows, e_o = y_o - X_o b and C the covariance of b:
//   u = G Z_o' V_oo^-1 e_o; for a row (x, z) the prediction error variance
//   z'(G - G Z_o'V_oo^-1 Z_o G) z + d'C d, d = x - X_o'V_oo^-1 Z_o G z;
// with a REPEATED SUBJECT= effect a row whose response is missing is
// predicted from the observed responses of its subject (kriging):
//   Pred = x'b + v_mo'V_oo^-1 e_o, variance v_mm - v_mo'a + d'C d with
//   a = V_oo^-1 v_mo, d = X_o'a - x;
// its variance includes its own residual variance. Without one, NEWOBS adds
// the residual variance to the variance of a row whose response is missing.
// Rows with a missing response take no part in the fit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlfit.h"
#include "remla/rmlinfint.h"
#include "remla/rmlstmt.h"

namespace {

using namespace rmlstmt;

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

enum Cell { kPred, kStdErrPred, kDf, kAlpha, kLower, kUpper, kResid, kVcirm, kVciy, kCells };

// Reads record `record` of a utility file of records of `doubles` values.
bool read_record(void* file, long record, double* buffer, int doubles) {
  const int bytes = 8 * doubles;
  if (xcpntd(file, static_cast<double>(record) * bytes) < 0) return false;
  return xcread(file, buffer, bytes) >= 0;
}

// Cholesky factor of the full n x n matrix a (row-major) in place, lower
// triangle; a pivot not above tol times its diagonal leaves a zero row.
void cholesky(std::vector<double>& a, int n, double tol) {
  for (int j = 0; j < n; ++j) {
    double d = a[static_cast<size_t>(j) * n + j];
    const double scale = std::fabs(d);
    for (int k = 0; k < j; ++k) d -= a[static_cast<size_t>(j) * n + k] * a[static_cast<size_t>(j) * n + k];
    const bool ok = d > tol * (scale > 0 ? scale : 1.0);
    const double root = ok ? std::sqrt(d) : 0.0;
    a[static_cast<size_t>(j) * n + j] = root;
    for (int i = j + 1; i < n; ++i) {
      double v = a[static_cast<size_t>(i) * n + j];
      for (int k = 0; k < j; ++k) v -= a[static_cast<size_t>(i) * n + k] * a[static_cast<size_t>(j) * n + k];
      a[static_cast<size_t>(i) * n + j] = ok ? v / root : 0.0;
    }
    for (int k = j + 1; k < n; ++k) a[static_cast<size_t>(j) * n + k] = 0.0;
  }
}

// x = A^-1 b for the factor L of A (zero rows of L give zeros).
std::vector<double> solve(const std::vector<double>& L, int n, std::vector<double> b) {
  for (int i = 0; i < n; ++i) {
    double v = b[static_cast<size_t>(i)];
    for (int k = 0; k < i; ++k) v -= L[static_cast<size_t>(i) * n + k] * b[static_cast<size_t>(k)];
    const double d = L[static_cast<size_t>(i) * n + i];
    b[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = b[static_cast<size_t>(i)];
    for (int k = i + 1; k < n; ++k) v -= L[static_cast<size_t>(k) * n + i] * b[static_cast<size_t>(k)];
    const double d = L[static_cast<size_t>(i) * n + i];
    b[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
  }
  return b;
}

double quad(const std::vector<double>& C, const std::vector<double>& d) {
  const size_t p = d.size();
  double v = 0;
  for (size_t i = 0; i < p; ++i) {
    if (d[i] == 0) continue;
    for (size_t j = 0; j < p; ++j) v += d[i] * C[static_cast<size_t>(pk(static_cast<long>(i), static_cast<long>(j)))] * d[j];
  }
  return v;
}

// The conditional predictions and their variances of every record of the
// group (missing for excluded records and where nothing can be computed).
// With `scaled`, also the observed rows' elements of L^-1 (y - X b) and
// L^-1 y, L the Cholesky root of the subject's V over its observed rows.
void conditional(RmlState* s, const Inference& in, bool newObs, bool scaled, std::vector<double>& pred,
                 std::vector<double>& var, std::vector<double>& vcirm, std::vector<double>& vciy) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, N = s->observationCount;
  const double miss = qor_missing_value('.');
  pred.assign(static_cast<size_t>(N), miss);
  var.assign(static_cast<size_t>(N), miss);
  vcirm.assign(static_cast<size_t>(N), miss);
  vciy.assign(static_cast<size_t>(N), miss);
  const double scale = s->profileMode > 1 ? s->sigma2 : 1.0;
  const bool kriging = s->repeatedModel != nullptr && s->repeatedSubjects != nullptr && s->repeatedSubjects->count > 0;
  const int nResp = std::max(1, s->nResponses);
  const int wSlot = p + f.randomRowLength + nResp + s->rIndexCount + s->rowDataSize1 + s->rowDataSize2;
  std::vector<double> rec(static_cast<size_t>(std::max(s->obsRecordLength, 1)));

  const uint16_t objectivePass = s->objectivePass, reloadAll = s->reloadAllObs;
  const int32_t modelKind = s->modelKind;
  s->objectivePass = 1;
  s->reloadAllObs = 1;
  f.nextObsRecord = f.rBlockRunning = 0;
  // G on the data scale (q x q).
  std::vector<double> G(static_cast<size_t>(q) * q, 0.0);
  if (q > 0) {
    rmlg(s);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j)
        G[static_cast<size_t>(i) * q + j] =
            scale * (s->gDiagonal ? (i == j ? s->gMatrix[i] : 0.0) : s->gMatrix[pk(i, j)]);
  }
  for (int subject = 0; subject < s->nSubjects; ++subject) {
    f.subjectIndex = subject;
    const long start = f.nextObsRecord;
    // Without REPEATED, and on the sparse path, the fit reads no rows; they
    // come through the row path of the reload.
    const uint16_t sparse = s->sparse;
    if (modelKind == 1) s->modelKind = 2;
    s->sparse = 0;
    rmlload(s);
    s->modelKind = modelKind;
    s->sparse = sparse;
    const long end = f.nextObsRecord;
    const int n = s->subjectObs;
    std::vector<long> records;
    for (long r = start; r < end && r < N; ++r)
      if (!s->obsExcluded[r]) records.push_back(r);
    if (n == 0 || static_cast<int>(records.size()) != n) continue;
    // The reload counts the rows with a missing response of each R block
    // apart from the others; V is over all of them.
    for (int b = 0; b < s->nRBlocks; ++b) f.rBlockSizes[static_cast<size_t>(b)] += f.rBlockRows[static_cast<size_t>(b)];
    s->gForm = -1;
    rmlvmat(s);
    std::vector<double> V(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) V[static_cast<size_t>(i) * n + j] = scale * s->vWork[pk(i, j)];
    // Observed rows: response present and a usable weight. A row whose
    // weight is missing or not positive takes no part; it is predicted
    // like an observed row, except a missing response under kriging.
    std::vector<int> o, mrows, unweighted;
    for (int i = 0; i < n; ++i) {
      const bool observed = !qor_is_missing(f.yObs[static_cast<size_t>(i)]);
      if (s->weightCount) {
        read_record(s->utDataFile, records[static_cast<size_t>(i)], rec.data(), s->obsRecordLength);
        const double w = rec[static_cast<size_t>(wSlot)];
        if (qor_is_missing(w) || !(w > 0)) {
          if (observed || !kriging) unweighted.push_back(i);
          continue;
        }
      }
      (observed ? o : mrows).push_back(i);
    }
    const int no = static_cast<int>(o.size());
    std::vector<double> L(static_cast<size_t>(no) * no);
    for (int a = 0; a < no; ++a)
      for (int b = 0; b < no; ++b) L[static_cast<size_t>(a) * no + b] = V[static_cast<size_t>(o[a]) * n + o[b]];
    cholesky(L, no, s->sweepTol);
    auto xrow = [&](int i) {
      return std::vector<double>(f.xRows.begin() + static_cast<long>(i) * p, f.xRows.begin() + static_cast<long>(i + 1) * p);
    };
    std::vector<double> e(static_cast<size_t>(no));
    for (int a = 0; a < no; ++a) {
      double v = f.yObs[static_cast<size_t>(o[a])];
      for (int k = 0; k < p; ++k) v -= f.xRows[static_cast<size_t>(o[a]) * p + k] * in.b[static_cast<size_t>(k)];
      e[static_cast<size_t>(a)] = v;
    }
    const std::vector<double> ve = solve(L, no, e);
    if (scaled) {
      // Forward substitution with L (a zero pivot gives 0).
      auto lower = [&](std::vector<double> b) {
        for (int i = 0; i < no; ++i) {
          double v = b[static_cast<size_t>(i)];
          for (int k = 0; k < i; ++k) v -= L[static_cast<size_t>(i) * no + k] * b[static_cast<size_t>(k)];
          const double d = L[static_cast<size_t>(i) * no + i];
          b[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
        }
        return b;
      };
      std::vector<double> yo(static_cast<size_t>(no));
      for (int a = 0; a < no; ++a) yo[static_cast<size_t>(a)] = f.yObs[static_cast<size_t>(o[a])];
      const std::vector<double> lr = lower(e), ly = lower(yo);
      for (int a = 0; a < no; ++a) {
        const long r = records[static_cast<size_t>(o[a])];
        vcirm[static_cast<size_t>(r)] = lr[static_cast<size_t>(a)];
        vciy[static_cast<size_t>(r)] = ly[static_cast<size_t>(a)];
      }
    }
    // u = G Z_o' V_oo^-1 e_o.
    std::vector<double> u(static_cast<size_t>(q), 0.0);
    for (int c = 0; c < q; ++c) {
      double zv = 0;
      for (int a = 0; a < no; ++a) zv += s->zRows[static_cast<long>(o[a]) * q + c] * ve[static_cast<size_t>(a)];
      for (int r = 0; r < q; ++r) u[static_cast<size_t>(r)] += G[static_cast<size_t>(r) * q + c] * zv;
    }
    // X_o' w for a vector w over the observed rows.
    auto xt = [&](const std::vector<double>& w) {
      std::vector<double> out(static_cast<size_t>(p), 0.0);
      for (int a = 0; a < no; ++a)
        for (int k = 0; k < p; ++k) out[static_cast<size_t>(k)] += f.xRows[static_cast<size_t>(o[a]) * p + k] * w[static_cast<size_t>(a)];
      return out;
    };
    auto mixed = [&](int i, double* pr, double* vr) {
      const std::vector<double> x = xrow(i);
      const double* z = s->zRows + static_cast<long>(i) * q;
      double value = 0;
      for (int k = 0; k < p; ++k) value += x[static_cast<size_t>(k)] * in.b[static_cast<size_t>(k)];
      for (int c = 0; c < q; ++c) value += z[c] * u[static_cast<size_t>(c)];
      // g = G z; Z_o g; w = V_oo^-1 Z_o g.
      std::vector<double> g(static_cast<size_t>(q), 0.0), zg(static_cast<size_t>(no), 0.0);
      double zgz = 0;
      for (int r = 0; r < q; ++r) {
        for (int c = 0; c < q; ++c) g[static_cast<size_t>(r)] += G[static_cast<size_t>(r) * q + c] * z[c];
        zgz += z[r] * g[static_cast<size_t>(r)];
      }
      for (int a = 0; a < no; ++a)
        for (int c = 0; c < q; ++c) zg[static_cast<size_t>(a)] += s->zRows[static_cast<long>(o[a]) * q + c] * g[static_cast<size_t>(c)];
      const std::vector<double> w = solve(L, no, zg);
      double h = zgz;
      for (int a = 0; a < no; ++a) h -= zg[static_cast<size_t>(a)] * w[static_cast<size_t>(a)];
      std::vector<double> d = xt(w);
      for (int k = 0; k < p; ++k) d[static_cast<size_t>(k)] = x[static_cast<size_t>(k)] - d[static_cast<size_t>(k)];
      *pr = value;
      *vr = h + quad(in.C, d);
    };
    for (const std::vector<int>* rows : {&o, &unweighted})
      for (int i : *rows) {
        const size_t r = static_cast<size_t>(records[static_cast<size_t>(i)]);
        mixed(i, &pred[r], &var[r]);
      }
    for (int i : mrows) {
      const long r = records[static_cast<size_t>(i)];
      if (!kriging) {
        mixed(i, &pred[static_cast<size_t>(r)], &var[static_cast<size_t>(r)]);
        if (newObs) {
          double w = 1;
          if (s->weightCount) {
            read_record(s->utDataFile, r, rec.data(), s->obsRecordLength);
            w = rec[static_cast<size_t>(wSlot)];
          }
          var[static_cast<size_t>(r)] += scale * (s->weightCount && w > 0 ? 1.0 / w : 1.0);
        }
        continue;
      }
      const std::vector<double> x = xrow(i);
      std::vector<double> vmo(static_cast<size_t>(no));
      for (int a = 0; a < no; ++a) vmo[static_cast<size_t>(a)] = V[static_cast<size_t>(i) * n + o[a]];
      const std::vector<double> a = solve(L, no, vmo);
      double value = 0, v = V[static_cast<size_t>(i) * n + i];
      for (int k = 0; k < p; ++k) value += x[static_cast<size_t>(k)] * in.b[static_cast<size_t>(k)];
      for (int t = 0; t < no; ++t) {
        value += a[static_cast<size_t>(t)] * e[static_cast<size_t>(t)];
        v -= vmo[static_cast<size_t>(t)] * a[static_cast<size_t>(t)];
      }
      std::vector<double> d = xt(a);
      for (int k = 0; k < p; ++k) d[static_cast<size_t>(k)] -= x[static_cast<size_t>(k)];
      pred[static_cast<size_t>(r)] = value;
      var[static_cast<size_t>(r)] = v + quad(in.C, d);
    }
  }
  f.subjectIndex = f.nextObsRecord = f.rBlockRunning = 0;
  s->objectivePass = objectivePass;
  s->reloadAllObs = reloadAll;
  s->gForm = -1;
}

// The write list of a data set: the input variables, then the new ones
// bound to the cells.
void* define(RmlState* s, void* out, double* cells, bool vcirm, bool vciy) {
  void* ds = s->dataSet->ds;
  void* writeList = nullptr;
  int32_t inputVars = 0;
  xoinfo(ds, kDsItemNvars, &inputVars);
  int rc = xvputi(out, inputVars + kResid + 1 + (vcirm ? 1 : 0) + (vciy ? 1 : 0), 32, &writeList);
  if (rc < 0) qor_service_failed(rc);
  rc = xvputcv(writeList, ds, nullptr, inputVars, 0);
  if (rc < 0) qor_service_failed(rc);
  static const char* const names[kCells] = {"Pred", "StdErrPred", "DF", "Alpha", "Lower", "Upper", "Resid", "VCIRM", "VCIY"};
  for (int k = 0; k < kCells; ++k) {
    if ((k == kVcirm && !vcirm) || (k == kVciy && !vciy)) continue;
    HostVarDescriptor v{};
    xvnamei(&v);
    v.name = const_cast<char*>(names[k]);
    v.name_length = static_cast<int16_t>(std::strlen(names[k]));
    v.type = 1;
    v.length = 8;
    const int c = xvputd(writeList, &v, 0, &cells[k], 0, 0, 0);
    if (c < 0) qor_service_failed(c);
  }
  rc = xvpute(writeList);
  if (rc < 0) qor_service_failed(rc);
  return writeList;
}

}  // namespace

void rml_outp(RmlState* s, const Inference& in, int method) {
  RmlFit* f = s->fit;
  const int p = in.p;
  if (f == nullptr || s->utDataFile == nullptr || s->utObsFile == nullptr) return;
  ParsedStatement* m = nullptr;
  if (rmlfst("MODEL", &m) == 0 || m == nullptr) return;
  const double alphaP = number(m, kModelAlphaP, 0.05);
  const double dfp = number(m, kModelDfp, 0.0);
  const bool newObs = flag(m, 37) != 0;
  const double miss = qor_missing_value('.');
  const int yAt = p + f->randomRowLength;
  std::vector<double> rec(static_cast<size_t>(std::max(s->obsRecordLength, 1)));
  // Per-prediction df by the computed methods (Satterthwaite only without DFP=).
  const int perRow = method == 1 || (method == 2 && dfp == 0) ? method : 0;
  const double baseDf = dfp > 0 ? dfp : in.residualDf;

  const bool scaled = s->vcirm || s->vciy;
  std::vector<double> pred1, var1, vcirm, vciy;
  if (s->outpSet != nullptr || scaled) conditional(s, in, newObs, scaled, pred1, var1, vcirm, vciy);
  for (int mode = 0; mode < 2; ++mode) {
    void* out = mode == 0 ? s->outpmSet : s->outpSet;
    if (out == nullptr) continue;
    double* cells = s->outpCells[mode];
    if (s->outpWrite[mode] == nullptr) s->outpWrite[mode] = define(s, out, cells, s->vcirm, s->vciy);
    cells[kAlpha] = alphaP;
    RmlLinComb r;
    rml_request(s, in, &r);
    r.maxDdf = in.residualDf;  // computed df of a prediction: at most the residual df
    LevRegistry* reg = &s->levRegistry;
    reg->model = s->fixedModel;
    reg->get_init(reg);
    long k = 0;
    while (reg->get_next(reg) != 0 && k < s->observationCount) {
      double posValue = -1;
      if (!read_record(s->utObsFile, k, &posValue, 1)) {
        xpmlog(337, 290);
        break;
      }
      ++k;
      const long pos = static_cast<long>(posValue);
      if (pos < 0 || pos >= s->observationCount || !read_record(s->utDataFile, pos, rec.data(), s->obsRecordLength)) {
        xpmlog(337, 290);
        break;
      }
      // An excluded observation keeps only its input variables and Alpha.
      for (int c = 0; c < kCells; ++c)
        if (c != kAlpha) cells[c] = miss;
      if (!s->obsExcluded[pos]) {
        const double y = rec[static_cast<size_t>(yAt)];
        double est = 0, cov = 0, work[8] = {};
        char status[4] = {};
        r.nRows = 1;
        r.tMode = 1;
        r.sided = 0;
        r.cl = 1;
        r.alpha = alphaP;
        r.fScale = 0;
        r.estOut = &est;
        r.covOut = &cov;
        r.work = work;
        r.sweepStatus = status;
        r.denDf = baseDf;
        bool done = false;
        if (mode == 0) {
          // x'b with the variance x'Cx (and the df of the row) from the kernel.
          r.nCols = p;
          r.coef = rec.data();
          r.covB = const_cast<double*>(in.C.data());
          r.beta = const_cast<double*>(in.b.data());
          r.ddfMethod = perRow;
          rmllif(&r);
          done = true;
        } else if (!qor_is_missing(pred1[static_cast<size_t>(pos)]) && !qor_is_missing(var1[static_cast<size_t>(pos)])) {
          double b = pred1[static_cast<size_t>(pos)], v = var1[static_cast<size_t>(pos)];
          r.nCols = 1;
          r.beta = &b;
          r.covB = &v;
          r.ddfMethod = 0;
          rmllife(&r, 0);
          done = true;
        }
        if (done) {
          cells[kPred] = r.estimate;
          cells[kStdErrPred] = r.stdErr;
          cells[kDf] = perRow == 1 && dfp > 0 ? dfp : r.denDf;
          cells[kLower] = r.lower;
          cells[kUpper] = r.upper;
          if (!qor_is_missing(y) && !qor_is_missing(r.estimate)) cells[kResid] = y - r.estimate;
        }
        if (scaled) {
          cells[kVcirm] = vcirm[static_cast<size_t>(pos)];
          cells[kVciy] = vciy[static_cast<size_t>(pos)];
        }
      }
      if (const int rc = xyvput(s->outpWrite[mode], 0); rc != 0) {
        DataSetRequest rq{};
        rq.handle = static_cast<HostDataSet*>(out);
        xofprc(&rq, rc, 4);
      }
    }
  }
}
