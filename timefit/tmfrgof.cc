// The goodness of fit of a DOSRES model (LACKFIT): the fitted response
// probabilities of each subpopulation against its observed counts, as the
// Pearson chi-square and the deviance, in the GoodnessOfFit table and the
// ResponseLevels factoid; when the Pearson test is significant at HPROB=
// the model is taken as heterogeneous: the covariance of the estimates is
// multiplied by the heterogeneity factor and the later confidence and
// fiducial limits use a t value in place of the normal one.
//
// A subpopulation is the set of records with the same AGGREGATE= values,
// the set of records with the same design (AGGREGATE alone), or each
// events/trials observation (its two records).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "numeric/ztvalue.h"
#include "timefit/tmfint.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The note line of the tables: text under the manager's note method.
void note(TmfProc* proc, void* text, bool grouped) {
  OtbArgument a[3] = {otb_char(273, 'l'), otb_address(577, kOtbHandle, text), otb_int(371, 1)};
  qor_otb_call(proc->otbManager, kOtbNote, grouped ? 3 : 2, a);
}

}  // namespace

namespace tmf {

double rawlike(const double* counts, int k) {
  double n = 0, s = 0;
  for (int j = 0; j < k; ++j)
    if (counts[j] > 0) {
      n += counts[j];
      s += counts[j] * std::log(counts[j]);
    }
  return n > 0 ? s - n * std::log(n) : 0.0;
}

double pearsonlik(const double* counts, int k, const uint8_t* design, const TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  const double* b = proc->estimates;
  const bool hasInt = !proc->noInt;
  // The linear predictor in the covariates' own units.
  double eta = 0;
  for (int e = 0; e < lev->n_effects; ++e) {
    const int j = lev->effects[e].first_column + rec_int(design, e * kRecEntry + 8);
    if (proc->parmMap[j] < 0) continue;
    double x = rec_double(design, e * kRecEntry);
    if (lev->effects[e].n_cont > 0) x = x * proc->covScale[j] + (hasInt ? proc->covCentre[j] : 0.0);
    eta += b[j] * x;
  }
  const int p = lev->n_columns;
  const int cpos = p + proc->ancillaryCount;
  const double C = proc->estimateC ? b[cpos] : qor_is_missing(proc->naturalRate) ? 0.0 : proc->naturalRate;
  const double q = 1 - C;
  const double* alpha = b + p + proc->ancillaryCount + proc->thresholdCount - 2;  // alpha[l], l >= 2
  double n = 0;
  for (int j = 0; j < k; ++j) n += counts[j];
  double chi = 0;
  for (int j = 0; j < k; ++j) {
    int code;
    double z[2] = {0, 0};
    if (j == 0) {
      code = -1;
      z[0] = -eta;
    } else if (j == k - 1) {
      code = -2;
      z[0] = -eta - (k > 2 ? alpha[k - 1] : 0.0);
    } else {
      code = -3;
      const double hi = -eta - (j == 1 ? 0.0 : alpha[j]);
      const double lo = -eta - alpha[j + 1];
      z[0] = (hi + lo) / 2;
      z[1] = (hi - lo) / 2;
    }
    double v = 0;
    if (proc->distNegLog(code, z, nullptr, &v) != 0) return DBL_MAX;
    const double P = std::exp(-v);
    const double Pn = code == -1 ? q * P + C : q * P;
    const double E = n * Pn;
    if (E > 0) chi += (counts[j] - E) * (counts[j] - E) / E;
  }
  return chi;
}

}  // namespace tmf

void goodfit(TmfProc* proc) {
  const int E = proc->nEffects;
  const int designBytes = E * kRecEntry;
  const int respOff = (E + 1) * kRecEntry;
  const int codeOff = E * kRecEntry + 8;
  const bool events = proc->responseForm == kFormEvents;
  const int k = events ? 2 : proc->responseLevels;
  const bool aggregate = proc->aggregateAll || proc->aggregateByVars;
  const int weightOff = proc->weightCount > 0 ? proc->weightEntry * kRecEntry : -1;
  const bool byVars = proc->aggregateByVars;
  const int keyOff = proc->responseEntry * kRecEntry;
  const int keyBytes = byVars ? proc->aggregateCount * kRecEntry : 0;

  // Each record's design, AGGREGATE= key, response level and amount.
  struct Item {
    std::vector<uint8_t> design;
    std::vector<uint8_t> key;
    int level;
    double amount;
  };
  std::vector<Item> items;
  items.reserve(static_cast<size_t>(proc->recordCount));
  tmf_each_record(proc, [&](const uint8_t* rec) {
    Item it{std::vector<uint8_t>(rec, rec + designBytes),
            std::vector<uint8_t>(rec + keyOff, rec + keyOff + keyBytes), 0, 0};
    if (events) {
      it.level = rec_int(rec, codeOff) == -1 ? 0 : 1;
      it.amount = rec_double(rec, respOff + kRespCount);
    } else {
      it.level = rec_int(rec, respOff + kRespLevel) - 1;
      it.amount = weightOff >= 0 ? rec_double(rec, weightOff) : 1.0;
    }
    items.push_back(std::move(it));
  });
  // Aggregation: the records in the order of their AGGREGATE= values, or
  // of their design (level offset, then value, of every effect after the
  // intercept), so that a subpopulation is a run of equal keys.
  if (byVars) {
    // Values in a total order in which equal bits meet (missing values
    // included): integers first, then the doubles' bits made monotone.
    auto ordered = [](const uint8_t* entry) {
      uint64_t u;
      std::memcpy(&u, entry, sizeof u);
      return (u >> 63) != 0 ? ~u : u | (uint64_t{1} << 63);
    };
    auto less = [&](const Item& a, const Item& b) {
      for (int e = 0; e < proc->aggregateCount; ++e) {
        const uint8_t* ea = a.key.data() + e * kRecEntry;
        const uint8_t* eb = b.key.data() + e * kRecEntry;
        const int32_t la = rec_int(ea, 8), lb = rec_int(eb, 8);
        if (la != lb) return la < lb;
        const uint64_t va = ordered(ea), vb = ordered(eb);
        if (va != vb) return va < vb;
      }
      return false;
    };
    std::stable_sort(items.begin(), items.end(), less);
  } else if (aggregate) {
    const int first = proc->noInt ? 0 : 1;
    auto less = [&](const Item& a, const Item& b) {
      for (int e = first; e < E; ++e) {
        const int la = rec_int(a.design.data(), e * kRecEntry + 8), lb = rec_int(b.design.data(), e * kRecEntry + 8);
        if (la != lb) return la < lb;
        const double va = rec_double(a.design.data(), e * kRecEntry), vb = rec_double(b.design.data(), e * kRecEntry);
        if (va != vb) return va < vb;
      }
      return false;
    };
    std::stable_sort(items.begin(), items.end(), less);
  }

  std::vector<double> counts(static_cast<size_t>(k), 0.0);
  double llSat = 0, chi = 0;
  int subpopulations = 0;
  const uint8_t* design = nullptr;
  const uint8_t* key = nullptr;
  auto close = [&] {
    llSat += tmf::rawlike(counts.data(), k);
    const double c = tmf::pearsonlik(counts.data(), k, design, proc);
    chi = c == DBL_MAX || chi == DBL_MAX ? DBL_MAX : chi + c;
    ++subpopulations;
    std::fill(counts.begin(), counts.end(), 0.0);
    design = nullptr;
  };
  size_t left = items.size();
  for (const Item& it : items) {
    if (byVars && design != nullptr) {
      const bool sameKey = std::memcmp(key, it.key.data(), static_cast<size_t>(keyBytes)) == 0;
      const bool sameDesign = std::memcmp(design, it.design.data(), static_cast<size_t>(designBytes)) == 0;
      if (sameKey && !sameDesign) {
        // The AGGREGATE= values do not determine the covariates: no
        // goodness of fit, and the grouping and its scaling are off for
        // the rest of the run.
        xpmlog(kTmfSet, 376);
        proc->aggregateByVars = false;
        proc->scaleDeviance = proc->scalePearson = false;
        return;
      }
      if (!sameKey) close();
    } else if (aggregate && design != nullptr &&
               std::memcmp(design, it.design.data(), static_cast<size_t>(designBytes)) != 0) {
      close();
    }
    if (design == nullptr) {
      design = it.design.data();
      key = it.key.data();
    }
    if (it.level >= 0 && it.level < k) counts[static_cast<size_t>(it.level)] += it.amount;
    // Events/trials one by one: the observation ends with its second record.
    if (!aggregate && left % 2 == 1) close();
    --left;
  }
  if (aggregate && design != nullptr) close();

  // The control group of an estimated natural response rate.
  const int p = proc->groupModel->n_columns;
  if (events && proc->estimateC && proc->controlSubjects > 0) {
    const double C = proc->estimates[p + proc->ancillaryCount];
    const double rc = proc->controlResponders, nc = proc->controlSubjects;
    if (C > 0 && C < 1) chi += (rc - C * nc) * (rc - C * nc) / (C * nc * (1 - C));
    const double p0 = rc / nc;
    if (p0 > 0 && p0 < 1) llSat += rc * std::log(p0) + (nc - rc) * std::log1p(-p0);
    ++subpopulations;
  }

  const int df = (k - 1) * subpopulations - proc->freeParmCount;
  if (df < 1) {
    if (proc->tablesOn) note(proc, otbmsg(kTmfSet, 52), false);
    return;
  }
  const double dev = llSat > proc->logLikelihood ? 2 * (llSat - proc->logLikelihood) : 0.0;
  const double pX = zpgx2(std::min(chi, 1e300), df);
  if (proc->tablesOn) {
    char name[21];
    int32_t dfCell = df;
    double value = 0, prob = 0;
    void* t = lmfotb::create_table(proc->otbManager, "GoodnessOfFit", otbmsg(0, 375));
    OtbArgument nc[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt("Name", -1)), otb_int(289, 20),
                        otb_address(285, kOtbCell, name)};
    qor_otb_call(t, kOtbColumn, 4, nc);
    lmfotb::double_column(t, "Value", &value);
    lmfotb::int_column(t, "DF", &dfCell);
    lmfotb::double_column(t, "ProbChiSq", &prob);
    void* opened = lmfotb::open_table(proc->otbManager, t, "stat.dosres.goodfit");
    auto row = [&](int message, double v, double pr) {
      std::memset(name, ' ', 20);
      const char* text = nullptr;
      int len = 0;
      if (wkread(kTmfSet, message, &text, &len) == 0 && text != nullptr)
        std::memcpy(name, text, static_cast<size_t>(std::min(len, 20)));
      value = v;
      prob = pr;
      lmfotb::emit_row(t);
    };
    row(370, chi, pX);
    row(371, dev, zpgx2(std::min(dev, 1e300), df));
    lmfotb::close_table(proc->otbManager, t, opened);

    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "factoid", 7),
                        otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                        lmfotb::handle(339, otbtxt("Zoru.Dosres.ResponseLevels", -1)),
                        lmfotb::handle(138, otbtxt("ResponseLevels", -1)), lmfotb::handle(296, otbmsg(0, 372))};
    qor_otb_call(proc->otbManager, kOtbCreate, 7, mk);
    void* f = mk[2].value.address;
    OtbArgument e1[] = {lmfotb::handle(296, otbmsg(kTmfSet, 373)), otb_int(287, k)};
    qor_otb_call(f, kOtbAddFactoid, 2, e1);
    OtbArgument e2[] = {lmfotb::handle(296, otbmsg(kTmfSet, 374)), otb_int(287, subpopulations)};
    qor_otb_call(f, kOtbAddFactoid, 2, e2);
    qor_otb_call(f, kOtbEndRows, 0, nullptr);
  }

  if (pX < proc->hprob) {
    // Heterogeneity: the covariance grows by the factor, and the limits
    // take the t value of the goodness-of-fit degrees of freedom.
    const double shown = std::max(pX, 0.0001);
    const double h = (proc->scaleDeviance ? dev : chi) / df;
    const double t = ztvalue(2, df);
    xpmlog(kTmfSet, 200, h, shown, t);
    if (proc->tablesOn) {
      note(proc, otbmsgs(kTmfSet, 56, h), true);
      note(proc, otbmsgs(kTmfSet, 69, shown, t), true);
    }
    const int pc = proc->parmCount;
    for (long i = 0; i < pk(pc, 0); ++i) proc->hessian[i] *= h;
    proc->criticalValue = t;
  } else {
    xpmlog(kTmfSet, 201, proc->hprob, pX);
    if (proc->tablesOn) note(proc, otbmsgs(kTmfSet, 57, proc->hprob, pX), true);
  }
}
