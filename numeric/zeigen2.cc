// Symmetric eigenproblems after the EISPACK algorithms (TRED3, IMTQLV,
// TRIDIB, TINVIT, TRBAK3, TRED2, TQL2), with the ordering, iteration limits,
// tolerances and tiny-number rules this library fixes, the canonical basis of
// groups of equal eigenvalues and the sign rule. Block tags are 32-bit, so
// the order of a matrix is not limited by them.
#include "numeric/zeigen2.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "frame/services.h"

namespace {

// Half the spacing of doubles at 1 (2^-53). The tests below scale it by the size of neighbouring
// entries, so a coupling counts as negligible relative to the matrix and not in absolute terms.
constexpr double kEps = 1.110223024625157e-16;
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kSqrtTiny = 1.491668147e-154;
constexpr double kSqrtEps = 1.053671212772351e-8;
constexpr int kMaxSweeps = 50;

// Start of row i in the packed lower triangle, stored row by row with the diagonal last: row 3
// starts at 6 and its diagonal is at 6 + 3 = 9.
inline long row_start(long i) { return i * (i + 1) / 2; }

// sqrt(a^2 + b^2) through the ratio of the smaller to the larger magnitude.
double ratio_hypot(double a, double b) {
  const double fa = std::fabs(a), fb = std::fabs(b);
  const double larger = std::fmax(fa, fb), smaller = std::fmin(fa, fb);
  // Dividing by the larger magnitude keeps the squares from overflowing; the zero branch avoids 0
  // / 0 when both inputs vanish. Example: (3, 4) gives t = 0.75 and 4 * 1.25 = 5.
  const double t = larger <= kTiny ? 0.0 : smaller / larger;
  return larger * std::sqrt(1.0 + t * t);
}

// Sturm count over rows p .. q: p plus the number of eigenvalues of the
// block below x.
int sturm_count(const double* d, const double* e, const double* e2, int p, int q, double x) {
  // Counting from p instead of 0 makes the result a rank offset by the block's first row, which is
  // how zbisect indexes its bound arrays.
  int s = p;
  double u = 1.0;
  for (int i = p; i <= q; ++i) {
    double v;
    // A zero u would divide by zero, so a huge quotient stands in and forces the next u negative.
    // Example: d = {2, 2}, e[1] = 1 (eigenvalues 1 and 3) at x = 2 gives u = 0, then a large
    // negative u, hence a count of 1.
    if (u != 0.0)
      v = e2[i] / u;
    else
      v = e2[i] == 0.0 ? 0.0 : std::fabs(e[i]) / kEps;
    // The first row of a block has no coupling above it. This also keeps e2[0], which can hold the
    // 2.0 order marker, out of the count.
    if (i == p) v = 0.0;
    u = d[i] - x - v;
    if (u < 0.0) ++s;
  }
  return s;
}

// Gerschgorin interval of rows p .. q.
void gerschgorin_interval(const double* d, const double* e, int p, int q, double* lo, double* hi) {
  *lo = HUGE_VAL;
  *hi = -HUGE_VAL;
  for (int i = p; i <= q; ++i) {
    // e[i] couples rows i - 1 and i, so couplings that reach outside p .. q are left out of the
    // radius.
    const double below = i > p ? std::fabs(e[i]) : 0.0;
    const double above = i < q ? std::fabs(e[i + 1]) : 0.0;
    *lo = std::fmin(*lo, d[i] - (below + above));
    *hi = std::fmax(*hi, d[i] + (below + above));
  }
}

// Point with exactly `wanted` eigenvalues below it, found by halving
// [lo, hi]; when a run of equal eigenvalues straddles it, the point is moved
// by `shift` (negative: down from lo; positive: up from hi) instead and
// *moved is set.
double cut(const double* d, const double* e, const double* e2, int n, int wanted, double lo, double hi, double shift,
           bool* moved) {
  *moved = false;
  for (int iter = 0; iter < 4000; ++iter) {
    const double x = 0.5 * (lo + hi);
    // Stops once lo and hi are adjacent doubles and the midpoint can no longer fall strictly
    // between them.
    if (!(x > lo && x < hi)) break;
    const int s = sturm_count(d, e, e2, 0, n - 1, x);
    if (s == wanted) return x;
    if (s > wanted)
      hi = x;
    else
      lo = x;
  }
  *moved = true;
  // Stepping past the whole run of equal eigenvalues makes the caller take all of it or none, so
  // zbisect recounts its rank afterwards.
  return shift < 0 ? lo + shift : hi + shift;
}

}  // namespace

// Householder reduction of the packed matrix to tridiagonal form, from the last row up. On return
// work holds the diagonal d, the couplings e (e[i] joins rows i - 1 and i) and their squares e2,
// each of length n. Row i of a is overwritten by the reflection vector u, and its diagonal slot by
// the square root of u'u / 2; ztrbak3 and ztrapp3 rely on that layout.
void ztred3(int n, double* a, double* work) {
  double* d = work;
  double* e = work + n;
  double* e2 = work + 2 * n;
  for (int i = n - 1; i >= 0; --i) {
    const int l = i;  // elements left of the diagonal
    double* ri = a + row_start(i);
    double h = 0.0, scale = 0.0;
    for (int k = 0; k < l; ++k) {
      d[k] = ri[k];
      scale += std::fabs(d[k]);
    }
    // Nothing to eliminate: h and scale stay 0, so the diagonal slot becomes 0 and marks this row
    // as having no reflection.
    if (l < 1 || scale <= kTiny) {
      e[i] = 0.0;
      e2[i] = 0.0;
      scale = 0.0;
    } else {
      for (int k = 0; k < l; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      e2[i] = scale * scale * h;
      double f = d[l - 1];
      // The sign opposite to f makes f - g a sum of magnitudes, so no digits cancel. Example: row
      // (3, 4) has scale 7, h = 25/49 and g = -5/7, giving e = -5, u = (3, 9) and a final slot of
      // sqrt(45), where 45 = u'u / 2.
      const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[l - 1] = f - g;
      ri[l - 1] = scale * d[l - 1];
      if (l > 1) {
        // e = A d over the leading l x l block, walking the packed rows
        // contiguously: row j contributes to e[j] and, by symmetry, to e[k < j].
        for (int j = 0; j < l; ++j) {
          const double* rj = a + row_start(j);
          const double fj = d[j];
          double g = 0.0;
          for (int k = 0; k < j; ++k) {
            g += rj[k] * d[k];
            e[k] += rj[k] * fj;
          }
          // Assigned, not added, so e[0 .. l-1] needs no clearing first: later rows add to e[j]
          // only after this line has set it. The finished e[i] sits at index l and is not touched.
          e[j] = g + rj[j] * fj;
        }
        f = 0.0;
        for (int j = 0; j < l; ++j) {
          e[j] /= h;
          f += e[j] * d[j];
        }
        // With e = A u / h, subtracting hh * u from it turns the two-sided reflection into a
        // symmetric rank-two update, which can be applied to the stored triangle alone.
        const double hh = f / (h + h);
        for (int j = 0; j < l; ++j) e[j] -= hh * d[j];
        for (int j = 0; j < l; ++j) {
          double* rj = a + row_start(j);
          zvxay11(rj, e, j + 1, -d[j]);
          zvxay11(rj, d, j + 1, -e[j]);
        }
      }
    }
    // The diagonal must be saved before its slot is reused. Earlier steps, with larger i, have
    // already updated it; d[0 .. i-1] is still scratch for the rows to come.
    d[i] = ri[i];
    ri[i] = scale * std::sqrt(h);
  }
}

// Eigenvalues by implicit QL without vectors, returned in descending order with the number of the
// block each came from. Returns 0, or -(l + 1) when the eigenvalue at position l does not
// converge, so a failure at l = 0 is still distinct from success. d and e are kept, but e2 is
// edited: zeros mark the splits that ztinvit later follows, and e2[0] records the order.
int zimtqlv(int n, double* t, double* values, int* tags, double* rv1) {
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * n;
  double* w = values;
  // QL on a copy (w, rv1) so that d and e stay; rv1[i] couples rows i, i+1.
  for (int i = 0; i < n; ++i) {
    w[i] = d[i];
    if (i > 0) rv1[i - 1] = e[i];
  }
  e2[0] = 0.0;
  if (n > 0) rv1[n - 1] = 0.0;
  // k is the last row of the latest block recognised; tag numbers the blocks from 1, from the top
  // down, matching the count ztinvit makes from the zeros in e2.
  int k = -1, tag = 0;
  // Eigenvalues found so far sit, sorted descending, in w[0 .. l-1] with
  // their tags; w[l ..] is the remaining tridiagonal.
  for (int l = 0; l < n; ++l) {
    int sweeps = 0;
    bool stagnant = false;
    for (;;) {
      int m = l;
      for (; m < n - 1; ++m) {
        const double em = std::fabs(rv1[m]);
        if (em <= kEps * (std::fabs(w[m]) + std::fabs(w[m + 1])) || em <= kSqrtTiny) break;
        // A split already marked ends the block even if rv1 is not small by the test above, so the
        // tags agree with the zeros in e2.
        if (e2[m + 1] == 0.0) break;
      }
      if (m > k) {
        if (m != n - 1) e2[m + 1] = 0.0;
        k = m;
        ++tag;
      }
      if (m == l) break;
      // The previous sweep changed neither w[l] nor its coupling, so further sweeps would repeat
      // it. A coupling that is tiny in absolute terms, or against an already tiny w[l], is
      // dropped; otherwise this counts as a failure.
      if (stagnant) {
        const double el = std::fabs(rv1[l]), dl = std::fabs(w[l]);
        if (el <= kSqrtTiny || (dl <= kEps && el <= kSqrtEps * dl)) {
          rv1[l] = 0.0;
          break;
        }
        return -(l + 1);
      }
      if (sweeps == kMaxSweeps) return -(l + 1);
      ++sweeps;
      const double wl_before = w[l], el_before = rv1[l];
      double p = w[l];
      double g = (w[l + 1] - p) / (2.0 * rv1[l]);
      double r = ratio_hypot(g, 1.0);
      // Starts the sweep from w[m] minus the shift, which is the eigenvalue of the leading 2 x 2
      // nearer w[l]; matching the sign of r to g avoids cancellation. Example: w = {2, 2} with
      // coupling 1 has shift 1, and one sweep leaves w = {1, 3} with coupling 0.
      g = w[m] - p + rv1[l] / (g + (g >= 0.0 ? r : -r));
      double s = 1.0, c = 1.0;
      p = 0.0;
      bool underflow = false;
      int i = m - 1;
      for (; i >= l; --i) {
        const double f = s * rv1[i];
        const double b = c * rv1[i];
        r = ratio_hypot(f, g);
        rv1[i + 1] = r;
        // Both f and g vanished, so no rotation can be formed. The pending correction p is applied
        // to w[i + 1] below and the search for a split starts again.
        if (r == 0.0) {
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = w[i + 1] - p;
        r = (w[i] - g) * s + 2.0 * c * b;
        p = s * r;
        w[i + 1] = g + p;
        g = c * r - b;
      }
      if (underflow) {
        w[i + 1] -= p;
        rv1[m] = 0.0;
      } else {
        w[l] -= p;
        rv1[l] = g;
        // The first rotation of the sweep stored its radius here, outside the block being worked
        // on; it must not survive as a coupling.
        rv1[m] = 0.0;
      }
      stagnant = std::fabs(w[l] - wl_before) <= kTiny && std::fabs(rv1[l] - el_before) <= kTiny;
    }
    // Insert w[l] into the descending list w[0 .. l-1]; equal values stay first.
    const double p = w[l];
    int i = l;
    while (i > 0 && p > w[i - 1]) {
      w[i] = w[i - 1];
      tags[i] = tags[i - 1];
      --i;
    }
    w[i] = p;
    tags[i] = tag;
  }
  // Order marker for ztinvit: 1 - e2[0] is -1 for descending values and +1 when e2[0] is 0.
  e2[0] = 2.0;
  return 0;
}

// Eigenvalues by bisection on Sturm counts: the m largest in descending order for m > 0, the |m|
// smallest in ascending order for m < 0. Returns the number found, which can exceed |m| because a
// run of equal values at the boundary is taken whole: the largest one of {1, 5, 5} yields both 5s.
// values and tags therefore need room for more than |m| entries, up to n.
int zbisect(int n, int m, double eps1, double* t, double* values, int* tags, double* scratch) {
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * n;
  e2[0] = 0.0;
  if (m == 0 || n <= 0) return 0;
  const int want = std::abs(m) > n ? n : std::abs(m);
  // Example: n = 5 and m = 2 ask for ranks 4 to 5; m = -2 asks for ranks 1 to 2.
  int r1 = m > 0 ? n - want + 1 : 1;  // ranks from 1, ascending
  int r2 = m > 0 ? n : want;
  for (int i = 1; i < n; ++i)
    if (std::fabs(e[i]) <= kEps * (std::fabs(d[i]) + std::fabs(d[i - 1]))) e2[i] = 0.0;
  double xl, xu;
  gerschgorin_interval(d, e, 0, n - 1, &xl, &xu);
  // Widens the interval by a rounding allowance so that eigenvalues on its ends are still counted.
  const double delta = n * kEps * std::fmax(std::fabs(xl), std::fabs(xu));
  xl -= delta;
  xu += delta;
  double lower_end = xl, upper_end = xu;
  bool moved;
  if (r1 > 1) {
    lower_end = cut(d, e, e2, n, r1 - 1, xl, xu, -delta, &moved);
    if (moved) r1 = sturm_count(d, e, e2, 0, n - 1, lower_end) + 1;
  }
  if (r2 < n) {
    upper_end = cut(d, e, e2, n, r2, xl, xu, delta, &moved);
    if (moved) r2 = sturm_count(d, e, e2, 0, n - 1, upper_end);
  }
  double* rv4 = scratch;      // lower bounds by rank
  double* rv5 = scratch + n;  // upper bounds by rank
  int found = 0;
  int tag = 0;
  for (int p = 0; p < n;) {
    int q = p;
    while (q < n - 1 && e2[q + 1] != 0.0) ++q;
    ++tag;
    int first_new = found;
    if (p == q) {
      // Half-open, in line with sturm_count, which counts values strictly below x: one equal to
      // lower_end is inside, one equal to upper_end is not.
      if (d[p] >= lower_end && d[p] < upper_end) {
        values[found] = d[p];
        tags[found] = tag;
        ++found;
      }
    } else {
      double x0, x1;
      gerschgorin_interval(d, e, p, q, &x0, &x1);
      double tol = kEps * std::fmax(std::fabs(x0), std::fabs(x1));
      if (eps1 > 0.0) tol = eps1;
      const double lb = std::fmax(x0 - (q - p + 1) * tol, lower_end);
      const double ub = std::fmin(x1 + (q - p + 1) * tol, upper_end);
      if (lb < ub) {
        // Ranks run from p + 1 to q + 1 at most, so rank k uses slot k - 1 and stays within p .. q
        // of the bound arrays.
        const int m1 = sturm_count(d, e, e2, p, q, lb) + 1;  // ranks offset by p
        const int m2 = sturm_count(d, e, e2, p, q, ub);
        for (int i = m1; i <= m2; ++i) {
          rv4[i - 1] = lb;
          rv5[i - 1] = ub;
        }
        double xupper = ub;
        // From the top rank down, so that xupper from rank k + 1 still bounds rank k, and the
        // bounds recorded on the way shorten the later searches.
        for (int k = m2; k >= m1; --k) {
          double xlower = lb;
          // A lower bound recorded for a smaller rank also holds for rank k, since the ranks
          // ascend; the nearest recorded one is taken.
          for (int i = k; i >= m1; --i)
            if (xlower < rv4[i - 1]) {
              xlower = rv4[i - 1];
              break;
            }
          if (xupper > rv5[k - 1]) xupper = rv5[k - 1];
          double mid = 0.5 * (xlower + xupper);
          for (int iter = 0; iter < 4000; ++iter) {
            mid = 0.5 * (xlower + xupper);
            if (xupper - xlower <= 2.220446049250314e-16 * (std::fabs(xlower) + std::fabs(xupper)) + std::fabs(tol))
              break;
            const int s = sturm_count(d, e, e2, p, q, mid);
            if (s >= k) {
              xupper = mid;
            } else {
              xlower = mid;
              // With s values below mid, mid bounds rank s + 1 from below and rank s from above.
              // Example: s = 2 while searching k = 4 sets rv4[2] for rank 3 and may lower rv5[1]
              // for rank 2.
              if (s >= m1) {
                rv4[s] = mid;
                if (rv5[s - 1] > mid) rv5[s - 1] = mid;
              } else {
                rv4[m1 - 1] = mid;
              }
            }
          }
          // A final interval that straddles zero returns exactly 0 instead of a rounding-sized
          // value of arbitrary sign.
          rv5[k - 1] = (xlower < 0.0 && 0.0 <= xupper) ? 0.0 : mid;
        }
        for (int k = m1; k <= m2; ++k) {
          values[found] = rv5[k - 1];
          tags[found] = tag;
          ++found;
        }
      }
    }
    // Merge the block's values (ascending) into the ascending list.
    for (int i = first_new; i < found; ++i) {
      const double v = values[i];
      const int tg = tags[i];
      int j = i;
      while (j > 0 && values[j - 1] > v) {
        values[j] = values[j - 1];
        tags[j] = tags[j - 1];
        --j;
      }
      values[j] = v;
      tags[j] = tg;
    }
    p = q + 1;
  }
  if (m > 0) {
    for (int i = 0, j = found - 1; i < j; ++i, --j) {
      std::swap(values[i], values[j]);
      std::swap(tags[i], tags[j]);
    }
    e2[0] = 2.0;
  }
  (void)r1;
  (void)r2;
  return found;
}

// Eigenvectors of the tridiagonal matrix by inverse iteration, block by block. Needs the e2
// splits, e2[0] and tags exactly as zimtqlv or zbisect left them; vector r occupies n consecutive
// elements from r * n and is zero outside its block. scratch holds 5 n doubles. Returns 0 or the
// most negative of the warnings -10, -20 and -30.
int ztinvit(int n, int nvec, const double* t, double* values, int* tags, double* vectors, double* scratch) {
  const double* d = t;
  const double* e = t + n;
  const double* e2 = t + 2 * n;
  if (nvec <= 0) return 0;
  std::memset(vectors, 0, sizeof(double) * static_cast<size_t>(nvec) * n);
  if (n == 1) tags[0] = 1;
  const double order = 1.0 - e2[0];
  double* rv1 = scratch;
  double* rv2 = scratch + n;
  double* rv3 = scratch + 2 * n;
  double* rv4 = scratch + 3 * n;
  double* rv6 = scratch + 4 * n;
  int warning = 0;
  int tag = 0;
  for (int p = 0; p < n;) {
    int q = p;
    while (q < n - 1 && e2[q + 1] != 0.0) ++q;
    ++tag;
    bool first = true;
    int s = p;
    int group = 0;
    double x0 = 0.0, eps3 = 0.0, eps4 = 0.0, uk = 0.0, norm = 0.0;
    for (int r = 0; r < nvec; ++r) {
      if (tags[r] != tag) continue;
      double x1 = values[r];
      double* z = vectors + static_cast<long>(r) * n;
      if (p == q) {
        z[p] = 1.0;
        x0 = x1;
        first = false;
        continue;
      }
      if (first) {
        norm = std::fabs(d[p]);
        for (int i = p + 1; i <= q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
        // eps3 is the rounding size of the block; it replaces a zero last pivot and separates
        // equal eigenvalues. eps4 and uk set the size of the starting vectors.
        eps3 = kEps * norm;
        const double size = q - p + 1;
        eps4 = size * eps3;
        uk = eps4 / std::sqrt(size);
        s = p;
        group = 0;
        first = false;
      } else if (std::fabs(x1 - x0) >= 1e-3 * norm) {
        group = 0;
      } else {
        // Close eigenvalues give nearly parallel iterates, so group counts the earlier vectors
        // this one must be made orthogonal to.
        ++group;
        // Equal values would give the same system again. As x0 keeps the shifted value, three
        // equal x in descending order are solved at x, x - eps3 and x - 2 eps3; values itself is
        // not changed.
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
      }
      // Elimination with interchanges; starting vector uk everywhere.
      double u = 0.0, v = 0.0, xu = 0.0;
      for (int i = p; i <= q; ++i) {
        rv6[i] = uk;
        if (i != p) {
          // Takes the larger of the two candidates as pivot, which bounds the multiplier by 1. The
          // swapped-in row brings a second superdiagonal element, kept in rv3; rv1 and rv2 hold
          // the pivot and the first superdiagonal, rv4 the multiplier.
          if (std::fabs(e[i]) >= std::fabs(u)) {
            xu = u / e[i];
            rv4[i] = xu;
            rv1[i - 1] = e[i];
            rv2[i - 1] = d[i] - x1;
            rv3[i - 1] = i != q ? e[i + 1] : 0.0;
            u = v - xu * rv2[i - 1];
            v = -xu * rv3[i - 1];
            continue;
          }
          xu = e[i] / u;
          rv4[i] = xu;
          rv1[i - 1] = u;
          rv2[i - 1] = v;
          rv3[i - 1] = 0.0;
        }
        u = d[i] - x1 - xu * v;
        if (i != q) v = e[i + 1];
      }
      if (u == 0.0) u = eps3;
      rv1[q] = u;
      rv2[q] = 0.0;
      rv3[q] = 0.0;
      const int len = q - p + 1;
      for (int pass = 1;; ++pass) {
        // Back substitution.
        u = 0.0;
        v = 0.0;
        for (int i = q; i >= p; --i) {
          // The starting vector counts as already eliminated, so the first pass goes straight to
          // back substitution; later passes first run the stored elimination at the bottom of the
          // loop.
          rv6[i] = (rv6[i] - u * rv2[i] - v * rv3[i]) / rv1[i];
          v = u;
          u = rv6[i];
        }
        // Orthogonalise against the earlier vectors of the group.
        int j = r;
        for (int g = 0; g < group; ++g) {
          // Walks back over vectors of other blocks, since the values of all blocks are
          // interleaved by size and group counts members of this block alone.
          do --j;
          while (tags[j] != tag);
          const double* zj = vectors + static_cast<long>(j) * n + p;
          const double c = zinner(rv6 + p, zj, len);
          zvaxpy(rv6 + p, rv6 + p, zj, len, -c);
        }
        double sum = 0.0;
        for (int i = p; i <= q; ++i) sum += std::fabs(rv6[i]);
        int accepted = 0;  // 1 accepted, with the warning in `level`
        int level = 0;
        // A large solution means x1 is close to an eigenvalue. The demand is relaxed as passes go
        // by: a sum of 0.05 is taken at pass 3 with -10, a sum of 0.001 has to wait for pass 10
        // and gives -20. The loop ends by pass 60.
        if (sum >= 1.0) {
          accepted = 1;
        } else if (pass >= 3 && sum >= 0.01) {
          accepted = 1;
          level = -10;
        }
        if (!accepted && pass >= 10) {
          if (sum >= 1e-4) {
            accepted = 1;
            level = -20;
          } else if (sum > 0.0) {
            accepted = 1;
            level = -30;
          } else if (pass >= 60) {
            // A persistently zero iterate: take the unit vector where the cycle stands.
            rv6[s] = 1.0;
            sum = 1.0;
            accepted = 1;
            level = -30;
          }
        }
        if (accepted) {
          if (level < warning) warning = level;
          break;
        }
        // The iterate vanished, so it restarts from a single element; s moves on cyclically so
        // that a restart does not repeat the same start.
        if (sum == 0.0) {
          rv6[s] = eps4;
          if (++s > q) s = p;
        } else {
          // Brings the sum of magnitudes back to eps4, so that growth is judged from the same size
          // in the next pass.
          const double f = eps4 / sum;
          for (int i = p; i <= q; ++i) rv6[i] *= f;
        }
        // Elimination operations on the next iterate.
        for (int i = p + 1; i <= q; ++i) {
          double w = rv6[i];
          // Equality identifies an interchange: without one the stored pivot was strictly larger
          // in magnitude than e[i]. The right-hand side must follow the same row swap.
          if (rv1[i - 1] == e[i]) {
            w = rv6[i - 1];
            rv6[i - 1] = rv6[i];
          }
          rv6[i] = w - rv4[i] * rv6[i - 1];
        }
      }
      // Normalise to unit length on the rows of the block.
      double big = 0.0;
      for (int i = p; i <= q; ++i) big = std::fmax(big, std::fabs(rv6[i]));
      // The limit is the square root of the largest double over sqrt(len); above it the sum of
      // squares could overflow.
      if (big > 1.3407807929943e154 / std::sqrt(static_cast<double>(len)))
        for (int i = p; i <= q; ++i) rv6[i] /= big;
      const double nrm = std::sqrt(zinner(rv6 + p, rv6 + p, len));
      for (int i = p; i <= q; ++i) z[i] = rv6[i] / nrm;
      x0 = x1;
    }
    p = q + 1;
  }
  return warning;
}

// Turns eigenvectors of the tridiagonal matrix into those of the original one, using the
// reflections ztred3 left in a. They are applied from row 1 up, the reverse of the order in which
// ztred3 formed them.
void ztrbak3(int n, int nvec, const double* a, double* vectors) {
  // Vectors in blocks, so that each reflection is read once per block while
  // the block's vectors stay in cache; every vector still sees the
  // reflections in the same order.
  constexpr int kBlock = 32;
  for (int first = 0; first < nvec; first += kBlock) {
    const int last = first + kBlock < nvec ? first + kBlock : nvec;
    for (int i = 1; i < n; ++i) {
      const double* u = a + row_start(i);
      const double h = u[i];
      if (!(std::fabs(h) > kSqrtTiny)) continue;
      for (int j = first; j < last; ++j) {
        double* z = vectors + static_cast<long>(j) * n;
        // The slot h satisfies h * h = u'u / 2, so the reflection divides by h twice; forming h *
        // h first could underflow or overflow.
        const double s = (zinner(u, z, i) / h) / h;
        zvaxpy(z, z, u, i, -s);
      }
    }
  }
}

// Applies the same reflections to one vector in place. Nonzero dir runs them in ztrbak3's order,
// from tridiagonal to original coordinates; dir 0 runs them backwards and so undoes that. Returns
// the number of rows without a reflection. Unlike ztrbak3, it skips a row only when its slot is
// exactly 0.
int ztrapp3(int dir, int n, const double* a, double* x) {
  int skipped = 0;
  for (int step = 1; step < n; ++step) {
    const int i = dir != 0 ? step : n - step;
    const double* u = a + row_start(i);
    const double h = u[i];
    if (h == 0.0) {
      ++skipped;
      continue;
    }
    const double s = (zinner(u, x, i) / h) / h;
    zvaxpy(x, x, u, i, -s);
  }
  return skipped;
}

// Replaces the vectors of each group of nearly equal eigenvalues by a basis that depends on the
// space they span, using a QR factorisation with column pivoting on the group's vectors as rows.
// The row operations are orthogonal, so the span and orthonormality are kept. Returns 1 if a group
// is rank deficient, leaving it partly transformed. scratch holds 4 n doubles.
int zeiggrp(int n, int nvec, const double* t, const double* values, double* vectors, double* scratch) {
  const double* d = t;
  const double* e = t + n;
  double size = std::fabs(d[0]);
  for (int i = 1; i < n; ++i) size += std::fabs(d[i]) + std::fabs(e[i]);
  const double tol = 1.110223024625157e-13 * size;
  double* norm = scratch;
  double* direct = scratch + n;
  double* pivoted = scratch + 2 * n;  // 1.0 for columns already used as pivots
  double* hv = scratch + 3 * n;       // Householder vector over the group's rows
  int result = 0;
  for (int start = 0; start < nvec;) {
    // Neighbours are compared, not the ends of the group: three values 0.8 tol apart form one
    // group though the outer two differ by 1.6 tol. A zero matrix has tol = 0 and no groups.
    int end = start + 1;
    while (end < nvec && std::fabs(values[end] - values[end - 1]) < tol) ++end;
    const int g = end - start;
    if (g >= 2) {
      double* m = vectors + static_cast<long>(start) * n;  // g rows of n
      auto M = [&](long r, long c) -> double& { return m[r * n + c]; };
      for (int c = 0; c < n; ++c) {
        norm[c] = direct[c] = zvenorm(g, n, m + c);
        pivoted[c] = 0.0;
      }
      for (int l = 0; l < g; ++l) {
        int piv = -1;
        // The strict comparison gives ties to the lowest column. A free column is left at each
        // step, as g is at most n.
        for (int c = 0; c < n; ++c)
          if (pivoted[c] == 0.0 && (piv < 0 || norm[c] > norm[piv])) piv = c;
        pivoted[piv] = 1.0;
        const double alpha = zvenorm(g - l, n, &M(l, piv));
        if (alpha <= 2.2250738585072018e-307) {
          result = 1;
          break;
        }
        // Reflection taking column piv (rows l ..) to a multiple of e_l.
        const double x0 = M(l, piv);
        // beta takes the sign of x0 so that hv[l] does not cancel. Example: column (3, 4) gives
        // beta = 5, hv = (8, 4), hh = 40 and a new pivot of -5.
        const double beta = x0 >= 0.0 ? alpha : -alpha;
        for (int r = l; r < g; ++r) hv[r] = M(r, piv);
        hv[l] += beta;
        const double hh = beta * hv[l];  // v'v / 2
        for (int c = 0; c < n; ++c) {
          if (c == piv) continue;
          double s = 0.0;
          for (int r = l; r < g; ++r) s += hv[r] * M(r, c);
          if (s == 0.0) continue;
          const double f = s / hh;
          for (int r = l; r < g; ++r) M(r, c) -= f * hv[r];
        }
        M(l, piv) = -beta;
        for (int r = l + 1; r < g; ++r) M(r, piv) = 0.0;
        // Leaves the pivot element negative whatever the sign of x0, which removes the sign
        // ambiguity of the row; the final sign is zeigref's decision.
        if (M(l, piv) > 0.0)
          for (int c = 0; c < n; ++c) M(l, c) = -M(l, c);
        // Downdate the remaining column norms.
        for (int c = 0; c < n; ++c) {
          if (pivoted[c] != 0.0 || norm[c] == 0.0) continue;
          const double ratio = M(l, c) / norm[c];
          const double tt = std::fmax(0.0, 1.0 - ratio * ratio);
          const double growth = norm[c] / direct[c];
          // When the reduced norm has shrunk so far against the last directly computed one that
          // the update would be mostly rounding error, it is recomputed from the remaining rows.
          // After the last row none remain and the norm is 0.
          if (1.0 + 0.5 * tt * growth * growth == 1.0) {
            norm[c] = direct[c] = zvenorm(g - l - 1, n, l + 1 < g ? &M(l + 1, c) : &M(l, c));
            if (l + 1 >= g) norm[c] = direct[c] = 0.0;
          } else {
            norm[c] *= std::sqrt(tt);
          }
        }
      }
      if (result != 0) return result;
    }
    start = end;
  }
  return result;
}

// Fixes the sign of each vector so that equal input gives equal output. Elements within n *
// 1.11e-14 of zero are cleared first, so that rounding residue does not sway the decision, which
// rests on the sum of the elements.
void zeigref(int n, int nvec, double* vectors) {
  const double small = n * 1.110223024625157e-14;
  for (int j = 0; j < nvec; ++j) {
    double* x = vectors + static_cast<long>(j) * n;
    for (int i = 0; i < n; ++i)
      if (std::fabs(x[i]) <= small) x[i] = 0.0;
    const double s = zvsum(x, n);
    bool negate = false;
    if (s <= -kSqrtEps) {
      negate = true;
    } else if (s < kSqrtEps) {
      // The sum is too close to zero to decide, so the largest element does; one must exceed the
      // current choice by kSqrtEps to replace it, which gives near ties to the first. Example:
      // (-0.7071, 0.7071) is negated, (0.7071, -0.7071) is kept.
      double ref = 0.0, refmag = 0.0;
      for (int i = 0; i < n; ++i)
        if (std::fabs(x[i]) > refmag + kSqrtEps) {
          ref = x[i];
          refmag = std::fabs(x[i]);
        }
      negate = ref < 0.0;
    }
    if (negate)
      for (int i = 0; i < n; ++i) x[i] = -x[i];
  }
}

// Eigenvalues in descending order and the first nvec vectors of a packed symmetric matrix; a is
// overwritten. The order of calls matters: each stage reads the splits, tags or reflections left
// by the one before. Returns 99 for bad arguments, 97 when zeiggrp fails, otherwise ztinvit's
// warning less 1 if bisection was used, so -11 is warning -10 plus the fallback.
int zeigen2(int n, double* a, double* values, int nvec, double* vectors, double* work) {
  if (n < 1 || nvec < 0 || nvec > n || a == nullptr || values == nullptr || work == nullptr ||
      (nvec > 0 && vectors == nullptr))
    return 99;
  // work is shared: t takes 3 n, the tags the next n, and scratch starts at 4 n. ztinvit uses 5 n
  // of scratch, so work must hold at least 9 n doubles.
  double* t = work;
  int* tags = reinterpret_cast<int*>(work + 3 * n);
  double* scratch = work + 4 * n;
  ztred3(n, a, t);
  // QL may mark splits in e2 before it fails, so bisection needs the original t. The copy survives
  // QL, which uses only n elements of scratch; later stages may overwrite it.
  std::memcpy(work + 5 * n, t, sizeof(double) * 3 * n);
  bool fallback = false;
  if (zimtqlv(n, t, values, tags, scratch) != 0) {
    std::memcpy(t, work + 5 * n, sizeof(double) * 3 * n);
    zbisect(n, n, 0.0, t, values, tags, scratch);
    fallback = true;
  }
  if (nvec == 0) return fallback ? -1 : 0;
  const int warning = ztinvit(n, nvec, t, values, tags, vectors, scratch);
  ztrbak3(n, nvec, a, vectors);
  if (nvec > 1 && zeiggrp(n, nvec, t, values, vectors, scratch) != 0) return 97;
  zeigref(n, nvec, vectors);
  return warning - (fallback ? 1 : 0);
}

// ---- full-storage chain -----------------------------------------------------
// Ported with column-major indexing Z(r, c) = z[c*n + r], so that what the
// classic algorithm keeps in column i of z ends up in row i.

void ztred2(int n, double* z, double* d, double* e) {
  auto Z = [&](long r, long c) -> double& { return z[c * n + r]; };
  for (int i = 0; i < n; ++i) d[i] = Z(n - 1, i);
  if (n == 1) {
    d[0] = Z(0, 0);
    Z(0, 0) = 1.0;
    e[0] = 0.0;
    return;
  }
  for (int i = n - 1; i >= 1; --i) {
    const int l = i - 1;
    double h = 0.0, scale = 0.0;
    if (l >= 1)
      for (int k = 0; k <= l; ++k) scale += std::fabs(d[k]);
    // No reflection is formed; h = 0 is stored in d[i] and tells the accumulation below to skip
    // this step.
    if (l < 1 || scale == 0.0) {
      e[i] = d[l];
      for (int j = 0; j <= l; ++j) {
        d[j] = Z(l, j);
        Z(i, j) = 0.0;
        Z(j, i) = 0.0;
      }
    } else {
      for (int k = 0; k <= l; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      double f = d[l];
      double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[l] = f - g;
      for (int j = 0; j <= l; ++j) e[j] = 0.0;
      for (int j = 0; j <= l; ++j) {
        f = d[j];
        // Keeps the reflection vector in the otherwise unused upper triangle until the
        // accumulation pass.
        Z(j, i) = f;
        g = e[j] + Z(j, j) * f;
        for (int k = j + 1; k <= l; ++k) {
          g += Z(k, j) * d[k];
          e[k] += Z(k, j) * f;
        }
        e[j] = g;
      }
      f = 0.0;
      for (int j = 0; j <= l; ++j) {
        e[j] /= h;
        f += e[j] * d[j];
      }
      const double hh = f / (h + h);
      for (int j = 0; j <= l; ++j) e[j] -= hh * d[j];
      for (int j = 0; j <= l; ++j) {
        f = d[j];
        g = e[j];
        for (int k = j; k <= l; ++k) Z(k, j) -= f * e[k] + g * d[k];
        // Loads the next row to reduce, after its update, and clears the row just finished.
        d[j] = Z(l, j);
        Z(i, j) = 0.0;
      }
    }
    d[i] = h;
  }
  for (int i = 1; i < n; ++i) {
    const int l = i - 1;
    // Parks the finished diagonal element in the last row, because its own place becomes part of
    // the growing transformation; the closing loop moves these into d.
    Z(n - 1, l) = Z(l, l);
    Z(l, l) = 1.0;
    const double h = d[i];
    if (h != 0.0) {
      // d is scratch here for u / h. The vector is still in scaled units and h belongs to them, so
      // one division is enough, unlike the packed version.
      for (int k = 0; k <= l; ++k) d[k] = Z(k, i) / h;
      for (int j = 0; j <= l; ++j) {
        double g = 0.0;
        for (int k = 0; k <= l; ++k) g += Z(k, i) * Z(k, j);
        for (int k = 0; k <= l; ++k) Z(k, j) -= g * d[k];
      }
    }
    for (int k = 0; k <= l; ++k) Z(k, i) = 0.0;
  }
  for (int i = 0; i < n; ++i) {
    d[i] = Z(n - 1, i);
    Z(n - 1, i) = 0.0;
  }
  Z(n - 1, n - 1) = 1.0;
  e[0] = 0.0;
}

// QL with explicit shifts on the output of ztred2; with wantvec nonzero, row i of z ends as the
// vector for d[i]. Returns 0 or -(l + 1) after 50 sweeps without convergence; then d is unsorted
// and the entries from l on still lack the accumulated shift f. e is destroyed.
int ztql2(int n, double* z, double* d, double* e, int wantvec) {
  if (n <= 0) return 0;
  if (n > 1) {
    for (int i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, b = 0.0;
    for (int l = 0; l < n; ++l) {
      int iter = 0;
      // The tolerance grows with the largest row seen so far and does not shrink again for later
      // rows.
      b = std::fmax(b, kEps * (std::fabs(d[l]) + std::fabs(e[l])));
      int m = l;
      while (m < n - 1 && !(std::fabs(e[m]) <= b)) ++m;
      if (m != l) {
        do {
          if (iter == kMaxSweeps) return -(l + 1);
          ++iter;
          const int l1 = l + 1;
          double g = d[l];
          double p = (d[l1] - g) / (2.0 * e[l]);
          // Takes the larger term out of the root so that p * p cannot overflow when the coupling
          // is small.
          double r = std::fabs(p) <= 1.0 ? std::sqrt(1.0 + p * p) : std::fabs(p) * std::sqrt(1.0 + 1.0 / (p * p));
          d[l] = e[l] / (p + (p >= 0.0 ? r : -r));
          const double h = g - d[l];
          // The shift is subtracted from all remaining rows and summed in f, which is added back
          // when each value is final. Example: d = {2, 2} with coupling 1 has h = 1, becomes {0,
          // 2} after one sweep, and gives 1 and 3 with f = 1 restored.
          for (int i = l1; i < n; ++i) d[i] -= h;
          f += h;
          p = d[m];
          double c = 1.0, s = 0.0;
          for (int i = m - 1; i >= l; --i) {
            g = c * e[i];
            const double hh = c * p;
            // Dividing by the larger of p and e[i] keeps the ratio c at most 1 in magnitude, so
            // its square cannot overflow.
            if (std::fabs(p) >= std::fabs(e[i])) {
              c = e[i] / p;
              r = std::sqrt(c * c + 1.0);
              e[i + 1] = s * p * r;
              s = c / r;
              c = 1.0 / r;
            } else {
              c = p / e[i];
              r = std::sqrt(c * c + 1.0);
              e[i + 1] = s * e[i] * r;
              s = 1.0 / r;
              c = c * s;
            }
            p = c * d[i] - s * g;
            d[i + 1] = hh + s * (c * g + s * d[i]);
            if (wantvec != 0) zvrotg(z + static_cast<long>(i + 1) * n, 1, z + static_cast<long>(i) * n, 1, n, c, s);
          }
          e[l] = s * p;
          d[l] = c * p;
        } while (std::fabs(e[l]) > b);
      }
      d[l] += f;
    }
  }
  // Descending order by selection, rows of z alongside.
  for (int i = 0; i < n - 1; ++i) {
    int k = i;
    for (int j = i + 1; j < n; ++j)
      if (d[j] > d[k]) k = j;
    // At most one exchange per position, which limits the copying of whole rows of z; the strict
    // comparison picks the first of equal values.
    if (k != i) {
      std::swap(d[i], d[k]);
      if (wantvec != 0)
        for (int c = 0; c < n; ++c) std::swap(z[static_cast<long>(i) * n + c], z[static_cast<long>(k) * n + c]);
    }
  }
  return 0;
}
