// Writes the benchmark's data set as CSV: n observations of three
// categorical variables a (10 levels), b (10 levels) and c (5 levels), with
// an a-b and a b-c association and no three-way interaction, so that the
// log-linear model of all two-way interactions fits. The generator is a
// fixed splitmix64, so every run (and the R side, which reads the same file)
// sees the same data.
//   tabfit_bench_data N FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

uint64_t g_state = 20261214;

uint64_t next() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
int level(int n) { return static_cast<int>(uniform() * n) + 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tabfit_bench_data N FILE\n");
    return 2;
  }
  const long n = std::atol(argv[1]);
  FILE* f = std::fopen(argv[2], "w");
  if (n <= 0 || f == nullptr) {
    std::fprintf(stderr, "tabfit_bench_data: bad count or file\n");
    return 2;
  }
  std::fprintf(f, "a,b,c\n");
  for (long i = 0; i < n; ++i) {
    const int a = level(10);
    const int b = uniform() < 0.2 ? a : level(10);
    const int c = uniform() < 0.2 ? b % 5 + 1 : level(5);
    std::fprintf(f, "%d,%d,%d\n", a, b, c);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
