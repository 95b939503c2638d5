// Comparison records of LS-means: the difference of two means (all pairs or
// each level against the control), the difference of a mean from the
// average of all (ANOM) and a mean alone, each with its t value, its limits
// from the family's critical value and its adjusted p-value from zmclsm.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "lmf/lmflsm.h"

namespace {

double cov_at(const LsmCompare* r, int i, int j) {
  if (i < j) std::swap(i, j);
  return r->cov[i * (i + 1) / 2 + j];
}

// A comparison whose p-value zmclsm could not form keeps it missing: a
// value of 0 or 1 would report a test that was never made.
double family_p(const LsmCompare* r, int position) {
  if (r->adjP == nullptr || position < 0 || position >= r->nComp) return qor_missing_value('.');
  return r->adjP[position];
}

bool same_value(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The limits of a difference from the family's critical value; without one
// (a confidence level of 0 or 1 has no finite quantile) they stay missing,
// while the t value and the adjusted p-value, which do not depend on the
// level, are given.
void set_limits(const LsmCompare* r, double difference, double se, LsmComparison* rec) {
  if (qor_is_missing(r->critical)) {
    rec->lower = rec->upper = qor_missing_value('.');
    return;
  }
  rec->lower = difference - r->critical * se;
  rec->upper = difference + r->critical * se;
}

void all_missing(LsmComparison* rec) {
  const double m = qor_missing_value('.');
  rec->t = rec->lower = rec->upper = rec->p = m;
}

}  // namespace

int DiffIdx(const LsmCompare* r, int i, int j) {
  const int n = r->nMeans;
  switch (r->kind) {
    case kMcAll: {
      if (i == j || i < 0 || j < 0 || i >= n || j >= n) return -1;
      const int a = std::min(i, j), b = std::max(i, j);
      // Pairs (a, b) before this one: rows 0 .. a-1 give n-1-row pairs each.
      return a * (2 * n - a - 1) / 2 + (b - a - 1);
    }
    case kMcControl:
    case kMcControlU:
    case kMcControlL: {
      const int k = r->control;
      const int a = i == k ? j : (j == k ? i : -1);
      if (a < 0 || a == k || a >= n) return -1;
      return a < k ? a : a - 1;
    }
    case kMcAnom:
      return j;
    default:
      return -1;
  }
}

void MakePDiff(const LsmCompare* r, int i, int j, LsmComparison* rec, int position) {
  const double* m = r->means;
  rec->difference = qor_missing_value('.');
  if (!qor_is_missing(m[i]) && !qor_is_missing(m[j])) rec->difference = m[i] - m[j];
  if (qor_is_missing(zlsmtd(r, i, j)) || r->corrClass == -1) {
    all_missing(rec);
    return;
  }
  const double se = std::sqrt(cov_at(r, i, i) + cov_at(r, j, j) - 2 * cov_at(r, i, j)) * r->scale;
  rec->t = rec->difference / se;
  set_limits(r, rec->difference, se, rec);
  rec->p = family_p(r, position);
}

void MakePDAvg(const LsmCompare* r, int i, LsmComparison* rec) {
  const int n = r->nMeans;
  rec->difference = qor_missing_value('.');
  double v = 0;
  const bool present = !wzmisn(r->means, n);
  if (present) {
    std::vector<double> k(static_cast<size_t>(n), -1.0 / n);
    k[static_cast<size_t>(i)] = 1 - 1.0 / n;
    double diff = 0;
    for (int a = 0; a < n; ++a) diff += k[static_cast<size_t>(a)] * r->means[a];
    rec->difference = diff;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) v += k[static_cast<size_t>(a)] * k[static_cast<size_t>(b)] * cov_at(r, a, b);
  }
  if (present && !qor_is_missing(r->scale) && r->scale > 0 && r->corrClass != -1 && v > 0) {
    const double se = std::sqrt(v) * r->scale;
    rec->t = rec->difference / se;
    set_limits(r, rec->difference, se, rec);
    rec->p = family_p(r, i);
  } else {
    all_missing(rec);
  }
}

void MakePMean(const LsmCompare* r, int i, LsmComparison* rec, double q) {
  const double missing = qor_missing_value('.');
  const double mean = r->means[i];
  rec->estimate = mean;
  rec->t = rec->lower = rec->upper = rec->difference = missing;
  const double v = cov_at(r, i, i);
  if (qor_is_missing(v) || qor_is_missing(mean) || qor_is_missing(r->scale)) return;
  const double se = std::sqrt(v) * r->scale;
  if (se != 0)
    rec->t = mean / se;
  else
    rec->t = mean > 0 ? qor_missing_value('I') : (mean < 0 ? qor_missing_value('M') : missing);
  if (qor_is_missing(q)) {
    if (same_value(q, qor_missing_value('I')) || same_value(q, qor_missing_value('M'))) {
      rec->lower = qor_missing_value('M');
      rec->upper = qor_missing_value('I');
    }
    return;
  }
  rec->lower = mean - q * se;
  rec->upper = mean + q * se;
}
