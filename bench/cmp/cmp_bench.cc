// The compiler benchmark: the 10-line model of model.txt with its gradient
// with respect to b1..b8, compiled once and run once per observation over
// 10^6 observations, as a procedure runs it in a data pass. Prints
// evaluations per second beside R's deriv() numbers (cmp_bench_r.json,
// written by cmp_bench.R).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cmpcore.h"
#include "host/hostcore.h"

int main(int argc, char** argv) {
  qor::host::HostCore host;
  host.attach();
  std::ifstream in(CMP_BENCH_DIR "/model.txt");
  std::stringstream text;
  text << in.rdbuf();
  qor::host::cmp::Compiler c;
  c.log_messages = false;
  if (c.parse(text.str()) != 0) {
    std::fprintf(stderr, "model does not compile\n");
    return 1;
  }
  const double b[8] = {0.5, 0.3, 1.2, 0.7, 0.2, 0.1, 0.4, 0.05};
  double parms[8];
  double x = 0;
  CmpList vars{};
  for (int k = 0; k < 8; ++k) {
    parms[k] = b[k];
    c.list_add(&vars, c.bind("b" + std::to_string(k + 1), kCmpKindParm, &parms[k]));
  }
  c.bind("x", kCmpKindBound, &x)->var_number = 1;
  CmpList out{};
  c.list_add(&out, c.find("f"));
  CmpDeriv grad{};
  c.derive(&grad, &out, &vars, 101);
  c.analyse();
  if (c.generate() != 0) return 1;
  std::vector<double*> g;
  for (int k = 0; k < grad.n_outputs; ++k) g.push_back(grad.outputs.items[k]->value);
  const double* f = c.find("f")->value;

  const long n = 1000000;
  std::vector<double> data(n);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unif(0, 5);
  for (double& v : data) v = unif(rng);

  double best = 1e30, sum = 0;
  for (int rep = 0; rep < 5; ++rep) {
    sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      x = data[i];
      c.run();
      sum += *f;
      for (double* p : g) sum += *p;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  const double rate = n / best;
  std::printf("instructions per run: %zu, gradient outputs: %d\n", c.code_size(), grad.n_outputs);
  std::printf("compiled program: %.4g evaluations/s (value and gradient), check %.10g\n", rate, sum);
  std::ifstream rj(CMP_BENCH_DIR "/cmp_bench_r.json");
  if (rj) {
    const auto r = nlohmann::json::parse(rj);
    const double per_obs = r["per_observation_evals_per_s"];
    const double vec = r["vectorised_evals_per_s"];
    std::printf("R deriv, one call per observation: %.4g evaluations/s  -> %.1fx\n", per_obs,
                rate / per_obs);
    std::printf("R deriv, one vectorised call:      %.4g evaluations/s  -> %.1fx\n", vec,
                rate / vec);
  }
  return 0;
}
