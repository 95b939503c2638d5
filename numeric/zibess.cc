// Modified Bessel function I_nu(x): power series, Hankel's large-argument
// expansion, Debye's uniform expansion for large order and the downward
// three-term recurrence, all carried as logarithms so that the result keeps
// its range until the requested form is produced.
#include "numeric/zibess.h"

#include <cmath>

#include "numeric/zlgamma.h"

namespace {

constexpr double kBig = 1.3407807929943e154;
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kLogMaxDouble = 709.78271289339;
constexpr double kLnSqrt2Pi = 0.9189385332046728;

// Debye's polynomials u_1 .. u_11: u_k(t) = t^k sum_j c_kj t^(2j), j = 0..k.
constexpr double kDebye[77] = {
    // u1
    0.125, -0.20833333333333334,
    // u2
    0.0703125, -0.4010416666666667, 0.3342013888888889,
    // u3
    0.0732421875, -0.8912109375, 1.8464626736111112, -1.0258125964506173,
    // u4
    0.112152099609375, -2.3640869140625, 8.78912353515625, -11.207002616222994, 4.669584423426247,
    // u5
    0.22710800170898438, -7.368794359479632, 42.53499874538846, -91.81824154324002, 84.63621767460073, -28.212072558200244,
    // u6
    0.5725014209747314, -26.491430486951554, 218.1905117442116, -699.5796273761325, 1059.9904525279999, -765.2524681411817, 212.57013003921713,
    // u7
    1.7277275025844574, -108.09091978839466, 1200.9029132163525, -5305.646978613403, 11655.393336864534, -13586.550006434138, 8061.722181737309, -1919.457662318407,
    // u8
    6.074042001273483, -493.915304773088, 7109.514302489364, -41192.65496889755, 122200.46498301746, -203400.17728041555, 192547.00123253153, -96980.59838863752, 20204.29133096615,
    // u9
    24.380529699556064, -2499.8304818112097, 45218.76898136273, -331645.1724845636, 1268365.2733216248, -2813563.226586534, 3763271.297656404, -2998015.9185381066, 1311763.6146629772, -242919.18790055133,
    // u10
    110.01714026924674, -13886.08975371704, 308186.4046126624, -2785618.1280864547, 13288767.166421818, -37567176.66076335, 66344512.27472903, -74105148.21153265, 50952602.49266464, -19706819.118432228, 3284469.853072038,
    // u11
    551.3358961220206, -84005.43360302408, 2243768.1779224495, -24474062.72573873, 142062907.7975331, -495889784.2750303, 1106842816.8230145, -1621080552.1083372, 1553596899.57058, -939462359.6815784, 325573074.18576574, -49329253.66450996,
};

// ln I at the working order by the power series.
double series(BesselRequest* r) {
  const double mu = r->working_order;
  // The leading term (x/2)^mu / Gamma(mu + 1) is kept as a logarithm, and sum holds the later
  // terms relative to it. For x = 1 and mu = 0 the terms 0.25, 0.015625 and so on lead to ln
  // 1.26607.
  const double prefactor = mu * std::log(r->half_x) - zlgamma(mu + 1.0);
  double term = 1.0, sum = 0.0;
  int k = 1;
  for (; k < 100; ++k) {
    term *= r->half_x_squared / (k * (k + mu));
    sum += term;
    // Counting the prefactor ends the loop once a term can no longer alter the returned logarithm,
    // even when sum itself is tiny.
    if (term <= 1.110223024625157e-17 * (sum + std::fabs(prefactor))) break;
  }
  if (k >= 100) r->failed = 1;
  return std::log1p(sum) + prefactor;
}

// ln(e^-x I) by Hankel's asymptotic expansion.
double largex(BesselRequest* r) {
  const double m4 = 4.0 * r->order * r->order;
  double term = 1.0, sum = 1.0;
  int k = 1;
  for (; k < 50; ++k) {
    const double odd = 2.0 * k - 1.0;
    // For order 0 and x = 17 the first term is 1 / (8 * 17) = 0.00735; for order 0.5 it is exactly
    // 0 and the loop ends at once.
    term *= -(m4 - odd * odd) * 0.125 / r->x / k;
    sum += term;
    if (std::fabs(term) <= 1e-12 * std::fabs(sum)) break;
  }
  if (k >= 50) r->failed = 1;
  r->scaled = 1;
  return std::log(sum) - kLnSqrt2Pi - 0.5 * std::log(r->x);
}

// u_k(t) / mu^k for k = 1 .. 11 into out.
void get_u(double t_over_mu, double t, double* out) {
  const double t2 = t * t;
  const double* c = kDebye;
  double power = 1.0;
  for (int k = 1; k <= 11; ++k) {
    // c points at the k + 1 coefficients of u_k, so c[k] is the highest and Horner's scheme runs
    // down to c[0]. The steps of k + 1 use up exactly the 77 table entries.
    double poly = c[k];
    for (int j = k - 1; j >= 0; --j) poly = poly * t2 + c[j];
    power *= t_over_mu;
    out[k - 1] = power * poly;
    c += k + 1;
  }
}

// ln I at the working order by the uniform expansion for large order.
double largen(BesselRequest* r) {
  const double mu = r->working_order;
  const double z = r->x / mu;
  const double w = std::sqrt(1.0 + z * z);
  const double eta = w + std::log(z / (1.0 + w));
  const double t = 1.0 / w;
  double u[11];
  get_u(t / mu, t, u);
  double sum = 0.0;
  // Adds from the highest k down, so that small terms gather before larger ones; the expansion's
  // leading 1 is left to log1p.
  for (int k = 10; k >= 0; --k) sum += u[k];
  return mu * eta + std::log1p(sum) - 0.5 * std::log(6.283185307179586 * mu * w);
}

// ln I at the requested order by the downward recurrence from the start logs.
double recur(BesselRequest* r) {
  // Dividing both start values by the larger one keeps either exponential from exceeding 1. The
  // recurrence is linear, so the common factor can wait in offset until the end.
  const double top = r->start_upper > r->start_lower ? r->start_upper : r->start_lower;
  double upper = std::exp(r->start_upper - top);  // I(mu + 1)
  double lower = std::exp(r->start_lower - top);  // I(mu)
  double offset = top;
  for (int m = r->start_order; m > r->order_whole; --m) {
    const double mu = m + r->order_fraction;
    const double next = upper + mu * r->two_over_x * lower;
    upper = lower;
    lower = next;
    if (lower > kBig) {
      int e;
      // Both values must be divided by the same power of two to keep their ratio; offset takes e *
      // ln 2 in return.
      std::frexp(lower, &e);
      upper = std::ldexp(upper, -e);
      lower = std::ldexp(lower, -e);
      offset += e * 0.6931471805599453;
    }
  }
  return std::log(lower) + offset;
}

}  // namespace

int32_t zibess(BesselRequest* r) {
  r->half_x = r->x / 2.0;
  r->half_x_squared = r->half_x * r->half_x;
  r->failed = 0;
  r->scaled = 0;
  const double x = r->x, nu = r->order;
  if (x < 0.0 || nu < 0.0) {
    r->result = -kMaxDouble;
    r->failed = 1;
    return 1;
  }
  double value;
  if (x == 0.0) {
    value = (nu == 0.0) ? 0.0 : -kBig;
  } else {
    r->two_over_x = 2.0 / x;
    r->order_whole = static_cast<int32_t>(nu);
    r->order_fraction = nu - r->order_whole;
    if (x < 2.0 || r->half_x_squared < nu + 1.0) {
      r->working_order = nu;
      value = series(r);
    } else if (x >= 17.0 && nu < 1.348 * std::sqrt(x)) {
      value = largex(r);
    } else if (nu > 35.0) {
      r->working_order = nu;
      value = largen(r);
    } else {
      if (x <= 12.0) {
        // This start order keeps (x/2)^2 below mu + 1, where the series settles quickly. For x = 4
        // and nu = 2 it is 5: the series gives orders 6 and 5, and three steps lead down to 2.
        r->start_order = static_cast<int32_t>(std::ceil(r->half_x_squared + 1.0));
        r->working_order = r->start_order + r->order_fraction + 1.0;
        r->start_upper = series(r);
        r->working_order = r->start_order + r->order_fraction;
        r->start_lower = series(r);
      } else {
        // The order is at most 35 in this branch, so the start never lies below the requested
        // order; at nu = 35 the recurrence takes no step and the lower start value is the answer.
        r->start_order = 35;
        r->working_order = r->order_fraction + 36.0;
        r->start_upper = largen(r);
        r->working_order = r->order_fraction + 35.0;
        r->start_lower = largen(r);
      }
      value = recur(r);
    }
  }
  if (r->scaled) {
    // The factor e^x is settled while the value is still a logarithm, so form 1 stays in range for
    // large x: at x = 1000 and nu = 0 the logarithm is about -4.37 instead of 995.6.
    if (r->form != 1) value += x;
  } else if (r->form == 1) {
    value -= x;
  }
  if (r->form != 2) {
    if (value < kLogMaxDouble) {
      value = std::exp(value);
    } else {
      r->failed = 1;
    }
  }
  r->result = value;
  return r->failed;
}

int32_t zbess(BesselRequest* r) {
  const double nu = r->order;
  if (!(nu < 0.0)) return zibess(r);
  const int32_t form = r->form;
  // Both calls work on the caller's record, so form and order are overwritten here and put back
  // before the return code is examined. Logarithms are requested so that large values stay in
  // range. An order below -1 makes nu + 1 negative, which zibess rejects.
  r->form = 2;
  r->order = nu + 1.0;
  int32_t rc = zibess(r);
  const double log_near = r->result;  // ln I(nu + 1)
  if (rc == 0) {
    r->order = nu + 2.0;
    rc = zibess(r);
  }
  const double log_far = r->result;  // ln I(nu + 2)
  r->order = nu;
  r->form = form;
  if (rc != 0) return rc;
  const double factor = 2.0 * (nu + 1.0) / r->x;
  const double top = log_near > log_far ? log_near : log_far;
  // Both values are taken relative to the larger one, so neither exponential exceeds 1; adding top
  // restores the common factor.
  double value = top + std::log(std::exp(log_far - top) + factor * std::exp(log_near - top));
  if (form == 1) value -= r->x;
  if (form != 2) {
    if (value < kLogMaxDouble) {
      value = std::exp(value);
    } else {
      r->failed = 1;
    }
  }
  r->result = value;
  return r->failed;
}
