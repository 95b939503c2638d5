// Timing of the generalized linear model core: a Poisson log-linear model
// with a 50-level classification variable and five covariates. Usage:
//   famlin_core_bench N [data.csv]
// writes the data to data.csv (for famlin_core_bench.R) when named, fits,
// and prints the fit's wall time and the first estimates.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "famlin/glimcore.h"
#include "host/hostcore.h"

int main(int argc, char** argv) {
  qor::host::HostCore host;
  host.attach();
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int levels = 50, covariates = 5;
  GlimProblem pr;
  pr.n = n;
  pr.p = 1 + covariates + levels;
  pr.dist = kPoisson;
  pr.x.assign(static_cast<size_t>(n) * pr.p, 0.0);
  pr.y.resize(n);
  uint64_t state = 12345;
  auto uniform = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  };
  std::FILE* out = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
  if (out != nullptr) std::fprintf(out, "y,g,x1,x2,x3,x4,x5\n");
  for (int i = 0; i < n; ++i) {
    double* row = pr.x.data() + static_cast<size_t>(i) * pr.p;
    row[0] = 1;
    double eta = 0.3;
    for (int k = 0; k < covariates; ++k) {
      row[1 + k] = uniform() - 0.5;
      eta += 0.2 * (k + 1) * row[1 + k];
    }
    const int g = static_cast<int>(uniform() * levels);
    row[1 + covariates + g] = 1;
    eta += 0.01 * g;
    // Poisson draw by inversion.
    const double mu = std::exp(eta);
    double u = uniform(), pk = std::exp(-mu), cdf = pk;
    int y = 0;
    while (u > cdf && y < 1000) {
      ++y;
      pk *= mu / y;
      cdf += pk;
    }
    pr.y[i] = y;
    if (out != nullptr)
      std::fprintf(out, "%d,%d,%.17g,%.17g,%.17g,%.17g,%.17g\n", y, g + 1, row[1], row[2], row[3], row[4], row[5]);
  }
  if (out != nullptr) std::fclose(out);
  const auto t0 = std::chrono::steady_clock::now();
  const GlimResult r = glim_fit(pr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("n=%d status=%d iterations=%d fit_seconds=%.3f deviance=%.10g b1=%.10g\n", n, r.status, r.iterations,
              seconds, r.deviance, r.beta[1]);
  return r.status;
}
