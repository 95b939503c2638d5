// Model set-up of a TIMEFIT or DOSRES run, once before the first BY group:
// the MODEL options with their defaults, the distribution and its slots,
// the ancillary parameters, the classification model over the whole input
// data set, and the INEST= values. Also the standardized quantiles, the
// Gompertz wrappers of the extreme-value routines and the option reader.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zcumlink.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "timefit/tmflgam.h"
#include "timefit/tmfint.h"
#include "timefit/tmfstmt.h"

using namespace tmfstmt;
using qor::lev::alloc_array;
using stmtslot::count;
using stmtslot::flag;
using stmtslot::list;

namespace {

HostMemHandler* task_pool() { return v_global_gcb_anchor->task_handler; }

HostVarDescriptor* variable_number(void* ds, int number) {
  void* desc = nullptr;
  xvname(ds, number, &desc);
  return static_cast<HostVarDescriptor*>(desc);
}

// Fills an ancillary record: its name, the name right-justified in 8
// characters and the label (message `label` of the module's set).
void ancillary(TmfAncillary* a, const char* name, int label) {
  *a = TmfAncillary{};
  const size_t n = std::strlen(name);
  std::memcpy(a->name, name, n);
  std::memset(a->rightName, ' ', 8);
  std::memcpy(a->rightName + 8 - n, name, n);
  const char* text = nullptr;
  int len = 0;
  if (wkread(kTmfSet, label, &text, &len) == 0 && text != nullptr)
    std::memcpy(a->label, text, static_cast<size_t>(std::min(len, 40)));
  a->desc.name = a->name;
  a->desc.name_length = static_cast<int16_t>(n);
  a->desc.label = a->label;
  a->desc.label_length = static_cast<int16_t>(std::strlen(a->label));
  a->desc.type = 1;
  a->desc.length = 8;
}

// INEST=: binds the parameters of the model (by name), the ancillary and
// threshold parameters and the extra intercepts of an ordered response to
// the variables of the data set.
void scinest(TmfProc* proc) {
  TmfInest* in = proc->inestRecord;
  void* ds = in->ds;
  const LevModel* lev = proc->levModel;
  const int p = lev->n_columns;
  const int extra = proc->responseForm == kFormClass ? std::max(proc->responseLevels - 2, 0) : 0;
  in->count = p + proc->ancThreshCount + extra;
  in->values = static_cast<double*>(vmalcp_handler(task_pool(), sizeof(double) * (in->count + 1), 0x1006));
  if (in->values == nullptr) xexit(kExitMemory, 0);
  for (int i = 0; i < in->count; ++i) in->values[i] = proc->missingValue;
  xvgeti(ds, in->count + 1, &in->readList);
  int number = 0;
  if (xvfind(ds, "_TYPE_", 6, &number, 0) == 0 && number > 0) {
    in->hasType = true;
    xvgetd(in->readList, number, in->type, 0, 8, 'c', 0, 0);
  }
  auto found = [&](const char* name, int len, int at) {
    int var = 0;
    if (xvfind(ds, name, len, &var, 0) != 0 || var <= 0) return false;
    xvgetd(in->readList, var, &in->values[at], 0, 8, 8, 0, 0);
    return true;
  };
  auto bind = [&](const char* name, int len, int at, bool required) {
    if (found(name, len, at) || !required) return;
    xpmlog(kTmfSet, 384, len, name);
    xexit(kExitSetup, 0);
  };
  for (int j = 0; j < p; ++j) {
    if (j == 0 && proc->noInt) continue;
    const char* name = lev->parm_names != nullptr ? lev->parm_names[j] : nullptr;
    if (j == 0) {
      int var = 0;
      if (name != nullptr && xvfind(ds, name, -1, &var, 0) == 0 && var > 0)
        bind(name, static_cast<int>(std::strlen(name)), 0, true);
      else
        bind("Intercept", 9, 0, true);
      continue;
    }
    if (name != nullptr) bind(name, static_cast<int>(std::strlen(name)), j, true);
  }
  // The scale and the shape are also found under the names OUTEST= gives
  // them, so that an OUTEST= data set serves as INEST= of a later run.
  for (int a = 0; a < proc->ancThreshCount; ++a) {
    const TmfAncillary& r = proc->ancillaryParms[a];
    const char* outestName = std::strcmp(r.name, "Scale") == 0   ? "_SCALE_"
                             : std::strcmp(r.name, "Shape") == 0 ? "_SHAPE1_"
                                                                 : nullptr;
    const int len = static_cast<int>(std::strlen(r.name));
    if (found(r.name, len, p + a)) continue;
    if (outestName != nullptr && found(outestName, static_cast<int>(std::strlen(outestName)), p + a)) continue;
    // A shape held fixed by NOSHAPE1 has no variable in OUTEST=: SHAPE1= stays.
    bind(r.name, len, p + a, !(proc->noShape1 && std::strcmp(r.name, "Shape") == 0));
  }
  for (int i = 0; i < extra; ++i) {
    char name[24];
    const int len = std::snprintf(name, sizeof name, "Intercept%d", i + 2);
    bind(name, len, p + proc->ancThreshCount + i, false);
  }
  xvgete(in->readList);
}

// The distribution table: the code of DISTRIBUTION=, the slots, the
// number of ancillary parameters with the label messages of the scale and
// the shape, and the label with the log response and without it.
struct TmfDistribution {
  int32_t code;
  TmfNegLog negLog, deriv;
  TmfNegLogBoth both;
  TmfNegLogMany many;
  TmfQuantile quantile;
  TmfPrep prep;
  int ancillary;
  int labels[2];
  const char* logLabel;
  const char* label;
};

const TmfDistribution kDistributions[] = {
    {kDistWeibull, zprblwb, zprbwwb, nullptr, nullptr, tmfrqwb, nullptr, 1, {102, 0}, "Weibull", "E.Value"},
    {kDistGamma, zprblgm, zprbwgm, nullptr, nullptr, tmfrqgm, zprbpgm, 2, {103, 104}, "Gamma", "Gamma"},
    {kDistExponential, zprblwb, zprbwwb, nullptr, nullptr, tmfrqwb, nullptr, 1, {102, 0}, "Exponential", "Exponential"},
    {kDistNormal, zprblnm, zprbwnm, zprbvnm, zprbvnmn, tmfrqnm, nullptr, 1, {105, 0}, "Lognormal", "Normal"},
    {kDistLogistic, zprbllg, zprbwlg, nullptr, nullptr, tmfrqlg, nullptr, 1, {106, 0}, "LLogistic", "Logistic"},
};
const TmfDistribution kGompertz = {kDistWeibull, tmfrlgt, tmfrwgt, nullptr, nullptr, tmfrqgt, nullptr, 1, {102, 0}, "Gompertz",
                                   "Gompertz"};

}  // namespace

double gparm(const ParsedStatement* st, int slot, double dflt) { return stmtslot::number(st, slot, dflt); }

int32_t tmfrqlg(double* out, double p, const double*) {
  out[0] = std::log(p / (1 - p));
  return 0;
}
int32_t tmfrqwb(double* out, double p, const double*) {
  out[0] = std::log(-std::log1p(-p));
  return 0;
}
int32_t tmfrqnm(double* out, double p, const double*) {
  out[0] = zprobit(p);
  return 0;
}
int32_t tmfrqgt(double* out, double p, const double*) {
  out[0] = -std::log(-std::log(p));
  return 0;
}

// The log-gamma quantile and its derivative with respect to the shape k,
// by central differences of the chi-square quantile at k -+ 0.0001.
int32_t tmfrqgm(double* out, double p, const double* shape) {
  const double k = *shape;
  if (std::fabs(k) < 1.0 / 32) {
    out[0] = zprobit(p) - k / 3;
    out[1] = -1.0 / 3;
    return 0;
  }
  if (k < 0) p = 1 - p;
  double q[2];
  for (int side = 0; side < 2; ++side) {
    const double ks = side == 0 ? k - 0.0001 : k + 0.0001;
    double g = 0;
    const int32_t rc = zqc(p, 2 / (ks * ks), &g);
    if (rc != 0) return rc;
    if (!(g > 0)) return 1;
    q[side] = (std::log(g / 2) + 2 * std::log(std::fabs(ks))) / ks;
  }
  out[1] = (q[1] - q[0]) / 0.0002;
  out[0] = (q[0] + q[1]) / 2;
  return 0;
}

// Gompertz: F(z) = exp(-e^-z), the extreme-value law of -z.
int32_t tmfrlgt(int32_t request, const double* x, const void* parms, double* out) {
  double y[2] = {-x[0], request == -3 ? x[1] : 0.0};
  const int32_t r = request == -1 ? -2 : request == -2 ? -1 : request;
  return zprblwb(r, y, parms, out);
}
int32_t tmfrwgt(int32_t request, const double* x, const void* parms, double* out) {
  double y[2] = {-x[0], request == -3 ? x[1] : 0.0};
  const int32_t r = request == -1 ? -2 : request == -2 ? -1 : request;
  const int32_t rc = zprbwwb(r, y, parms, out);
  out[0] = -out[0];
  if (request == -3) out[3] = -out[3];
  return rc;
}

void tmfrprm(TmfProc* proc, ParsedStatement* model) {
  HostMemHandler* h = task_pool();
  proc->stopFlag = false;
  proc->converged = false;
  // Flags of the statement (the PROC flags included).
  proc->tablesOn = !flag(model, kFlagNoPrint);
  proc->covOut = flag(model, kFlagCovOut);
  proc->logResponse = !flag(model, kFlagNoLog);
  proc->doseTransform = flag(model, kFlagLog10) ? 2 : flag(model, kFlagLog) ? 1 : 0;
  proc->itPrint = flag(model, kFlagItPrint);
  proc->noInt = flag(model, kFlagNoInt);
  proc->covB = flag(model, kFlagCovB);
  proc->corrB = flag(model, kFlagCorrB);
  proc->scaleDeviance = flag(model, kFlagDeviance);
  proc->scalePearson = flag(model, kFlagPearson);
  proc->estimateC = proc->procKind == kTmfDosres && flag(model, kFlagOptC);
  proc->noScale = flag(model, kFlagNoScale);
  proc->noShape1 = flag(model, kFlagNoShape1);
  proc->noShape2 = flag(model, kFlagNoShape2);
  proc->debugFlag = flag(model, kFlagDebug);
  proc->lackFit = flag(model, kFlagLackFit);
  proc->inverseCl = flag(model, kFlagInverseCl);
  proc->aggregateAll = flag(model, kFlagAggregate);
  proc->inMemory = !flag(model, kFlagOutCore);
  std::memset(proc->modelLabel, ' ', 256);
  if (model->slots[kModelLabel].state != 0 && model->slots[kModelLabel].list != nullptr)
    std::memcpy(proc->modelLabel, model->slots[kModelLabel].list,
                std::min<size_t>(static_cast<size_t>(std::max<int>(count(model, kModelLabel), 0)), 256));
  if (count(model, kModelAggregate) > 0) {
    proc->aggregateCount = count(model, kModelAggregate);
    proc->aggregateByVars = true;
    proc->aggregateAll = false;
  }
  proc->responseForm = static_cast<uint8_t>(static_cast<int>(gparm(model, kModelForm, 0)));
  const double miss = proc->missingValue;
  proc->maxIter = static_cast<int32_t>(gparm(model, kModelMaxIter, 50));
  proc->convergeCrit = gparm(model, kModelConverge, 1e-8);
  proc->convgCrit = gparm(model, kModelConvg, 1e-4);
  proc->singularTol = gparm(model, kModelSingular, 1e-12);
  proc->interceptValue = gparm(model, kModelIntercept, miss);
  proc->scaleValue = gparm(model, kModelScale, proc->noScale ? 1.0 : miss);
  proc->shape1Value = gparm(model, kModelShape1, miss);
  proc->shape2Value = gparm(model, kModelShape2, miss);
  proc->alpha = gparm(model, kModelAlpha, 0.05);
  if (proc->procKind == kTmfDosres)
    proc->hprob = gparm(model, kModelConvg, gparm(proc->procStatement, kProcHprob, 0.1));
  const bool aggregate = proc->aggregateByVars || proc->aggregateAll;
  if (proc->responseForm == kFormEvents || proc->responseForm == kFormClass) {
    if ((proc->scaleDeviance || proc->scalePearson) && !aggregate) {
      xpmlog(kTmfSet, 382);
      proc->scaleDeviance = proc->scalePearson = false;
    }
  } else if (aggregate) {
    xpmlog(kTmfSet, 383);
    proc->aggregateByVars = proc->aggregateAll = false;
    proc->aggregateCount = 0;
  }

  // The distribution.
  proc->distCode = static_cast<int32_t>(gparm(model, kModelDist, proc->procKind == kTmfDosres ? 3 : 0));
  const TmfDistribution* dist = nullptr;
  for (const TmfDistribution& d : kDistributions)
    if (d.code == proc->distCode) dist = &d;
  // DOSRES's code 0 is the Gompertz (maximum extreme-value) law.
  if (dist != nullptr && proc->distCode == kDistWeibull && proc->procKind == kTmfDosres) dist = &kGompertz;
  int anc = 0;
  const char* label = "";
  int labels[2] = {0, 0};
  if (dist != nullptr) {
    proc->distNegLog = dist->negLog;
    proc->distDeriv = dist->deriv;
    proc->distBoth = dist->both;
    proc->distMany = dist->many;
    proc->distQuantile = dist->quantile;
    proc->distPrep = dist->prep;
    anc = dist->ancillary;
    labels[0] = dist->labels[0];
    labels[1] = dist->labels[1];
    label = proc->logResponse ? dist->logLabel : dist->label;
    if (proc->distCode == kDistExponential) proc->noScale = true;
  }
  std::memset(proc->distLabel, ' ', 12);
  std::memcpy(proc->distLabel, label, std::strlen(label));
  proc->distLabel[12] = '\0';
  if (proc->distCode == kDistExponential) proc->scaleValue = gparm(model, kModelScale, 1.0);

  // The model over the CLASS list and the MODEL effects; the intercept
  // stays in the design under NOINT, held at INTERCEPT= (or 0).
  void* ds = proc->dataSet;
  proc->source = alloc_array<LevDataSource>(h, 1);
  proc->source->ds = ds;
  proc->source->pool = h;
  proc->levModel = alloc_array<LevModel>(h, 1);
  zlevmod(proc->levModel, ds, kProcCont, kProcClass, model, kModelEffects, 0, 0);
  LevModel* lev = proc->levModel;
  lev->flags = static_cast<uint8_t>((lev->flags & ~kLevFullRank) | kLevRaw);
  const int order = proc->orderCode;
  proc->orderLetter = order == 1 ? 'D' : order == 3 ? 'F' : order == 4 ? 'I' : 'M';
  if (!(proc->alpha > 0 && proc->alpha < 1)) {
    xpmlog(kTmfSet, 381);
    proc->alpha = 0.05;
  }
  proc->initialCount = count(model, kModelInitial);
  proc->initialValues = proc->initialCount > 0 ? list<double>(model, kModelInitial) : nullptr;

  // The variables: offset, response, second response, censoring variable.
  const ParsedStatement* st = model;
  if (proc->offsetCount > 0) proc->offsetDesc = variable_number(ds, list<int16_t>(st, kModelOffset)[0]);
  proc->responseDesc = variable_number(ds, list<int16_t>(st, kModelResponse)[0]);
  if (count(st, kModelSecond) > 0) proc->response2Desc = variable_number(ds, list<int16_t>(st, kModelSecond)[0]);
  if (proc->aggregateByVars) {
    // The AGGREGATE= variables: their values key the subpopulations of
    // the goodness of fit.
    const int16_t* numbers = list<int16_t>(st, kModelAggregate);
    proc->aggregateDescs = alloc_array<HostVarDescriptor*>(h, static_cast<size_t>(proc->aggregateCount));
    for (int k = 0; k < proc->aggregateCount; ++k) proc->aggregateDescs[k] = variable_number(ds, numbers[k]);
  }
  if (count(st, kModelCensor) > 0) {
    proc->censorDesc = variable_number(ds, list<int16_t>(st, kModelCensor)[0]);
    proc->censorPresent = true;
    proc->censorValueCount = count(st, kModelCensorValues);
    proc->censorValues = list<double>(st, kModelCensorValues);
  }
  // The registry reads the response, the second response, the censoring
  // value and the offset of each observation (a class response through its
  // level).
  proc->respVars = alloc_array<LevVar>(h, 4);
  int nResp = 0;
  const HostVarDescriptor* vars[4] = {proc->responseForm == kFormClass ? nullptr : proc->responseDesc,
                                      proc->response2Desc, proc->censorDesc, proc->offsetDesc};
  for (int k = 0; k < 4; ++k) {
    if (vars[k] == nullptr) continue;
    proc->respAt[k] = nResp;
    proc->respVars[nResp++].desc = const_cast<HostVarDescriptor*>(vars[k]);
  }
  proc->nRespVars = nResp;
  proc->levRegistry = alloc_array<LevRegistry>(h, 1);
  LevRegistry* reg = proc->levRegistry;
  reg->source = proc->source;
  reg->model = lev;
  reg->n_resp = nResp;
  reg->resp = proc->respVars;
  if (proc->weightDesc != nullptr) {
    reg->weight = alloc_array<LevVar>(h, 1);
    reg->weight->desc = proc->weightDesc;
  }

  // Ancillary parameters: the scale (fixed for events/trials and class
  // responses) and the gamma shape.
  if (proc->responseForm == kFormEvents || proc->responseForm == kFormClass) {
    anc = std::max(anc - 1, 0);
    if (anc > 0) {
      xpmlog(kTmfSet, 45);
      xexit(kExitSetup, 0);
    }
  }
  proc->ancillaryCount = anc;
  if (anc >= 1) ancillary(&proc->ancillaryParms[0], "Scale", labels[0]);
  if (anc >= 2) ancillary(&proc->ancillaryParms[1], "Shape", labels[1]);
  proc->thresholdCount = proc->estimateC ? 1 : 0;
  proc->thresholdsPresent = proc->estimateC || !qor_is_missing(proc->naturalRate);
  if (proc->estimateC) ancillary(&proc->ancillaryParms[anc], "_C_", 108);
  proc->ancThreshCount = proc->ancillaryCount + proc->thresholdCount;
  if (proc->ancillaryCount < 3) proc->noShape2 = true;
  if (proc->ancillaryCount < 2) proc->noShape1 = true;
  proc->gammaShape = proc->ancillaryCount > 1;
  proc->effectNameWidth = 0;
  for (int e = 0; e < lev->n_effects; ++e)
    proc->effectNameWidth = std::max(proc->effectNameWidth, static_cast<int32_t>(std::strlen(lev->effects[e].name)));

  // The levels over the whole data set (the registry's callbacks that read
  // across BY groups): the run stops when no observation is usable
  // anywhere. Without BY variables the data set is the one group, read by
  // the BY-group callbacks: in place from its columns.
  lev->flags |= kLevLevelsOnly;
  if (proc->byCount > 0) lev->flags |= kLevAcrossBy;
  for (int k = 0; k < lev->n_class; ++k) lev->class_vars[k].order = proc->orderLetter;
  if (zlevrgi(reg) != 0) {
    const HostVarDescriptor* r = proc->responseDesc;
    xpmlog(kTmfSet, 10, r != nullptr ? static_cast<int>(r->name_length) : 0, r != nullptr ? r->name : "");
    xexit(kExitSetup, 0);
  }
  if (proc->responseForm == kFormClass)
    proc->responseLevels = lev->class_vars[proc->responseClassIndex].n_levels;
  if (proc->inestRecord != nullptr) scinest(proc);
}
