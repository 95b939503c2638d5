// Writes the benchmark's data set as CSV: n observations of two
// classification variables a (20 levels) and b (10 levels), three
// covariates x1-x3 and a response y with main effects, an interaction, the
// covariates' slopes and normal noise. The generator is a fixed splitmix64,
// so every run (and the R side, which reads the same file) sees the same data.
//   lmf_bench_data N FILE
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

uint64_t g_state = 20261213;

uint64_t next() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

double normal() {
  const double u = uniform(), v = uniform();
  return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lmf_bench_data N FILE\n");
    return 2;
  }
  const long n = std::atol(argv[1]);
  FILE* f = std::fopen(argv[2], "w");
  if (n <= 0 || f == nullptr) {
    std::fprintf(stderr, "lmf_bench_data: bad count or file\n");
    return 2;
  }
  std::fprintf(f, "a,b,x1,x2,x3,y\n");
  for (long i = 0; i < n; ++i) {
    const int a = 1 + static_cast<int>(next() % 20), b = 1 + static_cast<int>(next() % 10);
    const double x1 = std::round(uniform() * 1e4) / 1e2, x2 = std::round(normal() * 1e3) / 1e3,
                 x3 = std::round(uniform() * 1e3) / 1e1;
    const double y = 10 + 0.3 * a - 0.5 * b + 0.02 * ((a * 7 + b * 3) % 11) + 0.05 * x1 - 1.5 * x2 +
                     0.01 * x3 + normal();
    std::fprintf(f, "%d,%d,%.2f,%.3f,%.1f,%.6f\n", a, b, x1, x2, x3, y);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
