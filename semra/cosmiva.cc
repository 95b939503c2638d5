// Predetermined moments: the moments of the model covariance matrix that no
// parameter can change, compared with the analysed moments. A moment is
// predetermined when every product that contributes to it is made of fixed
// matrix elements, or is cut off by a fixed zero. Which moments these are is
// found by evaluating the model at a few points drawn near the start values
// (the programming statements computing the parameters that depend on
// others): a moment that keeps its value at every point is predetermined,
// one that depends on a parameter changes with it (except on a set of
// points of measure zero). When correlations are analysed, a predetermined
// diagonal moment carries no information, and the degrees of freedom lose
// one for each.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "numeric/zranuni.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

constexpr double kTwoUlp = 1.110223024625157e-16;
constexpr double kRootTwoUlp = 1.053671212772351e-08;
// Two evaluations of a predetermined moment agree to the rounding of the
// products that form it.
constexpr double kSameValue = 1e-10;

inline size_t at(int k) { return static_cast<size_t>(k); }
inline size_t pk(int i, int j) { return at(i) * at(i + 1) / 2 + at(j); }

bool same_value(double a, double b) { return a == b || std::fabs(a - b) <= kSameValue * (std::fabs(a) + std::fabs(b)); }

// The implied moments at points drawn near the start values: the packed
// matrix of the moments that kept their value at every point, missing
// elsewhere. False with the slot in *singular when a matrix of the model
// could be formed at no point.
bool predetermined_moments(SemraRun& run, std::vector<double>& sigma, int* singular) {
  SemraModel& md = run.model;
  const int np = md.n_par_model;
  const std::vector<double> x0 = run.xvec;
  const std::vector<double> elements = md.elem_value;
  int32_t seed = 20270115;
  int good = 0;
  *singular = -1;
  std::vector<double> point;
  std::vector<char> varies;
  for (int attempt = 0; attempt < 8 && good < 3; ++attempt) {
    for (int k = 0; k < np; ++k) {
      const double u = zranuni(&seed), v = zranuni(&seed);
      run.xvec[at(k)] = x0[at(k)] * (1 + 0.2 * (u - 0.5)) + 0.1 * (v - 0.5);
    }
    int bad = -1;
    if (!cosimpl(run, point, &bad)) {
      if (bad >= 0) *singular = bad;
      continue;
    }
    if (good++ == 0) {
      sigma = point;
      varies.assign(point.size(), 0);
      continue;
    }
    for (size_t m = 0; m < point.size(); ++m)
      if (!same_value(point[m], sigma[m])) varies[m] = 1;
  }
  // A moment that overflows (start values of extreme magnitude) shows
  // nothing of whether a parameter moves it: it is not taken as
  // predetermined.
  for (size_t m = 0; m < sigma.size(); ++m)
    if (!std::isfinite(sigma[m])) varies[m] = 1;
  run.xvec = x0;
  md.elem_value = elements;
  // Without parameters one point decides.
  if (good < (np > 0 ? 2 : 1)) return false;
  for (size_t m = 0; m < sigma.size(); ++m)
    if (varies[m]) sigma[m] = missing();
  *singular = -1;
  return true;
}

}  // namespace

int cosmiva(SemraRun& run) {
  SemraModel& md = run.model;
  const int n = run.n;
  std::vector<double> sigma;
  int singular = -1;
  if (!predetermined_moments(run, sigma, &singular)) {
    if (singular >= 0 && run.print_on) {
      const std::string name = md.name(singular);
      note_text(run, otbmsgs(kSet, 40, static_cast<int>(name.size()), name.data()));
    }
    return singular >= 0 ? 1 : 0;
  }
  // The comparison with the analysed moments; a path model leaves out the
  // covariances among its independent manifest variables, which the
  // sample sets.
  const double* S = run.raw_moments.data();
  auto independent = [&](int i) { return md.eqn_form && at(i) < md.sel_map.size() && md.sel_map[at(i)] >= md.n_endo; };
  int nonzero = 0, differ = 0, free_count = 0, diag = 0;
  // The sum of the squared differences as scale^2 times ssq, so that no
  // square overflows on its way.
  double scale_sq = 0, ssq = 1;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      if (independent(i) && independent(j)) continue;
      const double d = sigma[pk(i, j)];
      if (is_missing(d)) {
        ++free_count;
        continue;
      }
      const double s = S[pk(i, j)], sii = S[pk(i, i)], sjj = S[pk(j, j)];
      const double scale = std::sqrt(std::fabs(sii * sjj));
      if (std::fabs(d) >= kTwoUlp * scale) ++nonzero;
      if (!run.cov && i == j) ++diag;
      const double r = std::fabs(sii) > kTwoUlp && std::fabs(sjj) > kTwoUlp ? std::fabs(d - s) / scale : std::fabs(d - s);
      if (r >= kRootTwoUlp) ++differ;
      const double a = std::fabs(d - s);
      if (a > scale_sq) {
        ssq = 1 + ssq * (scale_sq / a) * (scale_sq / a);
        scale_sq = a;
      } else if (a > 0) {
        ssq += (a / scale_sq) * (a / scale_sq);
      }
    }
  const double sum_sq = scale_sq == 0 ? 0 : scale_sq * scale_sq * ssq;
  // A sum too large for a double is said so, not shown as infinite.
  const bool huge = !std::isfinite(sum_sq);
  // The reports.
  if (md.eqn_form && run.cov && nonzero > 0) xpmlog(kSet, 141, nonzero);
  if ((run.print_model && differ > 0) || run.predet) {
    const int r = matrix_table(run, "Zoru.Semra.PredetElements", "PredetElements", otbmsg(kSet, 743), sigma.data(), n,
                               "sc", false, run.cov || run.symatrix_input ? 0 : 7);
    if (r < 0) {
      xprrlog(0, r);
      return 0;
    }
    if (run.print_on && differ > 0) {
      note_text(run, huge ? otbmsgs(kSet, 499, differ) : otbmsgs(kSet, 143, differ, sum_sq));
      note_text(run, otbmsgs(kSet, 140, free_count));
    } else if (run.print_on) {
      static const int kRow[] = {602};
      if (cosput(run, "SumSqDif", 744, "SumSqDif", 1, &sum_sq, kRow, "Zoru.Semra.SumSqDif") < 0) return 0;
    }
  }
  if (differ > 0) {
    if (huge)
      xpmlog(kSet, 499, differ);
    else
      xpmlog(kSet, 143, differ, sum_sq);
    xpmlog(kSet, 140, free_count);
  }
  if (!run.cov && !run.nodiag && !run.dfreduce_given && diag > 0) {
    run.df_work -= diag;
    xpmlog(kSet, 145, diag);
    note_text(run, otbmsgs(kSet, 145, diag));
  }
  return 0;
}

}  // namespace qor::semra
