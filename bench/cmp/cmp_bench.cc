// The compiler benchmark: the 10-line model of model.txt with its gradient
// with respect to b1..b8, compiled once and evaluated over 10^6
// observations in two ways: in blocks of observations (each instruction
// applied to a block before the next, as KURV's passes run it) and once per
// observation (the run procedures use for programs with control flow). The
// block run's values and gradients must equal the run per observation's bit
// for bit. Prints evaluations per second beside R's deriv() numbers from
// the JSON file cmp_bench.R writes (argument 1; the committed
// cmp_bench_r.json by default).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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
  std::vector<double*> outs{c.find("f")->value};
  for (int k = 0; k < grad.n_outputs; ++k) outs.push_back(grad.outputs.items[k]->value);

  const long n = 1000000;
  std::vector<double> data(static_cast<size_t>(n));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unif(0, 5);
  for (double& v : data) v = unif(rng);

  // In blocks: the value and the 8 derivatives into columns.
  std::vector<double*> fixed;
  const int plan = c.block_plan(true, {&x}, outs, &fixed);
  if (plan < 0) {
    std::fprintf(stderr, "the model does not run in blocks\n");
    return 1;
  }
  std::vector<std::vector<double>> cols(outs.size(), std::vector<double>(static_cast<size_t>(n)));
  std::vector<double*> col_ptrs;
  for (auto& col : cols) col_ptrs.push_back(col.data());
  std::vector<uint8_t> flags(static_cast<size_t>(n));
  const double* in_cols[1] = {data.data()};
  double best_block = 1e30;
  for (int rep = 0; rep < 10; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    c.block_run(plan, static_cast<int>(n), in_cols, col_ptrs.data(), flags.data());
    best_block = std::min(best_block, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  // Once per observation, checking the block's values.
  double best_obs = 1e30;
  long differ = 0, rerun = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0;
    for (long i = 0; i < n; ++i) {
      x = data[static_cast<size_t>(i)];
      c.run();
      for (double* p : outs) sum += *p;
    }
    best_obs = std::min(best_obs, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rep > 0) continue;
    for (long i = 0; i < n; ++i) {
      x = data[static_cast<size_t>(i)];
      c.run();
      rerun += flags[static_cast<size_t>(i)];
      for (size_t k = 0; k < outs.size(); ++k)
        if (!flags[static_cast<size_t>(i)] && std::memcmp(outs[k], &cols[k][static_cast<size_t>(i)], sizeof(double)) != 0)
          ++differ;
    }
    if (sum == 12345.678) std::printf("(sum)\n");
  }
  const double block_rate = n / best_block, obs_rate = n / best_obs;
  std::printf("instructions per run: %zu, gradient outputs: %d\n", c.code_size(), grad.n_outputs);
  std::printf("compiled program in blocks:        %.4g evaluations/s (value and gradient)\n", block_rate);
  std::printf("compiled program per observation:  %.4g evaluations/s\n", obs_rate);
  std::printf("block values differing from the run per observation: %ld (observations run again: %ld)\n", differ,
              rerun);
  std::ifstream rj(argc > 1 ? argv[1] : CMP_BENCH_DIR "/cmp_bench_r.json");
  if (rj) {
    const auto r = nlohmann::json::parse(rj);
    const double per_obs = r["per_observation_evals_per_s"];
    const double vec = r["vectorised_evals_per_s"];
    std::printf("R deriv, one vectorised call:      %.4g evaluations/s -> blocks %.1fx faster\n", vec,
                block_rate / vec);
    std::printf("R deriv, one call per observation: %.4g evaluations/s -> per observation %.1fx faster\n",
                per_obs, obs_rate / per_obs);
  }
  return differ == 0 ? 0 : 1;
}
