// JOVRA's balanced analysis of variance. The dependent values are summed
// over the cells of every effect (one cell per design column); an effect's
// SSCP is the sum over its cells of s s' / n less the correction for the
// mean, and an interaction or nested effect then loses the SSCP of every
// effect it contains. No X'X is formed, so the cell totals of all effects
// are the only large work; when the memory budget does not hold them the
// data are read in several passes, each pass summing a run of cells.
//
// The results are left where the least-squares fit leaves them for the
// tables: in utility file 4 the sums and total SSCP, one SS record per
// effect from the first effect index on (the Type I block) and the error
// record; in the procedure record the degrees of freedom and the
// per-dependent totals.
//
// The cell method is exact for balanced data only. When the cell counts of
// an effect differ (a one-way layout excepted, where it is exact), when a
// crossed effect lacks some of its level combinations, or when the
// containment leaves an effect negative degrees of freedom, the design is
// analysed by the least-squares fit instead (lmfxpx), whose sequential sums
// of squares are what the balanced formulas give on balanced data; note
// 172/242 says so.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/lmfxpx.h"
#include "lmf/zcmprss.h"
#include "lmf/zgmacc.h"
#include "lmf/zgmbldi.h"

namespace {

constexpr double kTolFactor = 1.110223024625157e-09;

int effect_order(const ParsedEffect* e) { return e ? e->crossed_count + e->nested_count : 0; }

// True when effect f is contained in effect e: every variable of f is a
// variable of e, the continuous parts agree and e has more class variables.
bool contained_in(const ParsedEffect* f, const ParsedEffect* e) {
  if (f == nullptr || e == nullptr || f == e) return false;
  const int fc = effect_order(f), ec = effect_order(e);
  if (fc == 0 || fc >= ec || f->cont_count != e->cont_count) return false;
  for (int i = 0; i < f->cont_count; ++i) {
    bool found = false;
    for (int t = 0; t < e->cont_count; ++t) found |= e->var_list[t] == f->var_list[i];
    if (!found) return false;
  }
  for (int i = 0; i < fc; ++i) {
    bool found = false;
    for (int t = 0; t < ec; ++t) found |= e->var_list[e->cont_count + t] == f->var_list[f->cont_count + i];
    if (!found) return false;
  }
  return true;
}

// -1 when f is contained in e, else 0.
int EffectCompare(const ParsedEffect* f, const ParsedEffect* e) { return contained_in(f, e) ? -1 : 0; }

// upper += scale s s' (upper triangle by rows, ny columns).
void add_outer(double* upper, const double* s, double scale, int ny) {
  int64_t t = 0;
  for (int k = 0; k < ny; ++k)
    for (int j = k; j < ny; ++j) upper[t++] += scale * s[k] * s[j];
}

struct Engine {
  LmfState* s;
  GmDesign* d;
  int ny = 0;
  int last = 0;
  int64_t tri = 0;
  int64_t recordBytes = 0;
  double* positions = nullptr;  // file position of each effect's tagged record
  double* total = nullptr;      // total SSCP, upper form

  // The mean correction leaves the accumulator, a main effect's SSCP leaves
  // the total, and the accumulator goes to file 4 as effect's tagged record.
  void ssouta(const double* mean, double* acc, int effect) {
    if (last == 0) return;
    for (int64_t i = 0; i < tri; ++i) acc[i] -= mean[i];
    if (effect_order(d->effects[effect]) <= 1)
      for (int64_t i = 0; i < tri; ++i) total[i] -= acc[i];
    write_tagged(acc, effect, true);
    std::fill(acc, acc + tri, 0.0);
  }

  void write_tagged(const double* sscp, int effect, bool note) {
    if (note) lmf_note(kSSFile, &positions[effect]);
    const int32_t tag = effect;
    lmf_write(kSSFile, &tag, sizeof tag);
    lmf_write(kSSFile, sscp, recordBytes);
  }

  // Every effect has exactly one tagged record; returns the slot after it.
  double* readss(double* dest, int effect) {
    lmf_point(kSSFile, positions[effect]);
    int32_t tag = -1;
    lmf_read(kSSFile, &tag, sizeof tag);
    lmf_read(kSSFile, dest, recordBytes);
    return dest + tri;
  }

  // An interaction's final SSCP leaves the total and replaces its record.
  void writess(const double* sscp, int effect) {
    lmf_point(kSSFile, positions[effect]);
    for (int64_t i = 0; i < tri; ++i) total[i] -= sscp[i];
    write_tagged(sscp, effect, false);
  }
};

// Closes the innermost ABSORB group (sums s, count *m): its SSCP about its
// own mean stays in the total; the groups of the variables whose level
// moved are closed in turn, and every open group at the end of the data
// (final), also that of a variable whose level never moved.
void absorb(Engine& g, double* s, double* m, const uint32_t* current, bool final = false) {
  GmDesign* d = g.d;
  const int ny = g.ny;
  const int nabs = d->absorbCount;
  if (*m > 0) add_outer(g.total, s, -1.0 / *m, ny);
  d->absorbVars[nabs - 1].groupWeight = *m;
  std::copy(s, s + ny, d->absLevelYSums + static_cast<int64_t>(nabs - 1) * ny);
  for (int i = nabs - 1; i >= 0; --i) {
    AbsorbVarInfo& a = d->absorbVars[i];
    if (!final && a.lastLevel == current[i]) continue;
    ++a.levelTotal;
    double* si = d->absLevelYSums + static_cast<int64_t>(i) * ny;
    for (int k = 0; k < ny; ++k)
      if (a.groupWeight > 0) d->absorbSS[static_cast<int64_t>(i) * ny + k] += si[k] * si[k] / a.groupWeight;
    if (i > 0) {
      double* so = d->absLevelYSums + static_cast<int64_t>(i - 1) * ny;
      for (int k = 0; k < ny; ++k) so[k] += si[k];
      d->absorbVars[i - 1].groupWeight += a.groupWeight;
    }
    std::fill(si, si + ny, 0.0);
    a.groupWeight = 0;
    a.lastLevel = current[i];
  }
  std::fill(s, s + ny, 0.0);
  *m = 0;
}

template <class T>
T* pool_array(HostMemHandler* pool, int64_t n) {
  return static_cast<T*>(lmf_alloc(pool, static_cast<int64_t>(sizeof(T)) * std::max<int64_t>(n, 1)));
}

}  // namespace

void lmfanov() {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  HostMemHandler* pp = d.patternPool;
  const bool debug = (s->flags & 0x10) != 0;
  const int ny = static_cast<int>(d.patternYCount);
  const int last = d.effectCount;
  const int nabs = d.absorbCount;
  const int first = static_cast<int>(d.firstEffect);
  const int p = static_cast<int>(d.xColumnCount);
  const int c = static_cast<int>(d.columnCount);
  const int64_t tri = static_cast<int64_t>(ny) * (ny + 1) / 2;
  const int64_t R = 8 * tri;

  // 1. Sizes, cell numbering and the small blocks.
  std::vector<int64_t> cellStart(static_cast<size_t>(last) + 2, 0);
  for (int e = 1; e <= last; ++e)
    cellStart[static_cast<size_t>(e) + 1] = cellStart[static_cast<size_t>(e)] + std::max<int>(d.effectDesign[e]->columnCount, 0);
  const int64_t cells = cellStart[static_cast<size_t>(last) + 1];
  if (debug) xpsout("in lmfanov: triny = %d trinyb = %ld lny = %ld", static_cast<int>(tri), static_cast<long>(R), static_cast<long>(ny));
  const int64_t estimateNeed = (R + 4) * last + 2 * R;
  const int64_t estimateBytes = (5 * tri + static_cast<int64_t>(ny) * ny) * 8 + 160;
  const int64_t estimate = std::max(estimateNeed, estimateBytes);
  if (debug) xpsout("in lmfanov: abytes = %ld, need = %ld, bytes = %ld", static_cast<long>(estimate), static_cast<long>(estimateNeed), static_cast<long>(estimateBytes));

  s->ssRecordElements = static_cast<int32_t>(tri);
  s->ssRecordLength = static_cast<int32_t>(R);
  s->effectSlotCount = last + ny + 1;
  s->ssReadBuffer = pool_array<double>(pp, tri);
  s->ssRecordBuffer = pool_array<double>(pp, tri);
  // The dependents are summed about the first observation's values, with
  // or without the Intercept shown: sums of squares of values far from 0
  // keep their digits.
  const bool centering = last > 0;
  std::vector<double> center(static_cast<size_t>(ny), 0.0);
  s->typeIDF = pool_array<int16_t>(pp, s->effectSlotCount);
  s->typeIIDFWork = pool_array<int16_t>(pp, s->effectSlotCount);
  s->typeIIDF = pool_array<int16_t>(pp, s->effectSlotCount);
  s->typeIIIDF = pool_array<int16_t>(pp, s->effectSlotCount);
  s->typeIVDF = pool_array<int16_t>(pp, s->effectSlotCount);
  s->typeIVUnique = pool_array<int16_t>(pp, s->effectSlotCount);
  s->columnEffect = pool_array<int16_t>(pp, c);
  s->columnKept = pool_array<uint16_t>(pp, c);
  s->aliasedOn = pool_array<uint16_t>(pp, p);
  s->rowBuffer = pool_array<double>(pp, std::max<int64_t>({c, 10 * int64_t{last} + 10, d.yCount, int64_t{p}}));
  s->depPrintInfo = pool_array<double>(pp, c);
  s->yUncorrectedSS = pool_array<double>(pp, ny);
  s->columnSums = pool_array<double>(pp, c);
  s->columnSS = pool_array<double>(pp, c);
  s->columnMaxAbs = pool_array<double>(pp, c);
  s->columnMinAbs = pool_array<double>(pp, c);
  s->columnTol = pool_array<double>(pp, c);
  s->depShift = nullptr;
  s->colShift = nullptr;
  s->interceptRow = nullptr;
  s->centredRow0 = nullptr;
  s->colParent = nullptr;
  s->uncentredRows = nullptr;
  s->centredG = nullptr;
  s->solution = nullptr;
  double* total = pool_array<double>(pp, tri);
  if (debug) xpslog("ck allocation = %ld", static_cast<long>(8 * (int64_t{last} + 1 + 6 * int64_t{ny})));
  // Per dependent: sums, sums of squares, minima, maxima (centered values).
  std::vector<double> sum(static_cast<size_t>(ny), 0.0), sumsq(static_cast<size_t>(ny), 0.0);
  std::vector<double> ymin(static_cast<size_t>(ny), DBL_MAX), ymax(static_cast<size_t>(ny), -DBL_MAX);

  double startPosition = 0;
  lmfutop(kSSFile, -1.0, &startPosition);

  // ABSORB state: the design's per-variable records, A = absorbSS and S =
  // absLevelYSums; the innermost group's count and sums.
  if (debug) xpsout("before zero arrays in lmfanov nabs = %d", nabs);
  std::vector<double> innerSums(static_cast<size_t>(ny), 0.0);
  double innerCount = 0;
  std::vector<uint32_t> levels(static_cast<size_t>(std::max(nabs, 1)), 0);
  if (nabs > 0) {
    d.absorbSS = pool_array<double>(pp, int64_t{nabs} * ny);
    d.absLevelYSums = pool_array<double>(pp, int64_t{nabs} * ny);
    for (int i = 0; i < nabs; ++i) d.absorbVars[i] = AbsorbVarInfo{0, d.absorbVars[i].displayName, d.absorbVars[i].varType, 0, 0};
  }
  if (debug) xpsout("before zero summation arrays in lmfanov ny = %d", ny);
  const double n = ny > 0 ? static_cast<double>(d.yUsedCount[d.patternYs[0]]) : 0.0;
  if (debug) xpsout("before main allocation in lmfanov, nxobs = %ld", static_cast<long>(n));

  // 2. The work area: positions, mean correction, accumulator, cells. The
  // cell part shrinks until the host grants the area.
  const int64_t P = last + 1;
  const int64_t cellDoubles = ny + 1;
  int64_t C = std::max(((nabs > 0 ? 1 : 0) + cells) * cellDoubles, int64_t{last} * tri);
  auto area_bytes = [&](int64_t cellPart) { return 8 * (cellPart + P + 2 * tri); };
  if (s->abase != nullptr) {
    vmfree_handler(s->taskPool, s->abase, -1, 4);
    s->abase = nullptr;
    s->abaseSize = 0;
  }
  int64_t size = 0;
  uint8_t* area = nullptr;
  if (estimate > area_bytes(C)) {
    size = estimate;
    if (debug) xpsout("first alloc, abytes = %ld", static_cast<long>(size));
    area = static_cast<uint8_t*>(vmalcp_handler(s->taskPool, static_cast<size_t>(size), 0x1006));
  } else {
    int i = 2;
    for (; area == nullptr && i <= std::max<int64_t>(cells, 2); ++i) {
      size = area_bytes(C);
      if (debug) xpsout("in alloc loop, i=%d, abytes=%ld", i, static_cast<long>(size));
      area = static_cast<uint8_t*>(vmalcp_handler(s->taskPool, static_cast<size_t>(size), 0x1006));
      C /= i;
    }
    if (debug) xpsout("out of loop in lmfanov abytes= %ld i=%5d abase=%p", static_cast<long>(size), i, static_cast<void*>(area));
  }
  const int64_t minimum = 8 * (P + 2 * tri + cellDoubles);
  if (area != nullptr && size < minimum) {
    vmfree_handler(s->taskPool, area, -1, 4);
    area = nullptr;
  }
  if (area == nullptr) {
    xmemmsg(xmemdef());
    xexit(1016, 900);
  }
  s->abase = area;
  s->abaseSize = size;  // zero-filled by the pool (flag 0x2)

  Engine g{s, &d, ny, last, tri, R, reinterpret_cast<double*>(area), total};
  double* mean = g.positions + P;
  double* acc = mean + tri;
  double* cellBase = acc + tri;
  const int64_t perPass = std::max<int64_t>((size - 16 * tri - 8 * P) / (8 * cellDoubles), 1);

  // 3. Passes over the data.
  double blockPosition = 0;
  bool unbalanced = false;
  int current = 1;
  int32_t reference = 0;
  bool firstCell = true;
  for (int64_t passFirst = 0, pass = 0; pass == 0 || passFirst < cells; passFirst += perPass, ++pass) {
    const int64_t passEnd = std::min(cells, passFirst + perPass);
    const bool firstPass = pass == 0;
    // 3.1 The pass's cell records, each with its effect number.
    for (int64_t k = passFirst; k < passEnd; ++k) {
      double* cell = cellBase + (k - passFirst) * cellDoubles;
      std::fill(cell, cell + cellDoubles, 0.0);
      int e = 1;
      while (cellStart[static_cast<size_t>(e) + 1] <= k) ++e;
      reinterpret_cast<int32_t*>(cell)[1] = e;
    }
    // 3.2 The observation loop.
    zgmacci(&d);
    bool firstObs = true;
    std::vector<double> y(static_cast<size_t>(ny));
    for (zgmloli(&d, 1, 1); zgmlolc(&d); zgmloln(&d, 1, 1)) {
      if (zgmacc(&d) & 4) continue;
      for (int k = 0; k < ny; ++k) y[static_cast<size_t>(k)] = d.effectValue[last + 1 + k];
      const double f = d.freqCount > 0 ? std::trunc(*d.freqValue) : 1.0;
      if (centering) {
        if (firstObs) std::copy(y.begin(), y.end(), center.begin());
        for (int k = 0; k < ny; ++k) y[static_cast<size_t>(k)] -= center[static_cast<size_t>(k)];
      }
      firstObs = false;
      if (firstPass && nabs > 0) {
        for (int i = 0; i < nabs; ++i) levels[static_cast<size_t>(i)] = d.absorbLevel[i];
        if (innerCount == 0) {
          for (int i = 0; i < nabs; ++i) d.absorbVars[i].lastLevel = levels[static_cast<size_t>(i)];
        } else if (levels[static_cast<size_t>(nabs) - 1] != d.absorbVars[nabs - 1].lastLevel) {
          absorb(g, innerSums.data(), &innerCount, levels.data());
        }
        innerCount += f;
        for (int k = 0; k < ny; ++k) innerSums[static_cast<size_t>(k)] += f * y[static_cast<size_t>(k)];
      }
      for (int e = 1; e <= last; ++e) {
        const int col = d.effectColumn[e];
        if (col < 0) continue;
        const int64_t k = cellStart[static_cast<size_t>(e)] + (col - d.effectDesign[e]->firstColumn);
        if (k < passFirst || k >= passEnd) continue;
        double* cell = cellBase + (k - passFirst) * cellDoubles;
        reinterpret_cast<int32_t*>(cell)[0] += static_cast<int32_t>(f);
        for (int j = 0; j < ny; ++j) cell[1 + j] += f * y[static_cast<size_t>(j)];
      }
      if (firstPass) {
        for (int k = 0; k < ny; ++k) {
          const double v = y[static_cast<size_t>(k)];
          ymin[static_cast<size_t>(k)] = std::min(ymin[static_cast<size_t>(k)], v);
          ymax[static_cast<size_t>(k)] = std::max(ymax[static_cast<size_t>(k)], v);
          if (v == 0) continue;
          sum[static_cast<size_t>(k)] += f * v;
          sumsq[static_cast<size_t>(k)] += f * v * v;
          double* row = total + (static_cast<int64_t>(k) * (2 * ny - k + 1)) / 2;
          for (int j = k; j < ny; ++j) row[j - k] += f * v * y[static_cast<size_t>(j)];
        }
      }
    }
    // 3.3 Sums and total SSCP, the mean correction and the Intercept.
    if (firstPass) {
      // Values so large that their squares or sums leave the range of
      // doubles would give sums of squares of 0, infinity or NaN.
      for (int k = 0; k < ny; ++k) {
        if (std::isfinite(sum[static_cast<size_t>(k)]) && std::isfinite(sumsq[static_cast<size_t>(k)])) continue;
        const ParsedEffect* dep = d.yEffects[d.patternYs[k]];
        if (lmf_refuse_range(404, dep != nullptr ? dep->name_text : "")) return;
      }
      for (int k = 0; k < ny; ++k) {
        const ParsedEffect* dep = d.yEffects[d.patternYs[k]];
        if (lmf_refuse_tiny(std::max(std::fabs(ymin[static_cast<size_t>(k)]), std::fabs(ymax[static_cast<size_t>(k)])),
                            dep != nullptr ? dep->name_text : ""))
          return;
      }
      // The sums written and the Intercept's SSCP are of the values
      // themselves; the mean correction keeps the sums about the centre,
      // which adding the centre's total and taking it off again would round
      // to the total's digits (1e-7 of a mean correction at values near
      // 1e8).
      std::vector<double> whole(sum);
      if (centering)
        for (int k = 0; k < ny; ++k) whole[static_cast<size_t>(k)] += n * center[static_cast<size_t>(k)];
      lmf_write(kSSFile, whole.data(), 8 * int64_t{ny});
      lmf_write(kSSFile, total, R);
      lmf_note(kSSFile, &blockPosition);
      std::fill(mean, mean + tri, 0.0);
      if (n > 0) add_outer(mean, whole.data(), 1.0 / n, ny);
      if (nabs == 0) g.write_tagged(mean, 0, true);
      if (centering) {
        std::fill(mean, mean + tri, 0.0);
        if (n > 0) add_outer(mean, sum.data(), 1.0 / n, ny);
      }
      std::fill(acc, acc + tri, 0.0);
    }
    // 3.4 The pass's cells into the effect accumulator; the balance check.
    for (int64_t k = passFirst; k < passEnd; ++k) {
      const double* cell = cellBase + (k - passFirst) * cellDoubles;
      const int32_t count = reinterpret_cast<const int32_t*>(cell)[0];
      const int effect = reinterpret_cast<const int32_t*>(cell)[1];
      if (effect != current) {
        g.ssouta(mean, acc, current);
        current = effect;
        reference = count;
      }
      if (firstCell) {
        reference = count;
        firstCell = false;
      }
      if (count != reference) unbalanced = true;
      if (count != 0) add_outer(acc, cell + 1, 1.0 / count, ny);
    }
  }

  // 4. The last effect, the error position, the total about the mean.
  g.ssouta(mean, acc, current);
  double errorPosition = 0;
  lmf_note(kSSFile, &errorPosition);
  if (nabs == 0) {
    for (int64_t i = 0; i < tri; ++i) total[i] -= mean[i];
  } else {
    std::fill(levels.begin(), levels.end(), 0u);
    absorb(g, innerSums.data(), &innerCount, levels.data(), true);
  }

  // 6. Degrees of freedom.
  int16_t* df = s->typeIDF;
  df[0] = nabs > 0 ? 0 : 1;
  for (int e = 1; e <= last; ++e) df[e] = static_cast<int16_t>(d.effectDesign[e]->columnCount - 1);

  // 7. Contained effects, in memory when the area holds every effect.
  int maxOrder = 0;
  for (int e = 1; e <= last; ++e) maxOrder = std::max(maxOrder, effect_order(d.effects[e]));
  if (maxOrder > 1) {
    const bool inMemory = size - 8 * P >= 8 * int64_t{last} * tri;
    double* slots = g.positions + P;
    auto slot = [&](int e) { return slots + static_cast<int64_t>(e - 1) * tri; };
    if (inMemory)
      for (int e = 1; e <= last; ++e) g.readss(slot(e), e);
    for (int o = 2; o <= maxOrder; ++o) {
      for (int e = 1; e <= last; ++e) {
        if (effect_order(d.effects[e]) != o) continue;
        double* target = inMemory ? slot(e) : s->ssReadBuffer;
        if (!inMemory) g.readss(target, e);
        for (int f = 1; f <= last; ++f) {
          if (EffectCompare(d.effects[f], d.effects[e]) != -1) continue;
          const double* sub = inMemory ? slot(f) : s->ssRecordBuffer;
          if (!inMemory) g.readss(s->ssRecordBuffer, f);
          for (int64_t i = 0; i < tri; ++i) target[i] -= sub[i];
          df[e] = static_cast<int16_t>(df[e] - df[f]);
        }
        if (!inMemory) g.writess(target, e);
      }
    }
    if (inMemory)
      for (int e = 1; e <= last; ++e)
        if (effect_order(d.effects[e]) > 1) g.writess(slot(e), e);
  }

  // The cell method holds only for balanced data: equal counts within each
  // effect (exact anyway for a one-way layout), every level combination of
  // a crossed effect present, and no effect left negative df.
  const bool oneWay = d.classCount == 1 && d.levelSetCount == 1;
  bool exact = !unbalanced || oneWay;
  for (int e = 1; e <= last && exact; ++e) {
    const ParsedEffect* pe = d.effects[e];
    if (df[e] < 0) exact = false;
    if (pe && pe->nested_count == 0 && pe->crossed_count > 1 && prod_levels(&d, pe, nullptr) != d.effectDesign[e]->columnCount)
      exact = false;
  }
  if (!exact) {
    xpmlog(172, 242);
    lmf_point(kSSFile, errorPosition);
    lmfxpx();
    return;
  }

  // 8. The error record and one SS record per effect in the block.
  lmf_point(kSSFile, errorPosition);
  zcmprss(total, s->ssRecordBuffer, ny);
  lmf_write(kSSFile, s->ssRecordBuffer, R);
  for (int e = first; e <= last; ++e) {
    g.readss(s->ssReadBuffer, e);
    zcmprss(s->ssReadBuffer, s->ssRecordBuffer, ny);
    lmf_point(kSSFile, blockPosition + static_cast<double>(e - first) * static_cast<double>(R));
    lmf_write(kSSFile, s->ssRecordBuffer, R);
  }
  lmf_point(kSSFile, errorPosition + static_cast<double>(R));

  // 9. Per-dependent totals: they sit after the design columns, where the
  // tables look for a dependent's sums.
  for (int k = 0; k < ny; ++k) {
    const size_t kk = static_cast<size_t>(k);
    double css = 0;
    double tol = kTolFactor;
    if (ymin[kk] != ymax[kk]) {
      css = std::max(sumsq[kk] - sum[kk] * sum[kk] / n, 0.0);
      if (css != 0) tol = kTolFactor * css;
    }
    s->yUncorrectedSS[k] = centering ? sumsq[kk] + center[kk] * (2 * sum[kk] + n * center[kk]) : sumsq[kk];
    s->columnSS[p + k] = css;
    s->columnTol[p + k] = tol;
    s->columnSums[p + k] = sum[kk] + (centering ? n * center[kk] : 0.0);
    const double lo = std::fabs(ymin[kk]), hi = std::fabs(ymax[kk]);
    s->columnMinAbs[p + k] = lo;
    s->columnMaxAbs[p + k] = std::max(lo, hi);
  }
  d.sumWeights = n;
  d.columnSums = s->columnSums;
  // The total SSCP on file is about the centre: its readers take the means
  // about it through the dependents' shifts.
  if (centering) {
    s->depShift = pool_array<double>(pp, ny);
    std::copy(center.begin(), center.end(), s->depShift);
  }

  // 10. Model and error degrees of freedom; the absorbed df and SS.
  int model = 0;
  for (int e = 0; e <= last; ++e) model += df[e];
  int errorDF = static_cast<int>(n) - model;
  s->absorbedLevels = 0;
  if (nabs > 0) {
    const int groups = static_cast<int>(d.absorbVars[nabs - 1].levelTotal);
    errorDF -= groups;
    s->absorbedLevels = groups;
    for (int i = nabs - 1; i >= 1; --i) {
      d.absorbVars[i].levelTotal -= d.absorbVars[i - 1].levelTotal;
      for (int k = 0; k < ny; ++k)
        d.absorbSS[static_cast<int64_t>(i) * ny + k] -= d.absorbSS[static_cast<int64_t>(i - 1) * ny + k];
    }
    d.absorbVars[0].levelTotal -= 1;
    for (int k = 0; k < ny; ++k) d.absorbSS[k] -= sum[static_cast<size_t>(k)] * sum[static_cast<size_t>(k)] / n;
  }
  if (errorDF < 0) xpmlog(172, 3);
  s->errorDF = errorDF;
  s->keptColumnCount = model;
  for (int e = 0; e < s->effectSlotCount; ++e) {
    s->typeIIDF[e] = s->typeIIIDF[e] = s->typeIVDF[e] = s->typeIIDFWork[e] = df[e];
    s->typeIVUnique[e] = 1;
  }
  s->ssPositions[0] = errorPosition;
  for (int t = 1; t <= 4; ++t) s->ssPositions[t] = blockPosition;
  s->sscpPosition = startPosition;
  s->contrastSSPosition = errorPosition + static_cast<double>(R);
}
