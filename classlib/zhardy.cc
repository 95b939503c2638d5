// Trapezoidal rule on the whole line with early stopping of each side, and
// the chi average: adaptive integration for small degrees of freedom,
// generalized Gauss-Laguerre rules (nodes from rational fits or from the
// Jacobi matrix) for larger ones.
#include "classlib/zhardy.h"

#include <cmath>

#include "numeric/zhrdys.h"

namespace {

constexpr double kBig = 1.3407807929943e154;

// Sums one side of the first sweep or of a midpoint refinement: points
// x0 + offset + j increment (log scale: x0 e^offset e^(j increment)) for
// j = 0 .. count, starting from sum. With first nonzero the side stops once
// three successive terms are negligible and count becomes the terms taken
// less one.
double add(int32_t first, int32_t* count, double eps, double x0, double increment, double offset,
           double sum, double (*f)(double, void*), void* context, int32_t logscale) {
  double previous1 = kBig, previous2 = kBig;
  const double factor = logscale ? std::exp(increment) : 0.0;
  double x = logscale ? x0 * std::exp(offset) : x0 + offset;
  for (int32_t j = 0; j <= *count; ++j) {
    double term = f(x, context);
    if (logscale) term *= x;
    sum += term;
    const double size = std::fabs(term);
    if (first && size + previous1 + previous2 <= std::fabs(0.333 * eps * sum)) {
      *count = j;
      return sum;
    }
    previous2 = previous1;
    previous1 = size;
    x = logscale ? x * factor : x0 + offset + (j + 1) * increment;
  }
  return sum;
}

// The 7-node table: rational fits in z = sqrt(1/alpha) of the nodes of the
// Gauss-Laguerre rule for u^alpha e^-u, divided by alpha.
constexpr double kRoot1[7][9] = {
    {1.000000000035721, 2.2618736257693928, 8.558756050033258, 10.415620061013648,
     11.395770096656262, -1.4885660796046452, 4.452932323015852, -4.2667322287304925,
     2.15743434055138},
    {1.0000000000119378, 1.3602813527844797, 8.4190423493386, 6.683105489690446,
     14.14861436463278, -1.006478053830219, 3.933949814826988, -2.987209854385194,
     1.4436833085872287},
    {1.0000000000029468, 1.0826827286804614, 8.88250191128461, 5.666150763553884,
     17.591906807498663, -0.07172266505211437, 3.5210815330740135, -1.4178709232455677,
     0.6705136444226987},
    {1.0000000000004605, 0.04174580340699986, 10.505444244465746, 0.21347325059331804,
     26.99336019494873, 0.04174580356524726, 5.505444222544669, 0.004745811633229293,
     -0.0005913968680149415},
    {1.0000000000091853, -0.4566854254925162, 7.993013169853754, -2.289632174901566,
     14.011323375949164, 0.6977199724503508, 3.354247148052329, 1.1937722545433955,
     -0.1269722147369949},
    {1.0000000000179514, -0.9442299509743804, 7.586282688020633, -4.324691134627478,
     11.598750428995016, 1.4225294660161074, 4.085883440237584, 2.8482182991441096,
     0.5457193406230181},
    {1.0000000000079814, -1.1230107756847054, 7.145850571864184, -4.886743905094788,
     9.552616176900761, 2.627428944778083, 7.311264707607991, 9.481775294685992,
     6.310265637214071},
};

// Diagonal and off-diagonal of the Jacobi matrix of the rule, divided by alpha.
double jacobi_diagonal(int m, double alpha) { return (2.0 * m + 1.0) / alpha + 1.0; }
double jacobi_off(int m, double alpha) {
  const double r = m / alpha;
  return std::sqrt(r + r * r);
}

// Number of eigenvalues of the Jacobi matrix below y (Sturm count).
int eigenvalues_below(int n, double alpha, double y) {
  int count = 0;
  double d = 1.0;
  for (int m = 0; m < n; ++m) {
    const double off = m > 0 ? jacobi_off(m, alpha) : 0.0;
    d = jacobi_diagonal(m, alpha) - y - (m > 0 ? off * off / d : 0.0);
    if (d == 0.0) d = 1e-300;
    if (d < 0.0) ++count;
  }
  return count;
}

// Weights from the orthonormal polynomials at each scaled node.
void weight(int n, double alpha, const double* y, double* weights) {
  for (int r = 0; r < n; ++r) {
    double p_prev = 1.0;
    double p = (y[r] - jacobi_diagonal(0, alpha)) / jacobi_off(1, alpha);
    double sum = 1.0 + p * p;
    for (int m = 2; m < n; ++m) {
      const double next =
          ((y[r] - jacobi_diagonal(m - 1, alpha)) * p - jacobi_off(m - 1, alpha) * p_prev) /
          jacobi_off(m, alpha);
      p_prev = p;
      p = next;
      sum += p * p;
    }
    weights[r] = 1.0 / sum;
  }
}

// Nodes and weights of the n-point rule: from the rational fits of table
// when given, otherwise the Jacobi matrix's eigenvalues by bisection.
void gauss(int n, double alpha, const double (*table)[9], double* nodes, double* weights,
           double z) {
  double y[15];
  if (table) {
    for (int r = 0; r < n; ++r) {
      const double* c = table[r];
      y[r] = (c[0] + z * (c[1] + z * (c[2] + z * (c[3] + z * c[4])))) /
             (1.0 + z * (c[5] + z * (c[6] + z * (c[7] + z * c[8]))));
    }
  } else {
    // Gershgorin bounds, then 200 bisections per eigenvalue at most.
    double upper = 0.0;
    for (int m = 0; m < n; ++m) {
      const double reach = jacobi_diagonal(m, alpha) + (m > 0 ? jacobi_off(m, alpha) : 0.0) +
                           (m + 1 < n ? jacobi_off(m + 1, alpha) : 0.0);
      if (reach > upper) upper = reach;
    }
    for (int r = 0; r < n; ++r) {
      double lo = 0.0, hi = upper;
      for (int step = 0; step < 200 && hi - lo > 1e-15 * hi; ++step) {
        const double mid = 0.5 * (lo + hi);
        if (eigenvalues_below(n, alpha, mid) > r) {
          hi = mid;
        } else {
          lo = mid;
        }
      }
      y[r] = 0.5 * (lo + hi);
    }
  }
  weight(n, alpha, y, weights);
  for (int r = 0; r < n; ++r) nodes[r] = alpha * y[r];
}

}  // namespace

int32_t zhardy(double (*f)(double, void*), double x0, void* context, double tol,
               double* result, int32_t maxlev, int32_t relative, int32_t logscale) {
  int32_t positive = 10000, negative = 10000;
  const double eps = tol > 1.110223024625157e-16 ? tol : 1.110223024625157e-16;
  const double root = std::sqrt(eps);
  double h = 1.0;
  double f0 = f(x0, context);
  if (logscale) f0 *= x0;
  if (std::fabs(f0) < (1.0 / eps) / 1.7976931348623157e308) {
    *result = 0.0;
    return 1;
  }
  double total = f0 + add(1, &positive, eps, x0, 1.0, 1.0, 0.0, f, context, logscale) +
                 add(1, &negative, eps, x0, -1.0, -1.0, 0.0, f, context, logscale);
  double previous = 1.7976931348623155e304;
  for (int32_t level = 0;;) {
    const double change = std::fabs(previous - total);
    const bool converged =
        relative ? change < std::fabs(root * total)
                 : change < std::fabs(root * total >= eps ? root * total : eps);
    if (converged) {
      *result = total;
      return 0;
    }
    if (++level > maxlev) {
      *result = total;
      return 1;
    }
    double mid = add(0, &positive, eps, x0, h, h / 2.0, 0.0, f, context, logscale);
    mid = add(0, &negative, eps, x0, -h, -h / 2.0, mid, f, context, logscale);
    previous = total;
    total = (total + h * mid) / 2.0;
    h /= 2.0;
    positive *= 2;
    negative *= 2;
  }
}

int32_t zfstchi(ChiIntegrand f, double nu, double centre, ChiIntegral* context,
                double* result, int32_t maxlev) {
  if (nu < 1.0) return 1;
  if (nu < 7.0 || context->mode == -1) {
    context->mode = 1;
    context->free = context->nodes;
    SeriesSpec spec{};
    spec.tolerance = 1e-14;
    spec.kind = 2;
    spec.lower_limit = 0.0;
    spec.end_code = 1;
    spec.centre = centre;
    spec.initial_step = 1.0;
    spec.step = 1.0;
    spec.halving_limit = maxlev;
    spec.context = context;
    spec.integrand = f;
    double integral;
    if (zhrdys(&spec, &integral) != 0 || spec.abort_flag) return 1;
    *result = integral;
    return 0;
  }
  context->mode = 2;
  *result = 0.0;
  const double alpha = nu / 2.0 - 1.0;
  int n;
  double z;
  const double (*table)[9] = nullptr;
  if (alpha < 5.0) {
    n = 15;
    z = 2.0 * (alpha - 0.5) / 4.5 - 1.0;
  } else if (alpha < 20.0) {
    n = 10;
    z = 2.0 * (alpha - 5.0) / 35.0 - 1.0;
  } else {
    n = 7;
    z = std::sqrt(1.0 / alpha);
    table = kRoot1;
  }
  double* nodes = context->nodes;
  double* weights = nodes + n;
  gauss(n, alpha, table, nodes, weights, z);
  context->free = nodes + 2 * n;
  for (int r = 0; r < n; ++r) {
    double value;
    const int rc = f(nodes[r], context, &value);
    if (rc != 0) return rc;
    *result += value * weights[r];
  }
  return 0;
}
