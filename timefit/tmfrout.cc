// The OUTPUT data sets of TIMEFIT and DOSRES: the input observations of
// each BY group with the model's values: predicted quantiles of the
// lifetime (TIMEFIT) or predicted response probabilities (DOSRES), the
// linear predictor, standard errors, the fitted distribution function at
// the response, standardized and Cox-Snell residuals and a censoring code.
// The variables are defined once, when the statements are read; a
// statistic the statement names that is already a variable of the input
// data set is not defined again (message 913), so no input value is
// overwritten.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/stmtrec.h"
#include "frame/xinit.h"
#include "timefit/tmfint.h"
#include "timefit/tmfstmt.h"

using namespace tmfstmt;

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

void* task_block(size_t bytes) {
  void* p = vmalcp_handler(v_global_gcb_anchor->task_handler, bytes, 0x1006);
  if (p == nullptr) xexit(kExitMemory, 0);
  return p;
}



std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first name an option gives, or empty.
std::string option_name(const ParsedStatement* s, int slot) {
  const OptionSlot& o = s->slots[slot];
  if (o.list == nullptr || o.kind != kSlotTexts || slot_count(o) <= 0) return {};
  std::string n(static_cast<const char*>(o.list), static_cast<size_t>(o.width > 0 ? o.width : 32));
  const size_t end = n.find_first_of(std::string(" \0", 2));
  if (end != std::string::npos) n.resize(end);
  return n;
}


}  // namespace

void setout(TmfProc* proc) {
  int n = 0;
  for (ParsedStatement* s = proc->modelStatement->next; s != nullptr; s = s->next)
    if (std::strncmp(s->keyword, "OUTPUT", 6) == 0) ++n;
  if (n == 0) return;
  proc->outputs = static_cast<TmfOutput*>(task_block(sizeof(TmfOutput) * static_cast<size_t>(n)));
  proc->outBuffer = static_cast<double*>(task_block(sizeof(double) * 8));
  const uint8_t form = proc->responseForm;
  const bool dosres = form == kFormEvents || form == kFormClass;
  // The input data set's variable names, for the collisions.
  void* ds = proc->dataSet;
  std::vector<std::string> names;
  for (int v = 1; v <= proc->variableCount; ++v) {
    void* desc = nullptr;
    xvname(ds, v, &desc);
    const auto* d = static_cast<const HostVarDescriptor*>(desc);
    if (d != nullptr) names.push_back(upper(std::string(d->name, static_cast<size_t>(d->name_length))));
  }
  if (form == kFormClass) {
    const HostVarDescriptor* r = proc->responseDesc;
    proc->levelLength = std::max<int32_t>(r->length, 1);
    proc->levelText = static_cast<char*>(task_block(static_cast<size_t>(proc->levelLength)));
  }
  for (ParsedStatement* s = proc->modelStatement->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "OUTPUT", 6) != 0) continue;
    TmfOutput& o = proc->outputs[proc->outputDefined++];
    o = TmfOutput{};
    o.statement = s;
    o.ds = stmtslot::data_set(s, kOutOut);
    o.quantiles = dosres ? 1 : stmtslot::count(s, kOutQuantiles);
    if (stmtslot::count(s, kOutControl) > 0) o.controlVar = stmtslot::list<int16_t>(s, kOutControl)[0];
    if (o.ds == nullptr) continue;
    // An events/trials or class response has no lifetime quantiles.
    if (dosres && stmtslot::given(s, kOutQuantiles)) xpmlog(kTmfSet, 44);
    if (xvputi(o.ds, proc->variableCount + 9, 0, &o.write) < 0 || o.write == nullptr) xexit(kExitSetup, 0);
    const int rc = xvputcv(o.write, ds, nullptr, proc->variableCount, 0);
    if (rc < 0) qor_service_failed(rc);
    std::vector<std::string> taken = names;
    // A statistic the statement names is left out when its name is taken;
    // the procedure's own _PROB_ and _LEVEL_ are named anew by the host.
    auto add = [&](const std::string& name, int type, int length, int label, void* buffer, bool named = true) {
      if (name.empty()) return;
      const std::string u = upper(name);
      if (named && std::find(taken.begin(), taken.end(), u) != taken.end()) {
        xpmlog(kTmfSet, 913, static_cast<int>(name.size()), name.c_str());
        return;
      }
      taken.push_back(u);
      tmf::define_variable(o.write, name, type, length, tmf::text_of(label), buffer);
    };
    double* v = proc->outBuffer;
    if (!dosres) add("_PROB_", 1, 8, 80, &v[5], false);
    add(option_name(s, kOutPredicted), 1, 8, dosres ? 82 : 81, &v[0]);
    if (form == kFormClass) add("_LEVEL_", 2, proc->levelLength, 83, proc->levelText, false);
    add(option_name(s, kOutXbeta), 1, 8, 86, &v[2]);
    o.wantStd = !option_name(s, kOutStd).empty();
    add(option_name(s, kOutStd), 1, 8, dosres ? 85 : 84, &v[1]);
    // TIMEFIT's lifetime statistics (DOSRES has no such options). An
    // events/trials response keeps the variables the statement names, with
    // missing values: its observations have no lifetime to place.
    add(option_name(s, kOutCdf), 1, 8, 87, &v[3]);
    add(option_name(s, kOutSres), 1, 8, 990, &v[6]);
    add(option_name(s, kOutCres), 1, 8, 991, &v[7]);
    add(option_name(s, kOutCensored), 1, 8, 88, &v[4]);
    const int rce = xvpute(o.write);
    if (rce < 0) qor_service_failed(rce);
  }
}

int tmfrout(TmfProc* proc, TmfOutput* o) {
  if (o->write == nullptr || o->ds == nullptr) return 0;
  const LevModel* lev = proc->groupModel;
  LevRegistry* reg = proc->groupRegistry;
  const int d = lev->n_columns;
  const int E = lev->n_effects;
  const uint8_t form = proc->responseForm;
  const bool dosres = form == kFormEvents || form == kFormClass;
  const bool ok = !proc->stopFlag && proc->modelFitted;
  const double miss = proc->missingValue;
  const double* b = proc->estimates;
  const int anc = dosres ? 0 : proc->ancillaryCount;
  const double sigma = ok && !dosres && anc >= 1 ? b[d] : 1.0;
  double C = 0;
  if (ok && dosres) C = proc->estimateC ? b[d] : qor_is_missing(proc->naturalRate) ? 0.0 : proc->naturalRate;
  const int extra0 = d + proc->ancThreshCount;  // Intercept2 of an ordered response
  double shapeRec[8] = {};
  const void* parms = nullptr;
  if (ok && proc->gammaShape) {
    proc->distPrep(&b[d + 1], shapeRec);
    parms = shapeRec;
  }
  const ParsedStatement* s = o->statement;
  const int nq = dosres ? 1 : std::max(o->quantiles, 1);
  const double* levels = dosres ? nullptr : stmtslot::list<double>(s, kOutQuantiles);
  // Quantile rows: the standardized quantile and the derivative of the
  // prediction with respect to each ancillary parameter.
  std::vector<double> qrow(static_cast<size_t>(nq) * std::max(anc, 1), 0.0);
  if (ok && !dosres)
    for (int k = 0; k < nq; ++k) {
      double out[2] = {0, 0};
      const double pr = levels != nullptr ? levels[k] : 0.5;
      if (proc->distQuantile(out, pr, anc >= 2 ? &b[d + 1] : nullptr) != 0) out[0] = miss;
      double* row = &qrow[static_cast<size_t>(k) * std::max(anc, 1)];
      row[0] = out[0];
      if (anc >= 2) row[1] = sigma * out[1];
    }
  const int respY = proc->respAt[0], respY2 = proc->respAt[1], respC = proc->respAt[2], respO = proc->respAt[3];
  std::vector<double> y(static_cast<size_t>(std::max(reg->n_resp, 1)));
  std::vector<double> x(static_cast<size_t>(d + std::max(anc, 0)), 0.0);
  double* v = proc->outBuffer;
  auto write = [&] { tmf::add_observation(o->ds, o->write); };
  // Variances of the design rows from the fit's centred covariance, where
  // a covariate far from 0 keeps their digits (tmf::cov_form).
  auto quad = [&](const std::vector<double>& a, int n) { return tmf::cov_form(proc, a.data(), a.data(), n); };
  std::vector<double> xc(x.size()), xa;

  reg->get_init(reg);
  while (reg->get_next(reg) != 0) {
    double w = 1;
    const int status = zlevrgd(reg, y.data(), &w, nullptr);
    bool rowOK = ok && (status & kLevObsLevel) == 0;
    if (o->controlVar > 0) {
      double c = miss;
      xvget1f(proc->dataSet, o->controlVar, &c);
      if (qor_is_missing(c) || c != 1) continue;
    }
    for (int i = 0; i < 8; ++i) v[i] = miss;
    // Censoring code.
    if (form == kFormCensored && respC >= 0) {
      const double c = y[static_cast<size_t>(respC)];
      if (!qor_is_missing(c)) {
        v[4] = 0;
        for (int i = 0; i < proc->censorValueCount; ++i)
          if (c == proc->censorValues[i]) v[4] = 1;
      }
    } else if (form == kFormInterval && respY >= 0 && respY2 >= 0) {
      const double l = y[static_cast<size_t>(respY)], u = y[static_cast<size_t>(respY2)];
      const bool ml = qor_is_missing(l), mu = qor_is_missing(u);
      v[4] = ml && mu ? miss : ml ? 2 : mu ? 1 : l < u ? 3 : l == u ? 0 : miss;
    }
    // The effects' values, the dose transformed.
    bool zeroDose = false;
    std::vector<double> value(static_cast<size_t>(E));
    for (int e = 0; e < E; ++e) value[static_cast<size_t>(e)] = lev->current[e].value;
    if (dosres && proc->doseTransform != 0 && proc->doseEffect >= 0 && rowOK) {
      double& dv = value[static_cast<size_t>(proc->doseEffect)];
      if (!(dv > 0)) {
        if (proc->thresholdsPresent) {
          zeroDose = true;
          dv = 0;
        } else {
          rowOK = false;
        }
      } else {
        dv = proc->doseTransform == 2 ? std::log10(dv) : std::log(dv);
      }
    }
    double xb = 0;
    std::fill(x.begin(), x.end(), 0.0);
    if (rowOK) {
      for (int e = 0; e < E; ++e) {
        const int j = lev->effects[e].first_column + lev->current[e].combo;
        if (proc->parmMap[j] < 0) continue;
        const double xv = lev->effects[e].n_cont > 0 ? value[static_cast<size_t>(e)] : 1.0;
        xb += b[j] * xv;
        x[static_cast<size_t>(j)] = xv;
      }
      // The linear predictor from the centred estimates: the intercept and
      // a covariate's term far from 0 no longer cancel.
      if (proc->centredEstimates != nullptr) {
        tmf::to_centred(proc, x.data(), xc.data(), d);
        xb = 0;
        for (int j = 0; j < d; ++j) xb += proc->centredEstimates[j] * xc[static_cast<size_t>(j)];
      }
      if (proc->offsetPresent && respO >= 0) {
        const double off = y[static_cast<size_t>(respO)];
        if (qor_is_missing(off)) rowOK = false;
        else xb += off;
      }
    }
    if (rowOK) {
      v[2] = xb;
      if (!dosres && respY >= 0) {
        const double yv = y[static_cast<size_t>(respY)];
        if (!qor_is_missing(yv) && (!proc->logResponse || yv > 0)) {
          const double z = ((proc->logResponse ? std::log(yv) : yv) - xb) / sigma;
          v[6] = z;
          double nl = 0, zz[2] = {z, 0};
          if (proc->distNegLog(-2, zz, parms, &nl) == 0) {
            const double F = std::exp(-nl);
            v[3] = F;
            if (F > 0 && F < 1) v[7] = -std::log1p(-F);
          }
        }
      }
    }
    const double q0 = rowOK ? quad(x, d) : 0.0;
    for (int k = 0; k < nq; ++k) {
      bool predOK = rowOK;
      v[5] = dosres ? miss : levels != nullptr ? levels[k] : 0.5;
      v[0] = v[1] = miss;
      if (!dosres) {
        if (predOK) {
          const double* row = &qrow[static_cast<size_t>(k) * std::max(anc, 1)];
          double p = xb + sigma * row[0];
          double scale = 1;
          if (proc->logResponse) {
            if (p < 709.78271289339) {
              p = std::exp(p);
              scale = p;
            } else {
              p = miss;
              predOK = rowOK = false;
            }
          }
          v[0] = p;
          if (predOK && o->wantStd) {
            for (int a = 0; a < anc; ++a) x[static_cast<size_t>(d + a)] = row[a];
            const double q = quad(x, d + anc);
            v[1] = q > 0 ? scale * std::sqrt(q) : miss;
          }
        }
        write();
        continue;
      }
      // Events/trials and class responses.
      auto probability = [&](double t) {
        double nl = 0, zz[2] = {t, 0};
        if (proc->distNegLog(-1, zz, nullptr, &nl) != 0) return miss;
        const double P = std::exp(-nl);
        return proc->thresholdsPresent ? C + (1 - C) * P : P;
      };
      if (predOK && zeroDose) {
        v[0] = C;
        v[2] = miss;
      } else if (predOK) {
        v[0] = probability(-xb);
        if (o->wantStd) v[1] = q0 > 0 ? std::sqrt(q0) : miss;
      }
      if (form != kFormClass) {
        write();
        continue;
      }
      const LevVar& rv = lev->class_vars[proc->responseClassIndex];
      for (int j = 0; j + 1 < proc->responseLevels; ++j) {
        const char* level = rv.levels + 16 * proc->levelOrder[j];
        std::memset(proc->levelText, ' ', static_cast<size_t>(proc->levelLength));
        std::memcpy(proc->levelText, level, static_cast<size_t>(std::min(16, proc->levelLength)));
        if (j >= 1) {
          v[0] = v[1] = v[2] = miss;
          if (predOK && zeroDose) {
            v[0] = C;
          } else if (predOK) {
            const int a = extra0 + j - 1;
            const double aj = b[a];
            v[0] = probability(-xb - aj);
            v[2] = xb + aj;
            if (o->wantStd) {
              // (x + e_a)' V (x + e_a): the row's variance with the
              // level's intercept.
              xa.assign(static_cast<size_t>(a) + 1, 0.0);
              std::copy(x.begin(), x.begin() + d, xa.begin());
              xa[static_cast<size_t>(a)] = 1;
              const double q = quad(xa, a + 1);
              v[1] = q >= 0 ? std::sqrt(q) : miss;
            }
          }
        }
        write();
      }
    }
  }
  return 0;
}
