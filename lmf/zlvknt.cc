// The data pass: classifies every observation of the BY group by a record
// type, collects the distinct levels of each level set in a balanced tree
// (one node per level, from a pool freed after the pass), numbers the
// ABSORB groups and writes the analysis records; afterwards it groups the
// dependents into missing-value patterns, settles the level order and
// writes one level record per level so that the design builder can tell
// which levels are active in a pattern.
#include "lmf/zlvknt.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "frame/grpcols.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "frame/utilfile.h"
#include "lmf/zgmacc.h"
#include "lmf/zgminit.h"

namespace {

// A level node; the key (formatted text or member level indices, stored
// big-endian so that byte order is numeric order) and the dependent bit
// set follow the head.
struct LevelNode {
  LevelNode* left;      // tree link; the next node once listed
  LevelNode* right;     // tree link
  int16_t balance;      // tree balance
  uint16_t levelIndex;  // index in order of first appearance
  uint32_t count;       // frequency count
  uint8_t raw[16];      // smallest raw value of the level
};
constexpr int kKeyOffset = static_cast<int>(sizeof(LevelNode));

// Level nodes by a 64-bit key: open addressing, at most half the slots
// full, up to kMost keys (2 MB of slots; the tree alone serves the keys
// after them: a level set of more than 32767 levels stops the analysis
// anyway, but many distinct values may format to few levels).
class KnownKeys {
 public:
  LevelNode* Find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Slot(key, mask_);; i = (i + 1) & mask_) {
      if (slots_[i].node == nullptr) return nullptr;
      if (slots_[i].key == key) return slots_[i].node;
    }
  }
  // Enters a key that Find does not know.
  void Add(uint64_t key, LevelNode* node) {
    if (used_ >= kMost) return;
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<Entry> old(std::max<size_t>(64, 2 * slots_.size()));
      old.swap(slots_);
      mask_ = slots_.size() - 1;
      for (const Entry& e : old)
        if (e.node != nullptr) Put(e);
    }
    Put(Entry{key, node});
    ++used_;
  }

 private:
  struct Entry {
    uint64_t key;
    LevelNode* node;
  };
  static constexpr size_t kMost = size_t{1} << 16;
  // Every bit of the key reaches the slot: CLASS values are often small
  // whole numbers, whose low bits are all zero.
  static size_t Slot(uint64_t key, size_t mask) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return static_cast<size_t>(key) & mask;
  }
  void Put(const Entry& e) {
    size_t i = Slot(e.key, mask_);
    while (slots_[i].node != nullptr) i = (i + 1) & mask_;
    slots_[i] = e;
  }
  std::vector<Entry> slots_;
  size_t mask_ = 0, used_ = 0;
};

struct PassState {
  GmDesign* d = nullptr;
  HostMemHandler* pool = nullptr;
  int words = 0;                          // 16-bit words of a bit set
  std::vector<const ParsedEffect*> setEffect;  // effect of each level set (null for CLASS sets)
  std::vector<int> keyBytes;              // key bytes per level set
  std::vector<void*> roots;               // tree roots per level set
  std::vector<LevelNode*> spare;          // per level set, a node the tree did not take
  std::vector<uint8_t> pair;              // pair flags, n x n
  std::vector<uint8_t> obsBits;           // bit set of the current observation
  std::vector<uint8_t> allBits;           // the bit set with every dependent present
  bool obsAll = false;                    // obsBits is allBits
  std::vector<uint8_t> raw, fmt;          // 16 bytes per ABSORB then CLASS variable
  std::vector<uint8_t> numeric;           // per ABSORB then CLASS variable: 1 numeric
  std::vector<uint8_t> prevAbsorb;        // remembered formatted ABSORB values
  std::vector<uint8_t> prevAbsorbRaw;     // and their raw values (a double or the text)
  bool absorbSeen = false;
  bool orderNoted = false;
  int badFreq = 0;                        // FREQ values present but below 1 or too large
  void* classList = nullptr;
  // The level node of a key seen before, per level set: a numeric CLASS
  // variable's value by its bits (its formatted text, the tree's key, is a
  // function of them), a combination's member level indices packed into 64
  // bits. A known value then finds its level without being formatted and
  // searched for in the tree.
  std::vector<KnownKeys> known;
  std::vector<uint8_t> indexed;           // per level set: 1 when `known` serves it
  // The formatted CLASS values in s.fmt are the current observation's; a
  // pass over the columns fetches them only for a value not known.
  bool fmtCurrent = true;
  bool detached = false;                  // the pass runs over the columns, the host's cursor behind
  int32_t row = 0;                        // the observation of the group (detached)
  int32_t hostRow = 0;                    // observations the host's cursor has passed (detached)
  void* dataSet = nullptr;
};

uint8_t* node_key(LevelNode* n) { return reinterpret_cast<uint8_t*>(n) + kKeyOffset; }
uint8_t* node_bits(PassState& s, int set, LevelNode* n) { return node_key(n) + s.keyBytes[set]; }

bool all_blank(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

[[noreturn]] void write_failed() {
  xpmlog(172, 16);
  xexit(120, 311);
}

// The analysis records of the pass, written to the file in blocks (the
// same bytes as one write each).
class RecordWriter {
 public:
  explicit RecordWriter(GmDesign* d) : d_(d) {}
  void Add() {
    const size_t length = d_->recordLength;
    if (held_ + length > kGmBlockBytes) Flush();
    if (block_.size() < held_ + length) block_.resize(std::max(kGmBlockBytes, held_ + length));
    zgmcopy(block_.data() + held_, d_->recordBuffer, length);
    held_ += length;
    ++records_;
  }
  void Flush() {
    if (held_ > 0 && static_cast<int>(xcwrite(d_->utilFile, block_.data(), static_cast<int>(held_))) < 0) write_failed();
    held_ = 0;
  }
  int64_t Records() const { return records_; }

 private:
  GmDesign* d_;
  std::vector<uint8_t> block_;
  size_t held_ = 0;
  int64_t records_ = 0;
};

void open_file(GmDesign* d) {
  if (d->utilFile == nullptr) {
    UtilFileOpenBlock ob{};
    std::memcpy(ob.library, "WORK    ", 8);
    std::memcpy(ob.member, "UT1     ", 8);
    std::memcpy(ob.kind, "UTILITY ", 8);
    ob.flags = 0x04000008u;
    void* h = nullptr;
    if (static_cast<uint32_t>(xcopen(&h, &ob)) != kUtilOpened || h == nullptr) {
      xpmlog(172, 2);
      xexit(1020, 310);
    }
    d->utilFile = h;
  } else if (xcpoint(d->utilFile, 0) < 0) {
    xpmlog(172, 2);
    xexit(1020, 310);
  }
}

// The read list's numbers taken from the BY group's columns in place (the
// values xyvget would copy, without its per-variable work), when the host
// can give every one of them.
class GroupColumns {
 public:
  explicit GroupColumns(GmDesign* d) {
    auto bind = [&](int var, double* dest) {
      const double* col = nullptr;
      int32_t start = -1;
      const int n = var > 0 ? xybycolp(d->dataSet, var, &col, &start) : -1;
      if (n < 0 || (!values_.columns.empty() && (start != start_ || n != count_))) return false;
      start_ = start;
      count_ = n;
      values_.columns.push_back(col);
      values_.slots.push_back(dest);
      return true;
    };
    bool ok = true;
    for (int j = 0; j < d->yCount && ok; ++j) ok = bind(d->yVarNums[j], d->yValues + j);
    for (int j = 0; j < d->contCount && ok; ++j) ok = bind(d->contVarNums[j], d->contValues + j);
    if (d->freqCount > 0 && ok) ok = bind(d->freqVarNum[0], d->freqValue);
    if (d->weightCount > 0 && ok) ok = bind(d->weightVarNum[0], d->weightValue);
    if (!ok) values_.columns.clear();
    values_.settle();
  }
  bool Bound() const { return !values_.columns.empty(); }
  int32_t Start() const { return start_; }
  int32_t Count() const { return count_; }
  // The pass's records for the later passes (zgmrecs); without values
  // when inPlace.
  void Tell(const GmDesign* d, int64_t records, bool inPlace) const {
    zgmrecs(d, records, inPlace ? static_cast<int>(values_.columns.size()) : 0, values_.columns.data(),
            values_.slots.data(), count_);
  }
  // The values of the group's observation row into the record buffer.
  void GetRow(int32_t row) const { values_.get(row); }
  // The values of the observation at 1-based position into the record
  // buffer; false when the columns do not hold it.
  bool Get(int32_t position) const {
    const int64_t row = static_cast<int64_t>(position) - 1 - start_;
    if (values_.columns.empty() || row < 0 || row >= count_) return false;
    GetRow(static_cast<int32_t>(row));
    return true;
  }

 private:
  GmColumnSlots values_;
  int32_t start_ = -1, count_ = 0;
};

bool pair_set(const PassState& s, int i, int j) { return s.pair[static_cast<size_t>(i) * s.d->yCount + j] != 0; }
void clear_pair(PassState& s, int i, int j) {
  s.pair[static_cast<size_t>(i) * s.d->yCount + j] = 0;
  s.pair[static_cast<size_t>(j) * s.d->yCount + i] = 0;
}

// Record type and frequency of the current observation.
int record_type(PassState& s, uint32_t* freq) {
  GmDesign* d = s.d;
  int r = 1;
  *freq = 1;
  if (d->freqCount > 0) {
    const double f = *d->freqValue;
    if (qor_is_missing(f) || f < 1.0 || f > 2147483647.0) {
      if (!qor_is_missing(f)) ++s.badFreq;
      *freq = 0;
      r = 0;
    } else {
      *freq = static_cast<uint32_t>(f);
    }
  }
  if (d->weightCount > 0) {
    const double w = *d->weightValue;
    if (qor_is_missing(w) || w <= 0.0) r = 0;
  }
  const int nAbsClass = d->absorbCount + d->classCount;
  for (int v = 0; v < nAbsClass; ++v) {
    const uint8_t* raw = s.raw.data() + 16 * v;
    if (s.numeric[static_cast<size_t>(v)]) {
      double x;
      std::memcpy(&x, raw, 8);
      if (qor_is_missing(x)) r = -1;
    } else if (all_blank(raw, 16)) {
      r = -1;
    }
  }
  if (zgmmiss(d->contValues, d->contCount)) r = -1;

  int present = 0;
  for (int j = 0; j < d->yCount; ++j) {
    d->yPattern[j] = qor_is_missing(d->yValues[j]) ? 0 : 1;
    present += d->yPattern[j];
  }
  if (r >= 0) {
    if (present == 0) {
      r = 0;
    } else if (d->allYRequired && present < d->yCount) {
      for (int j = 0; j < d->yCount; ++j) d->yPattern[j] = 0;
      r = 0;
    } else if (present < d->yCount && r != 0) {
      r = 2;
      for (int i = 0; i < d->yCount; ++i)
        for (int j = 0; j < i; ++j)
          if (d->yPattern[i] != d->yPattern[j]) clear_pair(s, i, j);
    }
  }
  return r;
}

// The formatted CLASS values of the current observation into s.fmt (a
// pass over the columns brings the host's cursor to it first).
void fetch_formatted(PassState& s) {
  if (s.fmtCurrent) return;
  if (s.detached) {
    qor_advance_group(s.dataSet, s.row + 1 - s.hostRow);
    s.hostRow = s.row + 1;
  }
  xyvget(s.classList, 0);
  s.fmtCurrent = true;
}

// The key of level set `set` for the table of known keys.
uint64_t known_key(const PassState& s, int set) {
  const GmDesign* d = s.d;
  if (set < d->classCount) {
    uint64_t bits;
    std::memcpy(&bits, s.raw.data() + 16 * (d->absorbCount + set), 8);
    return bits;
  }
  const ParsedEffect* e = s.setEffect[static_cast<size_t>(set)];
  const int k = e->crossed_count + e->nested_count;
  uint64_t key = 0;
  for (int i = 0; i < k; ++i) key = key << 16 | d->levelIndex[e->var_list[e->cont_count + i]];
  return key;
}

// A level seen again: its count, smallest raw value and dependent bits.
void count_again(PassState& s, int set, LevelNode* found, const uint8_t* raw, int r, uint32_t f) {
  GmDesign* d = s.d;
  const int bitBytes = 2 * s.words;
  uint8_t* bits = node_bits(s, set, found);
  found->count += f;
  if (raw) {
    const int type = d->classVars[set].varType;
    bool smaller;
    if (type == 1) {
      double a, b;
      std::memcpy(&a, raw, 8);
      std::memcpy(&b, found->raw, 8);
      smaller = a < b;
    } else {
      smaller = std::memcmp(raw, found->raw, 16) < 0;
    }
    if (smaller) std::memcpy(found->raw, raw, 16);
  }
  for (int b = 0; b < bitBytes; ++b) bits[b] = r == 1 ? 0xFF : static_cast<uint8_t>(bits[b] | s.obsBits[b]);
}

void count_levels(PassState& s, int r, uint32_t f) {
  GmDesign* d = s.d;
  const int bitBytes = 2 * s.words;
  if (d->classCount == 0) return;
  // The observation's dependent bits; those of an observation with every
  // dependent present are kept.
  if (r == 1) {
    if (s.allBits.empty()) {
      s.allBits.assign(s.obsBits.size(), 0);
      for (int j = 0; j < d->yCount; ++j) s.allBits[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(0x80 >> (j % 8));
    }
    if (!s.obsAll) s.obsBits = s.allBits;
    s.obsAll = true;
  } else {
    std::fill(s.obsBits.begin(), s.obsBits.end(), 0);
    for (int j = 0; j < d->yCount; ++j)
      if (d->yPattern[j]) s.obsBits[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(0x80 >> (j % 8));
    s.obsAll = false;
  }
  for (int set = 0; set < d->levelSetCount; ++set) {
    const bool isClass = set < d->classCount;
    const uint8_t* raw = isClass ? s.raw.data() + 16 * (d->absorbCount + set) : nullptr;
    const bool indexed = s.indexed[static_cast<size_t>(set)] != 0;
    const uint64_t key = indexed ? known_key(s, set) : 0;
    if (indexed) {
      if (LevelNode* found = s.known[static_cast<size_t>(set)].Find(key); found != nullptr) {
        count_again(s, set, found, raw, r, f);
        d->levelIndex[set] = found->levelIndex;
        continue;
      }
    }
    const int kb = s.keyBytes[set];
    const size_t size = sizeof(LevelNode) + kb + bitBytes;
    // The key goes into a node before the search; a node the tree does not
    // take (the level is known) serves the next observation's search.
    LevelNode* node = s.spare[static_cast<size_t>(set)];
    s.spare[static_cast<size_t>(set)] = nullptr;
    if (node != nullptr)
      std::memset(static_cast<void*>(node), 0, size);
    else
      node = static_cast<LevelNode*>(vmalcp_handler(s.pool, size, 0x1006));
    if (node == nullptr) {
      xmemmsg(xmemdef());
      xexit(1016, 0);
    }
    if (isClass) {
      fetch_formatted(s);
      std::memcpy(node_key(node), s.fmt.data() + 16 * (d->absorbCount + set), 16);
    } else {
      const ParsedEffect* e = s.setEffect[set];
      const int k = e->crossed_count + e->nested_count;
      for (int i = 0; i < k; ++i) {
        const uint16_t li = d->levelIndex[e->var_list[e->cont_count + i]];
        node_key(node)[2 * i] = static_cast<uint8_t>(li >> 8);
        node_key(node)[2 * i + 1] = static_cast<uint8_t>(li & 0xFF);
      }
    }
    auto* found = static_cast<LevelNode*>(ztrebld(&s.roots[set], node, kb, kKeyOffset));
    if (found == nullptr) {
      xebug("ztrebld failed");
      xexit(9999, 311);
    }
    uint8_t* bits = node_bits(s, set, found);
    if (found == node) {
      found->count = f;
      found->levelIndex = static_cast<uint16_t>(std::min<uint32_t>(d->levelCounts[set], 65534));
      ++d->levelCounts[set];
      if (raw) std::memcpy(found->raw, raw, 16);
      std::memcpy(bits, s.obsBits.data(), static_cast<size_t>(bitBytes));
    } else {
      s.spare[static_cast<size_t>(set)] = node;
      count_again(s, set, found, raw, r, f);
    }
    if (indexed) s.known[static_cast<size_t>(set)].Add(key, found);
    d->levelIndex[set] = found->levelIndex;
  }
}

void count_absorb(PassState& s) {
  GmDesign* d = s.d;
  if (d->absorbCount == 0) return;
  const size_t bytes = 16 * static_cast<size_t>(d->absorbCount);
  if (!s.absorbSeen) {
    std::memcpy(s.prevAbsorb.data(), s.fmt.data(), bytes);
    std::memcpy(s.prevAbsorbRaw.data(), s.raw.data(), bytes);
    s.absorbSeen = true;
    return;
  }
  for (int k = 0; k < d->absorbCount; ++k) {
    const uint8_t* now = s.fmt.data() + 16 * k;
    uint8_t* old = s.prevAbsorb.data() + 16 * k;
    // A group is its formatted value; whether the groups come in order is
    // judged as the data were sorted: a number by its value (9 before 10),
    // missing values first, a character value by its text.
    if (std::memcmp(now, old, 16) == 0) continue;
    const uint8_t* rawNow = s.raw.data() + 16 * k;
    const uint8_t* rawOld = s.prevAbsorbRaw.data() + 16 * k;
    int c = 0;
    if (s.numeric[static_cast<size_t>(k)]) {
      double x, y;
      std::memcpy(&x, rawNow, 8);
      std::memcpy(&y, rawOld, 8);
      const bool mx = qor_is_missing(x), my = qor_is_missing(y);
      if (mx && my) c = std::memcmp(now, old, 16);
      else if (mx || my) c = mx ? -1 : 1;
      else c = x < y ? -1 : x > y ? 1 : 0;
    } else {
      c = std::memcmp(rawNow, rawOld, 16);
    }
    if (c < 0 && !s.orderNoted) {
      xpmlog(172, 64);
      s.orderNoted = true;
    }
    for (int j = k; j < d->absorbCount; ++j) {
      ++d->absorbLevel[j];
      std::memcpy(s.prevAbsorb.data() + 16 * j, s.fmt.data() + 16 * j, 16);
      std::memcpy(s.prevAbsorbRaw.data() + 16 * j, s.raw.data() + 16 * j, 16);
    }
    break;
  }
}

int figure_pass_info(PassState& s) {
  GmDesign* d = s.d;
  const int n = d->yCount;
  for (int j = 0; j < n; ++j) {
    d->yPattern[j] = 0;
    if (d->yUsedCount[j] == 0)
      for (int i = 0; i < n; ++i) clear_pair(s, i, j);
  }
  int p = 0;
  for (int i = 0; i < n; ++i) {
    if (!pair_set(s, i, i)) continue;
    ++p;
    std::vector<int> members;
    for (int j = i; j < n; ++j)
      if (pair_set(s, i, j)) members.push_back(j);
    for (int j : members) {
      d->yPattern[j] = static_cast<uint16_t>(p);
      for (int t = 0; t < n; ++t) clear_pair(s, t, j);
    }
  }
  return p;
}

// Level list of a CLASS variable in the order asked for.
std::vector<LevelNode*> ordered_levels(PassState& s, int set, LevelNode* head) {
  GmDesign* d = s.d;
  std::vector<LevelNode*> list;
  for (LevelNode* n = head; n != nullptr; n = n->left) list.push_back(n);
  if (set >= d->classCount) return list;
  const ClassVarInfo& cv = d->classVars[set];
  int order = d->levelOrder;
  // An unformatted numeric variable is ordered by value even under the
  // formatted order; the log says so when that differs from the text order.
  const bool byValue = order == kOrderFormatted && cv.varType == 1 && !cv.hasFormat;
  if (byValue) order = kOrderInternal;
  auto rawLess = [&](const LevelNode* a, const LevelNode* b) {
    if (cv.varType == 1) {
      double x, y;
      std::memcpy(&x, a->raw, 8);
      std::memcpy(&y, b->raw, 8);
      return x < y;
    }
    return std::memcmp(a->raw, b->raw, 16) < 0;
  };
  switch (order) {
    case kOrderFreq:
      std::stable_sort(list.begin(), list.end(), [&](const LevelNode* a, const LevelNode* b) {
        if (a->count != b->count) return a->count > b->count;
        return rawLess(a, b);
      });
      break;
    case kOrderData:
      std::stable_sort(list.begin(), list.end(),
                       [](const LevelNode* a, const LevelNode* b) { return a->levelIndex < b->levelIndex; });
      break;
    case kOrderInternal:
      std::stable_sort(list.begin(), list.end(), rawLess);
      break;
    default:
      break;
  }
  if (byValue) {
    bool changed = false;
    LevelNode* n = head;
    for (size_t i = 0; i < list.size() && !changed; ++i, n = n->left) changed = list[i] != n;
    if (changed)
      xpslog("%3zThe order of the levels of the classification variable %.*s has changed from that of "
             "releases 7.01 and earlier.",
             static_cast<int>(cv.nameLength), cv.nameText);
  }
  return list;
}

// Left-justifies the level texts of a CLASS variable, keeping distinct
// levels distinct: when two would coincide, only the leading blanks common
// to all its levels are removed. Returns the longest text length.
int justify_texts(const std::vector<LevelNode*>& list) {
  auto text = [](LevelNode* n) { return reinterpret_cast<char*>(node_key(n)); };
  std::vector<std::string> justified;
  int common = 16;
  for (LevelNode* n : list) {
    std::string t(text(n), 16);
    int lead = 0;
    while (lead < 16 && t[static_cast<size_t>(lead)] == ' ') ++lead;
    if (lead < 16) common = std::min(common, lead);
    std::string j = t.substr(static_cast<size_t>(lead));
    j.resize(16, ' ');
    justified.push_back(j);
  }
  std::vector<std::string> sorted = justified;
  std::sort(sorted.begin(), sorted.end());
  const bool collide = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  int longest = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char* t = text(list[i]);
    if (collide) {
      if (common > 0 && common < 16) {
        std::memmove(t, t + common, static_cast<size_t>(16 - common));
        std::memset(t + 16 - common, ' ', static_cast<size_t>(common));
      }
    } else {
      std::memcpy(t, justified[i].data(), 16);
    }
    int len = 16;
    while (len > 1 && (t[len - 1] == ' ' || t[len - 1] == '\0')) --len;
    longest = std::max(longest, len);
  }
  return longest;
}

void write_level_records(PassState& s, std::vector<std::vector<LevelNode*>>& lists) {
  GmDesign* d = s.d;
  const int bitBytes = 2 * s.words;
  std::vector<uint8_t> rec;
  for (int set = 0; set < d->levelSetCount; ++set) {
    xcnoted(d->utilFile, &d->levelPositions[set]);
    const bool isClass = set < d->classCount;
    for (LevelNode* n : lists[static_cast<size_t>(set)]) {
      rec.clear();
      if (isClass) {
        rec.insert(rec.end(), n->raw, n->raw + 16);
        rec.push_back(static_cast<uint8_t>(n->levelIndex & 0xFF));
        rec.push_back(static_cast<uint8_t>(n->levelIndex >> 8));
        rec.insert(rec.end(), node_key(n), node_key(n) + 16);
      } else {
        rec.push_back(static_cast<uint8_t>(n->levelIndex & 0xFF));
        rec.push_back(static_cast<uint8_t>(n->levelIndex >> 8));
        const int k = s.keyBytes[set] / 2;
        for (int i = 0; i < k; ++i) {  // member indices, little-endian on file
          rec.push_back(node_key(n)[2 * i + 1]);
          rec.push_back(node_key(n)[2 * i]);
        }
      }
      const uint8_t* bits = node_bits(s, set, n);
      rec.insert(rec.end(), bits, bits + bitBytes);
      if (xcwrite(d->utilFile, rec.data(), static_cast<int>(rec.size())) < 0) write_failed();
    }
  }
}

OtbArgument text_arg(uint16_t key, const char* text) {
  return otb_string(key, text, static_cast<int>(std::strlen(text)));
}
OtbArgument handle_arg(uint16_t key, void* handle) { return otb_address(key, kOtbHandle, handle); }
OtbArgument out_arg() { return otb_address(144, kOtbObject, nullptr); }

// Makes a data table of that name and label on the manager.
void* make_table(void* mgr, const char* name, int labelMessage) {
  OtbArgument mk[] = {text_arg(143, "otb"), text_arg(146, "data"), out_arg(), otb_int(148, -1),
                      handle_arg(138, otbtxt(name, -1)), handle_arg(296, otbmsg(172, labelMessage))};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  return mk[2].value.address;
}

// Ends the columns, opens the table with its template, emits the rows the
// callback fills and closes it.
template <typename EachRow>
void emit_table(void* mgr, void* table, const char* templ, int rows, EachRow fill) {
  qor_otb_call(table, kOtbEndColumns, 0, nullptr);
  OtbArgument open[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                        handle_arg(339, otbtxt(templ, -1))};
  qor_otb_call(mgr, kOtbOpen, 3, open);
  for (int r = 0; r < rows; ++r) {
    fill(r);
    qor_otb_call(table, kOtbRow, 0, nullptr);
  }
  qor_otb_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument close[] = {otb_address(0, kOtbObject, open[0].value.address)};
  qor_otb_call(mgr, kOtbClose, 1, close);
}

// ClassLevels, NObs and DependentInfo (or the note on unused observations).
void data_pass_output(PassState& s, void* mgr, const std::vector<std::vector<LevelNode*>>& lists) {
  GmDesign* d = s.d;
  if (d->classCount > 0) {
    int nameWidth = 8, valuesWidth = 1;
    for (int i = 0; i < d->classCount; ++i) {
      nameWidth = std::max<int>(nameWidth, d->classVars[i].nameLength);
      int w = 0;
      for (LevelNode* n : lists[static_cast<size_t>(i)]) {
        int len = 16;
        const char* t = reinterpret_cast<const char*>(node_key(n));
        while (len > 1 && (t[len - 1] == ' ' || t[len - 1] == '\0')) --len;
        w += len + 1;
      }
      valuesWidth = std::max(valuesWidth, w);
    }
    std::vector<char> name(static_cast<size_t>(nameWidth), ' '), values(static_cast<size_t>(valuesWidth), ' ');
    int32_t levels = 0;
    void* table = make_table(mgr, "ClassLevels", 381);
    OtbArgument vars[] = {handle_arg(311, otbtxt("vwidth", -1)), otb_int(287, std::min(valuesWidth, 255))};
    qor_otb_call(table, kOtbTemplateVars, 2, vars);
    OtbArgument c1[] = {otb_int(103, kOtbString), handle_arg(138, otbtxt("Class", -1)),
                        otb_address(285, kOtbCell, name.data()), otb_int(289, nameWidth)};
    OtbArgument c2[] = {otb_int(103, kOtbInt), handle_arg(138, otbtxt("Levels", -1)), otb_address(285, kOtbCell, &levels)};
    OtbArgument c3[] = {otb_int(103, kOtbCharRef), handle_arg(138, otbtxt("Values", -1)),
                        otb_address(285, kOtbCell, values.data()), otb_int(289, valuesWidth)};
    qor_otb_call(table, kOtbColumn, 4, c1);
    qor_otb_call(table, kOtbColumn, 3, c2);
    qor_otb_call(table, kOtbColumn, 4, c3);
    emit_table(mgr, table, "ZORU.LMF.ClassLevels", d->classCount, [&](int i) {
      const ClassVarInfo& cv = d->classVars[i];
      std::fill(name.begin(), name.end(), ' ');
      std::memcpy(name.data(), cv.nameText, std::min<size_t>(cv.nameLength, name.size()));
      levels = static_cast<int32_t>(d->levelCounts[i]);
      std::fill(values.begin(), values.end(), ' ');
      size_t at = 0;
      for (LevelNode* n : lists[static_cast<size_t>(i)]) {
        int len = 16;
        const char* t = reinterpret_cast<const char*>(node_key(n));
        while (len > 1 && (t[len - 1] == ' ' || t[len - 1] == '\0')) --len;
        std::memcpy(values.data() + at, t, static_cast<size_t>(len));
        at += static_cast<size_t>(len) + 1;
      }
    });
  }

  OtbArgument mkf[] = {text_arg(143, "otb"), text_arg(146, "factoid"), out_arg(),
                       handle_arg(339, otbtxt("Zoru.LMF.NObs", -1)), otb_int(148, -1),
                       handle_arg(138, otbtxt("NObs", -1)), handle_arg(296, otbmsg(172, 382))};
  qor_otb_call(mgr, kOtbCreate, 7, mkf);
  void* factoid = mkf[2].value.address;
  OtbArgument entry[] = {handle_arg(296, otbmsg(172, d->hasByVars ? 116 : 20)),
                         otb_int(287, static_cast<int32_t>(d->passObsCount))};
  qor_otb_call(factoid, kOtbAddFactoid, 2, entry);
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);

  bool unusable = false;
  for (int j = 0; j < d->yCount; ++j) unusable |= d->yPattern[j] == 0;
  if (d->patternCount > 1 || unusable) {
    int width = 1;
    for (int p = unusable ? 0 : 1; p <= d->patternCount; ++p) {
      int w = 0;
      for (int j = 0; j < d->yCount; ++j)
        if (d->yPattern[j] == p) w += d->yEffects[j]->name_length + 1;
      width = std::max(width, w);
    }
    int32_t group = 0, obs = 0;
    std::vector<char> names(static_cast<size_t>(width), ' ');
    void* table = make_table(mgr, "DependentInfo", 383);
    OtbArgument c1[] = {otb_int(103, kOtbInt), handle_arg(138, otbtxt("Group", -1)), otb_address(285, kOtbCell, &group)};
    OtbArgument c2[] = {otb_int(103, kOtbInt), handle_arg(138, otbtxt("Obs", -1)), otb_address(285, kOtbCell, &obs)};
    OtbArgument c3[] = {otb_int(103, kOtbString), handle_arg(138, otbtxt("DependentVariables", -1)),
                        otb_address(285, kOtbCell, names.data()), otb_int(289, width)};
    qor_otb_call(table, kOtbColumn, 3, c1);
    qor_otb_call(table, kOtbColumn, 3, c2);
    qor_otb_call(table, kOtbColumn, 4, c3);
    const int from = unusable ? 0 : 1;
    emit_table(mgr, table, "ZORU.LMF.DependentInfo", d->patternCount - from + 1, [&](int r) {
      group = r + from;
      obs = 0;
      std::fill(names.begin(), names.end(), ' ');
      size_t at = 0;
      bool firstDep = true;
      for (int j = 0; j < d->yCount; ++j) {
        if (d->yPattern[j] != group) continue;
        if (firstDep) obs = static_cast<int32_t>(d->yUsedCount[j]);
        firstDep = false;
        const ParsedEffect* e = d->yEffects[j];
        std::memcpy(names.data() + at, e->name_text, static_cast<size_t>(e->name_length));
        at += static_cast<size_t>(e->name_length) + 1;
      }
    });
    OtbArgument note[] = {handle_arg(577, otbmsg(257, 13)), otb_char(273, 'l')};
    qor_otb_call(mgr, kOtbNote, 2, note);
  } else if (d->yUsedCount[0] < static_cast<uint32_t>(d->passObsCount)) {
    const int number = d->allYRequired ? 9 : d->yCount == 1 ? 21 : 10;
    const int set = number == 21 ? 172 : 257;
    OtbArgument note[] = {handle_arg(577, otbmsgs(set, number, static_cast<int>(d->yUsedCount[0]))),
                          otb_char(273, 'l')};
    qor_otb_call(mgr, kOtbNote, 2, note);
  }
}

}  // namespace

int wzstjus(char* text, int n, int mode) {
  if (n <= 0) return 0;
  int lead = 0;
  while (lead < n && text[lead] == ' ') ++lead;
  int end = n;
  while (end > lead && text[end - 1] == ' ') --end;
  const int len = end - lead;
  if (mode == 'R') {
    std::memmove(text + n - len, text + lead, static_cast<size_t>(len));
    std::memset(text, ' ', static_cast<size_t>(n - len));
  } else {
    std::memmove(text, text + lead, static_cast<size_t>(len));
    std::memset(text + len, ' ', static_cast<size_t>(n - len));
  }
  return len;
}

int zlvknt(GmDesign* design, void* otbManager) {
  GmDesign* d = design;
  PassState s;
  s.d = d;
  s.words = d->trackYPatterns ? zlvnyhw(d) : 0;
  open_file(d);
  s.pool = xmpoolc(0, 1024, 4096);
  if (s.pool == nullptr) {
    xmemmsg(xmemdef());
    xexit(1016, 0);
  }
  s.setEffect.assign(static_cast<size_t>(d->levelSetCount), nullptr);
  s.keyBytes.assign(static_cast<size_t>(d->levelSetCount), 16);
  for (ParsedEffect* e = d->effectList; e != nullptr; e = e->next) {
    const auto* ed = static_cast<const EffectDesign*>(e->design_state);
    if (ed == nullptr || ed->levelSet == 65535 || ed->levelSet < d->classCount) continue;
    if (s.setEffect[ed->levelSet] == nullptr) {
      s.setEffect[ed->levelSet] = e;
      s.keyBytes[ed->levelSet] = 2 * (e->crossed_count + e->nested_count);
    }
  }
  s.roots.assign(static_cast<size_t>(d->levelSetCount), nullptr);
  s.spare.assign(static_cast<size_t>(d->levelSetCount), nullptr);
  s.pair.assign(static_cast<size_t>(d->yCount) * d->yCount, 1);
  s.obsBits.assign(static_cast<size_t>(2 * s.words + 2), 0);
  const int nAbsClass = d->absorbCount + d->classCount;
  s.raw.assign(16 * static_cast<size_t>(nAbsClass) + 16, ' ');
  s.numeric.assign(static_cast<size_t>(nAbsClass), 0);
  for (int v = 0; v < nAbsClass; ++v)
    s.numeric[static_cast<size_t>(v)] =
        (v < d->absorbCount ? static_cast<int>(d->absorbVars[v].varType) : d->classVars[v - d->absorbCount].varType) == 1;
  s.fmt.assign(16 * static_cast<size_t>(nAbsClass) + 16, ' ');
  s.prevAbsorb.assign(16 * static_cast<size_t>(d->absorbCount) + 16, ' ');
  s.prevAbsorbRaw.assign(16 * static_cast<size_t>(d->absorbCount) + 16, ' ');
  for (int i = 0; i < d->levelSetCount; ++i) d->levelCounts[i] = 0;
  for (int j = 0; j < d->yCount; ++j) d->yUsedCount[j] = 0;
  for (int k = 0; k < d->absorbCount; ++k) d->absorbLevel[k] = 0;
  *d->freqValue = 1.0;
  *d->weightValue = 1.0;
  d->passObsCount = 0;

  if (nAbsClass > 0) {
    xvgeti(d->dataSet, 2 * nAbsClass, &s.classList);
    for (int v = 0; v < nAbsClass; ++v) {
      const int var = v < d->absorbCount ? d->absorbVarNums[v] : d->classVarNums[v - d->absorbCount];
      const int type = v < d->absorbCount ? static_cast<int>(d->absorbVars[v].varType)
                                          : d->classVars[v - d->absorbCount].varType;
      if (type == 1) xvgetd(s.classList, var, s.raw.data() + 16 * v, 0, 8, 8, 0, 0);
      if (type == 2) xvgetd(s.classList, var, s.raw.data() + 16 * v, 0, 16, 'c', 0, 0);
      xvgetd(s.classList, var, s.fmt.data() + 16 * v, 0, 16, 'v', 0, 0);
    }
    xvgete(s.classList);
  }

  // Known keys: the levels of numeric CLASS variables and of combinations
  // of at most four of them.
  s.known.resize(static_cast<size_t>(d->levelSetCount));
  s.indexed.assign(static_cast<size_t>(d->levelSetCount), 0);
  for (int set = 0; set < d->levelSetCount; ++set) {
    const bool use = set < d->classCount ? d->classVars[set].varType == 1 : s.keyBytes[static_cast<size_t>(set)] <= 8;
    s.indexed[static_cast<size_t>(set)] = use ? 1 : 0;
  }

  xbyrwnd(d->dataSet, 'B');
  s.dataSet = d->dataSet;
  GroupColumns columns(d);
  // Records without values when the later passes can read every value from
  // the columns (values reread from the data set need none either).
  const bool inPlace = columns.Bound() && !d->rereadValues;
  zgmrecs(d, -1, 0, nullptr, nullptr, 0);
  RecordWriter records(d);
  uint32_t head = 0, full = 0;
  zgmrecl(d, &head, &full);
  d->recordLength = inPlace || d->rereadValues ? head : full;
  // The pass runs over the columns when every CLASS value is a number there
  // too (no ABSORB, whose counters need the formatted values of every
  // observation) and the host's cursor is at the group's start: a CLASS
  // value's formatted text is fetched only when the value is new.
  std::vector<const double*> classColumns;
  bool detached = inPlace && d->absorbCount == 0 && xybycols(d->dataSet, 0, nullptr, nullptr, 0) == columns.Count();
  for (int v = 0; v < d->classCount && detached; ++v) {
    const double* col = nullptr;
    int32_t start = -1;
    detached = d->classVars[v].varType == 1 &&
               xybycolp(d->dataSet, d->classVarNums[v], &col, &start) == columns.Count() && start == columns.Start();
    classColumns.push_back(col);
  }
  auto observation = [&] {
    uint32_t f = 1;
    const int r = record_type(s, &f);
    *d->recordType = static_cast<int16_t>(r);
    d->passObsCount += f;
    if (r > 0)
      for (int j = 0; j < d->yCount; ++j)
        if (d->yPattern[j]) d->yUsedCount[j] += f;
    if (r >= 0) {
      count_levels(s, r, f);
      if (d->absorbCount > 0) count_absorb(s);
    }
    records.Add();
  };
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(d->dataSet);
  rq.code = kDsNext;
  if (detached) {
    s.detached = true;
    s.hostRow = 0;
    const int32_t n = columns.Count();
    for (int32_t row = 0; row < n; ++row) {
      s.row = row;
      s.fmtCurrent = s.classList == nullptr;
      columns.GetRow(row);
      for (int v = 0; v < d->classCount; ++v) std::memcpy(s.raw.data() + 16 * v, classColumns[static_cast<size_t>(v)] + row, 8);
      observation();
    }
    // The host's cursor and count of observations read as the reads one by
    // one leave them: past the group's last observation.
    qor_advance_group(d->dataSet, n - s.hostRow);
    s.detached = false;
    xybyget(&rq);
  } else {
    while (xybyget(&rq) == 0 && rq.present) {
      if (!columns.Get(rq.position)) {
        if (inPlace) {
          xebug("observation outside its BY group");
          xexit(9999, 311);
        }
        xyvget(d->readList, 0);
      }
      if (s.classList) xyvget(s.classList, 0);
      observation();
    }
  }
  *d->recordType = -2;
  d->levelIndex[0] = 65535;
  records.Add();
  records.Flush();
  columns.Tell(d, records.Records(), inPlace);
  if (s.badFreq > 0) xpmlog(172, 406, s.badFreq);

  int result = 0;
  d->patternCount = figure_pass_info(s);
  if (d->patternCount == 0) {
    // Without BY variables nothing is left to analyse; a BY group without a
    // usable observation is skipped and the later groups go on.
    xpmlog(172, d->hasByVars ? 410 : 17);
    result = 1;
  } else {
    std::vector<std::vector<LevelNode*>> lists(static_cast<size_t>(d->levelSetCount));
    for (int set = 0; set < d->levelSetCount; ++set) {
      ztrelst(&s.roots[static_cast<size_t>(set)]);
      lists[static_cast<size_t>(set)] = ordered_levels(s, set, static_cast<LevelNode*>(s.roots[static_cast<size_t>(set)]));
    }
    for (int i = 0; i < d->classCount; ++i) {
      ClassVarInfo& cv = d->classVars[i];
      cv.valueWidth = static_cast<uint16_t>(justify_texts(lists[static_cast<size_t>(i)]));
      cv.columnWidth = std::max(cv.valueWidth, cv.nameLength);
    }
    if (d->trackYPatterns) write_level_records(s, lists);
    if (!d->noPrint && otbManager != nullptr) data_pass_output(s, otbManager, lists);
    bool allUsed = d->classCount == 0 && d->patternCount == 1;
    for (int j = 0; allUsed && j < d->yCount; ++j)
      if (d->yUsedCount[j] != static_cast<uint32_t>(d->passObsCount)) allUsed = false;
    if (!allUsed)
      for (int set = 0; set < d->levelSetCount; ++set)
        if (d->levelCounts[set] > 32767) result = -1;
  }
  if (s.classList) xvgett(s.classList);
  xmpoold(s.pool);
  return result;
}
