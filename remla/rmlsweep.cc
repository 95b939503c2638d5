// The data-pass sweep of the group's cross-products [X Z y]'W[X Z y]: over
// the fixed columns for every fit that starts from the cross-products, and
// for the method of moments on over the random columns, collecting the
// Type 1 sums of squares and their expected-mean-square coefficients.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/services.h"
#include "classlib/zlevhyp.h"
#include "classlib/zlevmod.h"
#include "remla/rmlcentre.h"
#include "remla/rmlstate.h"

using qor::lev::alloc_array;
using qor::lev::packed_index;

namespace {

// Effect index of every column of [X Z y]: the fixed effects, then the
// random-side effects other than the SUBJECT= and GROUP= effects, each over
// its columns; the response column (and any column beyond the effects)
// gets the last index.
std::vector<int> column_effects(const RmlState* s, int* nEffects) {
  const int n = s->mmeOrder;
  std::vector<int> map(static_cast<size_t>(n), -1);
  int col = 0, e = 0;
  auto walk = [&](const LevModel* m, bool skipLists) {
    for (int k = 0; m != nullptr && k < m->n_effects; ++k) {
      bool listed = false;
      if (skipLists)
        for (const RmlSubjectList* l : {s->randomSubjects, s->randomGroups})
          for (int i = 0; l != nullptr && i < l->count; ++i) listed = listed || l->effectIndex[i] == k;
      if (listed) continue;
      for (int c = 0; c < m->effects[k].n_columns && col < n - 1; ++c) map[static_cast<size_t>(col++)] = e;
      ++e;
    }
  };
  walk(s->fixedModel, false);
  walk(s->randomModel, true);
  *nEffects = e;
  for (int& m : map)
    if (m < 0) m = e;
  return map;
}

// The fixed model followed by the random-side effects other than the
// SUBJECT= and GROUP= effects, their columns behind the fixed ones: the
// model whose hypothesis rows the Type 2 and 3 moment tables use.
LevModel* combined_model(RmlState* s, HostMemHandler* h) {
  auto* m = alloc_array<LevModel>(h, 1);
  *m = *s->fixedModel;
  const LevModel* r = s->randomModel;
  const int nf = s->fixedModel->n_effects, nr = r != nullptr ? r->n_effects : 0;
  m->effects = alloc_array<LevEffect>(h, static_cast<size_t>(nf + nr));
  for (int e = 0; e < nf; ++e) m->effects[e] = s->fixedModel->effects[e];
  int e = nf, col = s->nFixedCols;
  for (int k = 0; k < nr; ++k) {
    bool listed = false;
    for (const RmlSubjectList* l : {s->randomSubjects, s->randomGroups})
      for (int i = 0; l != nullptr && i < l->count; ++i) listed = listed || l->effectIndex[i] == k;
    if (listed) continue;
    m->effects[e] = r->effects[k];
    m->effects[e].first_column = col;
    col += r->effects[k].n_columns;
    ++e;
  }
  m->n_effects = e;
  m->n_columns = s->nFixedCols + s->nRandomCols;
  return m;
}

// Type 2 or 3 moment tables from S swept over [X Z]: per effect k its
// hypothesis rows L (r of them), C = (chol L S L')^-1 L, the coefficients
// sum C(t,u)^2 over the columns u of each effect divided by r, and the sum
// of squares |C b|^2 of the solution b.
//
// The fixed columns of the sweep are taken about their centres (centring,
// remla/rmlcentre.h): the Type 2 rows found on them are those of the
// columns as given times S, or found on the columns as given (givenRows,
// where rml_centring_type2_given says), and the Type 3 rows are found on
// the aliasing rows
// carried to the columns as given (D is); S and b are the fit's, so the
// sums of squares are formed from the rows over the fit's columns and the
// coefficients from those over the columns as given.
void hypothesis_tables(RmlState* s, const double* S, std::vector<double>& D, std::vector<int16_t>& flags,
                       const std::vector<int>& effectOf, int E, const std::vector<double>& diag,
                       const RmlCentring& centring, const std::vector<std::vector<double>>& givenRows) {
  HostMemHandler* h = s->fitPool;
  const int pq = s->nFixedCols + s->nRandomCols, n = s->mmeOrder;
  const bool type2 = s->momentType == 2;
  LevModel* model = combined_model(s, h);
  const std::vector<char> givenUse =
      type2 && !givenRows.empty() ? rml_centring_type2_given(rml_centring_raw(s), model) : std::vector<char>();
  std::vector<double> second(type2 ? static_cast<size_t>(s->mmeYRowStart) : static_cast<size_t>(pq) * pq);
  std::vector<int16_t> active(static_cast<size_t>(pq));
  // A column's adjusted diagonal is judged against its own diagonal.
  std::vector<double> size(static_cast<size_t>(pq));
  for (int i = 0; i < pq; ++i) size[static_cast<size_t>(i)] = std::fabs(diag[static_cast<size_t>(i)]);
  RmlHypWork work{model, second.data(), active.data(), s->zeta, nullptr, nullptr, type2 ? size.data() : nullptr};
  if (type2) {
    std::copy(S, S + s->mmeYRowStart, second.begin());
    for (int i = 0; i < pq; ++i)
      if (!flags[static_cast<size_t>(i)])
        for (int j = 0; j < i; ++j) second[packed_index(i, j)] = D[static_cast<size_t>(j) * pq + i];
    active = flags;
    rmllevs(2, -1, &work, h);
  }
  std::vector<double> b(static_cast<size_t>(pq));
  for (int u = 0; u < pq; ++u) b[static_cast<size_t>(u)] = S[packed_index(n - 1, u)];
  // The solution of the response as given: the columns whose sum is 1 take
  // the data pass's shift back.
  if (s->responseShift != 0)
    for (int u = 0; u < std::min(s->responseShiftColumns, s->nFixedCols); ++u)
      if (flags[static_cast<size_t>(u)]) b[static_cast<size_t>(u)] += s->responseShift;
  double* row0 = s->momentSs;
  for (int k = 0; k < E && k < model->n_effects; ++k) {
    if (!type2) {
      second = D;
      active = flags;
    }
    const RmlHypRows* rows = rmllevs(type2 ? 2 : 3, k, &work, h);
    // Type 2 with the columns taken about centres: the rows found on the
    // columns as given for an effect whose hypothesis over the fit's columns
    // is another (rml_centring_type2_given).
    const bool given2 = type2 && static_cast<size_t>(k) < givenUse.size() && givenUse[static_cast<size_t>(k)] &&
                        static_cast<size_t>(k) < givenRows.size();
    // An effect no other contains is tested after every other: its Type 2
    // hypothesis is its Type 3 one, found on the aliasing rows as given in
    // every digit (the columns as given lose it far from 0).
    std::vector<double> rows3;
    bool contained = false;
    for (int f = 0; given2 && f < model->n_effects && !contained; ++f)
      contained = f != k && zlevefc(&model->effects[f], &model->effects[k]) == 1;
    if (given2 && !contained) {
      std::vector<double> second3(D);
      std::vector<int16_t> active3(flags);
      RmlHypWork work3{model, second3.data(), active3.data(), s->zeta, nullptr, nullptr, nullptr};
      const RmlHypRows* r3 = rmllevs(3, k, &work3, h);
      if (r3 != nullptr && r3->k > 0) rows3.assign(r3->rows, r3->rows + static_cast<size_t>(r3->k) * pq);
    }
    const bool type3Rows = given2 && !contained;
    const int r = type3Rows ? static_cast<int>(rows3.size() / static_cast<size_t>(pq))
                  : given2  ? static_cast<int>(givenRows[static_cast<size_t>(k)].size() / static_cast<size_t>(pq))
                            : (rows != nullptr ? rows->k : 0);
    const std::vector<double>* g2 = type3Rows ? &rows3 : given2 ? &givenRows[static_cast<size_t>(k)] : nullptr;
    s->momentDf[k] = r;
    double* out = row0 + static_cast<size_t>(k) * (E + 1);
    if (r == 0) {
      std::fill(out, out + E + 1, 0.0);
      continue;
    }
    std::vector<double> fitRows = given2 ? *g2 : std::vector<double>(rows->rows, rows->rows + static_cast<size_t>(r) * pq);
    std::vector<double> asGiven = fitRows;
    if (centring.active()) {
      if (given2 || !type2)
        centring.to_fit_rows(fitRows.data(), r, pq);
      else
        centring.to_given_rows(asGiven.data(), r, pq);
    }
    const double* L = fitRows.data();
    const double* Lg = asGiven.data();
    // M = L S L' (packed), S the generalised inverse in the swept block.
    std::vector<double> LS(static_cast<size_t>(r) * pq, 0.0), M(static_cast<size_t>(r) * (r + 1) / 2, 0.0);
    for (int a = 0; a < r; ++a)
      for (int u = 0; u < pq; ++u) {
        const double l = L[static_cast<size_t>(a) * pq + u];
        if (l == 0) continue;
        for (int v = 0; v < pq; ++v) LS[static_cast<size_t>(a) * pq + v] += l * S[packed_index(u, v)];
      }
    for (int a = 0; a < r; ++a)
      for (int c = 0; c <= a; ++c) {
        double sum = 0;
        for (int v = 0; v < pq; ++v) sum += LS[static_cast<size_t>(a) * pq + v] * L[static_cast<size_t>(c) * pq + v];
        M[packed_index(a, c)] = sum;
      }
    // Lower Cholesky factor F of M (a pivot at or below the tolerance gives
    // a zero row), then C = F^-1 L by forward substitution (and Cg of the
    // rows as given).
    std::vector<double> F(M.size(), 0.0), C(static_cast<size_t>(r) * pq, 0.0), Cg(C.size(), 0.0);
    std::vector<uint8_t> kept(static_cast<size_t>(r), 0);
    for (int a = 0; a < r; ++a) {
      for (int c = 0; c <= a; ++c) {
        double sum = M[packed_index(a, c)];
        for (int k2 = 0; k2 < c; ++k2) sum -= F[packed_index(a, k2)] * F[packed_index(c, k2)];
        if (c < a) {
          F[packed_index(a, c)] = kept[static_cast<size_t>(c)] ? sum / F[packed_index(c, c)] : 0.0;
        } else {
          const double mi = std::fabs(M[packed_index(a, a)]);
          const double tol = mi != 0 ? s->cholTol * mi : s->cholTol;
          kept[static_cast<size_t>(a)] = sum > tol;
          F[packed_index(a, a)] = sum > tol ? std::sqrt(sum) : 0.0;
        }
      }
      if (!kept[static_cast<size_t>(a)]) continue;
      for (int u = 0; u < pq; ++u) {
        double sum = L[static_cast<size_t>(a) * pq + u], sumg = Lg[static_cast<size_t>(a) * pq + u];
        for (int c = 0; c < a; ++c) {
          sum -= F[packed_index(a, c)] * C[static_cast<size_t>(c) * pq + u];
          sumg -= F[packed_index(a, c)] * Cg[static_cast<size_t>(c) * pq + u];
        }
        C[static_cast<size_t>(a) * pq + u] = sum / F[packed_index(a, a)];
        Cg[static_cast<size_t>(a) * pq + u] = sumg / F[packed_index(a, a)];
      }
    }
    double ss = 0;
    for (int a = 0; a < r; ++a) {
      double cb = 0;
      for (int u = 0; u < pq; ++u) {
        const double c = C[static_cast<size_t>(a) * pq + u], cg = Cg[static_cast<size_t>(a) * pq + u];
        out[effectOf[static_cast<size_t>(u)]] += cg * cg;
        cb += c * b[static_cast<size_t>(u)];
      }
      ss += cb * cb;
    }
    for (int l = 0; l < E; ++l) out[l] /= r;
    out[E] = ss;
  }
  if (type2) rmllevs(2, E, &work, h);
}

// The Type 2 rows (over [X Z]) of every effect found on the columns as
// given: M the group's unswept cross-products over the fit's columns.
std::vector<std::vector<double>> given_type2_rows(RmlState* s, std::vector<double> M, const RmlCentring& centring,
                                                  int E) {
  const int pq = s->nFixedCols + s->nRandomCols, n = s->mmeOrder;
  centring.to_given_packed(M.data(), n);
  std::vector<double> D(static_cast<size_t>(pq) * pq, 0.0), diag(static_cast<size_t>(pq)), work(static_cast<size_t>(n));
  std::vector<int16_t> flags(static_cast<size_t>(pq), 0);
  std::vector<char> status(static_cast<size_t>(n), '0');
  for (int i = 0; i < pq; ++i) diag[static_cast<size_t>(i)] = M[packed_index(i, i)];
  for (int i = 0; i < pq; ++i) {
    const double di = std::fabs(diag[static_cast<size_t>(i)]);
    zsweep(M.data(), i, n, status.data(), work.data(), di != 0 ? s->sweepTol * di : s->sweepTol);
    if (status[static_cast<size_t>(i)] == '1') {
      D[static_cast<size_t>(i) * pq + i] = 1.0;
      flags[static_cast<size_t>(i)] = 1;
      continue;
    }
    for (int j = 0; j < i; ++j) {
      const double c = M[packed_index(i, j)];
      if (di > 0 && std::fabs(c) * std::sqrt(std::fabs(diag[static_cast<size_t>(j)]) / di) > s->sweepTol)
        D[static_cast<size_t>(j) * pq + i] = c;
    }
    for (int j = 0; j < n; ++j) M[packed_index(i, j)] = 0.0;
  }
  HostMemHandler* h = s->fitPool;
  LevModel* model = combined_model(s, h);
  std::vector<double> second(M.begin(), M.begin() + s->mmeYRowStart), size(static_cast<size_t>(pq));
  for (int i = 0; i < pq; ++i) {
    size[static_cast<size_t>(i)] = std::fabs(diag[static_cast<size_t>(i)]);
    if (!flags[static_cast<size_t>(i)])
      for (int j = 0; j < i; ++j) second[packed_index(i, j)] = D[static_cast<size_t>(j) * pq + i];
  }
  std::vector<int16_t> active(flags);
  RmlHypWork work2{model, second.data(), active.data(), s->zeta, nullptr, nullptr, size.data()};
  rmllevs(2, -1, &work2, h);
  std::vector<std::vector<double>> out(static_cast<size_t>(std::max(E, 0)));
  for (int k = 0; k < E && k < model->n_effects; ++k) {
    const RmlHypRows* rows = rmllevs(2, k, &work2, h);
    if (rows != nullptr && rows->k > 0 && rows->rows != nullptr)
      out[static_cast<size_t>(k)].assign(rows->rows, rows->rows + static_cast<size_t>(rows->k) * pq);
  }
  rmllevs(2, E, &work2, h);
  return out;
}

}  // namespace

void rml_data_sweep(RmlState* s) {
  const int n = s->mmeOrder, p = s->nFixedCols, q = s->nRandomCols;
  double* S = s->mmeCross;
  const bool moments = s->momentType != 0;
  int E = 0;
  std::vector<int> effectOf;
  if (moments) {
    effectOf = column_effects(s, &E);
    s->momentSs = alloc_array<double>(s->fitPool, static_cast<size_t>(E) * (E + 1));
    s->momentDf = alloc_array<double>(s->fitPool, static_cast<size_t>(E));
    // An expected-mean-square coefficient of an effect is in the units of
    // its columns squared (a covariate's Q scales with the covariate):
    // its size is the largest diagonal of those columns, the size the
    // sweep judges their pivots against.
    s->momentSize = alloc_array<double>(s->fitPool, static_cast<size_t>(E));
    for (int j = 0; j < n - 1; ++j) {
      const int e = effectOf[static_cast<size_t>(j)];
      if (e < E) s->momentSize[e] = std::max(s->momentSize[e], std::fabs(S[packed_index(j, j)]));
    }
  }
  // Type 2 and 3: the dependencies of the columns on the earlier ones (a
  // swept column depends on itself) and the swept flags.
  const int pq = p + q;
  const bool hyp = s->momentType == 2 || s->momentType == 3;
  std::vector<double> D(hyp ? static_cast<size_t>(pq) * pq : 0);
  std::vector<int16_t> flags(hyp ? static_cast<size_t>(pq) : 0);
  s->responseSs = S[packed_index(n - 1, n - 1)];
  std::vector<double> d(static_cast<size_t>(n)), work(static_cast<size_t>(n)), swept;
  for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = S[packed_index(i, i)];
  std::vector<char> status(static_cast<size_t>(n), '0');
  // The fixed columns are taken about their centres: the Type 2 and 3
  // tables need their cross-products as given (the block before the sweep).
  RmlCentring centring = moments ? rml_centring_raw(s) : RmlCentring{};
  std::vector<double> fixedBlock;
  if (hyp && centring.active()) fixedBlock.assign(S, S + static_cast<long>(p) * (p + 1) / 2);
  // Type 2: the rows are found on the columns as given (the whole matrix
  // kept for them; see given_type2_rows).
  std::vector<double> whole;
  if (s->momentType == 2 && centring.active()) whole.assign(S, S + s->mmePackedSize);
  // Type 1: per fixed column the references it is taken against (with the
  // centre times the weight), whose rows give its coefficients as given.
  std::vector<std::vector<std::pair<int, double>>> given(static_cast<size_t>(p));
  for (size_t t = 0; t < centring.cols.size(); ++t)
    for (const auto& [r, w] : centring.refs[t])
      given[static_cast<size_t>(centring.cols[t])].emplace_back(r, centring.centre[t] * w);
  // The response less the data pass's shift: the rows of the columns whose
  // sum is 1 (the intercept, or under NOINT the first effect's columns)
  // take it back, x_i'M y = x_i'M y~ + shift x_i'M 1.
  const int shiftColumns = s->responseShift != 0 ? std::min(s->responseShiftColumns, p) : 0;
  double logDet = 0;
  int m = s->nObsUsed;
  auto fixedResults = [&] {
    s->residualDf = m;
    s->xSweepLogDet = logDet;
    s->sweptResidSs = S[packed_index(n - 1, n - 1)];
  };
  const int last = moments ? p + q : p;
  for (int i = 0; i < last; ++i) {
    if (i == p) {
      fixedResults();
      // mmeCross keeps the matrix swept over the fixed columns; the sweep
      // goes on over a copy.
      swept.assign(S, S + s->mmePackedSize);
      S = swept.data();
      std::memcpy(s->sweepStatus, status.data(), static_cast<size_t>(n));
    }
    const double a = std::fabs(S[packed_index(i, i)]);
    const double di = std::fabs(d[static_cast<size_t>(i)]);
    const double t = di != 0 ? s->sweepTol * di : s->sweepTol;
    if (s->momentType == 1 && a > t) {
      const int ei = effectOf[static_cast<size_t>(i)];
      s->momentDf[ei] += 1;
      for (int j = i; j < n; ++j) {
        // x_i'M x_j of the columns as given: x_j = x~_j + c_j x_r, and the
        // reference's row adds where it is not swept yet (r >= i).
        double v = S[packed_index(i, j)];
        if (j < p)
          for (const auto& [r, cw] : given[static_cast<size_t>(j)])
            if (r >= i) v += cw * S[packed_index(i, r)];
        if (j == n - 1)
          for (int k = i; k < shiftColumns; ++k) v += s->responseShift * S[packed_index(i, k)];
        s->momentSs[static_cast<size_t>(ei) * (E + 1) + effectOf[static_cast<size_t>(j)]] += v * v / a;
      }
    }
    zsweep(S, i, n, status.data(), work.data(), t);
    if (status[static_cast<size_t>(i)] == '1') {
      logDet += std::log(a);
      --m;
      if (hyp) {
        D[static_cast<size_t>(i) * pq + i] = 1.0;
        flags[static_cast<size_t>(i)] = 1;
      }
    } else {
      // An aliased column's coefficient on an earlier column counts unless
      // its share of the column, |c| sqrt(d_j / d_i), is rounding (the
      // coefficient is in the units of the two columns).
      if (hyp)
        for (int j = 0; j < i; ++j) {
          const double c = S[packed_index(i, j)];
          if (di > 0 && std::fabs(c) * std::sqrt(std::fabs(d[static_cast<size_t>(j)]) / di) > s->sweepTol)
            D[static_cast<size_t>(j) * pq + i] = c;
        }
      for (int j = 0; j < n; ++j) S[packed_index(i, j)] = 0.0;
    }
  }
  if (last == p) {
    fixedResults();
    std::memcpy(s->sweepStatus, status.data(), static_cast<size_t>(n));
  }
  s->sweptResidSsXZ = std::max(0.0, S[packed_index(n - 1, n - 1)]);
  s->residualDfXZ = std::max(0, m);
  if (hyp) {
    if (centring.active()) {
      rml_centring_expand(centring, pq, flags.data(), D.data());
      // The diagonal of the columns as given, which the aliasing rows'
      // coefficients are judged by.
      centring.to_given_cross(fixedBlock.data());
      std::vector<double> given(d.begin(), d.begin() + pq);
      for (int j = 0; j < p; ++j) given[static_cast<size_t>(j)] = fixedBlock[packed_index(j, j)];
      if (s->momentType == 3) rml_centring_alias(centring, pq, flags.data(), D.data(), given.data(), s->sweepTol);
    }
    std::vector<std::vector<double>> givenRows;
    if (!whole.empty()) givenRows = given_type2_rows(s, whole, centring, E);
    hypothesis_tables(s, S, D, flags, effectOf, E, d, centring, givenRows);
  }
}
