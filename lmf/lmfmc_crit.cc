// The comparison request's derived fields (zmceknt), the critical value of
// every single-value method (zmccrit) and the reports written when one
// cannot be computed (zmcrprt, zmcfail). The step-down methods get their
// per-stretch ranges in zmcrang, kept here beside the quantiles they use.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "classlib/zprbf.h"
#include "classlib/zqunsrg.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfint.h"
#include "lmf/lmfmc.h"

namespace {

// Turns a comparison request into the numbers its tests need, with the request record as the state
// shared by the steps. zmceknt has to run first, since the quantile code reads the valid-level
// count and the table of distinct sizes it builds. zmccrit picks a distribution by method code and
// writes quantile, critical value and least significant difference back, using the standard error
// already in the record. A return of 0 leaves those three fields untouched, and zmcrprt, given the
// same kind and code, issues the message. zmcrang fills an array of ranges instead and reports its
// own failures.
struct MethodBit {
  int code;
  int byte;
  uint8_t bit;
  const char* name;
};

// Each code owns one bit in a set of at least three bytes; T, for example, is mask 0x04 of byte 0.
// The three Dunnett forms have separate bits, so each can be requested or cleared alone.
constexpr MethodBit kMethods[] = {
    {kMcDuncan, 0, 0x20, "Duncan"},    {kMcWaller, 0, 0x10, "Waller"},     {kMcSnk, 0, 0x08, "SNK"},
    {kMcT, 0, 0x04, "T"},              {kMcSmm, 0, 0x02, "SMM"},           {kMcScheffe, 0, 0x01, "Scheffe"},
    {kMcTukey, 1, 0x80, "Tukey"},      {kMcBon, 1, 0x40, "Bon"},           {kMcSidak, 1, 0x20, "Sidak"},
    {kMcRegwf, 1, 0x10, "REGWF"},      {kMcRegwq, 1, 0x08, "REGWQ"},       {kMcGabriel, 1, 0x01, "Gabriel"},
    {kMcDunnett, 2, 0x80, "Dunnett"},  {kMcDunnettU, 2, 0x40, "DunnettU"}, {kMcDunnettL, 2, 0x20, "DunnettL"},
};

const MethodBit* method_of(int code) {
  for (const MethodBit& m : kMethods)
    if (m.code == code) return &m;
  return nullptr;
}

// Pairs among k levels.
int pairs_of(int k) { return k * (k - 1) / 2; }

// Number of comparisons for the Bonferroni and Sidak levels and the maximum
// modulus: k for limits of means, the pairs otherwise.
int family_size(int kind, int k) { return kind == kMcMeans ? k : pairs_of(k); }

// Numerator df of Scheffe's F.
int scheffe_q(int kind, int k) { return kind == kMcMeans ? k : k - 1; }

// For alpha 0.05 and m = 3 this is 1 - 0.95^(1/3), about 0.01695. One valid level has no pairs, so
// m is 0, the exponent infinite and the level 1, which t_from_f refuses.
double sidak_level(double alpha, int m) { return 1 - std::pow(1 - alpha, 1.0 / m); }

// sqrt of the upper a point of F(1, nu); negative on failure.
double t_from_f(double a, double nu) {
  // The negated form also refuses a NaN. Bonferroni with no pairs divides alpha by zero and is
  // stopped here too.
  if (!(a > 0 && a < 1)) return -1;
  const double f = zqunf(a, 1, nu);
  return f < 0 ? -1 : std::sqrt(f);
}

// Asks for one group of r means with unit scale. The result is in units of the standard error of a
// single mean, so users with the standard error of a difference must divide by sqrt(2).
double range_quantile(double p, int r, double nu) {
  double sd = 1, w = r, work[64];
  return zqunsrg(1, p, nu, &sd, &w, work);
}

void note(void* otb, void* text, char align, bool level1) {
  if (otb == nullptr) return;
  OtbArgument args[3];
  int n = 0;
  args[n++] = otb_address(577, kOtbHandle, text);
  if (align) args[n++] = otb_char(273, align);
  if (level1) args[n++] = otb_int(371, 1);
  qor_otb_call(otb, kOtbNote, n, args);
}

}  // namespace

// An unknown code counts as not requested, and mc_method_clear ignores it, so neither touches a
// byte outside the table.
bool mc_method_requested(const uint8_t* set, int code) {
  const MethodBit* m = method_of(code);
  return m != nullptr && (set[m->byte] & m->bit) != 0;
}

void mc_method_clear(uint8_t* set, int code) {
  if (const MethodBit* m = method_of(code)) set[m->byte] = static_cast<uint8_t>(set[m->byte] & ~m->bit);
}

const char* mc_method_name(int code) {
  const MethodBit* m = method_of(code);
  return m == nullptr ? "" : m->name;
}

void zmceknt(McRequest* r) {
  const int k = r->levelCount;
  LmfState* s = lmf_state();
  // There can be no more distinct sizes than levels, so k entries are enough; one is still
  // requested when k is 0.
  r->distinctSizes = static_cast<double*>(lmf_alloc(s->taskPool, 8 * static_cast<int64_t>(k > 0 ? k : 1)));
  r->distinctFreqs = static_cast<double*>(lmf_alloc(s->taskPool, 8 * static_cast<int64_t>(k > 0 ? k : 1)));
  r->distinctSizeCount = 0;
  r->weightsDiffer = 0;
  // The tolerance keeps rounding noise from counting as a weight, and the flag limits the log to
  // one message however many levels differ.
  for (int i = 0; i < k; ++i)
    if (std::fabs(r->counts[i] - r->sizes[i]) > 1e-8) r->weightsDiffer = 1;
  if (r->weightsDiffer) xpmlog(183, 115);
  r->harmonicSize = r->maxSize = 0;
  r->validCount = k;
  if (r->levelNames != nullptr) r->levelNameWidth = 4;
  r->balanced = 1;
  const double reference = k > 0 ? r->sizes[0] : 0;
  double inverseSum = 0;
  for (int i = 0; i < k; ++i) {
    const double size = r->sizes[i];
    // An empty level keeps its place so that indexes still match across the arrays. Its mean
    // becomes the lowest finite double, so later code must test the size before using the mean.
    if (size <= 0) {
      --r->validCount;
      r->means[i] = -DBL_MAX;
      continue;
    }
    // Insertion keeps the sizes in descending order: 5, 8, 5 ends as sizes 8, 5 with frequencies
    // 1, 2. The shift below starts at the end so that no entry is overwritten before it is copied.
    int j = 0;
    while (j < r->distinctSizeCount && r->distinctSizes[j] > size) ++j;
    if (j < r->distinctSizeCount && r->distinctSizes[j] == size) {
      r->distinctFreqs[j] += 1;
    } else {
      for (int m = r->distinctSizeCount; m > j; --m) {
        r->distinctSizes[m] = r->distinctSizes[m - 1];
        r->distinctFreqs[m] = r->distinctFreqs[m - 1];
      }
      r->distinctSizes[j] = size;
      r->distinctFreqs[j] = 1;
      ++r->distinctSizeCount;
    }
    if (size != reference) r->balanced = 0;
    if (size > r->maxSize) r->maxSize = size;
    inverseSum += 1 / size;
    if (r->levelNames != nullptr) {
      char* t = r->levelNames + 16 * i;
      int lead = 0;
      while (lead < 16 && t[lead] == ' ') ++lead;
      // Names are fixed 16-byte fields. Leading blanks move to the end so that the width can be
      // measured from the left; an all-blank name (lead 16) stays as it is.
      if (lead > 0 && lead < 16) {
        std::memmove(t, t + lead, static_cast<size_t>(16 - lead));
        std::memset(t + 16 - lead, ' ', static_cast<size_t>(lead));
      }
      int len = 16;
      while (len > 0 && (t[len - 1] == ' ' || t[len - 1] == '\0')) --len;
      if (len > r->levelNameWidth) r->levelNameWidth = len;
    }
  }
  // Sizes 5, 8, 5 give 3 / (0.2 + 0.125 + 0.2), about 5.71. A balanced design takes the common
  // size itself and avoids rounding in the reciprocals.
  r->harmonicSize = r->balanced ? reference : (inverseSum > 0 ? r->validCount / inverseSum : 0);
}

// kind matters only to SMM, Scheffe, Bonferroni and Sidak: four valid levels make a family of 4
// means or of 6 pairs.
int zmccrit(McRequest* r, int kind, int code) {
  const int k = r->validCount;
  const double nu = r->errorDf;
  const double alpha = r->alpha;
  double quantile = 0;
  switch (code) {
    case kMcWaller: {
      if (k <= 2) return 0;
      const double q = r->noIntercept ? k : k - 1;
      double t = 0;
      if (zbayest(r->kRatio, r->fValue, q, nu, &t) > 0) return 0;
      quantile = t;
      break;
    }
    case kMcT:
      quantile = t_from_f(alpha, nu);
      if (quantile < 0) return 0;
      break;
    case kMcSmm:
    case kMcGabriel: {
      // Gabriel counts pairs even for limits of means, where SMM counts the means. For pairs both
      // use the same count and so get the same quantile.
      double sd = 1, C = code == kMcGabriel ? pairs_of(k) : family_size(kind, k), work[32];
      quantile = zqunsmm(1, 1 - alpha, nu, &sd, &C, work);
      if (qor_is_missing(quantile)) return 0;
      break;
    }
    case kMcScheffe: {
      if (!(alpha > 0 && alpha < 1)) return 0;
      const double f = zqunf(alpha, scheffe_q(kind, k), nu);
      if (f < 0) return 0;
      quantile = std::sqrt(f);
      break;
    }
    case kMcTukey:
      quantile = range_quantile(1 - alpha, k, nu);
      if (qor_is_missing(quantile)) return 0;
      break;
    case kMcBon:
      quantile = t_from_f(alpha / family_size(kind, k), nu);
      if (quantile < 0) return 0;
      break;
    case kMcSidak:
      quantile = t_from_f(sidak_level(alpha, family_size(kind, k)), nu);
      if (quantile < 0) return 0;
      break;
    case kMcDunnett:
    case kMcDunnettU:
    case kMcDunnettL: {
      const int c = code == kMcDunnett ? r->controlTwoSided : code == kMcDunnettU ? r->controlUpper : r->controlLower;
      // The control index runs over all levels, empty ones included, so it is checked against
      // levelCount and not against k.
      if (c < 0 || c >= r->levelCount || !(r->sizes[c] > 0)) return 0;
      const double nc = r->sizes[c];
      const int g = r->distinctSizeCount;
      double lambda[64], C[64], work[3 * 64 + 30];
      if (g > 64) return 0;
      int used = 0;
      for (int j = 0; j < g; ++j) {
        const double nj = r->distinctSizes[j];
        // Takes the control out of its own size class. Exact equality works because distinctSizes
        // holds unchanged copies of the sizes. A class holding just the control drops out.
        const double members = r->distinctFreqs[j] - (nj == nc ? 1 : 0);
        if (members <= 0) continue;
        // Levels of one size share this factor, so each class is passed once with its member
        // count. Equal sizes give 0.7071; nj = 30 against nc = 10 gives 0.866.
        lambda[used] = std::sqrt(nj / (nc + nj));
        C[used] = members;
        ++used;
      }
      if (used == 0) return 0;
      quantile = zqunsdt(code == kMcDunnett ? 1 : 0, used, 1 - alpha, nu, lambda, C, work);
      if (qor_is_missing(quantile)) return 0;
      break;
    }
    default:
      // Other codes use the quantile already stored in the request.
      r->criticalValue = r->quantile;
      r->minSigDiff = r->criticalValue * r->stdErr;
      return 1;
  }
  r->quantile = quantile;
  r->criticalValue = quantile;
  // The range quantile is scaled for one mean but is multiplied by the standard error of a
  // difference, which is sqrt(2) larger: 3.77 becomes about 2.666.
  if (code == kMcTukey) r->criticalValue = quantile / std::sqrt(2.0);
  // quantile holds sqrt(F), and the critical value is sqrt(q * F). With q = 3 and F = 2.76 they
  // are about 1.661 and 2.877.
  if (code == kMcScheffe) r->criticalValue = std::sqrt(static_cast<double>(scheffe_q(kind, k))) * quantile;
  r->minSigDiff = r->criticalValue * r->stdErr;
  return 1;
}

// Messages come in pairs with the same arguments: n goes to the output and n + 1 to the log. An
// unlisted letter reports nothing.
void zmcfail(char letter, double alpha, int m, int df, void* otb) {
  int n = 0;
  switch (letter) {
    case 'F': n = 88; break;
    case 'M': n = 90; break;
    case 'Q': n = 92; break;
    case 'D': n = 94; break;
    case 'C': n = 144; break;
    default: return;
  }
  note(otb, otbmsgs(183, n, alpha, m, df), 0, true);
  xpmlog(183, n + 1, alpha, m, df);
}

// Rebuilds the levels and counts used in zmccrit, so a change to a family size there must be
// repeated here. Bonferroni at 0.05 with 4 levels in pairs reports 0.05 / 6, about 0.00833.
void zmcrprt(McRequest* r, int kind, int code, void* otb) {
  const int k = r->validCount;
  const int df = r->errorDf;
  const double alpha = r->alpha;
  switch (code) {
    case kMcWaller: {
      if (k <= 2) {
        xpmlog(183, 1);
        note(otb, otbmsg(183, 1), 'c', false);
        return;
      }
      double t = 0;
      // zmccrit keeps no status, so the call is repeated to get it and rc selects the displayed
      // message. The log message is 7 for each status.
      const int rc = zbayest(r->kRatio, r->fValue, r->noIntercept ? k : k - 1, df, &t);
      note(otb, otbmsg(183, rc + 1), 0, true);
      xpmlog(183, 7);
      return;
    }
    case kMcT: zmcfail('F', alpha, 1, df, otb); return;
    case kMcSmm: zmcfail('M', alpha, family_size(kind, k), df, otb); return;
    case kMcGabriel: zmcfail('M', alpha, pairs_of(k), df, otb); return;
    case kMcScheffe: zmcfail('F', alpha, scheffe_q(kind, k), df, otb); return;
    case kMcTukey: zmcfail('Q', alpha, k, df, otb); return;
    case kMcBon: zmcfail('F', alpha / family_size(kind, k), 1, df, otb); return;
    case kMcSidak: zmcfail('F', sidak_level(alpha, family_size(kind, k)), 1, df, otb); return;
    case kMcDunnett:
    case kMcDunnettU:
    case kMcDunnettL: zmcfail('D', alpha, k - 1, df, otb); return;
    default: return;
  }
}

// The entry for a stretch of p means is ranges[p - 2], so the array needs k - 1 entries.
int zmcrang(int code, McRequest* r, void* otb) {
  const int k = r->validCount;
  const double alpha = r->alpha;
  const double nu = r->errorDf;
  const double half = 0.7071067811865476;
  // With k = 5 and alpha 0.05, stretches of 2 and 3 get about 0.0203 and 0.0303, while 4 and 5 get
  // the full 0.05.
  auto regw_level = [&](int p) { return p < k - 1 ? 1 - std::pow(1 - alpha, static_cast<double>(p) / k) : alpha; };
  switch (code) {
    case kMcDuncan:
      for (int p = 2; p <= k; ++p) {
        // Duncan's protection falls as the stretch grows: at alpha 0.05 the probability is 0.95
        // for p = 2 and 0.9025 for p = 3.
        const double q = range_quantile(std::pow(1 - alpha, p - 1), p, nu);
        if (qor_is_missing(q)) {
          zmcfail('C', alpha, p, r->errorDf, otb);
          return 0;
        }
        r->ranges[p - 2] = q * r->stdErr * half;
      }
      return 1;
    case kMcSnk:
      for (int p = 2; p <= k; ++p) {
        const double q = range_quantile(1 - alpha, p, nu);
        if (qor_is_missing(q)) {
          zmcfail('Q', alpha, p, r->errorDf, otb);
          return 0;
        }
        r->ranges[p - 2] = q * r->stdErr * half;
      }
      return 1;
    case kMcRegwf:
      for (int p = 2; p <= k; ++p) {
        const double f = zqunf(regw_level(p), p - 1, nu);
        if (f < 0) {
          zmcfail('F', alpha, p, r->errorDf, otb);
          return 0;
        }
        // This method stores the F quantile itself, not a range scaled by the standard error as
        // the other methods here do.
        r->ranges[p - 2] = f;
      }
      return 1;
    case kMcRegwq: {
      bool failed = false;
      // Runs from the longest stretch down so that the fallback below finds ranges[p - 1] already
      // filled. The longest has nothing to fall back on, so its failure ends the method.
      for (int p = k; p >= 2; --p) {
        const double q = range_quantile(1 - regw_level(p), p, nu);
        if (qor_is_missing(q)) {
          zmcfail('Q', regw_level(p), p, r->errorDf, otb);
          if (p == k) return 0;
          // A failed quantile takes the range of the next larger stretch,
          // which the ranges' monotone order bounds it by.
          r->ranges[p - 2] = r->ranges[p - 1];
          failed = true;
          continue;
        }
        r->ranges[p - 2] = q * r->stdErr * half;
      }
      if (failed) {
        if (otb != nullptr) {
          OtbArgument args[] = {otb_address(577, kOtbHandle, otbmsg(183, 8)), otb_char(273, 'c'), otb_int(280, 1)};
          qor_otb_call(otb, kOtbNote, 3, args);
        }
      } else {
        // The level jumps to alpha at p = k - 1, so a longer stretch can get a smaller quantile.
        // Carrying the larger range forward prevents that: 3.1, 3.0 becomes 3.1, 3.1.
        for (int p = 3; p <= k; ++p)
          if (r->ranges[p - 3] > r->ranges[p - 2]) r->ranges[p - 2] = r->ranges[p - 3];
      }
      return 1;
    }
    default:
      return 1;
  }
}
