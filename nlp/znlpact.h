// The active set of bounds and linear constraints and the free-subspace
// helpers that the Newton, quasi-Newton, trust-region and quadratic
// techniques share (other techniques may use them too).
//
// A bound is active when the point sits on it (within the feasibility
// tolerance lceps 10^lcepsexp) and its Lagrange multiplier keeps it there:
// for a lower bound the gradient component is positive, for an upper bound
// negative. bstat holds 1 (lower), -1 (upper), 2 (fixed, equal bounds) or 0;
// nactb their count; freeidx lists the free parameters first.
#pragma once

#include <vector>

#include "nlp/znlp.h"

namespace nlp {

// Marks the bounds the point x sits on as active (equal bounds are always
// active) and snaps such coordinates onto their bound. Returns the number
// of bounds that became active (also in nactchg).
int act_add_bounds(NlpProblem* p);

// Releases the active bound with the most negative multiplier (from grad),
// when it is below minus the release threshold. Returns 1 when one was
// released (dropcode then holds its index + 1 and nactchg is complemented),
// else 0.
int act_release_bounds(NlpProblem* p);
// The release threshold: LCDEACT when given, else 0.001 gmax (eps without
// a free parameter), at least 0.1 ABSGCONV, at most 0.001.
double act_threshold(const NlpProblem* p);

// The active set at a start: snaps and marks, then releases by the
// multipliers; nactchg is cleared.
void act_start(NlpProblem* p);

// Multipliers of the active bounds from the gradient into lagmult (when the
// record has one): lagmult[k] belongs to the k-th active parameter of
// freeidx (nfree + k). Returns the smallest multiplier (0 when none).
double act_multipliers(NlpProblem* p);

// Number of free parameters and their packed reduced Hessian (k(k+1)/2
// values, from the packed n x n Hessian H) and reduced gradient.
int act_free(const NlpProblem* p);
void act_reduce_hess(const NlpProblem* p, const double* H, double* Hf);
void act_reduce_vec(const NlpProblem* p, const double* v, double* vf);
// Expands a free-subspace vector into n values (0 at the active bounds).
void act_expand(const NlpProblem* p, const double* vf, double* v);

// The active set of bounds and general linear constraints with the
// orthonormal basis Z of its null space (the free subspace). Linear
// constraint i reads a'x >= b_i (a'x = b_i for i < nlceq; rows through
// lcrowfn, right-hand sides in lcrhs); the active ones are listed in
// actlist (nactc entries, when the record has the list). The normal of an
// active lower bound is e_i, of an upper bound -e_i, of a constraint its
// row a; the multipliers solve g = N' lambda in the least-squares sense
// and are nonnegative at a KKT point for every inequality.
//
// A bound or constraint that is within the tolerance but linearly dependent
// on the active ones is deferred, not added: a deferred bound keeps its
// status in bstat but stays in the free segment of freeidx (npendbc counts
// them), a deferred constraint follows the active ones in actlist (npendlc
// counts them). Moves in the null space keep a deferred entry where it is;
// after every release the deferred entries are offered again, in the order
// they were deferred, and join the set when no longer dependent.
//
// Without linear constraints it keeps only the bounds (bstat, freeidx) and
// Z is the selection of the free parameters.
class ActSet {
 public:
  explicit ActSet(NlpProblem* p);
  // Builds the set at x from scratch (equalities, every bound and
  // inequality within the tolerance, dependent ones left out), then
  // releases by the multipliers; nactchg is cleared.
  void start();
  // Adds what became active at x; nactchg = the number added.
  int add();
  // Releases the inequality with the most negative multiplier below minus
  // the release threshold (act_threshold); nactchg is complemented, and
  // dropcode set (index + 1 for a bound, n + entry + 1 for a constraint).
  int release();
  // Takes the set the status check left in the record (bstat with the
  // active bounds in freeidx, the active rows of actlist) as it stands: no
  // move of x, no release; a row dependent on the ones before it is
  // deferred (actlist and the counts then say so).
  void adopt();
  // After new derivatives at x: the set built afresh (start) or updated
  // (what became active added, then a release by the multipliers).
  void follow(bool start);
  // gmax and the multipliers at x, then the reduced Hessian Hf = Z'HZ
  // (packed) and gradient gf = Z'g; returns the free dimension.
  int reduced(const double* H, double* Hf, double* gf);
  // Dimension of the free subspace.
  int free() const { return k_; }
  bool general() const { return lin_; }
  // vf = Z'v, Hf = Z'HZ (packed, from the packed H), v = Z vf.
  void reduce_vec(const double* v, double* vf) const;
  void reduce_hess(const double* H, double* Hf) const;
  void expand(const double* vf, double* v) const;
  // gmax: the largest element of Z Z' g (0 with no free dimension).
  double gmax();
  // Multipliers from grad into lam (active bounds in freeidx order, then
  // actlist order; lagmult when lam is null and the record has one).
  // Returns the smallest multiplier of an inequality (0 when none).
  double multipliers(double* lam = nullptr);

 private:
  NlpProblem* p_;
  int n_, k_;
  bool lin_;
  std::vector<int> act_;    // active entries in order: c < n a bound, else row c - n
  std::vector<int> pend_;   // deferred entries (same codes), in the order deferred
  // The representation with general constraints: the parameters without
  // an active bound (fr_, by index) and the Householder QR of the active
  // rows restricted to them, A_F' = Q [R; 0] with Q = H_0 ... H_{m-1}; the
  // null space Z is Q's last k columns over fr_. A change of the set costs
  // O(nf m^2), a reduced Hessian O(nf^2 m) (m active rows, nf free
  // parameters), none O(n^3).
  std::vector<int> fr_;
  std::vector<int> rows_;   // the active rows in act_ order
  std::vector<double> V_;   // reflector j (nf values, 0 above j) at j * nf
  std::vector<double> tau_;
  std::vector<double> R_;   // m x m upper triangle (row-major)
  std::vector<double> row_;
  void normal(int c, double* a);
  void sync();  // bstat counts, freeidx, actlist, nactc and the deferred counts
  // Offers the deferred entries again; true when one joined the set.
  bool retry();
  // Adds entry c (status already set for a bound): true when it joined the
  // set, false when it was deferred.
  bool enter(int c);
  // Factors the set of act_; returns the position in act_ of the first row
  // that is dependent on the entries before it (then the factor is
  // incomplete), or -1.
  int factor();
  // x (nf values) = Q'x or Qx.
  void apply_qt(double* x) const;
  void apply_q(double* x) const;
  double tol() const;
};

// The Lagrange multipliers at the end of a run, for the active set that the
// final status check left in the record (which may differ from the set the
// technique ended with, whose layout lagmult had): the set is taken as it
// stands and the multipliers are computed afresh from grad into lagmult.
// Nothing happens without lagmult. With nonlinear constraints the active
// ones (nlc + j in actlist) take part with their rows of nlcjac, and the
// Lagrange function's value (lagfval) and gradient (gradlag), gmax and
// pgrad follow the multipliers.
void act_final_multipliers(NlpProblem* p);

// gmax (and pgrad) at the end of a run: the largest element of the
// gradient projected off the active bounds and, under linear constraints,
// off the active rows of actlist (what the result tables and the
// large-gradient warning judge an optimum by). Without active rows it is
// znlpgmx.
double act_gmax_final(NlpProblem* p);

// An orthonormal basis Z of the null space of the active general
// constraints (the linear rows of actlist by lcrowfn, the nonlinear ones,
// nlc + j, by their rows of nlcjac) over the parameters without an active
// bound, in the layout of zbasis: row i belongs to the free parameter
// freeidx[i] (i < n - nactb), columns 0 .. r - 1 span the null space, the
// element (i, k) at i n + k. A row that depends on the earlier ones takes
// no dimension away. Returns r.
int act_null_basis(const NlpProblem* p, std::vector<double>* z);
// The record's zbasis when the caller keeps one (with its n - nactb - nactc
// columns), else act_null_basis into own; *r receives the dimension.
const double* act_basis(const NlpProblem* p, std::vector<double>* own, int* r);

// Writes the active linear-constraint rows (sorted) and after them the
// deferred ones (entries of pend: a bound when below n, else n plus a row)
// into actlist, with the counts of active rows and of deferred bounds and
// rows.
void act_record_rows(NlpProblem* p, std::vector<int> rows, const std::vector<int>& pend);

// Plane-rotation updates of a packed lower-triangular Cholesky factor L
// (element (i, j) at i(i+1)/2 + j) of order k, for a matrix that loses or
// gains one row and column. llt_delete removes row and column j (the rows
// after it take a rank-one update). llt_insert puts a new row and column at
// position j (h1: its j entries with the rows before, h2: its k - j entries
// with the rows after, hpp: its diagonal; L needs room for order k + 1):
// a new row of L and a rank-one downdate of the rows after it; false when
// a pivot would not exceed tol (L is then undefined).
void llt_delete(int k, int j, double* L);
bool llt_insert(int k, int j, double* L, const double* h1, const double* h2, double hpp, double tol);

// Evaluations of a technique at x: the objective when evalf (false: -1),
// then the gradient and, when withhess, the packed Hessian (hessfn, or
// forward differences of the gradient without one; false: -2). With
// withhess false the Hessian is left alone. 0 on success.
int eval_fgh(NlpProblem* p, bool evalf, bool withhess);

// Line search of the record (lsfn, or the one LINESEARCH binds) from x0
// along dir: the gradient at x0 goes to nwork, f holds f(x0). With
// grad_current, it tells whether grad holds the gradient at the accepted x
// (the search's last gradient evaluation was there and left it in place).
int run_search(NlpProblem* p, bool* grad_current = nullptr);

}  // namespace nlp
