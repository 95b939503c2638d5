// Column exchange of a packed upper-triangular factor R (column j holds its
// j + 1 entries R[0][j] ... R[j][j] from place j(j+1)/2): one column moves
// to another position and plane rotations restore the triangle, applied
// also to rows k ... l of an optional companion matrix Z (element (i, c) at
// i ldz + c). Job 1 is the right circular shift (column l to position k),
// any other job the left one (column k to position l). The cosines and
// sines of the l - k rotations are left in work (2p doubles).
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/znlp.h"

namespace {

inline size_t at(int i, int j) { return static_cast<size_t>(j) * (j + 1) / 2 + i; }

// The rotation that takes (a, b) to (r, 0): r = c a + s b, c b - s a = 0.
void rotg(double* a, double* b, double* c, double* s) {
  const double roe = std::fabs(*a) > std::fabs(*b) ? *a : *b;
  const double scale = std::fabs(*a) + std::fabs(*b);
  if (scale == 0.0) {
    *c = 1.0, *s = 0.0, *a = 0.0, *b = 0.0;
    return;
  }
  double r = scale * std::sqrt((*a / scale) * (*a / scale) + (*b / scale) * (*b / scale));
  if (roe < 0.0) r = -r;
  *c = *a / r, *s = *b / r, *a = r, *b = 0.0;
}
inline void rot(double c, double s, double* a, double* b) {
  const double t = c * *a + s * *b;
  *b = c * *b - s * *a;
  *a = t;
}

}  // namespace

extern "C" void ztriprm(int job, int p, int nz, int ldz, int k, int l, double* R, double* Z, double* work) {
  if (l <= k) xexit(9999, 0);
  double* cs = work;
  double* sn = work + p;
  const int nr = l - k;
  if (job != 1) {
    // Left circular shift.
    std::vector<double> colk(R + at(0, k), R + at(0, k) + k + 1), sub(nr);
    for (int j = k; j < l; ++j) {
      for (int i = 0; i <= j; ++i) R[at(i, j)] = R[at(i, j + 1)];
      sub[j - k] = R[at(j + 1, j + 1)];
    }
    for (int i = 0; i <= l; ++i) R[at(i, l)] = i <= k ? colk[i] : 0.0;
    for (int j = k; j < p; ++j) {
      for (int i = k; i < std::min(j, l); ++i) {
        rot(cs[i - k], sn[i - k], &R[at(i, j)], &R[at(i + 1, j)]);
      }
      if (j < l) rotg(&R[at(j, j)], &sub[j - k], &cs[j - k], &sn[j - k]);
    }
    if (nz > 0)
      for (int c = 0; c < nz; ++c)
        for (int i = k; i < l; ++i) rot(cs[i - k], sn[i - k], &Z[static_cast<size_t>(i) * ldz + c], &Z[static_cast<size_t>(i + 1) * ldz + c]);
    return;
  }
  // Right circular shift.
  std::vector<double> coll(R + at(0, l), R + at(0, l) + l + 1);
  for (int j = l - 1; j >= k; --j) {
    for (int i = 0; i <= j; ++i) R[at(i, j + 1)] = R[at(i, j)];
    R[at(j + 1, j + 1)] = 0.0;
  }
  for (int i = 0; i < k; ++i) R[at(i, k)] = coll[i];
  // Fold rows k ... l of the old column l from the bottom.
  double r = coll[l];
  for (int i = l - 1, m = 0; i >= k; --i, ++m) {
    double a = coll[i];
    rotg(&a, &r, &cs[m], &sn[m]);
    r = a;
  }
  R[at(k, k)] = r;
  for (int j = k + 1; j < p; ++j)
    for (int i = l - 1, m = 0; i >= k; --i, ++m)
      if (i + 1 <= j) rot(cs[m], sn[m], &R[at(i, j)], &R[at(i + 1, j)]);
  if (nz > 0)
    for (int c = 0; c < nz; ++c)
      for (int i = l - 1, m = 0; i >= k; --i, ++m)
        rot(cs[m], sn[m], &Z[static_cast<size_t>(i) * ldz + c], &Z[static_cast<size_t>(i + 1) * ldz + c]);
}
