// The data pass of a BY group: the levels of the SUBJECT= and GROUP=
// effects of every observation, the subject structure of the fit (outermost
// subject, blocking by subjects, number and size of subjects), the fit-path
// flags, the covariance blocks' dimensions, the parameter layout, the
// weighted cross-products of the design rows [X Z y] with the random-effect
// columns laid out by block and subject, the group totals, the data-pass
// sweep and the "Dimensions" table. A fit by subject keeps the subjects'
// cross-products in memory when they fit, else one subject's in memory and
// the others in the utility file "UTRAW".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <type_traits>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/utilfile.h"
#include "remla/rmlcov.h"
#include "remla/rmlsparsemme.h"
#include "remla/rmlcentre.h"
#include "remla/rmlzcentre.h"
#include "remla/rmlstate.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"

using qor::lev::alloc_array;
using qor::lev::packed_index;

namespace {

// An observation's flags from the passes over the side models.
constexpr uint8_t kLevelsUnknown = 1, kNotFull = 2;

// One value per observation, left unset where made: the pass that fills it
// writes every entry before any is read, and clearing it first would cost
// a write per observation (and for a large group fresh pages) for nothing.
template <class T>
class PerObs {
 public:
  explicit PerObs(size_t n) : at_(std::make_unique_for_overwrite<T[]>(n)) {}
  T& operator[](size_t i) { return at_[i]; }
  const T& operator[](size_t i) const { return at_[i]; }
  T* data() { return at_.get(); }
  const T* data() const { return at_.get(); }

 private:
  std::unique_ptr<T[]> at_;
};

// Levels of one subject or group list for every observation (-1 unknown).
struct ListLevels {
  RmlSubjectList* list = nullptr;
  std::vector<PerObs<int>> level;  // [entry][observation]
  std::vector<double> last;             // continuous entries: last run value
  std::vector<int> run;                 // continuous entries: current run number
};

// The level of entry e of the list for the registry's current observation:
// the level combination of a classification effect; for an effect with a
// continuous variable the run number (a new subject whenever the combined
// value changes).
int entry_level(ListLevels& l, int e, const LevModel* m, bool first) {
  const LevCurrent& cur = m->current[l.list->effectIndex[e]];
  if (!l.list->workHalf[e]) return cur.combo;
  const double v = cur.combo * 0.98723 + cur.value;
  if (first)
    l.run[e] = 0;
  else if (v != l.last[e])
    ++l.run[e];
  l.last[e] = v;
  return l.run[e];
}

// Some of a side model's effects of every observation kept from one pass
// for a later one (without full-rank coding): an effect without CLASS or
// continuous variables is the same for every observation (value 1,
// combination 0, the `fixed` ones); the `varying` ones' values and
// combinations are kept per observation.
struct KeptEffects {
  bool on = false;
  std::vector<int> fixed, varying;
  std::vector<LevCurrent> at;
  // Puts observation r's kept effects into the model's current ones.
  void restore(LevModel* m, int r) const {
    for (int e : fixed) m->current[e] = LevCurrent{1.0, 0};
    const LevCurrent* row = at.data() + static_cast<long>(r) * static_cast<long>(varying.size());
    for (size_t j = 0; j < varying.size(); ++j) m->current[varying[j]] = row[j];
  }
};

// Reads the group's observations with the side model in the registry and
// fills the levels of the side's two lists; flags[r] gains kLevelsUnknown
// for an observation whose levels are unknown and, when full is asked
// for, kNotFull for one not fully usable (any status).
// When kept is on, each observation's effects are kept there.
void pass_side(RmlState* s, LevModel* side, ListLevels* lists, int nlists, std::vector<uint8_t>* flags, bool full,
               KeptEffects* kept = nullptr) {
  LevRegistry* reg = &s->levRegistry;
  reg->model = side;
  for (int l = 0; l < nlists; ++l) {
    lists[l].level.clear();
    for (int e = 0; e < lists[l].list->count; ++e) lists[l].level.emplace_back(static_cast<size_t>(s->observationCount));
    lists[l].last.assign(static_cast<size_t>(lists[l].list->count), 0.0);
    lists[l].run.assign(static_cast<size_t>(lists[l].list->count), 0);
  }
  // The lists' entries: where each one's levels go, and the effect whose
  // combination is the level, or the list whose run numbers are (an effect
  // with a continuous variable; these in list order, each run its own).
  struct Combo {
    int* level;
    int effect;
  };
  struct Run {
    int* level;
    ListLevels* list;
    int e;
  };
  std::vector<Combo> combos;
  std::vector<Run> runs;
  for (int l = 0; l < nlists; ++l)
    for (int e = 0; e < lists[l].list->count; ++e) {
      int* level = lists[l].level[static_cast<size_t>(e)].data();
      if (lists[l].list->workHalf[e] != 0)
        runs.push_back(Run{level, &lists[l], e});
      else
        combos.push_back(Combo{level, lists[l].list->effectIndex[e]});
    }
  const int n = s->observationCount;
  const bool keep = kept != nullptr && kept->on;
  const size_t nKept = keep ? kept->varying.size() : 0;
  const int* keptEffects = keep ? kept->varying.data() : nullptr;
  LevCurrent* keptAt = keep ? kept->at.data() : nullptr;
  uint8_t* flagsAt = flags->data();
  // The common side, one entry of a classification effect and nothing
  // else kept per observation, runs the same loop with the rest compiled
  // out; the loop's values are its parameters, held in registers rather
  // than read through the captures for every observation.
  const bool oneEntry = combos.size() == 1 && runs.empty() && nKept == 0 && !full;
  auto pass = [&](auto oneTag, LevRegistry* const reg, LevModel* const side, const int n, uint8_t* const flagsAt,
                  int* const oneLevel, const int oneEffect) -> int {
    constexpr bool kOne = decltype(oneTag)::value;
    bool first = true;
    int r = 0;
    zlevrgb(reg);
    // Only the side model is read in the pass.
    const LevPassRead planRead = zlevrgs(reg);
    // The one entry's levels read in one call where the side's read allows.
    if constexpr (kOne) {
      if (const int read = zlevrgl(reg, planRead, oneEffect, oneLevel, flagsAt, kLevelsUnknown, n); read >= 0)
        return read;
    }
    while (zlevrgp(reg, planRead) != 0 && r < n) {
      const int status = zlevrgd(reg, planRead, nullptr, nullptr, nullptr);
      const LevCurrent* cur = side->current;
      if constexpr (kOne) {
        if (status & kLevObsLevel) {
          flagsAt[r] |= kLevelsUnknown;
          oneLevel[r] = -1;
        } else {
          oneLevel[r] = cur[oneEffect].combo;
        }
      } else {
        for (size_t j = 0; j < nKept; ++j) keptAt[static_cast<size_t>(r) * nKept + j] = cur[keptEffects[j]];
        if (full && status != 0) flagsAt[r] |= kNotFull;
        if (status & kLevObsLevel) {
          flagsAt[r] |= kLevelsUnknown;
          for (const Combo& c : combos) c.level[r] = -1;
          for (const Run& u : runs) u.level[r] = -1;
        } else {
          for (const Combo& c : combos) c.level[r] = cur[c.effect].combo;
          for (const Run& u : runs) u.level[r] = entry_level(*u.list, u.e, side, first);
          first = false;
        }
      }
      ++r;
    }
    return r;
  };
  int r = oneEntry ? pass(std::true_type{}, reg, side, n, flagsAt, combos[0].level, combos[0].effect)
                   : pass(std::false_type{}, reg, side, n, flagsAt, nullptr, 0);
  // Observations the pass did not reach have unknown levels.
  for (; r < n; ++r) {
    for (const Combo& c : combos) c.level[r] = -1;
    for (const Run& u : runs) u.level[r] = -1;
  }
  reg->model = s->fixedModel;
}

// Opens the utility file `member` into *handle, or starts the file over
// when an earlier BY group opened it; 0, or the failing service's result.
int open_utility(void** handle, const char* member) {
  if (*handle != nullptr) return xcpntd(*handle, -2.0) < 0 ? -1 : 0;
  UtilFileOpenBlock ob{};
  std::memcpy(ob.library, "WORK    ", 8);
  std::memset(ob.member, ' ', 8);
  std::memcpy(ob.member, member, std::strlen(member));
  std::memcpy(ob.kind, "UTILITY ", 8);
  ob.flags = 0x04000008u;
  void* h = nullptr;
  const int rc = xcopen(&h, &ob);
  if ((static_cast<uint32_t>(rc) & 0x803FFFFFu) != kUtilOpened || h == nullptr) return rc < 0 ? rc : -1;
  *handle = h;
  return 0;
}

// Writes or reads record `record` of `doubles` doubles; 0 or the failing
// service's result.
int put_record(void* h, long record, const double* buffer, int doubles) {
  const int bytes = 8 * doubles;
  int rc = xcpntd(h, static_cast<double>(record) * bytes);
  if (rc >= 0) rc = xcwrite(h, buffer, bytes);
  return rc < 0 ? rc : 0;
}
int get_record(void* h, long record, double* buffer, int doubles) {
  const int bytes = 8 * doubles;
  int rc = xcpntd(h, static_cast<double>(record) * bytes);
  if (rc >= 0) rc = xcread(h, buffer, bytes);
  return rc < 0 ? rc : 0;
}

}  // namespace

int rml_read_raw(RmlState* s, long subject, double* buffer) {
  const long size = s->mmePackedSize;
  if (s->rawBlocks != nullptr) {
    std::copy(s->rawBlocks + subject * size, s->rawBlocks + (subject + 1) * size, buffer);
    return 0;
  }
  return get_record(s->utRawFile, subject, buffer, s->mmePackedSize);
}

int rml_read_obs(RmlState* s, long record, double* buffer) {
  const int full = s->obsRecordLength, stored = s->obsStoredLength;
  const int shift = full - stored;
  // The stored record is read into the end of the buffer and expanded in
  // place: the fixed row moves to the front, the (column, value) pairs
  // become the random-side columns, the rest is where the full record has it.
  const int bytes = 8 * stored;
  int rc = xcpntd(s->utDataFile, static_cast<double>(record) * bytes);
  if (rc >= 0) rc = xcread(s->utDataFile, buffer + shift, bytes);
  if (rc < 0 || shift == 0) return rc;
  const int p = s->nFixedCols, pairs = s->compactEffects, randomLen = shift + 2 * pairs;
  std::vector<double> pair(buffer + shift + p, buffer + shift + p + 2 * pairs);
  std::memmove(buffer, buffer + shift, sizeof(double) * static_cast<size_t>(p));
  std::fill(buffer + p, buffer + p + randomLen, 0.0);
  for (int k = 0; k < pairs; ++k) {
    const int c = static_cast<int>(pair[static_cast<size_t>(2 * k)]);
    if (c >= 0 && c < randomLen) buffer[p + c] = pair[static_cast<size_t>(2 * k + 1)];
  }
  return rc;
}

namespace {

// Assembles the "UTDATA" record of the registry's current observation in
// rvxRow and writes it at record pos; a missing coordinate sets *excluded.
// 0, or the failing service's result.
int data_record(RmlState* s, LevRegistry* reg, int status, const double* y, double w,
                const std::vector<int>& randomRowEffects, long pos, int16_t* excluded) {
  double* rec = s->rvxRow;
  std::fill(rec, rec + s->obsRecordLength, 0.0);
  double* at = rec;
  const int p = s->nFixedCols;
  if (!(status & kLevObsLevel)) {
    zlevrgx(reg, nullptr, nullptr, at);
    rml_centre_row(s, at);
  }
  at += p;
  std::vector<double> vals;
  auto side_columns = [&](LevModel* m, const std::vector<int>& effects, double* out) {
    reg->model = m;
    const int st = zlevrgd(reg, nullptr, nullptr, nullptr);
    for (int e : effects) {
      vals.assign(static_cast<size_t>(std::max(1, m->effects[e].n_columns)), 0.0);
      if (!(st & kLevObsLevel)) {
        zlevpar(reg, e, vals.data());
        if (m == s->randomModel) vals[0] = rml_zcentre_value(s, e, vals[0]);
      }
      std::copy(vals.begin(), vals.begin() + m->effects[e].n_columns, out);
      out += m->effects[e].n_columns;
    }
    reg->model = s->fixedModel;
    return st;
  };
  if (s->compactEffects > 0) {
    // The compact record: per effect its one nonzero column (counted over
    // the random-side columns, -1 none) and value.
    reg->model = s->randomModel;
    const int st = zlevrgd(reg, nullptr, nullptr, nullptr);
    int offset = 0;
    for (int e : randomRowEffects) {
      const bool known = !(st & kLevObsLevel);
      at[0] = known ? static_cast<double>(offset + s->randomModel->current[e].combo) : -1.0;
      at[1] = known ? rml_zcentre_value(s, e, s->randomModel->current[e].value) : 0.0;
      at += 2;
      offset += s->randomModel->effects[e].n_columns;
    }
    reg->model = s->fixedModel;
  } else {
    if (!randomRowEffects.empty()) side_columns(s->randomModel, randomRowEffects, at);
    for (int e : randomRowEffects) at += s->randomModel->effects[e].n_columns;
  }
  for (int k = 0; k < std::max(1, s->nResponses); ++k) *at++ = y[k];
  // R-side indices: the level of a classification effect (-1 unknown), the
  // values of a continuous or "Residual" effect.
  for (int b = 0; b < s->blockCount; ++b) {
    const RmlCovBlock& blk = s->covBlocks[b];
    if (!blk.rSide || blk.group != 0) continue;
    LevModel* m = blk.type == kCovLocalAdd   ? s->localAddModel
                  : blk.type == kCovLocalExp ? s->localExpModel
                  : blk.type == kCovLocalQuad ? s->localQuadModel
                                              : s->repeatedModel;
    if (m == nullptr) {
      at += blk.effectCount;
      continue;
    }
    reg->model = m;
    const int st = zlevrgd(reg, nullptr, nullptr, nullptr);
    for (int e = 0; e < blk.effectCount; ++e) {
      const int idx = blk.effects != nullptr ? blk.effects[e] : e;
      if (idx < 0 || idx >= m->n_effects) {
        *at++ = 0;
        continue;
      }
      if (blk.continuous) {
        vals.assign(static_cast<size_t>(std::max(1, m->effects[idx].n_columns)), 0.0);
        if (std::strcmp(m->effects[idx].name, "Residual") == 0) vals[0] = 1.0;
        else if (!(st & kLevObsLevel)) zlevpar(reg, idx, vals.data());
        if (blk.type == kCovLocalAdd && std::isfinite(vals[0]))
          s->covBlocks[b].valueSize = std::max(s->covBlocks[b].valueSize, std::fabs(vals[0]));
        *at++ = vals[0];
      } else {
        *at++ = (st & kLevObsLevel) ? -1.0 : static_cast<double>(m->current[idx].combo);
      }
    }
    reg->model = s->fixedModel;
  }
  auto coordinates = [&](const int16_t* vars, int count, int slots) {
    for (int k = 0; k < slots; ++k) {
      double v = 0;
      xvget1f(s->dataSet->ds, vars[k % std::max(1, count)], &v);
      if (qor_is_missing(v)) *excluded = 1;
      *at++ = v;
    }
  };
  coordinates(s->randomCoords, s->randomCoordCount, s->rowDataSize1);
  coordinates(s->repeatedCoords, s->repeatedCoordCount, s->rowDataSize2);
  if (s->weightCount) *at++ = w;
  if (s->modResGiven) {
    double v = 0;
    xvget1f(s->dataSet->ds, s->modResVars[0], &v);
    *at++ = v;
  }
  return put_record(s->utDataFile, pos, rec, s->obsStoredLength);
}

// Adds w x x' to the packed symmetric s of order n: the operations of
// zmxscp in its order (row i gains (w x_i) x_j, rows of x_i = 0 skipped),
// done here, as the pass adds a short row per observation and a kernel
// call per row would cost more than its arithmetic. The caller skips
// w = 0 (no change).
// The order N known at compile time: the loops unroll into straight code.
template <int N>
void add_weighted_square_n(const double* __restrict x, int, double w, double* __restrict s) {
  double* si = s;
#pragma GCC unroll 16
  for (int i = 0; i < N; si += ++i) {
    const double xi = x[i];
    if (xi == 0.0) continue;
    const double a = w * xi;
#pragma GCC unroll 16
    for (int j = 0; j <= i; ++j) si[j] = si[j] + a * x[j];
  }
}
void add_weighted_square(const double* __restrict x, int n, double w, double* __restrict s) {
  double* si = s;
  for (int i = 0; i < n; si += ++i) {
    const double xi = x[i];
    if (xi == 0.0) continue;
    const double a = w * xi;
    for (int j = 0; j <= i; ++j) si[j] = si[j] + a * x[j];
  }
}
// The adder for order n, chosen once for a pass.
using SquareAdder = void (*)(const double*, int, double, double*);
SquareAdder square_adder(int n) {
  switch (n) {
    case 2: return add_weighted_square_n<2>;
    case 3: return add_weighted_square_n<3>;
    case 4: return add_weighted_square_n<4>;
    case 5: return add_weighted_square_n<5>;
    case 6: return add_weighted_square_n<6>;
    default: return add_weighted_square;
  }
}

void dimensions_row(RmlState* s, int message, double value, double* cell) {
  std::memset(s->labelBuffer, ' ', 40);
  const std::string t = message_text(message);
  std::memcpy(s->labelBuffer, t.data(), std::min<size_t>(t.size(), 30));
  *cell = value;
  table_row(s);
}

// The random-effect columns of one subject from which a fit without SPARSE
// takes the sparse equations.
constexpr int kSparseByColumns = 250;

// The most memory the subjects' cross-products take when kept in memory
// (besides at most half of what the pools can still get); beyond it they
// go to "UTRAW", read back a subject at a time.
constexpr double kRawBlocksInMemory = 64.0 * 1024 * 1024;

// Whether some CONTRAST or ESTIMATE statement has random-effect
// coefficients (the part after "|", statement flag 2).
bool contrast_with_random_part() {
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr) return false;
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next)
    if ((std::strncmp(st->keyword, "CONTRAST", 8) == 0 || std::strncmp(st->keyword, "ESTIMATE", 8) == 0) &&
        rmlstmt::flag(st, 2))
      return true;
  return false;
}

// Places the observations by their keys: each one's slot (the key's, in
// order of first appearance; -1 none) and its position. The key of
// observation r is (first[r], second[r]), first null taking 0 for every
// observation and second null the constant secondValue; a part of -1 from
// the arrays makes no key. maxFirst and maxSecond bound the parts (-1
// first: no keys). Returns the number of slots. One loop per form of the
// key, each without the others' choices per observation.
template <bool kFirst, bool kSecond>
size_t place_by_key(const int* first, const int* second, long secondValue, long maxFirst, long maxSecond, int n,
                    PerObs<int>& slot, PerObs<int32_t>& position) {
  auto key_of = [=](int r) {
    const long f = kFirst ? first[r] : 0;
    const long k2 = kSecond ? second[r] : secondValue;
    return f >= 0 && (!kSecond || k2 >= 0) ? std::pair<long, long>{f, k2} : std::pair<long, long>{-1, -1};
  };
  // Observations by ascending key, in data order within a key; those
  // without a key from the end backwards. Each observation finds its
  // key's slot (numbered in order of first appearance) once, then the
  // keys are ordered. The parts of a key are levels (the second may be
  // -1): when the pairs in their ranges are not many more than the
  // observations a table by pair finds the slot, else a hash.
  // The observations of each slot are counted as they find it.
  std::vector<std::pair<long, long>> distinct;
  std::vector<long> count;
  const long width = maxSecond + 2;  // second parts -1 .. maxSecond
  if (maxFirst >= 0 && (maxFirst + 1) <= (4L * n + 1024) / width) {
    std::vector<int> slotOf(static_cast<size_t>((maxFirst + 1) * width), -1);
    for (int r = 0; r < n; ++r) {
      const std::pair<long, long> k = key_of(r);
      if (k.first < 0) {
        slot[static_cast<size_t>(r)] = -1;
        continue;
      }
      int& at = slotOf[static_cast<size_t>(k.first * width + k.second + 1)];
      if (at < 0) {
        at = static_cast<int>(distinct.size());
        distinct.push_back(k);
        count.push_back(0);
      }
      slot[static_cast<size_t>(r)] = at;
      ++count[static_cast<size_t>(at)];
    }
  } else if (maxFirst >= 0) {
    struct KeyHash {
      size_t operator()(const std::pair<long, long>& k) const {
        return std::hash<long>()(k.first * 1000003L + k.second);
      }
    };
    std::unordered_map<std::pair<long, long>, int, KeyHash> slotOf;
    for (int r = 0; r < n; ++r) {
      const std::pair<long, long> k = key_of(r);
      if (k.first < 0) {
        slot[static_cast<size_t>(r)] = -1;
        continue;
      }
      const auto [it, added] = slotOf.try_emplace(k, static_cast<int>(distinct.size()));
      if (added) {
        distinct.push_back(k);
        count.push_back(0);
      }
      slot[static_cast<size_t>(r)] = it->second;
      ++count[static_cast<size_t>(it->second)];
    }
  } else {
    std::fill(slot.data(), slot.data() + n, -1);
  }
  std::vector<long> start(distinct.size(), 0);
  std::vector<int> byKey(distinct.size());
  for (size_t i = 0; i < byKey.size(); ++i) byKey[i] = static_cast<int>(i);
  std::sort(byKey.begin(), byKey.end(), [&](int a, int b) { return distinct[a] < distinct[b]; });
  long run = 0;
  for (int i : byKey) {
    start[static_cast<size_t>(i)] = run;
    run += count[static_cast<size_t>(i)];
  }
  long fromEnd = n;
  for (int r = 0; r < n; ++r) {
    const int k = slot[static_cast<size_t>(r)];
    position[static_cast<size_t>(r)] = static_cast<int32_t>(k >= 0 ? start[static_cast<size_t>(k)]++ : --fromEnd);
  }
  return distinct.size();
}

// Keeps for the fit's reload the levels of every record (by its position in
// subject order) of the SUBJECT= and GROUP= lists, and for SUBJECT= lists the
// records of each level among the records placed by subject (key >= 0).
void keep_levels(RmlState* s, ListLevels* lists, const PerObs<int>& slot, const PerObs<int32_t>& position, int n) {
  for (int l = 0; l < 2; ++l) {
    RmlSubjectList* list = lists[l].list;
    if (list == nullptr) continue;
    list->obsLevels = list->levelCounts = list->obsRanks = nullptr;
    if (list->count == 0 || lists[l].level.empty()) continue;
    list->obsLevels = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(list->count) * n);
    int maxLevels = 1;
    for (int e = 0; e < list->count; ++e) maxLevels = std::max(maxLevels, list->workBlock[e]);
    if (l == 0) list->levelCounts = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(list->count) * maxLevels);
    const int32_t* at = position.data();
    for (int e = 0; e < list->count; ++e) {
      const int* levels = lists[l].level[static_cast<size_t>(e)].data();
      int32_t* out = list->obsLevels + static_cast<long>(e) * n;
      if (l != 0) {
        for (int r = 0; r < n; ++r) out[at[r]] = levels[r];
        continue;
      }
      const int* slots = slot.data();
      int32_t* counts = list->levelCounts + static_cast<long>(e) * maxLevels;
      for (int r = 0; r < n; ++r) {
        const int level = levels[r];
        out[at[r]] = level;
        if (level >= 0 && level < maxLevels && slots[r] >= 0) ++counts[level];
      }
    }
  }
}

}  // namespace

int rmldata(RmlState* s) {
  const int n = s->observationCount;
  if (s->logNote) xpmlog(337, 36);
  // Per observation: kLevelsUnknown, its SUBJECT= or GROUP= levels are
  // unknown (not usable); kNotFull, not fully usable on the REPEATED side.
  std::vector<uint8_t> flags(static_cast<size_t>(n), 0);
  ListLevels random[2], repeated[2];
  random[0].list = s->randomSubjects, random[1].list = s->randomGroups;
  repeated[0].list = s->repeatedSubjects, repeated[1].list = s->repeatedGroups;
  const bool anyRandomLists = s->randomModel != nullptr && (s->randomSubjects->count > 0 || s->randomGroups->count > 0);
  const bool anyRepeatedLists =
      s->repeatedModel != nullptr && (s->repeatedSubjects->count > 0 || s->repeatedGroups->count > 0);

  // The outermost RANDOM subject: contained in every other SUBJECT= effect.
  bool blocking = s->randomBlocks > 0;
  for (int b = 0; b < s->blockCount && blocking; ++b)
    if (!s->covBlocks[b].rSide && s->covBlocks[b].subjectEntry < 0) blocking = false;
  s->subjectEffectEntry = -1;
  if (s->randomBlocks > 0 && s->randomSubjects->count > 0) {
    int cand = 0;
    const LevEffect* fx = s->randomModel->effects;
    for (int k = 1; k < s->randomSubjects->count && blocking; ++k) {
      const int c = zlevefc(&fx[s->randomSubjects->effectIndex[cand]], &fx[s->randomSubjects->effectIndex[k]]);
      if (c == 999) blocking = false;
      if (c == 1) cand = k;
    }
    s->subjectEffectEntry = cand;
  } else {
    blocking = false;
  }

  // Pass 1: the levels of every observation.
  // The random model's effects of the covariance blocks for every
  // observation, kept from this pass for the cross-product pass when they
  // are few enough (one combination per effect: full-rank coding needs the
  // observation's values again).
  KeptEffects randomKept;
  if (anyRandomLists && (s->randomModel->flags & kLevFullRank) == 0) {
    std::vector<uint8_t> used(static_cast<size_t>(s->randomModel->n_effects), 0);
    for (int b = 0; b < s->blockCount; ++b)
      if (!s->covBlocks[b].rSide)
        for (int e = 0; e < s->covBlocks[b].effectCount; ++e) used[static_cast<size_t>(s->covBlocks[b].effects[e])] = 1;
    for (int e = 0; e < s->randomModel->n_effects; ++e) {
      if (!used[static_cast<size_t>(e)]) continue;
      const LevEffect& eff = s->randomModel->effects[e];
      (eff.n_class > 0 || eff.n_cont > 0 ? randomKept.varying : randomKept.fixed).push_back(e);
    }
    if (static_cast<long>(randomKept.varying.size()) * n <= (1L << 22)) {
      randomKept.on = true;
      randomKept.at.resize(randomKept.varying.size() * static_cast<size_t>(n));
    }
  }
  if (anyRandomLists) pass_side(s, s->randomModel, random, 2, &flags, false, &randomKept);
  if (anyRepeatedLists) pass_side(s, s->repeatedModel, repeated, 2, &flags, true);

  // Subject structure.
  const bool repeatedSubjects = s->repeatedModel != nullptr && s->repeatedSubjects->count > 0;
  s->perSubjectMme = 0;
  if (s->modelKind == 2 && blocking) {
    s->perSubjectMme = 1;
    if (repeatedSubjects) {
      const LevEffect& outer = s->randomModel->effects[s->randomSubjects->effectIndex[s->subjectEffectEntry]];
      const LevEffect& inner = s->repeatedModel->effects[s->repeatedSubjects->effectIndex[0]];
      const int c = zlevefc(&outer, &inner);
      s->perSubjectMme = c == 0 || c == -1;
    }
  }
  s->subjectBlocked = (s->modelKind == 1 && blocking) || s->perSubjectMme;

  // REPEATED subject statistics.
  s->maxSubjectMissing = 0;
  s->maxSubjectUsable = s->rDimension = 1;
  std::map<int, int> known, full;
  if (repeatedSubjects) {
    for (int r = 0; r < n; ++r) {
      const int t = repeated[0].level[0][r];
      if (t < 0) continue;
      ++known[t];
      if (!(flags[static_cast<size_t>(r)] & kNotFull)) ++full[t];
    }
    int maxKnown = 0;
    s->maxSubjectUsable = 0;
    for (auto [t, c] : known) {
      maxKnown = std::max(maxKnown, c);
      s->maxSubjectUsable = std::max(s->maxSubjectUsable, full[t]);
      s->maxSubjectMissing = std::max(s->maxSubjectMissing, c - full[t]);
    }
    int product = 1;
    bool any = false;
    std::set<int> listed;
    for (RmlSubjectList* l : {s->repeatedSubjects, s->repeatedGroups})
      for (int e = 0; e < l->count; ++e) listed.insert(l->effectIndex[e]);
    for (int e = 0; e < s->repeatedModel->n_effects; ++e) {
      const LevEffect& eff = s->repeatedModel->effects[e];
      if (listed.count(e) || std::strcmp(eff.name, "Residual") == 0) continue;
      product *= eff.n_columns;
      any = true;
    }
    s->rDimension = any ? product : maxKnown;
  }

  // Size and number of subjects.
  if (s->subjectBlocked) {
    // Observations per level of the outermost subject.
    std::vector<int> outerCount(static_cast<size_t>(std::max(0, s->randomSubjects->workBlock[s->subjectEffectEntry])), 0);
    const int* outer = random[0].level[static_cast<size_t>(s->subjectEffectEntry)].data();
    int* counts = outerCount.data();
    size_t nCounts = outerCount.size();
    for (int r = 0; r < n; ++r) {
      const int level = outer[r];
      if (level < 0) continue;
      if (static_cast<size_t>(level) >= nCounts) {
        outerCount.resize(static_cast<size_t>(level) + 1, 0);
        counts = outerCount.data();
        nCounts = outerCount.size();
      }
      ++counts[level];
    }
    s->maxSubjectObs = 0;
    for (int c : outerCount) s->maxSubjectObs = std::max(s->maxSubjectObs, c);
    s->nSubjects = s->randomSubjects->workBlock[s->subjectEffectEntry];
  } else if (s->modelKind != 0) {
    s->maxSubjectObs = n;
    s->nSubjects = 1;
  } else {
    s->maxSubjectObs = repeatedSubjects ? s->maxSubjectUsable : 1;
    s->nSubjects = repeatedSubjects ? s->repeatedSubjects->workBlock[0] : n;
  }
  if (s->empirical && s->nSubjects == 1) {
    xpmlog(337, 130);
    xexit(kExitSetup, 0);
  }

  // Fit-path flags.
  const bool moments = s->method >= 3 && s->method <= 5;
  s->crossOnce = (s->method == 0 && s->modelKind == 1 && !s->subjectBlocked && s->gDiagonal && !s->noBound) ||
                 s->blockCount == 0 || moments;
  s->xSweptPerSubject = s->method == 0 && s->modelKind == 1 && !s->subjectBlocked && !s->crossOnce;
  s->xLogDetInProfile = s->method == 0 && !s->crossOnce && !s->xSweptPerSubject;
  s->xSweepMode = s->xSweptPerSubject ? 1 : (s->crossOnce ? 2 : 0);
  // SPARSE: the group's own choice. Random effects blocked by subject are
  // absorbed subject by subject, which is the sparse form of their
  // equations already.
  s->sparse = s->sparseOption;
  if (s->sparse && s->subjectBlocked && s->blockCount > 0 && !moments) {
    xpmlog(337, 99);
    s->sparse = 0;
  }
  if (s->sparse) {
    if (!s->crossOnce || s->blockCount == 0 || moments) {
      xpmlog(337, 98);
      xexit(kExitSetup, 0);
    }
  }
  // Fisher scoring (PROC SCORING[=n]): the expected information in place of
  // the observed one for the first n iterations (1 without a number). With
  // REML the expected information carries the REML terms unless the hidden
  // option NOSCOREMOD asks for the unmodified form.
  {
    const ParsedStatement* proc = static_cast<const ParsedStatement*>(qor_module_context()->stmt_list);
    s->scoringIterations = rmlstmt::given(proc, rmlstmt::kProcScoring)
                               ? std::trunc(rmlstmt::number(proc, rmlstmt::kProcScoring, -1.0))
                               : -1.0;
    s->scoring = s->blockCount > 0 && (s->scoringIterations > -1 || rmlstmt::flag(proc, rmlstmt::kProcScoringFlag)) ? 1 : 0;
    if (s->scoring && s->scoringIterations == -1.0) s->scoringIterations = 1.0;
    s->scoringExpected = s->scoring && s->method == 0 && !rmlstmt::flag(proc, rmlstmt::kProcNoScoreModFlag) ? 1 : 0;
  }

  // Covariance-block dimensions: with blocking, an inner SUBJECT= effect's
  // block repeats once per distinct level of it within one outer subject.
  s->nRandomCols = 0;
  s->rIndexCount = s->rowDataSize1 = s->rowDataSize2 = 0;
  for (int b = 0; b < s->blockCount; ++b)
    if (s->covBlocks[b].rSide && s->covBlocks[b].group == 0) {
      s->rIndexCount += s->covBlocks[b].effectCount;
      s->rowDataSize2 += s->covBlocks[b].coordinates;
    }
  s->maxRepeats = s->modelKind == 0 ? 1 : (repeatedSubjects ? s->repeatedSubjects->workBlock[0] : s->maxSubjectObs);
  for (int b = 0; b < s->blockCount; ++b) {
    RmlCovBlock& blk = s->covBlocks[b];
    if (blk.rSide) continue;
    if (s->subjectBlocked) {
      if (s->randomSubjects->count <= 1 || blk.subjectEntry == s->subjectEffectEntry) {
        blk.subjects = 1;
      } else {
        std::map<int, std::set<int>> within;
        for (int r = 0; r < n; ++r) {
          const int o = random[0].level[s->subjectEffectEntry][r], k = random[0].level[blk.subjectEntry][r];
          if (o >= 0 && k >= 0) within[o].insert(k);
        }
        blk.subjects = 1;
        for (auto& [o, levels] : within) blk.subjects = std::max<int>(blk.subjects, static_cast<int>(levels.size()));
      }
    }
    if (blk.group == 0) s->rowDataSize1 += blk.coordinates;
    blk.columns = blk.dimension * blk.subjects;
    s->maxRepeats = std::max(s->maxRepeats, blk.subjects);
    s->nRandomCols += blk.columns;
  }
  // A REPEATED effect "Residual" takes the order of the REPEATED structure.
  for (int b = 0; b < s->blockCount; ++b)
    if (s->covBlocks[b].residualEffect) s->covBlocks[b].dimension = s->rDimension;
  RandSet(s);
  // Without SPARSE, random effects of many columns in one subject take the
  // sparse equations when the model allows them (the dense ones cost the
  // cube of the columns per pass), or a note says why not.
  if (!s->sparse && !s->subjectBlocked && s->modelKind != 0 && s->blockCount > 0 &&
      s->nRandomCols >= kSparseByColumns) {
    int why = 0;
    if (s->modelKind != 1)
      why = 94;
    else if (s->method != 0 || moments)
      why = 95;
    else if (!s->gDiagonal)
      why = 93;
    else if (s->noBound)
      why = 97;
    else if (s->anovaF || s->mmeq || s->mmeqSol || s->solutionR || s->printCovBI ||
             s->priorRequested || s->scoringExpected || contrast_with_random_part())
      why = 100;
    if (why == 0) {
      s->sparse = 1;
      xpmlog(337, 91, s->nRandomCols);
    } else {
      xpmlog(337, 92, s->nRandomCols, message_text(why).c_str());
    }
  }

  const int p = s->nFixedCols, q = s->nRandomCols;
  // What the fit will want of the equations: the random-effect solution or
  // the full equations after the fit, and the group totals it starts from.
  const bool bySubject = s->subjectBlocked != 0;
  const bool ddfNeedsFull = (s->ddfm == 4 || s->ddfm == 2 || s->anovaF) && s->modelKind != 0 &&
                            (!bySubject || s->outpRequested || s->solutionR);
  s->mmeWanted = q > 0 && (s->mmeq || s->mmeqSol || (s->outpRequested && !bySubject) ||
                           (s->solutionR && (!bySubject || s->priorRequested)) || ddfNeedsFull ||
                           (!s->xLogDetInProfile && s->scoringExpected) || contrast_with_random_part());
  // The containment method alone does not keep the full equations of a fit
  // by subject: its ranks come after the fit from the coefficient matrix,
  // subject by subject, and the fit and the mixed-model equations read each
  // subject's block from "UTRAW". Kept whole (order p + subjects x q, so
  // memory growing with the square of the subjects) only when the equations
  // of all subjects are asked for.
  const bool fullWanted = ddfNeedsFull || (s->ddfm == 0 && (!bySubject || s->mmeWanted));
  s->randomSolutionWanted = !s->mmeWanted && (s->outpRequested || s->solutionR) && bySubject;
  // The group totals: in doubles, so that the plan sees a size beyond the
  // int32 fields before any is computed in them.
  const double pd = p, Pd = p + static_cast<double>(s->nSubjects) * q;
  const double crossTotal = !s->crossOnce ? (fullWanted ? Pd * (Pd + 1) / 2 : pd * (pd + 1) / 2)
                            : fullWanted || s->mmeWanted || s->printCovBI || s->mmeq ||
                                      (s->outpmRequested && !s->randomSolutionWanted)
                                ? (Pd + 1) * (Pd + 2) / 2
                                : (pd + 1) * (pd + 2) / 2;
  rml_plan_work_space(s, crossTotal);
  // Sizes of the equations (within the int32 fields after the plan): p
  // fixed and q random columns per subject, and the equations of all
  // subjects at once (P = p + subjects x q).
  s->nFixedCols1 = p + 1;
  s->xPackedSize = p * (p + 1) / 2;
  s->xvyPackedSize = (p + 1) * (p + 2) / 2;
  s->mmeYPos = p + q;
  s->mmeOrder = p + q + 1;
  s->mmeYRowStart = (p + q) * (p + q + 1) / 2;
  s->mmePackedSize = (p + q + 1) * (p + q + 2) / 2;
  const int P = p + s->nSubjects * q;
  s->mmeYIndex = P;
  s->fullMmeOrder = P + 1;
  s->fullYRowStart = static_cast<int32_t>(static_cast<int64_t>(P) * (P + 1) / 2);
  s->fullMmePackedSize = static_cast<int32_t>(static_cast<int64_t>(P + 1) * (P + 2) / 2);

  s->crossTotalLen = static_cast<int32_t>(std::min(crossTotal, 2147483647.0));  // the sparse path has none
  // The sparse path keeps the equations in sparse storage only.
  std::optional<RmlSparseMme> sparseMme;
  s->mmeCross = s->crossTotal = nullptr;
  s->sweepStatus = nullptr;
  if (s->sparse) {
    if (s->logNote) xpmlog(337, 900);
    sparseMme.emplace(s->fullMmeOrder, s->groupPool);
  } else {
    s->mmeCross = alloc_array<double>(s->blockCount != 0 && !s->randomSolutionWanted ? s->fitPool : s->groupPool,
                                      static_cast<size_t>(s->mmePackedSize));
    s->crossTotal = alloc_array<double>(s->groupPool, static_cast<size_t>(s->crossTotalLen));
    s->sweepStatus = alloc_array<char>(s->groupPool, static_cast<size_t>(s->fullMmeOrder));
  }
  // "UTRAW": one record of cross-products per subject (a fit by subject),
  // or the group's matrix as record 0 (no REPEATED statement); in memory
  // when the records fit, so that the pass adds each observation to its
  // subject's block in place and the fit reads the blocks from memory.
  const bool rawWanted = (!s->sparse || moments) && (s->modelKind == 1 || bySubject);
  s->rawBlocks = nullptr;
  auto file_failed = [&](int rc) {
    xpmlog(337, 290);
    return rc;
  };
  if (rawWanted) {
    const double bytes = 8.0 * static_cast<double>(s->nSubjects) * s->mmePackedSize;
    if (bytes <= kRawBlocksInMemory && bytes <= xmpools() / 2) {
      s->rawBlocks = alloc_array<double>(s->groupPool, static_cast<size_t>(s->nSubjects) * s->mmePackedSize);
    } else {
      if (const int rc = open_utility(&s->utRawFile, "UTRAW"); rc != 0) return file_failed(rc);
      for (int k = 0; k < s->nSubjects; ++k)
        if (const int rc = put_record(s->utRawFile, k, s->mmeCross, s->mmePackedSize); rc != 0) return file_failed(rc);
    }
  }
  const bool rawFile = rawWanted && s->rawBlocks == nullptr;

  // "UTDATA": one record per observation in subject order: the fixed row,
  // the random-side effects' columns (without SUBJECT= and GROUP=), the
  // responses, the R-side indices, the coordinates, the weight and the
  // MODRES= value. "UTOBS": each input observation's record number.
  int randomRowLen = 0;
  std::vector<int> randomRowEffects;
  if (s->randomModel != nullptr)
    for (int e = 0; e < s->randomModel->n_effects; ++e) {
      bool listed = false;
      for (RmlSubjectList* l : {s->randomSubjects, s->randomGroups})
        for (int i = 0; i < l->count; ++i) listed = listed || l->effectIndex[i] == e;
      if (listed) continue;
      randomRowEffects.push_back(e);
      randomRowLen += s->randomModel->effects[e].n_columns;
    }
  const int nResp = std::max(1, s->nResponses);
  s->obsRecordLength = p + randomRowLen + nResp + s->rIndexCount + s->rowDataSize1 + s->rowDataSize2 +
                       (s->weightCount ? 1 : 0) + (s->modResGiven ? 1 : 0);
  // Without full-rank coding an effect has one nonzero column in a row (its
  // level combination's): the record keeps that column and its value in
  // place of all the effect's columns when that is shorter (an effect of
  // 500 levels: 2 doubles for 500), and rml_read_obs expands it.
  const int pairs = static_cast<int>(randomRowEffects.size());
  s->compactEffects =
      s->randomModel != nullptr && (s->randomModel->flags & kLevFullRank) == 0 && 2 * pairs < randomRowLen ? pairs : 0;
  s->obsStoredLength = s->obsRecordLength - (s->compactEffects > 0 ? randomRowLen - 2 * pairs : 0);
  s->rvxRow = alloc_array<double>(s->groupPool, static_cast<size_t>(std::max(s->obsRecordLength, s->fullMmeOrder)));
  s->obsExcluded = alloc_array<int16_t>(s->groupPool, static_cast<size_t>(n));
  const bool dataFile = s->modelKind != 1 || s->outpRequested || s->outpmRequested || s->obsFileNeeded ||
                        s->mmeq || s->mmeqSol || rml_contrast_random_parts();
  const bool obsFile = s->outpRequested || s->outpmRequested;
  if (dataFile) {
    if (const int rc = open_utility(&s->utDataFile, "UTDATA"); rc != 0) return file_failed(rc);
    for (int k = 0; k < n; ++k)
      if (const int rc = put_record(s->utDataFile, k, s->rvxRow, s->obsStoredLength); rc != 0) return file_failed(rc);
  }
  if (obsFile)
    if (const int rc = open_utility(&s->utObsFile, "UTOBS"); rc != 0) return file_failed(rc);

  // Positions in subject order by counting: the observations of a subject
  // (REPEATED subject, or RANDOM and REPEATED subject within it, or the
  // outermost RANDOM subject) together in input order, subjects by level;
  // observations of an unknown subject from the end in reverse input order.
  PerObs<int32_t> position(static_cast<size_t>(n));
  // The subject of every observation (its key's slot, -1 none) and the
  // number of subjects, for the within-subject checks (none without SUBJECT=
  // entries).
  const bool anySubjectLists = (s->randomModel != nullptr && s->randomSubjects->count > 0) ||
                               (s->repeatedModel != nullptr && s->repeatedSubjects->count > 0);
  PerObs<int> slot(static_cast<size_t>(n));
  size_t nSlots = 0;
  {
    const bool oneRepeated = s->repeatedModel != nullptr && s->repeatedSubjects->count == 1;
    const bool byRandom = s->randomModel != nullptr && s->randomSubjects->count > 0 && blocking;
    const int* randomLevel = byRandom ? random[0].level[static_cast<size_t>(s->subjectEffectEntry)].data() : nullptr;
    const int* repeatedLevel = oneRepeated ? repeated[0].level[0].data() : nullptr;
    const bool perSubjectMme = s->perSubjectMme;
    // Bounds of the keys' parts: the largest levels of their lists (at
    // least the largest parts of the keys formed, all that the table by
    // pair below needs; -1 first part: no observation has a key).
    auto largest = [n](const int* level) {
      int m = -1;
      for (int r = 0; r < n; ++r) m = std::max(m, level[r]);
      return static_cast<long>(m);
    };
    long maxFirst = n > 0 ? 0 : -1, maxSecond = 0;
    if (perSubjectMme) {
      maxFirst = largest(randomLevel);
      maxSecond = oneRepeated ? largest(repeatedLevel) : -1;
    } else if (oneRepeated) {
      maxFirst = largest(repeatedLevel);
    } else if (byRandom) {
      maxFirst = largest(randomLevel);
    }
    // The key's form: the first part from the outermost RANDOM subject or
    // the REPEATED subject (or 0), the second from the REPEATED subject
    // within the RANDOM one (or a constant).
    const int* firstLevel = perSubjectMme || (!oneRepeated && byRandom) ? randomLevel
                            : oneRepeated                               ? repeatedLevel
                                                                        : nullptr;
    const int* secondLevel = perSubjectMme && oneRepeated ? repeatedLevel : nullptr;
    const long secondValue = perSubjectMme ? -1 : 0;
    nSlots = firstLevel == nullptr
                 ? place_by_key<false, false>(firstLevel, secondLevel, secondValue, maxFirst, maxSecond, n, slot, position)
             : secondLevel == nullptr
                 ? place_by_key<true, false>(firstLevel, secondLevel, secondValue, maxFirst, maxSecond, n, slot, position)
                 : place_by_key<true, true>(firstLevel, secondLevel, secondValue, maxFirst, maxSecond, n, slot, position);
    keep_levels(s, random, slot, position, n);
    keep_levels(s, repeated, slot, position, n);
  }

  // The rank of an inner SUBJECT= level among the levels of its entry
  // within the observation's outermost subject (fits by nested subjects).
  const bool rankTable = bySubject && s->randomSubjects->count >= 2;
  std::vector<std::map<int, std::set<int>>> within(rankTable ? s->randomSubjects->count : 0);
  if (rankTable)
    for (int k = 0; k < s->randomSubjects->count; ++k)
      for (int r = 0; r < n; ++r) {
        const int o = random[0].level[s->subjectEffectEntry][r], l = random[0].level[k][r];
        if (o >= 0 && l >= 0) within[k][o].insert(l);
      }
  if (rankTable) {
    // The rank of each record's inner level within its outermost subject.
    s->randomSubjects->obsRanks =
        alloc_array<int32_t>(s->groupPool, static_cast<size_t>(s->randomSubjects->count) * n);
    for (int k = 0; k < s->randomSubjects->count; ++k)
      for (int r = 0; r < n; ++r) {
        const int o = random[0].level[s->subjectEffectEntry][r], l = random[0].level[k][r];
        if (o < 0 || l < 0) continue;
        const std::set<int>& levels = within[k][o];
        s->randomSubjects->obsRanks[static_cast<long>(k) * n + position[static_cast<size_t>(r)]] =
            static_cast<int>(std::distance(levels.begin(), levels.find(l)));
      }
  }

  // Pass 2: the row [X Z y] of every used observation, its weighted outer
  // product added to the cross-products of its subject or of the group.
  s->nObsUsed = 0;
  s->logWeightSum = 0;
  s->givenResidQuad = 0;
  s->givenCross = nullptr;
  const long givenBlock = static_cast<long>(s->mmeOrder) - p;  // q + 1
  if (s->modResGiven && s->modelKind == 1)
    s->givenCross = alloc_array<double>(s->groupPool, static_cast<size_t>((bySubject ? s->nSubjects : 1) * givenBlock));
  double responseSquares = 0;  // sum of w y^2 over the used observations
  double responseCentred = 0;  // sum of w (y - mean)^2 over them
  int current = 0;  // the subject whose block is in mmeCross
  const int nFixedEffects = s->fixedModel->n_effects;
  s->xVariesInSubject = alloc_array<int16_t>(s->groupPool, static_cast<size_t>(nFixedEffects));
  s->xEffectMeans = alloc_array<double>(s->groupPool, 2 * static_cast<size_t>(nFixedEffects));
  s->xEffectSubjectCounts = s->xEffectMeans + nFixedEffects;
  std::vector<int> effectOfColumn(static_cast<size_t>(p), 0);
  for (int e = 0; e < nFixedEffects; ++e) {
    const LevEffect& eff = s->fixedModel->effects[e];
    for (int c = eff.first_column; c < eff.first_column + eff.n_columns && c < p; ++c)
      effectOfColumn[static_cast<size_t>(c)] = e;
  }
  // Per subject (slot) its first row, and whether it has one.
  std::vector<double> keptRows(anySubjectLists ? nSlots * static_cast<size_t>(p) : 0);
  std::vector<uint8_t> subjectSeen(anySubjectLists ? nSlots : 0, 0);
  int nSeen = 0;
  std::vector<double> columnSums(static_cast<size_t>(p), 0.0);
  // LSMEANS AT: the weighted means of the continuous variables over the
  // observations used (valid weight), and over those with a response too.
  const int nCont = s->lsmAtValues ? s->fixedModel->n_cont : 0;
  double atWeight = 0, atWeightResp = 0;
  s->covariateMeans = s->covariateMeansResp = nullptr;
  if (nCont > 0) {
    s->covariateMeans = alloc_array<double>(s->groupPool, 2 * static_cast<size_t>(nCont));
    s->covariateMeansResp = s->covariateMeans + nCont;
  }
  // The random-effect columns of the row by plan when the covariance
  // blocks' effects of every observation are kept from the subjects' pass
  // (one combination per effect) and no rank table places them: per effect
  // of a block the levels that decide whether its block applies and where
  // its subject's columns start, its first column, and where its
  // combination and value come from (the kept ones, or combination 0 of
  // value 1 for an effect without CLASS or continuous variables).
  struct PlanEffect {
    const int* groupLevel;    // the observations' GROUP= levels, null: the block always applies
    int group;                // the block's group
    const int* subjectLevel;  // the observations' SUBJECT= levels placing the columns, null: none
    int dimension;            // the block's columns per subject
    int column;               // the effect's first column at subject level 0
    int columns;              // the effect's columns
    int kept;                 // index in the observation's kept effects, -1 the constant one
    int effect;               // the effect in the random model
  };
  // On the dense path an effect of a block that always applies, at the
  // same columns, with the constant combination sets the same column to 1
  // in every row: set once before the pass (the blocks' columns do not
  // overlap, so no other effect writes or clears it).
  const bool planned = q > 0 && randomKept.on && !rankTable && (s->randomModel->flags & kLevFullRank) == 0;
  std::vector<PlanEffect> planEffects;
  std::vector<int> constantColumns;
  if (planned) {
    std::vector<int> keptIndex(static_cast<size_t>(s->randomModel->n_effects), -1);
    for (size_t j = 0; j < randomKept.varying.size(); ++j)
      keptIndex[static_cast<size_t>(randomKept.varying[j])] = static_cast<int>(j);
    int base = p;
    for (int b = 0; b < s->blockCount; ++b) {
      const RmlCovBlock& blk = s->covBlocks[b];
      if (blk.rSide) continue;
      if (blk.groupEntry >= 0 || blk.group == 0) {
        int col = base;
        for (int e = 0; e < blk.effectCount; ++e) {
          const int columns = s->randomModel->effects[blk.effects[e]].n_columns;
          const PlanEffect pe{blk.groupEntry >= 0 ? random[1].level[blk.groupEntry].data() : nullptr, blk.group,
                              blk.subjectEntry >= 0 && !bySubject ? random[0].level[blk.subjectEntry].data() : nullptr,
                              blk.dimension, col, columns, keptIndex[static_cast<size_t>(blk.effects[e])],
                              blk.effects[e]};
          if (!sparseMme && pe.groupLevel == nullptr && pe.subjectLevel == nullptr && pe.kept < 0) {
            if (columns > 0) constantColumns.push_back(col);
          } else {
            planEffects.push_back(pe);
          }
          col += columns;
        }
      }
      base += blk.columns;
    }
  }
  // The outermost subject's level of every observation (a fit by subject).
  const int* outerLevel = bySubject ? random[0].level[s->subjectEffectEntry].data() : nullptr;
  if (s->logNote) xpmlog(337, 901);
  {
    LevRegistry* reg = &s->levRegistry;
    reg->model = s->fixedModel;
    std::vector<double> y(static_cast<size_t>(std::max(1, s->nResponses))), row(static_cast<size_t>(s->mmeOrder));
    for (int c : constantColumns) row[static_cast<size_t>(c)] = 1.0;
    std::vector<double> vals;
    std::vector<int32_t> touched;  // the sparse path: the row's non-zero columns, ascending
    // The dense path by plan: the random columns the last row set.
    std::vector<int32_t> planned_set(planEffects.size());
    // The lean pass's block of observations read at once (see zlevrgk).
    constexpr int kBlock = 256;
    const int nResp = std::max(1, reg->n_resp);
    std::vector<int32_t> blockStatus(kBlock);
    std::vector<double> blockY(kBlock * static_cast<size_t>(nResp)), blockRows(kBlock * static_cast<size_t>(std::max(1, p)));
    int lastKept = -1;                 // the last observation whose kept effects the plan used
    // (Every model keeps it: the fit's relative criterion takes the weights'
    // scale out of the objective's size with it; the objective uses it only
    // without REPEATED.)
    const bool logWeights = s->weightVar != nullptr;
    const bool modResGiven = s->modResGiven, lsmeans = s->lsmeansRequested;
    // A pass over the group's columns unless the host's observation is
    // read here too (MODRES= or the coordinates of the "UTDATA" record).
    const bool hostReads = s->modResGiven || (dataFile && s->rowDataSize1 + s->rowDataSize2 > 0);
    if (hostReads)
      reg->get_init(reg);
    else
      zlevrgb(reg);
    // Most fits ask for none of the host's reads, the "UTDATA" and "UTOBS"
    // records, MODRES=, LSMEANS, the sparse equations, the random columns
    // read per row or a subject's block moved through "UTRAW": the lean
    // pass is the same loop with those steps compiled out.
    rml_centre_plan(s);
    const bool centring = s->xCentreRef != nullptr;
    rml_zcentre_plan(s);
    const bool zCentring = s->zCentred != nullptr;
    const bool lean = !hostReads && !obsFile && !modResGiven && !dataFile && nCont == 0 && !sparseMme &&
                      !lsmeans && (planned || q == 0) && !(bySubject && s->rawBlocks == nullptr);
    auto pass = [&](auto leanTag, LevRegistry* const reg, const int n, const int p, const int q, const bool planned,
                    const bool anySubjectLists, const bool bySubject, const bool logWeights,
                    const int* const outerLevel) -> int {
      constexpr bool kLean = decltype(leanTag)::value;
      // What the loop reads of the state and the pass's vectors, fixed for
      // the pass and held here (and in the parameters) rather than read
      // through the captures for every observation.
      const uint8_t* flagsAt = flags.data();
      int16_t* excluded = s->obsExcluded;
      const LevCurrent* keptAll = randomKept.at.data();
      const size_t keptPerObs = randomKept.varying.size();
      const PlanEffect* planBegin = planEffects.data();
      const PlanEffect* planEnd = planBegin + planEffects.size();
      int32_t* plannedSet = planned_set.data();
      double* const rawBlocks = s->rawBlocks;
      const long packedSize = s->mmePackedSize;
      const int order = s->mmeOrder;
      const SquareAdder addSquare = square_adder(order);
      const int* slotAt = slot.data();
      double* keptRowsAt = keptRows.data();
      uint8_t* seenAt = subjectSeen.data();
      int16_t* varies = s->xVariesInSubject;
      const int* columnEffect = effectOfColumn.data();
      const int32_t* positionAt = position.data();
      double* rowAt = row.data();
      double* yAt = y.data();
      double* const cross = s->mmeCross;
      double* const givenCross = s->givenCross;
      // The pass's sums and counters, kept here and stored at its end.
      int used = 0, seen = nSeen, at = current, lastR = lastKept;
      size_t nSet = 0;
      double squares = 0, logWeightSum = 0, residQuad = 0;
      // The centred sum of squares of the response, from its deviations from
      // the first used value (a provisional mean: no digits are lost to a
      // mean that is large against the spread).
      double origin = 0, devSum = 0, devSquares = 0, weightSum = 0;
      // The response's shift: the first observed response, when the model
      // has an intercept (its estimate takes the shift back), or under NOINT
      // a first effect of CLASS variables alone, whose columns hold one 1 in
      // every row (each of its estimates takes the shift back): the
      // fixed effects absorb the shift and the covariance parameters do
      // not see it. Without it the -2 log likelihood of a response far
      // from 0 was lost to the rounding of y'V^-1y.
      const LevModel* fm = s->fixedModel;
      const bool noInt = (fm->flags & kLevNoInt) != 0;
      const bool classFirst = noInt && fm->n_effects > 0 && fm->effects[0].n_cont == 0 && fm->effects[0].n_class > 0 &&
                              (fm->flags & kLevFullRank) == 0 && fm->effects[0].first_column == 0;
      const bool shiftResponse = p > 0 && (!noInt || classFirst) && s->nResponses <= 1;
      s->responseShiftColumns = !shiftResponse ? 0 : (noInt ? std::min(fm->effects[0].n_columns, p) : 1);
      double shift = 0;
      bool shiftSet = false;
      int r = 0;
      // The lean pass reads the fixed model alone: its read is resolved
      // here once (the other pass reads the random model too).
      const LevPassRead planRead = kLean ? zlevrgs(reg) : LevPassRead{nullptr, nullptr, 0};
      // Where the fixed model's read allows, the lean pass reads blocks of
      // observations in one call each (their status, response and fixed
      // columns), else one by one.
      int got = -1, at_block = 0;
      bool ended = false;
      int32_t* const statusAt = blockStatus.data();
      double* const blockYAt = blockY.data();
      double* const blockRowsAt = blockRows.data();
      // A block shorter than asked for, or the last one the pass's bound
      // allows, ends the pass.
      auto read_block = [&](const int left) {
        got = zlevrgk(reg, planRead, kBlock, left, statusAt, blockYAt, blockRowsAt);
        ended = got < kBlock || got == left;
        at_block = 0;
      };
      if constexpr (kLean) read_block(n);
      const bool bulk = got >= 0;
      for (;;) {
        double w = 1.0, f = 1.0;
        int status;
        if (kLean && bulk) {
          if (at_block == got) {
            if (ended) break;
            read_block(n - r);
            if (got <= 0) break;
          }
          status = statusAt[at_block];
          yAt[0] = blockYAt[static_cast<size_t>(at_block) * static_cast<size_t>(nResp)];
        } else {
          if ((!kLean && hostReads ? reg->get_next(reg) : zlevrgp(reg, planRead)) == 0 || r >= n) break;
        }
        // The lean pass needs the observation's place only where it skips it.
        const long pos = kLean ? 0 : positionAt[r];
        if (!kLean && obsFile) {
          const double v = static_cast<double>(pos);
          if (const int rc = put_record(s->utObsFile, r, &v, 1); rc != 0) {
            reg->model = s->fixedModel;
            return file_failed(rc);
          }
        }
        if (!(kLean && bulk)) status = zlevrgd(reg, planRead, yAt, &w, &f);
        if (shiftResponse && !(status & kLevObsResponse) && std::isfinite(yAt[0]) && !qor_is_missing(yAt[0])) {
          if (!shiftSet) {
            shift = yAt[0];
            shiftSet = true;
          }
          yAt[0] -= shift;
        }
        const double* const blockRow = kLean && bulk ? blockRowsAt + static_cast<size_t>(at_block++) * p : nullptr;
        const uint8_t flag = flagsAt[r];
        // The lean pass marks an excluded observation where it skips it.
        if (!kLean && ((flag & kLevelsUnknown) || (status & kLevObsLevel))) excluded[pos] = 1;
        // MODEL MODRES=: the observation's given residual; an observation
        // without one is not used.
        double givenResidual = 0;
        if (!kLean && modResGiven) {
          xvget1f(s->dataSet->ds, s->modResVars[0], &givenResidual);
          if (qor_is_missing(givenResidual)) excluded[pos] = 1;
        }
        if (!kLean && dataFile) {
          if (const int rc = data_record(s, reg, status, yAt, w, randomRowEffects, pos, &excluded[pos]); rc != 0) {
            reg->model = s->fixedModel;
            return file_failed(rc);
          }
        }
        if (!kLean && nCont > 0 && !(flag & kLevelsUnknown) && !excluded[pos] && !(status & kLevObsWeight)) {
          // The second mean is over the observations the fit uses.
          const bool response = status == 0 && flag == 0;
          for (int k = 0; k < nCont; ++k) {
            s->covariateMeans[k] += w * reg->cur_cont[k];
            if (response) s->covariateMeansResp[k] += w * reg->cur_cont[k];
          }
          atWeight += w;
          if (response) atWeightResp += w;
        }
        // The lean pass excludes an observation only for what is checked
        // here already.
        if (status != 0 || flag != 0 || (!kLean && excluded[pos])) {
          if (kLean && ((flag & kLevelsUnknown) || (status & kLevObsLevel))) excluded[positionAt[r]] = 1;
          ++r;
          continue;
        }
        if (used == 0) origin = yAt[0];
        ++used;
        squares += w * yAt[0] * yAt[0];
        const double dev = yAt[0] - origin;
        devSum += w * dev;
        devSquares += w * dev * dev;
        weightSum += w;
        if (!kLean && modResGiven) residQuad += w * givenResidual * givenResidual;
        // The row's fixed columns are the design row (zlevrgx sets all p of
        // them); the others are cleared first, on the sparse path only the
        // entries the last row set.
        if (!kLean && sparseMme) {
          for (int32_t c : touched) rowAt[c] = 0.0;
          touched.clear();
        } else if (planned) {
          for (size_t k = 0; k < nSet; ++k) rowAt[plannedSet[k]] = 0.0;
          nSet = 0;
        } else {
          std::fill(rowAt + p, rowAt + order, 0.0);
        }
        if (kLean && bulk)
          std::copy(blockRow, blockRow + p, rowAt);
        else
          zlevrgx(reg, nullptr, nullptr, rowAt);
        const double* fixedCols = rowAt;
        // Within-subject checks: the first row of a subject is kept; a later
        // row marks the effects of the columns that differ from it, and fills
        // the kept row's zeros.
        if (const int k = anySubjectLists ? slotAt[r] : -1; k >= 0) {
          double* keptRow = keptRowsAt + static_cast<size_t>(k) * p;
          if (!seenAt[k]) {
            seenAt[k] = 1;
            ++seen;
            std::copy(fixedCols, fixedCols + p, keptRow);
          } else {
            for (int c = 0; c < p; ++c) {
              double& kept = keptRow[c];
              if (fixedCols[c] == kept) continue;
              varies[columnEffect[c]] = 1;
              if (kept == 0) kept = fixedCols[c];
            }
          }
        }
        if (!kLean && lsmeans)
          for (int c = 0; c < p; ++c) columnSums[static_cast<size_t>(c)] += fixedCols[c];
        // The cross-products take the columns about their centres (the
        // checks above read the values as given).
        if (centring) rml_centre_row(s, rowAt);
        if (!kLean && sparseMme)
          for (int c = 0; c < p; ++c)
            if (fixedCols[c] != 0) touched.push_back(c);
        rowAt[p + q] = yAt[0];
        if (planned) {
          const LevCurrent* keptRow = keptAll + static_cast<size_t>(r) * keptPerObs;
          for (const PlanEffect* pp = planBegin; pp != planEnd; ++pp) {
            const PlanEffect& pe = *pp;
            if (pe.groupLevel != nullptr && pe.groupLevel[r] != pe.group) continue;
            const LevCurrent cur = pe.kept < 0 ? LevCurrent{1.0, 0} : keptRow[pe.kept];
            if (cur.combo < 0 || cur.combo >= pe.columns) continue;
            const int c =
                pe.column + (pe.subjectLevel != nullptr ? pe.dimension * pe.subjectLevel[r] : 0) + cur.combo;
            rowAt[c] = zCentring ? rml_zcentre_value(s, pe.effect, cur.value) : cur.value;
            if (kLean || !sparseMme)
              plannedSet[nSet++] = c;
            else if (cur.value != 0)
              touched.push_back(c);
          }
          lastR = r;
        } else if (!kLean && q > 0) {
          // Random-effect columns by covariance block: a block applies when
          // the observation is in its group; its columns start at the block's
          // base plus its dimension times the subject's place.
          reg->model = s->randomModel;
          if (randomKept.on) {
            randomKept.restore(s->randomModel, r);
          } else {
            zlevrgd(reg, nullptr, nullptr, nullptr);
          }
          int base = p;
          for (int b = 0; b < s->blockCount; ++b) {
            const RmlCovBlock& blk = s->covBlocks[b];
            if (blk.rSide) continue;
            const int g = blk.groupEntry >= 0 ? random[1].level[blk.groupEntry][r] : 0;
            if (g == blk.group) {
              int offset = 0;
              if (blk.subjectEntry >= 0) {
                const int level = random[0].level[blk.subjectEntry][r];
                if (rankTable) {
                  const std::set<int>& levels = within[blk.subjectEntry][random[0].level[s->subjectEffectEntry][r]];
                  offset = blk.dimension * static_cast<int>(std::distance(levels.begin(), levels.find(level)));
                } else if (!bySubject) {
                  offset = blk.dimension * level;
                }
              }
              int col = base + offset;
              for (int e = 0; e < blk.effectCount; ++e) {
                const LevEffect& eff = s->randomModel->effects[blk.effects[e]];
                if ((s->randomModel->flags & kLevFullRank) == 0) {
                  // One column per level combination: the value goes to the
                  // observation's combination, the others stay 0.
                  const LevCurrent& cur = s->randomModel->current[blk.effects[e]];
                  if (cur.combo >= 0 && cur.combo < eff.n_columns) {
                    rowAt[col + cur.combo] = rml_zcentre_value(s, blk.effects[e], cur.value);
                    if (sparseMme && cur.value != 0) touched.push_back(col + cur.combo);
                  }
                  col += eff.n_columns;
                  continue;
                }
                vals.assign(static_cast<size_t>(std::max(1, eff.n_columns)), 0.0);
                zlevpar(reg, blk.effects[e], vals.data());
                std::copy(vals.begin(), vals.begin() + eff.n_columns, rowAt + col);
                if (sparseMme)
                  for (int c = 0; c < eff.n_columns; ++c)
                    if (vals[static_cast<size_t>(c)] != 0) touched.push_back(col + c);
                col += eff.n_columns;
              }
            }
            base += blk.columns;
          }
          reg->model = s->fixedModel;
        }
        if (!kLean && givenCross != nullptr) {
          // Z'Wm and m'Wm of the row's subject (the MODRES= quadratic form
          // m'V^-1m absorbs the random columns as y'V^-1y does).
          double* gc = givenCross + (bySubject ? outerLevel[r] : 0) * givenBlock;
          const double wm = w * givenResidual;
          for (int c = p; c < p + q; ++c)
            if (rowAt[c] != 0) gc[c - p] += wm * rowAt[c];
          gc[q] += wm * givenResidual;
          // The response's column of the sparse pattern meets every random
          // column that m meets.
          if (sparseMme && givenResidual != 0 && rowAt[p + q] == 0) touched.push_back(p + q);
        }
        if (logWeights && w != 1.0) logWeightSum += std::log(w);
        double* target = cross;
        if (bySubject && rawBlocks != nullptr) {
          // Every subject's block is in memory: the row goes to its own.
          at = outerLevel[r];
          target = rawBlocks + static_cast<long>(at) * packedSize;
        } else if (!kLean && bySubject) {
          // Only one subject's block is held: a change of subject writes it
          // back and reads the new subject's block (zeros on a first visit).
          const int subject = outerLevel[r];
          if (subject != at) {
            int rc = put_record(s->utRawFile, at, s->mmeCross, s->mmePackedSize);
            if (rc == 0) rc = get_record(s->utRawFile, subject, s->mmeCross, s->mmePackedSize);
            if (rc != 0) {
              reg->model = s->fixedModel;
              return file_failed(rc);
            }
            at = subject;
          }
        }
        if (!kLean && sparseMme) {
          if (rowAt[p + q] != 0) touched.push_back(p + q);
          sparseMme->add(rowAt, touched, w);
        } else if (w != 0.0) {
          addSquare(rowAt, order, w, target);
        }
        ++r;
      }
      s->nObsUsed = used;
      nSeen = seen;
      current = at;
      lastKept = lastR;
      responseSquares = squares;
      s->responseShift = shift;
      responseCentred = weightSum > 0 ? std::max(0.0, devSquares - devSum * devSum / weightSum) : 0.0;
      s->logWeightSum = logWeightSum;
      s->givenResidQuad = residQuad;
      return 0;
    };
    if (const int rc = lean ? pass(std::true_type{}, reg, n, p, q, planned, anySubjectLists, bySubject, logWeights, outerLevel)
                            : pass(std::false_type{}, reg, n, p, q, planned, anySubjectLists, bySubject, logWeights, outerLevel);
        rc != 0)
      return rc;
    // The random model's effects as the last observation's, as when they
    // were restored for every row.
    if (lastKept >= 0) randomKept.restore(s->randomModel, lastKept);
  }
  // Subjects seen; per effect the (subject, column) pairs with a non-zero
  // value, one fewer per subject for an effect that varies within subjects.
  s->nSubjectsSeen = anySubjectLists ? nSeen : 1;
  for (size_t k = 0; k < subjectSeen.size(); ++k) {
    if (!subjectSeen[k]) continue;
    const double* kept = keptRows.data() + k * static_cast<size_t>(p);
    for (int c = 0; c < p; ++c)
      if (kept[c] != 0) s->xEffectSubjectCounts[effectOfColumn[static_cast<size_t>(c)]] += 1;
  }
  for (int e = 0; e < nFixedEffects; ++e)
    if (s->xVariesInSubject[e]) s->xEffectSubjectCounts[e] -= s->nSubjectsSeen;
  const double meanSquare = s->nObsUsed > 0 ? responseSquares / s->nObsUsed : 1.0;
  s->responseMeanSquare = meanSquare;
  // The variance of the response about its mean: it scales as the data's
  // units do and does not change with a shift of the response, unlike its
  // mean square (the mean square when every response is the same).
  const double centred = s->nObsUsed > 0 ? responseCentred / s->nObsUsed : 0.0;
  s->varianceScale = centred > 0 ? centred : (meanSquare > 0 ? meanSquare : 1.0);
  s->sigma2Floor = s->pdTol * s->varianceScale;
  rml_zcentre_units(s);
  // LSMEANS: the mean over the used observations of each effect's columns' sum.
  if (s->lsmeansRequested && s->nObsUsed > 0)
    for (int c = 0; c < p; ++c)
      s->xEffectMeans[effectOfColumn[static_cast<size_t>(c)]] += columnSums[static_cast<size_t>(c)] / s->nObsUsed;
  for (int k = 0; k < nCont; ++k) {
    if (atWeight > 0) s->covariateMeans[k] /= atWeight;
    if (atWeightResp > 0) s->covariateMeansResp[k] /= atWeightResp;
  }

  // The group totals: the cross-products of the whole group, or the sums of
  // the subjects' X'X parts with, for the full equations, each subject's
  // random rows placed in its own block of columns.
  if (sparseMme) {
    sparseMme->finish(s);
  } else if (!bySubject) {
    std::copy(s->mmeCross, s->mmeCross + std::min(s->crossTotalLen, s->mmePackedSize), s->crossTotal);
    if (s->crossOnce) rml_data_sweep(s);
    if (s->rawBlocks != nullptr) std::copy(s->mmeCross, s->mmeCross + s->mmePackedSize, s->rawBlocks);
    if (rawFile)
      if (const int rc = put_record(s->utRawFile, 0, s->mmeCross, s->mmePackedSize); rc != 0) return file_failed(rc);
  } else {
    // The held block ends as the last subject's, as when it is moved through the file.
    if (s->rawBlocks != nullptr)
      std::copy(s->rawBlocks + static_cast<long>(current) * s->mmePackedSize,
                s->rawBlocks + static_cast<long>(current + 1) * s->mmePackedSize, s->mmeCross);
    else if (const int rc = put_record(s->utRawFile, current, s->mmeCross, s->mmePackedSize); rc != 0)
      return file_failed(rc);
    const bool full = s->crossTotalLen >= s->fullYRowStart && q > 0;
    std::vector<double> buffer(s->rawBlocks != nullptr ? 0 : static_cast<size_t>(s->mmePackedSize));
    for (int subject = 0; subject < s->nSubjects; ++subject) {
      const double* block = buffer.data();
      if (s->rawBlocks != nullptr)
        block = s->rawBlocks + static_cast<long>(subject) * s->mmePackedSize;
      else if (const int rc = get_record(s->utRawFile, subject, buffer.data(), s->mmePackedSize); rc != 0)
        return file_failed(rc);
      for (int k = 0; k < s->xPackedSize; ++k) s->crossTotal[k] += block[static_cast<size_t>(k)];
      if (!full) continue;
      for (int j = 0; j < q; ++j) {
        const long R = p + static_cast<long>(subject) * q + j;
        for (int c = 0; c < p; ++c) s->crossTotal[packed_index(R, c)] = block[static_cast<size_t>(packed_index(p + j, c))];
        for (int c = 0; c <= j; ++c)
          s->crossTotal[packed_index(R, p + static_cast<long>(subject) * q + c)] =
              block[static_cast<size_t>(packed_index(p + j, p + c))];
      }
    }
  }

  // ln |X'WX| from the group totals, or on the sparse path from the X block
  // of the sparse cross-products (the group totals stay empty there, and
  // without it the size of the objective the convergence test judges
  // against moved with a covariate's units).
  s->xCrossLogDet = 0;
  if (p > 0 && sparseMme && s->sparseCross != nullptr && s->sparseInputIndex != nullptr) {
    std::vector<double> xx(static_cast<size_t>(s->xPackedSize), 0.0), d(static_cast<size_t>(p)),
        work(static_cast<size_t>(p));
    const int32_t* ind = s->sparseInputIndex;
    for (int r = 0; r < p; ++r) {
      xx[static_cast<size_t>(packed_index(r, r))] = s->sparseCross[r];
      for (int32_t k = ind[r]; k < ind[r + 1]; ++k)
        if (ind[k] < p) xx[static_cast<size_t>(packed_index(r, ind[k]))] = s->sparseCross[k];
    }
    std::vector<char> status(static_cast<size_t>(p), '0');
    rmlswp(xx.data(), 0, p, p, status.data(), work.data(), d.data(), s->sweepTol, &s->xCrossLogDet, 1);
  } else if (p > 0 && s->crossTotal != nullptr && s->crossTotalLen >= s->xPackedSize) {
    std::vector<double> xx(s->crossTotal, s->crossTotal + s->xPackedSize), d(static_cast<size_t>(p)),
        work(static_cast<size_t>(p));
    std::vector<char> status(static_cast<size_t>(p), '0');
    rmlswp(xx.data(), 0, p, p, status.data(), work.data(), d.data(), s->sweepTol, &s->xCrossLogDet, 1);
  }

  // The "Dimensions" table.
  if (s->infoTable) {
    double value = 0;
    table_begin(s, "Dimensions", 10);
    text_column(s, "Descr", 12, s->labelBuffer, 25);
    double_column(s, "Value", 13, &value);
    table_open(s, "Zoru.Remla.Dimensions");
    dimensions_row(s, 80, s->profileMode <= 1 ? s->nCovParms : s->nCovParmsAll, &value);
    dimensions_row(s, 81, s->nFixedCols, &value);
    const bool perSubject = (s->modelKind == 1 && s->randomSubjects->count > 0) || s->perSubjectMme;
    dimensions_row(s, perSubject ? 82 : 83, s->nRandomCols, &value);
    dimensions_row(s, 84, s->nSubjects, &value);
    dimensions_row(s, 85, s->maxSubjectObs, &value);
    dimensions_row(s, 86, s->nObsUsed, &value);
    dimensions_row(s, 87, n - s->nObsUsed, &value);
    dimensions_row(s, 88, n, &value);
    table_close(s);
  }
  if (s->logNote) xpmlog(337, 34);
  if (s->nObsUsed == 0) {
    xpmlog(337, 31);
    return 2;
  }
  if (n - s->nObsUsed == 1) xpmlog(337, 32);
  if (n - s->nObsUsed > 1) xpmlog(337, 33, n - s->nObsUsed);
  return 0;
}
