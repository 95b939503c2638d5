// The work-space plan of a BY group: before the data pass allocates the
// cross-products and the fit its arrays, their sizes are added up in
// doubles from the group's dimensions, and a group whose arrays cannot be
// had is refused with the memory message (see rml_plan_work_space).
#include <algorithm>
#include <vector>

#include "frame/services.h"
#include "frame/workspace.h"
#include "remla/rmlstate.h"

namespace {

constexpr double kInt32Most = 2147483647.0;

// Pure CLASS effects of a model: each observation has exactly one non-zero
// column in each, so the levels seen of each are its columns that occur.
void class_effect_levels(const LevModel* m, std::vector<double>* levels) {
  if (m == nullptr) return;
  for (int e = 0; e < m->n_effects; ++e)
    if (m->effects[e].n_cont == 0 && m->effects[e].n_combos > 0) levels->push_back(m->effects[e].n_combos);
}

// At least how many entries right of the diagonal the sparse equations take
// in one group of equations: every level of a CLASS effect meets some level
// of every other in an observation, so a pair of effects with L1 and L2
// levels fills at least max(L1, L2) distinct entries (sum over pairs:
// with the levels in ascending order, the k-th is the larger in k - 1
// pairs).
double sparse_entries_at_least(const RmlState* s) {
  std::vector<double> levels;
  class_effect_levels(s->fixedModel, &levels);
  class_effect_levels(s->randomModel, &levels);
  std::sort(levels.begin(), levels.end());
  double entries = 0;
  for (size_t k = 1; k < levels.size(); ++k) entries += levels[k] * static_cast<double>(k);
  return entries;
}

}  // namespace

void rml_plan_work_space(const RmlState* s, double crossTotal) {
  const double p = s->nFixedCols, z = s->nRandomCols, subjects = std::max(1, s->nSubjects);
  const double q = std::max(1, s->nCovParms);
  const double xPacked = p * (p + 1) / 2, xvyPacked = (p + 1) * (p + 2) / 2;
  const double m = p + z, mmePacked = (m + 1) * (m + 2) / 2;
  const double gPacked = s->sparse ? z : z * (z + 1) / 2;
  // The fit's arrays over the fixed columns: X'V-1y and its swept copy, and
  // X'V-1X's derivative by each covariance parameter; G, its derivative and
  // its second-derivative work.
  double doubles = xvyPacked + xPacked + q * xPacked + 3 * std::max(1.0, gPacked);
  // The int32 sizes of the arrays that will be allocated.
  double largest = std::max(xvyPacked, q * xPacked);
  if (s->sparse) {
    // The accumulation table of the data pass: open addressing, at most
    // half full, a key and a value (16 bytes) per slot.
    if (subjects == 1) doubles += 4 * sparse_entries_at_least(s);
  } else {
    // The group's mixed-model equations and the group totals.
    doubles += mmePacked + crossTotal;
    largest = std::max({largest, mmePacked, crossTotal});
  }
  // With REPEATED, V of the largest subject (packed).
  if (s->modelKind != 1) {
    const double n = std::max(1, s->maxSubjectObs);
    doubles += n * (n + 1) / 2;
    largest = std::max(largest, n * (n + 1) / 2);
  }
  const double bytes = 8 * doubles;
  // An array beyond the int32 sizes (16 GB of doubles) cannot be indexed
  // here, whatever the memory.
  if (largest > kInt32Most) {
    xmemmsg(bytes);
    xexit(kExitMemory, 0);
  }
  qor_plan_work_space(bytes);
}
