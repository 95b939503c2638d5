// The column exchange of a packed triangular factor: the product R'R of
// the result is P'(R'R)P for the column permutation of the job, the
// companion rows turn with the factor (Q'Z kept so that R'Z-products
// agree), one shift and the opposite one give R back up to row signs.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "nlp/znlp.h"

namespace {

inline size_t at(int i, int j) { return static_cast<size_t>(j) * (j + 1) / 2 + i; }

// Dense R'R (p x p) of a packed R.
std::vector<double> gram(int p, const std::vector<double>& R) {
  std::vector<double> G(static_cast<size_t>(p) * p, 0.0);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      for (int i = 0; i <= std::min(a, b); ++i) G[a * p + b] += R[at(i, a)] * R[at(i, b)];
  return G;
}

TEST(TriangularPermutation, ShiftsGiveThePermutedGramMatrix) {
  const int p = 5;
  std::vector<double> R0(static_cast<size_t>(p) * (p + 1) / 2);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i <= j; ++i) R0[at(i, j)] = i == j ? 2.0 + j : 0.3 * (i + 1) - 0.2 * j + 0.1 * i * j;
  const auto G0 = gram(p, R0);
  struct Case {
    int job, k, l;
  };
  for (const Case c : {Case{1, 1, 3}, Case{2, 1, 3}, Case{1, 0, 4}, Case{2, 0, 4}, Case{1, 2, 3}, Case{2, 2, 3}}) {
    // The permutation: position q of the result holds original column perm[q].
    std::vector<int> perm(p);
    for (int q = 0; q < p; ++q) perm[q] = q;
    if (c.job == 1) {
      for (int q = c.l; q > c.k; --q) perm[q] = q - 1;
      perm[c.k] = c.l;
    } else {
      for (int q = c.k; q < c.l; ++q) perm[q] = q + 1;
      perm[c.l] = c.k;
    }
    std::vector<double> R = R0, work(2 * p), Z(p * 2), Z0(p * 2);
    for (int i = 0; i < p; ++i) Z0[i * 2] = 1.0 + i, Z0[i * 2 + 1] = std::sin(i);
    Z = Z0;
    ztriprm(c.job, p, 2, 2, c.k, c.l, R.data(), Z.data(), work.data());
    const auto G = gram(p, R);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        EXPECT_NEAR(G[a * p + b], G0[perm[a] * p + perm[b]], 1e-12) << c.job << " " << c.k << " " << c.l;
    // The rotations are orthogonal: Z keeps its column norms; rows outside
    // k ... l are untouched.
    for (int col = 0; col < 2; ++col) {
      double n0 = 0, n1 = 0;
      for (int i = 0; i < p; ++i) n0 += Z0[i * 2 + col] * Z0[i * 2 + col], n1 += Z[i * 2 + col] * Z[i * 2 + col];
      EXPECT_NEAR(n0, n1, 1e-12);
      for (int i = 0; i < p; ++i)
        if (i < c.k || i > c.l) {
          EXPECT_EQ(Z[i * 2 + col], Z0[i * 2 + col]);
        }
    }
    // The opposite shift returns R up to the signs of its rows.
    ztriprm(c.job == 1 ? 2 : 1, p, 0, 0, c.k, c.l, R.data(), nullptr, work.data());
    for (int j = 0; j < p; ++j)
      for (int i = 0; i <= j; ++i) EXPECT_NEAR(std::fabs(R[at(i, j)]), std::fabs(R0[at(i, j)]), 1e-12) << i << "," << j;
  }
}

}  // namespace
