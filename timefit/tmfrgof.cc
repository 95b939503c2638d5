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
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "classlib/zprbf.h"
#include "numeric/zpgx2.h"
#include "numeric/ztvalue.h"
#include "sortlib/zsort.h"
#include "frame/utilfile.h"
#include "frame/xinit.h"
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

  // A subpopulation is a run of records with equal keys: the AGGREGATE=
  // values, or the design (every effect after the intercept). With either
  // the records go, as one sort record each (key, design, level, amount),
  // to a scratch file sorted by the key with the sort library, and are read
  // back a chunk at a time; events/trials one by one need no sort.
  const int first = proc->noInt ? 0 : 1;
  const int sortKeyOff = byVars ? keyOff : first * kRecEntry;
  const int sortKeyBytes = byVars ? keyBytes : designBytes - first * kRecEntry;
  const int itemBytes = sortKeyBytes + designBytes + 4 + 8;
  std::vector<double> counts(static_cast<size_t>(k), 0.0);
  double llSat = 0, chi = 0;
  int subpopulations = 0;
  std::vector<uint8_t> design(static_cast<size_t>(std::max(designBytes, 1)));
  std::vector<uint8_t> key(static_cast<size_t>(std::max(sortKeyBytes, 1)));
  bool open = false;
  auto close = [&] {
    llSat += tmf::rawlike(counts.data(), k);
    const double c = tmf::pearsonlik(counts.data(), k, design.data(), proc);
    chi = c == DBL_MAX || chi == DBL_MAX ? DBL_MAX : chi + c;
    ++subpopulations;
    std::fill(counts.begin(), counts.end(), 0.0);
    open = false;
  };
  auto level_of = [&](const uint8_t* rec) {
    return events ? (rec_int(rec, codeOff) == -1 ? 0 : 1) : rec_int(rec, respOff + kRespLevel) - 1;
  };
  auto amount_of = [&](const uint8_t* rec) {
    return events ? rec_double(rec, respOff + kRespCount) : weightOff >= 0 ? rec_double(rec, weightOff) : 1.0;
  };
  auto add = [&](int level, double amount) {
    if (level >= 0 && level < k) counts[static_cast<size_t>(level)] += amount;
  };

  if (!aggregate) {
    // Events/trials one by one: the observation ends with its second record.
    int64_t left = proc->recordCount;
    tmf_each_record(proc, [&](const uint8_t* rec) {
      if (!open) {
        std::memcpy(design.data(), rec, static_cast<size_t>(designBytes));
        open = true;
      }
      add(level_of(rec), amount_of(rec));
      if (left % 2 == 1) close();
      --left;
    });
  } else {
    void* unsorted = nullptr;
    void* sorted = nullptr;
    auto release = [&] {
      if (unsorted != nullptr) xcclose(unsorted, 1);
      if (sorted != nullptr) xcclose(sorted, 1);
    };
    // No scratch space: no goodness of fit.
    auto give_up = [&] {
      release();
      xpmlog(kTmfSet, 58);
    };
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    if (qor_status(xcopen(&unsorted, &block)) != kUtilOpened || unsorted == nullptr) {
      unsorted = nullptr;
      return give_up();
    }
    UtilFileOpenBlock block2{};
    block2.flags = 0x80000008;
    if (qor_status(xcopen(&sorted, &block2)) != kUtilOpened || sorted == nullptr) {
      sorted = nullptr;
      return give_up();
    }
    // The sort records, written a chunk at a time.
    const int perChunk = std::max(1, std::min(proc->recordsPerChunk > 0 ? proc->recordsPerChunk : 1024, 1024));
    auto* chunk = static_cast<uint8_t*>(vmalcp_handler(proc->groupPool, static_cast<size_t>(perChunk) * itemBytes, 4));
    if (chunk == nullptr) return give_up();
    int filled = 0;
    bool failed = false;
    auto flush = [&] {
      if (filled > 0 && !failed && xcwrite(unsorted, chunk, filled * itemBytes) != 0) failed = true;
      filled = 0;
    };
    tmf_each_record(proc, [&](const uint8_t* rec) {
      uint8_t* it = chunk + static_cast<size_t>(filled) * itemBytes;
      std::memcpy(it, rec + sortKeyOff, static_cast<size_t>(sortKeyBytes));
      std::memcpy(it + sortKeyBytes, rec, static_cast<size_t>(designBytes));
      rec_set_int(it, sortKeyBytes + designBytes, level_of(rec));
      rec_set_double(it, sortKeyBytes + designBytes + 4, amount_of(rec));
      if (++filled == perChunk) flush();
    });
    flush();
    if (failed) {
      vmfree_handler(proc->groupPool, chunk, 0, 4);
      return give_up();
    }
    // Equal keys meet whatever their order; the records of a key keep
    // the order of the data.
    const SortKey sortKey{0, static_cast<int16_t>(sortKeyBytes), 2, 1};
    if (sortKeyBytes == 0) {
      // An intercept alone: one subpopulation, in the data's order.
      std::swap(unsorted, sorted);
      xcpoint(sorted, 0);
    } else if (tmf::sort_file(unsorted, sorted, &sortKey, 1, itemBytes, proc->recordCount, proc->groupPool, chunk) !=
               0) {
      vmfree_handler(proc->groupPool, chunk, 0, 4);
      return give_up();
    }
    xcclose(unsorted, 1);
    unsorted = nullptr;
    for (int64_t left = proc->recordCount; left > 0;) {
      const int n = static_cast<int>(std::min<int64_t>(left, perChunk));
      if (xcread(sorted, chunk, n * itemBytes) != 0) {
        failed = true;
        break;
      }
      left -= n;
      for (int i = 0; i < n; ++i) {
        const uint8_t* it = chunk + static_cast<size_t>(i) * itemBytes;
        const uint8_t* itDesign = it + sortKeyBytes;
        if (open) {
          const bool sameKey = std::memcmp(key.data(), it, static_cast<size_t>(sortKeyBytes)) == 0;
          if (byVars && sameKey && std::memcmp(design.data(), itDesign, static_cast<size_t>(designBytes)) != 0) {
            // The AGGREGATE= values do not determine the covariates: no
            // goodness of fit, and the grouping and its scaling are off
            // for the rest of the run.
            vmfree_handler(proc->groupPool, chunk, 0, 4);
            release();
            xpmlog(kTmfSet, 376);
            proc->aggregateByVars = false;
            proc->scaleDeviance = proc->scalePearson = false;
            return;
          }
          if (!sameKey) close();
        }
        if (!open) {
          std::memcpy(key.data(), it, static_cast<size_t>(sortKeyBytes));
          std::memcpy(design.data(), itDesign, static_cast<size_t>(designBytes));
          open = true;
        }
        add(rec_int(it, sortKeyBytes + designBytes), rec_double(it, sortKeyBytes + designBytes + 4));
      }
    }
    vmfree_handler(proc->groupPool, chunk, 0, 4);
    release();
    if (failed) {
      xpmlog(kTmfSet, 58);
      return;
    }
    if (open) close();
  }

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

  // The p-value as the tables show one: four decimals, "<.0001" below.
  char ptext[16];
  if (pX < 0.0001)
    std::snprintf(ptext, sizeof ptext, "<.0001");
  else
    std::snprintf(ptext, sizeof ptext, "%.4f", pX);
  const int plen = static_cast<int>(std::strlen(ptext));
  if (pX < proc->hprob) {
    // Heterogeneity: the covariance grows by the factor, and the limits
    // take the t value of the goodness-of-fit degrees of freedom.
    const double h = (proc->scaleDeviance ? dev : chi) / df;
    // The t value at the tables' level 1 - ALPHA=, as the Wald limits
    // follow it: the two-sided 95 percent table at the default level, the
    // quantile t(1 - ALPHA/2, df) at any other.
    double t = ztvalue(2, df);
    if (proc->alpha != 0.05) {
      double q = 0;
      if (zqt(1 - proc->alpha / 2, df, &q) == 0) t = q;
    }
    xpmlog(kTmfSet, 200, h, plen, ptext, t);
    if (proc->tablesOn) {
      note(proc, otbmsgs(kTmfSet, 56, h), true);
      note(proc, otbmsgs(kTmfSet, 69, plen, ptext, t), true);
    }
    const int pc = proc->parmCount;
    for (long i = 0; i < pk(pc, 0); ++i) proc->hessian[i] *= h;
    if (proc->centredCov != nullptr)
      for (long i = 0; i < pk(pc, 0); ++i) proc->centredCov[i] *= h;
    proc->criticalValue = t;
    proc->heterogeneityDf = df;
  } else {
    xpmlog(kTmfSet, 201, proc->hprob, plen, ptext);
    if (proc->tablesOn) note(proc, otbmsgs(kTmfSet, 57, proc->hprob, plen, ptext), true);
  }
}
