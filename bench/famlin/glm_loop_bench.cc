// A hand-written loop doing the arithmetic of the FAMLIN and DOSRES steps
// that bench/proc times: the yardstick of what that arithmetic costs on one
// core. Usage:
//   glm_loop_bench logistic|poisson glm.csv PASSES
//   glm_loop_bench probit dosres.csv PASSES
// reads the proc bench's CSV file (not timed) into columns, as a data set
// holds them, then times
// - the data pass: the columns copied into contiguous rows (intercept,
//   covariates; the probit's ln dose) and the responses;
// - for the generalized linear models, a crossproduct pass (the check for
//   aliased columns), the columns' sums of squares, and the start's
//   weighted least squares at mu = (y + 1/2) / 2 or (y + ybar) / 2;
// - PASSES passes at the current point, each forming eta, the mean, the
//   deviance and log-likelihood terms, the Pearson term, the weight and the
//   working residual of every row, the gradient and the lower triangle of
//   the Hessian, followed by a full Newton step (Cholesky); the probit's
//   passes are each followed by one of the log-likelihood alone.
// The number of passes is what the procedure takes on these data (the
// script beside this file passes it). Prints the seconds, the deviance (or
// -2 log-likelihood) and the first slope, which match the procedure's.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The CSV file's numeric columns (header skipped).
std::vector<std::vector<double>> read_csv(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  std::vector<std::vector<double>> cols;
  std::vector<char> line(1 << 16);
  bool header = true;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
    if (header) {
      size_t n = 1;
      for (const char* p = line.data(); *p; ++p) n += *p == ',';
      cols.resize(n);
      header = false;
      continue;
    }
    char* p = line.data();
    for (auto& c : cols) {
      c.push_back(std::strtod(p, &p));
      if (*p == ',') ++p;
    }
  }
  std::fclose(f);
  return cols;
}

// Solves H d = g by Cholesky of the lower triangle of the full p x p H.
bool solve(std::vector<double> h, std::vector<double> g, size_t p, std::vector<double>* d) {
  for (size_t j = 0; j < p; ++j) {
    double s = h[j * p + j];
    for (size_t k = 0; k < j; ++k) s -= h[j * p + k] * h[j * p + k];
    if (!(s > 0)) return false;
    const double l = std::sqrt(s);
    h[j * p + j] = l;
    for (size_t i = j + 1; i < p; ++i) {
      double t = h[i * p + j];
      for (size_t k = 0; k < j; ++k) t -= h[i * p + k] * h[j * p + k];
      h[i * p + j] = t / l;
    }
  }
  for (size_t i = 0; i < p; ++i) {
    for (size_t k = 0; k < i; ++k) g[i] -= h[i * p + k] * g[k];
    g[i] /= h[i * p + i];
  }
  for (size_t i = p; i-- > 0;) {
    for (size_t k = i + 1; k < p; ++k) g[i] -= h[k * p + i] * g[k];
    g[i] /= h[i * p + i];
  }
  *d = g;
  return true;
}

// Adds w x x' (lower triangle) and u x to h and g.
inline void add_row(const double* x, size_t p, double w, double u, double* g, double* h) {
  for (size_t a = 0; a < p; ++a) {
    g[a] += u * x[a];
    const double wa = w * x[a];
    double* row = h + a * p;
    for (size_t c = 0; c <= a; ++c) row[c] += wa * x[c];
  }
}

double ylogy(double y, double mu) { return y > 0 ? y * std::log(y / mu) : 0.0; }

int glm(bool logistic, const std::vector<std::vector<double>>& cols, int passes) {
  const size_t n = cols[0].size(), k = 10, p = k + 1;
  const std::vector<double>& ycol = cols[logistic ? 10 : 11];
  const auto t0 = Clock::now();
  // The data pass.
  std::vector<double> x(n * p), y(n);
  for (size_t i = 0; i < n; ++i) {
    double* xi = x.data() + i * p;
    xi[0] = 1;
    for (size_t c = 0; c < k; ++c) xi[c + 1] = cols[c][i];
    y[i] = ycol[i];
  }
  const double tData = seconds_since(t0);
  std::vector<double> g(p), h(p * p), ss(p), b(p), d;
  // Aliasing: the crossproduct of the design; the columns' scales.
  for (size_t i = 0; i < n; ++i) add_row(x.data() + i * p, p, 1.0, 0.0, g.data(), h.data());
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < p; ++c) ss[c] += x[i * p + c] * x[i * p + c];
  // The start: one weighted least-squares step.
  double ybar = 0;
  for (size_t i = 0; i < n; ++i) ybar += y[i];
  ybar /= static_cast<double>(n);
  std::fill(g.begin(), g.end(), 0.0);
  std::fill(h.begin(), h.end(), 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double mu = logistic ? (y[i] + 0.5) / 2 : (y[i] + ybar) / 2;
    const double eta = logistic ? std::log(mu / (1 - mu)) : std::log(mu);
    const double w = logistic ? mu * (1 - mu) : mu;
    add_row(x.data() + i * p, p, w, w * eta, g.data(), h.data());
  }
  if (!solve(h, g, p, &b)) return 1;
  double dev = 0;
  for (int pass = 0; pass < passes; ++pass) {
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    double chi = 0, ll = 0;
    dev = 0;
    for (size_t i = 0; i < n; ++i) {
      const double* xi = x.data() + i * p;
      double eta = 0;
      for (size_t c = 0; c < p; ++c) eta += xi[c] * b[c];
      const double yi = y[i];
      double mu, v;
      if (logistic) {
        mu = 1 / (1 + std::exp(-eta));
        v = mu * (1 - mu);
        dev += 2 * (ylogy(yi, mu) + ylogy(1 - yi, 1 - mu));
        ll += yi * std::log(mu) + (1 - yi) * std::log(1 - mu);
      } else {
        mu = std::exp(eta);
        v = mu;
        dev += 2 * (ylogy(yi, mu) - (yi - mu));
        ll += yi * std::log(mu) - mu - std::lgamma(yi + 1);
      }
      chi += (yi - mu) * (yi - mu) / v;
      // Canonical links: d eta / d mu = 1 / v, so the weight is v and the
      // score term y - mu.
      add_row(xi, p, v, yi - mu, g.data(), h.data());
    }
    if (!solve(h, g, p, &d)) return 1;
    for (size_t c = 0; c < p; ++c) b[c] += d[c];
    if (pass + 1 == passes) std::printf("pearson=%.10g loglik=%.10g ", chi, ll);
  }
  const double tAll = seconds_since(t0);
  std::printf("data_seconds=%.3f loop_seconds=%.3f deviance=%.10g b1=%.7f\n", tData, tAll, dev, b[1]);
  return 0;
}

// Probit of events on ln dose, binary responses: Newton on the
// log-likelihood, the normal distribution function by erfc. Each pass with
// the derivatives is followed by one of the log-likelihood alone.
int probit(const std::vector<std::vector<double>>& cols, int passes) {
  const size_t n = cols[0].size();
  const auto t0 = Clock::now();
  std::vector<double> x(n), y(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = std::log(cols[0][i]);
    y[i] = cols[1][i];
  }
  const double tData = seconds_since(t0);
  double b[2] = {0, 1};
  double ll = 0;
  for (int pass = 0; pass < passes; ++pass) {
    double g[2] = {0, 0}, h[3] = {0, 0, 0};
    ll = 0;
    for (size_t i = 0; i < n; ++i) {
      // P(y) = Phi(s eta), s = +1 for an event, -1 otherwise.
      const double s = y[i] > 0 ? 1.0 : -1.0;
      const double z = s * (b[0] + b[1] * x[i]);
      const double P = 0.5 * std::erfc(-z / std::sqrt(2.0));
      const double phi = std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
      ll += std::log(P);
      const double lam = phi / P;              // d log P / d z
      const double w = lam * (z + lam);        // -d2 log P / d z2
      g[0] += s * lam;
      g[1] += s * lam * x[i];
      h[0] += w;
      h[1] += w * x[i];
      h[2] += w * x[i] * x[i];
    }
    const double det = h[0] * h[2] - h[1] * h[1];
    b[0] += (h[2] * g[0] - h[1] * g[1]) / det;
    b[1] += (h[0] * g[1] - h[1] * g[0]) / det;
    // The log-likelihood alone at the new point (the step's check).
    ll = 0;
    for (size_t i = 0; i < n; ++i) {
      const double z = (y[i] > 0 ? 1.0 : -1.0) * (b[0] + b[1] * x[i]);
      ll += std::log(0.5 * std::erfc(-z / std::sqrt(2.0)));
    }
  }
  const double tAll = seconds_since(t0);
  std::printf("data_seconds=%.3f loop_seconds=%.3f minus2loglik=%.10g b1=%.6f\n", tData, tAll, -2 * ll, b[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: glm_loop_bench logistic|poisson|probit file.csv passes\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int passes = std::atoi(argv[3]);
  const auto cols = read_csv(argv[2]);
  if (kind == "probit") return cols.size() >= 2 ? probit(cols, passes) : 2;
  if (cols.size() < 12) return 2;
  return glm(kind == "logistic", cols, passes);
}
