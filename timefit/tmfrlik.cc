// The log-likelihood of a TIMEFIT or DOSRES model over the records of a BY
// group and, on request, the gradient and packed Hessian of its negative
// with respect to (beta, sigma, shape, C, the extra intercepts). The
// distribution slots give minus the log of a standardized probability and
// its derivatives; here they are combined with the linear predictor, the
// scale, the natural response rate and the weights. A point outside the
// model (sigma too small, C outside [0, 1], a probability that cannot be
// formed, intercepts out of order) gives the log-likelihood -DBL_MAX.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "timefit/tmfint.h"

namespace {

constexpr double kRejected = -1.7976931348623157e308;
constexpr double kMinSigma = 1.491668147e-154;

inline long pk(long i, long j) { return i * (i + 1) / 2 + j; }  // i >= j

// Records of a block of the derivative pass.
constexpr int kBlock = tmf::kCrossBlock;
using tmf::block_dot;

}  // namespace

int32_t zlnull(int32_t, const double*, const void*, double* out) {
  out[0] = 1.0;
  return 0;
}

int32_t zwnull(int32_t, const double* x, const void*, double* out) {
  out[0] = -x[0];
  out[1] = 1.0;
  return 0;
}

namespace {

// One pass over the records: the log-likelihood (mode 0) or the derivatives
// (mode 1), and, where the pass may fuse, the other one with it: g and H
// receive the derivatives (of a log-likelihood pass, when it fused); the
// log-likelihood of a derivative pass goes to `value` when it could be
// formed (`valued`).
struct Pass {
  int mode = 0;
  bool fuse = false;   // the caller takes the other result too
  double* g = nullptr;
  double* H = nullptr;
  bool fused = false;  // set: the other result was formed
  bool valued = false;
  double value = 0;
};

// The distribution's results for one code at one standardized value.
struct Memo {
  bool set = false;
  double z = 0, v = 0, d1 = 0, d2 = 0;
  int32_t rc = 0;
};

// The negative log-likelihood v of one record at z: the memo's where the
// record repeats the standardized value it holds (again), else computed
// and kept in it (mo not null). Returns the law's code.
inline int32_t memo_neglog(Memo* mo, bool again, TmfNegLog negLog, int32_t code, const double* z, const void* parms,
                           double* v) {
  if (again) {
    *v = mo->v;
    return mo->rc;
  }
  const int32_t rc = negLog(code, z, parms, v);
  if (mo != nullptr) *mo = Memo{true, z[0], *v, 0, 0, rc};
  return rc;
}

// The derivatives of one record at z in out (its nout slots cleared first)
// and, where fuse asks for it, its negative log-likelihood v: the memo's
// where the record repeats its standardized value, else computed and kept
// in it. Returns the law's code (0 when v is not formed).
inline int32_t memo_derivatives(Memo* mo, bool again, bool fuse, TmfNegLog negLog, TmfNegLog derivFn,
                                TmfNegLogBoth both, int32_t code, const double* z, const void* parms, double* v,
                                double* out, int nout) {
  std::fill(out, out + nout, 0.0);
  if (again) {
    out[0] = mo->d1;
    out[1] = mo->d2;
    *v = mo->v;
    return mo->rc;
  }
  int32_t rc = 0;
  if (!fuse)
    derivFn(code, z, parms, out);
  else if (both != nullptr)
    rc = both(code, z, parms, v, out);
  else
    rc = negLog(code, z, parms, v), derivFn(code, z, parms, out);
  if (mo != nullptr) *mo = Memo{true, z[0], *v, out[0], out[1], rc};
  return rc;
}

// A fused pass's log-likelihood term of one record: LL -= w v, or, where
// the law could not be evaluated, a log-likelihood pass stops (true) and a
// derivative pass goes on without its log-likelihood (llFailed).
inline bool fused_term(int32_t rc, bool primaryLL, double w, double v, double* LL, bool* llFailed) {
  if (rc == 0) {
    *LL -= w * v;
    return false;
  }
  if (primaryLL) return true;
  *llFailed = true;
  return false;
}

// A pass over the packed parts of an events/trials response (codes -1 and
// -2, whose slots write out[0] and out[1]) in a simple dense model of E
// effects: the terms of each part in the order of the record pass, the
// log-likelihood into LL and, with deriv, each part's covariates and
// weighted derivatives into the block arrays, flushed every kBlock parts.
// Its own function, so that its values stay in registers; kE fixes the
// number of effects where it is small (0: E).
struct PackedPass {
  const double* packed;
  int64_t parts;
  int E;
  const double* b;
  double sigma;
  bool deriv, fuse, primaryLL;
  TmfNegLog negLog, derivFn;
  TmfNegLogBoth both;
  const void* parms;
  Memo* memo;
  double* bx;
  double* b0;
  double* b1;
  int* nb;
  bool useMemo;  // parts repeat the standardized value of the one before
  double LL = 0;
  bool rejected = false, llFailed = false;

  // The fused derivative pass through the law's many-point slot: the
  // standardized values of a batch of parts first, the law at all of them,
  // then each part's terms in order as run forms them (a part whose law
  // fails stops the pass at the same place).
  template <int kE, class Flush>
  void run_many(Flush& flush, TmfNegLogMany many) {
    constexpr int kBatch = 64;
    const int E = kE > 0 ? kE : this->E;
    const int S = E + 3;
    double zs[kBatch], vs[kBatch], d1[kBatch], d2[kBatch];
    int32_t codes[kBatch], rcs[kBatch];
    int n = *nb;
    for (int64_t at = 0; at < parts; at += kBatch) {
      const int m = static_cast<int>(std::min<int64_t>(kBatch, parts - at));
      const double* pr = packed + at * S;
      for (int i = 0; i < m; ++i, pr += S) {
        double eta = 0;
        for (int e = 0; e < E; ++e) eta += pr[e] * b[e];
        codes[i] = static_cast<int32_t>(pr[E + 2]);
        zs[i] = (pr[E] - eta) / sigma;
      }
      many(m, codes, zs, vs, d1, d2, rcs);
      pr = packed + at * S;
      for (int i = 0; i < m; ++i, pr += S) {
        const double w = pr[E + 1];
        if (fused_term(rcs[i], primaryLL, w, vs[i], &LL, &llFailed)) {
          rejected = true;
          *nb = n;
          return;
        }
        double* column = bx + n;
        for (int e = 0; e < E; ++e) column[static_cast<size_t>(e) * kBlock] = pr[e];
        b0[n] = d1[i] * w;
        b1[n] = d2[i] * w;
        if (++n == kBlock) {
          *nb = n;
          flush();
          n = 0;
        }
      }
    }
    *nb = n;
  }

  template <int kE, class Flush>
  void run(Flush& flush) {
    const int E = kE > 0 ? kE : this->E;
    const int S = E + 3;
    const double* pr = packed;
    double out[2];
    int n = *nb;
    for (int64_t i = 0; i < parts; ++i, pr += S) {
      double eta = 0;
      for (int e = 0; e < E; ++e) eta += pr[e] * b[e];
      const int32_t code = static_cast<int32_t>(pr[E + 2]);
      const double w = pr[E + 1];
      double z[2] = {(pr[E] - eta) / sigma, 0};
      Memo* mo = useMemo && (code == -1 || code == -2) ? &memo[-code] : nullptr;
      const bool again = mo != nullptr && mo->set && std::bit_cast<uint64_t>(mo->z) == std::bit_cast<uint64_t>(z[0]);
      double v = 0;
      if (!deriv) {
        if (memo_neglog(mo, again, negLog, code, z, parms, &v) != 0) {
          rejected = true;
          break;
        }
        LL -= w * v;
        continue;
      }
      const int32_t rc = memo_derivatives(mo, again, fuse, negLog, derivFn, both, code, z, parms, &v, out, 2);
      if (fuse && fused_term(rc, primaryLL, w, v, &LL, &llFailed)) {
        rejected = true;
        break;
      }
      double* column = bx + n;
      for (int e = 0; e < E; ++e) column[static_cast<size_t>(e) * kBlock] = pr[e];
      b0[n] = out[0] * w;
      b1[n] = out[1] * w;
      if (++n == kBlock) {
        *nb = n;
        flush();
        n = 0;
      }
    }
    *nb = n;
  }
};

// A pass over the records of a simple dense model (single-column effects,
// no natural response rate, gamma shape or class levels): the terms of the
// general record loop below, in its order and to the last bit, with the
// scale's block terms where the model has a scale. Its own function for the
// same reason as PackedPass.
struct RecordPass {
  TmfProc* proc;
  int E;
  const double* b;
  double sigma;
  uint8_t form;
  bool deriv, fuse, primaryLL, weighted, hasScale;
  int respOff, codeOff, offsetOff, weightOff;
  TmfNegLog negLog, derivFn;
  TmfNegLogBoth both;
  const void* parms;
  Memo* memo;
  double* bx;
  double* b0;
  double* b1;
  double* bu;
  double* bss;
  double* bgs;
  int* nb;
  double LL = 0;
  bool rejected = false, llFailed = false;

  template <int kE, class Flush>
  void run(Flush& flush) {
    const int E = kE > 0 ? kE : this->E;
    double xs[kE > 0 ? kE : 1];
    std::vector<double> many(kE > 0 ? 0 : static_cast<size_t>(E));
    double* x = kE > 0 ? xs : many.data();
    double out[9];
    int n = *nb;
    tmf::RecordReader reader(proc);
    const uint8_t* first = nullptr;
    const int len = proc->recordEntries * kRecEntry;
    for (int count = reader.next(&first); count > 0 && !rejected; count = reader.next(&first)) {
      const uint8_t* rec = first;
      for (int r = 0; r < count; ++r, rec += len) {
        if (form == kFormEvents && rec_double(rec, respOff + kRespCount) == 0) continue;
        double eta = 0;
        for (int e = 0; e < E; ++e) {
          x[e] = rec_double(rec, e * kRecEntry);
          eta += x[e] * b[e];
        }
        if (offsetOff >= 0) eta += rec_double(rec, offsetOff);
        const int32_t code = rec_int(rec, codeOff);
        double z[2] = {0, 0};
        z[0] = (rec_double(rec, respOff + kRespY1) - eta) / sigma;
        if (code == -3 && form >= kFormInterval) {
          const double z2 = (rec_double(rec, respOff + kRespY2) - eta) / sigma;
          z[1] = (z2 - z[0]) / 2;
          z[0] = (z2 + z[0]) / 2;
        }
        double w = 1;
        if (form == kFormEvents)
          w = rec_double(rec, respOff + kRespCount);
        else if (weightOff >= 0)
          w = rec_double(rec, weightOff);
        Memo* mo = code >= -2 && code <= 0 && z[1] == 0 ? &memo[-code] : nullptr;
        const bool again = mo != nullptr && mo->set && std::bit_cast<uint64_t>(mo->z) == std::bit_cast<uint64_t>(z[0]);
        double v = 0;
        if (!deriv) {
          if (memo_neglog(mo, again, negLog, code, z, parms, &v) != 0) {
            rejected = true;
            break;
          }
          LL -= w * v;
          continue;
        }
        const int32_t rc = memo_derivatives(mo, again, fuse, negLog, derivFn, both, code, z, parms, &v, out, 9);
        if (fuse && fused_term(rc, primaryLL, w, v, &LL, &llFailed)) {
          rejected = true;
          break;
        }
        if (weighted) {
          out[0] *= w;
          out[1] *= w;
          if (code == -3) out[2] *= w, out[3] *= w, out[4] *= w;
        }
        double* column = bx + n;
        for (int e = 0; e < E; ++e) column[static_cast<size_t>(e) * kBlock] = x[e];
        b0[n] = out[0];
        b1[n] = out[1];
        if (hasScale) {
          const double m = z[0], h = z[1];
          const bool iv = code == -3 && form == kFormInterval;
          const double u = m * out[1] + (iv ? h * out[3] : 0.0);
          bu[n] = u;
          bss[n] = u * m + (iv ? h * (h * out[4] + m * out[3]) : 0.0);
          bgs[n] = out[0] * m + (iv ? h * out[2] : 0.0);
        }
        if (++n == kBlock) {
          *nb = n;
          flush();
          n = 0;
        }
      }
    }
    *nb = n;
  }
};

}  // namespace

static int evaluate(TmfProc* proc, Pass& pass) {
  const int pc = proc->parmCount;
  const LevModel* lev = proc->groupModel;
  const int p = lev->n_columns;
  const int E = proc->nEffects;
  double* g = pass.g;
  double* H = pass.H;
  const bool compact = proc->freeParmCount != pc;
  if (compact) tmfrxpm(proc->estimates, proc->parmStatus, pc, nullptr);
  double* b = proc->estimates;
  const int anc = proc->ancillaryCount;
  const bool hasScale = anc >= 1;
  const int s = p;
  double sigma = 1;
  bool rejected = false;
  if (hasScale) {
    sigma = b[s];
    if (!(sigma >= kMinSigma)) rejected = true;
  }
  const bool natural = proc->thresholdsPresent;
  const int cpos = p + anc;
  double C = 0;
  if (natural) {
    if (proc->estimateC) {
      C = std::clamp(b[cpos], 0.0, 1.0);
      if (!(b[cpos] == b[cpos])) C = 0;
      b[cpos] = C;
    } else {
      C = qor_is_missing(proc->naturalRate) ? 0.0 : proc->naturalRate;
    }
  }
  const double q = 1 - C;
  if (natural && (q <= 0 || C < 0)) rejected = true;
  const bool gamma = proc->gammaShape;
  double shapeRec[8] = {};
  if (gamma && !rejected) proc->distPrep(&b[s + 1], shapeRec);
  const void* parms = gamma ? shapeRec : nullptr;
  const TmfNegLog negLog = proc->distNegLog;
  const TmfNegLog derivFn = proc->distDeriv;
  const uint8_t form = proc->responseForm;
  const int k = proc->responseLevels;
  const int intercept0 = p + anc + proc->thresholdCount;  // position of Intercept2
  const bool weighted = proc->weightCount > 0 || form == kFormEvents;
  const int32_t* map = proc->parmMap;
  const int respOff = (E + 1) * kRecEntry;
  const int codeOff = E * kRecEntry + 8;
  const int offsetOff = proc->offsetPresent ? proc->offsetEntry * kRecEntry : -1;
  const int weightOff = proc->weightCount > 0 ? proc->weightEntry * kRecEntry : -1;
  const bool cEstimated = proc->estimateC;

  // Per effect: its first parameter.
  int firstCol[256];
  int* first = E <= 256 ? firstCol : static_cast<int*>(tmf::group_bytes(proc, sizeof(int) * E));
  for (int e = 0; e < E; ++e) first[e] = lev->effects[e].first_column;
  // A design of single columns, none aliased (continuous covariates): the
  // active parameters of every record are 0 .. E-1 and the Hessian rows are
  // updated in place.
  bool dense = p == E;
  for (int e = 0; e < E && dense; ++e) dense = lev->effects[e].n_columns == 1 && first[e] == e && map[e] >= 0;
  int activeBuf[256];
  double xBuf[256];
  int* active = E <= 256 ? activeBuf : static_cast<int*>(tmf::group_bytes(proc, sizeof(int) * E));
  double* xs = E <= 256 ? xBuf : static_cast<double*>(tmf::group_bytes(proc, sizeof(double) * E));

  if (dense)
    for (int e = 0; e < E; ++e) active[e] = e;
  // With only regression parameters and the scale (no natural response, no
  // gamma shape, no extra intercepts), the derivative pass of a dense
  // design gathers the records' terms in blocks and adds each block's
  // crossproducts to the Hessian as dot products. Such a pass forms the
  // log-likelihood beside the derivatives (a distribution that gives both
  // in one call shares their work), and a log-likelihood pass the
  // derivatives beside it: a Newton step that is taken asks for both at
  // one point.
  const bool simple = dense && !natural && !gamma && form != kFormClass;
  const bool fuse = pass.fuse && simple;
  const bool deriv = pass.mode == 1 || fuse;
  const bool primaryLL = pass.mode == 0;
  pass.fused = fuse;
  if (deriv) {
    std::fill(g, g + pc, 0.0);
    std::fill(H, H + pk(pc, 0), 0.0);
  }
  const TmfNegLogBoth both = proc->distBoth;
  bool llFailed = false;
  // The distribution's results for the last record of each point request
  // (codes 0, -1, -2, whose derivative slots write the first two entries of
  // out; the gamma shape's write more): a record of the same code and
  // standardized value (a dose repeated in sorted data; every record at
  // the start b = 0) takes them again.
  Memo memo[3];
  auto memo_of = [&](int32_t code, const double* z) -> Memo* {
    if (gamma || code < -2 || code > 0 || z[1] != 0) return nullptr;
    return &memo[-code];
  };
  const bool blocked = deriv && simple;
  std::vector<double> blockBuf(blocked ? static_cast<size_t>(E + 6) * kBlock : 0);
  double* bx = blockBuf.data();
  double* b0 = bx + static_cast<size_t>(E) * kBlock;
  double* b1 = b0 + kBlock;
  double* bu = b1 + kBlock;
  double* bss = bu + kBlock;
  double* bgs = bss + kBlock;
  double* wx = bgs + kBlock;
  int nb = 0;
  auto flush = [&] {
    for (int a = 0; a < E; ++a) {
      const double* xa = bx + static_cast<size_t>(a) * kBlock;
      for (int r = 0; r < nb; ++r) wx[r] = b1[r] * xa[r];
      g[a] -= block_dot(b0, xa, nb);
      double* row = H + pk(a, 0);
      for (int c = 0; c <= a; ++c) row[c] += block_dot(wx, bx + static_cast<size_t>(c) * kBlock, nb);
    }
    if (hasScale) {
      double* row = H + pk(s, 0);
      for (int c = 0; c < E; ++c) row[c] += block_dot(bu, bx + static_cast<size_t>(c) * kBlock, nb);
      double ss = 0, gs = 0;
      for (int r = 0; r < nb; ++r) ss += bss[r], gs += bgs[r];
      H[pk(s, s)] += ss;
      g[s] -= gs;
    }
    nb = 0;
  };
  double LL = 0;
  double out[9];
  // The parts with a count of an events/trials response, packed by the data
  // pass (tmfrdta), are read in place of the records by a simple model.
  const bool packable = simple && form == kFormEvents && offsetOff < 0 && !hasScale && weighted && blocked == deriv;
  const double* packed = packable && proc->fitPackedReady ? proc->fitPacked : nullptr;

  if (rejected) {
    // No record is read.
  } else if (packed != nullptr) {
    // The parts' results are remembered where they repeat: at b = 0 (every
    // part's value is then the same), and where many parts repeat the
    // covariates of the one before of their code (sorted doses).
    bool zero = true;
    for (int e = 0; e < E; ++e) zero = zero && b[e] == 0;
    PackedPass pp{packed, proc->fitPackedCount, E, b, sigma, deriv, fuse, primaryLL, negLog, derivFn, both,
                  parms, memo, bx, b0, b1, &nb, zero || 8 * proc->fitPackedRepeats >= proc->fitPackedCount};
    pp.LL = LL;
    const TmfNegLogMany many = proc->distMany;
    if (many != nullptr && deriv && fuse && !pp.useMemo) {
      switch (E) {
        case 1: pp.run_many<1>(flush, many); break;
        case 2: pp.run_many<2>(flush, many); break;
        case 3: pp.run_many<3>(flush, many); break;
        default: pp.run_many<0>(flush, many); break;
      }
    } else {
      switch (E) {
        case 1: pp.run<1>(flush); break;
        case 2: pp.run<2>(flush); break;
        case 3: pp.run<3>(flush); break;
        default: pp.run<0>(flush); break;
      }
    }
    LL = pp.LL;
    rejected = rejected || pp.rejected;
    llFailed = llFailed || pp.llFailed;
  } else if (simple && blocked == deriv) {
    RecordPass rp{proc, E, b, sigma, form, deriv, fuse, primaryLL, weighted, hasScale, respOff, codeOff, offsetOff,
                  weightOff, negLog, derivFn, both, parms, memo, bx, b0, b1, bu, bss, bgs, &nb};
    switch (E) {
      case 1: rp.run<1>(flush); break;
      case 2: rp.run<2>(flush); break;
      case 3: rp.run<3>(flush); break;
      default: rp.run<0>(flush); break;
    }
    LL = rp.LL;
    rejected = rejected || rp.rejected;
    llFailed = llFailed || rp.llFailed;
  } else {
    tmf::RecordReader reader(proc);
    const uint8_t* firstRec = nullptr;
    const int len = proc->recordEntries * kRecEntry;
    for (int n = rejected ? 0 : reader.next(&firstRec); n > 0 && !rejected; n = reader.next(&firstRec)) {
      for (int r = 0; r < n && !rejected; ++r) {
        const uint8_t* rec = firstRec + static_cast<size_t>(r) * len;
        // Each events/trials record is kept as its events and its non-events;
        // a part with no count (every part of a binary response that did not
        // happen) adds nothing to the log-likelihood or its derivatives.
        if (form == kFormEvents && rec_double(rec, respOff + kRespCount) == 0) continue;
        double eta = 0;
        int na = 0;
        if (dense) {
          // One loop: each value is used as it is read (the sum in the same
          // order), not stored and read back as a pair.
          for (int e = 0; e < E; ++e) {
            xs[e] = rec_double(rec, e * kRecEntry);
            eta += xs[e] * b[e];
          }
          na = E;
        } else {
          for (int e = 0; e < E; ++e) {
            const int j = first[e] + rec_int(rec, e * kRecEntry + 8);
            if (map[j] < 0) continue;
            const double x = rec_double(rec, e * kRecEntry);
            eta += x * b[j];
            active[na] = j;
            xs[na++] = x;
          }
        }
        if (offsetOff >= 0) eta += rec_double(rec, offsetOff);
        const int32_t code = rec_int(rec, codeOff);
        double z[2] = {0, 0};
        int level = 0;
        if (form == kFormClass) {
          level = rec_int(rec, respOff + kRespLevel);
          if (code == -1) {
            z[0] = -eta;
          } else if (code == -2) {
            z[0] = -eta - (k > 2 ? b[intercept0 + k - 3] : 0.0);
          } else {
            const double zhi = -eta - (level > 2 ? b[intercept0 + level - 3] : 0.0);
            const double zlo = -eta - b[intercept0 + level - 2];
            z[0] = (zhi + zlo) / 2;
            z[1] = (zhi - zlo) / 2;
            if (!(z[1] > 0)) {
              rejected = true;
              break;
            }
          }
        } else {
          z[0] = (rec_double(rec, respOff + kRespY1) - eta) / sigma;
          if (code == -3 && form >= kFormInterval) {
            const double z2 = (rec_double(rec, respOff + kRespY2) - eta) / sigma;
            z[1] = (z2 - z[0]) / 2;
            z[0] = (z2 + z[0]) / 2;
          }
        }
        double w = 1;
        if (form == kFormEvents)
          w = rec_double(rec, respOff + kRespCount);
        else if (weightOff >= 0)
          w = rec_double(rec, weightOff);

        Memo* mo = memo_of(code, z);
        const bool again = mo != nullptr && mo->set && std::bit_cast<uint64_t>(mo->z) == std::bit_cast<uint64_t>(z[0]);
        if (!deriv) {
          double v = 0;
          if (memo_neglog(mo, again, negLog, code, z, parms, &v) != 0) {
            rejected = true;
            break;
          }
          if (natural) {
            if (code == -3) {
              v -= std::log(q);
            } else {
              const double P = std::exp(-v);
              const double Pn = q * P + (code == -1 ? C : 0.0);
              if (!(Pn > 0) || Pn > 1) {
                rejected = true;
                break;
              }
              v = -std::log(Pn);
            }
            if (v < 0) {
              rejected = true;
              break;
            }
          }
          LL -= w * v;
          continue;
        }

        double v = 0;
        const int32_t rc = memo_derivatives(mo, again, fuse, negLog, derivFn, both, code, z, parms, &v, out, 9);
        if (fuse && fused_term(rc, primaryLL, w, v, &LL, &llFailed)) {
          rejected = true;
          break;
        }
        double tC = 0;
        if (natural) {
          double v = 0;
          negLog(code, z, parms, &v);
          const double P = std::exp(-v);
          if (code == -3) {
            if (cEstimated) {
              g[cpos] += w / q;
              H[pk(cpos, cpos)] += w / (q * q);
            }
          } else {
            double Pn = q * P + (code == -1 ? C : 0.0);
            if (!(Pn > 0)) Pn = 1e-10;
            if (cEstimated) {
              if (code == -1) {
                const double u = (1 - P) / Pn;
                g[cpos] -= w * u;
                H[pk(cpos, cpos)] += w * u * u;
                tC = w * out[0] * (1 + q * u) * P / Pn;
              } else {
                const double u = P / Pn;
                g[cpos] += w * u;
                H[pk(cpos, cpos)] += w * u * u;
                tC = w * out[0] * (1 - q * u) * P / Pn;
              }
            }
            const double f = q * P / Pn;
            out[1] = f * out[1] - out[0] * out[0] * (Pn - q * P) * f / Pn;
            out[0] = f * out[0];
            if (cEstimated)
              for (int a = 0; a < na; ++a) H[pk(cpos, active[a])] += tC * xs[a];
          }
        }
        if (weighted) {
          out[0] *= w;
          out[1] *= w;
          if (code == -3) out[2] *= w, out[3] *= w, out[4] *= w;
          if (gamma) out[5] *= w, out[6] *= w, out[7] *= w, out[8] *= w;
        }
        if (blocked) {
          for (int e = 0; e < E; ++e) bx[static_cast<size_t>(e) * kBlock + nb] = xs[e];
          b0[nb] = out[0];
          b1[nb] = out[1];
          if (hasScale) {
            const double m = z[0], h = z[1];
            const bool iv = code == -3 && form == kFormInterval;
            const double u = m * out[1] + (iv ? h * out[3] : 0.0);
            bu[nb] = u;
            bss[nb] = u * m + (iv ? h * (h * out[4] + m * out[3]) : 0.0);
            bgs[nb] = out[0] * m + (iv ? h * out[2] : 0.0);
          }
          if (++nb == kBlock) flush();
          continue;
        }
        // Regression parameters.
        if (dense) {
          double* row = H;
          for (int a = 0; a < na; ++a) {
            const double xa = xs[a] * out[1];
            for (int c = 0; c <= a; ++c) row[c] += xa * xs[c];
            row += a + 1;
            g[a] -= out[0] * xs[a];
          }
        } else {
          for (int a = 0; a < na; ++a) {
            const long row = pk(active[a], 0);
            const double xa = xs[a] * out[1];
            for (int c = 0; c <= a; ++c) H[row + active[c]] += xa * xs[c];
            g[active[a]] -= out[0] * xs[a];
          }
        }
        // Extra intercepts of an ordered response.
        if (form == kFormClass && k >= 3 && (code == -2 || code == -3)) {
          if (code == -2) {
            const int ia = intercept0 + k - 3;
            g[ia] -= out[0];
            for (int c = 0; c < na; ++c) H[pk(ia, active[c])] += out[1] * xs[c];
            H[pk(ia, ia)] += out[1];
            if (cEstimated) H[pk(ia, cpos)] += tC;
          } else {
            const int ia = intercept0 + level - 2;
            g[ia] -= (out[0] - out[2]) / 2;
            for (int c = 0; c < na; ++c) H[pk(ia, active[c])] += xs[c] * (out[1] - out[3]) / 2;
            H[pk(ia, ia)] += (out[1] - 2 * out[3] + out[4]) / 4;
            if (level >= 3) {
              const int ib = ia - 1;
              g[ib] -= (out[0] + out[2]) / 2;
              H[pk(ia, ib)] += (out[1] - out[4]) / 4;
              H[pk(ib, ib)] += (2 * out[3] + out[1] + out[4]) / 4;
              for (int c = 0; c < na; ++c) H[pk(ib, active[c])] += xs[c] * (out[1] + out[3]) / 2;
            }
          }
        }
        // The scale.
        if (hasScale) {
          const double m = z[0], h = z[1];
          g[s] -= out[0] * m;
          double u = m * out[1];
          const bool iv = code == -3 && form == kFormInterval;
          if (iv) {
            g[s] -= h * out[2];
            u += h * out[3];
          }
          const long row = pk(s, 0);
          for (int c = 0; c < na; ++c) H[row + active[c]] += u * xs[c];
          H[pk(s, s)] += u * m + (iv ? h * (h * out[4] + m * out[3]) : 0.0);
          // The gamma shape.
          if (gamma) {
            const int t = s + 1;
            g[t] += out[5];
            const double u6 = out[6] / sigma;
            for (int c = 0; c < na; ++c) H[pk(t, active[c])] -= u6 * xs[c];
            H[pk(t, s)] -= u6 * m + (iv ? h * out[7] / sigma : 0.0);
            H[pk(t, t)] += out[8];
          }
        }
      }
    }
  }

  if (blocked && nb > 0) flush();

  // The control group of an events/trials response when C is estimated.
  const double rc = proc->controlResponders, nc = proc->controlSubjects;
  if (!rejected && form == kFormEvents && cEstimated && nc > 0) {
    if (!deriv) {
      if ((C <= 0 && rc > 0) || (nc - rc > 0 && C >= 1)) {
        rejected = true;
      } else {
        if (rc > 0) LL += rc * std::log(C);
        if (nc - rc > 0) LL += (nc - rc) * std::log(1 - C);
      }
    } else {
      // Term by term, so that C on a bound whose own term is absent (no
      // responders at C = 0, no non-responders at C = 1) keeps the
      // derivatives of the other term.
      if (rc > 0 && C > 0) {
        g[cpos] -= rc / C;
        H[pk(cpos, cpos)] += rc / (C * C);
      }
      if (nc - rc > 0 && C < 1) {
        g[cpos] += (nc - rc) / (1 - C);
        H[pk(cpos, cpos)] += (nc - rc) / ((1 - C) * (1 - C));
      }
    }
  }
  if (primaryLL && !rejected) proc->logLikelihood = LL - std::log(sigma) * proc->uncensoredCount;
  if (fuse && !primaryLL && !rejected && !llFailed) {
    pass.valued = true;
    pass.value = LL - std::log(sigma) * proc->uncensoredCount;
  }
  if (deriv && !rejected && hasScale) {
    const double count = proc->uncensoredCount;
    g[s] += count;
    const long row = pk(s, 0);
    for (int j = 0; j < s; ++j) H[row + j] -= g[j];
    H[pk(s, s)] = count - 2 * g[s] + H[pk(s, s)];
    if (sigma != 1) {
      for (int j = 0; j <= s; ++j) g[j] /= sigma;
      const long n = pk(s + 1, 0);
      const double s2 = sigma * sigma;
      for (long i = 0; i < n; ++i) H[i] /= s2;
    }
  }
  if (rejected) proc->logLikelihood = kRejected;
  if (compact) {
    tmfrxpm(proc->estimates, proc->parmStatus, pc, nullptr);
    if (deriv) tmfrxpm(g, proc->parmStatus, pc, H);
  }
  return 0;
}

int tmfrlik(TmfProc* proc, int derivatives) {
  // The solver asks again for the point it last evaluated (the start, and
  // the derivatives of a point it did not move from): the results of that
  // evaluation still stand.
  const int mode = derivatives != 0 ? 1 : 0;
  const int pc = proc->parmCount;
  double* key = proc->likCacheKey[mode];
  const double* x = proc->estimates;
  if (key != nullptr && proc->likCacheValid[mode] && std::equal(key, key + pc, x)) {
    if (mode == 0) proc->logLikelihood = proc->likCacheValue;
    return 0;
  }
  // The derivatives the log-likelihood pass of this point formed.
  const bool shadow = proc->likShadowKey != nullptr;
  if (mode == 1 && shadow && proc->likShadowValid && std::equal(proc->likShadowKey, proc->likShadowKey + pc, x)) {
    std::copy(proc->likShadowGradient, proc->likShadowGradient + pc, proc->gradient);
    std::copy(proc->likShadowHessian, proc->likShadowHessian + pk(pc, 0), proc->hessian);
    std::copy(x, x + pc, key);
    proc->likCacheValid[1] = proc->logLikelihood > kRejected;
    return 0;
  }
  Pass pass;
  pass.mode = mode;
  pass.fuse = shadow && key != nullptr;
  pass.g = mode == 1 ? proc->gradient : proc->likShadowGradient;
  pass.H = mode == 1 ? proc->hessian : proc->likShadowHessian;
  const int rc = evaluate(proc, pass);
  if (mode == 0 && shadow) {
    proc->likShadowValid = pass.fused && proc->logLikelihood > kRejected;
    if (proc->likShadowValid) std::copy(x, x + pc, proc->likShadowKey);
  }
  if (key != nullptr) {
    std::copy(x, x + pc, key);
    proc->likCacheValid[mode] = mode == 0 || proc->logLikelihood > kRejected;
    if (mode == 0) proc->likCacheValue = proc->logLikelihood;
    if (mode == 1 && pass.valued) {
      std::copy(x, x + pc, proc->likCacheKey[0]);
      proc->likCacheValid[0] = true;
      proc->likCacheValue = pass.value;
    }
  }
  return rc;
}
