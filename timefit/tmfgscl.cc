// Round axis ranges (zqscale) and tick-label texts (shwylab).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"
#include "timefit/tmfgint.h"

namespace {

constexpr double kTol = tmfg::kRangeTol;  // 2^-26.5

// The first choice of the nice number and its power of ten; k is the
// index of the last list entry.
double initscale(const double* list, int k, TmfAxisScale* s) {
  // The cut-offs between neighbouring entries are geometric means, so the choice is even on a
  // logarithmic scale. For 1, 2, 5, 10 they are 1.41, 3.16 and 7.07. The list must ascend and k
  // may be at most 10.
  double mid[10];
  for (int i = 0; i < k; ++i) mid[i] = std::sqrt(list[i] * list[i + 1]);
  // On entry step holds the wanted number of intervals, not a width. A range of 37 with 5
  // intervals gives r = 7.4, d = 1 and q = 7.4, which is past the last cut-off and picks 10.
  const double r = (s->upper - s->lower) / s->step;
  const double d = std::pow(10.0, std::floor(std::log10(r)));
  const double q = r / d;
  int index = k;
  for (int i = 0; i < k; ++i)
    if (q < mid[i]) {
      index = i;
      break;
    }
  s->index = index;
  return d;
}

// Rounds both ends outward to the step of the current index; returns the
// number of intervals (negative for non-finite ends).
int setscale(const double* list, double d, double e, TmfAxisScale* s) {
  const double step = d * list[s->index];
  s->step = step;
  // The slack e keeps an end that misses a multiple of the step only by rounding error from being
  // pushed out a whole step further.
  const double first = std::floor((s->lower + e) / step);
  const double last = std::ceil((s->upper - e) / step);
  s->lower = first * step;
  s->upper = last * step;
  // The small factor stops the cast from cutting a count just under a whole number down by one.
  // NaN fails the test that follows, and huge counts are capped before they can overflow an int.
  const double n = (last - first) * (1 + kTol);
  if (!(n >= 0)) return -5;
  return n > 2e9 ? 2000000000 : static_cast<int>(n);
}

// The count is only a target here: 0 to 37 with 5 wanted becomes 0 to 40 in 4 steps of 10.
int round1(const double* list, int k, double e, TmfAxisScale* s) {
  const double d = initscale(list, k, s);
  const int n = setscale(list, d, e, s);
  return n < 0 ? -5 : n;
}

// Takes nmax as a hard limit and moves to larger steps until the data fit, then lays out exactly
// nmax intervals. The list is changed on the way, so the caller must pass a copy.
int round2(double* list, int k, double e, int nmax, char mode, TmfAxisScale* s) {
  const double lower0 = s->lower, upper0 = s->upper;
  const double d = initscale(list, k, s);
  int shifts = 0;
  int n = setscale(list, d, e, s);
  while (n > nmax) {
    if (s->index < k) {
      ++s->index;
    } else {
      // After the last entry the whole list is multiplied by ten and the search restarts from the
      // original ends; after five such rounds it gives up with -4.
      if (shifts == 5) return -4;
      for (int i = 0; i <= k; ++i) list[i] *= 10;
      s->lower = lower0;
      s->upper = upper0;
      s->index = 0;
      ++shifts;
    }
    n = setscale(list, d, e, s);
  }
  if (n < 0) return -5;
  // One end is pinned to the data and the other follows from nmax steps. For 3 to 37 with at most
  // 5 intervals the step is 10, so mode L gives 3 to 53 and the other modes -13 to 37.
  if (mode == 'L') {
    s->lower = lower0;
    s->upper = lower0 + nmax * s->step;
  } else {
    s->upper = upper0;
    // The minimum keeps rounding in the subtraction from leaving the lowest data value outside the
    // axis.
    s->lower = std::min(upper0 - nmax * s->step, lower0);
  }
  return nmax;
}

}  // namespace

// The sign of count picks the method: positive aims at about that many intervals, negative allows
// at most that many and uses them all. Returns the number of intervals, or a negative code: -1 for
// a zero count, -2 for an unusable list, -4 or -5 from the rounding.
int zqscale(double lower, double upper, int count, int length, const double* list, TmfAxisScale* scale, char order,
            char mode) {
  scale->lower = lower;
  scale->upper = upper;
  scale->step = (upper - lower) * 0.5;
  scale->index = 2;
  int n = std::min(length, 10);
  // A local copy, since sorting and round2 both modify the list; the input order of the caller's
  // array is kept.
  double a[11];
  for (int i = 0; i < n; ++i) a[i] = list[i];
  if (count == 0) return -1;
  if (n <= 0) return -2;
  // A single entry is doubled because initscale needs at least one pair to compare.
  if (n == 1) {
    a[1] = a[0];
    n = 2;
  }
  for (int i = 0; i < n; ++i)
    if (!(a[i] >= 1.0 && a[i] <= 10.0)) return -2;
  double lo = std::min(lower, upper), hi = std::max(lower, upper);
  const double d = hi - lo;
  double e = d * kTol;
  const double m = std::max(std::fabs(lo), std::fabs(hi));
  // A range too small against its magnitude is widened, or no step could be found. Two equal ends
  // of 5 become 0 to 10, or 5 to 15 in mode L and -5 to 5 in mode U; two zeros become -1 to 1.
  if (m + d * 0.0001 == m) {
    double w = std::fabs((lo + hi) * 0.5);
    if (w == 0) w = 1.0;
    if (mode == 'L') {
      hi += 2 * w;
    } else if (mode == 'U') {
      lo -= 2 * w;
    } else {
      lo -= w;
      hi += w;
    }
    e = w * kTol;
  }
  // Any other order code leaves the list alone, so it must then already ascend.
  if (order == 'N')
    for (bool swapped = true; swapped;) {
      swapped = false;
      for (int i = 0; i + 1 < n; ++i)
        if (a[i] > a[i + 1]) {
          std::swap(a[i], a[i + 1]);
          swapped = true;
        }
    }
  scale->lower = lo;
  scale->upper = hi;
  scale->index = n;
  if (count > 0) {
    scale->step = count;
    return round1(a, n - 1, e, scale);
  }
  scale->step = -static_cast<double>(count);
  return round2(a, n - 1, e, -count, mode, scale);
}

int shwytrim(char* field, int* decimals, int* code, int trim) {
  char w[10];
  std::memcpy(w, field, 10);
  int len = wzstrip(w, 10);
  auto remove = [&](int at, int count) {
    std::memmove(w + at, w + at + count, static_cast<size_t>(10 - at - count));
    std::memset(w + 10 - count, ' ', static_cast<size_t>(count));
    len -= count;
  };
  if (trim) {
    if (len >= 2 && w[0] == '0' && w[1] == '.')
      remove(0, 1);
    else if (len >= 3 && w[0] == '-' && w[1] == '0' && w[2] == '.')
      remove(1, 1);
    else if (len >= 4 && w[1] == '.' && w[2] == '0' && w[3] == 'E')
      remove(1, 2);
    else if (len >= 5 && w[0] == '-' && w[2] == '.' && w[3] == '0' && w[4] == 'E')
      remove(2, 2);
  }
  int e = -1, dot = -1;
  for (int i = 0; i < len; ++i) {
    if (w[i] == 'E' && i >= 1 && e < 0) e = i;
    if (w[i] == '.' && dot < 0) dot = i;
  }
  // In exponent form the code becomes minus the number of decimals, so 1.25E+08 gives 2 and -2, or
  // -1 when there is no point. In fixed form the code is left as it came in.
  if (e >= 1) {
    if (dot >= 0 && dot < e) {
      *decimals = e - dot - 1;
      *code = -*decimals;
    } else {
      *decimals = 0;
      *code = -1;
    }
  } else {
    *decimals = dot >= 0 ? len - dot - 1 : 0;
  }
  std::memcpy(field, w, 10);
  return len;
}

// Zero is written directly instead of being formatted. A null field is allowed when only the
// length, decimals and code are wanted.
int shwylab(char* field, double value, int* decimals, int* code, int trim) {
  char w[10];
  std::memset(w, ' ', 10);
  if (value == 0.0)
    w[0] = '0';
  else
    xpfs(value, -10, *code, w);
  const int len = shwytrim(w, decimals, code, trim);
  if (field != nullptr) std::memcpy(field, w, 10);
  return len;
}

// Reads each label back and asks whether it is off by more than a thousandth of the step; one such
// tick is enough to return true. Zero, non-finite values and an unusable step never ask for the
// longer form.
bool ticks_need_step(const double* values, int count, double step) {
  step = std::fabs(step);
  if (!(step > 0) || !std::isfinite(step)) return false;
  for (int i = 0; i < count; ++i) {
    const double v = values[i];
    if (!std::isfinite(v) || v == 0) continue;
    // One character more than shwylab fills, so that strtod finds a terminating null.
    char field[11] = {};
    int dec = 0, code = 99;
    shwylab(field, v, &dec, &code, 1);
    if (!(std::fabs(std::strtod(field, nullptr) - v) <= step * 1e-3)) return true;
  }
  return false;
}

std::string step_text(double value, double step, int trim) {
  step = std::fabs(step);
  // Without a usable step or a nonzero finite value there are no logarithms to take, so the short
  // form is used.
  if (value == 0 || !std::isfinite(value) || !(step > 0) || !std::isfinite(step)) {
    char field[10];
    int dec = 0, code = 99;
    const int len = shwylab(field, value, &dec, &code, trim);
    return std::string(field, static_cast<size_t>(std::max(0, len)));
  }
  // The decimals that write the step (2.5: 1), at most those that show a
  // thousandth of it.
  const int most = static_cast<int>(std::ceil(3 - std::log10(step)));
  // Starts at zero decimals, or below for steps above about 1000, and stops at the first d that
  // makes the step a whole number: 2.5 stops at 1. A step of 1/3 never does and ends at most = 4.
  int d = std::min(most, 0);
  for (; d < most; ++d) {
    const double s = step * std::pow(10.0, d);
    if (std::fabs(s - std::nearbyint(s)) <= s * 1e-9) break;
  }
  // Fixed form where it is short enough, else exponent form with the
  // digits from the value's first to that place.
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  constexpr int kWidest = 24;
  char wide[kWidest];
  // Counts the integer digits, the decimals and two places for sign and point. 100000072.22 with
  // step 0.01 needs 9 + 2 + 2 = 13 and stays in fixed form.
  if (std::max(magnitude + 1, 1) + std::max(d, 0) + 2 <= kWidest)
    xpfs(value, -kWidest, std::max(d, 0), wide);
  else
    xpfs(value, -kWidest, -std::clamp(magnitude + d, 1, 16), wide);
  std::string text(wide, kWidest);
  text.erase(text.find_last_not_of(' ') + 1);
  if (trim && text.rfind("0.", 0) == 0) text.erase(0, 1);
  if (trim && text.rfind("-0.", 0) == 0) text.erase(1, 1);
  return text;
}
