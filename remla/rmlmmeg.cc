// The G tables of the RANDOM options G, GI, GC, GCI and GCORR: one
// subject's G at the final parameters, as stored (G, its inverse, its lower
// Cholesky root, the inverse of the root) or as correlations. Held relative
// to a profiled residual variance, G is printed on the data scale.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zreltol.h"
#include "remla/rmlfit.h"
#include "remla/rmlmme.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// One table of the current content of gMatrix (kind: gForm 0 G, 1 root,
// 2 inverse, 3 inverse root, 4 correlations).
void print_g(RmlState* s, const RmlRandomLabels& labelsIn) {
  const int q = s->nRandomCols, kind = s->gForm;
  const bool triangular = kind == 1 || kind == 3;
  const bool scale = !s->randomRatios && s->profileMode > 1 && s->sigma2 >= rml_sigma2_floor(s) && s->sigma2 != 1;
  const char* name = "GCorr";
  int title = 383;
  double factor = 0;
  switch (kind) {
    case 0: name = "G", title = 381, factor = s->sigma2; break;
    case 1: name = "CholG", title = 384, factor = std::sqrt(s->sigma2); break;
    case 2: name = "InvG", title = 386, factor = 1 / s->sigma2; break;
    case 3: name = "InvCholG", title = 388, factor = 1 / std::sqrt(s->sigma2); break;
    default: break;
  }
  const long size = s->gDiagonal ? q : static_cast<long>(q) * (q + 1) / 2;
  if (scale && factor != 0)
    for (long k = 0; k < size; ++k) s->gMatrix[k] *= factor;
  RmlRandomLabels labels = labelsIn;
  double row = 0;
  std::vector<double> cols(static_cast<size_t>(q));
  table_begin(s, name, title);
  double_column(s, "Row", 245, &row);
  labels.define(s);
  for (int j = 0; j < q; ++j) {
    char col[16];
    std::snprintf(col, sizeof col, "Col%d", j + 1);
    double_column_arg(s, col, 247, j + 1, &cols[static_cast<size_t>(j)]);
  }
  char path[40];
  std::snprintf(path, sizeof path, "Zoru.Remla.%s", name);
  table_open(s, path);
  for (int i = 0; i < q; ++i) {
    row = i + 1;
    if (static_cast<size_t>(i) < labels.rows.size()) labels.fill(static_cast<size_t>(i));
    for (int j = 0; j < q; ++j) {
      double v = 0;
      if (s->gDiagonal)
        v = i == j ? s->gMatrix[i] : 0.0;
      else if (!(triangular && j > i))
        v = s->gMatrix[pk(i, j)];
      // Rounding noise is judged against the diagonal elements of the
      // element's row and column, in the units of the effects (a slope's
      // variance on a covariate in small units is no noise).
      const double di = s->gDiagonal ? s->gMatrix[i] : s->gMatrix[pk(i, i)];
      const double dj = s->gDiagonal ? s->gMatrix[j] : s->gMatrix[pk(j, j)];
      cols[static_cast<size_t>(j)] = znegligible(v, std::max(std::fabs(di), std::fabs(dj)), s->sweepTol) ? 0.0 : v;
    }
    table_row(s);
  }
  table_close(s);
  if (scale) s->gForm = -1;
}

// Each subject's block of a structure whose columns the fit took about a
// centre, in gMatrix (full storage), through f (packed, in place).
template <class F>
void each_centred_block(RmlState* s, const RmlZMap& zmap, F&& f) {
  int base = 0;
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock& b = s->covBlocks[k];
    if (b.rSide) continue;
    const int n = b.dimension;
    if (const RmlZMap::Block* zb = zmap.of(k)) {
      std::vector<double> m(static_cast<size_t>(n) * (n + 1) / 2);
      for (int t = 0; t < b.subjects; ++t) {
        const int at = base + t * n;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j) m[static_cast<size_t>(pk(i, j))] = s->gMatrix[pk(at + i, at + j)];
        f(*zb, m.data());
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j) s->gMatrix[pk(at + i, at + j)] = m[static_cast<size_t>(pk(i, j))];
      }
    }
    base += b.subjects * n;
  }
}

// The G tables of a fit in centred random columns, in the columns as
// given: G = T G~ T', its inverse T^-T G~^-1 T^-1, its root from T L~ (L~
// the fit's root), the root's inverse, the correlations of G.
void given_g_tables(RmlState* s, const RmlZMap& zmap, const RmlRandomLabels& labels) {
  const int q = s->nRandomCols;
  const size_t size = static_cast<size_t>(q) * (q + 1) / 2;
  auto given = [&] {
    rmlg(s);
    each_centred_block(s, zmap, RmlZMap::to_given_block);
  };
  if (s->gTableWanted) {
    given();
    print_g(s, labels);
  }
  if (s->giTableWanted) {
    rmlgi(s);
    each_centred_block(s, zmap, RmlZMap::to_given_inverse_block);
    print_g(s, labels);
  }
  if (s->gcTableWanted || s->gciTableWanted) {
    rmlgc(s);
    each_centred_block(s, zmap, RmlZMap::to_given_root_block);
    const std::vector<double> root(s->gMatrix, s->gMatrix + size);
    if (s->gcTableWanted) print_g(s, labels);
    if (s->gciTableWanted) {
      std::copy(root.begin(), root.end(), s->gMatrix);
      std::vector<double> work(static_cast<size_t>(q));
      zinvlo(s->gMatrix, q, work.data(), s->cholTol);
      s->gForm = 3;
      print_g(s, labels);
    }
  }
  if (s->gcorrTableWanted) {
    given();
    for (int i = 0; i < q; ++i) {
      const double di = std::sqrt(std::fabs(s->gMatrix[pk(i, i)]));
      for (int j = 0; j < i; ++j) {
        const double dj = std::sqrt(std::fabs(s->gMatrix[pk(j, j)]));
        double& v = s->gMatrix[pk(i, j)];
        v = di == 0 || dj == 0 ? 0.0 : std::clamp(v / (dj * di), -1.0, 1.0);
      }
    }
    for (int i = 0; i < q; ++i) s->gMatrix[pk(i, i)] = 1;
    s->gForm = 4;
    print_g(s, labels);
  }
  s->gForm = -1;
}

}  // namespace

void rml_g_note(RmlState* s) {
  if (s->nRandomCols == 0 || s->randomModel == nullptr || s->inPriorSampling) return;
  rmlgi(s);
  if (!s->gPositiveDefinite) xpmlog(337, 380);
}

void rml_g_tables(RmlState* s) {
  const int q = s->nRandomCols;
  if (q == 0 || s->randomModel == nullptr) return;
  if (!(s->gTableWanted || s->giTableWanted || s->gcTableWanted || s->gciTableWanted || s->gcorrTableWanted)) return;
  const RmlRandomLabels labels = rml_random_labels(s, 0);
  if (const RmlZMap zmap = rml_zmap(s); zmap.active() && !s->gDiagonal) {
    given_g_tables(s, zmap, labels);
    return;
  }
  if (s->gTableWanted) {
    rmlg(s);
    print_g(s, labels);
  }
  if (s->giTableWanted) {
    rmlgi(s);
    print_g(s, labels);
  }
  if (s->gcTableWanted) {
    rmlgc(s);
    print_g(s, labels);
  }
  if (s->gciTableWanted) {
    rmlgc(s);
    if (s->gDiagonal) {
      for (int j = 0; j < q; ++j) s->gMatrix[j] = s->gMatrix[j] != 0 ? 1 / s->gMatrix[j] : 0.0;
    } else {
      std::vector<double> work(static_cast<size_t>(q));
      zinvlo(s->gMatrix, q, work.data(), s->cholTol);
    }
    s->gForm = 3;
    print_g(s, labels);
  }
  if (s->gcorrTableWanted) {
    rmlg(s);
    if (s->gDiagonal) {
      for (int j = 0; j < q; ++j) s->gMatrix[j] = 1;
    } else {
      for (int i = 0; i < q; ++i) {
        const double di = std::sqrt(std::fabs(s->gMatrix[pk(i, i)]));
        for (int j = 0; j < i; ++j) {
          const double dj = std::sqrt(std::fabs(s->gMatrix[pk(j, j)]));
          double& g = s->gMatrix[pk(i, j)];
          g = di == 0 || dj == 0 ? 0.0 : std::clamp(g / (dj * di), -1.0, 1.0);
        }
      }
      for (int i = 0; i < q; ++i) s->gMatrix[pk(i, i)] = 1;
    }
    s->gForm = 4;
    print_g(s, labels);
  }
  s->gForm = -1;
}
