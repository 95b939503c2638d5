// Response-function builders of one population: the cell probabilities, the
// response functions F with their Jacobian H = dF/dp, their covariance
// S = (H diag(p) H' - (Hp)(Hp)')/n and its inverse in augmented form
// W* = [S^-1, S^-1 F; F'S^-1, -F'S^-1F], the population's design block X,
// and the additions X'S^-1X and X'S^-1F to the normal equations. The
// weighted-least-squares, maximum-likelihood and IPF fits and the
// predictions all build through these.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/zrcorr.h"
#include "numeric/zchol.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {

// The level of record `rec` at a population (non-response records only).
int population_level(const TbfProc* t, int rec, const TbfPopulation* pop) { return pop->levels[rec - t->r]; }

// Logs the message and hands back the exit code, so that a builder can stop in one statement.
int logit_failure() {
  xpmlog(232, 38);
  return kExitSetup;
}

}  // namespace

// Leaves the cell probabilities in m.p and their total count in m.n. The function builders below
// read both, so this has to run first for each population.
int tbfbldp(TbfProc* t, const TbfPopulation* pop) {
  TbfModel& m = t->m;
  const int r = t->profileCount;
  double* p = m.p;
  std::fill(p, p + r, 0.0);
  double n = 0;
  for (auto* c = static_cast<const TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c)) {
    if (c->number < 0 || c->number >= r) continue;
    // Observed weights with a missing value count as 0; otherwise the fitted counts stand in for
    // the observed ones.
    const double w = t->observedCounts ? (qor_is_missing(c->weight) ? 0 : c->weight) : m.fitted[c->number];
    p[c->number] += w;
    n += w;
  }
  // Zero cells are adjusted for weighted least squares alone. With addcell 0.5, counts 3, 0, 1
  // become 3.5, 0.5, 1.5 with n = 5.5; under default logits just the empty cell is filled, giving
  // 3, 0.5, 1 with n = 4.5.
  if (!t->mlInUse && !t->ipfInUse) {
    if (t->addcell > 0) {
      for (int k = 0; k < r; ++k) p[k] += t->addcell;
      n += r * t->addcell;
    } else if (m.defaultLogits) {
      for (int k = 0; k < r; ++k)
        if (p[k] <= 0) {
          p[k] = 0.5;
          n += 0.5;
          ++m.zeroCells;
        }
    }
  }
  // An empty population has to be caught before the division.
  if (n == 0) {
    xpmlog(232, 36, m.population);
    return kExitSetup;
  }
  for (int k = 0; k < r; ++k) p[k] /= n;
  m.n = n;
  return 0;
}

// Closed form for logits against the last cell. The inverse covariance of these functions is known
// directly as n(diag(p) - pp'), so W* is filled without a Jacobian or a sweep. It relies on r = q
// + 1 cells.
int tbffstd(TbfProc* t) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int r = q + 1;
  double* p = m.p;
  const double n = m.n;
  for (int k = 0; k < r; ++k)
    if (p[k] <= 0) {
      // Half a count stands in for an empty cell, so the logarithms stay finite.
      p[k] = 0.5 / n;
      ++m.zeroCells;
    }
  double* F = m.F;
  const double sign = m.signFlip ? -1.0 : 1.0;
  for (int j = 0; j < q; ++j) F[j] = sign * (std::log(p[j]) - std::log(p[q]));
  double* W = m.wstar;
  // For two cells with p = 0.5 and n = 100 this gives 100 * (0.5 - 0.25) = 25, the inverse of the
  // logit's variance 0.04.
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) W[pk(i, j)] = n * ((i == j ? p[i] : 0.0) - p[i] * p[j]);
  double spf = 0, spff = 0;
  // These two sums give the border without a matrix product: S^-1 F has the elements n p F - p
  // spf, and -F'S^-1F is spf^2 / n - n spff.
  for (int k = 0; k < q; ++k) {
    spf += n * p[k] * F[k];
    spff += p[k] * F[k] * F[k];
  }
  // W holds the inverse at this point, not the covariance matrix, so no matrix is passed.
  if (t->cov && t->printing && !t->mlInUse && !t->ipfInUse && !m.reuseCovariance) tbfprns(t, nullptr);
  for (int j = 0; j < q; ++j) W[pk(q, j)] = n * p[j] * F[j] - p[j] * spf;
  W[pk(q, q)] = spf * spf / n - n * spff;
  return 0;
}

// Fills F and its Jacobian H, stored by rows with one column for each response profile, from the
// probabilities of tbfbldp. Returns kExitSetup when a function is undefined or an expression does
// not fit together.
int tbfbldf(TbfProc* t) {
  TbfModel& m = t->m;
  const int r = t->profileCount;
  const int rows = m.interDim;
  double* H = m.H;
  double* F = m.F;
  const double* p = m.p;
  std::fill(H, H + static_cast<size_t>(rows) * r, 0.0);
  const int kind = m.kind;
  // Both kinds start from F = p with the identity as Jacobian. Joint functions are then finished,
  // while an expression goes on to its operations.
  if (kind == kFnExpression || kind == kFnJoint) {
    for (int k = 0; k < r; ++k) F[k] = p[k];
    for (int i = 0; i < std::min(rows, r); ++i) H[static_cast<size_t>(i) * r + i] = 1;
    if (kind == kFnJoint) return 0;
  }
  if (kind != kFnExpression) {
    // Marginals (or means) of the response variables, one variable after another.
    const int nv = t->r;
    // First row of each variable. For variables with 3 and 2 levels the offsets are 0, 2, 3 for
    // marginals, 0, 1, 2 for means and 0, 3, 5 for logits, which need the last level too.
    std::vector<int> start(static_cast<size_t>(nv) + 1, 0);
    for (int v = 0; v < nv; ++v) {
      const int L = t->vars[v].levelCount;
      start[static_cast<size_t>(v) + 1] = start[static_cast<size_t>(v)] + (kind == kFnMeans ? 1 : kind == kFnMarginals ? L - 1 : L);
    }
    std::vector<double> marg(static_cast<size_t>(start[static_cast<size_t>(nv)]), 0.0);
    int k = 0;
    for (auto* q = static_cast<const TbfResponseProfile*>(t->profiles); q != nullptr; q = next_of(q), ++k) {
      for (int v = 0; v < nv; ++v) {
        const int l = q->levels[v];
        if (kind == kFnMeans) {
          const TbfVariable& var = t->vars[v];
          if (var.type != 1) {
            xpmlog(232, 37);
            return kExitSetup;
          }
          // The score is found by walking l steps down the level list; a list that ends early
          // gives 0. The score is also the derivative of the mean with respect to this cell's
          // probability.
          auto* level = static_cast<const TbfLevel*>(var.levels);
          for (int i = 0; level != nullptr && i < l; ++i) level = next_of(level);
          double value = 0;
          if (level != nullptr) std::memcpy(&value, level->raw, 8);
          marg[static_cast<size_t>(start[static_cast<size_t>(v)])] += p[k] * value;
          H[static_cast<size_t>(start[static_cast<size_t>(v)]) * r + k] = value;
        } else {
          // The marginals of a variable sum to 1, so the last one is left out; keeping it would
          // make the covariance matrix singular.
          if (kind == kFnMarginals && l == t->vars[v].levelCount - 1) continue;
          const int row = start[static_cast<size_t>(v)] + l;
          marg[static_cast<size_t>(row)] += p[k];
          H[static_cast<size_t>(row) * r + k] = 1;
        }
      }
    }
    if (kind == kFnMarginals || kind == kFnMeans) {
      std::copy(marg.begin(), marg.end(), F);
      return 0;
    }
    // Logits of each variable: L - 1 functions packed one variable after another.
    std::vector<double> Hm(H, H + static_cast<size_t>(rows) * r);
    std::fill(H, H + static_cast<size_t>(rows) * r, 0.0);
    // Counts the finished functions separately, as a variable has L marginals but just L - 1
    // logits.
    int out = 0;
    for (int v = 0; v < nv; ++v) {
      const int L = t->vars[v].levelCount;
      const double* mv = marg.data() + start[static_cast<size_t>(v)];
      const double* hv = Hm.data() + static_cast<size_t>(start[static_cast<size_t>(v)]) * r;
      double c = 0;
      for (int l = 0; l + 1 < L; ++l, ++out) {
        double* h = H + static_cast<size_t>(out) * r;
        if (kind == kFnLogits) {
          if (mv[l] <= 0 || mv[L - 1] <= 0) return logit_failure();
          // The derivative is the difference of the two marginal rows, each divided by its
          // marginal. Marginals 0.4 and 0.2 give F = log 2.
          F[out] = std::log(mv[l] / mv[L - 1]);
          for (int kk = 0; kk < r; ++kk) h[kk] = hv[static_cast<size_t>(l) * r + kk] / mv[l] - hv[static_cast<size_t>(L - 1) * r + kk] / mv[L - 1];
        } else if (kind == kFnClogits) {
          // Sums the marginals up to level l: 0.2 gives F = log(0.8 / 0.2) = log 4. A sum of 0 or
          // 1 has no logit and ends the step.
          c += mv[l];
          if (c <= 0 || c >= 1) return logit_failure();
          F[out] = std::log((1 - c) / c);
          for (int kk = 0; kk < r; ++kk) {
            bool upTo = false;
            for (int j = 0; j <= l; ++j) upTo |= hv[static_cast<size_t>(j) * r + kk] != 0;
            h[kk] = upTo ? 1 / c : 1 / (c - 1);
          }
        } else {
          // Adjacent logits; a marginal of 0 at either level leaves the
          // function undefined.
          if (mv[l] <= 0 || mv[l] >= 1 || mv[l + 1] <= 0) return logit_failure();
          // Marginals 0.2 and 0.3 give log 1.5, with derivatives -5 for cells at the lower level
          // and 1 / 0.3 at the upper.
          F[out] = std::log(mv[l + 1] / mv[l]);
          for (int kk = 0; kk < r; ++kk) {
            if (hv[static_cast<size_t>(l) * r + kk] != 0) h[kk] = -1 / mv[l];
            if (hv[static_cast<size_t>(l + 1) * r + kk] != 0) h[kk] = 1 / mv[l + 1];
          }
        }
      }
    }
    return 0;
  }
  // An expression: the operations from the last written to the first.
  const ParsedStatement* s = t->response;
  const double* ops = slot_list<const double>(s, kRespOps);
  const int nops = slot_count(s->slots[kRespOps]);
  const double* values = slot_list<const double>(s, kRespValues);
  const int16_t* rowEnds = slot_list<const int16_t>(s, kRespRowEnds);
  const int16_t* matrixEnds = slot_list<const int16_t>(s, kRespMatrixEnds);
  // Matrix of each operation: first value and rows.
  std::vector<int> firstValue(static_cast<size_t>(nops), 0), nrows(static_cast<size_t>(nops), 0), nvalues(static_cast<size_t>(nops), 0);
  std::vector<int> firstRow(static_cast<size_t>(nops), 0);
  {
    // The literals are found walking forwards, since they are stored in written order while the
    // operations run backwards. Both end lists are running totals: row ends 2, 4, 7 with matrix
    // ends 2, 3 mean a first matrix of 2 rows and 4 values, then one of 1 row and 3 values
    // starting at value 4.
    int matrix = 0, prevRows = 0;
    for (int i = 0; i < nops; ++i) {
      const int op = static_cast<int>(ops[i]);
      if (op != 1 && op != 4) continue;
      const int rowsHere = matrixEnds[matrix] - prevRows;
      const int v0 = prevRows > 0 ? rowEnds[prevRows - 1] : 0;
      const int v1 = rowEnds[matrixEnds[matrix] - 1];
      firstValue[static_cast<size_t>(i)] = v0;
      firstRow[static_cast<size_t>(i)] = prevRows;
      nvalues[static_cast<size_t>(i)] = v1 - v0;
      nrows[static_cast<size_t>(i)] = rowsHere;
      prevRows = matrixEnds[matrix++];
    }
  }
  // Current number of functions. It starts with the r probabilities and changes just at a matrix
  // product.
  int d = r;
  bool first = true;
  std::vector<double> work;
  for (int i = nops - 1; i >= 0; --i) {
    const int op = static_cast<int>(ops[i]);
    if (op == 3) {
      for (int j = 0; j < d; ++j) {
        // By the chain rule each Jacobian row is multiplied by the new value, so the exponential
        // is taken first.
        F[j] = std::exp(F[j]);
        for (int k = 0; k < r; ++k) H[static_cast<size_t>(j) * r + k] *= F[j];
      }
    } else if (op == 2) {
      for (int j = 0; j < d; ++j) {
        // The logarithm needs a positive argument, so half a count over n replaces 0 or less. The
        // Jacobian row is divided by the argument before the logarithm overwrites it.
        if (F[j] <= 0) {
          F[j] = 0.5 / m.n;
          ++m.zeroCells;
        }
        for (int k = 0; k < r; ++k) H[static_cast<size_t>(j) * r + k] /= F[j];
        F[j] = std::log(F[j]);
      }
    } else if (op == 4) {
      if (nvalues[static_cast<size_t>(i)] != d) {
        xpmlog(232, 39);
        return kExitSetup;
      }
      // Adding constants leaves the derivatives alone, so H is not touched.
      for (int j = 0; j < d; ++j) F[j] += values[firstValue[static_cast<size_t>(i)] + j];
    } else {
      const int rowsA = nrows[static_cast<size_t>(i)];
      bool even = rowsA > 0 && nvalues[static_cast<size_t>(i)] == rowsA * d;
      // Every row of d columns: a short row and a long one can add up.
      const int row0 = firstRow[static_cast<size_t>(i)];
      for (int k = 0; even && k < rowsA; ++k)
        even = rowEnds[row0 + k] - (row0 + k > 0 ? rowEnds[row0 + k - 1] : 0) == d;
      if (!even) {
        xpmlog(232, 40);
        return kExitSetup;
      }
      const double* A = values + firstValue[static_cast<size_t>(i)];
      // F is both input and output of the product, so the result is built aside and then copied.
      work.assign(static_cast<size_t>(rowsA), 0.0);
      for (int a = 0; a < rowsA; ++a)
        for (int j = 0; j < d; ++j) work[static_cast<size_t>(a)] += A[static_cast<size_t>(a) * d + j] * F[j];
      std::copy(work.begin(), work.end(), F);
      std::vector<double> h(static_cast<size_t>(rowsA) * r, 0.0);
      for (int a = 0; a < rowsA; ++a)
        for (int j = 0; j < d; ++j) {
          const double x = A[static_cast<size_t>(a) * d + j];
          if (x == 0) continue;
          // At the first operation the Jacobian is still the identity, so the matrix row itself is
          // the new one. H may have fewer than r rows and could not hold that identity in full.
          if (first) {
            if (j < r) h[static_cast<size_t>(a) * r + j] += x;
          } else {
            for (int k = 0; k < r; ++k) h[static_cast<size_t>(a) * r + k] += x * H[static_cast<size_t>(j) * r + k];
          }
        }
      std::fill(H, H + static_cast<size_t>(rows) * r, 0.0);
      // The copy is capped at the size of H, which has m.interDim rows.
      std::copy(h.begin(), h.begin() + std::min<size_t>(h.size(), static_cast<size_t>(rows) * r), H);
      d = rowsA;
    }
    first = false;
  }
  return 0;
}

// Turns F and H into the inverse covariance W*, or reads F and its covariance matrix from the
// input data set when the response functions are given there. A singular matrix is reported
// through m.singular, and the return value is still 0.
int tbfblds(TbfProc* t) {
  TbfModel& m = t->m;
  const int q = m.q;
  double* W = m.wstar;
  double* F = m.F;
  if (m.kind == kFnRead) {
    int unc = 0;
    double divisor = 0, sumwgt = 0, count = 0;
    std::vector<double> stds(static_cast<size_t>(q) + 1), row(static_cast<size_t>(q) + 1);
    const int rc = zrcorr(t->input, 'C', t->response, kRespRead, &unc, "EST     ", W, F, stds.data(), row.data(),
                          "DF      ", &divisor, &sumwgt, &count);
    if (rc >= 100) return kExitSetup;
  } else {
    // S = H (diag(p) - pp') H' / n, formed as (H - Hp 1') diag(p) (H - Hp 1')'
    // / n (the probabilities sum to 1): each row of H is taken about its
    // mean, so that scores far from 0 (MEANS of x + 1e8) keep the digits of
    // their variance.
    const int r = t->profileCount;
    const double* H = m.H;
    const double* p = m.p;
    // The row means borrow refDiag, which the sweeps below also receive, so the means must be used
    // up before sweeping starts.
    double* Hp = m.refDiag;
    for (int i = 0; i < q; ++i) {
      double s = 0;
      for (int k = 0; k < r; ++k) s += std::max(p[k], 0.0) * H[static_cast<size_t>(i) * r + k];
      Hp[i] = s;
    }
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        const double* hi = H + static_cast<size_t>(i) * r;
        const double* hj = H + static_cast<size_t>(j) * r;
        for (int k = 0; k < r; ++k) s += std::max(p[k], 0.0) * (hi[k] - Hp[i]) * (hj[k] - Hp[j]);
        W[pk(i, j)] = s / m.n;
      }
  }
  // The caller gets the plain covariance matrix here, neither bordered nor inverted.
  if (m.reuseCovariance) return 0;
  // With F as border and 0 in the corner, sweeping the q pivots yields all parts of W* at once: S
  // = 0.04 and F = 2 become 25, 50 and -100.
  for (int j = 0; j < q; ++j) W[pk(q, j)] = F[j];
  W[pk(q, q)] = 0;
  // This must come before the sweeps, while W still holds the covariance matrix.
  if (t->cov && t->printing && !t->mlInUse && !t->ipfInUse) tbfprns(t, W);
  char* status = m.status;
  std::memset(status, '0', static_cast<size_t>(q) + 1);
  // Taken before the first sweep changes the diagonal, as the sweeps are given the original values
  // together with the 1e-8 tolerance.
  const std::vector<double> diag = tbf_diagonal(W, q);
  for (int k = 0; k < q; ++k) tbf_sweep(W, k, q + 1, status, m.refDiag, 1e-8, diag);
  // A pivot still at '0' was not swept, so the matrix is singular. The first such population is
  // the one remembered.
  for (int k = 0; k < q; ++k)
    if (status[k] == '0') {
      if (!m.singular) m.singularPopulation = m.population;
      m.singular = 1;
      break;
    }
  return 0;
}

// Sets the indicators that tbfbldx reads, so it has to run before it for the same population.
// Level 1 of 3 gives 0 1 0; a level out of range leaves zeros. Response variables, which come
// first in vars, are skipped.
void tbfindf(TbfProc* t, const TbfPopulation* pop) {
  for (int rec = t->r; rec < t->varCount; ++rec) {
    TbfVariable& v = t->vars[rec];
    if (v.indicator == nullptr) continue;
    std::fill(v.indicator, v.indicator + std::max<int>(v.levelCount, 1), 0.0);
    const int l = population_level(t, rec, pop);
    if (l >= 0 && l < v.levelCount) v.indicator[l] = 1;
  }
}

double tbf_direct_value(const TbfProc* t, int d, const TbfPopulation* pop) {
  const int rec = t->directRecords[d];
  const TbfVariable& v = t->vars[rec];
  // Response variables have no level in a population, so their first level is taken.
  int l = rec >= t->r ? population_level(t, rec, pop) : 0;
  auto* level = static_cast<const TbfLevel*>(v.levels);
  for (int i = 0; level != nullptr && i < l; ++i) level = next_of(level);
  double x = 0;
  if (level != nullptr) std::memcpy(&x, level->raw, 8);
  return x;
}

// Direct product with x varying slowest: x = (1, 2) and v = (3, 4) give 3, 4, 6, 8. The output
// needs n * m elements.
void tbfdirp(double* out, const double* x, const double* v, int n, int m) {
  for (int i = 0; i < n; ++i) zvscl11(out + static_cast<size_t>(i) * m, v, m, x[i]);
}

// Builds the design block of one population: a row for each function when columns are shared, else
// a single row that serves all q functions. It relies on the indicators set by tbfindf.
void tbfbldx(TbfProc* t, const TbfPopulation* pop) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int c = m.c;
  const int g = std::max(m.gInt, 1);
  const bool shared = m.sharedColumns;
  double* X = m.design;
  const int rows = shared ? q : 1;
  if (m.directDesign) {
    const double* values = slot_list<const double>(t->model, kModelMatrix);
    // Populations count from 1 and each owns q * c values: population 3 with q = 2 and c = 4
    // starts at value 16.
    const size_t at = static_cast<size_t>(m.population - 1) * q * c;
    std::copy(values + at, values + at + static_cast<size_t>(q) * c, X);
    return;
  }
  std::fill(X, X + static_cast<size_t>(rows) * c, 0.0);
  // The intercept is filled in even for a model without one; tbfbeta skips those positions. With g
  // = 2 the rows alternate between columns 0 and 1.
  X[0] = 1;
  if (shared)
    for (int i = 1; i < q; ++i) X[static_cast<size_t>(i) * c + (g > 1 ? i % g : 0)] = 1;
  std::vector<double> vec, next;
  for (int k = 0; k < m.effectCount; ++k) {
    const TbfEffect& info = m.effects[k];
    const ParsedEffect* e = info.effect;
    // A nesting variable held at a value: the effect is 0 at its other levels.
    bool present = true;
    for (int i = 0; i < e->valued_count; ++i) {
      const int16_t index = e->valued_list[i].variable;
      const int rec = index >= 0 && index < t->effectVarCount ? t->effectRecords[index] : -1;
      if (rec >= t->r && population_level(t, rec, pop) != m.valuedLevels[info.valued + i]) present = false;
    }
    // An absent effect keeps the zeros written at the start.
    if (!present) continue;
    // Starts from 1 and is multiplied by each direct variable, so an effect without any keeps the
    // factor 1.
    vec.assign(1, 1.0);
    for (int i = 0; i < e->cont_count; ++i) {
      const int listed = e->var_list[i];
      const int d = t->directMap != nullptr ? t->directMap[listed] : -1;
      if (d >= 0) vec[0] *= tbf_direct_value(t, d, pop);
    }
    for (int i = 0; i < e->crossed_count; ++i) {
      const int rec = t->effectRecords[e->crossed_list[i]];
      const TbfVariable& v = t->vars[rec];
      const int L = v.levelCount;
      // A variable with one level has no deviation column and leaves the product as it is.
      if (L <= 1) continue;
      std::vector<double> dev(static_cast<size_t>(L - 1), 0.0);
      const int l = population_level(t, rec, pop);
      // Deviation coding: the three levels of a variable give (1, 0), (0, 1) and (-1, -1).
      if (l == L - 1)
        std::fill(dev.begin(), dev.end(), -1.0);
      else
        dev = std::vector<double>(v.indicator, v.indicator + L - 1);
      next.assign(vec.size() * dev.size(), 0.0);
      tbfdirp(next.data(), vec.data(), dev.data(), static_cast<int>(vec.size()), static_cast<int>(dev.size()));
      vec.swap(next);
    }
    const TbfEffectColumns& col = m.effectColumns[k];
    auto with_nesting = [&](std::vector<double>& v) {
      for (int i = 0; i < e->nested_count; ++i) {
        const int rec = t->effectRecords[e->nested_list[i]];
        const TbfVariable& var = t->vars[rec];
        // A nesting variable enters with its full set of indicators, not one fewer. Two columns
        // nested in 3 levels become 6, and just the pair of the current level can be nonzero.
        next.assign(static_cast<size_t>(var.levelCount) * v.size(), 0.0);
        tbfdirp(next.data(), var.indicator, v.data(), var.levelCount, static_cast<int>(v.size()));
        v.swap(next);
      }
    };
    if (e->response) {
      const int cols = m.responseDf;
      std::vector<double> rowVec;
      // With g above 1 the functions fall into q / g response rows of g functions each.
      const int groups = g > 1 ? q / g : q;
      for (int tg = 0; tg < groups; ++tg) {
        rowVec.assign(static_cast<size_t>(cols) * vec.size(), 0.0);
        tbfdirp(rowVec.data(), m.responseDesign + static_cast<size_t>(tg) * cols, vec.data(), cols,
                static_cast<int>(vec.size()));
        with_nesting(rowVec);
        const int width = static_cast<int>(rowVec.size());
        if (g == 1) {
          // The copy stops at the last design column, so a wide effect does not run into the next
          // row.
          double* dst = X + static_cast<size_t>(tg) * c + (col.first - 1);
          std::copy(rowVec.begin(), rowVec.begin() + std::min(width, c - col.first + 1), dst);
        } else {
          for (int u = 0; u < g; ++u)
            for (int kk = 0; kk < width; ++kk) {
              // The g functions take turns within the columns: first = 3, g = 2, kk = 1 and u = 0
              // give position 4.
              const int column = col.first - 1 + kk * g + u;
              if (column < c) X[static_cast<size_t>(tg * g + u) * c + column] = rowVec[static_cast<size_t>(kk)];
            }
        }
      }
      continue;
    }
    with_nesting(vec);
    const int width = static_cast<int>(vec.size());
    if (g == 1) {
      for (int i = 0; i < rows; ++i)
        std::copy(vec.begin(), vec.begin() + std::min(width, c - col.first + 1), X + static_cast<size_t>(i) * c + col.first - 1);
    } else {
      // Without a response factor the same values go into each response row, again spread over g
      // interleaved columns.
      for (int tg = 0; tg < q / g; ++tg)
        for (int u = 0; u < g; ++u)
          for (int kk = 0; kk < width; ++kk) {
            const int column = col.first - 1 + kk * g + u;
            if (column < c) X[static_cast<size_t>(tg * g + u) * c + column] = vec[static_cast<size_t>(kk)];
          }
    }
  }
}

// Adds one population's share to the normal equations, so A and the three sums must be cleared
// before the first population.
void tbfcpxx(TbfProc* t) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int c = m.c;
  double* A = m.A;
  const double* W = m.wstar;
  if (!m.sharedColumns) {
    const double* x = m.design;
    for (int a = 0; a < c; ++a) {
      if (x[a] == 0) continue;
      for (int b = 0; b <= a; ++b) {
        if (x[b] == 0) continue;
        const double xx = x[a] * x[b];
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) {
            // Parameters run by design column and then by function: column 2 with q = 3 and
            // function 1 is position 7.
            const long pi = static_cast<long>(a) * q + i, pj = static_cast<long>(b) * q + j;
            // On a diagonal block both (i, j) and (j, i) come by; skipping one keeps the
            // off-diagonal elements from being added twice.
            if (pj > pi) continue;
            A[pk(pi, pj)] += xx * W[pk(i, j)];
          }
      }
    }
  } else {
    // X' is c x q: the transpose of the design block.
    double* Xt = m.designScratch1;
    for (int i = 0; i < q; ++i) zvmovj1(Xt + i, q, m.design + static_cast<size_t>(i) * c, c);
    zqform(W, q, Xt, c, A, m.Fscratch, 1);
  }
  // tbfanov tests the whole model from these sums when no column groups are given. The corner of
  // W* is -F'S^-1F, so its sign is turned.
  if (m.directDesign && slot_count(t->model->slots[kModelGroupEnds]) == 0) {
    double sw = 0, swf = 0;
    for (int i = 0; i < q; ++i) {
      for (int j = 0; j < q; ++j) sw += W[pk(i, j)];
      swf += W[pk(q, i)];
    }
    m.sumW += sw;
    m.sumWF += swf;
    m.sumFWF += -W[pk(q, q)];
  }
}

// Adds X'S^-1F to row P of A, below the triangle that tbfcpxx fills, and F'S^-1F to its corner.
void tbfcpxf(TbfProc* t, bool last) {
  TbfModel& m = t->m;
  const int q = m.q;
  const int c = m.c;
  const long P = m.P;
  double* row = m.A + P * (P + 1) / 2;
  const double* W = m.wstar;
  std::vector<double> wf(static_cast<size_t>(q));
  // The products S^-1 F are already in the border row of W*.
  for (int i = 0; i < q; ++i) wf[static_cast<size_t>(i)] = W[pk(q, i)];
  if (!m.sharedColumns) {
    const double* x = m.design;
    for (int a = 0; a < c; ++a)
      for (int i = 0; i < q; ++i) row[static_cast<long>(a) * q + i] += x[a] * wf[static_cast<size_t>(i)];
  } else {
    std::vector<double> xw(static_cast<size_t>(c));
    zmmult(xw.data(), wf.data(), m.design, 1, q, c);
    for (int a = 0; a < c; ++a) row[a] += xw[static_cast<size_t>(a)];
  }
  // The corner of W* is negative, so this adds a positive amount: -100 adds 100.
  row[P] += -W[pk(q, q)];
  // The total is kept apart because solving the equations changes the corner; `last` therefore
  // belongs to the final population.
  if (last) m.totalFSF = row[P];
}
