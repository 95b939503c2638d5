// The derivatives of the estimation: the Jacobian of the implied moments,
// the gradient and the crossproduct Jacobian the optimizer steps with, the
// Hessian of the report, and the Jacobian of the nonlinear constraints'
// finite differences.
//
// The Jacobian is analytic: every element of a model matrix changes one
// matrix of a term by a rank-one matrix (for an inverse form -F e_i e_j' F),
// so its derivative is a rank-two update of the term's F P F'. An element of
// a parameter the programming statements compute passes its derivative to
// the parameters the statements read, weighted by the statements'
// derivatives (compiled, or with FDCODE by forward differences of the
// statements). With HESSALG=5 and 6 the Jacobian is taken by forward
// differences of the implied moments instead.
//
// Where the rows are kept depends on the derivative mode of the stage:
// 1 and 5 hold every row in the stage's Jacobian block; 2 writes one partial
// row per matrix and parameter to a utility file and sums them per
// parameter into a second one; 3 and 6 write one row per parameter (the
// weighted rows of WLS and DWLS to a file of their own); 4 keeps two rows
// and rebuilds each as often as the crossproduct needs it, writing the
// crossproduct's values; 11 and 12 hold only the moments of the Jacobian
// pattern. The crossproduct is tr(W D_k W D_l) for ULS, GLS and ML (W the
// identity, S^-1 or Sigma^-1) and 2 D_k' V^-1 D_l for WLS and DWLS, V^-1
// = (L L')^-1 or the diagonal weights: the expected second derivatives of
// the fit function, whose first derivatives are dF/dSigma times D_k.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "numeric/zreltol.h"
#include "nlp/znlp.h"
#include "semra/cosbase.h"
#include "semra/cosconst.h"
#include "semra/cosjac.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

inline size_t pk(int i, int j) { return static_cast<size_t>(i) * static_cast<size_t>(i + 1) / 2 + static_cast<size_t>(j); }
inline size_t at(int i, int j, int c) { return static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j); }

constexpr double kTinyNormal = 2.225073858507202e-308;

// The row i of packed moment m = i(i+1)/2 + j.
int moment_row(int m) {
  int i = static_cast<int>((std::sqrt(8.0 * m + 1) - 1) / 2);
  while (static_cast<int64_t>(i + 1) * (i + 2) / 2 <= m) ++i;
  while (static_cast<int64_t>(i) * (i + 1) / 2 > m) --i;
  return i;
}
constexpr double kFdStep = 1.053671212772351e-08;  // relative step of the moments' differences
constexpr double kRounding = 1.110223024625157e-16;

// ---- the element derivatives ---------------------------------------------------

// One rank-one change c x y' of a slot's matrix.
struct RankOne {
  double c;
  std::vector<double> x, y;
};

// The rank-one changes of slot m's matrix (dense f, as cosunpa gives it)
// when cell (i, j) moves by 1, and with `mirror` cell (j, i) with it.
void cell_changes(const SemraModel& md, int m, int i, int j, bool mirror, const std::vector<double>& f,
                  std::vector<RankOne>& out) {
  out.clear();
  const size_t u = static_cast<size_t>(m);
  const int r = md.mat_rows[u], c = md.mat_cols[u], t = md.mat_type[u], kind = inv_kind(md, u);
  if (i < 0 || j < 0 || i >= r || j >= c) return;
  const bool beta = t == kTypeBeta || t == kTypeEqsBeta;
  double sign = beta ? -1 : 1;
  std::pair<int, int> cells[2] = {{i, j}, {j, i}};
  const int n_cells = mirror && i != j && j < r && i < c ? 2 : 1;
  for (int k = 0; k < n_cells; ++k) {
    const auto [a, b] = cells[k];
    RankOne o;
    if (kind == kInvNone) {
      o.c = sign;
      o.x.assign(static_cast<size_t>(r), 0.0);
      o.y.assign(static_cast<size_t>(c), 0.0);
      o.x[static_cast<size_t>(a)] = 1;
      o.y[static_cast<size_t>(b)] = 1;
    } else {
      // F = arg^-1 with arg = X, or I - X for the complement of a matrix
      // that is not of a beta type: dF = -F darg F.
      const double s = kind == kInvIMinus && !beta ? -sign : sign;
      o.c = -s;
      o.x.resize(static_cast<size_t>(r));
      o.y.resize(static_cast<size_t>(c));
      for (int l = 0; l < r; ++l) o.x[static_cast<size_t>(l)] = f[at(l, a, c)];
      for (int l = 0; l < c; ++l) o.y[static_cast<size_t>(l)] = f[at(b, l, c)];
    }
    out.push_back(std::move(o));
  }
}

// y (rows) = M (rows x cols) x, or with trans, y (cols) = M' x.
// The zero entries of x are skipped: most changes are unit vectors.
std::vector<double> times(const std::vector<double>& m, int rows, int cols, const std::vector<double>& x, bool trans) {
  std::vector<double> y(static_cast<size_t>(trans ? cols : rows), 0.0);
  if (trans) {
    for (int i = 0; i < rows; ++i) {
      const double xi = x[static_cast<size_t>(i)];
      if (xi == 0) continue;
      for (int j = 0; j < cols; ++j) y[static_cast<size_t>(j)] += m[at(i, j, cols)] * xi;
    }
  } else {
    for (int j = 0; j < cols; ++j) {
      const double xj = x[static_cast<size_t>(j)];
      if (xj == 0) continue;
      for (int i = 0; i < rows; ++i) y[static_cast<size_t>(i)] += m[at(i, j, cols)] * xj;
    }
  }
  return y;
}

std::vector<double> identity(int n) {
  std::vector<double> out(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) out[at(i, i, n)] = 1;
  return out;
}

// The matrices of a term and the products its derivatives are formed from:
// prefix products L[s] = F_a ... F_(a+s-1), suffix products R[s] =
// F_(a+s+1) ... F_(c-1), A = F_a ... F_(c-1) and A P, A P'.
struct TermProducts {
  int a = 0, c = 0, k = 0, rows = 0, qc = 0;
  std::vector<std::vector<double>> f, L, R;
  std::vector<int> fr, fc;
  std::vector<double> A, AP, APt;
};

bool term_products(SemraRun& run, int t, TermProducts& tp) {
  const SemraModel& md = run.model;
  tp.a = md.term_start[static_cast<size_t>(t - 1)];
  tp.c = md.term_start[static_cast<size_t>(t)] - 1;
  tp.k = tp.c - tp.a + 1;
  const size_t k = static_cast<size_t>(tp.k);
  tp.f.assign(k, {});
  tp.fr.assign(k, 0);
  tp.fc.assign(k, 0);
  for (size_t s = 0; s < k; ++s)
    if (!cosunpa(run, tp.a + static_cast<int>(s), tp.f[s], &tp.fr[s], &tp.fc[s])) return false;
  tp.rows = std::min(run.n, tp.fr[0]);
  if (tp.k == 1) return true;
  tp.L.assign(k, {});
  tp.R.assign(k, {});
  tp.L[0] = identity(tp.fr[0]);
  for (size_t s = 1; s < k; ++s) tp.L[s] = dense_product(tp.L[s - 1], tp.f[s - 1], tp.fr[0], tp.fr[s - 1], tp.fc[s - 1]);
  tp.qc = tp.fr[k - 1];
  tp.R[k - 2] = identity(tp.qc);
  for (int s = tp.k - 3; s >= 0; --s) {
    const size_t u = static_cast<size_t>(s);
    tp.R[u] = dense_product(tp.f[u + 1], tp.R[u + 1], tp.fr[u + 1], tp.fc[u + 1], tp.qc);
  }
  tp.A = tp.L[k - 1];
  const std::vector<double>& P = tp.f[k - 1];
  tp.AP = dense_product(tp.A, P, tp.fr[0], tp.qc, tp.qc);
  std::vector<double> Pt(P.size());
  for (int i = 0; i < tp.qc; ++i)
    for (int j = 0; j < tp.qc; ++j) Pt[at(j, i, tp.qc)] = P[at(i, j, tp.qc)];
  tp.APt = dense_product(tp.A, Pt, tp.fr[0], tp.qc, tp.qc);
  return true;
}

// The derivative of the packed implied moments with respect to a cell:
// d(i, j) = coef (u_i a_j + b_i v_j) for i >= j, i < rows (b empty: coef
// u_i a_j).
struct CellDeriv {
  int rows = 0;
  double coef = 0;
  std::vector<double> u, a, b, v;
};

// The derivatives of cell (r, c) of slot s of the term (its mirror with it).
void cell_derivs(const SemraModel& md, const TermProducts& tp, int s, int r, int c, bool mirror,
                 std::vector<CellDeriv>& out) {
  std::vector<RankOne> changes;
  const size_t u = static_cast<size_t>(s);
  cell_changes(md, tp.a + s, r, c, mirror, tp.f[u], changes);
  for (RankOne& o : changes) {
    CellDeriv d;
    d.rows = tp.rows;
    d.coef = o.c;
    if (tp.k == 1) {
      d.u = std::move(o.x);
      d.a = std::move(o.y);
    } else if (s == tp.k - 1) {
      d.u = times(tp.A, tp.fr[0], tp.qc, o.x, false);
      d.a = times(tp.A, tp.fr[0], tp.qc, o.y, false);
    } else {
      // dA = u v': dSigma = u (A P' v)' + (A P v) u'.
      d.u = times(tp.L[u], tp.fr[0], tp.fr[u], o.x, false);
      const std::vector<double> v = times(tp.R[u], tp.fc[u], tp.qc, o.y, true);
      d.a = times(tp.APt, tp.fr[0], tp.qc, v, false);
      d.b = times(tp.AP, tp.fr[0], tp.qc, v, false);
      d.v = d.u;
    }
    out.push_back(std::move(d));
  }
}

// row += scale d (packed). Under NODIAG (nodiag true) the fit takes the
// diagonal moments from the data, so no parameter changes them: their
// derivatives are 0.
void add_deriv(const CellDeriv& d, double scale, double* row, bool nodiag) {
  const double s = scale * d.coef;
  for (int i = 0; i < d.rows; ++i) {
    const double ui = d.u[static_cast<size_t>(i)], bi = d.b.empty() ? 0.0 : d.b[static_cast<size_t>(i)];
    if (ui == 0 && bi == 0) continue;
    double* r = row + pk(i, 0);
    const int end = nodiag ? i : i + 1;
    if (d.b.empty()) {
      for (int j = 0; j < end; ++j) r[j] += s * ui * d.a[static_cast<size_t>(j)];
    } else {
      for (int j = 0; j < end; ++j) r[j] += s * (ui * d.a[static_cast<size_t>(j)] + bi * d.v[static_cast<size_t>(j)]);
    }
  }
}

// The value of d at moment (i, j) (0 on the diagonal under NODIAG).
double deriv_at(const CellDeriv& d, int i, int j, bool nodiag) {
  if (i >= d.rows || (nodiag && i == j)) return 0;
  double x = d.u[static_cast<size_t>(i)] * d.a[static_cast<size_t>(j)];
  if (!d.b.empty()) x += d.b[static_cast<size_t>(i)] * d.v[static_cast<size_t>(j)];
  return d.coef * x;
}

// ---- the derivatives of the computed parameters ----------------------------------

// Whether the statements' derivatives of the computed parameters exist:
// made by the compiler, or none needed (the statements read no parameter).
bool derivatives_known(const SemraRun& run) {
  const CmpDeriv& d = run.dep_deriv;
  if (run.prog_indep_list.count == 0) return true;
  return d.kind != 0 && (d.n_outputs == 0 || (d.expr_index != nullptr && d.var_index != nullptr));
}

// The derivatives of the dependent parameters with respect to the
// independent ones (n_dep_par rows of n_par_model), from the derivative code
// of the programming statements run at the current values; false when the
// statements have none or fail.
bool dependent_derivatives(SemraRun& run, std::vector<double>& dd) {
  const SemraModel& md = run.model;
  const CmpDeriv& d = run.dep_deriv;
  const int np = md.n_par_model;
  if (!derivatives_known(run)) return false;
  run.toobig_value = 0;
  cmpexi(1, 0, 0, run.compiler);
  int32_t err = 0, miss = 0;
  const int code = cmprun(0, 0, 0, 1, 1, 1, 1, 0, &err, &miss, run.compiler);
  if (code >= kCmpRunStop || err != 0 || run.toobig_value != 0) return false;
  dd.assign(static_cast<size_t>(md.n_dep_par) * static_cast<size_t>(np), 0.0);
  for (int e = 0; e < d.n_outputs; ++e) {
    const int dep = d.expr_index[e], var = d.var_index[e];
    if (dep < 0 || dep >= static_cast<int>(md.dep_par_idx.size()) || var < 0 ||
        var >= static_cast<int>(md.prog_indep_idx.size()))
      continue;
    const int row = -md.dep_par_idx[static_cast<size_t>(dep)] - 1 - np;
    const int col = md.prog_indep_idx[static_cast<size_t>(var)] - 1;
    const double v = d.outputs.items[e] != nullptr && d.outputs.items[e]->value != nullptr ? *d.outputs.items[e]->value
                                                                                           : missing();
    if (is_missing(v)) return false;
    if (row < 0 || row >= md.n_dep_par || col < 0 || col >= np) continue;
    dd[static_cast<size_t>(row) * static_cast<size_t>(np) + static_cast<size_t>(col)] = v;
  }
  return true;
}

// With FDCODE: the derivatives of the dependent parameters by forward
// differences of the programming statements, with respect to the
// independent parameters the statements use (the others stay 0), at the
// values in run.xvec; false when the statements cannot be run even with the
// smallest step.
bool cosfdcj(SemraRun& run, std::vector<double>& dd) {
  const SemraModel& md = run.model;
  const int np = md.n_par_model, nd = md.n_dep_par;
  dd.assign(static_cast<size_t>(nd) * static_cast<size_t>(np), 0.0);
  if (!run.prog_stmts || nd == 0) return true;
  NlpProblem* p = run.nlp;
  const double saved_phase = p != nullptr ? p->phase : 0, saved_f = p != nullptr ? p->f : 0;
  if (p != nullptr) p->phase = kNlpPhaseFdConJac;
  std::vector<double> x(run.xvec.begin(), run.xvec.begin() + np);
  bool ok = cosresv(run, x.data(), nullptr) == 0;
  const std::vector<double> dep_save(run.xvec.begin() + np, run.xvec.begin() + np + nd);
  const double eta = fd_eta(p != nullptr ? p->fdigits : missing());
  for (size_t q = 0; ok && q < md.prog_indep_idx.size(); ++q) {
    const int i = md.prog_indep_idx[q] - 1;
    if (i < 0 || i >= np) continue;
    const double xi = x[static_cast<size_t>(i)];
    const double h = fd_forward_step(xi, parameter_size(run, i, xi), eta, [&](double step) {
      x[static_cast<size_t>(i)] = xi + step;
      const bool good = cosresv(run, x.data(), nullptr) == 0;
      x[static_cast<size_t>(i)] = xi;
      return good;
    });
    if (h == 0) {
      ok = false;
      break;
    }
    for (int d = 0; d < nd; ++d)
      dd[static_cast<size_t>(d) * static_cast<size_t>(np) + static_cast<size_t>(i)] =
          (run.xvec[static_cast<size_t>(np + d)] - dep_save[static_cast<size_t>(d)]) / h;
  }
  std::copy(x.begin(), x.end(), run.xvec.begin());
  std::copy(dep_save.begin(), dep_save.end(), run.xvec.begin() + np);
  if (p != nullptr) p->phase = saved_phase, p->f = saved_f;
  return ok;
}

// ---- the utility files of the rows ---------------------------------------------------

[[noreturn]] void file_failed(int rc) {
  xprrlog(0, rc);
  xexit(kExitUtilIo, 0);
}
void file_seek(void* f, double position) {
  if (const int rc = xcpntd(f, position); rc != 0) file_failed(rc);
}
void file_write(void* f, const double* v, size_t n) {
  if (const int rc = xcwrite(f, v, static_cast<int>(8 * n)); rc != 0) file_failed(rc);
}
void file_read(void* f, double* v, size_t n) {
  if (const int rc = xcread(f, v, static_cast<int>(8 * n)); rc != 0) file_failed(rc);
}

// ---- the Jacobian ---------------------------------------------------------------------

class Jacobian {
 public:
  explicit Jacobian(SemraRun& run)
      : run_(run), md_(run.model), np_(run.model.n_par_model), nodiag_(run.nodiag != 0) {}

  // The element derivatives at the current model: 0, -1 when the
  // derivatives of the computed parameters fail, 1 when a matrix cannot be
  // formed.
  int prepare();
  // Row k (q values), cleared first.
  void row(int k, double* out) const;
  // The rows of every parameter one after another.
  void rows(double* out) const;
  // The partial rows, one per matrix slot and parameter, handed to emit.
  template <class Emit>
  void partial_rows(double* buf, Emit&& emit) const;
  // The values of the pattern's moments (run.fit's pattern), cleared first.
  void sparse(double* values) const;
  // g = dF/dSigma times the Jacobian.
  void gradient(const double* dfds, double* g) const;

 private:
  struct Piece {
    int slot;
    std::vector<std::pair<int, double>> targets;  // parameter (0-based) and factor
    CellDeriv d;
  };
  SemraRun& run_;
  SemraModel& md_;
  int np_;
  bool nodiag_;  // the diagonal moments are the data's: no derivatives
  std::vector<Piece> pieces_;
  std::vector<std::vector<size_t>> of_par_;  // the pieces of each parameter
};

int Jacobian::prepare() {
  const int nd = md_.n_dep_par;
  std::vector<double> dd;
  if (nd > 0) {
    // The statements' compiled derivatives, else (FDCODE, or none could be
    // made) their forward differences.
    const bool ok = !run_.fdcode && derivatives_known(run_) ? dependent_derivatives(run_, dd) : cosfdcj(run_, dd);
    if (!ok) return -1;
  }
  pieces_.clear();
  of_par_.assign(static_cast<size_t>(np_), {});
  TermProducts tp;
  for (int t = 1; t <= md_.n_term; ++t) {
    bool any = false;
    for (int m = md_.term_start[static_cast<size_t>(t - 1)]; m < md_.term_start[static_cast<size_t>(t)] && !any; ++m)
      for (int e = md_.mat_elem_first[static_cast<size_t>(m)];
           e < md_.mat_elem_first[static_cast<size_t>(m)] + md_.mat_elem_count[static_cast<size_t>(m)] && !any; ++e)
        any = md_.elem_par[static_cast<size_t>(e)] != 0;
    if (!any) continue;
    if (!term_products(run_, t, tp)) return 1;
    for (int s = 0; s < tp.k; ++s) {
      const int m = tp.a + s;
      const size_t um = static_cast<size_t>(m);
      const int type = md_.mat_type[um];
      for (int e = md_.mat_elem_first[um]; e < md_.mat_elem_first[um] + md_.mat_elem_count[um]; ++e) {
        const int p = md_.elem_par[static_cast<size_t>(e)];
        std::vector<std::pair<int, double>> targets;
        if (p > 0 && p <= np_) {
          targets.emplace_back(p - 1, 1.0);
        } else if (p < 0) {
          const int j = -p - 1 - np_;
          if (j >= 0 && j < nd)
            for (int k = 0; k < np_; ++k) {
              const double c = dd[static_cast<size_t>(j) * static_cast<size_t>(np_) + static_cast<size_t>(k)];
              if (c != 0) targets.emplace_back(k, c);
            }
        }
        if (targets.empty()) continue;
        std::vector<CellDeriv> ds;
        cell_derivs(md_, tp, s, md_.elem_row[static_cast<size_t>(e)], md_.elem_col[static_cast<size_t>(e)],
                    type == kTypePosDef || type == kTypeSymmetric, ds);
        for (CellDeriv& d : ds) {
          for (const auto& tg : targets) of_par_[static_cast<size_t>(tg.first)].push_back(pieces_.size());
          pieces_.push_back(Piece{m, targets, std::move(d)});
        }
      }
    }
  }
  return 0;
}

void Jacobian::row(int k, double* out) const {
  std::fill(out, out + run_.n_moments, 0.0);
  for (size_t i : of_par_[static_cast<size_t>(k)])
    for (const auto& tg : pieces_[i].targets)
      if (tg.first == k) add_deriv(pieces_[i].d, tg.second, out, nodiag_);
}

void Jacobian::rows(double* out) const {
  const size_t q = static_cast<size_t>(run_.n_moments);
  std::fill(out, out + q * static_cast<size_t>(np_), 0.0);
  for (const Piece& pc : pieces_)
    for (const auto& tg : pc.targets) add_deriv(pc.d, tg.second, out + static_cast<size_t>(tg.first) * q, nodiag_);
}

template <class Emit>
void Jacobian::partial_rows(double* buf, Emit&& emit) const {
  for (size_t from = 0; from < pieces_.size();) {
    size_t to = from;
    while (to < pieces_.size() && pieces_[to].slot == pieces_[from].slot) ++to;
    // The parameters of the slot in the order their elements come.
    std::vector<int> order;
    for (size_t i = from; i < to; ++i)
      for (const auto& tg : pieces_[i].targets)
        if (std::find(order.begin(), order.end(), tg.first) == order.end()) order.push_back(tg.first);
    for (int k : order) {
      std::fill(buf, buf + run_.n_moments, 0.0);
      for (size_t i = from; i < to; ++i)
        for (const auto& tg : pieces_[i].targets)
          if (tg.first == k) add_deriv(pieces_[i].d, tg.second, buf, nodiag_);
      emit(k, buf);
    }
    from = to;
  }
}

void Jacobian::sparse(double* values) const {
  const FitState& fs = run_.fit;
  const bool rows = fs.sp_row != nullptr && fs.sp_col != nullptr;
  std::fill(values, values + fs.pattern_moment.size(), 0.0);
  for (const Piece& pc : pieces_)
    for (const auto& tg : pc.targets) {
      const int32_t from = tg.first == 0 ? 0 : fs.pattern_end[static_cast<size_t>(tg.first - 1)];
      for (int32_t e = from; e < fs.pattern_end[static_cast<size_t>(tg.first)]; ++e) {
        const int m = fs.pattern_moment[static_cast<size_t>(e)];
        const int i = rows ? fs.sp_row[e] : moment_row(m);
        const int j = rows ? fs.sp_col[e] : m - i * (i + 1) / 2;
        values[e] += tg.second * deriv_at(pc.d, i, j, nodiag_);
      }
    }
}

void Jacobian::gradient(const double* dfds, double* g) const {
  std::fill(g, g + np_, 0.0);
  for (const Piece& pc : pieces_) {
    const CellDeriv& d = pc.d;
    double s = 0;
    for (int i = 0; i < d.rows; ++i) {
      const double ui = d.u[static_cast<size_t>(i)], bi = d.b.empty() ? 0.0 : d.b[static_cast<size_t>(i)];
      if (ui == 0 && bi == 0) continue;
      const double* w = dfds + pk(i, 0);
      const int end = nodiag_ ? i : i + 1;
      for (int j = 0; j < end; ++j) {
        double x = ui * d.a[static_cast<size_t>(j)];
        if (!d.b.empty()) x += bi * d.v[static_cast<size_t>(j)];
        s += w[j] * x;
      }
    }
    s *= d.coef;
    for (const auto& tg : pc.targets) g[tg.first] += tg.second * s;
  }
}

// ---- the moments' differences -------------------------------------------------------

// The rows of the forward differences of the implied moments at the point
// of the last evaluation (whose moments are the reference), handed to emit
// one parameter at a time; false when the moments cannot be formed at a
// moved point (the model is brought back to the point).
template <class Emit>
bool difference_rows(SemraRun& run, Emit&& emit) {
  const int np = run.model.n_par_model, n = run.n;
  const size_t q = static_cast<size_t>(run.n_moments);
  const std::vector<double> ref = run.fit.sigma;
  std::vector<double> moved, row(q);
  auto evaluate = [&]() {
    if (!cosimpl(run, moved)) return false;
    // Without the diagonal the moments there are the sample's.
    if (run.nodiag)
      for (int i = 0; i < n; ++i) moved[pk(i, i)] = run.raw_moments[pk(i, i)];
    return true;
  };
  for (int k = 0; k < np; ++k) {
    double& x = run.xvec[static_cast<size_t>(k)];
    const double x0 = x, h = kFdStep * parameter_size(run, k, x0);
    x = x0 + h;
    const bool ok = evaluate();
    x = x0;
    if (!ok) {
      if (!evaluate()) xexit(kExitInternal, 0);
      return false;
    }
    for (size_t m = 0; m < q; ++m) row[m] = (moved[m] - ref[m]) / h;
    emit(k, row.data());
  }
  // The elements back at the point.
  return evaluate();
}

// ---- the crossproduct ----------------------------------------------------------------

// The crossproduct of the rows in the way of the method: W D W of a row
// for the trace forms, the row weighted by L^-1 or the weights for WLS and
// DWLS.
class Crossproduct {
 public:
  explicit Crossproduct(SemraRun& run)
      : run_(run), n_(run.n), q_(static_cast<size_t>(run.n_moments)), method_(run.method_in_use) {
    trace_ = method_ != kMethodWls && method_ != kMethodDwls;
    if (method_ == kMethodMl)
      w_ = run.fit.sigma_inv.data();
    else if (method_ == kMethodGls)
      w_ = run.weights;
  }
  bool trace() const { return trace_; }
  // Weights a row in place (WLS, DWLS).
  void weigh(double* row) const {
    if (method_ == kMethodWls)
      cosfsub(static_cast<int>(q_), 1, 0.0, run_.weights, row);
    else if (method_ == kMethodDwls)
      for (size_t m = 0; m < q_; ++m) row[m] *= run_.weights[m];
  }
  // The form of row k that the other rows meet: W D_k W (trace forms) or
  // the weighted row itself.
  void outer(const double* row, double* out) {
    if (!trace_ || w_ == nullptr) {
      std::copy(row, row + q_, out);
      return;
    }
    const size_t n = static_cast<size_t>(n_);
    t_.assign(n * n, 0.0);
    auto W = [&](int i, int j) { return w_[i >= j ? pk(i, j) : pk(j, i)]; };
    for (int i = 0; i < n_; ++i)
      for (int m = 0; m < n_; ++m) {
        const double d = row[m >= i ? pk(m, i) : pk(i, m)];
        if (d == 0) continue;
        for (int j = 0; j < n_; ++j) t_[at(j, i, n_)] += W(j, m) * d;
      }
    for (int i = 0; i < n_; ++i)
      for (int l = 0; l <= i; ++l) {
        double s = 0;
        for (int j = 0; j < n_; ++j) s += t_[at(i, j, n_)] * W(j, l);
        out[pk(i, l)] = s;
      }
  }
  // The crossproduct value of a (weighted) row with the outer form of
  // another.
  double value(const double* row, const double* outer) const {
    if (trace_) return cosinnc(n_, row, outer);
    double s = 0;
    for (size_t m = 0; m < q_; ++m) s += row[m] * outer[m];
    return 2 * s;
  }

 private:
  SemraRun& run_;
  int n_;
  size_t q_;
  int method_;
  bool trace_ = true;
  const double* w_ = nullptr;
  std::vector<double> t_;
};

double plain_dot(const double* a, const double* b, size_t n) {
  double s = 0;
  for (size_t m = 0; m < n; ++m) s += a[m] * b[m];
  return s;
}

// Work storage of the crossproduct: the stage's Jacobian block and its two
// row areas when the memory plan made them, else storage of its own.
struct RowStore {
  std::vector<double> own_block, own_a, own_b;
  double* block = nullptr;
  double* a = nullptr;
  double* b = nullptr;
  RowStore(SemraRun& run, size_t block_len) {
    const size_t q = static_cast<size_t>(run.n_moments);
    const FitState& fs = run.fit;
    if (fs.jac_block != nullptr && static_cast<size_t>(fs.jac_block_len) >= block_len) {
      block = fs.jac_block;
    } else {
      own_block.assign(std::max<size_t>(block_len, 1), 0.0);
      block = own_block.data();
    }
    if (fs.work_a != nullptr && fs.work_b != nullptr && static_cast<size_t>(fs.work_len) >= q) {
      a = fs.work_a, b = fs.work_b;
    } else {
      own_a.assign(q, 0.0), own_b.assign(q, 0.0);
      a = own_a.data(), b = own_b.data();
    }
  }
};

// The crossproduct of rows written one per parameter (tags) to a file:
// row r holds the derivatives of parameter tags[r].
void file_crossproduct(SemraRun& run, Crossproduct& cp, void* file, const std::vector<int>& tags, RowStore& st,
                       double* c) {
  const size_t q = static_cast<size_t>(run.n_moments);
  const double bytes = 8.0 * static_cast<double>(q);
  for (size_t a = 0; a < tags.size(); ++a) {
    file_seek(file, bytes * static_cast<double>(a));
    file_read(file, st.a, q);
    cp.outer(st.a, st.block);
    file_seek(file, 0);
    for (size_t b = 0; b <= a; ++b) {
      file_read(file, st.b, q);
      const int pa = tags[a], pb = tags[b];
      c[pk(std::max(pa, pb), std::min(pa, pb))] = cp.value(st.b, st.block);
    }
  }
}

// The rows of the mode into the gradient and the crossproduct: 0, or the
// failure of the Jacobian.
int crossproduct(SemraRun& run, NlpProblem& p) {
  const SemraModel& md = run.model;
  const int np = md.n_par_model, mode = run.fit.deriv_mode;
  const size_t q = static_cast<size_t>(run.n_moments), unp = static_cast<size_t>(np);
  const double* dfds = run.fit.dfds.data();
  double* c = p.hess;
  double* g = p.grad;
  Crossproduct cp(run);
  const bool in_memory = mode == 1 || mode == 5;
  RowStore st(run, in_memory ? std::max(unp * (unp + 1) / 2, unp * q) : std::max(unp * (unp + 1) / 2, q));
  Jacobian jac(run);
  if (mode != 5 && mode != 6) {
    if (const int r = jac.prepare(); r != 0) return r;
  }
  std::fill(c, c + unp * (unp + 1) / 2, 0.0);
  void* jac_file = run.uf_work3;
  void* weighted_file = run.uf_work4;
  void* part_file = run.uf_work5;
  switch (mode) {
    case 1:
    case 5: {
      // Every row in the block: the gradient, the weights, then each row's
      // outer form against the rows before it.
      double* rows = st.block;
      if (mode == 1) {
        jac.rows(rows);
      } else if (!difference_rows(run, [&](int k, const double* row) { std::copy(row, row + q, rows + static_cast<size_t>(k) * q); })) {
        return 1;
      }
      std::vector<double> outer(q);
      for (int k = 0; k < np; ++k) {
        double* rk = rows + static_cast<size_t>(k) * q;
        g[k] = plain_dot(rk, dfds, q);
        cp.weigh(rk);
      }
      for (int k = 0; k < np; ++k) {
        cp.outer(rows + static_cast<size_t>(k) * q, outer.data());
        for (int l = 0; l <= k; ++l) c[pk(k, l)] = cp.value(rows + static_cast<size_t>(l) * q, outer.data());
      }
      break;
    }
    case 2: {
      // Partial rows (one per matrix and parameter) to their file, summed
      // per parameter into the file of rows.
      std::vector<int> part_tags;
      file_seek(part_file, 0);
      jac.partial_rows(st.block, [&](int k, const double* row) {
        part_tags.push_back(k);
        file_write(part_file, row, q);
      });
      std::vector<int> tags;
      file_seek(jac_file, 0);
      std::fill(g, g + np, 0.0);
      const double bytes = 8.0 * static_cast<double>(q);
      for (size_t r = 0; r < part_tags.size(); ++r) {
        const int k = part_tags[r];
        if (std::find(tags.begin(), tags.end(), k) != tags.end()) continue;
        file_seek(part_file, bytes * static_cast<double>(r));
        file_read(part_file, st.a, q);
        for (size_t s = r + 1; s < part_tags.size(); ++s) {
          if (part_tags[s] != k) continue;
          file_seek(part_file, bytes * static_cast<double>(s));
          file_read(part_file, st.b, q);
          for (size_t m = 0; m < q; ++m) st.a[m] += st.b[m];
        }
        g[k] = plain_dot(st.a, dfds, q);
        cp.weigh(st.a);
        tags.push_back(k);
        file_write(jac_file, st.a, q);
      }
      file_crossproduct(run, cp, jac_file, tags, st, c);
      break;
    }
    case 3:
    case 6: {
      // One row per parameter: the rows to their file, the weighted rows of
      // WLS and DWLS to theirs; the crossproduct from the weighted ones.
      const bool weighted = !cp.trace();
      void* file = weighted && mode == 3 ? weighted_file : jac_file;
      file_seek(jac_file, 0);
      if (weighted) file_seek(weighted_file, 0);
      auto take = [&](int k, const double* row) {
        std::copy(row, row + q, st.a);
        g[k] = plain_dot(st.a, dfds, q);
        if (mode == 3) file_write(jac_file, st.a, q);
        cp.weigh(st.a);
        if (mode == 6 || weighted) file_write(file, st.a, q);
      };
      if (mode == 3) {
        for (int k = 0; k < np; ++k) {
          jac.row(k, st.b);
          take(k, st.b);
        }
      } else if (!difference_rows(run, take)) {
        return 1;
      }
      std::vector<int> tags(unp);
      for (int k = 0; k < np; ++k) tags[static_cast<size_t>(k)] = k;
      file_crossproduct(run, cp, file, tags, st, c);
      break;
    }
    case 4: {
      // Two rows at a time: row i against every later row, rebuilt each
      // time; the values go to the file, then into the crossproduct.
      file_seek(jac_file, 0);
      for (int i = 0; i < np; ++i) {
        jac.row(i, st.a);
        g[i] = plain_dot(st.a, dfds, q);
        cp.weigh(st.a);
        cp.outer(st.a, st.block);
        double v = cp.value(st.a, st.block);
        file_write(jac_file, &v, 1);
        for (int j = i + 1; j < np; ++j) {
          jac.row(j, st.b);
          cp.weigh(st.b);
          v = cp.value(st.b, st.block);
          file_write(jac_file, &v, 1);
        }
      }
      file_seek(jac_file, 0);
      std::vector<double> values(unp);
      for (int i = 0; i < np; ++i) {
        file_read(jac_file, values.data(), static_cast<size_t>(np - i));
        for (int j = i; j < np; ++j) c[pk(j, i)] = values[static_cast<size_t>(j - i)];
      }
      break;
    }
    case 11:
    case 12: {
      // The pattern's values; each parameter's row is spread out only to be
      // met by the entries of the others.
      const FitState& fs = run.fit;
      const size_t nnz = fs.pattern_moment.size();
      std::vector<double> own;
      double* values = fs.sp_val != nullptr && static_cast<size_t>(fs.sp_nnz) >= nnz ? fs.sp_val : nullptr;
      if (values == nullptr) {
        own.assign(std::max<size_t>(nnz, 1), 0.0);
        values = own.data();
      }
      jac.sparse(values);
      auto from = [&](int k) { return k == 0 ? 0 : fs.pattern_end[static_cast<size_t>(k - 1)]; };
      auto spread = [&](int k, double* row) {
        std::fill(row, row + q, 0.0);
        for (int32_t e = from(k); e < fs.pattern_end[static_cast<size_t>(k)]; ++e)
          row[fs.pattern_moment[static_cast<size_t>(e)]] = values[e];
      };
      if (run.method_in_use == kMethodWls) {
        std::vector<int> tags(unp);
        file_seek(weighted_file, 0);
        for (int k = 0; k < np; ++k) {
          spread(k, st.a);
          g[k] = plain_dot(st.a, dfds, q);
          cp.weigh(st.a);
          file_write(weighted_file, st.a, q);
          tags[static_cast<size_t>(k)] = k;
        }
        file_crossproduct(run, cp, weighted_file, tags, st, c);
        break;
      }
      for (int k = 0; k < np; ++k) {
        spread(k, st.a);
        g[k] = plain_dot(st.a, dfds, q);
        cp.weigh(st.a);
        cp.outer(st.a, st.block);
        for (int l = 0; l <= k; ++l) {
          // The entries of parameter l meet the outer form of row k.
          double s = 0;
          for (int32_t e = from(l); e < fs.pattern_end[static_cast<size_t>(l)]; ++e) {
            const int m = fs.pattern_moment[static_cast<size_t>(e)];
            double v = values[e];
            if (!cp.trace()) {
              v *= run.weights[m];
              s += 2 * v * st.block[m];
              continue;
            }
            const int i = moment_row(m);
            s += (m == i * (i + 3) / 2 ? 1 : 2) * v * st.block[m];
          }
          c[pk(k, l)] = s;
        }
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

// ---- the step rule, the diagonal test -------------------------------------------------

double fd_eta(double digits) { return digits > 0 ? std::exp(-1.151292546497023 * digits) : 2.107342425544702e-08; }

int crossproduct_diagonal(int n, double* c) {
  double size = 0;
  for (int i = 0; i < n; ++i)
    if (std::isfinite(c[pk(i, i)])) size = std::max(size, std::fabs(c[pk(i, i)]));
  for (int i = 0; i < n; ++i) {
    double& d = c[pk(i, i)];
    if (d < -zreltol(kRounding, size)) return -3;
    if (d < kTinyNormal) d = 0;
  }
  return 0;
}

// ---- what the other steps read -----------------------------------------------------------

bool cell_derivatives(SemraRun& run, int m, const std::vector<std::pair<int, int>>& cells, std::vector<double>& out) {
  const SemraModel& md = run.model;
  const size_t q = static_cast<size_t>(run.n_moments);
  out.assign(cells.size() * q, 0.0);
  int term = 0;
  for (int t = 1; t <= md.n_term; ++t)
    if (m >= md.term_start[static_cast<size_t>(t - 1)] && m < md.term_start[static_cast<size_t>(t)]) term = t;
  TermProducts tp;
  if (term == 0 || !term_products(run, term, tp)) return false;
  const int type = md.mat_type[static_cast<size_t>(m)];
  // The central matrix is symmetric in Sigma: a cell moves with its mirror.
  const bool mirror = m == tp.c || type == kTypePosDef || type == kTypeSymmetric;
  std::vector<CellDeriv> ds;
  for (size_t x = 0; x < cells.size(); ++x) {
    ds.clear();
    cell_derivs(md, tp, m - tp.a, cells[x].first, cells[x].second, mirror, ds);
    for (const CellDeriv& d : ds) add_deriv(d, 1.0, out.data() + x * q, run.nodiag != 0);
  }
  return true;
}

double parameter_size(const SemraRun& run, int k, double x) {
  const std::vector<double>& u = run.parm_units;
  const size_t uk = static_cast<size_t>(k);
  double typical = 0;
  // The change of x_k that moves the moments by about their own size.
  if (uk < u.size()) typical = u[uk];
  if (!(typical > 0 && std::isfinite(typical))) typical = std::sqrt(moment_size(run));
  if (!(typical > 0 && std::isfinite(typical))) typical = 1;
  return std::fabs(x) + typical;
}

bool moment_jacobian(SemraRun& run) {
  const size_t q = static_cast<size_t>(run.n_moments), np = static_cast<size_t>(run.model.n_par_model);
  const int mode = run.fit.deriv_mode;
  std::vector<double>& jac = run.fit.jac;
  jac.assign(np * q, 0.0);
  if (mode == 5 || mode == 6)
    return difference_rows(run, [&](int k, const double* row) { std::copy(row, row + q, jac.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(k) * q)); });
  Jacobian j(run);
  if (j.prepare() != 0) return false;
  j.rows(jac.data());
  return true;
}

namespace {

// The least pivot of the unit-diagonal crossproduct, an inflation of at
// most 1e15: about the rounding of the crossproduct itself. (A variable
// 1e4 times the others' spread makes its loading's and its error
// variance's moments alike to 1e-13 and more; a smaller bound let the
// criterion pass 0.5% short of ULS's optimum there.)
constexpr double kPivotFloor = 1e-15;

// ULS's variance inflation of each parameter: the diagonal of the inverse
// of the objective's Gauss-Newton curvature (the count-weighted crossproduct
// of the moments' derivatives) scaled to a unit diagonal, 1 / (1 - R_k^2)
// for R_k the correlation of parameter k's moment changes with those of the
// others. A parameter whose moments are nearly those another one moves (a
// loading and the error variance of a variable measured in large numbers,
// both ruled by its variance) has a gradient element that says little of
// how far the optimum is along the two together: the Newton step in its
// unit is its gradient's over its own curvature times this factor. A
// parameter whose moments depend on it only at second order (no first
// derivative near its curvature) or that depends linearly on the others
// exactly (no pivot left) keeps 1; so does every parameter of a model with
// more than 500.
//
// With newton non-null it also gets the Newton step's matrix (np x np, row
// by row): row k of the inverse of the Gauss-Newton curvature divided by
// parameter k's unit, so that its product with the gradient is the Newton
// step in each parameter's unit. A parameter not taken keeps its own
// factor on the diagonal (t_k / c_k, or 1), nothing off it.
std::vector<double> uls_inflation(const SemraRun& run, bool sparse, const std::vector<double>& values,
                                  const std::vector<double>& count, const std::vector<double>& size,
                                  const std::vector<double>& curv, std::vector<double>* newton) {
  const int np = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments), unp = static_cast<size_t>(np);
  std::vector<double> out(unp, 1.0);
  if (newton != nullptr) newton->clear();
  if (np > 500) return out;
  // The matrix costs the cube of the parameters at every iteration.
  if (np > 200) newton = nullptr;
  const FitState& fs = run.fit;
  // The columns taken: a first derivative that carries the curvature; the
  // square root of the curvature along each (its column's length).
  std::vector<std::vector<double>> col(unp);
  std::vector<double> root(unp, 0.0);
  std::vector<int> taken;
  for (int k = 0; k < np; ++k) {
    const size_t uk = static_cast<size_t>(k);
    const double t = size[uk], c = curv[uk];
    if (!(t > 0 && c > 0)) continue;
    std::vector<double> d(q, 0.0);
    if (sparse) {
      for (int32_t e = k == 0 ? 0 : fs.pattern_end[uk - 1]; e < fs.pattern_end[uk]; ++e)
        d[static_cast<size_t>(fs.pattern_moment[static_cast<size_t>(e)])] = values[static_cast<size_t>(e)];
    } else {
      std::copy(fs.jac.begin() + static_cast<std::ptrdiff_t>(uk * q), fs.jac.begin() + static_cast<std::ptrdiff_t>((uk + 1) * q), d.begin());
    }
    double lin = 0;
    const double f = t / std::sqrt(c);
    for (size_t m = 0; m < q; ++m) {
      d[m] *= f * std::sqrt(count[m]);
      lin += d[m] * d[m];
    }
    if (!(lin > 0.5 && lin < 2)) continue;
    for (double& v : d) v /= std::sqrt(lin);
    col[uk] = std::move(d);
    root[uk] = std::sqrt(lin) / f;
    taken.push_back(k);
  }
  const size_t r = taken.size();
  if (newton != nullptr) {
    newton->assign(unp * unp, 0.0);
    for (size_t k = 0; k < unp; ++k) {
      const double t = size[k], c = curv[k];
      (*newton)[k * unp + k] = t > 0 && c > 0 ? t / c : 1.0;
    }
  }
  if (r < 2) return out;
  // The unit-diagonal crossproduct, its Cholesky factor (a pivot that is
  // not positive drops the parameter, one below kPivotFloor is raised to
  // it) and the diagonal of the inverse from the factor's inverse.
  std::vector<double> a(r * r, 0.0);
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const std::vector<double>& x = col[static_cast<size_t>(taken[i])];
      const std::vector<double>& y = col[static_cast<size_t>(taken[j])];
      double sum = 0;
      for (size_t m = 0; m < q; ++m) sum += x[m] * y[m];
      a[i * r + j] = sum;
    }
  std::vector<char> kept(r, 0);
  for (size_t j = 0; j < r; ++j) {
    double d = a[j * r + j];
    for (size_t k = 0; k < j; ++k)
      if (kept[k]) d -= a[j * r + k] * a[j * r + k];
    if (!(d > 0) || !std::isfinite(d)) continue;
    kept[j] = 1;
    const double root = std::sqrt(std::max(d, kPivotFloor));
    a[j * r + j] = root;
    for (size_t i = j + 1; i < r; ++i) {
      double v = a[i * r + j];
      for (size_t k = 0; k < j; ++k)
        if (kept[k]) v -= a[i * r + k] * a[j * r + k];
      a[i * r + j] = v / root;
    }
  }
  // L^-1, column by column; the diagonal of (L L')^-1 is the sum of squares
  // of the columns of L^-1 below and on the diagonal, its element (j, l)
  // the product of columns j and l.
  std::vector<double> z(r), inv(newton != nullptr ? r * r : 0, 0.0);
  for (size_t j = 0; j < r; ++j) {
    if (!kept[j]) continue;
    std::fill(z.begin(), z.end(), 0.0);
    z[j] = 1 / a[j * r + j];
    double sum = z[j] * z[j];
    for (size_t i = j + 1; i < r; ++i) {
      if (!kept[i]) continue;
      double v = 0;
      for (size_t k = j; k < i; ++k)
        if (kept[k]) v -= a[i * r + k] * z[k];
      z[i] = v / a[i * r + i];
      sum += z[i] * z[i];
    }
    if (std::isfinite(sum) && sum > 1) out[static_cast<size_t>(taken[j])] = sum;
    if (newton != nullptr) std::copy(z.begin(), z.end(), inv.begin() + static_cast<std::ptrdiff_t>(j * r));
  }
  if (newton != nullptr) {
    // (L L')^-1 in the parameters: row k over parameter k's unit and the
    // roots of the two curvatures.
    for (size_t j = 0; j < r; ++j) {
      if (!kept[j]) continue;
      for (size_t l = 0; l < r; ++l) {
        if (!kept[l]) continue;
        double v = 0;
        for (size_t i = std::max(j, l); i < r; ++i) v += inv[j * r + i] * inv[l * r + i];
        const size_t k = static_cast<size_t>(taken[j]), m = static_cast<size_t>(taken[l]);
        const double e = v / (size[k] * root[k] * root[m]);
        if (std::isfinite(e)) (*newton)[k * unp + m] = e;
      }
    }
  }
  return out;
}

}  // namespace

// Parameter k's unit t_k is 1 / sqrt(sum over the distinct moments (i, j)
// of (dsigma_ij / dx_k)^2 / (sigma_ii sigma_jj)), at the implied moments
// sigma of x: the change of x_k that moves the moments by about their own
// size there. Every fit function but ULS is free of the variables' units
// and changes by about 1 when a parameter moves by its unit: the technique
// works in these units and the gradient criteria judge g_k t_k. ULS
// weighs each moment in its squared units, so that a parameter of a
// variable measured in large numbers moves the objective far more than one
// of small ones: its curvature along x_k, D_k = the sum of the squared
// moment changes of a move by t_k (each off-diagonal moment twice, as the
// trace counts it), differs from parameter to parameter by the squares of
// the variables' scales. The technique then works in t_k / sqrt(D_k), where
// the objective's curvature has a unit diagonal (its ridges, pivots and
// radii relative to that), and the gradient criteria judge the Newton step
// in each parameter's unit: g_k t_k / D_k times the parameter's variance
// inflation (uls_inflation) where parameters move nearly the same moments,
// and, while no general constraint is active, that step itself from the
// inverse of the whole curvature (a gradient large only along directions
// of steep curvature, the rounding of a variance of 1e8, is a short step
// there; the parameters held at bounds are held in it). The
// objective's unit is the least of the D_k. A parameter that moves no
// moment at x keeps its plain gradient (factor 1).
ParameterUnits gradient_units(SemraRun& run, const double* x) {
  const int n = run.n, np = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments);
  if (np == 0) return {};
  // A copy: the evaluation may move a point it cannot evaluate, silently;
  // the run's parameter vector is put back whatever happens.
  std::vector<double> at(x, x + np);
  struct Keep {
    std::vector<double>& v;
    const std::vector<double> saved;
    ~Keep() { v = saved; }
  } keep{run.xvec, run.xvec};
  if (fit_at(run, at.data(), 4.0) != 0) return {};
  // The derivatives over the Jacobian pattern where the stage takes them
  // so (each parameter's moments in pattern_moment), else the dense rows.
  FitState& fs = run.fit;
  const bool sparse = (fs.deriv_mode == 11 || fs.deriv_mode == 12) && !fs.pattern_end.empty();
  std::vector<double> values;
  if (sparse) {
    Jacobian j(run);
    if (j.prepare() != 0) return {};
    values.resize(fs.pattern_moment.size());
    j.sparse(values.data());
  } else if (!moment_jacobian(run)) {
    return {};
  }
  const std::vector<double>& S = fs.sigma;
  if (S.size() < q) return {};
  auto var = [&S](int i) { return S[static_cast<size_t>(i) * (i + 1) / 2 + i]; };
  const bool uls = run.method_in_use == kMethodUls;
  // Each moment's weight 1 / sqrt(sigma_ii sigma_jj), as a product that
  // stays in range; 0 beside a variance that is not positive. ULS's
  // curvature counts the off-diagonal moments twice.
  std::vector<double> root(static_cast<size_t>(n)), weight(q, 0.0), count(q, 1.0);
  for (int i = 0; i < n; ++i) root[static_cast<size_t>(i)] = var(i) > 0 ? 1 / std::sqrt(var(i)) : 0.0;
  const bool nodiag = run.nodiag != 0;
  for (int i = 0, m = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j, ++m) {
      weight[static_cast<size_t>(m)] = root[static_cast<size_t>(i)] * root[static_cast<size_t>(j)];
      count[static_cast<size_t>(m)] = i == j ? (nodiag ? 0.0 : 1.0) : 2.0;
    }
  auto term = [&weight](double d, int m) {
    const double t = d * weight[static_cast<size_t>(m)];
    return t * t;
  };
  // The weighted size of the moments' change from sigma to moved, and the
  // objective's curvature along it (ULS).
  auto change = [&](const std::vector<double>& moved, const std::vector<double>& from) {
    double s = 0;
    for (int i = 0, m = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j, ++m)
        if (!(nodiag && i == j)) s += term(moved[static_cast<size_t>(m)] - from[static_cast<size_t>(m)], m);
    return std::sqrt(s);
  };
  auto curvature = [&](const std::vector<double>& moved, const std::vector<double>& from) {
    double s = 0;
    for (size_t m = 0; m < q; ++m) {
      const double d = moved[m] - from[m];
      s += count[m] * d * d;
    }
    return s;
  };
  const std::vector<double> sigma(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(q));
  std::vector<double> moved;
  bool shifted = false;
  ParameterUnits out;
  out.size.assign(static_cast<size_t>(np), 0.0);
  std::vector<double> curv(static_cast<size_t>(np), 0.0);
  for (int k = 0; k < np; ++k) {
    double u = 0, c = 0;
    if (sparse) {
      for (int32_t e = k == 0 ? 0 : fs.pattern_end[static_cast<size_t>(k - 1)]; e < fs.pattern_end[static_cast<size_t>(k)]; ++e) {
        const double d = values[static_cast<size_t>(e)];
        const int m = fs.pattern_moment[static_cast<size_t>(e)];
        u += term(d, m);
        c += count[static_cast<size_t>(m)] * d * d;
      }
    } else {
      const double* d = fs.jac.data() + static_cast<size_t>(k) * q;
      for (size_t m = 0; m < q; ++m) {
        u += term(d[m], static_cast<int>(m));
        c += count[m] * d[m] * d[m];
      }
    }
    if (!(u > 0 && std::isfinite(u))) continue;
    double t = 1 / std::sqrt(u);
    c *= t * t;
    // A move far beyond the parameter's own size: where the moments depend
    // on the parameter only at second order there (a standard deviation
    // or an error coefficient near 0 that enters squared), the derivative
    // vanishes and the linear estimate explodes. The moves are measured
    // instead: the moments at x_k + t, t shrunk by the square root of its
    // overshoot, until a move changes the moments by about their own size.
    const double xk = at[static_cast<size_t>(k)];
    if (t > 100 * std::fabs(xk)) {
      double& v = run.xvec[static_cast<size_t>(k)];
      for (int step = 0; step < 8; ++step) {
        v = xk + t;
        shifted = true;
        const bool ok = cosimpl(run, moved, nullptr, 7.0) && moved.size() >= q;
        const double r = ok ? change(moved, sigma) : 0;
        if (ok && std::isfinite(r)) c = curvature(moved, sigma);
        if (ok && std::isfinite(r) && r <= 2) break;
        t *= ok && std::isfinite(r) ? 1 / std::sqrt(r) : 0.5;
      }
      v = xk;
    }
    out.size[static_cast<size_t>(k)] = t;
    curv[static_cast<size_t>(k)] = c > 0 && std::isfinite(c) ? c : 0.0;
  }
  // The model's elements back at x.
  if (shifted && !cosimpl(run, moved, nullptr, 7.0)) return {};
  out.scale.assign(static_cast<size_t>(np) + 1, 1.0);
  if (!uls) {
    for (int k = 0; k < np; ++k)
      if (out.size[static_cast<size_t>(k)] > 0) out.scale[static_cast<size_t>(k)] = out.size[static_cast<size_t>(k)];
    return out;
  }
  double unit = 0;
  for (double c : curv)
    if (c > 0 && (unit == 0 || c < unit)) unit = c;
  if (!(unit > 0 && std::isfinite(unit))) return {};
  const std::vector<double> inflation = uls_inflation(run, sparse, values, count, out.size, curv, &out.newton);
  out.judge.assign(static_cast<size_t>(np), 1.0);
  for (int k = 0; k < np; ++k) {
    const double t = out.size[static_cast<size_t>(k)], c = curv[static_cast<size_t>(k)];
    if (!(t > 0 && c > 0)) continue;
    out.scale[static_cast<size_t>(k)] = t / std::sqrt(c * unit);
    out.judge[static_cast<size_t>(k)] = t / c * inflation[static_cast<size_t>(k)];
  }
  out.scale[static_cast<size_t>(np)] = 1 / unit;
  return out;
}

void weighted_jacobian(SemraRun& run, std::vector<double>& u) {
  const size_t q = static_cast<size_t>(run.n_moments);
  const int np = run.model.n_par_model;
  u = run.fit.jac;
  if (run.method_in_use == kMethodWls) {
    for (int k = 0; k < np; ++k)
      cosfsub(static_cast<int>(q), 1, 0.0, run.weights, u.data() + static_cast<size_t>(k) * q);
  } else if (run.method_in_use == kMethodDwls) {
    for (int k = 0; k < np; ++k)
      for (size_t m = 0; m < q; ++m) u[static_cast<size_t>(k) * q + m] *= run.weights[m];
  }
}

void fit_gradient(SemraRun& run, double* grad, double* info) {
  const FitState& fs = run.fit;
  const int np = run.model.n_par_model;
  const size_t q = static_cast<size_t>(run.n_moments);
  for (int k = 0; k < np; ++k) grad[k] = plain_dot(fs.jac.data() + static_cast<size_t>(k) * q, fs.dfds.data(), q);
  if (info == nullptr) return;
  Crossproduct cp(run);
  std::vector<double> u = fs.jac, outer(q);
  for (int k = 0; k < np; ++k) cp.weigh(u.data() + static_cast<size_t>(k) * q);
  for (int k = 0; k < np; ++k) {
    cp.outer(u.data() + static_cast<size_t>(k) * q, outer.data());
    for (int l = 0; l <= k; ++l) info[pk(k, l)] = cp.value(u.data() + static_cast<size_t>(l) * q, outer.data());
  }
}

// ---- the optimizer's callbacks -------------------------------------------------------

int cosgrad(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  const int g = p->fdcode % 10;
  if (g == 1) return znlpfig(p);
  if (g >= 2) return znlpfg2(p);
  // Calls from the finite-difference routines are not counted.
  if (p->phase < 7.0) ++p->ngcall;
  if (fit_at(run, p->x, p->phase) != 0) return 1;
  Jacobian jac(run);
  if (const int r = jac.prepare(); r != 0) return r;
  jac.gradient(run.fit.dfds.data(), p->grad);
  return 0;
}

namespace {

// The optimizer's finite-difference Hessian of a digit of fdcode: 2 from
// objective values by central differences, 3 from gradients by forward and
// 4 by central differences, any other from objective values by forward
// differences.
int fd_hessian(NlpProblem* p, int digit) {
  switch (digit) {
    case 2:
      return znlpfh2(p);
    case 3:
      return znlpfh3(p);
    case 4:
      return znlpfh4(p);
    default:
      return znlpfih(p);
  }
}

}  // namespace

int coscrpj(NlpProblem* p) {
  SemraRun& run = *static_cast<SemraRun*>(p->user);
  ++p->nhcall;
  if (const int digit = p->fdcode % 1000 / 100; digit != 0) return fd_hessian(p, digit);
  if (fit_at(run, p->x, p->phase) != 0) return 1;
  if (const int r = crossproduct(run, *p); r != 0) return r;
  return crossproduct_diagonal(run.model.n_par_model, p->hess);
}

int coshess(NlpProblem* p) {
  const int digit = p->fdcode % 10000 / 1000;
  return fd_hessian(p, digit == 0 ? 3 : digit);
}

}  // namespace qor::semra
