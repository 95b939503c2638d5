// A small harness that poses problems to the optimizer's frame through the
// problem record exactly as a calling procedure does: it owns the record, the
// report record and every array they point to, fills dimensions and options,
// and installs its callbacks, which reach the problem through `user`.
#pragma once

#include <cmath>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "nlp/znlp.h"

namespace nlp_test {

// A reference table of rows "problem,kind,index,value" (after one header
// line): "problem,kind" -> the values by index, 0 where none is given.
inline std::map<std::string, std::vector<double>> read_indexed_table(const char* path) {
  std::map<std::string, std::vector<double>> t;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string prob, kind, idx, val;
    std::getline(ss, prob, ','), std::getline(ss, kind, ','), std::getline(ss, idx, ','), std::getline(ss, val, ',');
    auto& v = t[prob + "," + kind];
    const size_t k = std::stoul(idx);
    if (v.size() <= k) v.resize(k + 1, 0.0);
    v[k] = std::stod(val);
  }
  return t;
}

// A least-squares or general objective given by closures.
struct Objective {
  int n = 0;
  int m = 0;  // residual functions; 0 for a general objective
  // Residuals r (m values) at x; false when x cannot be evaluated.
  std::function<bool(const double* x, double* r)> resid;
  // General objective value (used when m is 0).
  std::function<bool(const double* x, double* f)> value;
  // Analytic gradient of the objective.
  std::function<void(const double* x, double* g)> gradient;
};

class Harness {
 public:
  // hsize: the room of the second-derivative arrays (hess, crpj), by
  // default the packed triangle; a sparse Hessian needs its stored values
  // only (then p->nn still names the packed size).
  explicit Harness(Objective obj, size_t hsize = static_cast<size_t>(-1)) : obj_(std::move(obj)) {
    const int n = obj_.n, m = obj_.m;
    const size_t nn = hsize != static_cast<size_t>(-1) ? hsize : static_cast<size_t>(n) * (n + 1) / 2;
    auto vec = [](std::vector<double>& v, size_t k) { v.assign(k > 0 ? k : 1, 0.0); };
    vec(x_, n), vec(x0_, n), vec(grad_, n), vec(nwork_, n), vec(dir_, n), vec(fvec_, m),
        vec(xsave_, n), vec(chk_, n + 4), vec(lsqw_, 3 * m), vec(hess_, nn), vec(crpj_, nn);
    vec(fwork_, std::max(2 * m, m + n) + 1), vec(fdhf_, n), vec(fdhc_, n), vec(se_, n);
    vec(lower_, n), vec(upper_, n), vec(pgrad_, n), vec(nlcval_, 4), vec(nlcjac_, 4 * n + 4);
    fdconst_.assign(n + 1, 0);
    bstat_.assign(n + 1, 0);
    freeidx_.assign(n + 1, 0);
    ipvt_.assign(n + 1, 0);
    dethdr_.assign(10, 0.0);
    std::memset(&p_, 0, sizeof p_);
    std::memset(&r_, 0, sizeof r_);
    p_.n = n;
    p_.nn = static_cast<int>(static_cast<size_t>(n) * (n + 1) / 2);
    p_.nfun = m;
    p_.lsq = m > 0 ? 1 : 0;
    p_.onefun = m > 0 ? 0 : 1;
    p_.fdigits = -std::log10(2.220446049250314e-16);
    p_.cdigits = p_.fdigits;
    p_.x = x_.data(), p_.x0 = x0_.data(), p_.grad = grad_.data(), p_.nwork = nwork_.data();
    p_.dir = dir_.data(), p_.fvec = fvec_.data(), p_.xsave = xsave_.data();
    p_.chkwork = chk_.data(), p_.lsqwork = lsqw_.data(), p_.hess = hess_.data();
    p_.crpj = crpj_.data(), p_.fwork = fwork_.data(), p_.fdhfwd = fdhf_.data();
    p_.fdhcen = fdhc_.data(), p_.stderr_ = se_.data(), p_.lower = lower_.data();
    p_.upper = upper_.data(), p_.pgrad = pgrad_.data(), p_.fdconst = fdconst_.data();
    p_.bstat = bstat_.data(), p_.freeidx = freeidx_.data(), p_.ipvt = ipvt_.data();
    p_.nlcval = nlcval_.data(), p_.nlcjac = nlcjac_.data(), p_.dethdr = dethdr_.data();
    for (int i = 0; i < n; ++i) lower_[i] = -1.7976931348623157e308, upper_[i] = 1.7976931348623157e308;
    p_.steplim = 1.7976931348623157e308;
    p_.maxstep = 1.7976931348623157e308;
    p_.instep = 1.0;
    p_.lsprecision = 0.1;
    p_.infstep = 1e20;
    p_.dampstep = qor_missing_value('.');
    p_.fexpdec = qor_missing_value('.');
    p_.user = this;
    p_.objfn = &Harness::objfn;
    p_.gradfn = &Harness::gradfn;
    p_.rspec = &r_;
  }

  NlpProblem* p() { return &p_; }
  NlpReportSpec* r() { return &r_; }
  const Objective& objective() const { return obj_; }

  void set_x(const std::vector<double>& x) { std::copy(x.begin(), x.end(), x_.begin()); }
  // Evaluates the objective at x through the callback (f and fvec set).
  bool evaluate() { return p_.objfn(&p_) == 0; }

  // Counts and a failure region: the objective fails when fail(x) is true.
  int nobj = 0;
  int nder = 0;  // gradient calls
  int njac = 0;  // Jacobian or crossproduct calls (counted by the tests' callbacks)
  void* tag = nullptr;  // the test's own context
  std::function<bool(const double*)> fail;

 private:
  static int objfn(NlpProblem* p) {
    auto* h = static_cast<Harness*>(p->user);
    ++h->nobj;
    ++p->nfcall;
    if (h->fail && h->fail(p->x)) {
      p->f = 1.7976931348623157e308;
      return 1;
    }
    if (h->obj_.m > 0) {
      if (!h->obj_.resid(p->x, p->fvec)) {
        p->f = qor_missing_value('.');
        return 1;
      }
      double s = 0.0;
      for (int i = 0; i < h->obj_.m; ++i) s += p->fvec[i] * p->fvec[i];
      p->f = 0.5 * s;
      return 0;
    }
    if (h->obj_.value(p->x, &p->f)) return 0;
    p->f = qor_missing_value('.');
    return 1;
  }
  static int gradfn(NlpProblem* p) {
    auto* h = static_cast<Harness*>(p->user);
    ++p->ngcall;
    ++h->nder;
    h->obj_.gradient(p->x, p->grad);
    return 0;
  }

  Objective obj_;
  NlpProblem p_;
  NlpReportSpec r_;
  std::vector<double> x_, x0_, grad_, nwork_, dir_, fvec_, xsave_, chk_, lsqw_, hess_, crpj_;
  std::vector<double> fwork_, fdhf_, fdhc_, se_, lower_, upper_, pgrad_, nlcval_, nlcjac_;
  std::vector<double> dethdr_;
  std::vector<int16_t> fdconst_;
  std::vector<int32_t> bstat_, freeidx_, ipvt_;
};

}  // namespace nlp_test
