// KURV benchmark: a four-parameter logistic fitted by DUD to 10^6
// observations (the same data and start as kurv_bench.R), timed end to end:
// compilation, the fit with its convergence checks and the covariance.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "kurv/krvdud.h"
#include "kurv/krvopt.h"
#include "kurv/krvstat.h"
#include "host/hostcore.h"

namespace {

// The data of kurv_bench.R: x on a regular grid over [0, 10], y the
// logistic with a deterministic perturbation (no random generator needs to
// agree between the two programs).
qor::kurv::KrvData make_data(int n) {
  qor::kurv::KrvData d;
  d.names = {"y", "x"};
  d.cols.assign(2, std::vector<double>(static_cast<size_t>(n)));
  for (int i = 0; i < n; ++i) {
    const double x = 10.0 * i / (n - 1);
    const double f = 1 + (10 - 1) / (1 + std::exp(1.5 * (x - 5)));
    d.cols[0][static_cast<size_t>(i)] = f + 0.2 * std::sin(12345.0 * i);
    d.cols[1][static_cast<size_t>(i)] = x;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 1000000;
  // The method: dud (default) or gauss (the bounded optimizer with the
  // compiler's derivatives).
  const bool gauss = argc > 2 && std::string(argv[2]) == "gauss";
  qor::host::HostCore host;
  host.attach();
  const qor::kurv::KrvData d = make_data(n);
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    qor::kurv::KrvModel m;
    if (m.compile("MODEL.y = bottom + (top - bottom) / (1 + exp(slope * (x - mid)));",
                  {"bottom", "top", "slope", "mid"}, "y", d, true) != 0) {
      std::fprintf(stderr, "%s\n", m.error().c_str());
      return 1;
    }
    const double start[4] = {0.5, 11, 1, 4.5};
    for (int k = 0; k < 4; ++k) m.parms()[k] = start[k];
    qor::kurv::KrvOptions opt;
    qor::kurv::KrvFit fit;
    if (gauss) {
      opt.converge = 1e-5;
      opt.conv_crit = 'R';
      opt.singular = 1e-12;
      fit = qor::kurv::krvoptfit(m, opt, qor::kurv::KrvOptSettings{}).fit;
    } else {
      fit = qor::kurv::krvsolv(m, opt);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::fmin(best, s);
    std::printf("run %d: %.3f s, converged %d, %d iterations, sse %.10g, estimates %.8g %.8g %.8g %.8g\n",
                rep + 1, s, fit.converged ? 1 : 0, fit.iterations, fit.sse, fit.parms[0], fit.parms[1],
                fit.parms[2], fit.parms[3]);
  }
  std::printf("best of 3: %.3f s for %d observations\n", best, n);
  return 0;
}
