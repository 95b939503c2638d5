/*
 * Turns a model program into something that gives each record's log likelihood and its derivatives
 * by the random effects and parameters. RcvModel::build comes first: it binds names to cells,
 * forms derivative code up to the third order and plans the block runs. read_columns then loads a
 * BY group. For a record, run, or block_run followed by block_load, fills the cells; rcv_loglik
 * evaluates the distribution from its arguments, and loglik or loglik_x applies the chain rule.
 * These steps share the cells, so what they hold lasts until the next run or load.
 */
#include "rancurv/rcvmodel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zdigama.h"
#include "numeric/zreltol.h"

namespace qor::rancurv {

namespace {

// Residuals beyond kBig are turned away before they are squared, since the square of 1e155, say,
// overflows a double.
constexpr double kBig = 1.3407807929943e+154;
// The log likelihood of values outside a distribution's range. It is finite, and so distinct from
// a missing result, which stands for missing input or a failed run.
constexpr double kBad = -1e+20;
// Probabilities at or beyond these two limits are refused where their logarithm is needed, which
// keeps log(p) and log(1 - p) finite.
constexpr double kPMin = 1.110223024625157e-16;
constexpr double kPMax = 0.9999999999999999;
constexpr double kLog2Pi = 1.8378770664093456;

// Names compare without regard to case. The cast to unsigned char is needed because toupper is
// undefined for negative values.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

double digamma(double x) {
  double r = 0;
  zdigama(x, &r);
  return r;
}

double trigamma(double x) {
  int32_t e = 0;
  return ztigama(x, &e);
}

// Packed index of the third derivative by arguments a >= b >= c.
int t3(int a, int b, int c) { return a * (a + 1) * (a + 2) / 6 + b * (b + 1) / 2 + c; }

// Packed index of the symmetric pair (i, j).
int zpk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace

// This count also fixes the sizes of the derivative arrays of rcv_loglik: na first, na(na+1)/2
// second and na(na+1)(na+2)/6 third derivatives, so two arguments mean 2, 3 and 4 entries.
int rcv_dist_args(int dist) {
  switch (dist) {
    case kDistT: return 3;
    case kDistBinary:
    case kDistPoisson:
    case kDistGeneral: return 1;
    default: return 2;
  }
}

// The t distribution is excluded because rcv_loglik gives its derivatives by the location alone,
// not by the variance or the degrees of freedom.
bool rcv_dist_analytic(int dist) { return dist != kDistT; }

// Writes the MODEL statement as program text that leaves the log likelihood in _ll. Its range
// tests and formulas parallel those of rcv_loglik, so a change to one distribution's formula
// belongs in both. An unknown distribution yields no statements.
std::vector<std::string> rcv_model_code(int dist, const std::string& response, const std::vector<std::string>& args) {
  // A constant in the shortest form that gives back its double.
  auto num = [](double v) {
    char b[40];
    // Seventeen significant digits are enough to restore any finite double, so the loop ends with
    // an exact text; a simple value such as 0.5 already stops at 15 digits and prints as 0.5.
    for (int digits = 15; digits <= 17; ++digits) {
      std::snprintf(b, sizeof b, "%.*g", digits, v);
      if (std::strtod(b, nullptr) == v) break;
    }
    return std::string(b);
  };
  // A name as written; a number with a minus sign in parentheses.
  auto name = [](const std::string& t) { return !t.empty() && t[0] == '-' ? "(" + t + ")" : t; };
  const std::string big = num(kBig), bad = num(kBad), pmin = num(kPMin), pmax = num(kPMax);
  const std::string R = name(response);
  // An argument that was not given is written as a period, the program's missing value.
  auto A = [&](size_t k) { return k < args.size() ? name(args[k]) : std::string("."); };
  // _ll is missing where the response or an argument is.
  std::string missing = "missing(" + R + ")";
  for (size_t k = 0; k < args.size(); ++k) missing += " or missing(" + A(k) + ")";
  auto ll = [&](const std::string& out_of_range, const std::string& value) {
    // The order of the tests matters: missing values are sorted out first, so the range
    // comparisons that follow see numbers.
    return "_ll = if " + missing + " then . else if " + out_of_range + " then " + bad + " else " + value + ";";
  };
  // Each helper is assigned by one statement; a value is chosen by IF
  // expressions, which keep the code a straight sequence (the block runs
  // need one), and an argument out of a function's domain sits only in the
  // part not chosen.
  // The smallest usable variance, SINGVAR times the response's spread (as
  // rcv_var_usable judges it), in a name the model binds.
  const std::string usable_var = "_varmin_";
  std::vector<std::string> c;
  switch (dist) {
    case kDistNormal:
      c.push_back("_resid = " + R + " - " + A(0) + "; _var = " + A(1) + ";");
      c.push_back(ll("(abs(_resid) > " + big + ") or (_var <= " + usable_var + ")",
                     "-0.5*(" + num(kLog2Pi) + " + _resid**2 / _var + log(_var))"));
      break;
    case kDistT: {
      const std::string out = "(abs(_resid) > " + big + ") or (_var <= " + usable_var + ") or (_df <= 0)";
      c.push_back("_resid = " + R + " - " + A(0) + "; _var = " + A(1) + ";");
      c.push_back("_df = " + A(2) + "; _df2 = 0.5*(1 + _df);");
      // _lc is a statement of its own, outside the range test of _ll, so it needs its own guard to
      // keep lgamma and log away from nonpositive degrees of freedom.
      c.push_back("_lc = if _df <= 0 then . else lgamma(_df2) - lgamma(0.5*_df) - log(" + num(3.141592653589793) +
                  " * _df)/2;");
      c.push_back(ll(out, "_lc - _df2*log(1 + _resid**2/(_var*_df)) - log(_var)/2"));
      break;
    }
    case kDistBinary:
      c.push_back("_r = " + R + "; _p = " + A(0) + ";");
      // Each limit on _p applies only if the matching term is used. A response of 1 with _p equal
      // to 1 passes and gives 1*log(1) + 0 = 0, while a response of 0 with the same _p is out of
      // range.
      c.push_back(ll("(_r < 0) or (_r > 1) or ((_r > 0) and (_p <= " + pmin + ")) or ((_r < 1) and (_p >= " + pmax + "))",
                     "(if _r > 0 then _r*log(_p) else 0) + (if _r < 1 then (1 - _r)*log(1 - _p) else 0)"));
      break;
    case kDistBinomial:
      // _m is the number of failures: the first argument counts the trials, so 10 trials with
      // response 3 leave 7.
      c.push_back("_r = " + R + "; _m = " + A(0) + " - _r; _p = " + A(1) + ";");
      c.push_back("_lc = if (_r < 0) or (_m < 0) then . else lgamma(1 + _r + _m) - lgamma(1 + _r) - lgamma(1 + _m);");
      c.push_back(ll("(_r < 0) or (_m < 0) or ((_r > 0) and (_p <= " + pmin + ")) or ((_m > 0) and (_p >= " + pmax + "))",
                     "_lc + (if _r > 0 then _r*log(_p) else 0) + (if _m > 0 then _m*log(1 - _p) else 0)"));
      break;
    case kDistPoisson:
      c.push_back("_lambda = " + A(0) + ";");
      c.push_back(ll("(_lambda < " + pmin + ") or (_lambda > " + big + ")",
                     "-_lambda - lgamma(1 + " + R + ") + " + R + " * log(_lambda)"));
      break;
    case kDistGeneral:
      // The argument already is the log likelihood and is passed on without a range test.
      c.push_back("_ll = if " + missing + " then . else " + A(0) + ";");
      break;
    case kDistNegbin: {
      const std::string out = "(_x < 0) or (_n < 0) or (_p <= " + pmin + ") or (_p >= " + pmax + ")";
      c.push_back("_x = " + R + "; _n = " + A(0) + "; _p = " + A(1) + ";");
      // The same range test guards the constant and the value, so lgamma is not evaluated for
      // arguments that _ll rejects.
      c.push_back("_lc = if " + out + " then . else lgamma(_n + _x) - lgamma(_n) - lgamma(1 + _x);");
      c.push_back(ll(out, "_lc + _n*log(_p) + _x*log(1 - _p)"));
      break;
    }
    case kDistGamma: {
      const std::string out = "(_x <= " + pmin + ") or (_a <= " + pmin + ") or (_b <= " + pmin + ")";
      c.push_back("_x = " + R + "; _a = " + A(0) + "; _b = " + A(1) + ";");
      // _a is the shape and _b the scale: the density falls with exp(-_x/_b), and the mean is
      // _a*_b.
      c.push_back("_lc = if " + out + " then . else -_a*log(_b) - lgamma(_a);");
      c.push_back(ll(out, "_lc + (-1 + _a)*log(_x) - _x/_b"));
      break;
    }
    default: break;
  }
  return c;
}

// Derivatives are by the distribution's arguments, not by parameters or effects. d2 is written
// wherever d1 is asked for, so the two must be passed together; d3 can be left out or asked for
// separately. Second derivatives are packed as (0,0), (1,0), (1,1) and so on. A missing argument
// gives a missing result, values out of range give kBad.
double rcv_loglik(int dist, double y, const double* a, double var_min, double* d1, double* d2, double* d3) {
  const int na = rcv_dist_args(dist);
  // Clearing comes before any return, so the cases need to set just the nonzero entries and a
  // missing or out-of-range result leaves zeros rather than old values.
  if (d1 != nullptr) std::fill(d1, d1 + na, 0.0);
  if (d2 != nullptr) std::fill(d2, d2 + na * (na + 1) / 2, 0.0);
  if (d3 != nullptr) std::fill(d3, d3 + na * (na + 1) * (na + 2) / 6, 0.0);
  if (qor_is_missing(y) && dist != kDistGeneral) return qor_missing_value();
  for (int k = 0; k < na; ++k)
    if (qor_is_missing(a[k])) return qor_missing_value();
  switch (dist) {
    case kDistNormal: {
      const double r = y - a[0], v = a[1];
      // The variance is judged against var_min, not against zero, so a variance that is tiny
      // relative to the spread of the response is refused before it is divided by.
      if (std::fabs(r) > kBig || !rcv_var_usable(v, var_min)) return kBad;
      if (d1 != nullptr) {
        d1[0] = r / v;
        d1[1] = 0.5 * (r * r / (v * v) - 1.0 / v);
        d2[0] = -1.0 / v;
        d2[1] = -r / (v * v);
        d2[2] = -r * r / (v * v * v) + 0.5 / (v * v);
      }
      if (d3 != nullptr) {
        d3[t3(1, 0, 0)] = 1 / (v * v);
        d3[t3(1, 1, 0)] = 2 * r / (v * v * v);
        d3[t3(1, 1, 1)] = 3 * r * r / (v * v * v * v) - 1 / (v * v * v);
      }
      // With y = 3, mean 1 and variance 4 the residual is 2, and the value is -0.5 * (1.8379 + 1 +
      // 1.3863), about -2.112. The derivative by the mean is then 2/4 = 0.5 and the second one
      // -0.25.
      return -0.5 * (kLog2Pi + r * r / v + std::log(v));
    }
    case kDistT: {
      const double r = y - a[0], v = a[1], df = a[2];
      if (std::fabs(r) > kBig || !rcv_var_usable(v, var_min) || df <= 0) return kBad;
      const double df2 = 0.5 * (1 + df);
      const double lc = std::lgamma(df2) - std::lgamma(0.5 * df) - std::log(3.141592653589793 * df) / 2;
      // s is the bracket inside the logarithm of the density; its derivative by the location is -c
      // * r, which is where the two expressions below come from.
      const double s = 1 + r * r / (v * df);
      if (d1 != nullptr) {
        // Derivatives by the location only (the others are left at zero).
        const double c = 2 / (v * df);
        d1[0] = df2 * c * r / s;
        d2[0] = df2 * c * (c * r * r - s) / (s * s);
      }
      return lc - df2 * std::log(s) - std::log(v) / 2;
    }
    case kDistBinary: {
      const double r = y, p = a[0];
      if (r < 0 || r > 1) return kBad;
      if (r > 0 && p <= kPMin) return kBad;
      if (r < 1 && p >= kPMax) return kBad;
      double ll = 0;
      if (r > 0) ll += r * std::log(p);
      if (r < 1) ll += (1 - r) * std::log(1 - p);
      if (d1 != nullptr) {
        // The conditions repeat those of the value: with r = 1 the probability may be exactly 1,
        // and the term with 1 - p must be skipped to avoid 0/0.
        d1[0] = (r > 0 ? r / p : 0) - (r < 1 ? (1 - r) / (1 - p) : 0);
        d2[0] = -(r > 0 ? r / (p * p) : 0) - (r < 1 ? (1 - r) / ((1 - p) * (1 - p)) : 0);
      }
      if (d3 != nullptr) d3[0] = (r > 0 ? 2 * r / (p * p * p) : 0) - (r < 1 ? 2 * (1 - r) / ((1 - p) * (1 - p) * (1 - p)) : 0);
      return ll;
    }
    case kDistBinomial: {
      const double r = y, m = a[0] - y, p = a[1];
      if (r < 0 || m < 0) return kBad;
      if (r > 0 && p <= kPMin) return kBad;
      if (m > 0 && p >= kPMax) return kBad;
      double ll = std::lgamma(1 + r + m) - std::lgamma(1 + r) - std::lgamma(1 + m);
      if (r > 0) ll += r * std::log(p);
      if (m > 0) ll += m * std::log(1 - p);
      // The number of trials n = r + m may depend on the parameters and
      // random effects: lgamma(1+n) - lgamma(1+m) and m log(1-p) move
      // with it (m log(1-p) only where m > 0, as in the value).
      const double q = 1 - p;
      if (d1 != nullptr) {
        d1[0] = digamma(1 + r + m) - digamma(1 + m) + (m > 0 ? std::log(q) : 0);
        d1[1] = (r > 0 ? r / p : 0) - (m > 0 ? m / q : 0);
        d2[0] = trigamma(1 + r + m) - trigamma(1 + m);
        d2[1] = m > 0 ? -1 / q : 0;
        d2[2] = -(r > 0 ? r / (p * p) : 0) - (m > 0 ? m / (q * q) : 0);
      }
      if (d3 != nullptr) {
        // The third derivatives by trials, trials and probability are zero and stay as cleared,
        // because the mixed second derivative -1/q does not contain the number of trials.
        d3[t3(0, 0, 0)] = ztetgam(1 + r + m) - ztetgam(1 + m);
        d3[t3(1, 1, 0)] = m > 0 ? -1 / (q * q) : 0;
        d3[t3(1, 1, 1)] = (r > 0 ? 2 * r / (p * p * p) : 0) - (m > 0 ? 2 * m / (q * q * q) : 0);
      }
      return ll;
    }
    case kDistPoisson: {
      const double lambda = a[0];
      if (lambda < kPMin || lambda > kBig) return kBad;
      if (d1 != nullptr) {
        d1[0] = y / lambda - 1;
        d2[0] = -y / (lambda * lambda);
      }
      if (d3 != nullptr) d3[0] = 2 * y / (lambda * lambda * lambda);
      return -lambda - std::lgamma(1 + y) + y * std::log(lambda);
    }
    case kDistGeneral:
      // The log likelihood is the argument itself, so its first derivative is 1 and the higher
      // ones remain zero.
      if (d1 != nullptr) d1[0] = 1;
      return a[0];
    case kDistNegbin: {
      const double x = y, n = a[0], p = a[1];
      if (x < 0 || n < 0 || p <= kPMin || p >= kPMax) return kBad;
      if (d1 != nullptr) {
        // The size n need not be a whole number, since the coefficient is built from lgamma; its
        // derivatives are therefore differences of digamma, trigamma and tetragamma values.
        d1[0] = digamma(n + x) - digamma(n) + std::log(p);
        d1[1] = n / p - x / (1 - p);
        d2[0] = trigamma(n + x) - trigamma(n);
        d2[1] = 1 / p;
        d2[2] = -n / (p * p) - x / ((1 - p) * (1 - p));
      }
      if (d3 != nullptr) {
        d3[t3(0, 0, 0)] = ztetgam(n + x) - ztetgam(n);
        d3[t3(1, 1, 0)] = -1 / (p * p);
        d3[t3(1, 1, 1)] = 2 * n / (p * p * p) - 2 * x / ((1 - p) * (1 - p) * (1 - p));
      }
      return std::lgamma(n + x) - std::lgamma(n) - std::lgamma(1 + x) + n * std::log(p) + x * std::log(1 - p);
    }
    case kDistGamma: {
      const double x = y, sh = a[0], sc = a[1];
      // The response must be positive because its logarithm is taken, and so must shape and scale.
      if (x <= kPMin || sh <= kPMin || sc <= kPMin) return kBad;
      if (d1 != nullptr) {
        d1[0] = -std::log(sc) - digamma(sh) + std::log(x);
        d1[1] = -sh / sc + x / (sc * sc);
        d2[0] = -trigamma(sh);
        d2[1] = -1 / sc;
        d2[2] = sh / (sc * sc) - 2 * x / (sc * sc * sc);
      }
      if (d3 != nullptr) {
        d3[t3(0, 0, 0)] = -ztetgam(sh);
        d3[t3(1, 1, 0)] = 1 / (sc * sc);
        d3[t3(1, 1, 1)] = -2 * sh / (sc * sc * sc) + 6 * x / (sc * sc * sc * sc);
      }
      return -sh * std::log(sc) - std::lgamma(sh) + (sh - 1) * std::log(x) - x / sc;
    }
    default: return qor_missing_value();
  }
}

// Returns the position of the first column of that name regardless of case, or -1.
int RcvColumns::find(const std::string& name) const {
  for (size_t k = 0; k < names.size(); ++k)
    if (same_name(names[k], name)) return static_cast<int>(k);
  return -1;
}

// A text that strtod consumes to its end is a constant. Otherwise the name is looked up or
// declared and marked wanted, so that its value is kept for reading after a run. The cell is left
// null on purpose: build fills it once storage has been assigned. False means the name could not
// be declared.
bool RcvModel::resolve(const std::string& text, RcvArg& a, std::vector<CmpSymbol*>* program_vars) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (!text.empty() && end != nullptr && *end == '\0') {
    a.constant = v;
    return true;
  }
  CmpSymbol* s = cmpsyms(text.c_str(), static_cast<int>(text.size()), &program_);
  if (s == nullptr) {
    // A name the program never mentions: a parameter, a random effect or a
    // data variable.
    s = cmpsymd(text.c_str(), static_cast<int>(text.size()), kCmpKindNumber, 'n', &program_);
    if (s == nullptr) return false;
  }
  s->flags |= kCmpWanted;
  if (program_vars != nullptr && (s->flags & kCmpAssigned) != 0) program_vars->push_back(s);
  a.cell = nullptr;
  a.constant = 0;
  return true;
}

bool RcvModel::reads(const std::string& name) {
  const CmpSymbol* s = cmpsyms(name.c_str(), static_cast<int>(name.size()), &program_);
  return s != nullptr && (s->flags & kCmpRead) != 0;
}

// Returns 0, or 1 with the reason in error_; for some reasons refusal_ and refusal_name_ are set
// too. The order of the steps is binding: parameters and effects are declared before the flow
// analysis, data columns are settled before cells are bound, derivatives are formed before code is
// generated, and derivative cells are looked up after that.
int RcvModel::build(void* data, const std::vector<std::string>& parms, const std::vector<std::string>& effects,
                    const std::string& response, int dist, const std::vector<std::string>& model_args,
                    const std::vector<std::string>& random_args, const std::string& subject,
                    const std::string& replicate) {
  dist_ = dist;
  has_rep_ = !replicate.empty();
  // The MODEL statement's code reads the smallest usable variance.
  if (cmpsyms("_varmin_", 8, &program_) != nullptr) cmpsyma("_varmin_", 8, kCmpKindBound, 8, &var_min_, &program_);
  // Names of variables of the data set are read from it (flow analysis
  // then reports only the names nothing gives a value).
  for (CmpSymbol* s = cmplstv(&program_); s != nullptr; s = s->next) {
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    int number = 0;
    // A name containing a period cannot be a data variable and is passed over. The number stored
    // here is the one in the data set; it is replaced further down by the position among the
    // columns.
    if (name.find('.') == std::string::npos &&
        xvfind(data, name.c_str(), static_cast<int>(name.size()), &number, 0) == 0 && number > 0)
      s->var_number = number;
  }
  // Both vectors get their final size before the declarations, because the symbols keep addresses
  // into them. Resizing them afterwards would leave the program reading freed memory.
  parms_.assign(parms.size(), 0.0);
  re_.assign(effects.size(), 0.0);
  std::vector<CmpSymbol*> parm_syms, re_syms;
  auto declare = [&](const std::string& n, double* cell) -> CmpSymbol* {
    CmpSymbol* s = cmpsymd(n.c_str(), static_cast<int>(n.size()), kCmpKindParm, 'n', &program_);
    if (s == nullptr) {
      error_ = n + " cannot be declared";
      return nullptr;
    }
    s->value = cell;
    s->storage = 'a';
    return s;
  };
  for (size_t k = 0; k < parms.size(); ++k) {
    CmpSymbol* s = declare(parms[k], &parms_[k]);
    if (s == nullptr) return 1;
    parm_syms.push_back(s);
  }
  for (size_t k = 0; k < effects.size(); ++k) {
    // The comparison ignores case, so a parameter B1 and a random effect b1 collide.
    for (const auto& p : parms)
      if (same_name(p, effects[k])) {
        error_ = effects[k] + " is both a parameter and a random effect";
        return 1;
      }
    CmpSymbol* s = declare(effects[k], &re_[k]);
    if (s == nullptr) return 1;
    re_syms.push_back(s);
  }
  // The flow analysis has to run before the assigned flags are consulted below: a parameter or
  // effect that the program overwrites would no longer carry the value set from outside.
  cmpdfla(nullptr, 0, 0, 0, 1, &program_);
  for (CmpSymbol* s : parm_syms)
    if ((s->flags & kCmpAssigned) != 0) return error_ = "the program assigns the parameter " + std::string(s->name, static_cast<size_t>(s->name_len)), 1;
  for (CmpSymbol* s : re_syms)
    if ((s->flags & kCmpAssigned) != 0) return error_ = "the program assigns the random effect " + std::string(s->name, static_cast<size_t>(s->name_len)), 1;
  // The statements' names: mark them wanted, remember the program variables.
  std::vector<CmpSymbol*> model_vars;
  margs_.assign(model_args.size(), RcvArg{});
  rargs_.assign(random_args.size(), RcvArg{});
  for (size_t k = 0; k < model_args.size(); ++k)
    if (!resolve(model_args[k], margs_[k], &model_vars)) return error_ = "bad argument " + model_args[k], 1;
  for (size_t k = 0; k < random_args.size(); ++k)
    if (!resolve(random_args[k], rargs_[k], nullptr)) return error_ = "bad argument " + random_args[k], 1;
  if (!resolve(response, resp_, nullptr)) return error_ = "bad response", 1;
  if (has_rep_ && !resolve(replicate, rep_, nullptr)) return error_ = "bad REPLICATE variable", 1;
  // Every other symbol the program reads without assigning it comes from
  // the data: a column of its own.
  auto add_column = [&](const std::string& name) -> int {
    // An existing column is reused, so a variable named in several places is read once. The result
    // is the column's position, or -1 if the data set has no such variable.
    int at = cols_.find(name);
    if (at >= 0) return at;
    int number = 0;
    if (xvfind(data, name.c_str(), static_cast<int>(name.size()), &number, 0) != 0 || number <= 0) return -1;
    cols_.names.push_back(name);
    cols_.var_numbers.push_back(number);
    return static_cast<int>(cols_.names.size()) - 1;
  };
  subject_col_ = -1;
  subject_sym_ = nullptr;
  if (!subject.empty()) {
    // A subject variable from the data gets its column first. It needs no cell for this, since the
    // program may not use it at all.
    subject_col_ = add_column(subject);
    if (subject_col_ < 0) {
      // Not in the data: a variable the program computes serves.
      CmpSymbol* s = cmpsyms(subject.c_str(), static_cast<int>(subject.size()), &program_);
      if (s == nullptr || s->kind == kCmpKindParm || (s->flags & kCmpAssigned) == 0) {
        refusal_ = 9;
        refusal_name_ = subject;
        return error_ = "the SUBJECT= variable " + subject + " is neither in the data nor computed by the program", 1;
      }
      s->flags |= kCmpWanted;
      subject_sym_ = s;
    }
  }
  // Run again because the names resolved above may have added symbols or made further ones wanted.
  cmpdfla(nullptr, 0, 0, 0, 1, &program_);
  for (CmpSymbol* s = cmplstv(&program_); s != nullptr; s = s->next) {
    if (s->kind == kCmpKindParm || (s->flags & kCmpAssigned) != 0) continue;
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    // Names that contain a period or begin with # or @ are not looked for in the data.
    if (name.find('.') != std::string::npos || name.empty() || name[0] == '#' || name[0] == '@') continue;
    const int col = add_column(name);
    if (col < 0) continue;
    if (row_.size() < cols_.names.size()) row_.resize(cols_.names.size() + 16, 0.0);
  }
  // The number of columns read from the data is final here. This must come before the next loop,
  // which gives out addresses into row_.
  row_.assign(cols_.names.size(), 0.0);
  for (CmpSymbol* s = cmplstv(&program_); s != nullptr; s = s->next) {
    if (s->kind == kCmpKindParm || (s->flags & kCmpAssigned) != 0) continue;
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    const int col = cols_.find(name);
    if (col < 0) continue;
    // From here on the number refers to the column, counted from 1, and no longer to the variable
    // in the data set.
    s->var_number = col + 1;
    s->flags |= kCmpDataVar;
    // Character variables get no cell in row_; run stores their text into the symbol separately.
    if (s->type == '$') {
      text_col_.emplace_back(s, col);
      continue;
    }
    // A name the program does not read as a text (the response or an
    // argument named alone) still needs a number.
    void* desc = nullptr;
    if (xvname(data, cols_.var_numbers[static_cast<size_t>(col)], &desc) == 0 && desc != nullptr &&
        static_cast<const HostVarDescriptor*>(desc)->type == 2) {
      if (same_name(name, response)) {
        refusal_ = 39;
        refusal_name_ = response;
      }
      return error_ = "the variable " + name + " is character where a number is needed", 1;
    }
    s->value = &row_[static_cast<size_t>(col)];
    // The program reads the number straight from row_, so run merely has to copy the record's
    // values there.
    s->storage = 'a';
    row_col_.push_back(col);
  }
  if (subject_sym_ != nullptr) {
    // The computed subject's column comes last, after the data's.
    cols_.names.push_back(subject);
    // The number 0 marks a column without a data set variable; read_columns drops this last entry
    // before reading. row_ gets no cell for it, because the program writes this value instead of
    // reading it.
    cols_.var_numbers.push_back(0);
    subject_col_ = static_cast<int>(cols_.names.size()) - 1;
  }
  for (const std::string& name : numbers) {
    const CmpSymbol* s = cmpsyms(name.c_str(), static_cast<int>(name.size()), &program_);
    if (s != nullptr && s->type == '$') return error_ = "the variable " + name + " is character where a number is needed", 1;
  }
  // The bindings changed what is known of the symbols, so the analysis is repeated before the
  // error check.
  cmpdfla(nullptr, 0, 0, 0, 1, &program_);
  int32_t e = 0, u = 0, o = 0;
  cmpchck(1, &e, &u, &o, &program_);
  if (e != 0) return error_ = "the program has errors", 1;
  // Bind each name to its cell now that every symbol has one.
  auto bind = [&](const std::string& text, RcvArg& a, int group) -> bool {
    // A constant needs no cell: resolve has already stored its value.
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    if (!text.empty() && end != nullptr && *end == '\0') return true;
    // Effects are tested before the symbol lookup so that re_index is set; a direct use then has
    // derivative 1 by that effect and needs no derivative code.
    for (size_t k = 0; k < effects.size(); ++k)
      if (same_name(effects[k], text)) {
        a.cell = &re_[k];
        a.re_index = static_cast<int>(k);
        return true;
      }
    CmpSymbol* s = cmpsyms(text.c_str(), static_cast<int>(text.size()), &program_);
    if (s == nullptr) return false;
    if (s->type == '$') {
      error_ = "the variable " + text + " is character where a number is needed";
      return false;
    }
    // A name that is not a parameter, not assigned and not a column has no source for its value
    // and is refused.
    if (s->kind != kCmpKindParm && (s->flags & kCmpAssigned) == 0 && cols_.find(text) < 0) {
      error_ = "the name " + text + " is neither a parameter, a random effect, a variable of the data nor computed";
      return false;
    }
    a.cell = s->value;
    // re_output marks an argument the program computes, whose derivatives must come from generated
    // code. The response and the replicate weight pass -1 and so stay unmarked.
    if ((s->flags & kCmpAssigned) != 0) a.re_output = group;
    if (s->kind == kCmpKindParm)
      for (size_t k = 0; k < parms.size(); ++k)
        if (same_name(parms[k], text)) a.parm_index = static_cast<int>(k);
    return true;
  };
  for (size_t k = 0; k < model_args.size(); ++k)
    if (!bind(model_args[k], margs_[k], static_cast<int>(k))) return error_.empty() ? (error_ = "bad argument", 1) : 1;
  for (size_t k = 0; k < random_args.size(); ++k) {
    if (!bind(random_args[k], rargs_[k], static_cast<int>(k))) return error_.empty() ? (error_ = "bad argument", 1) : 1;
    // A RANDOM argument that is itself a random effect is noted here; whether that is refused is
    // decided later, by normal_random.
    if (rargs_[k].re_index >= 0 && !random_on_effects_) {
      random_on_effects_ = true;
      refusal_name_ = effects[static_cast<size_t>(rargs_[k].re_index)];
    }
  }
  if (!bind(response, resp_, -1)) {
    // The response: a number of the data or of the program.
    CmpSymbol* s = cmpsyms(response.c_str(), static_cast<int>(response.size()), &program_);
    refusal_ = s != nullptr && s->type == '$' ? 39 : 5;
    refusal_name_ = response;
    return error_.empty() ? (error_ = "bad response", 1) : 1;
  }
  if (has_rep_) {
    // The weight comes from the data or from the program, never from a
    // parameter or a random effect.
    CmpSymbol* s = cmpsyms(replicate.c_str(), static_cast<int>(replicate.size()), &program_);
    const bool usable = s != nullptr && s->kind != kCmpKindParm &&
                        ((s->flags & kCmpAssigned) != 0 || cols_.find(replicate) >= 0);
    if (!usable) {
      refusal_ = 22;
      refusal_name_ = replicate;
      return error_ = "the REPLICATE variable " + replicate + " is neither a variable of the data nor computed by the program", 1;
    }
    if (!bind(replicate, rep_, -1)) return 1;
  }
  // Derivatives of the arguments that the program computes by x = (the
  // parameters, the random effects): the MODEL arguments to the third order
  // (first by x; the first by a random effect again by x; the second by two
  // random effects again by x), the RANDOM arguments to the first.
  const int nq = q(), np = nparm(), nx = np + nq, nt = nq * (nq + 1) / 2;
  d1_cells_.assign(model_args.size(), std::vector<double*>(static_cast<size_t>(nq), nullptr));
  d2_cells_.assign(model_args.size(), std::vector<double*>(static_cast<size_t>(nt), nullptr));
  a1_.assign(model_args.size(), std::vector<double*>(static_cast<size_t>(nx), nullptr));
  a2_.assign(model_args.size(), std::vector<double*>(static_cast<size_t>(nq * nx), nullptr));
  a3_.assign(model_args.size(), std::vector<double*>(static_cast<size_t>(nt * nx), nullptr));
  r1_.assign(random_args.size(), std::vector<double*>(static_cast<size_t>(np), nullptr));
  // The work arrays have room for three arguments, the largest number a distribution takes, so
  // loglik_x need not allocate for each record.
  w1_.assign(3 * static_cast<size_t>(nx), 0.0);
  w2_.assign(3 * static_cast<size_t>(nq * nx), 0.0);
  w3_.assign(3 * static_cast<size_t>(nt * nx), 0.0);
  // Where each derivative output lands: (argument, cell) pairs filled once
  // the code exists.
  struct Slot {
    double** cell;
  };
  // The slots point at elements of the cell tables sized above, so those tables must keep their
  // size until place has filled them.
  std::vector<std::vector<Slot>> slots1, slots2, slots3;
  // Random effects a MODEL argument depends on.
  std::vector<bool> effect_used(static_cast<size_t>(nq), false);
  for (const RcvArg& a : margs_)
    if (a.re_index >= 0) effect_used[static_cast<size_t>(a.re_index)] = true;
  if (nx > 0) {
    CmpList outs{}, vars{};
    cmplsta(&outs, static_cast<int>(model_args.size() + random_args.size()), &program_);
    std::vector<int> group_of;  // >= 0 a MODEL argument, < 0 RANDOM argument -1 - k
    for (size_t k = 0; k < margs_.size(); ++k) {
      // Arguments that are a constant, a data variable, a parameter or an effect are passed over,
      // since their derivatives are 0 or 1 and need no code.
      if (margs_[k].re_output < 0) continue;
      cmplst(&outs, cmpsyms(model_args[k].c_str(), static_cast<int>(model_args[k].size()), &program_), &program_);
      group_of.push_back(static_cast<int>(k));
    }
    for (size_t k = 0; k < rargs_.size(); ++k) {
      if (rargs_[k].re_output < 0) continue;
      cmplst(&outs, cmpsyms(random_args[k].c_str(), static_cast<int>(random_args[k].size()), &program_), &program_);
      group_of.push_back(-1 - static_cast<int>(k));
    }
    cmplsta(&vars, nx, &program_);
    for (CmpSymbol* s : parm_syms) cmplst(&vars, s, &program_);
    for (CmpSymbol* s : re_syms) cmplst(&vars, s, &program_);
    if (outs.count > 0) {
      deriv_ = CmpDeriv{};
      if (cmpder(&deriv_, &outs, &vars, 101, 112, 1, 0, &program_) != 0)
        return error_ = "the derivatives of the model cannot be formed", 1;
      slots1.resize(static_cast<size_t>(deriv_.n_outputs));
      // The first derivatives of the MODEL arguments by a random effect, to
      // be derived again.
      CmpList o2{};
      cmplsta(&o2, std::max(deriv_.n_outputs, 1), &program_);
      std::vector<std::pair<int, int>> at2;  // (argument, random effect)
      for (int k = 0; k < deriv_.n_outputs; ++k) {
        // group_of undoes the coding of the output list: RANDOM argument 2 was entered as -3, and
        // -1 - (-3) gives 2 again.
        const int g = group_of[static_cast<size_t>(deriv_.expr_index[k])], v = deriv_.var_index[k];
        auto& sl = slots1[static_cast<size_t>(k)];
        // A RANDOM argument keeps its derivatives by the parameters. One by a random effect means
        // that the distribution depends on an effect, and the first such effect is remembered for
        // the message.
        if (g < 0) {
          if (v < np) {
            sl.push_back({&r1_[static_cast<size_t>(-1 - g)][static_cast<size_t>(v)]});
          } else if (!random_on_effects_) {
            random_on_effects_ = true;
            refusal_name_ = effects[static_cast<size_t>(v - np)];
          }
          continue;
        }
        sl.push_back({&a1_[static_cast<size_t>(g)][static_cast<size_t>(v)]});
        if (v >= np) effect_used[static_cast<size_t>(v - np)] = true;
        if (v >= np) {
          sl.push_back({&d1_cells_[static_cast<size_t>(g)][static_cast<size_t>(v - np)]});
          // The derivative becomes an output to be differentiated again. o2 and at2 must grow
          // together, because expr_index of the next round is used as a position in at2.
          cmplst(&o2, deriv_.outputs.items[k], &program_);
          at2.emplace_back(g, v - np);
        }
      }
      if (o2.count > 0) {
        deriv2_ = CmpDeriv{};
        if (cmpder(&deriv2_, &o2, &vars, 201, 112, 1, 0, &program_) != 0)
          return error_ = "the derivatives of the model cannot be formed", 1;
        slots2.resize(static_cast<size_t>(deriv2_.n_outputs));
        CmpList o3{};
        cmplsta(&o3, std::max(deriv2_.n_outputs, 1), &program_);
        std::vector<std::pair<int, int>> at3;  // (argument, packed pair)
        for (int k = 0; k < deriv2_.n_outputs; ++k) {
          const auto [g, i] = at2[static_cast<size_t>(deriv2_.expr_index[k])];
          const int v = deriv2_.var_index[k];
          auto& sl = slots2[static_cast<size_t>(k)];
          // Row i holds the derivatives of da/du_i by all of x; with nx = 5, effect 1 by entry 3
          // is cell 8.
          sl.push_back({&a2_[static_cast<size_t>(g)][static_cast<size_t>(i * nx + v)]});
          // A second derivative by an effect and a parameter is not differentiated further: the
          // third order is wanted for pairs of effects.
          if (v < np) continue;
          const int j = v - np;
          sl.push_back({&d2_cells_[static_cast<size_t>(g)][static_cast<size_t>(zpk(i, j))]});
          // The pair once (the compiler lists a shared symbol once, in
          // either order).
          if (std::find(at3.begin(), at3.end(), std::make_pair(g, zpk(i, j))) != at3.end()) continue;
          cmplst(&o3, deriv2_.outputs.items[k], &program_);
          at3.emplace_back(g, zpk(i, j));
        }
        if (o3.count > 0) {
          deriv3_ = CmpDeriv{};
          if (cmpder(&deriv3_, &o3, &vars, 301, 112, 1, 0, &program_) != 0)
            return error_ = "the derivatives of the model cannot be formed", 1;
          slots3.resize(static_cast<size_t>(deriv3_.n_outputs));
          for (int k = 0; k < deriv3_.n_outputs; ++k) {
            const auto [g, e] = at3[static_cast<size_t>(deriv3_.expr_index[k])];
            // The same layout one order up: the packed pair e selects the row and the variable of
            // x the place in it.
            slots3[static_cast<size_t>(k)].push_back(
                {&a3_[static_cast<size_t>(g)][static_cast<size_t>(e * nx + deriv3_.var_index[k])]});
          }
        }
      }
    }
  }
  // Every random effect must enter the log likelihood (through a MODEL
  // argument that is the effect or that the program computes from it);
  // the RANDOM statement's means and covariance are functions of the
  // parameters (and data), never of the random effects.
  for (int j = 0; j < nq; ++j)
    if (!effect_used[static_cast<size_t>(j)]) {
      refusal_ = 10;
      refusal_name_ = effects[static_cast<size_t>(j)];
      return error_ = "the log likelihood does not depend on " + refusal_name_, 1;
    }
  if (random_on_effects_ && normal_random) {
    refusal_ = 303;
    return error_ = "the RANDOM distribution depends on " + refusal_name_, 1;
  }
  // Derivatives of the statements' expressions: by the parameters
  // (CONTRAST, ESTIMATE), by the parameters and random effects (PREDICT).
  for (int by = 0; by < 2; ++by) {
    CmpList outs{}, vars{};
    cmplsta(&outs, static_cast<int>(exprs_.size()) + 1, &program_);
    for (const RcvExpr& x : exprs_) {
      // The two rounds split the expressions by what they are differentiated by. The outputs are
      // listed in the order of exprs_, which the code after generation relies on.
      if (x.by_effects != (by == 1)) continue;
      CmpSymbol* s = cmpsyms(x.name.c_str(), static_cast<int>(x.name.size()), &program_);
      if (s == nullptr) return error_ = "the expression " + x.name + " is not in the program", 1;
      s->flags |= kCmpWanted;
      cmplst(&outs, s, &program_);
    }
    if (outs.count == 0) continue;
    cmplsta(&vars, static_cast<int>(parm_syms.size() + re_syms.size()) + 1, &program_);
    for (CmpSymbol* s : parm_syms) cmplst(&vars, s, &program_);
    if (by == 1)
      for (CmpSymbol* s : re_syms) cmplst(&vars, s, &program_);
    expr_deriv_[by] = CmpDeriv{};
    CmpList refs{};
    cmplsta(&refs, 8, &program_);
    // The symbols the expressions are computed from are collected in refs for the parameters-only
    // round; PREDICT expressions may use effects and data, so nothing is collected for them.
    if (cmpderx(&expr_deriv_[by], &outs, &vars, 0, by == 0 ? &refs : nullptr, 0, 1, 0, &program_) != 0)
      return error_ = "the derivatives of an expression cannot be formed", 1;
    // CONTRAST and ESTIMATE expressions are functions of the parameters:
    // a random effect or a variable of the data among what they are
    // computed from is refused.
    for (int pass = 0; pass < 2 && by == 0; ++pass)
      for (int k = 0; k < refs.count; ++k) {
        // Random effects are looked for in the first pass and data variables in the second, so an
        // expression that uses both is reported for the effect.
        const CmpSymbol* r = refs.items[k];
        const bool effect = std::find(re_syms.begin(), re_syms.end(), r) != re_syms.end();
        const bool data_var = (r->flags & kCmpDataVar) != 0 || r->var_number > 0;
        if (pass == 0 ? !effect : !data_var) continue;
        refusal_ = pass == 0 ? 33 : 38;
        refusal_name_.assign(r->name, static_cast<size_t>(r->name_len));
        return error_ = "an expression depends on " + refusal_name_, 1;
      }
  }
  analytic_ = rcv_dist_analytic(dist);
  int32_t lag = 0;
  // Code is generated only if cmppdv succeeded. The addresses of computed values and derivatives
  // are fetched after this point.
  if (cmppdv(nullptr, nullptr, &lag, &program_) != 0 || cmpgen(&program_) != 0)
    return error_ = "no code could be made for the program", 1;
  // Values kept from one record to the next, as they stand before the
  // first run.
  state_size_ = lag != 0 ? std::max(0, cmpstat(0, nullptr, nullptr, &program_)) : 0;
  state_init_.assign(static_cast<size_t>(state_size_), 0.0);
  // The initial state is copied now, before any record has changed it; start_pass puts it back.
  if (state_size_ > 0) cmpstat(1, state_init_.data(), nullptr, &program_);
  re_list_ = CmpList{};
  cmplsta(&re_list_, std::max<int>(1, static_cast<int>(re_syms.size())), &program_);
  for (CmpSymbol* sym : re_syms) cmplst(&re_list_, sym, &program_);
  for (int by = 0; by < 2; ++by) {
    // group repeats the filter and order used when the outputs were listed, so expr_index finds
    // the right expression. A derivative that the compiler did not list keeps a null cell.
    std::vector<RcvExpr*> group;
    for (RcvExpr& x : exprs_)
      if (x.by_effects == (by == 1)) {
        CmpSymbol* s = cmpsyms(x.name.c_str(), static_cast<int>(x.name.size()), &program_);
        x.cell = s != nullptr ? s->value : nullptr;
        x.d.assign(parms.size() + (by == 1 ? effects.size() : 0), nullptr);
        group.push_back(&x);
      }
    const CmpDeriv& rec = expr_deriv_[by];
    if (rec.n_outputs <= 0) continue;
    std::vector<double*> cells(static_cast<size_t>(rec.n_outputs), nullptr);
    cmplstg(const_cast<CmpList*>(&rec.outputs), cells.data(), &program_);
    for (int k = 0; k < rec.n_outputs; ++k) {
      const auto e = static_cast<size_t>(rec.expr_index[k]), v = static_cast<size_t>(rec.var_index[k]);
      if (e < group.size() && v < group[e]->d.size()) group[e]->d[v] = cells[static_cast<size_t>(k)];
    }
  }
  // The symbols' cells may have moved with the code: bind again.
  for (size_t k = 0; k < model_args.size(); ++k) bind(model_args[k], margs_[k], margs_[k].re_output);
  for (size_t k = 0; k < random_args.size(); ++k) bind(random_args[k], rargs_[k], static_cast<int>(k));
  bind(response, resp_, -1);
  if (has_rep_) bind(replicate, rep_, -1);
  auto place = [&](CmpDeriv& d, const std::vector<std::vector<Slot>>& sl) {
    if (d.n_outputs <= 0) return;
    std::vector<double*> cells(static_cast<size_t>(d.n_outputs), nullptr);
    cmplstg(&d.outputs, cells.data(), &program_);
    // A derivative output may serve several tables, for instance a1_ and d1_cells_, so each of its
    // slots receives the same address.
    for (size_t k = 0; k < sl.size(); ++k)
      for (const Slot& s : sl[k]) *s.cell = cells[k];
  };
  place(deriv_, slots1);
  place(deriv2_, slots2);
  place(deriv3_, slots3);
  // A derivative by several random effects is one symbol, listed once
  // whatever the order of differentiation: every order reads it.
  for (size_t g = 0; g < a1_.size(); ++g) {
    // The derivative by effects i and j may be listed under one order alone; the empty place takes
    // the address from its mirror image. If both are null the derivative is zero.
    for (int i = 0; i < nq; ++i)
      for (int j = 0; j < nq; ++j) {
        double*& c = a2_[g][static_cast<size_t>(i * nx + np + j)];
        if (c == nullptr) c = a2_[g][static_cast<size_t>(j * nx + np + i)];
      }
    for (int i = 0; i < nq; ++i)
      for (int j = 0; j < nq; ++j)
        for (int l = 0; l < nq; ++l) {
          // The three places at which the derivative by effects i, j and l can stand, according to
          // which of them was differentiated last. If one has a cell, the other two receive it.
          double** at[3] = {&a3_[g][static_cast<size_t>(zpk(i, j) * nx + np + l)],
                            &a3_[g][static_cast<size_t>(zpk(i, l) * nx + np + j)],
                            &a3_[g][static_cast<size_t>(zpk(j, l) * nx + np + i)]};
          double* c = nullptr;
          for (double** a : at)
            if (*a != nullptr) c = *a;
          for (double** a : at) *a = c;
        }
  }
  cols_.cols.assign(cols_.names.size(), {});
  // Planning comes last because the plans hold cell addresses, which are final only after the
  // second binding.
  plan_blocks();
  return 0;
}

// Prepares two plans, one for values and one that also returns the derivative cells. The inputs
// are the numeric data columns followed by the random effects, an order that block_run and
// block_load depend on.
void RcvModel::plan_blocks() {
  for (Plan& p : plans_) p = Plan{};
  in_cells_.clear();
  in_buf_.clear();
  in_cols_.clear();
  // A block carries numbers only, and runs its records in no set order: a
  // program reading a character variable, or keeping values from one
  // record to the next, runs record by record.
  if (!text_col_.empty() || state_size_ > 0) return;
  for (int col : row_col_) in_cells_.push_back(&row_[static_cast<size_t>(col)]);
  for (double& u : re_) in_cells_.push_back(&u);
  // The cells read back: the statements' values the program computes and
  // the derivative outputs (not the inputs, not the parameters).
  auto is_in = [&](const double* c) {
    return std::find(in_cells_.begin(), in_cells_.end(), c) != in_cells_.end() ||
           (c >= parms_.data() && c < parms_.data() + parms_.size());
  };
  for (int mode = 0; mode < 2; ++mode) {
    std::vector<double*> out;
    auto add = [&](const double* c) {
      // Null cells stand for constants or zero derivatives, and a cell shared by several tables is
      // listed once; block_load writes that one cell and its other users see the value too.
      if (c == nullptr || is_in(c) || std::find(out.begin(), out.end(), c) != out.end()) return;
      out.push_back(const_cast<double*>(c));
    };
    add(resp_.cell);
    if (has_rep_) add(rep_.cell);
    for (const RcvArg& a : margs_) add(a.cell);
    for (const RcvArg& a : rargs_) add(a.cell);
    if (mode == 1)
      for (const auto* group : {&a1_, &a2_, &a3_, &r1_})
        for (const auto& cells : *group)
          for (double* c : cells) add(c);
    std::vector<double*> fixed(256, nullptr);
    int32_t nfixed = 0;
    plans_[mode].plan = cmpblkp(mode, static_cast<int>(in_cells_.size()), in_cells_.data(), static_cast<int>(out.size()),
                                out.data(), static_cast<int>(fixed.size()), fixed.data(), &nfixed, &program_);
    plans_[mode].out = out;
    // The cells a block keeps (the parameters, the derivative seeds) change
    // only between evaluations, and the block run reads them again then.
    (void)nfixed;
  }
  in_buf_.assign(in_cells_.size(), {});
  in_cols_.assign(in_cells_.size(), nullptr);
}

// Evaluates count records at once. recs[i] is the record's row in the columns, and u holds one row
// of q effects for each of them. False means that no block results exist and the records have to
// go through run instead.
bool RcvModel::block_run(bool deriv, const int* recs, const double* u, int count) {
  Plan& p = plans_[deriv ? 1 : 0];
  // Cleared first, so that a failed call does not leave the mode of an earlier block in force.
  block_mode_ = -1;
  if (p.plan < 0 || count <= 0) return false;
  const size_t nc = row_col_.size(), nq = re_.size(), n = static_cast<size_t>(count);
  for (size_t k = 0; k < nc; ++k) {
    std::vector<double>& b = in_buf_[k];
    b.resize(n);
    const double* col = cols_.cols[static_cast<size_t>(row_col_[k])].data();
    for (size_t i = 0; i < n; ++i) b[i] = col[recs[i]];
  }
  for (size_t j = 0; j < nq; ++j) {
    std::vector<double>& b = in_buf_[nc + j];
    b.resize(n);
    // With two effects, effect 1 of the fourth record (i = 3) is u[7].
    for (size_t i = 0; i < n; ++i) b[i] = u[i * nq + j];
  }
  for (size_t k = 0; k < in_buf_.size(); ++k) in_cols_[k] = in_buf_[k].data();
  // Outputs are stored column by column with n values each. The column pointers are taken after
  // the resize, which may move the buffer.
  out_buf_.resize(p.out.size() * n);
  out_cols_.resize(p.out.size());
  for (size_t k = 0; k < p.out.size(); ++k) out_cols_[k] = out_buf_.data() + k * n;
  flags_.resize(n);
  if (cmpblkr(p.plan, count, in_cols_.data(), out_cols_.data(), flags_.data(), &program_) != 0) {
    // A plan that failed once is given up, and later calls return at the first test.
    p.plan = -1;
    return false;
  }
  block_mode_ = deriv ? 1 : 0;
  block_count_ = count;
  return true;
}

// k is the position within the block, not the record number, and a successful block_run must come
// before. For a flagged record the inputs are still put in place but loaded_ is not set, so the
// following run executes the program with the right random effects.
bool RcvModel::block_load(int k) {
  const auto i = static_cast<size_t>(k);
  for (size_t c = 0; c < in_cells_.size(); ++c) *in_cells_[c] = in_buf_[c][i];
  if (flags_[i] != 0) return false;
  // The stride must be the count of the last block, because the output buffer was laid out with
  // it.
  const auto n = static_cast<size_t>(block_count_);
  const Plan& p = plans_[block_mode_];
  for (size_t c = 0; c < p.out.size(); ++c) *p.out[c] = out_buf_[c * n + i];
  loaded_ = true;
  return true;
}

// Kept values go back to their initial state, so that every pass over the records starts from the
// same point and gives the same result for the same parameters.
void RcvModel::start_pass() {
  cmpexi(1, 0, 0, &program_);
  if (state_size_ > 0) cmpstat(2, state_init_.data(), nullptr, &program_);
}

void RcvModel::state_save(std::vector<double>* to) {
  to->resize(static_cast<size_t>(state_size_));
  if (state_size_ > 0) cmpstat(1, to->data(), nullptr, &program_);
}

// A saved state of another size is ignored, which covers an empty vector that was never filled by
// state_save.
void RcvModel::state_load(const std::vector<double>& from) {
  if (state_size_ > 0 && from.size() == static_cast<size_t>(state_size_))
    cmpstat(2, const_cast<double*>(from.data()), nullptr, &program_);
}

void RcvModel::state_clear_effects() {
  if (state_size_ > 0 && re_list_.count > 0) cmpstat(3, nullptr, &re_list_, &program_);
}

// The program's _varmin_ symbol is bound to var_min_ itself, so the new limit reaches the
// generated code without building again.
void RcvModel::set_response_spread(double spread) { var_min_ = zreltol(singvar, spread); }

// Without a computed subject this is a plain read. Otherwise the subject's column is added here
// filled with missing values and receives its content from subject_take as the program runs.
void RcvModel::read_columns(void* data) {
  std::vector<int32_t> vars = cols_.var_numbers;
  if (subject_sym_ == nullptr) {
    qor_read_group_columns(data, vars, cols_.cols, cols_.texts);
    return;
  }
  // Removes the placeholder number 0 of the computed subject, which stands last; its column and
  // text entry are appended again below so that positions still match cols_.names.
  vars.pop_back();
  xbyrwnd(data, 'B');
  const int n = xybycols(data, 0, nullptr, nullptr, 0);
  if (n < 0) qor_service_failed(n);
  qor_read_group_columns(data, vars, cols_.cols, cols_.texts);
  cols_.cols.emplace_back(static_cast<size_t>(n), qor_missing_value());
  cols_.texts.emplace_back();
  // Keys number the distinct texts of one group, so they start afresh with each.
  subject_keys_.clear();
  if (const int len = subject_length(); len > 0) {
    GroupText& t = cols_.texts.back();
    t.length = len;
    t.text.assign(static_cast<size_t>(n) * static_cast<size_t>(len), ' ');
    t.keys.assign(static_cast<size_t>(n), 0.0);
  }
}

// Stores the subject value that the program has just computed for record i, so it belongs after
// the run of that record. It does nothing when the subject comes from the data.
void RcvModel::subject_take(int i) {
  if (subject_sym_ == nullptr || subject_sym_->value == nullptr) return;
  const auto row = static_cast<size_t>(i);
  const auto col = static_cast<size_t>(subject_col_);
  GroupText& t = cols_.texts[col];
  if (t.length == 0) {
    cols_.cols[col][row] = *subject_sym_->value;
    return;
  }
  // A text: its value on its whole length, keyed by its order among the
  // group's distinct values.
  const auto len = static_cast<size_t>(t.length);
  const std::string v(reinterpret_cast<const char*>(subject_sym_->value), len);
  std::copy(v.begin(), v.end(), t.text.begin() + static_cast<long>(row * len));
  // A new text gets the next number and a known one keeps its own: A, B, A yields the keys 1, 2,
  // 1. The numbers follow first appearance, not alphabetical order.
  const auto it = subject_keys_.emplace(v, static_cast<double>(subject_keys_.size() + 1)).first;
  t.keys[row] = it->second;
}

// Loads record i into the cells and executes the program. Parameters and random effects are not
// touched: the caller must have set them. The code returned is compared with kCmpRunStop by the
// callers.
int RcvModel::run(int i, bool deriv) {
  if (loaded_) {
    // block_load has put this record's values in the cells.
    loaded_ = false;
    return kCmpRunOk;
  }
  const auto row = static_cast<size_t>(i);
  for (int col : row_col_) row_[static_cast<size_t>(col)] = cols_.cols[static_cast<size_t>(col)][row];
  for (const auto& [sym, col] : text_col_) {
    // The record's value, cut or padded with blanks to the symbol's length.
    const GroupText& t = cols_.texts[static_cast<size_t>(col)];
    const std::string_view v = t.length > 0 ? t.value(row) : std::string_view();
    cmp_store_text(sym, v.data(), v.size());
  }
  cmpexi(0, 0, 0, &program_);
  int32_t err = 0, miss = 0;
  const int rc = cmprun(0, 0, 0, 1, 1, deriv ? 1 : 0, 1, 0, &err, &miss, &program_);
  // FLOW and TRACE: the program's values after the run go to the log.
  cmpexlg(&program_);
  return rc;
}

// With g null just the value is computed, without running derivative code. Otherwise g gets the q
// first and h the packed second derivatives by the random effects. After a missing result g and h
// must not be used, since they may be unset or cleared.
double RcvModel::loglik(int i, double* g, double* h, int* code) {
  const bool deriv = g != nullptr;
  *code = run(i, deriv);
  if (*code >= kCmpRunStop) return qor_missing_value();
  double a[3] = {0, 0, 0}, d1[3], d2[6];
  const int na = std::min<int>(3, static_cast<int>(margs_.size()));
  for (int k = 0; k < na; ++k) a[k] = margs_[static_cast<size_t>(k)].value();
  note_var(a[1]);
  const double ll = rcv_loglik(dist_, resp_.value(), a, var_min_, deriv ? d1 : nullptr, deriv ? d2 : nullptr);
  if (!deriv || qor_is_missing(ll)) return ll;
  const int nq = q();
  std::fill(g, g + nq, 0.0);
  std::fill(h, h + nq * (nq + 1) / 2, 0.0);
  // The chain rule through the arguments: da_k/du from the random effect
  // itself or from the derivative code of a program variable.
  double da[3][8] = {}, dda[3][36] = {};
  for (int k = 0; k < na; ++k) {
    const RcvArg& ar = margs_[static_cast<size_t>(k)];
    // An argument that is the effect itself has derivative 1 by it and no second derivative.
    if (ar.re_index >= 0) da[k][ar.re_index] = 1;
    if (ar.re_output < 0) continue;
    for (int j = 0; j < nq && j < 8; ++j) {
      const double* c = d1_cells_[static_cast<size_t>(k)][static_cast<size_t>(j)];
      // A null cell is a derivative that the compiler found to be zero, whereas a missing value in
      // a cell makes the whole record missing.
      da[k][j] = c == nullptr ? 0.0 : *c;
      if (qor_is_missing(da[k][j])) return qor_missing_value();
    }
    for (int j = 0; j < nq * (nq + 1) / 2 && j < 36; ++j) {
      const double* c = d2_cells_[static_cast<size_t>(k)][static_cast<size_t>(j)];
      dda[k][j] = c == nullptr ? 0.0 : *c;
      if (qor_is_missing(dda[k][j])) return qor_missing_value();
    }
  }
  for (int k = 0; k < na; ++k)
    for (int j = 0; j < nq; ++j) g[j] += d1[k] * da[k][j];
  for (int j1 = 0; j1 < nq; ++j1)
    for (int j2 = 0; j2 <= j1; ++j2) {
      // Each element is the slope of the arguments times their curvature plus the curvature of the
      // distribution times the slopes. k and l both run over all arguments, so a mixed pair enters
      // twice, as the full sum requires.
      double s = 0;
      for (int k = 0; k < na; ++k) {
        s += d1[k] * dda[k][j1 * (j1 + 1) / 2 + j2];
        for (int l = 0; l < na; ++l) {
          const int a1 = std::max(k, l), a2 = std::min(k, l);
          s += d2[a1 * (a1 + 1) / 2 + a2] * da[k][j1] * da[l][j2];
        }
      }
      h[j1 * (j1 + 1) / 2 + j2] = s;
    }
  return ll;
}

// The same chain rule carried to x, parameters first and effects after them. gx is required;
// mixed, third and huu may each be null. mixed has a row per effect, third holds for each entry of
// x a packed triangle of effect pairs, and huu is the packed second derivative by the effects.
double RcvModel::loglik_x(int i, double* gx, double* mixed, double* third, int* code, double* huu) {
  *code = run(i, true);
  if (*code >= kCmpRunStop) return qor_missing_value();
  const int nq = q(), np = nparm(), nx = np + nq, nt = nq * (nq + 1) / 2;
  const int na = std::min<int>(3, static_cast<int>(margs_.size()));
  // Second and third derivatives of the arguments are fetched only if an output needs them; gx
  // alone gets by with the first.
  const bool high = mixed != nullptr || third != nullptr || huu != nullptr;
  double a[3] = {0, 0, 0}, d1[3], d2[6], d3[10];
  for (int k = 0; k < na; ++k) a[k] = margs_[static_cast<size_t>(k)].value();
  note_var(a[1]);
  const double ll = rcv_loglik(dist_, resp_.value(), a, var_min_, d1, d2, third != nullptr ? d3 : nullptr);
  if (qor_is_missing(ll)) return ll;
  // The arguments' derivatives by x: unit for a parameter or a random
  // effect itself, from the derivative code for a program variable.
  double* A1 = w1_.data();
  double* A2 = w2_.data();
  double* A3 = w3_.data();
  const size_t s1 = static_cast<size_t>(nx), s2 = static_cast<size_t>(nq * nx), s3 = static_cast<size_t>(nt * nx);
  std::fill(A1, A1 + na * s1, 0.0);
  if (high) {
    std::fill(A2, A2 + na * s2, 0.0);
    std::fill(A3, A3 + na * s3, 0.0);
  }
  // Copies cell values, taking null as zero. It stops at the first missing value, upon which the
  // record's result is missing.
  auto take = [](const std::vector<double*>& cells, double* to, size_t n) {
    for (size_t v = 0; v < n; ++v) {
      to[v] = cells[v] == nullptr ? 0.0 : *cells[v];
      if (qor_is_missing(to[v])) return false;
    }
    return true;
  };
  for (int k = 0; k < na; ++k) {
    const RcvArg& ar = margs_[static_cast<size_t>(k)];
    double* a1 = A1 + k * s1;
    if (ar.parm_index >= 0) a1[ar.parm_index] = 1;
    if (ar.re_index >= 0) a1[np + ar.re_index] = 1;
    if (ar.re_output < 0) continue;
    const auto g = static_cast<size_t>(k);
    if (!take(a1_[g], a1, s1)) return qor_missing_value();
    if (high && !(take(a2_[g], A2 + k * s2, s2) && take(a3_[g], A3 + k * s3, s3))) return qor_missing_value();
  }
  auto D2 = [&](int k, int l) { return k >= l ? d2[k * (k + 1) / 2 + l] : d2[l * (l + 1) / 2 + k]; };
  // Three exchanges put the indices in descending order, as the packing demands: (0, 1, 1) becomes
  // (1, 0, 1), then (1, 1, 0), which is entry 2.
  auto D3 = [&](int k, int l, int m) {
    if (k < l) std::swap(k, l);
    if (l < m) std::swap(l, m);
    if (k < l) std::swap(k, l);
    return d3[t3(k, l, m)];
  };
  for (int v = 0; v < nx; ++v) {
    double t = 0;
    for (int k = 0; k < na; ++k) t += d1[k] * A1[k * s1 + static_cast<size_t>(v)];
    gx[v] = t;
  }
  auto a1 = [&](int k, int v) { return A1[k * s1 + static_cast<size_t>(v)]; };
  auto a2 = [&](int k, int i, int v) { return A2[k * s2 + static_cast<size_t>(i * nx + v)]; };
  if (huu != nullptr)
    for (int j1 = 0; j1 < nq; ++j1)
      for (int j2 = 0; j2 <= j1; ++j2) {
        double t = 0;
        for (int k = 0; k < na; ++k) {
          t += d1[k] * a2(k, j1, np + j2);
          for (int l = 0; l < na; ++l) t += D2(k, l) * a1(k, np + j1) * a1(l, np + j2);
        }
        huu[j1 * (j1 + 1) / 2 + j2] = t;
      }
  if (mixed != nullptr)
    for (int iu = 0; iu < nq; ++iu)
      for (int kp = 0; kp < np; ++kp) {
        // The same sum as for huu with one effect replaced by a parameter. If the argument is
        // linear in both, only the curvature of the distribution remains.
        double t = 0;
        for (int k = 0; k < na; ++k) {
          t += d1[k] * a2(k, iu, kp);
          for (int l = 0; l < na; ++l) t += D2(k, l) * a1(k, np + iu) * a1(l, kp);
        }
        mixed[iu * np + kp] = t;
      }
  if (third != nullptr)
    for (int iu = 0; iu < nq; ++iu)
      for (int ju = 0; ju <= iu; ++ju) {
        const int e = iu * (iu + 1) / 2 + ju;
        for (int v = 0; v < nx; ++v) {
          double t = 0;
          for (int k = 0; k < na; ++k) {
            t += d1[k] * A3[k * s3 + static_cast<size_t>(e * nx + v)];
            for (int l = 0; l < na; ++l) {
              // Differentiating the second derivative once more lets any one of the three
              // variables be the one standing alone, hence three products of a second and a first
              // derivative.
              t += D2(k, l) * (a2(k, iu, np + ju) * a1(l, v) + a2(k, iu, v) * a1(l, np + ju) + a2(k, ju, v) * a1(l, np + iu));
              for (int m = 0; m < na; ++m) t += D3(k, l, m) * a1(k, np + iu) * a1(l, np + ju) * a1(m, v);
            }
          }
          third[v * nt + e] = t;
        }
      }
  return ll;
}

// Fills d with one run of na values per parameter, so argument a by parameter k is d[k * na + a].
// It reads the cells left by the last run with derivatives and returns false if one is missing.
bool RcvModel::random_arg_derivs(double* d) const {
  const int na = n_random_args(), np = nparm();
  for (int a = 0; a < na; ++a) {
    const RcvArg& ar = rargs_[static_cast<size_t>(a)];
    for (int k = 0; k < np; ++k) {
      // An argument that names a parameter directly has derivative 1 by it; a computed argument
      // replaces this start value with its cell.
      double v = ar.parm_index == k ? 1.0 : 0.0;
      if (ar.re_output >= 0) {
        const double* c = r1_[static_cast<size_t>(a)][static_cast<size_t>(k)];
        v = c == nullptr ? 0.0 : *c;
        if (qor_is_missing(v)) return false;
      }
      d[k * na + a] = v;
    }
  }
  return true;
}

void RcvModel::random_args(double* v) const {
  for (size_t a = 0; a < rargs_.size(); ++a) v[a] = rargs_[a].value();
}

// Splits those derivatives by the layout of the RANDOM arguments: the q means come first, then the
// packed covariance. With two effects, arguments 0 and 1 go to dmu, and 2, 3 and 4 become entries
// 0, 1 and 2 of dg.
bool RcvModel::random_derivs(double* dmu, double* dg) const {
  const int nq = q(), np = nparm(), nt = nq * (nq + 1) / 2, na = n_random_args();
  std::vector<double>& d = rwork_;
  d.resize(static_cast<size_t>(na * np));
  if (!random_arg_derivs(d.data())) return false;
  for (int k = 0; k < np; ++k)
    for (int a = 0; a < nq + nt && a < na; ++a) {
      const double v = d[static_cast<size_t>(k * na + a)];
      if (a < nq) dmu[k * nq + a] = v;
      else dg[k * nt + a - nq] = v;
    }
  return true;
}

// Gives what a linearization around the current effects needs: the response, the first two MODEL
// arguments and the slope z of the first one by each effect. False means a stopped run, fewer than
// two arguments or a missing value, and the outputs may then be partly filled.
bool RcvModel::first_order(int i, double* y, double* f, double* v, double* z) {
  if (run(i, true) >= kCmpRunStop || margs_.size() < 2) return false;
  *y = resp_.value();
  *f = margs_[0].value();
  *v = margs_[1].value();
  if (qor_is_missing(*y) || qor_is_missing(*f) || qor_is_missing(*v)) return false;
  note_var(*v);
  const RcvArg& a = margs_[0];
  for (int j = 0; j < q(); ++j) {
    z[j] = a.re_index == j ? 1.0 : 0.0;
    if (a.re_output >= 0) {
      const double* c = d1_cells_[0][static_cast<size_t>(j)];
      z[j] = c == nullptr ? 0.0 : *c;
    }
    if (qor_is_missing(z[j])) return false;
  }
  return true;
}

// Expects the same argument order as random_derivs, with at least q + q(q+1)/2 RANDOM arguments
// present; the covariance comes out packed by rows of its lower triangle.
void RcvModel::random_values(double* mean, double* cov) const {
  const int nq = q();
  for (int k = 0; k < nq; ++k) mean[k] = rargs_[static_cast<size_t>(k)].value();
  for (int k = 0; k < nq * (nq + 1) / 2; ++k) cov[k] = rargs_[static_cast<size_t>(nq + k)].value();
}

// Reads the cells as the last run left them, so computed means or covariances reflect that record.
bool RcvModel::random_missing() const {
  for (const auto& a : rargs_)
    if (qor_is_missing(a.value())) return true;
  return false;
}

}  // namespace qor::rancurv
