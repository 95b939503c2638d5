// The covariance-parameter table "CovParms" (see rmlcovp.h). Each row goes
// through the linear-combination kernel as element i of the estimates with
// W as their covariance, in z mode.
#include "remla/rmlcovp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevmod.h"
#include "frame/missing.h"
#include "remla/rmlcov.h"
#include "remla/rmlfit.h"
#include "remla/rmlinf.h"
#include "remla/rmlmme.h"
#include "remla/rmlstate.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

struct Labels {
  std::string name, subject, group;
};

// The block a parameter belongs to: the last whose first parameter is not
// past it.
const RmlCovBlock* block_of(const RmlState* s, int i) {
  const RmlCovBlock* blk = nullptr;
  for (int b = 0; b < s->blockCount; ++b)
    if (s->covBlocks[b].firstParameter <= i) blk = &s->covBlocks[b];
  return blk;
}

Labels labels(RmlState* s, int i, bool profiledResidual) {
  Labels l;
  l.name = rmlnamc(s, i);
  if (profiledResidual) return l;
  const RmlCovBlock* blk = block_of(s, i);
  if (blk == nullptr) return l;
  const LevModel* m = blk->rSide ? s->repeatedModel : s->randomModel;
  if (m == nullptr) return l;
  if (blk->subjectEntry >= 0) {
    const RmlSubjectList* sl = blk->rSide ? s->repeatedSubjects : s->randomSubjects;
    const char* nm = m->effects[sl->effectIndex[blk->subjectEntry]].name;
    l.subject = nm != nullptr ? nm : "";
  }
  l.group = rml_group_text(s, *blk);
  return l;
}

void put(std::vector<char>& cell, const std::string& text) {
  std::fill(cell.begin(), cell.end(), ' ');
  std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
}

}  // namespace

bool rml_covparms_need_w(const RmlState* s) {
  return s->fitUsable && (s->covTest || s->covParmCl || s->ordOption);
}

void rml_covparms(RmlState* s, const double* W, const double* alone) {
  RmlFit& f = *s->fit;
  f.covParmsShown = true;
  const bool profiled = s->profileMode > 1;
  const int q0 = s->nCovParms, n = profiled ? s->nCovParmsAll : q0;
  const double miss = qor_missing_value();
  // The residual variance's floor; the variances of the estimates scale
  // with its square.
  const double tol = rml_sigma2_floor(s);
  // Natural-scale estimates, the residual variance last, and their ratios
  // to it.
  std::vector<double> est(static_cast<size_t>(n) + 1), ratio(static_cast<size_t>(n) + 1, miss);
  for (int i = 0; i < n; ++i) est[static_cast<size_t>(i)] = f.theta[static_cast<size_t>(i)];
  if (profiled && !s->fitUsable) {
    // A fit that stopped has already put its last iterate on the natural
    // scale, with the ratios to the residual variance kept beside it.
    for (int i = 0; i < q0; ++i) ratio[static_cast<size_t>(i)] = f.thetaOld[static_cast<size_t>(i)];
  } else if (profiled) {
    const double s2 = s->sigma2;
    est[static_cast<size_t>(q0)] = s2;
    for (int i = 0; i < q0; ++i) {
      const int kind = f.parmScaleCode[static_cast<size_t>(i)];
      double& e = est[static_cast<size_t>(i)];
      ratio[static_cast<size_t>(i)] = e;
      if (!(s2 >= tol)) continue;
      if (kind == 1) e *= s2;
      else if (kind == 2) e *= std::sqrt(s2);
      ratio[static_cast<size_t>(i)] = e / s2;
    }
  } else if (n > 0) {
    const double last = est[static_cast<size_t>(n - 1)];
    for (int i = 0; i < n; ++i)
      ratio[static_cast<size_t>(i)] = qor_is_missing(last) || last < tol ? miss : est[static_cast<size_t>(i)] / last;
  }
  if (n > 0) ratio[static_cast<size_t>(n - 1)] = 1.0;
  // Random columns taken about a centre: the parameters, their covariance
  // and the variance of each alone in the columns as given.
  const RmlZMap zmap = rml_zmap(s);
  std::vector<double> wGiven, aloneGiven;
  if (zmap.active()) {
    if (W != nullptr) {
      wGiven.assign(W, W + static_cast<size_t>(n) * (n + 1) / 2);
      zmap.to_given_cov(wGiven.data(), n, est.data());
      if (alone != nullptr) {
        aloneGiven = zmap.to_given_alone(alone, n, est.data());
        alone = aloneGiven.data();
      }
      W = wGiven.data();
    }
    zmap.to_given_theta(est.data(), n);
    bool ratios = true;
    for (int i = 0; i < n; ++i) ratios = ratios && !qor_is_missing(ratio[static_cast<size_t>(i)]);
    if (ratios) zmap.to_given_theta(ratio.data(), n);
  }

  std::vector<Labels> rows(static_cast<size_t>(n));
  size_t nameWidth = 1, subjectWidth = 0, groupWidth = 0;
  for (int i = 0; i < n; ++i) {
    Labels& l = rows[static_cast<size_t>(i)] = labels(s, i, profiled && i == q0);
    nameWidth = std::max(nameWidth, l.name.size());
    subjectWidth = std::max(subjectWidth, l.subject.size());
    groupWidth = std::max(groupWidth, l.group.size());
  }
  s->labelWidth = static_cast<int>(nameWidth);

  const bool usable = s->fitUsable != 0;
  const bool tests = usable && (s->covTest || s->ordOption);
  const bool ord = usable && s->ordOption;
  const bool cl = usable && s->covParmCl;
  std::vector<char> nameCell(nameWidth + 1), subjectCell(subjectWidth + 1), groupCell(groupWidth + 1);
  double cRatio = 0, cEst = 0, cSe = 0, cZ = 0, cP = 0, cOrd = 0, cAlpha = 0, cLower = 0, cUpper = 0;
  table_begin(s, "CovParms", usable ? 223 : 224);
  text_column(s, "CovParm", 226, nameCell.data(), static_cast<int>(nameWidth));
  if (subjectWidth > 0) text_column(s, "Subject", 242, subjectCell.data(), static_cast<int>(subjectWidth));
  if (groupWidth > 0) text_column(s, "Group", 243, groupCell.data(), static_cast<int>(groupWidth));
  if (s->ratioOption) double_column(s, "Ratio", 227, &cRatio);
  double_column(s, "Estimate", 228, &cEst);
  if (tests) {
    double_column(s, "StdErr", 229, &cSe);
    double_column(s, "ZValue", 230, &cZ);
    double_column(s, "ProbZ", 231, &cP);
  }
  if (ord) double_column(s, "OrdZ", 232, &cOrd);
  if (cl) {
    double_column(s, "Alpha", 233, &cAlpha);
    double_column(s, "Lower", 234, &cLower);
    double_column(s, "Upper", 235, &cUpper);
  }
  table_open(s, "Zoru.Remla.CovParms");

  double estCell = 0, varCell = 0;
  RmlLinComb r{};
  r.nRows = 1;
  r.nCols = n;
  r.covB = const_cast<double*>(W);
  r.beta = est.data();
  r.estOut = &estCell;
  r.covOut = &varCell;
  r.tMode = 0;
  r.ordinates = ord ? 1 : 0;
  r.cl = static_cast<uint16_t>(s->covParmCl & 0xffff);
  r.maxDdf = s->nObsUsed;
  for (int i = 0; i < n; ++i) {
    const Labels& l = rows[static_cast<size_t>(i)];
    put(nameCell, l.name);
    put(subjectCell, l.subject);
    put(groupCell, l.group);
    cRatio = ratio[static_cast<size_t>(i)];
    cEst = est[static_cast<size_t>(i)];
    cSe = cZ = cP = cOrd = cAlpha = cLower = cUpper = miss;
    if (usable && (tests || cl)) {
      cAlpha = s->alpha;
      if (W != nullptr) {
        r.alpha = s->alpha;
        // One-sided for a variance bounded by 0 and for the residual; the
        // sparse path's parameters are variances whose positive lower bound
        // only keeps G^-1 finite.
        const double lower = f.lowerBound[static_cast<size_t>(i)];
        r.ddfMethod = lower == 0 || (s->sparse && lower > 0) || l.name == "Residual" ? 2 : 0;
        // The method of moments' own df of each estimate, with CL.
        r.denDf = s->covParmCl && s->momentsClDf != nullptr ? s->momentsClDf[i] : 0;
        // The variance of an estimate counts as 0 below pdTol times the
        // square of the parameter's size: the estimate itself, or for an
        // estimate of 0 the variance it would have alone (in its own units:
        // a G element of a random slope in those of the covariate), else the
        // data's variance scale (its root, or 1, for a parameter in other
        // units). One tolerance in the response's units hid the standard
        // errors of correlations on a response in large units and those of a
        // slope's variance on a covariate in large ones.
        {
          const double e = std::fabs(est[static_cast<size_t>(i)]);
          const int code = profiled && i == q0 ? 1 : f.parmScaleCode[static_cast<size_t>(i)];
          const double v = rml_variance_scale(s), a = alone != nullptr ? alone[i] : 0.0;
          const double size = e > 0 && std::isfinite(e) ? e
                              : a > 0 && std::isfinite(a) ? std::sqrt(a)
                                                          : (code == 1 ? v : (code == 2 ? std::sqrt(v) : 1.0));
          r.tol = s->pdTol * size * size;
        }
        rmllife(&r, i);
        cEst = r.estimate;
        cSe = r.stdErr;
        cZ = r.stat;
        cP = r.prob;
        cOrd = r.ordStat;
        cLower = r.lower;
        cUpper = r.upper;
        cAlpha = r.alpha;
      }
    }
    table_row(s);
  }
  table_close(s);
}
