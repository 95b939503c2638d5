// Kernels on packed symmetric matrices and the small tables of SEMRA (see
// cosbase.h).
#include "semra/cosbase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/services.h"
#include "frame/wobmth.h"

namespace qor::semra {
namespace {

// Divisors are tested against the smallest normal double because its reciprocal, about 4.5e307, is
// still finite, while that of a much smaller denormal number would overflow.
constexpr double kTinyNormal = 2.225073858507202e-308;
constexpr double kLn10 = 2.302585092994046;
// At about this logarithm exp leaves the range of a double, so cosdet_text switches to a bare
// power of ten.
constexpr double kLogMaxDouble = 709.78271289339;

// Requires i >= j and does not swap the indices; callers that meet both orders, such as W and A in
// coskron, swap them first. Element (2, 1) lies at 2*3/2 + 1 = 4.
inline int64_t pk(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

}  // namespace

// For symmetric matrices the trace of the product is the sum of all elementwise products. An
// element below the diagonal stands for two, so that part is doubled. With packed A = (1, 2, 3)
// and B = (4, 5, 6), diag is 4 + 18 = 22, off is 10 and the result 42.
double cosinnc(int n, const double* a, const double* b) {
  if (n <= 0) return 0;
  double diag = 0, off = 0;
  for (int i = 0; i < n; ++i) {
    const double* ai = a + pk(i, 0);
    const double* bi = b + pk(i, 0);
    for (int j = 0; j < i; ++j) off += ai[j] * bi[j];
    diag += ai[i] * bi[i];
  }
  return diag + 2 * off;
}

double cosinn2(int n, const double* a, const double* b) {
  if (n <= 0) return 0;
  double s = 0;
  for (int i = 0; i < n; ++i) {
    const double* ai = a + pk(i, 0);
    // B need not be symmetric: the one stored element of A meets both B(i, j) and B(j, i), so they
    // are added instead of doubling one of them.
    for (int j = 0; j < i; ++j) s += ai[j] * (b[static_cast<int64_t>(i) * n + j] + b[static_cast<int64_t>(j) * n + i]);
    s += ai[i] * b[static_cast<int64_t>(i) * n + i];
  }
  return s;
}

namespace {

// The limit a Cholesky pivot must exceed: the tolerance times the
// diagonal element the pivot comes from, so that the pivot's share of the
// variance not explained by the rows before it is tested. The test does
// not change when a variable is measured in other units (rows and columns
// scaled). A negative tolerance stays an absolute limit.
double pivot_limit(double tol, double diagonal) {
  // With tol 1e-8 and a diagonal element of 400 the limit is 4e-6. A diagonal that is not finite
  // would give a useless product, so the plain tolerance is used there.
  return tol >= 0 && std::isfinite(diagonal) ? tol * std::fabs(diagonal) : tol;
}

}  // namespace

// Three passes over the same storage: factor, invert the factor, multiply it by its transpose.
// Packed (4, 2, 5) has the pivots 4 and 4, so det becomes (1.6, 1), meaning 16, and the array ends
// as (0.3125, -0.125, 0.25).
int coschin(int n, double tol, double det[2], double* a, double* pivots) {
  det[0] = 1;
  det[1] = 0;
  // Factor: the diagonal keeps the reciprocals of the pivots' square roots.
  for (int i = 0; i < n; ++i) {
    double* ai = a + pk(i, 0);
    // Read before the inner loop: row i is still untouched here, so this is the original diagonal
    // element and not the reduced pivot.
    const double limit = pivot_limit(tol, ai[i]);
    for (int j = 0; j <= i; ++j) {
      const double* aj = a + pk(j, 0);
      double s = ai[j];
      for (int k = 0; k < j; ++k) s -= ai[k] * aj[k];
      if (j < i) {
        // A multiplication, because the finished row j holds the reciprocal of its diagonal
        // element.
        ai[j] = s * aj[j];
        continue;
      }
      // A pivot that is not positive, or not finite (an overflow upstream),
      // fails the factorization.
      if (!(s > limit) || !std::isfinite(s)) {
        // The pair (0, 0) cannot come from a successful run with positive pivots, whose mantissa
        // is at least 1. The rows before i already hold the factor, so the caller's matrix is
        // lost.
        det[0] = det[1] = 0;
        // Counting from 1 keeps a failure at the first pivot (-1) apart from the 0 of success.
        return -(i + 1);
      }
      // The determinant as a mantissa in [1, 10) and a power of ten: a
      // pivot near the largest double enters in steps, so the mantissa
      // stays finite and the loops below end.
      double f = s;
      // A pivot of 1e250 becomes 1e50 here with 200 added to the exponent; the loops below move
      // the remaining powers of ten.
      while (f >= 1e100) {
        f *= 1e-100;
        det[1] += 100;
      }
      det[0] *= f;
      // The test for zero is needed to end the loop: a zero pivot, which a negative tolerance lets
      // through, could never be scaled up to 1.
      while (det[0] != 0 && std::fabs(det[0]) < 1) {
        det[0] *= 10;
        det[1] -= 1;
      }
      while (std::fabs(det[0]) >= 10) {
        det[0] /= 10;
        det[1] += 1;
      }
      if (det[0] == 0) det[1] = 0;
      // The pivot itself is handed out, before the diagonal turns into its reciprocal root. On
      // failure the entries from the failing pivot on are not written.
      if (pivots != nullptr) pivots[i] = s;
      ai[i] = 1 / std::sqrt(s);
    }
  }
  // Invert the triangular factor column by column.
  for (int i = 0; i < n; ++i)
    for (int r = i + 1; r < n; ++r) {
      // Columns must be taken in ascending order: column i needs the original factor in the
      // columns to its right, which later steps overwrite with the inverse.
      const double* ar = a + pk(r, 0);
      double s = 0;
      // ar[k] is still the factor for k >= i, while a(k, i) is already the inverse, computed
      // earlier in this column. The diagonal needs no step, since the reciprocals stored there are
      // the inverse's diagonal.
      for (int k = i; k < r; ++k) s += ar[k] * a[pk(k, i)];
      a[pk(r, i)] = -s * ar[r];
    }
  // A^-1 = Linv' Linv.
  for (int r = 0; r < n; ++r)
    for (int i = 0; i <= r; ++i) {
      double s = 0;
      for (int k = r; k < n; ++k) s += a[pk(k, i)] * a[pk(k, r)];
      // Row r uses only rows r and below, so going downwards never reads a finished row. Within
      // the row, a(r, r) is a factor of every sum and is therefore replaced last, at i = r.
      a[pk(r, i)] = s;
    }
  return 0;
}

int coscdec(int64_t n, double tol, double* logdet, double* a) {
  // The negated test also catches NaN. Zero and negative tolerances get the default as well, so
  // unlike coschin this routine has no absolute limit for finite diagonals.
  if (!(tol > 0)) tol = 1.110223024625157e-12;
  *logdet = 0;
  if (n <= 0) return 0;
  int64_t dropped = 0;
  for (int64_t i = 0; i < n; ++i) {
    double* ai = a + pk(i, 0);
    const double limit = pivot_limit(tol, ai[i]);
    for (int64_t j = 0; j <= i; ++j) {
      const double* aj = a + pk(j, 0);
      double s = ai[j];
      for (int64_t k = 0; k < j; ++k) s -= ai[k] * aj[k];
      if (j < i) {
        // A dropped pivot left 0 on the diagonal, and multiplying by it clears the rest of its
        // column. The dropped variable then takes nothing from later rows.
        ai[j] = aj[j] > kTinyNormal ? s / aj[j] : s * aj[j];
        continue;
      }
      // Written as a negation so that a NaN pivot is dropped too.
      if (!(s > limit)) {
        ai[i] = 0;
        ++dropped;
      } else {
        *logdet += std::log(s);
        ai[i] = std::sqrt(s);
      }
    }
  }
  // One dropped pivot is enough to discard the sum of logarithms collected so far. The factor
  // itself stays usable by the substitution routines, which give a component 0 for a zero pivot.
  if (dropped > 0) {
    *logdet = -708.3964185;
    return static_cast<int>(-dropped);
  }
  return 0;
}

int coscinv(int n, double* l) {
  // L^-1 by elimination, in place.
  for (int i = 0; i < n; ++i) {
    double* li = l + pk(i, 0);
    const double d = li[i];
    // The magnitude is tested, so a negative diagonal element is accepted, whereas NaN is refused.
    // A return here leaves the rows partly transformed.
    if (!(std::fabs(d) > kTinyNormal)) return 1;
    const double r = 1 / d;
    li[i] = r;
    // The row has by now collected the sums of its factor elements times the inverse rows above;
    // scaling by -1/d turns them into the inverse. For L with rows (2) and (1, 2), the sum 0.5
    // becomes -0.25.
    for (int j = 0; j < i; ++j) li[j] *= -r;
    for (int row = i + 1; row < n; ++row) {
      double* lr = l + pk(row, 0);
      const double f = lr[i];
      // The slot changes its meaning here, from factor element to running sum, so it must start at
      // 0 after its value has been saved in f.
      lr[i] = 0;
      for (int j = 0; j <= i; ++j) lr[j] += f * li[j];
    }
  }
  // (L^-1)' L^-1 in place, row by row.
  for (int i = 0; i < n; ++i) {
    double* li = l + pk(i, 0);
    for (int k = 0; k < i; ++k) {
      double* lk = l + pk(k, 0);
      // Row k was scaled by its own diagonal in its own turn; here the later rows add their share,
      // so it is complete only after the last i.
      for (int j = 0; j <= k; ++j) lk[j] += li[k] * li[j];
    }
    const double d = li[i];
    // Scaled only after the rows above have used the row, since they need its unscaled elements.
    for (int j = 0; j <= i; ++j) li[j] *= d;
  }
  return 0;
}

namespace {

// Substitution with the packed factor L for one column x: L x = b
// (forward) or L' x = b (back). A pivot that `usable` refuses gives the
// component 0; returns the number of refused pivots.
template <class Usable>
int forward(int n, const double* l, double* x, Usable usable) {
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    const double* li = l + pk(i, 0);
    double s = x[i];
    for (int k = 0; k < i; ++k) s -= li[k] * x[k];
    const bool ok = usable(li[i]);
    refused += ok ? 0 : 1;
    // The solution replaces the right-hand side as it goes. A component set to 0 drops out of the
    // later sums.
    x[i] = ok ? s / li[i] : 0;
  }
  return refused;
}

// Runs from the last component to the first. Row i of L' is column i of L, so the elements are
// fetched across the packed rows k > i.
template <class Usable>
int back(int n, const double* l, double* x, Usable usable) {
  int refused = 0;
  for (int i = n - 1; i >= 0; --i) {
    double s = x[i];
    for (int k = i + 1; k < n; ++k) s -= l[pk(k, i)] * x[k];
    const double d = l[pk(i, i)];
    const bool ok = usable(d);
    refused += ok ? 0 : 1;
    x[i] = ok ? s / d : 0;
  }
  return refused;
}

}  // namespace

int coscsol(int n, int m, const double* l, double* b) {
  if (m <= 0) return 0;
  // Pivots not above the smallest normal double (negative ones too) count
  // in the forward pass only.
  auto positive = [](double d) { return d > kTinyNormal; };
  int zero = 0;
  for (int c = 0; c < m; ++c) {
    double* x = b + static_cast<int64_t>(c) * n;
    zero += forward(n, l, x, positive);
    back(n, l, x, positive);
  }
  // Each column meets the same factor and so refuses the same pivots, which makes the division
  // exact: 2 refused pivots over 3 columns count 6, and 6/3 = 2.
  return zero / m;
}

// The columns of b lie one after another, n elements each, and are overwritten by the solution.
// Pivots are judged by magnitude, so negative ones pass, unlike in coscsol.
int cosfsub(int n, int m, double tol, const double* l, double* b) {
  if (m <= 0) return 0;
  int small = 0;
  for (int c = 0; c < m; ++c)
    small += forward(n, l, b + static_cast<int64_t>(c) * n, [tol](double d) { return std::fabs(d) > tol; });
  return small / m;
}

// Applied after cosfsub with the same factor and tol, it completes the solution of L L' x = b.
int cosbsub(int n, int m, double tol, const double* l, double* b) {
  if (m <= 0) return 0;
  int small = 0;
  for (int c = 0; c < m; ++c)
    small += back(n, l, b + static_cast<int64_t>(c) * n, [tol](double d) { return std::fabs(d) > tol; });
  return small / m;
}

// Dividing by the larger magnitude keeps the ratio within 1, so its square cannot overflow. With a
// = 3 and b = 4: t = 0.75, u = 1.25, s = 0.8, c = 0.6 and a becomes 5. The new a is never
// negative, as the sign goes into the rotation.
void givcon1(double* a, double* b, double* c, double* s) {
  if (std::fabs(*a) <= std::fabs(*b)) {
    // Both inputs are zero here; the identity rotation avoids 0/0.
    if (*b == 0) {
      *c = 1;
      *s = 0;
      *a = 0;
      return;
    }
    const double t = *a / *b, u = std::sqrt(t * t + 1);
    *s = (*b < 0 ? -1.0 : 1.0) / u;
    *c = t * *s;
    *a = std::fabs(*b) * u;
  } else {
    const double t = *b / *a, u = std::sqrt(t * t + 1);
    *c = (*a < 0 ? -1.0 : 1.0) / u;
    *s = t * *c;
    *a = std::fabs(*a) * u;
  }
  *b = 0;
}

// Treats x as an extra column beside L and rotates it away, so that the new L L' is the old one
// plus x x'. Row i first goes through the rotations of the earlier columns and then defines its
// own. x and y are only read; their changing values live in xi and zeta.
void coscupd(int p, int nz, int stride, double* l, const double* x, double* z, const double* y, double* rho,
             double* c, double* s) {
  for (int i = 0; i < p; ++i) {
    double* li = l + pk(i, 0);
    double xi = x[i];
    for (int j = 0; j < i; ++j) {
      const double t = c[j] * li[j] + s[j] * xi;
      xi = c[j] * xi - s[j] * li[j];
      li[j] = t;
    }
    givcon1(&li[i], &xi, &c[i], &s[i]);
  }
  for (int k = 0; k < nz; ++k) {
    double zeta = y[k];
    for (int i = 0; i < p; ++i) {
      double& zik = z[static_cast<int64_t>(i) * stride + k];
      const double t = c[i] * zik + s[i] * zeta;
      zeta = c[i] * zeta - s[i] * zik;
      zik = t;
    }
    // What is left of y after the rotations joins the norm: rho 3 and zeta 4 give 5. A negative
    // rho is left unchanged, and skipping zeta 0 avoids dividing by a zero scale.
    if (rho != nullptr && std::fabs(zeta) != 0 && rho[k] >= 0) {
      const double scale = std::fabs(zeta) + rho[k];
      rho[k] = scale * std::sqrt((rho[k] / scale) * (rho[k] / scale) + (zeta / scale) * (zeta / scale));
    }
  }
}

// Removes x x' from L L'. For p = 1, L = 5 and x = 3: the solve gives 0.6, alpha is 0.8, the
// rotation is c = 0.8, s = 0.6, and L becomes 4, since 25 - 9 = 16.
int coscdod(int p, int nz, int stride, double* l, const double* x, double* z, const double* y, double* rho,
            double* c, double* s) {
  // Solve L a = x into s.
  for (int i = 0; i < p; ++i) {
    const double* li = l + pk(i, 0);
    double t = x[i];
    for (int k = 0; k < i; ++k) t -= li[k] * s[k];
    s[i] = li[i] != 0 ? t / li[i] : 0;
  }
  double norm = 0;
  for (int i = 0; i < p; ++i) norm += s[i] * s[i];
  norm = std::sqrt(norm);
  // A norm of 1 or more means the reduced matrix would not be positive definite; NaN ends here
  // too. L, z and rho are still unchanged at this point, only s has been written.
  if (!(norm < 1)) return -1;
  double alpha = std::sqrt(1 - norm * norm);
  // The rotations are built from the last to the first, each folding one component of s into
  // alpha, which grows from sqrt(1 - norm^2) to 1.
  for (int i = p - 1; i >= 0; --i) {
    const double scale = alpha + std::fabs(s[i]);
    const double u = alpha / scale, v = s[i] / scale, r = std::sqrt(u * u + v * v);
    c[i] = u / r;
    s[i] = v / r;
    alpha = scale * r;
  }
  for (int j = 0; j < p; ++j) {
    double* lj = l + pk(j, 0);
    double xx = 0;
    // Runs towards column 0, against the direction of coscupd, because the rotations are being
    // undone; xx starts at 0 and ends as x[j].
    for (int i = j; i >= 0; --i) {
      const double t = c[i] * xx + s[i] * lj[i];
      lj[i] = c[i] * lj[i] - s[i] * xx;
      xx = t;
    }
  }
  int result = 0;
  for (int k = 0; k < nz; ++k) {
    double zeta = y[k];
    for (int i = 0; i < p; ++i) {
      double& zik = z[static_cast<int64_t>(i) * stride + k];
      zik = (zik - s[i] * zeta) / c[i];
      // Uses the element of z just computed, not the old one; exchanging the two statements would
      // change the result.
      zeta = c[i] * zeta - s[i] * zik;
    }
    if (rho != nullptr) {
      // A residual larger than the norm cannot be taken out, so the norm is set to 0 and reported,
      // but the remaining columns are still processed. Otherwise rho 5 and zeta 4 give 3.
      if (std::fabs(zeta) > rho[k]) {
        rho[k] = 0;
        result = 1;
      } else if (rho[k] != 0) {
        const double q = std::fabs(zeta) / rho[k];
        rho[k] = rho[k] * std::sqrt(1 - q * q);
      }
    }
  }
  return result;
}

void cosdfdc(SemraRun& run, const double* residual, double* weighted, const double* scratch_a) {
  const int n = run.n;
  switch (run.method_in_use) {
    case kMethodUls:
    case kMethodWls:
    case kMethodDwls:
      // For these methods the residual comes as a packed triangle, whereas the GLS and ML branch
      // below reads it as a full n x n array.
      std::memcpy(weighted, residual, static_cast<size_t>(run.n_moments) * sizeof(double));
      return;
    case kMethodGls:
    case kMethodMl: {
      const double* w = run.method_in_use == kMethodGls ? run.weights : scratch_a;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          double t = 0;
          // Element (i, j) of the residual times the symmetric W. Only the lower triangle of the
          // product is formed, and W is read with its indices swapped where needed.
          for (int k = 0; k < n; ++k) t += residual[static_cast<int64_t>(i) * n + k] * w[k >= j ? pk(k, j) : pk(j, k)];
          weighted[pk(i, j)] = t;
        }
      return;
    }
    default:
      return;
  }
}

void coskron(SemraRun& run, const double* a, double* out) {
  const int n = run.n;
  const size_t q = static_cast<size_t>(run.n_moments);
  if (run.method_in_use == kMethodUls) {
    std::memcpy(out, a, q * sizeof(double));
    return;
  }
  const double* w = run.method_in_use == kMethodGls ? run.weights : run.moments.data();
  auto W = [&](int i, int j) { return w[i >= j ? pk(i, j) : pk(j, i)]; };
  auto A = [&](int i, int j) { return a[i >= j ? pk(i, j) : pk(j, i)]; };
  // The loops below add into out, so it must start at zero and must not share storage with a.
  std::memset(out, 0, q * sizeof(double));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // t is element (i, j) of W A, spread at once over row i of the result through W(j, l); no
      // workspace for the intermediate matrix is needed.
      double t = 0;
      for (int m = 0; m < n; ++m) t += W(i, m) * A(m, j);
      for (int l = 0; l <= i; ++l) out[pk(i, l)] += t * W(j, l);
    }
}

void costrip(SemraRun& run, const double* a, double* out) {
  const int n = run.n;
  if (run.method_in_use == kMethodUls) {
    std::memcpy(out, a, static_cast<size_t>(run.n_moments) * sizeof(double));
    return;
  }
  const double* w = run.method_in_use == kMethodGls ? run.weights : run.moments.data();
  auto W = [&](int i, int j) { return w[i >= j ? pk(i, j) : pk(j, i)]; };
  auto A = [&](int i, int j) { return a[i >= j ? pk(i, j) : pk(j, i)]; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double t = 0;
      for (int k = 0; k < n; ++k) {
        // Element (i, k) of W W, formed again for each j, which saves a work array but makes the
        // cost grow with the fourth power of n.
        double ww = 0;
        for (int m = 0; m < n; ++m) ww += W(i, m) * W(m, k);
        t += ww * A(k, j);
      }
      out[static_cast<int64_t>(i) * n + j] = t;
    }
}

namespace {

// Passes the code through, so a failed call can be logged and returned in one statement.
int report(SemraRun& run, int result) {
  xprrlog(0, result);
  return result;
}

}  // namespace

int cosput(SemraRun& run, const char* name, int label, const char* column, int rows, const double* values,
           const int* row_labels, const char* templ) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                      otb_address(296, kOtbHandle, otbmsg(kSet, label))};
  int r = wobmth(run.otb_manager, nullptr, kOtbCreate, 6, mk);
  if (r < 0) return report(run, r);
  // The create call hands the new object back through its third argument, which went in as null.
  void* t = mk[2].value.address;
  void* label_cell = nullptr;
  double value = 0;
  OtbArgument c1[] = {otb_int(103, kOtbHandle), otb_address(138, kOtbHandle, otbtxt("Label", -1)),
                      otb_address(285, kOtbCell, &label_cell)};
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c1)) < 0) return report(run, r);
  OtbArgument c2[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(column, -1)),
                      otb_address(285, kOtbCell, &value)};
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c2)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbEndColumns, 0, nullptr)) < 0) return report(run, r);
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                     otb_address(339, kOtbHandle, otbtxt(templ, -1))};
  if ((r = wobmth(run.otb_manager, nullptr, kOtbOpen, 3, o)) < 0) return report(run, r);
  run.otb_table = o[0].value.address;
  // The columns were bound to the addresses of label_cell and value, so a row is written by
  // filling these two variables and then making the row call, which takes no arguments.
  for (int i = 0; i < rows; ++i) {
    label_cell = otbmsg(kSet, row_labels[i]);
    value = values[i];
    if ((r = wobmth(t, nullptr, kOtbRow, 0, nullptr)) < 0) return report(run, r);
  }
  if ((r = wobmth(t, nullptr, kOtbEndRows, 0, nullptr)) < 0) return report(run, r);
  OtbArgument cl[] = {otb_address(0, kOtbObject, run.otb_table)};
  if ((r = wobmth(run.otb_manager, nullptr, kOtbClose, 1, cl)) < 0) return report(run, r);
  return 0;
}

void cosdet_text(double logdet, double* value, char text[13]) {
  char buf[400];
  uint64_t bits, mbits;
  const double mm = missing_minus_inf();
  // Compared bit by bit, because an ordinary comparison would fail if the missing value is a NaN.
  std::memcpy(&bits, &logdet, sizeof bits);
  std::memcpy(&mbits, &mm, sizeof mbits);
  if (bits == mbits) {
    *value = 0;
    std::snprintf(buf, sizeof buf, "0");
  } else if (logdet >= kLogMaxDouble) {
    *value = missing_plus_inf();
    // The power of ten, rounded down to a whole number.
    std::snprintf(buf, sizeof buf, "1.0E%d", static_cast<int>(std::floor(logdet / kLn10)));
  } else {
    *value = std::exp(logdet);
    // The value in at most 12 characters: fixed while it fits, else
    // scientific with as many digits as fit.
    std::snprintf(buf, sizeof buf, "%.12g", *value);
    // Drops one digit at a time until the text fits: 1.23456789012e-10 has 17 characters and ends
    // with 7 digits as 1.234568e-10, exactly 12.
    for (int digits = 11; std::strlen(buf) > 12 && digits > 0; --digits)
      std::snprintf(buf, sizeof buf, "%.*g", digits, *value);
  }
  // Filled with blanks to 12 characters and then terminated, which is why the caller's buffer
  // needs 13.
  std::memset(text, ' ', 12);
  std::memcpy(text, buf, std::min<size_t>(std::strlen(buf), 12));
  text[12] = '\0';
}

int cosdet(SemraRun& run, const char* name, int label, double logdet, int row_label, const char* templ) {
  double value = 0;
  char text[13];
  cosdet_text(logdet, &value, text);
  // The column gets the length without the padding, at least 1; for a singular matrix the text "0"
  // gives width 1.
  int width = 12;
  while (width > 1 && text[width - 1] == ' ') --width;
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                      otb_address(296, kOtbHandle, otbmsg(kSet, label))};
  int r = wobmth(run.otb_manager, nullptr, kOtbCreate, 6, mk);
  if (r < 0) return report(run, r);
  void* t = mk[2].value.address;
  void* label1 = otbmsg(kSet, row_label);
  void* label2 = otbmsg(kSet, 601);
  double ld = logdet;
  OtbArgument c1[] = {otb_int(103, kOtbHandle), otb_address(138, kOtbHandle, otbtxt("Label1", -1)),
                      otb_address(285, kOtbCell, &label1)};
  OtbArgument c2[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("Determinant", -1)),
                      otb_address(285, kOtbCell, &value)};
  // A string column also passes its length, hence four arguments in its column call where the
  // others have three.
  OtbArgument c3[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("CharDet", -1)),
                      otb_address(285, kOtbCell, text), otb_int(289, width)};
  OtbArgument c4[] = {otb_int(103, kOtbHandle), otb_address(138, kOtbHandle, otbtxt("Label2", -1)),
                      otb_address(285, kOtbCell, &label2)};
  OtbArgument c5[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("LogDet", -1)),
                      otb_address(285, kOtbCell, &ld)};
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c1)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c2)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbColumn, 4, c3)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c4)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbColumn, 3, c5)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbEndColumns, 0, nullptr)) < 0) return report(run, r);
  OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                     otb_address(339, kOtbHandle, otbtxt(templ, -1))};
  if ((r = wobmth(run.otb_manager, nullptr, kOtbOpen, 3, o)) < 0) return report(run, r);
  run.otb_table = o[0].value.address;
  // The bound cells already hold their final values, so a single row call writes the whole table.
  if ((r = wobmth(t, nullptr, kOtbRow, 0, nullptr)) < 0) return report(run, r);
  if ((r = wobmth(t, nullptr, kOtbEndRows, 0, nullptr)) < 0) return report(run, r);
  OtbArgument cl[] = {otb_address(0, kOtbObject, run.otb_table)};
  if ((r = wobmth(run.otb_manager, nullptr, kOtbClose, 1, cl)) < 0) return report(run, r);
  return 0;
}

}  // namespace qor::semra
