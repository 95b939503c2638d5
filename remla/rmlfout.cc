// Fit initialisation of a BY group (work arrays, start values from the
// defaults or the PARMS statement, held parameters, bounds), the tables of
// the fit (ConvergenceStatus with its log line, the covariance parameters,
// the fit statistics) and the debug printers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "remla/rmlcov.h"
#include "remla/rmlcovp.h"
#include "remla/rmlfit.h"
#include "remla/rmlmme.h"
#include "remla/rmlldata.h"
#include "remla/rmlparms.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"

using qor::lev::alloc_array;

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

void int_column(RmlState* s, const char* name, int32_t* cell) {
  OtbArgument c[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                     otb_address(285, kOtbCell, cell)};
  qor_otb_call(s->rmlTable->table, kOtbColumn, 3, c);
}

}  // namespace

void rml_scale_codes(const RmlState* s, int32_t* codes, size_t count) {
  std::fill(codes, codes + count, 1);
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    int32_t* c = codes + b.firstParameter;
    const int P = b.parameterCount, h = b.ownVariance ? 1 : 0, d = b.dimension;
    switch (b.type) {
      case kCovAR: case kCovSP: case kCovLocalExp: case kCovPOM: case kCovLocalQuad: case kCovARMA:
        for (int i = 0; i < P; ++i) c[i] = i < h ? 1 : 0;
        break;
      case kCovARH: case kCovCSH: case kCovTOEPH: case kCovARMAH: case kCovANTE: case kCovUNR:
        for (int i = 0; i < P; ++i) c[i] = i < d ? 1 : 0;
        break;
      case kCovFA:
        for (int i = 0; i < P; ++i) c[i] = i < b.faDiagonal ? 1 : 2;
        break;
      case kCovUNAR: case kCovUNCS: case kCovUNUN: {
        const int m1 = b.firstDimension * (b.firstDimension + 1) / 2;
        for (int i = 0; i < P; ++i) c[i] = i < m1 ? 1 : 0;
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// parmScaleCode by structure.
void scale_codes(RmlState* s) { rml_scale_codes(s, s->fit->parmScaleCode.data(), s->fit->parmScaleCode.size()); }

}  // namespace

int rmlint(RmlState* s) {
  RmlFit& f = *s->fit;
  const int q = s->nCovParms, qa = s->nCovParmsAll, p = s->nFixedCols, qz = s->nRandomCols;
  if (s->blockCount == 0 || s->sscp || (s->method >= 3 && s->method <= 5)) {
    s->mivque0 = 0;
    s->gAbsent = 0;
  } else {
    s->gAbsent = 1;
  }
  // The dense path sweeps the fixed-effect system itself; a group record the
  // data pass swept is swept back when it is read.
  f.rawStatus.clear();
  if (s->crossOnce && !s->subjectBlocked && s->modelKind == 1)
    f.rawStatus.assign(s->sweepStatus, s->sweepStatus + std::max(s->mmeOrder, 1));
  s->crossOnce = 0;
  s->xSweptPerSubject = 0;
  s->xLogDetInProfile = s->method == 0 ? 1 : 0;
  s->derivStorage = 1;
  s->hessianWanted = 1;
  // Without Fisher scoring (SCORING absent, or no covariance block) no
  // scoring note is written.
  if (!s->scoring) s->scoringIterations = -1;
  f.nextObsRecord = f.subjectIndex = f.rBlockRunning = 0;
  s->fitStopCode = 0;
  s->iteration = 0;
  s->finalPass = 0;
  s->objectivePass = 1;
  s->inRidgeNewton = 0;
  f.prevObjective = 1e15;
  f.initialObjective = 0;
  s->derivsCurrent = 0;
  s->fitState = kFitStart;
  f.nStar = s->nObsUsed;
  s->gPositiveDefinite = 1;
  s->hessianPosDef = 1;
  f.noStepYet = 0;
  s->denseWorkReady = 0;
  s->smallSigmaIter = -1;
  s->fitUsable = 0;
  s->rWork = nullptr;
  s->rCapacity = 0;
  s->vWork = nullptr;
  s->vCapacity = 0;
  s->labelWidth = 0;
  s->evalCount = 0;
  s->stepHalvings = 0;
  s->ridgeValue = 0;
  f.historyOpen = 0;
  f.historyRow[1] = 0;
  // Arrays of the fit.
  const int nResp = std::max(1, s->nResponses);
  f.randomRowLength = s->obsRecordLength - p - nResp - s->rIndexCount - s->rowDataSize1 - s->rowDataSize2 -
                      (s->weightCount ? 1 : 0) - (s->modResGiven ? 1 : 0);
  f.rowFlags.assign(static_cast<size_t>(s->blockCount), {});
  f.rowPositions.assign(static_cast<size_t>(s->blockCount), {});
  f.rowData.assign(static_cast<size_t>(s->blockCount), {});
  f.theta.assign(static_cast<size_t>(qa) + 1, 0.0);
  f.thetaOld.assign(static_cast<size_t>(qa) + 1, 0.0);
  f.lowerBound.assign(static_cast<size_t>(qa) + 1, 0.0);
  f.upperBound.assign(static_cast<size_t>(qa) + 1, 0.0);
  f.heldFlags.assign(static_cast<size_t>(qa) + 1, 0);
  f.parmScaleCode.assign(static_cast<size_t>(qa) + 1, 0);
  f.thetaStatus.assign(static_cast<size_t>(qa) + 3, '0');
  f.activeIndex.assign(static_cast<size_t>(qa) + 1, -1);
  s->theta = f.theta.data();
  f.xvyCross.assign(static_cast<size_t>(s->xvyPackedSize), 0.0);
  f.xvySwept.assign(static_cast<size_t>(s->xPackedSize) + 1, 0.0);
  f.beta.assign(static_cast<size_t>(p) + 1, 0.0);
  f.xStatusPrev.assign(static_cast<size_t>(p) + 1, '0');
  f.hessLen = q * (q + 1) / 2;
  f.hessLenAll = qa * (qa + 1) / 2;
  for (auto* v : {&f.grad1, &f.grad2, &f.grad3}) v->assign(static_cast<size_t>(q) + 1, 0.0);
  for (auto* v : {&f.hess1, &f.hess2, &f.hess3}) v->assign(static_cast<size_t>(f.hessLen) + 1, 0.0);
  f.xvxDeriv.assign(static_cast<size_t>(q) * p + 1, 0.0);
  f.xvxDerivPacked.assign(static_cast<size_t>(q) * s->xPackedSize + 1, 0.0);
  f.covParmInfo.assign(static_cast<size_t>(f.hessLenAll) + 1, 0.0);
  f.hessian.assign(static_cast<size_t>(qa + 1) * (qa + 2) / 2 + 1, 0.0);
  f.gradient = f.hessian.data() + f.hessLen;
  const long gSize = std::max(1L, s->gDiagonal ? qz : static_cast<long>(qz) * (qz + 1) / 2);
  const long gPacked = std::max(1L, s->sparse ? qz : static_cast<long>(qz) * (qz + 1) / 2);
  s->gMatrix = alloc_array<double>(s->fitPool, static_cast<size_t>(std::max(gSize, gPacked)));
  s->d2gWork = alloc_array<double>(s->fitPool, static_cast<size_t>(gPacked));
  s->dgWork = alloc_array<double>(s->fitPool, static_cast<size_t>(gPacked));
  s->rowWork = alloc_array<double>(s->fitPool, static_cast<size_t>(std::max(qz, 1)));
  s->zeroDerivFlags = alloc_array<uint8_t>(s->fitPool, static_cast<size_t>(qa) + 1);
  s->gForm = -1;
  // The solver's first ridge (PROC RIDGE=, else 0.3125) and its steps: a
  // STEP= other than 0 lets the line search lengthen a step by factors of
  // 1.2 while the objective keeps falling, otherwise steps are unit steps
  // at most.
  {
    const ParsedStatement* proc = static_cast<const ParsedStatement*>(qor_module_context()->stmt_list);
    f.ridgeStart = rmlstmt::given(proc, rmlstmt::kProcRidge) ? rmlstmt::number(proc, rmlstmt::kProcRidge, 0.3125) : 0.3125;
    f.unitSteps = !(rmlstmt::given(proc, rmlstmt::kProcStep) && rmlstmt::number(proc, rmlstmt::kProcStep, 0) != 0);
  }
  f.newtonControl = NewtonControl{};
  s->sigma2 = 1.0;
  if (s->profileMode >= 2 && s->blockCount > 0) scale_codes(s);
  // Parameters that are zero by structure are held.
  if (s->anyHeld && s->blockCount > 0)
    for (int bi = 0; bi < s->blockCount; ++bi) {
      const RmlCovBlock& b = s->covBlocks[bi];
      const int fp = b.firstParameter, d = b.dimension;
      if ((b.type == kCovUN || b.type == kCovUNR) && b.order < d) {
        for (int i = 0; i < d; ++i)
          for (int j = 0; j <= i; ++j) {
            if (i - j < b.order) continue;
            if (b.type == kCovUN) f.heldFlags[static_cast<size_t>(fp + pk(i, j))] = 1;
            else if (i != j) f.heldFlags[static_cast<size_t>(fp + d + i * (i - 1) / 2 + j)] = 1;
          }
      }
      if (b.type == kCovUNUN) f.heldFlags[static_cast<size_t>(fp + b.firstDimension * (b.firstDimension + 1) / 2)] = 1;
    }
  rml_read_ldata(s);
  if (rml_g_coordinates(s) != 0) return 1;
  // Start values: PARMS, or the defaults; then the bounds.
  ParsedStatement* parms = nullptr;
  if (rmlfst("PARMS", &parms) > 0 || rmlfst("PARAMETERS", &parms) > 0) {
    if (ThetaParms(s, parms) != 0) return 1;
  } else {
    rmlset(s);
  }
  for (int i = 0; i <= q; ++i) f.thetaOld[static_cast<size_t>(i)] = f.theta[static_cast<size_t>(i)];
  if (!s->iterate && !s->mivque0 && !s->sscp) {
    s->scoring = 0;
    s->finalPass = s->randomSolutionWanted ? 0 : 1;
    s->fitUsable = 1;
  }
  rml_mme_fit_init(s);
  if (!s->iterate && (s->asyCov || s->asyCorr) && s->blockCount == 0) {
    xpmlog(337, 158);
    s->asyCov = s->asyCorr = 0;
  }
  s->mivqueNeeded = s->mivque0 || s->gAbsent ? 1 : 0;
  ThetaBound(s);
  return 0;
}

void rmltsta(RmlState* s, int code) {
  RmlFit& f = *s->fit;
  if (s->scoringIterations > -1) {
    const int m = static_cast<int>(s->scoringIterations);
    if (s->iteration < m)
      xpmlog(337, 61);
    else
      xpmlog(337, 60, m);
  }
  const int msg = 65 + std::clamp(code, -2, 5);
  const std::string reason = message_text(msg);
  char cell[128];
  std::memset(cell, ' ', sizeof cell);
  std::memcpy(cell, reason.data(), std::min<size_t>(reason.size(), sizeof cell));
  int32_t status = code == 0 || code == 4 ? 0 : (code > 4 ? 2 : 1);
  int32_t pdG = s->gPositiveDefinite, pdH = s->hessianPosDef;
  table_begin(s, "ConvergenceStatus", 59);
  text_column(s, "Reason", 58, cell, static_cast<int>(std::max<size_t>(reason.size(), 1)));
  int_column(s, "Status", &status);
  int_column(s, "pdG", &pdG);
  int_column(s, "pdH", &pdH);
  table_open(s, "Zoru.Remla.ConvergenceStatus");
  table_row(s);
  table_close(s);
  // The log line: the same reason as a numbered message with its class
  // (an objective that could not be computed skips the group with a warning).
  xpmlog(337, msg + 8);
  f.lastCode = code;
}

void rmloutc(RmlState* s) { rml_covparms(s, nullptr); }

double rml_m2_likelihood(const RmlState* s) {
  const RmlFit& f = *s->fit;
  if (f.objective == -DBL_MAX) return -HUGE_VAL;
  if (f.objective == DBL_MAX) return HUGE_VAL;
  return f.objective + f.nStar * kLog2Pi;
}

int rml_free_parameters(const RmlState* s) {
  const RmlFit& f = *s->fit;
  const int q0 = s->nCovParms;
  int n = q0;
  // A parameter within pdTol of a bound, in the units of its natural size
  // (an absolute tolerance took every variance of a response in small units
  // for one at its bound).
  const std::vector<double> size = rml_natural_scales(s, q0);
  for (int i = 0; i < q0; ++i) {
    const double th = f.theta[static_cast<size_t>(i)], t = s->pdTol * size[static_cast<size_t>(i)];
    if (th <= f.lowerBound[static_cast<size_t>(i)] + t || th >= f.upperBound[static_cast<size_t>(i)] - t ||
        (s->anyHeld && f.heldFlags[static_cast<size_t>(i)]))
      --n;
  }
  if (s->profileMode > 1) ++n;
  return n;
}

RmlCriteria rml_criteria(const RmlState* s) {
  const RmlFit& f = *s->fit;
  RmlCriteria c{};
  c.fc = rml_m2_likelihood(s);
  const double n = f.nStar;
  c.d = rml_free_parameters(s);
  if (s->method != 0) c.d += f.xRank;
  // The sample size of BIC, HQIC and CAIC: the fit's subjects; for a fit
  // not by subject the most levels of a SUBJECT= effect of any RANDOM or
  // REPEATED statement (a statement with SUBJECT= beside one without had
  // counted the first statement's intercept as one subject), else the
  // columns of the coarsest random effect with more than one (the first of
  // nested effects as written, block before block*plot): nothing depends on
  // the statements' order.
  double sc = n;
  double subjects = s->nSubjects > 1 ? s->nSubjects : 0;
  if (subjects <= 1)
    for (const RmlSubjectList* l : {s->randomSubjects, s->repeatedSubjects})
      for (int e = 0; l != nullptr && e < l->count; ++e) subjects = std::max<double>(subjects, l->workBlock[e]);
  if (subjects > 1) {
    sc = subjects;
  } else if (s->randomModel != nullptr && s->randomModel->n_effects > 0) {
    int columns = 0;
    for (int e = 0; e < s->randomModel->n_effects; ++e) {
      bool listed = false;
      for (const RmlSubjectList* l : {s->randomSubjects, s->randomGroups})
        for (int i = 0; l != nullptr && i < l->count; ++i) listed = listed || l->effectIndex[i] == e;
      const int c = s->randomModel->effects[e].n_columns;
      if (!listed && c > 1 && (columns == 0 || c < columns)) columns = c;
    }
    sc = columns > 0 ? columns : 1;
  }
  if (sc < 1) sc = 1;
  const double np = n < c.d + 2 ? std::trunc(c.d + 2) : n;
  const double ls = std::log(sc);
  c.aic = c.fc + 2 * c.d;
  c.aicc = c.fc + 2 * c.d * np / (np - c.d - 1);
  c.hqic = ls > 0 ? c.fc + 2 * c.d * std::log(ls) : c.fc;
  c.bic = c.fc + c.d * ls;
  c.caic = c.fc + c.d * (ls + 1);
  return c;
}

void rml_fit_statistics(RmlState* s) {
  const RmlCriteria c = rml_criteria(s);
  double value = 0;
  table_begin(s, "FitStatistics", 48);
  text_column(s, "Descr", 12, s->labelBuffer, 25);
  double_column(s, "Value", 13, &value);
  table_open(s, "Zoru.Remla.FitStatistics");
  auto row = [&](int msg, double v) {
    std::memset(s->labelBuffer, ' ', 40);
    const std::string t = message_text(msg);
    std::memcpy(s->labelBuffer, t.data(), std::min<size_t>(t.size(), 30));
    value = v;
    table_row(s);
  };
  row(s->method == 0 ? 49 : 50, c.fc);
  row(447, c.aic);
  row(448, c.aicc);
  row(449, c.bic);
  table_close(s);
}

// The printers build each line and write it to the log when it ends.
namespace {
std::string field(double v) {
  char b[64];
  std::snprintf(b, sizeof b, " %10.6f ", v);
  return b;
}
}  // namespace

void rmlpvd(const char* label, const double* v, int n) {
  std::string line = std::string(label) + " =";
  for (int i = 0; i < n; ++i) line += field(v[i]);
  xpslog("%s", line.c_str());
}

void rmlprec(const char* label, const double* a, int rows, int cols) {
  xpslog("%s =", label);
  if (rows < 1) xpslog("     ");
  for (int i = 0; i < rows; ++i) {
    std::string line = "     ";
    for (int j = 0; j < cols; ++j) line += field(a[static_cast<long>(i) * cols + j]);
    xpslog("%s", line.c_str());
  }
}

void rmlpsym(const char* label, const double* a, int n) {
  xpslog("%s =", label);
  if (n < 1) xpslog("     ");
  for (int i = 0; i < n; ++i) {
    std::string line = "     ";
    for (int j = 0; j < n; ++j) line += field(a[pk(i, j)]);
    xpslog("%s", line.c_str());
  }
}

void rml_fit_tables(RmlState* s) {
  // The covariance parameters (on their natural scale) and the fit
  // statistics after them, unless the parameters' tests wait for the
  // asymptotic covariance of the inference, which prints both then.
  if (rml_covparms_need_w(s)) return;
  rmloutc(s);
  rml_fit_statistics(s);
}
