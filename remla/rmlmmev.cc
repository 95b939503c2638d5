// The V tables of the RANDOM options V, VI, VC, VCI and VCORR: for each
// listed subject, in the final objective pass, V = Z G Z' + R at the final
// parameters, its inverse, its lower Cholesky root, the inverse of the root
// or its correlations; the R tables of the REPEATED options R, RI, RC, RCI
// and RCORR likewise for each listed R block; and the table writer of one
// subject's R or V.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "classlib/zmx.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zreltol.h"
#include "remla/rmlfit.h"
#include "remla/rmlmme.h"
#include "remla/rmltabl.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

bool listed(const int32_t* list, int subject) {
  if (list == nullptr) return false;
  for (int k = 1; k <= list[0]; ++k)
    if (list[k] == subject) return true;
  return false;
}

// Without a REPEATED statement the fit reads a subject's cross-products
// only: its rows come from "UTDATA" here, from the subject's first record.
void load_rows(RmlState* s) {
  RmlFit& f = *s->fit;
  long start = 0;
  if (s->subjectBlocked) {
    const RmlSubjectList* l = s->randomSubjects;
    int maxLevels = 1;
    for (int e = 0; e < l->count; ++e) maxLevels = std::max(maxLevels, l->workBlock[e]);
    for (int i = 0; i < f.subjectIndex; ++i)
      start += l->levelCounts[static_cast<long>(s->subjectEffectEntry) * maxLevels + i];
  }
  const int32_t savedRecord = f.nextObsRecord, savedKind = s->modelKind;
  const uint16_t savedSparse = s->sparse;
  f.nextObsRecord = static_cast<int32_t>(start);
  s->modelKind = 2;
  s->sparse = 0;
  rmlload(s);
  s->modelKind = savedKind;
  s->sparse = savedSparse;
  f.nextObsRecord = savedRecord;
}

}  // namespace

void rmloutv(RmlState* s, int kind, int subject, int n, int rTable) {
  static const char* const kNames[2][5] = {{"V", "InvV", "CholV", "InvCholV", "VCorr"},
                                           {"R", "InvR", "CholR", "InvCholR", "RCorr"}};
  const bool profiled = s->profileMode > 1;
  const double sig = s->sigma2;
  const double root = sig < 0 ? -std::sqrt(-sig) : std::sqrt(sig);
  const long size = static_cast<long>(n) * (n + 1) / 2;
  std::vector<double> m(s->vWork, s->vWork + size);
  switch (kind) {
    case 0:
    case 4:
      if (profiled)
        for (double& v : m) v *= sig;
      if (kind == 4) {
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < i; ++j) {
            const double di = std::sqrt(std::fabs(m[static_cast<size_t>(pk(i, i))]));
            const double dj = std::sqrt(std::fabs(m[static_cast<size_t>(pk(j, j))]));
            double& v = m[static_cast<size_t>(pk(i, j))];
            v = di == 0 || dj == 0 ? 0.0 : std::clamp(v / (di * dj), -1.0, 1.0);
          }
        for (int i = 0; i < n; ++i) m[static_cast<size_t>(pk(i, i))] = 1;
      }
      break;
    case 1:
      zmxltl(m.data(), n);
      if (profiled)
        for (double& v : m) v *= sig != 0 ? 1 / sig : 0.0;
      break;
    case 2:
      if (profiled)
        for (double& v : m) v *= root;
      break;
    default:
      if (profiled)
        for (double& v : m) v *= root != 0 ? 1 / root : 0.0;
      break;
  }
  const char* name = kNames[rTable ? 1 : 0][std::clamp(kind, 0, 4)];
  std::string title = message_text((rTable ? 401 : 411) + 2 * kind);
  if (s->weightCount != 0) title += " " + message_text(421);
  if (title.size() > 199) title.resize(199);
  double index = subject + 1, row = 0;
  std::vector<double> cols(static_cast<size_t>(n));
  table_begin_titled(s, name, title);
  double_column(s, "Index", 319, &index);
  double_column(s, "Row", 245, &row);
  for (int j = 0; j < n; ++j) {
    char col[16];
    std::snprintf(col, sizeof col, "Col%d", j + 1);
    double_column_arg(s, col, 247, j + 1, &cols[static_cast<size_t>(j)]);
  }
  char path[40];
  std::snprintf(path, sizeof path, "Zoru.Remla.%s", name);
  table_open(s, path);
  const bool triangular = kind == 2 || kind == 3;
  for (int i = 0; i < n; ++i) {
    row = i + 1;
    for (int j = 0; j < n; ++j) {
      double v = triangular && j > i ? 0.0 : m[static_cast<size_t>(pk(i, j))];
      // An off-diagonal element that is rounding noise against the
      // diagonal elements of its row and column (in the response's units).
      const double size = std::max(std::fabs(m[static_cast<size_t>(pk(i, i))]), std::fabs(m[static_cast<size_t>(pk(j, j))]));
      if (i != j && znegligible(v, size, s->pdTol)) v = 0;
      cols[static_cast<size_t>(j)] = v;
    }
    table_row(s);
  }
  table_close(s);
}

void rml_v_tables(RmlState* s) {
  RmlFit& f = *s->fit;
  const int i = f.subjectIndex;
  const bool v = s->vTableWanted && listed(s->vPrintSubjects, i);
  const bool vi = s->viTableWanted && listed(s->viPrintSubjects, i);
  const bool vc = s->vcTableWanted && listed(s->vcPrintSubjects, i);
  const bool vci = s->vciTableWanted && listed(s->vciPrintSubjects, i);
  const bool vcorr = s->vcorrTableWanted && listed(s->vcorrPrintSubjects, i);
  if (!(v || vi || vc || vci || vcorr)) return;
  const int saved = s->gForm;
  if (s->modelKind == 1) load_rows(s);
  s->gForm = -1;
  rmlvmat(s);
  const int n = s->subjectObs;
  if (v) rmloutv(s, 0, i, n, 0);
  if (vcorr) rmloutv(s, 4, i, n, 0);
  if (vc || vi || vci) {
    for (int j = 0; j < n; ++j) {
      const double d = std::fabs(s->vWork[pk(j, j)]);
      zchol(j, s->vWork, d != 0 ? s->cholTol * d : s->cholTol);
    }
    if (vc) rmloutv(s, 2, i, n, 0);
    if (vi || vci) {
      std::vector<double> work(static_cast<size_t>(std::max(n, 1)));
      zinvlo(s->vWork, n, work.data(), s->cholTol);
      if (vi) rmloutv(s, 1, i, n, 0);
      if (vci) rmloutv(s, 3, i, n, 0);
    }
  }
  if (saved == 2) rmlgi(s);
}

namespace {

// Prints the tables of one packed matrix a of order n held in `m` (kinds in
// order 0 R/V, 4 correlations, 2 root, 1 inverse, 3 inverse root) through
// vWork, which rmloutv reads.
void print_kinds(RmlState* s, std::vector<double>& m, int n, int number, const bool want[5], int rTable) {
  rml_grow_vwork(s, static_cast<long>(n) * (n + 1) / 2);
  std::copy(m.begin(), m.end(), s->vWork);
  if (want[0]) rmloutv(s, 0, number, n, rTable);
  if (want[4]) rmloutv(s, 4, number, n, rTable);
  if (!(want[1] || want[2] || want[3])) return;
  for (int j = 0; j < n; ++j) {
    const double d = std::fabs(s->vWork[pk(j, j)]);
    zchol(j, s->vWork, d != 0 ? s->cholTol * d : s->cholTol);
  }
  if (want[2]) rmloutv(s, 2, number, n, rTable);
  if (want[1] || want[3]) {
    std::vector<double> work(static_cast<size_t>(std::max(n, 1)));
    zinvlo(s->vWork, n, work.data(), s->cholTol);
    if (want[1]) rmloutv(s, 1, number, n, rTable);
    if (want[3]) rmloutv(s, 3, number, n, rTable);
  }
}

}  // namespace

void rml_r_tables(RmlState* s) {
  if (!(s->printR || s->printRI || s->printRC || s->printRCI || s->printRCorr)) return;
  if (s->modelKind == 1 || s->nRBlocks <= 0) return;
  RmlFit& f = *s->fit;
  const int32_t* lists[5] = {s->printR ? s->rPrintSubjects : nullptr, s->printRI ? s->riPrintSubjects : nullptr,
                             s->printRC ? s->rcPrintSubjects : nullptr, s->printRCI ? s->rciPrintSubjects : nullptr,
                             s->printRCorr ? s->rcorrPrintSubjects : nullptr};
  const int savedIndex = s->rBlockIndex;
  for (int b = 0; b < s->nRBlocks; ++b) {
    const int number = f.rBlockRunning + b;
    bool want[5], any = false;
    for (int k = 0; k < 5; ++k) any |= (want[k] = listed(lists[k], number));
    if (!any) continue;
    const int n = s->rBlockSizes[b];
    const long size = static_cast<long>(n) * (n + 1) / 2;
    rml_grow_vwork(s, size);
    s->rBlockIndex = b;
    rmlr(s);
    std::vector<double> m(s->vWork, s->vWork + size);
    print_kinds(s, m, n, number, want, 1);
  }
  s->rBlockIndex = savedIndex;
}
