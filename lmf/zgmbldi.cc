// Design columns of a missing-value pattern. The level records written by
// the data pass say, per level, which dependents were present there; a
// level (or level combination) is active in a pattern when its first
// dependent was. Active combinations of a block are ordered either through
// a direct table indexed by their positional number ("shuffle") or, when
// that table would be too large, by a Shell sort of just the combinations
// present ("shell"); both give the same order.
#include "lmf/zgmbldi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "lmf/zgminit.h"

namespace {

// Continuous variables are left out of the count; they stand before the class variables in
// var_list.
int class_vars(const ParsedEffect* e) { return e->crossed_count + e->nested_count; }

// Collects the dependents that carry the current pattern number, counted from 1: yPattern (1, 2,
// 1) with pattern 1 gives patternYs (0, 2). Past the last pattern it returns before allocating, so
// no pool is left open when the loop ends.
void setup_pattern(GmDesign* d) {
  if (d->pattern > d->patternCount) return;
  d->patternPool = xmpoolc(0, 1024, 4096);
  if (d->patternPool == nullptr) {
    xmemmsg(xmemdef());
    xexit(1016, 0);
  }
  d->patternYCount = 0;
  for (int j = 0; j < d->yCount; ++j)
    if (d->yPattern[j] == d->pattern) d->patternYs[d->patternYCount++] = static_cast<uint16_t>(j);
  d->firstYValue = d->patternYCount > 0 ? d->yValues + d->patternYs[0] : nullptr;
}

void read_record(GmDesign* d, void* buffer, int bytes) {
  if (xcread(d->utilFile, buffer, bytes) != 0) {
    xpmlog(172, 102);
    xexit(1020, 402);
  }
}

void position(GmDesign* d, double where) {
  if (xcpntd(d->utilFile, where) != 0) {
    xpmlog(172, 102);
    xexit(1020, 402);
  }
}

struct Combination {
  uint16_t levelIndex;
  std::vector<uint16_t> keys;  // in the effect's variable order
};

// Positional number of a combination: nested variables most significant,
// then crossed, the last crossed varying fastest.
long position_of(const Combination& c, const long* strides, int k) {
  long p = 0;
  for (int i = 0; i < k; ++i) p += c.keys[static_cast<size_t>(i)] * strides[i];
  return p;
}

// Builds one block of class-level combinations. The keys come from the levelMap of each class
// variable's own block, and the strides from its activeCount, so the class blocks must be complete
// before this runs.
void build_block(GmDesign* d, uint32_t b, const ParsedEffect* e, std::vector<uint8_t>& buffer) {
  const auto* ed = static_cast<const EffectDesign*>(e->design_state);
  BlockInfo& blk = d->blocks[b];
  blk.levelSet = ed->levelSet;
  const uint32_t n = d->levelCounts[ed->levelSet];
  const int k = class_vars(e);
  const int words = zlvnyhw(d);
  const int len = zlvlvrl(d, words, e, 0);
  blk.keys = static_cast<uint16_t*>(lmf_alloc(d->patternPool, 2 * (static_cast<int64_t>(n) * (k + 1) + 1)));
  blk.levelMap = static_cast<uint16_t*>(lmf_alloc(d->patternPool, 2 * (static_cast<int64_t>(n) + 1)));
  // 65535 marks a level as not active; zgmacc tests for it, and only the active combinations are
  // overwritten below.
  for (uint32_t i = 0; i < n; ++i) blk.levelMap[i] = 65535;
  position(d, d->levelPositions[ed->levelSet]);

  std::vector<Combination> active;
  for (uint32_t r = 0; r < n; ++r) {
    // Effect records are read 16 bytes into the buffer, which puts the level index at bytes 16-17,
    // where class records have it too; zlvactv gets the buffer's start in both cases.
    read_record(d, buffer.data() + 16, len);
    const uint8_t* rec = buffer.data() + 16;
    if (!zlvactv(buffer.data(), e, 0, d->patternYs[0])) continue;
    Combination c;
    c.levelIndex = static_cast<uint16_t>(rec[0] | rec[1] << 8);
    for (int i = 0; i < k; ++i) {
      const uint16_t li = static_cast<uint16_t>(rec[2 + 2 * i] | rec[3 + 2 * i] << 8);
      const int var = e->var_list[e->cont_count + i];
      const BlockInfo& cb = d->blocks[var];
      // The key is the level's number among the pattern's active levels, not its number in the
      // file.
      c.keys.push_back(li < d->levelCounts[var] ? cb.levelMap[li] : 65535);
    }
    active.push_back(std::move(c));
  }

  std::vector<long> strides(static_cast<size_t>(k) + 1, 0);
  const long total = prod_levels(d, e, strides.data());
  std::vector<const Combination*> order;
  // An overflowed product arrives as -1 and goes to the sort. With k = 2 the table is used for
  // totals below 357913941.
  if (total > 0 && total < 2147483647L / (k + 1) / 2) {
    // Direct table: one entry per possible combination.
    std::vector<int> table(static_cast<size_t>(total), -1);
    for (size_t i = 0; i < active.size(); ++i) {
      const long p = position_of(active[i], strides.data(), k);
      // The range test keeps the write inside the table, since a key of 65535 can push the number
      // past total.
      if (p >= 0 && p < total) table[static_cast<size_t>(p)] = static_cast<int>(i);
    }
    for (int i : table)
      if (i >= 0) order.push_back(&active[static_cast<size_t>(i)]);
  } else {
    xmemmsg(-1);
    for (const auto& c : active) order.push_back(&c);
    // Shell sort with gaps 2^t - 1.
    const size_t m = order.size();
    // The gaps run downwards by halving: 10 combinations give 7, 3, 1.
    size_t gap = 1;
    while (2 * gap + 1 < m) gap = 2 * gap + 1;
    for (; gap >= 1; gap /= 2) {
      for (size_t i = gap; i < m; ++i) {
        const Combination* t = order[i];
        const long pt = position_of(*t, strides.data(), k);
        size_t j = i;
        while (j >= gap && position_of(*order[j - gap], strides.data(), k) > pt) {
          order[j] = order[j - gap];
          j -= gap;
        }
        order[j] = t;
      }
      if (gap == 1) break;
    }
  }
  // Active combinations are numbered densely from 0 in sorted order. zgmacc adds this number to
  // the effect's first column, so the order here is the order of the design columns.
  uint16_t next = 0;
  for (const Combination* c : order) {
    blk.levelMap[c->levelIndex] = next;
    for (int i = 0; i < k; ++i) blk.keys[static_cast<size_t>(next) * k + i] = c->keys[static_cast<size_t>(i)];
    ++next;
  }
  blk.activeCount = next;
}

}  // namespace

void zgmpsli(GmDesign* design) {
  design->pattern = 1;
  setup_pattern(design);
}

// Drives the pattern loop: zgmpsli, then while this gives 1 the work on the pattern, then zgmpsln.
int zgmpslc(const GmDesign* design) { return design->pattern <= design->patternCount ? 1 : 0; }

// Deleting the pool releases everything allocated for the old pattern, including level maps, keys,
// effectColumn and effectValue, so no pointer to them may be kept across this call.
void zgmpsln(GmDesign* design) {
  if (design->patternPool) xmpoold(design->patternPool);
  design->patternPool = nullptr;
  ++design->pattern;
  setup_pattern(design);
}

// Fills dest with n copies of the size bytes at value; dest must hold n * size bytes. Nothing is
// written for n <= 0.
void vzfol(const void* value, int size, void* dest, int n) {
  auto* out = static_cast<uint8_t*>(dest);
  for (int i = 0; i < n; ++i) std::memcpy(out + static_cast<size_t>(i) * size, value, static_cast<size_t>(size));
}

// Returns the number of possible combinations of active levels, or -1 when it exceeds 2147483647;
// strides may be null. Example: crossed A and B with 2 and 3 active levels, nested C with 4, give
// strides A 3, B 1, C 6 and the result 24. Keys (1, 2, 3) then number 3 + 2 + 18 = 23, the last
// position.
long prod_levels(const GmDesign* design, const ParsedEffect* effect, long* strides) {
  const int k = class_vars(effect);
  const int16_t* cls = effect->var_list + effect->cont_count;
  long product = 1;
  bool overflow = false;
  // Crossed variables, last to first, then nested, last to first.
  for (int pass = 0; pass < 2; ++pass) {
    const int lo = pass == 0 ? 0 : effect->crossed_count;
    const int hi = pass == 0 ? effect->crossed_count : k;
    for (int i = hi - 1; i >= lo; --i) {
      if (strides) strides[i] = overflow ? 0 : product;
      const long count = design->blocks[cls[i]].activeCount;
      // Dividing first tests for overflow without forming the product; a count of 0 skips the
      // division and makes the product 0.
      if (!overflow && count > 0 && product > 2147483647L / count) overflow = true;
      if (!overflow) product *= count;
    }
  }
  return overflow ? -1 : product;
}

// Lays out the current pattern's design in dependent steps: class blocks, combination blocks built
// from them, column ranges of the effects, and finally the slot tables that zgmacc and zgmscp use
// per observation. The pattern's pool and patternYs must already be set up.
void zgmbldi(GmDesign* design) {
  GmDesign* d = design;
  if (d->classCount > 0) {
    const int words = zlvnyhw(d);
    int longest = zlvlvrl(d, words, nullptr, 1);
    for (ParsedEffect* e = d->effectList; e != nullptr; e = e->next)
      if (class_vars(e) > 0) longest = std::max(longest, zlvlvrl(d, words, e, 0) + 16);
    std::vector<uint8_t> buffer(static_cast<size_t>(longest) + 16, 0);
    // One positioning serves all class variables, because their records are read straight on,
    // variable after variable.
    position(d, d->levelPositions[0]);
    const int clen = zlvlvrl(d, words, nullptr, 1);
    for (int i = 0; i < d->classCount; ++i) {
      const uint32_t n = d->levelCounts[i];
      BlockInfo& blk = d->blocks[i];
      blk.keys = static_cast<uint16_t*>(lmf_alloc(d->patternPool, 2 * (static_cast<int64_t>(n) + 1)));
      blk.levelMap = static_cast<uint16_t*>(lmf_alloc(d->patternPool, 2 * (static_cast<int64_t>(n) + 1)));
      d->levelTexts[i] = static_cast<char*>(lmf_alloc(d->patternPool, 16 * (static_cast<int64_t>(n) + 1)));
      uint32_t next = 0;
      for (uint32_t r = 0; r < n; ++r) {
        read_record(d, buffer.data(), clen);
        blk.keys[r] = static_cast<uint16_t>(r);
        const uint16_t li = static_cast<uint16_t>(buffer[16] | buffer[17] << 8);
        if (li >= n) continue;
        if (zlvactv(buffer.data(), nullptr, 1, d->patternYs[0])) {
          if (next >= 32767) {
            xpmlog(172, 307);
            xexit(999, 347);
          }
          // Active levels are renumbered without gaps: of levels 0, 1, 2 with 1 inactive, the map
          // becomes 0, 65535, 1. The level texts are packed by the same new number.
          blk.levelMap[li] = static_cast<uint16_t>(next);
          std::memcpy(d->levelTexts[i] + 16 * next, buffer.data() + 18, 16);
          ++next;
        } else {
          blk.levelMap[li] = 65535;
        }
      }
      blk.activeCount = static_cast<uint16_t>(next);
      blk.levelSet = static_cast<uint16_t>(i);
    }
    for (int b = static_cast<int>(d->blockCount) - 1; b >= d->classCount; --b) {
      for (ParsedEffect* e = d->effectList; e != nullptr; e = e->next) {
        const auto* ed = static_cast<const EffectDesign*>(e->design_state);
        if (class_vars(e) == 0 || ed == nullptr || ed->block != b) continue;
        build_block(d, static_cast<uint32_t>(b), e, buffer);
        // The first effect that refers to the block builds it; other effects with the same block
        // number share the result.
        break;
      }
    }
  }

  // Absorption takes each group about its own mean, which would reduce an intercept column to
  // zero, so ABSORB drops the intercept as NOINT does.
  const bool intercept = !d->noIntercept && d->absorbCount == 0;
  d->firstEffect = intercept ? 0 : 1;
  EffectDesign* ied = d->effectDesign[0];
  ied->blockKeys = nullptr;
  ied->blockMap = nullptr;
  ied->columnCount = intercept ? 1 : 0;
  ied->firstColumn = intercept ? 0 : -1;
  d->levelSlotCount = intercept ? 1 : 0;
  d->xColumnCount = intercept ? 1 : 0;
  for (int k = 1; k <= d->effectCount; ++k) {
    const ParsedEffect* e = d->effects[k];
    EffectDesign* ed = d->effectDesign[k];
    if (class_vars(e) == 0) {
      ed->columnCount = 1;
      d->levelSlotCount += 1;
    } else {
      const BlockInfo& blk = d->blocks[ed->block];
      ed->blockKeys = blk.keys;
      ed->blockMap = blk.levelMap;
      ed->columnCount = static_cast<int16_t>(blk.activeCount);
      // levelSlotCount counts all levels of the set, active or not, while xColumnCount below grows
      // only by the active ones.
      d->levelSlotCount += d->levelCounts[ed->levelSet];
    }
    // Effects take consecutive column ranges in slot order. zgmscp relies on this: columns of
    // later slots never lie left of the current one, so its updates stay in the upper triangle.
    ed->firstColumn = static_cast<int32_t>(d->xColumnCount);
    d->xColumnCount += static_cast<uint32_t>(ed->columnCount);
  }

  // Slot 0 is the intercept, then come the effects, then the pattern's dependents.
  const int slots = d->effectCount + static_cast<int>(d->patternYCount) + 1;
  d->classEffectCount = 0;
  d->contEffectCount = 0;
  for (int k = 1; k < slots; ++k) {
    if (k <= d->effectCount) {
      const ParsedEffect* e = d->effects[k];
      // An effect with both class and continuous variables counts in both lists. The filling loop
      // below applies the same tests, so the arrays fit.
      if (class_vars(e) > 0) ++d->classEffectCount;
      if (e->cont_count > 0) ++d->contEffectCount;
    } else {
      ++d->contEffectCount;
    }
  }
  d->effectColumn = static_cast<int32_t*>(lmf_alloc(d->patternPool, 4 * static_cast<int64_t>(slots)));
  d->effectValue = static_cast<double*>(lmf_alloc(d->patternPool, 8 * static_cast<int64_t>(slots)));
  d->classEffectCols = static_cast<ClassEffectColumn*>(
      lmf_alloc(d->patternPool, sizeof(ClassEffectColumn) * (d->classEffectCount + 1)));
  d->contEffectCopies = static_cast<ContEffectCopy*>(
      lmf_alloc(d->patternPool, sizeof(ContEffectCopy) * (d->contEffectCount + 1)));
  // Without an intercept, column -1 marks the slot as having no column; firstEffect also makes the
  // accumulation start after it.
  d->effectColumn[0] = intercept ? 0 : -1;
  d->effectValue[0] = intercept ? 1.0 : 0.0;
  uint32_t nc = 0, nv = 0;
  for (int k = 1; k < slots; ++k) {
    // A pure class effect keeps this 1.0 as its indicator value; for the others zgmacc copies in
    // the observation's value through contEffectCopies.
    d->effectValue[k] = 1.0;
    if (k <= d->effectCount) {
      const ParsedEffect* e = d->effects[k];
      const EffectDesign* ed = d->effectDesign[k];
      d->effectColumn[k] = ed->firstColumn;
      if (e->cont_count > 0) d->contEffectCopies[nv++] = ContEffectCopy{ed->valueSlot, &d->effectValue[k]};
      if (class_vars(e) > 0)
        d->classEffectCols[nc++] = ClassEffectColumn{static_cast<uint16_t>(k), ed->block,
                                                     static_cast<uint32_t>(ed->firstColumn)};
    } else {
      const int j = k - d->effectCount - 1;
      // Dependents follow the effect columns. Example: an intercept, a class effect with 3 active
      // levels, a continuous effect and two dependents start at columns 0, 1, 4, 5 and 6, which
      // makes columnCount 7.
      d->effectColumn[k] = static_cast<int32_t>(d->xColumnCount) + j;
      d->contEffectCopies[nv++] = ContEffectCopy{d->yValues + d->patternYs[j], &d->effectValue[k]};
    }
  }
  d->columnCount = d->xColumnCount + d->patternYCount;
}
