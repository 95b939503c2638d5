// Model, distribution and link set-up of a BY group: the MODEL options
// into the model record, the distribution and link with their names, the
// checks of their combinations and the scale method.
#include <cmath>
#include <cstring>
#include <utility>

#include "famlin/glimana.h"
#include "famlin/glimint.h"
#include "famlin/glimstmt.h"
#include "frame/missing.h"
#include "frame/services.h"

using namespace glimstmt;

namespace {

struct DistRow {
  int32_t code;
  const char* name;
  int32_t link;     // default link code
  double power;     // its exponent (power links)
};

// The log links carry exponent 0, the same convention setfunc applies when a LINK option selects
// the log. Gamma and inverse Gaussian get their default links as powers -1 and -2.
constexpr DistRow kDists[] = {
    {kDistNormal, "Normal", kLinkIdentity, 1},    {kDistPoisson, "Poisson", kLinkLog, 0},
    {kDistBinomial, "Binomial", kLinkLogit, 1},   {kDistGamma, "Gamma", kLinkPower, -1},
    {kDistInvGauss, "Inverse Gaussian", kLinkPower, -2}, {kDistNegBin, "Negative Binomial", kLinkLog, 0},
    {kDistGeometric, "Geometric", kLinkLog, 0},   {kDistMultinomial, "Multinomial", kLinkCumLogit, 1},
};

// A power link with exponent 0 is reported as "Log", so the name depends on both arguments. Codes
// without a case, kLinkUser among them, give "User".
const char* link_name(int32_t code, double power) {
  switch (code) {
    case kLinkLogit: return "Logit";
    case kLinkProbit: return "Probit";
    case kLinkCll: return "CLL";
    case kLinkPower: return power == 0 ? "Log" : "Power";
    case kLinkIdentity: return "Identity";
    case kLinkLog: return "Log";
    case kLinkCumProbit: return "Cumulative Probit";
    case kLinkCumLogit: return "Cumulative Logit";
    case kLinkCumCll: return "Cumulative CLL";
    default: return "User";
  }
}

// Sets distribution and default link together, overwriting any link chosen before. A code without
// a row changes nothing, so an unknown DIST code leaves the default installed just before it.
void install(GlimModel* m, int32_t code) {
  for (const DistRow& d : kDists)
    if (d.code == code) {
      m->distCode = code;
      m->distName = d.name;
      m->linkCode = d.link;
      m->linkPower = d.power;
    }
}

// The distribution and the link; false when the group cannot be fitted.
bool setfunc(GlimModel* m) {
  const ParsedStatement* st = m->model;
  // Default distribution: binomial for events/trials, multinomial for a
  // classified response (chosen by the statement pass), else normal.
  install(m, m->responseForm == 3 ? kDistBinomial : m->distCode == kDistMultinomial ? kDistMultinomial : kDistNormal);
  // A DIST option wins over user-written distribution functions, which are looked at only when it
  // is absent.
  if (given(st, kModelDist)) {
    install(m, static_cast<int32_t>(number(st, kModelDist, 1)));
  } else if (m->userOut[2] != nullptr || m->userOut[3] != nullptr) {
    // The two user distribution functions are needed together; one alone fails the group.
    if (m->userOut[2] == nullptr || m->userOut[3] == nullptr) {
      xpmlog(kGlimSet, 104);
      return false;
    }
    // The user distribution has no row in kDists, so its fields are set by hand, with the identity
    // link as default.
    m->distCode = kDistUser;
    m->distName = "User";
    m->linkCode = kLinkIdentity;
    m->linkPower = 1;
  }
  // This comes after the distribution because install also sets the link. An explicit LINK
  // replaces only the link: gamma with a log link keeps its distribution but changes from power -1
  // to exponent 0.
  if (given(st, kModelLink)) {
    m->linkCode = static_cast<int32_t>(number(st, kModelLink, 5));
    m->linkPower = m->linkCode == kLinkLog ? 0 : 1;
    if (m->linkCode == kLinkPower) {
      const double p = number(st, kModelPower, qor_missing_value('.'));
      // A power link without an exponent fails the group, as there is no default to fall back on.
      if (qor_is_missing(p)) return false;
      // The inverse link uses 1/p itself, so that link and inverse agree.
      m->linkPower = std::fabs(p) < 1.110223024625157e-16 ? 0 : p;
    }
  }
  // User link functions count only without a LINK option, and again both must be present. They
  // replace the distribution's default link.
  if (!given(st, kModelLink) && (m->userOut[0] != nullptr || m->userOut[1] != nullptr)) {
    if (m->userOut[0] == nullptr || m->userOut[1] == nullptr) {
      xpmlog(kGlimSet, 105);
      return false;
    }
    m->linkCode = kLinkUser;
  }
  // The name is taken last, once code and exponent are final.
  m->linkName = link_name(m->linkCode, m->linkPower);
  return true;
}

}  // namespace

// Copies the options, lets setfunc settle distribution and link, then checks the combinations
// against that result. It returns false, with groupError set, only when setfunc fails. Other
// conflicts are either logged and adjusted or end through xexit.
bool glimprm(GlimModel* m) {
  const ParsedStatement* st = m->model;
  m->itprint = flag(st, kFlagItPrint);
  m->noInt = flag(st, kFlagNoInt);
  m->covb = flag(st, kFlagCovB);
  m->corrb = flag(st, kFlagCorrB);
  m->dscale = flag(st, kFlagDScale);
  m->pscale = flag(st, kFlagPScale);
  m->noScale = flag(st, kFlagNoScale);
  m->robust = flag(st, kFlagRobust);
  m->expected = flag(st, kFlagExpected);
  m->noPrintCl = flag(st, kFlagNoPrintCl);
  m->noCenter = flag(st, kFlagNoCenter);
  // ROBUST overrides DSCALE and PSCALE. They are cleared here, before the scale method below reads
  // them.
  if (m->robust && (m->dscale || m->pscale)) {
    m->dscale = m->pscale = false;
    xpmlog(kGlimSet, 562);
  }
  if (!setfunc(m)) {
    m->groupError = true;
    return false;
  }
  // The range test relies on the cumulative link codes being consecutive, from kLinkCumProbit to
  // kLinkCumCll.
  const bool cumulative = m->linkCode >= kLinkCumProbit && m->linkCode <= kLinkCumCll;
  // Multinomial and cumulative links require each other. The multinomial default, cumulative
  // logit, passes; adding an explicit logit link stops here, and a cumulative link on a Poisson
  // model stops at the next test.
  if (m->distCode == kDistMultinomial && !cumulative) {
    xpmlog(kGlimSet, 577);
    xexit(kExitOption, 0);
  }
  if (cumulative && m->distCode != kDistMultinomial) {
    xpmlog(kGlimSet, 587);
    xexit(kExitOption, 0);
  }
  // The multinomial model has no LS-means: its LSMEANS statements are set
  // aside.
  if (m->distCode == kDistMultinomial && !glimana::model_statements("LSMEAN").empty()) xpmlog(kGlimSet, 574);
  // Events/trials suits only the binomial. A Poisson model, for example, is logged and goes on
  // with a single response and no trials variable, while a multinomial one exits.
  if (m->responseForm == 3 && m->distCode != kDistBinomial) {
    if (m->distCode == kDistMultinomial) {
      xpmlog(kGlimSet, 589);
      xexit(kExitOption, 0);
    }
    xpmlog(kGlimSet, 174);
    m->responseForm = 0;
    m->trialsVar = nullptr;
  }
  // Only a message: the link stays as chosen.
  if ((m->linkCode == kLinkLogit || m->linkCode == kLinkProbit || m->linkCode == kLinkCll) &&
      m->distCode != kDistBinomial)
    xpmlog(kGlimSet, 187);
  // An ordered response: a single binomial response variable.
  m->ordered = m->responseForm == 0 && (m->distCode == kDistBinomial || m->distCode == kDistMultinomial);
  m->aggregate = m->ordered && !m->aggClass.empty();
  // For an ordered response DSCALE and PSCALE are kept only with aggregation classes; otherwise
  // both are dropped. This too must precede the scale method.
  if (m->ordered && !m->aggregate && (m->dscale || m->pscale)) {
    m->dscale = m->pscale = false;
    xpmlog(kGlimSet, 549);
  }
  if (!m->ordered && m->descending) xpmlog(kGlimSet, 583);
  if (!m->ordered && (given(m->proc, kProcROrder) || given(st, kModelROrder))) xpmlog(kGlimSet, 588);
  if (!m->ordered && !m->aggClass.empty()) xpmlog(kGlimSet, 567);
  // Numeric options.
  m->maxIter = static_cast<int32_t>(number(st, kModelMaxIter, 50));
  m->scoring = static_cast<int32_t>(number(st, kModelScoring, 1));
  m->converge = number(st, kModelConverge, 1e-4);
  m->convergeH = number(st, kModelConvH, 1e-4);
  m->ciConverge = number(st, kModelCiConv, 1e-4);
  m->singular = number(st, kModelSingular, 1.110223024625157e-9);
  m->alpha = number(st, kModelAlpha, 0.05);
  // Missing stands for "no scale given", which keeps it apart from an explicit 0, replaced by 1
  // below.
  m->scaleGiven = number(st, kModelScale, qor_missing_value('.'));
  // Written as a negated range so that a NaN is also replaced by the default.
  if (!(m->singular > 0 && m->singular < 1)) {
    xpmlog(kGlimSet, 592, m->singular);
    m->singular = 1.110223024625157e-9;
  }
  if (m->alpha == 0 || m->alpha == 1) {
    xpmlog(kGlimSet, 121);
    m->alpha = 0.05;
  }
  if (!qor_is_missing(m->scaleGiven) && !(m->scaleGiven > 0)) {
    xpmlog(kGlimSet, 186);
    m->scaleGiven = 1;
  }
  // Estimation is the default for these four distributions, and any of the scale options turns it
  // off. Gamma with DSCALE ends false; the negative binomial with DSCALE is false here but set
  // back to true by the next statement.
  m->scaleEstimated = !m->noScale && !m->dscale && !m->pscale && !m->robust &&
                      (m->distCode == kDistNormal || m->distCode == kDistGamma || m->distCode == kDistInvGauss ||
                       m->distCode == kDistNegBin);
  // The negative binomial estimates its dispersion under DSCALE and PSCALE too.
  if (m->distCode == kDistNegBin && !m->noScale) m->scaleEstimated = true;
  // What this module version fits.
  if (m->response == nullptr || (m->response->type != 1 && !m->ordered)) {
    xpmlog(kGlimSet, 510);
    xexit(kExitOption, 0);
  }
  if ((m->response->type != 1 && !m->levelResponse) || (m->multinomial && m->linkCode == kLinkUser)) {
    xpmlog(kGlimSet, 998, static_cast<int>(m->distName.size()), m->distName.c_str());
    xexit(kExitOption, 0);
  }
  return true;
}
