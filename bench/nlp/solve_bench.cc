// Whole solves beside R (bench/nlp/solve_bench.R): each technique from the
// start to the optimum, the objective written as programming statements
// and compiled by the host's statement compiler (its derivatives too), as
// a procedure runs it. The program is compiled once before the timed
// solves (a procedure compiles once per step); the compile is timed on its
// own and printed beside. Rosenbrock's extended
// function in 2, 10 and 100 variables from (-1.2, 1, ...), set beside
// optim and nlminb with R functions; NIST StRD problems from their second
// start, the model one statement, evaluated over the observations in
// blocks, set beside nls and nlsLM with the model as a formula. Each time is
// the least of five blocks' mean time per solve (a block at least 0.1 s),
// as R's. Prints the table with R's time over ours; results in
// bench/nlp/README.md.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cmpcore.h"
#include "host/hostcore.h"
#include "host/step.h"
#include "nlp/znlpt.h"
#include "numeric/zvec4.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlp_test::Harness;
using nlp_test::Objective;
using qor::host::cmp::Compiler;

// A compiled program: the parameters b (cells), the data cells, the output
// and its first (and optionally second) derivatives by parameter.
struct Program {
  Compiler c;
  std::vector<double> b;
  std::vector<double> data;
  double* out = nullptr;
  std::vector<double*> d1;  // by parameter, null where identically 0
  std::vector<double*> d2;  // packed lower triangle, null where 0
  std::vector<std::pair<size_t, double*>> d2nz;  // the elements of d2 not null
  // Block runs over the observations (NIST): the plans without and with the
  // first derivatives and the cells each writes.
  int plan[2] = {-1, -1};
  std::vector<double*> outcells[2];

  Program(const std::string& text, const std::string& output, const std::vector<std::string>& parms,
          const std::vector<std::string>& datanames, int order) {
    c.log_messages = false;
    if (c.parse(text) != 0) std::fprintf(stderr, "does not compile:\n%s\n", text.c_str()), std::exit(1);
    const int np = static_cast<int>(parms.size());
    b.assign(static_cast<size_t>(np), 0.0);
    data.assign(datanames.size(), 0.0);
    CmpList vars{};
    for (int k = 0; k < np; ++k) c.list_add(&vars, c.bind(parms[static_cast<size_t>(k)], kCmpKindParm, &b[static_cast<size_t>(k)]));
    for (size_t k = 0; k < datanames.size(); ++k) c.bind(datanames[k], kCmpKindBound, &data[k])->var_number = static_cast<int>(k) + 1;
    CmpList outs{};
    c.list_add(&outs, c.find(output));
    d1.assign(static_cast<size_t>(np), nullptr);
    d2.assign(static_cast<size_t>(np) * (np + 1) / 2, nullptr);
    if (order > 0) {
      CmpDeriv grad{};
      c.derive(&grad, &outs, &vars, 101);
      if (order > 1) c.append_second(&grad, &vars);
      for (int k = 0; k < grad.n_outputs; ++k) {
        const int v = grad.var_index[k];
        double* cell = grad.outputs.items[k]->value;
        if (v < np) d1[static_cast<size_t>(v)] = cell;
        else d2[static_cast<size_t>(v - np)] = cell;
      }
    }
    for (size_t k = 0; k < d2.size(); ++k)
      if (d2[k] != nullptr) d2nz.emplace_back(k, d2[k]);
    c.analyse();
    if (c.generate() != 0) std::fprintf(stderr, "no program\n"), std::exit(1);
    out = c.find(output)->value;
  }
};

// ---- Rosenbrock ------------------------------------------------------------

// One assignment, a term pair per line (written as a chain of
// "f = f + ..." statements the compiler derives every statement's f with
// respect to every earlier parameter: 50 times slower to compile at
// n = 100).
std::string rosen_text(int n) {
  std::string t = "f =";
  for (int i = 1; i < n; i += 2)
    t += std::string(i > 1 ? "\n  + " : " ") + "100*(x" + std::to_string(i + 1) + " - x" + std::to_string(i) +
         "**2)**2 + (1 - x" + std::to_string(i) + ")**2";
  return t + ";\n";
}

struct RosenCtx {
  Program* p1;
  Program* p2;
};

int rosen_hess(NlpProblem* p) {
  Program& q = *static_cast<RosenCtx*>(static_cast<Harness*>(p->user)->tag)->p2;
  const int n = p->n;
  ++p->nhcall, ++p->ngcall;
  std::copy(p->x, p->x + n, q.b.begin());
  q.c.run(true);
  for (int k = 0; k < n; ++k) p->grad[k] = q.d1[static_cast<size_t>(k)] != nullptr ? *q.d1[static_cast<size_t>(k)] : 0.0;
  std::fill(p->hess, p->hess + q.d2.size(), 0.0);
  for (const auto& [k, cell] : q.d2nz) p->hess[k] = *cell;
  return 0;
}

struct Solve {
  int code = 0;
  double f = 0;
  int iters = 0, nf = 0, ng = 0, nh = 0;
};

std::vector<std::string> rosen_names(int n) {
  std::vector<std::string> names;
  for (int k = 1; k <= n; ++k) names.push_back("x" + std::to_string(k));
  return names;
}

// p1: the program with the gradient; p2 (Newton techniques): with the
// Hessian too.
Solve rosen_solve(int tech, int n, Program& p1, Program* p2) {
  Solve s;
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    const bool newton = p2 != nullptr;
    const bool derivs = tech != kNlpNmsimp;
    RosenCtx ctx{&p1, p2};
    Objective o;
    o.n = n;
    o.value = [&](const double* x, double* f) {
      std::copy(x, x + n, p1.b.begin());
      p1.c.run(false);
      *f = *p1.out;
      return std::isfinite(*f);
    };
    o.gradient = [&](const double* x, double* g) {
      std::copy(x, x + n, p1.b.begin());
      p1.c.run(true);
      for (int k = 0; k < n; ++k) g[k] = p1.d1[static_cast<size_t>(k)] != nullptr ? *p1.d1[static_cast<size_t>(k)] : 0.0;
    };
    Harness h(o);
    h.tag = &ctx;
    NlpProblem* p = h.p();
    if (!derivs) p->gradfn = nullptr;
    if (newton) p->hessfn = &rosen_hess;
    p->tech = tech;
    if (tech == kNlpCongra) p->update = 1;
    if (tech == kNlpQuanew || tech == kNlpDbldog) p->update = 1;
    if (tech == kNlpNewrap) p->lsprecision = 0.9, p->dampstep = 4.0;
    p->maxiter = 10000, p->maxfunc = 100000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    if (tech == kNlpNmsimp) p->instep = 1.0, p->absxconv = 1e-8, p->fconv2 = 1e-12, p->absfconv = 0;
    std::vector<double> x0(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x0[static_cast<size_t>(i)] = i % 2 == 0 ? -1.2 : 1.0;
    h.set_x(x0);
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) == 0) s.code = znlpdrv(p, 2, 0, 0, 0);
    s.f = p->f;
    s.iters = static_cast<int>(p->iters), s.nf = p->nfcall, s.ng = p->ngcall, s.nh = p->nhcall;
    return 0;
  });
  return s;
}

// ---- NIST ------------------------------------------------------------------

struct Nist {
  std::string name, model;
  int np = 0;
  std::vector<double> start2;
  double rss = 0;
  std::vector<std::string> xnames;
  std::vector<double> y;
  std::vector<std::vector<double>> x;  // by data column
};

Nist read_nist(const std::string& name) {
  Nist d;
  d.name = name;
  std::ifstream models("tests/data/cmp/nist_models.txt");
  std::string line;
  while (std::getline(models, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('|'), b = line.find('|', a + 1);
    if (line.substr(0, a) != name) continue;
    d.np = std::stoi(line.substr(a + 1, b - a - 1));
    d.model = line.substr(b + 1);
  }
  std::ifstream in("tests/data/nist/nonlinear/" + name + ".dat");
  bool data = false;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string w;
    s >> w;
    if (data) {
      std::vector<double> v;
      double t;
      std::istringstream u(line);
      while (u >> t) v.push_back(t);
      if (v.size() != d.xnames.size() + 1) continue;
      d.y.push_back(name == "Nelson" ? std::log(v[0]) : v[0]);
      for (size_t k = 1; k < v.size(); ++k) d.x[k - 1].push_back(v[k]);
    } else if (w.size() >= 2 && w[0] == 'b' && std::isdigit(static_cast<unsigned char>(w[1]))) {
      std::string eq;
      double s1, s2;
      if (s >> eq >> s1 >> s2) d.start2.push_back(s2);
    } else if (line.rfind("Residual Sum of Squares:", 0) == 0) {
      d.rss = std::stod(line.substr(24));
    } else if (w == "Data:") {
      std::string v, first;
      s >> first;
      if (first == "y") {
        while (s >> v) d.xnames.push_back(v);
        d.x.assign(d.xnames.size(), {});
        data = true;
      }
    }
  }
  return d;
}

// r = y - o for m rows, and whether every r_i is finite (a value that is
// not finite has all exponent bits set: adding one to the exponent field
// then carries into the top bit); with ss, the running sum of the squares
// r_i^2 is added to *ss in order, as the plain loop forms it.
__attribute__((target_clones("avx2", "default"))) bool residuals(int m, const double* y, const double* o, double* r,
                                                                 double* ss) {
  const v4i expo = {0x7ff0000000000000LL, 0x7ff0000000000000LL, 0x7ff0000000000000LL, 0x7ff0000000000000LL};
  const v4i one = {0x0010000000000000LL, 0x0010000000000000LL, 0x0010000000000000LL, 0x0010000000000000LL};
  v4i acc = {0, 0, 0, 0};
  double s = ss != nullptr ? *ss : 0.0;
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    v4d yv, ov;
    LOAD4(yv, y + i), LOAD4(ov, o + i);
    const v4d v = yv - ov;
    STORE4(r + i, v);
    v4i u;
    std::memcpy(&u, &v, sizeof u);
    acc |= (u & expo) + one;
    if (ss != nullptr) {
      const v4d q = v * v;
      ADD_LANES4(s, q);
    }
  }
  uint64_t a = static_cast<uint64_t>(acc[0] | acc[1] | acc[2] | acc[3]);
  for (; i < m; ++i) {
    const double v = y[i] - o[i];
    r[i] = v;
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    a |= (u & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
    if (ss != nullptr) s += v * v;
  }
  if (ss != nullptr) *ss = s;
  return (a >> 63) == 0;
}

// d = -v for m values, four at a time.
__attribute__((target_clones("avx2", "default"))) void negate(int m, const double* v, double* d) {
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    v4d x;
    LOAD4(x, v + i);
    x = -x;
    STORE4(d + i, x);
  }
  for (; i < m; ++i) d[i] = -v[i];
}

// The residuals r_i = y_i - pred_i and, with J, the Jacobian of r (np
// columns of m, as the Jacobian store takes them), by blocks of
// observations.
struct NistCtx {
  const Nist* d = nullptr;
  Program* prog = nullptr;
  std::vector<double> J;  // the last Jacobian, np columns of m
  std::vector<double> jx;  // the point it belongs to
  std::vector<double> r;   // residuals of the crossproduct and gradient calls
  std::vector<double> sums;  // the crossproduct's sums
  std::vector<std::pair<const double*, const double*>> pairs;  // and their factors

  // Buffers of the block runs, made once per solve (set_up).
  static constexpr int kRows = 256;
  std::vector<double> out;
  std::vector<double*> ocols;
  std::vector<const double*> icols;
  std::vector<uint8_t> flags;

  void set_up(const Nist* data, Program* program) {
    d = data, prog = program;
    const size_t m = d->y.size(), np = static_cast<size_t>(d->np);
    const size_t nout = std::max(prog->outcells[0].size(), prog->outcells[1].size());
    out.assign(nout * kRows, 0.0);
    ocols.resize(nout);
    for (size_t k = 0; k < nout; ++k) ocols[k] = out.data() + k * kRows;
    icols.resize(d->x.size());
    flags.resize(kRows);
    J.assign(m * np, 0.0);
    r.assign(m, 0.0);
  }

  // The residuals (r not null) and, with jac, the Jacobian at bx; false
  // when a residual is not finite. With ss, the sum of the squared
  // residuals in order.
  bool eval(const double* bx, double* r, bool jac, double* ss = nullptr) {
    Program& q = *prog;
    const int np = d->np, m = static_cast<int>(d->y.size());
    std::copy(bx, bx + np, q.b.begin());
    const int mode = jac ? 1 : 0;
    if (jac) jx.assign(bx, bx + np);
    if (ss != nullptr) *ss = 0.0;
    bool finite = true;
    for (int i = 0; i < m; i += kRows) {
      const int cnt = std::min(kRows, m - i);
      for (size_t k = 0; k < d->x.size(); ++k) icols[k] = d->x[k].data() + i;
      const bool block = q.plan[mode] >= 0 && q.c.block_run(q.plan[mode], cnt, icols.data(), ocols.data(), flags.data()) == 0;
      // Rows the block run left to the statement-by-statement run.
      const bool all_done = block && std::memchr(flags.data(), 1, static_cast<size_t>(cnt)) == nullptr;
      for (int t = 0; t < cnt && !all_done; ++t) {
        if (block && flags[static_cast<size_t>(t)] == 0) continue;
        const int row = i + t;
        for (size_t k = 0; k < d->x.size(); ++k) q.data[k] = d->x[k][static_cast<size_t>(row)];
        q.c.run(jac);
        ocols[0][t] = *q.out;
        for (int k = 0; k < np && jac; ++k) ocols[static_cast<size_t>(k) + 1][t] = q.d1[static_cast<size_t>(k)] != nullptr ? *q.d1[static_cast<size_t>(k)] : 0.0;
      }
      if (r != nullptr) finite = residuals(cnt, d->y.data() + i, ocols[0], r + i, ss) && finite;
      for (int k = 0; k < np && jac; ++k) negate(cnt, ocols[static_cast<size_t>(k) + 1], J.data() + static_cast<size_t>(k) * m + i);
    }
    return finite;
  }
  // sums[k] = the sum over the rows of pairs[k]'s products, each in row
  // order, four sums side by side (each waits only on itself, not on the
  // sums before it).
  void pair_sums() {
    const int m = static_cast<int>(d->y.size());
    sums.assign(pairs.size() + 3, 0.0);
    for (size_t k = 0; k < pairs.size(); k += 4) {
      const size_t left = pairs.size() - k;
      const double *u0 = pairs[k].first, *v0 = pairs[k].second;
      const double *u1 = left > 1 ? pairs[k + 1].first : u0, *v1 = left > 1 ? pairs[k + 1].second : v0;
      const double *u2 = left > 2 ? pairs[k + 2].first : u0, *v2 = left > 2 ? pairs[k + 2].second : v0;
      const double *u3 = left > 3 ? pairs[k + 3].first : u0, *v3 = left > 3 ? pairs[k + 3].second : v0;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int i = 0; i < m; ++i) {
        s0 += u0[i] * v0[i];
        s1 += u1[i] * v1[i];
        s2 += u2[i] * v2[i];
        s3 += u3[i] * v3[i];
      }
      sums[k] = s0, sums[k + 1] = s1, sums[k + 2] = s2, sums[k + 3] = s3;
    }
  }
  // J'r into g (np values), each sum over the rows in order.
  void gradient(double* g) {
    const int np = d->np;
    const size_t m = d->y.size();
    pairs.clear();
    for (int a = 0; a < np; ++a) pairs.push_back({J.data() + static_cast<size_t>(a) * m, r.data()});
    pair_sums();
    std::copy(sums.begin(), sums.begin() + np, g);
  }
  void jacobian_at(const double* bx) {
    if (jx.size() == static_cast<size_t>(d->np) && std::equal(jx.begin(), jx.end(), bx)) return;
    eval(bx, nullptr, true);
  }
};

NistCtx* nctx(NlpProblem* p) { return static_cast<NistCtx*>(static_cast<Harness*>(p->user)->tag); }

int nist_jac(NlpProblem* p) {
  NistCtx& c = *nctx(p);
  ++p->nhcall;
  c.jacobian_at(p->x);
  const int m = p->nfun, np = p->n;
  for (int j = 0; j < np; ++j) znlpjwt(p, 1, j, 1, c.J.data() + static_cast<size_t>(j) * m);
  return 0;
}

// The objective: the residuals into fvec and f = 0.5 r'r, the sum formed
// as they are (in the order a sum over fvec afterwards takes).
int nist_obj(NlpProblem* p) {
  NistCtx& c = *nctx(p);
  ++p->nfcall;
  double ss = 0.0;
  if (!c.eval(p->x, p->fvec, false, &ss)) {
    p->f = qor_missing_value('.');
    return 1;
  }
  p->f = 0.5 * ss;
  return 0;
}

int nist_crp(NlpProblem* p) {
  NistCtx& c = *nctx(p);
  ++p->nhcall;
  const int m = p->nfun, np = p->n;
  // The residuals with the Jacobian at this point (fvec may hold another
  // point's).
  const double* r = c.r.data();
  c.eval(p->x, c.r.data(), true);
  for (int j = 0; j < np; ++j) znlpjwt(p, 1, j, 1, c.J.data() + static_cast<size_t>(j) * m);
  // J'r and the packed lower triangle of J'J, each sum over the rows in
  // order.
  const double* J = c.J.data();
  const size_t nh = static_cast<size_t>(np) * (np + 1) / 2;
  c.pairs.clear();
  for (int a = 0; a < np; ++a) c.pairs.push_back({J + static_cast<size_t>(a) * m, r});
  for (int a = 0; a < np; ++a)
    for (int b = 0; b <= a; ++b) c.pairs.push_back({J + static_cast<size_t>(a) * m, J + static_cast<size_t>(b) * m});
  c.pair_sums();
  std::copy(c.sums.begin(), c.sums.begin() + np, p->grad);
  std::copy(c.sums.begin() + np, c.sums.begin() + np + static_cast<std::ptrdiff_t>(nh), p->hess);
  return 0;
}

// The program and its block plans, made once (as the compile).
std::unique_ptr<Program> nist_program(const Nist& d) {
  std::vector<std::string> names;
  for (int k = 1; k <= d.np; ++k) names.push_back("b" + std::to_string(k));
  auto prog = std::make_unique<Program>("pred = " + d.model + ";\n", "pred", names, d.xnames, 1);
  std::vector<double*> in;
  for (double& v : prog->data) in.push_back(&v);
  for (int mode = 0; mode < 2; ++mode) {
    prog->outcells[mode] = {prog->out};
    if (mode == 1)
      for (double* c : prog->d1) prog->outcells[mode].push_back(c != nullptr ? c : prog->out);
    std::vector<double*> fixed;
    prog->plan[mode] = prog->c.block_plan(mode == 1, in, prog->outcells[mode], &fixed);
  }
  return prog;
}

Solve nist_solve(int tech, const Nist& d, Program& prog) {
  Solve s;
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    NistCtx ctx;
    ctx.set_up(&d, &prog);
    const int m = static_cast<int>(d.y.size()), np = d.np;
    Objective o;
    o.n = np, o.m = m;
    o.resid = [&](const double* b, double* r) { return ctx.eval(b, r, false); };
    o.gradient = [&](const double* b, double* g) {
      ctx.eval(b, ctx.r.data(), true);
      ctx.gradient(g);
    };
    Harness h(o);
    h.tag = &ctx;
    NlpProblem* p = h.p();
    p->objfn = &nist_obj;
    p->tech = tech;
    p->inhess = qor_missing_value('.');
    p->restartit = 2147483647.0;
    if (tech == kNlpGaunew) p->jacfn = &nist_jac, p->lis = 11;
    if (tech == kNlpLevmar) p->hessfn = &nist_crp, p->hescal = 1, p->restartit = 60;
    if (tech == kNlpHyquan) p->hessfn = &nist_crp, p->lis = 12, p->update = 1, p->version = 2;
    p->lsfn = znlplsel(p->lis);
    // A relative criterion tight enough to reach the certified residual
    // sum of squares to 10 digits (nls's own stops at a relative offset
    // of 1e-5 of the parameters' standard errors).
    p->maxiter = 1000, p->maxfunc = 10000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 0, p->gconv = 1e-12, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8;
    if (std::getenv("SOLVE_BENCH_SINGULAR") != nullptr) p->singular = std::atof(std::getenv("SOLVE_BENCH_SINGULAR"));
    p->termfn = &znlptrm;
    h.set_x(d.start2);
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) == 0) s.code = znlpdrv(p, 2, 0, 0, 0);
    s.f = 2.0 * p->f;  // the residual sum of squares
    s.iters = static_cast<int>(p->iters), s.nf = p->nfcall, s.ng = p->ngcall, s.nh = p->nhcall;
    return 0;
  });
  return s;
}

// ---- timing ----------------------------------------------------------------

// The number of blocks and a block's least length: 5 and 0.1 s, or
// SOLVE_BENCH_BLOCKS and SOLVE_BENCH_BLOCK_SECS; SOLVE_BENCH_BLOCK_LOG
// prints each block's mean time per call to stderr (to see how the time
// moves within one process).
template <typename F>
double best_time(F f) {
  static const int nblocks = std::getenv("SOLVE_BENCH_BLOCKS") != nullptr ? std::atoi(std::getenv("SOLVE_BENCH_BLOCKS")) : 5;
  static const double secs =
      std::getenv("SOLVE_BENCH_BLOCK_SECS") != nullptr ? std::atof(std::getenv("SOLVE_BENCH_BLOCK_SECS")) : 0.1;
  static const bool log = std::getenv("SOLVE_BENCH_BLOCK_LOG") != nullptr;
  f();
  double best = 1e300;
  for (int b = 0; b < nblocks; ++b) {
    int reps = 0;
    const auto t0 = Clock::now();
    double el = 0;
    do {
      f();
      ++reps;
      el = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (el < secs);
    best = std::min(best, el / reps);
    if (log) std::fprintf(stderr, "block %.2f\n", el / reps * 1e6);
  }
  return best;
}

}  // namespace

int main() {
  qor::host::HostCore host;
  host.attach();
  std::map<std::string, double> rsecs;
  std::map<std::string, bool> rok;
  // R's times: bench/nlp/solve_bench_r.json, or the file SOLVE_BENCH_R_JSON names.
  const char* rpath = std::getenv("SOLVE_BENCH_R_JSON");
  std::ifstream rj(rpath != nullptr ? rpath : "bench/nlp/solve_bench_r.json");
  if (rj) {
    for (const auto& e : nlohmann::json::parse(rj)) {
      const std::string key = e["problem"].get<std::string>() + "," + e["method"].get<std::string>();
      rsecs[key] = e["secs"];
      rok[key] = e["ok"];
    }
  }
  // The solve with the program compiled once (as a procedure compiles once
  // per step and solves per group), and the compile on its own.
  // SOLVE_BENCH_CHECK: one untimed solve per cell, its code, counts and f
  // to the last digit (to compare two builds' iterates).
  const bool check = std::getenv("SOLVE_BENCH_CHECK") != nullptr;
  auto print_check = [](const std::string& prob, const char* tech, const Solve& s) {
    std::printf("%-13s %-7s %d %d/%d/%d/%d %.17g\n", prob.c_str(), tech, s.code, s.iters, s.nf, s.ng, s.nh, s.f);
  };
  if (!check)
  std::printf("%-13s %-7s %-11s %11s %11s %12s %8s %16s  %s\n", "problem", "ours", "R", "solve (us)", "compile",
              "R (us)", "R/solve", "it/nf/ng/nh", "f / rss");
  auto row = [&](const std::string& prob, const char* tech, const char* rmeth, double secs, double csecs,
                 const Solve& s, bool ok) {
    const std::string key = prob + "," + rmeth;
    const auto it = rsecs.find(key);
    const double r = it == rsecs.end() ? 0.0 : it->second;
    const std::string cnt = std::to_string(s.iters) + "/" + std::to_string(s.nf) + "/" + std::to_string(s.ng) + "/" +
                            std::to_string(s.nh);
    std::printf("%-13s %-7s %-11s %11.1f %11.1f %12.1f %8.1f %16s  %.10g%s%s\n", prob.c_str(), tech, rmeth, secs * 1e6,
                csecs * 1e6, r * 1e6, r > 0 ? r / secs : 0.0, cnt.c_str(), s.f, ok ? "" : "  (ours: not the optimum)",
                it != rsecs.end() && !rok[key] ? "  (R: not the optimum)" : "");
    std::fflush(stdout);
  };
  struct Rt {
    int tech;
    const char* name;
    const char* r;
  };
  const Rt rosen[] = {{kNlpTrureg, "TRUREG", "nlminb_gh"}, {kNlpNewrap, "NEWRAP", "nlminb_gh"},
                      {kNlpNrridg, "NRRIDG", "nlminb_gh"}, {kNlpDbldog, "DBLDOG", "nlminb_g"},
                      {kNlpQuanew, "QUANEW", "optim_BFGS"}, {kNlpCongra, "CONGRA", "optim_CG"},
                      {kNlpNmsimp, "NMSIMP", "optim_NM"}};
  for (int n : {2, 10, 100}) {
    if (std::getenv("SOLVE_BENCH_NIST_ONLY") != nullptr) break;
    if (const char* only = std::getenv("SOLVE_BENCH_N"); only != nullptr && std::atoi(only) != n) continue;
    const auto names = rosen_names(n);
    const std::string text = rosen_text(n);
    std::unique_ptr<Program> p1, p2;
    const char* reps = std::getenv("SOLVE_BENCH_REPS");
    auto compile = [&](std::unique_ptr<Program>& p, int order) {
      auto make = [&] { p = std::make_unique<Program>(text, "f", names, std::vector<std::string>{}, order); };
      if (reps == nullptr && !check) return best_time(make);
      make();
      return 0.0;
    };
    const double c1 = compile(p1, 1), c2 = compile(p2, 2);
    for (const Rt& t : rosen) {
      if (const char* only = std::getenv("SOLVE_BENCH_TECH"); only != nullptr && std::string(only) != t.name) continue;
      const bool newton = t.tech == kNlpTrureg || t.tech == kNlpNewrap || t.tech == kNlpNrridg;
      Solve s;
      if (reps != nullptr) {
        // Untimed repeats for a profiler.
        for (int k = std::atoi(reps); k > 0; --k) s = rosen_solve(t.tech, n, *p1, newton ? p2.get() : nullptr);
        continue;
      }
      if (check) {
        s = rosen_solve(t.tech, n, *p1, newton ? p2.get() : nullptr);
        print_check("Rosenbrock" + std::to_string(n), t.name, s);
        continue;
      }
      const double secs = best_time([&] { s = rosen_solve(t.tech, n, *p1, newton ? p2.get() : nullptr); });
      row("Rosenbrock" + std::to_string(n), t.name, t.r, secs, newton ? c1 + c2 : c1, s, s.f < 1e-6);
    }
  }
  const Rt lsq[] = {{kNlpGaunew, "GAUNEW", "nls"}, {kNlpLevmar, "LEVMAR", "nlsLM"}, {kNlpHyquan, "HYQUAN", "nls"}};
  if (std::getenv("SOLVE_BENCH_ROSEN_ONLY") != nullptr) return 0;
  for (const char* name : {"Misra1a", "Chwirut2", "DanWood", "BoxBOD", "Eckerle4", "Rat43", "MGH09", "Thurber",
                           "Lanczos3", "Kirby2"}) {
    if (const char* only = std::getenv("SOLVE_BENCH_ONLY"); only != nullptr && std::string(only) != name) continue;
    const Nist d = read_nist(name);
    std::unique_ptr<Program> prog;
    const double c = std::getenv("SOLVE_BENCH_REPS") != nullptr || check ? (prog = nist_program(d), 0.0)
                                                                 : best_time([&] { prog = nist_program(d); });
    for (const Rt& t : lsq) {
      if (const char* only = std::getenv("SOLVE_BENCH_TECH"); only != nullptr && std::string(only) != t.name) continue;
      Solve s;
      if (const char* reps = std::getenv("SOLVE_BENCH_REPS"); reps != nullptr) {
        // Untimed repeats for a profiler.
        for (int k = std::atoi(reps); k > 0; --k) s = nist_solve(t.tech, d, *prog);
        continue;
      }
      if (check) {
        s = nist_solve(t.tech, d, *prog);
        print_check(name, t.name, s);
        continue;
      }
      const double secs = best_time([&] { s = nist_solve(t.tech, d, *prog); });
      row(name, t.name, t.r, secs, c, s, std::fabs(s.f - d.rss) <= 1e-6 * d.rss);
    }
  }
  return 0;
}
