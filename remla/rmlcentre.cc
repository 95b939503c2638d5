// The fixed-effect columns taken about a centre (see rmlcentre.h).
#include "remla/rmlcentre.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/zlevint.h"
#include "classlib/zlevmod.h"
#include "frame/missing.h"
#include "remla/rmlstate.h"

using qor::lev::alloc_array;

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// A packed symmetric matrix M of order n with the linear map f (in place on
// n values) applied to every row and then to every column: the map's
// matrix T gives T M T' (kept symmetric).
template <class F>
void both_sides(double* M, int n, F&& f) {
  const size_t N = static_cast<size_t>(n);
  std::vector<double> full(N * N);
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) full[i * N + j] = M[pk(static_cast<long>(i), static_cast<long>(j))];
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < N; ++i) f(full.data() + i * N);
    for (size_t i = 0; i < N; ++i)
      for (size_t j = 0; j < i; ++j) std::swap(full[i * N + j], full[j * N + i]);
  }
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j <= i; ++j)
      M[pk(static_cast<long>(i), static_cast<long>(j))] = 0.5 * (full[i * N + j] + full[j * N + i]);
}

// The same CLASS variables, in any order.
bool same_class_set(const LevEffect& a, const LevEffect& b) {
  if (a.n_class != b.n_class) return false;
  for (int i = 0; i < a.n_class; ++i) {
    bool found = false;
    for (int j = 0; j < b.n_class && !found; ++j) found = a.class_vars[i] == b.class_vars[j];
    if (!found) return false;
  }
  return true;
}

// The combination of effect f with the levels of combination a of effect
// e (the same CLASS variables), -1 none.
int matching_combo(const LevEffect& e, int a, const LevEffect& f) {
  for (int b = 0; b < f.n_combos; ++b) {
    bool same = true;
    for (int i = 0; i < e.n_class && same; ++i)
      for (int j = 0; j < f.n_class; ++j)
        if (f.class_vars[j] == e.class_vars[i])
          same = f.combos[static_cast<size_t>(b) * f.n_class + j] == e.combos[static_cast<size_t>(a) * e.n_class + i];
    if (same) return b;
  }
  return -1;
}

}  // namespace

void rml_centre_plan(RmlState* s) {
  s->xCentreRef = s->xCentreKey = nullptr;
  s->xCentre = nullptr;
  const LevModel* m = s->fixedModel;
  const int p = s->nFixedCols;
  if (m == nullptr || p == 0 || (m->flags & kLevFullRank) != 0) return;
  const bool noInt = (m->flags & kLevNoInt) != 0;
  // Under NOINT the columns of a first effect of CLASS variables alone sum
  // to 1 in every row and stand for the intercept.
  const bool classFirst = noInt && m->n_effects > 0 && m->effects[0].n_cont == 0 && m->effects[0].n_class > 0 &&
                          m->effects[0].first_column == 0;
  std::vector<int32_t> ref(static_cast<size_t>(p), -1), key(static_cast<size_t>(p), -1),
      factor(2 * static_cast<size_t>(p), -1);
  // One centre per covariate (per product of the continuous variables an
  // effect carries), shared by its effects' columns.
  std::vector<std::vector<int32_t>> keys;
  auto key_of = [&keys](const LevEffect& ef) {
    std::vector<int32_t> k(ef.cont, ef.cont + ef.n_cont);
    std::sort(k.begin(), k.end());
    const auto at = std::find(keys.begin(), keys.end(), k);
    if (at != keys.end()) return static_cast<int32_t>(at - keys.begin());
    keys.push_back(k);
    return static_cast<int32_t>(keys.size() - 1);
  };
  bool any = false;
  for (int e = noInt ? 0 : 1; e < m->n_effects; ++e) {
    const LevEffect& ef = m->effects[e];
    if (ef.n_cont == 0 || ef.n_columns <= 0 || ef.first_column + ef.n_columns > p) continue;
    if (ef.n_class == 0) {
      if (ef.n_columns != 1) continue;
      // A product of two covariates whose own columns come before it, each
      // taken about its centre against the intercept: (x - c_x)(z - c_z).
      if (ef.n_cont == 2 && !noInt) {
        int fac[2] = {-1, -1};
        for (int v = 0; v < 2; ++v)
          for (int k = 1; k < e && fac[v] < 0; ++k) {
            const LevEffect& fk = m->effects[k];
            if (fk.n_class == 0 && fk.n_cont == 1 && fk.n_columns == 1 && fk.cont[0] == ef.cont[v] &&
                ref[static_cast<size_t>(fk.first_column)] == 0)
              fac[v] = fk.first_column;
          }
        if (fac[0] >= 0 && fac[1] >= 0) {
          ref[static_cast<size_t>(ef.first_column)] = kRmlCentreProduct;
          factor[2 * static_cast<size_t>(ef.first_column)] = fac[0];
          factor[2 * static_cast<size_t>(ef.first_column) + 1] = fac[1];
          any = true;
          continue;
        }
      }
      if (!noInt)
        ref[static_cast<size_t>(ef.first_column)] = 0;
      else if (classFirst && e > 0)
        ref[static_cast<size_t>(ef.first_column)] = kRmlCentreFirstEffect;
      else
        continue;
      key[static_cast<size_t>(ef.first_column)] = key_of(ef);
      any = true;
      continue;
    }
    // The effect of the same CLASS variables alone, before it or after it
    // (x*g g x: the sequential hypotheses are then found on the columns as
    // given, see RmlCentring::refs_after).
    int f = -1;
    for (int k = 0; k < m->n_effects && f < 0; ++k) {
      const LevEffect& fk = m->effects[k];
      if (fk.n_cont == 0 && same_class_set(fk, ef) && fk.n_columns == fk.n_combos) f = k;
    }
    if (f < 0 || ef.n_columns != ef.n_combos) continue;
    const LevEffect& fe = m->effects[f];
    const int32_t k = key_of(ef);
    for (int a = 0; a < ef.n_combos; ++a) {
      const int b = matching_combo(ef, a, fe);
      if (b < 0) continue;
      ref[static_cast<size_t>(ef.first_column + a)] = fe.first_column + b;
      key[static_cast<size_t>(ef.first_column + a)] = k;
      any = true;
    }
  }
  if (!any) return;
  s->xCentreRef = alloc_array<int32_t>(s->groupPool, 4 * static_cast<size_t>(p));
  s->xCentreKey = s->xCentreRef + p;
  std::copy(factor.begin(), factor.end(), s->xCentreRef + 2 * p);
  s->xCentre = alloc_array<double>(s->groupPool, static_cast<size_t>(p));
  const double unset = qor_missing_value('.');
  for (int j = 0; j < p; ++j) {
    s->xCentreRef[j] = ref[static_cast<size_t>(j)];
    s->xCentreKey[j] = key[static_cast<size_t>(j)];
    s->xCentre[j] = unset;
  }
}

void rml_centre_row(RmlState* s, double* row) {
  const int32_t* ref = s->xCentreRef;
  if (ref == nullptr) return;
  const int p = s->nFixedCols;
  const int first = s->fixedModel->n_effects > 0 ? s->fixedModel->effects[0].n_columns : 0;
  double firstSum = 0;
  bool firstDone = false;
  for (int j = 0; j < p; ++j) {
    const int32_t r = ref[j];
    if (r == -1) continue;
    if (r == kRmlCentreProduct) {
      // The factors' columns, before this one, are already about their
      // centres: their product is (x - c_x)(z - c_z) in every digit.
      const int32_t a = ref[2 * p + 2 * j], b = ref[2 * p + 2 * j + 1];
      if (qor_is_missing(s->xCentre[s->xCentreKey[a]]) || qor_is_missing(s->xCentre[s->xCentreKey[b]])) continue;
      if (std::isfinite(row[j]) && !qor_is_missing(row[j])) row[j] = row[a] * row[b];
      continue;
    }
    double v;
    if (r >= 0) {
      v = row[r];
    } else {
      if (!firstDone) {
        for (int k = 0; k < first && k < p; ++k) firstSum += row[k];
        firstDone = true;
      }
      v = firstSum;
    }
    if (v == 0) continue;
    double& c = s->xCentre[s->xCentreKey[j]];
    if (qor_is_missing(c)) {
      if (!std::isfinite(row[j]) || qor_is_missing(row[j])) continue;
      c = row[j] / v;
    }
    row[j] -= c * v;
  }
}

RmlCentring rml_centring_raw(const RmlState* s) {
  RmlCentring c;
  c.p = s->nFixedCols;
  if (s->xCentreRef == nullptr) return c;
  const int first = s->fixedModel->n_effects > 0 ? s->fixedModel->effects[0].n_columns : 0;
  for (int j = 0; j < c.p; ++j) {
    const int32_t r = s->xCentreRef[j];
    if (r == kRmlCentreProduct) {
      // (x - c_x)(z - c_z) = x z - (c_z x~ + c_x z~ + c_x c_z) over the
      // factors' columns as the earlier steps centred them.
      const int32_t a = s->xCentreRef[2 * c.p + 2 * j], b = s->xCentreRef[2 * c.p + 2 * j + 1];
      const double ca = s->xCentre[s->xCentreKey[a]], cb = s->xCentre[s->xCentreKey[b]];
      if (qor_is_missing(ca) || qor_is_missing(cb) || (ca == 0 && cb == 0)) continue;
      std::vector<std::pair<int, double>> refs;
      if (a == b) {
        refs.emplace_back(a, 2 * ca);
      } else {
        refs.emplace_back(a, cb);
        refs.emplace_back(b, ca);
      }
      refs.emplace_back(0, ca * cb);
      c.cols.push_back(j);
      c.centre.push_back(1.0);
      c.refs.push_back(std::move(refs));
      continue;
    }
    const double centre = r == -1 ? 0.0 : s->xCentre[s->xCentreKey[j]];
    if (r == -1 || qor_is_missing(centre) || centre == 0) continue;
    std::vector<std::pair<int, double>> refs;
    if (r >= 0)
      refs.emplace_back(r, 1.0);
    else
      for (int k = 0; k < first && k < c.p; ++k) refs.emplace_back(k, 1.0);
    c.cols.push_back(j);
    c.centre.push_back(centre);
    c.refs.push_back(std::move(refs));
  }
  return c;
}

void rml_centring_expand(RmlCentring& c, int n, const int16_t* swept, const double* D) {
  std::vector<char> centred(static_cast<size_t>(c.p), 0);
  for (int j : c.cols) centred[static_cast<size_t>(j)] = 1;
  for (auto& refs : c.refs) {
    bool plain = true;
    for (const auto& [k, w] : refs) {
      if (swept[k]) continue;
      for (int j = 0; j < k && plain; ++j)
        if (D[static_cast<size_t>(j) * n + k] != 0 && centred[static_cast<size_t>(j)]) plain = false;
    }
    if (!plain) continue;
    std::vector<double> weight(static_cast<size_t>(c.p), 0.0);
    for (const auto& [k, w] : refs) {
      if (swept[k]) {
        weight[static_cast<size_t>(k)] += w;
        continue;
      }
      for (int j = 0; j < k; ++j) weight[static_cast<size_t>(j)] += w * D[static_cast<size_t>(j) * n + k];
    }
    refs.clear();
    for (int k = 0; k < c.p; ++k)
      if (weight[static_cast<size_t>(k)] != 0 && swept[k]) refs.emplace_back(k, weight[static_cast<size_t>(k)]);
  }
}

void rml_centring_alias(const RmlCentring& c, int n, const int16_t* swept, double* D, const double* diag,
                        double tol) {
  if (!c.active()) return;
  std::vector<int> index(static_cast<size_t>(c.p), -1);
  for (size_t t = 0; t < c.cols.size(); ++t) index[static_cast<size_t>(c.cols[t])] = static_cast<int>(t);
  std::vector<double> d(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (swept[i]) continue;
    for (int j = 0; j < n; ++j) d[static_cast<size_t>(j)] = D[static_cast<size_t>(j) * n + i];
    // x_i = sum_m d~_mi x~_m (+ c_i sum_k w_ik x~_k when i is centred), and
    // x~_m = x_m - c_m sum_k w_mk x~_k (the last step first: a reference
    // may be a column an earlier step centred).
    if (i < c.p && index[static_cast<size_t>(i)] >= 0) {
      const size_t t = static_cast<size_t>(index[static_cast<size_t>(i)]);
      for (const auto& [k, w] : c.refs[t]) d[static_cast<size_t>(k)] += c.centre[t] * w;
    }
    for (size_t t = c.cols.size(); t-- > 0;) {
      const int m = c.cols[t];
      const double dm = d[static_cast<size_t>(m)];
      if (dm == 0) continue;
      for (const auto& [k, w] : c.refs[t]) d[static_cast<size_t>(k)] -= dm * c.centre[t] * w;
    }
    const double di = std::fabs(diag[i]);
    for (int j = 0; j < n; ++j) {
      double v = d[static_cast<size_t>(j)];
      if (!swept[j] || (di > 0 && std::fabs(v) * std::sqrt(std::fabs(diag[j]) / di) <= tol) || di == 0) v = 0;
      D[static_cast<size_t>(j) * n + i] = v;
    }
  }
}

// Adds sign times the centre of each centred column, times the row's
// combination of the columns it was centred against, to each of k rows.
// The steps apply in order (S = E_1 ... E_T, a reference of a later step
// may be a column an earlier one centred): L S takes them first to last, L
// S^-1 last to first.
void RmlCentring::shift_rows(double* L, int k, int stride, double sign) const {
  const size_t width = static_cast<size_t>(stride > 0 ? stride : p);
  const size_t T = cols.size();
  for (int a = 0; a < k; ++a) {
    double* row = L + static_cast<size_t>(a) * width;
    for (size_t u = 0; u < T; ++u) {
      const size_t t = sign < 0 ? u : T - 1 - u;
      double sum = 0;
      for (const auto& [r, w] : refs[t]) sum += w * row[r];
      row[cols[t]] += sign * centre[t] * sum;
    }
  }
}

void RmlCentring::to_fit_rows(double* L, int k, int stride) const { shift_rows(L, k, stride, -1.0); }

void RmlCentring::to_given_rows(double* L, int k, int stride) const { shift_rows(L, k, stride, 1.0); }

void RmlCentring::to_given_beta(double* b) const {
  for (size_t t = cols.size(); t-- > 0;)
    for (const auto& [r, w] : refs[t]) b[r] -= centre[t] * w * b[cols[t]];
}

void RmlCentring::to_fit_beta(double* b) const {
  for (size_t t = 0; t < cols.size(); ++t)
    for (const auto& [r, w] : refs[t]) b[r] += centre[t] * w * b[cols[t]];
}

void RmlCentring::to_given_cov(double* C) const {
  // C = S C~ S': S on every column of C~, then on every row.
  both_sides(C, p, [this](double* v) { to_given_beta(v); });
}

void RmlCentring::to_fit_cov(double* C) const {
  both_sides(C, p, [this](double* v) { to_fit_beta(v); });
}

void RmlCentring::to_given_packed(double* M, int n) const {
  // S^-T M S^-1: every row, then every column, taken back as rows L S^-1
  // (whose first p entries are the fixed columns).
  both_sides(M, n, [this, n](double* v) { to_given_rows(v, 1, n); });
}

bool RmlCentring::refs_after() const {
  for (size_t t = 0; t < cols.size(); ++t)
    for (const auto& [r, w] : refs[t])
      if (r > cols[t]) return true;
  return false;
}

std::vector<char> rml_centring_type2_given(const RmlCentring& c, const LevModel* m) {
  std::vector<char> out(static_cast<size_t>(m != nullptr ? m->n_effects : 0), 0);
  if (!c.active() || m == nullptr) return out;
  std::vector<int> owner(static_cast<size_t>(m->n_columns), -1);
  for (int e = 0; e < m->n_effects; ++e)
    for (int k = 0; k < m->effects[e].n_columns; ++k) {
      const int col = m->effects[e].first_column + k;
      if (col >= 0 && col < m->n_columns) owner[static_cast<size_t>(col)] = e;
    }
  // Whether effect f is e or contains it (is not adjusted for in e's test).
  auto kept = [m](int f, int e) { return f == e || zlevefc(&m->effects[f], &m->effects[e]) == 1; };
  for (int e = 0; e < m->n_effects; ++e)
    for (size_t t = 0; t < c.cols.size() && !out[static_cast<size_t>(e)]; ++t) {
      const int f = owner[static_cast<size_t>(c.cols[t])];
      if (f < 0 || kept(f, e)) continue;
      for (const auto& [r, w] : c.refs[t]) {
        const int g = owner[static_cast<size_t>(r)];
        if (g >= 0 && kept(g, e)) out[static_cast<size_t>(e)] = 1;
      }
    }
  return out;
}
