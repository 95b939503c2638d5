// The data pass of one BY group. Every observation is weighed by the ZERO=
// and MISSING= rules, observations with a missing value are skipped, and the
// rest are sorted into balanced trees: the levels of each variable (keyed on
// the formatted value), the response profiles (combinations of response
// levels), the populations (combinations of the other variables' levels) and
// each population's cells. Afterwards the levels are ordered, the trees
// become lists in their final order, and the full response table is made
// where IPF or MISSING= need it.
#include "tabfit/tbfread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "classlib/ztrebdf.h"
#include "frame/grpcols.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

namespace {

constexpr int kMaxLevels = 32000;
constexpr int kMaxCells = 32767;

size_t profile_size(int r) { return offsetof(TbfResponseProfile, levels) + sizeof(int16_t) * std::max(r, 1); }
size_t population_size(int s) { return offsetof(TbfPopulation, levels) + sizeof(int16_t) * std::max(s, 1); }

// ZERO= and MISSING= as a switch and a value.
struct Rule {
  int on = 0;
  double value = 0;
};

Rule rule_of(const ParsedStatement* model, int choice, int number) {
  Rule r;
  if (!slot_given(model, choice)) return r;
  const int c = static_cast<int>(slot_number(model->slots[choice]));
  if (c == 1) r.on = 1;
  if (c == 3) {
    r.on = 1;
    r.value = slot_given(model, number) ? slot_number(model->slots[number]) : 0;
  }
  return r;
}


class Pass {
 public:
  explicit Pass(TbfProc* t) : t_(t), pool_(t->procPool) {}

  void* node(size_t bytes) {
    void* p = tbf_alloc(pool_, static_cast<double>(bytes));
    if (p == nullptr) failed_ = true;
    return p;
  }
  TbfResponseProfile* profile() {
    auto* p = static_cast<TbfResponseProfile*>(node(profile_size(t_->r)));
    if (p != nullptr) p->weight = qor_missing_value();
    return p;
  }
  TbfPopulation* population() {
    auto* p = static_cast<TbfPopulation*>(node(population_size(t_->s)));
    if (p != nullptr) p->weight = qor_missing_value();
    return p;
  }
  bool failed() const { return failed_; }

 private:
  TbfProc* t_;
  HostMemHandler* pool_;
  bool failed_ = false;
};

// Lists a tree (host ztrelst): `root` becomes the head of a list in key order.
template <typename T>
std::vector<T*> list_of(void** root) {
  ztrelst(root);
  std::vector<T*> v;
  for (auto* n = static_cast<T*>(*root); n != nullptr; n = next_of(n)) v.push_back(n);
  return v;
}

// Chains nodes into a list in the order given; returns the head.
template <typename T>
void* chain(const std::vector<T*>& nodes) {
  for (size_t k = 0; k < nodes.size(); ++k) nodes[k]->tree.left = k + 1 < nodes.size() ? nodes[k + 1] : nullptr;
  return nodes.empty() ? nullptr : nodes.front();
}

bool levels_less(const int16_t* a, const int16_t* b, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// The per-variable translation from first-appearance numbers to positions.
std::vector<std::vector<int16_t>> g_positions;

// Observations that repeat the raw values of an earlier observation fall in
// the same levels, profile, population and cell. This table keeps, per
// distinct combination of raw values, those nodes and the weight that has
// come for them; the nodes receive the sums after the pass. Open addressing
// over a power-of-two number of slots, keys as 64-bit words.
class Combinations {
 public:
  struct Entry {
    TbfResponseProfile* profile;
    TbfPopulation* population;
    TbfResponseProfile* cell;
    double weight;              // sum of the non-missing weights
    int32_t weighed;            // 1: some observation had a non-missing weight (not a char, which
                                // the compiler would take to alias the table)
  };

  Combinations(int words, int levels) : words_(words), levels_(levels), slots_(size_t{1} << (64 - kShift), -1) {}

  // The entry of a key, or null.
  Entry* find(const uint64_t* key) { return lookup(key, words_); }
  // The same for keys of kW words (kW the table's words), the loops over
  // the words fixed.
  template <int kW>
  Entry* find_n(const uint64_t* key) {
    return lookup(key, std::integral_constant<int, kW>{});
  }
  // Adds a key not present; its levels follow in levels_of.
  Entry* add(const uint64_t* key, const Entry& entry, TbfLevel* const* levels) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const auto e = static_cast<int32_t>(entries_.size());
    keys_.insert(keys_.end(), key, key + words_);
    levelPtrs_.insert(levelPtrs_.end(), levels, levels + levels_);
    entries_.push_back(entry);
    place(e);
    return &entries_.back();
  }
  size_t size() const { return entries_.size(); }
  Entry& entry(size_t e) { return entries_[e]; }
  TbfLevel* const* levels_of(size_t e) const { return &levelPtrs_[e * levels_]; }

 private:
  // Each word mixed in by a multiplication, the slot taken from the high
  // bits of the last product, which depend on every bit of the key (doubles
  // that differ only in their high bits, as small integers do, spread too).
  // Words: the key's words, an int or a compile-time constant.
  template <class Words>
  [[gnu::always_inline]] size_t hash(const uint64_t* key, Words words) const {
    uint64_t h = 0;
    for (int i = 0; i < words; ++i) h = (h ^ key[i]) * kMultiplier;
    return static_cast<size_t>(h >> shift_);
  }
  template <class Words>
  [[gnu::always_inline]] Entry* lookup(const uint64_t* key, Words words) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key, words);; i = (i + 1) & mask) {
      const int32_t e = slots_[i];
      if (e < 0) return nullptr;
      const uint64_t* k = keys_.data() + static_cast<size_t>(e) * static_cast<size_t>(static_cast<int>(words));
      uint64_t differ = 0;
      for (int w = 0; w < words; ++w) differ |= k[w] ^ key[w];
      if (differ == 0) return &entries_[static_cast<size_t>(e)];
    }
  }
  void place(int32_t e) {
    const uint64_t* key = &keys_[static_cast<size_t>(e) * words_];
    size_t i = hash(key, words_);
    while (slots_[i] >= 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = e;
  }
  void grow() {
    slots_.assign(slots_.size() * 2, -1);
    --shift_;
    for (size_t e = 0; e < entries_.size(); ++e) place(static_cast<int32_t>(e));
  }

  static constexpr int kShift = 54;  // 1024 slots at first
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  int words_;
  int levels_;
  int shift_ = kShift;  // 64 - log2 of the slots
  std::vector<int32_t> slots_;
  std::vector<uint64_t> keys_;
  std::vector<TbfLevel*> levelPtrs_;
  std::vector<Entry> entries_;
};

// The group's numeric columns in place (xybycolp), where every value the
// data pass reads is a number and the host's cursor stands at the group's
// start: observation i goes from them into the variables' raw fields and
// the weight as the read list would put it there, and the host's cursor
// moves only where the pass needs the current observation (a formatted
// value, or a message that ends the pass) and at the end, to where the
// reads one by one leave it.
class GroupColumns {
 public:
  explicit GroupColumns(TbfProc* t) {
    if (t->readList == nullptr || t->input == nullptr || t->varCount <= 0) return;
    std::vector<int> numbers;
    for (int k = 0; k < t->varCount; ++k) {
      if (t->vars[k].type != 1) return;
      numbers.push_back(t->vars[k].varNumber);
    }
    if (t->weightCount) numbers.push_back(slot_list<int16_t>(tbf_proc_statement(), kProcWeight)[0]);
    const int left = xybycols(t->input, 0, nullptr, nullptr, 0);
    if (left < 0) return;
    columns_.assign(numbers.size(), nullptr);
    for (size_t k = 0; k < numbers.size(); ++k) {
      int32_t start = 0;
      if (xybycolp(t->input, numbers[k], &columns_[k], &start) != left) {
        columns_.clear();
        return;
      }
    }
    count_ = left;
    on_ = true;
  }
  bool on() const { return on_; }
  // Observation i into the read list's places; false past the group's end.
  bool read(TbfProc* t, int32_t i) const {
    if (i >= count_) return false;
    const int n = t->varCount;
    for (int k = 0; k < n; ++k) std::memcpy(t->vars[k].raw, columns_[static_cast<size_t>(k)] + i, 8);
    if (t->weightCount) t->obsWeight = columns_[static_cast<size_t>(n)][i];
    return true;
  }
  // The observations from `from` on that repeat a combination already in
  // the table with a usable positive weight (or none) and no missing value,
  // added as the pass adds them (the count of observations used, the total
  // weight, the combination's weight); returns the first other one (or the
  // group's count), which the pass takes in full.
  int32_t scan(TbfProc* t, int32_t from, Combinations& table) const {
    switch (t->varCount) {
      case 1: return scan_n<1>(t, from, table);
      case 2: return scan_n<2>(t, from, table);
      case 3: return scan_n<3>(t, from, table);
      case 4: return scan_n<4>(t, from, table);
      default: return from;
    }
  }
  // The host's current observation becomes observation i (or stays
  // beyond it).
  void host_at(TbfProc* t, int32_t i) {
    if (i + 1 <= host_) return;
    qor_advance_group(t->input, i + 1 - host_);
    host_ = i + 1;
  }
  // The end of the pass: the cursor past the group, the read that finds
  // no more observations done.
  void finish(TbfProc* t) {
    if (count_ > 0) host_at(t, count_ - 1);
    xybyget(&t->request);
  }

 private:
  template <int kV>
  int32_t scan_n(TbfProc* t, int32_t from, Combinations& table) const {
    const double* cols[kV];
    for (int k = 0; k < kV; ++k) cols[k] = columns_[static_cast<size_t>(k)];
    const double* weights = t->weightCount ? columns_[static_cast<size_t>(kV)] : nullptr;
    double used = t->obsUsed, total = t->totalWeight;
    int32_t i = from;
    for (; i < count_; ++i) {
      const double w = weights != nullptr ? weights[i] : 1.0;
      if (qor_is_missing(w) || w == 0 || w < 0) break;
      uint64_t key[kV];
      bool missing = false;
      for (int k = 0; k < kV; ++k) {
        const double x = cols[k][i];
        std::memcpy(&key[k], &x, 8);
        missing |= qor_is_missing(x);
      }
      if (missing) break;
      Combinations::Entry* e = table.find_n<kV>(key);
      if (e == nullptr) break;
      used += 1;
      total += w;
      e->weight += w;
      e->weighed = 1;
    }
    t->obsUsed = used;
    t->totalWeight = total;
    return i;
  }

  std::vector<const double*> columns_;  // per variable, then the weight
  int32_t count_ = 0;
  int32_t host_ = 0;  // observations the host's cursor has passed
  bool on_ = false;
};

// Values wider than the 16 characters by which the pass tells levels
// apart: each variable whose formatted values may be wider keeps, for each
// first 16 characters met, the whole value they came from, so that two
// values alike in their first 16 characters are refused rather than taken
// for one level.
// A character variable longer than 16 characters also keeps, for each
// first 16 characters of its raw values, the whole value, which OUT= writes.
std::unordered_map<int, std::unordered_map<std::string, std::string>> g_whole;

class WideValues {
 public:
  explicit WideValues(TbfProc* t) {
    g_whole.clear();
    for (int k = 0; k < t->varCount; ++k) {
      void* p = nullptr;
      xvname(t->input, t->vars[k].varNumber, &p);
      const auto* d = static_cast<const HostVarDescriptor*>(p);
      if (d == nullptr) continue;
      const int width = d->width > 0 ? d->width : (d->type == 2 ? d->length : 12);
      if (width > 16) vars_.push_back(Wide{k, width, std::string(static_cast<size_t>(width), ' '), {}});
      if (d->type == 2 && d->length > 16)
        raws_.push_back(Raw{t->vars[k].varNumber, std::string(static_cast<size_t>(d->length), ' ')});
    }
    if (vars_.empty() && raws_.empty()) return;
    xvgeti(t->input, static_cast<int>(vars_.size() + raws_.size()), &list_);
    for (Wide& w : vars_)
      xvgetd(list_, t->vars[w.var].varNumber, w.value.data(), 0, w.width, 'v', 0, 0);
    for (Raw& r : raws_)
      xvgetd(list_, r.var, r.value.data(), 0, static_cast<int>(r.value.size()), 0, 0, 0);
    xvgete(list_);
  }
  ~WideValues() {
    if (list_ != nullptr) xvgett(list_);
  }
  WideValues(const WideValues&) = delete;
  WideValues& operator=(const WideValues&) = delete;
  bool any() const { return !vars_.empty(); }
  // The host's current observation: false, after message 232/238, when a
  // value is alike in its first 16 characters to another one met before.
  bool check(TbfProc* t) {
    if (vars_.empty() && raws_.empty()) return true;
    xyvget(list_, 0);
    for (const Raw& r : raws_) {
      std::string whole = r.value;
      while (!whole.empty() && whole.back() == ' ') whole.pop_back();
      g_whole[r.var].emplace(r.value.substr(0, 16), whole);
    }
    for (Wide& w : vars_) {
      std::string whole = w.value;
      while (!whole.empty() && whole.back() == ' ') whole.pop_back();
      const std::string first = whole.substr(0, 16);
      const auto [at, added] = w.seen.emplace(first, whole);
      if (added || at->second == whole) continue;
      const TbfVariable& v = t->vars[w.var];
      xpmlog(232, 238, static_cast<int>(v.nameLength), v.name, static_cast<int>(at->second.size()), at->second.data(),
             static_cast<int>(whole.size()), whole.data());
      return false;
    }
    return true;
  }

 private:
  struct Wide {
    int var;
    int width;
    std::string value;
    std::unordered_map<std::string, std::string> seen;  // first 16 characters -> whole value
  };
  struct Raw {
    int var;            // data-set variable number
    std::string value;  // the whole raw value
  };
  std::vector<Wide> vars_;
  std::vector<Raw> raws_;
  void* list_ = nullptr;
};

}  // namespace

const std::string* tbf_whole_value(int varNumber, const uint8_t* raw16) {
  const auto v = g_whole.find(varNumber);
  if (v == g_whole.end()) return nullptr;
  const auto w = v->second.find(std::string(reinterpret_cast<const char*>(raw16), 16));
  return w == v->second.end() ? nullptr : &w->second;
}

int intcmp(const void* a, const void* b, int n, int offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(a) + offset;
  const auto* q = reinterpret_cast<const unsigned char*>(b) + offset;
  for (int i = 0; i < n; ++i) {
    int32_t x, y;
    std::memcpy(&x, p + 4 * i, 4);
    std::memcpy(&y, q + 4 * i, 4);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int shortcmp(const void* a, const void* b, int n, int offset) {
  const auto* p = reinterpret_cast<const int16_t*>(static_cast<const unsigned char*>(a) + offset);
  const auto* q = reinterpret_cast<const int16_t*>(static_cast<const unsigned char*>(b) + offset);
  for (int i = 0; i < n; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

int16_t tbfcode(const TbfProc* t, int var, int first) {
  if (var >= 0 && static_cast<size_t>(var) < g_positions.size() && first >= 0 &&
      static_cast<size_t>(first) < g_positions[var].size())
    return g_positions[var][first];
  for (auto* l = static_cast<const TbfLevel*>(t->vars[var].levels); l != nullptr; l = next_of(l))
    if (l->first == first) return static_cast<int16_t>(l->position);
  return 0;
}

int wzstnot(const char* text, int length, int c) {
  if (text == nullptr) return -1;
  for (int i = 0; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) != static_cast<unsigned char>(c)) return i;
  return -1;
}

TbfResponseProfile* tbf_find_profile(const TbfProc* t, const int16_t* levels) {
  for (auto* p = static_cast<TbfResponseProfile*>(t->profiles); p != nullptr; p = next_of(p))
    if (std::memcmp(p->levels, levels, sizeof(int16_t) * t->r) == 0) return p;
  return nullptr;
}

int tbfread(TbfProc* t) {
  const ParsedStatement* model = t->model;
  const ParsedStatement* proc = tbf_proc_statement();
  const bool orderData = stmt_flag(proc, kProcOrderData);
  const Rule zero = rule_of(model, kModelZero, kModelZeroValue);
  const Rule miss = rule_of(model, kModelMissing, kModelMissingValue);
  const int r = t->r;
  const int s = t->s;
  const int p = t->popCount > 0 ? t->popCount : s;
  Pass pass(t);
  auto memory = [&] {
    xmemmsg(0);
    t->failure = 1;
    return static_cast<int>(kExitMemory);
  };

  t->totalWeight = 0;
  t->obsWeight = 1;
  t->populationCount = t->profileCount = t->excluded = 0;
  t->profiles = t->populations = nullptr;
  t->missingWeight = 0;
  t->obsUsed = 0;
  for (int k = 0; k < t->varCount; ++k) {
    t->vars[k].levelCount = 0;
    t->vars[k].levels = nullptr;
  }
  auto* spareLevel = static_cast<TbfLevel*>(pass.node(sizeof(TbfLevel)));
  TbfResponseProfile* spareProfile = pass.profile();
  TbfPopulation* sparePop = pass.population();
  if (pass.failed()) return memory();

  // Key words of the raw values: 1 per numeric variable, 2 per character one.
  int words = 0;
  for (int k = 0; k < t->varCount; ++k) words += t->vars[k].type == 1 ? 1 : 2;
  Combinations combinations(std::max(words, 1), t->varCount);
  std::vector<uint64_t> key(static_cast<size_t>(std::max(words, 1)), 0);
  std::vector<TbfLevel*> levels(static_cast<size_t>(std::max(t->varCount, 1)), nullptr);

  // The observations: through the host's reads one by one, or, where every
  // value the pass reads is a number, from the group's columns in place.
  t->request.code = kDsNext;
  t->request.flags = 0x40;
  GroupColumns columns(t);
  WideValues wide(t);
  int32_t obs = -1;  // the observation read from the columns
  auto next = [&] {
    if (columns.on()) {
      obs = columns.scan(t, obs + 1, combinations);
      return columns.read(t, obs);
    }
    if (xybyget(&t->request) != 0 || !t->request.present) return false;
    if (t->readList != nullptr) xyvget(t->readList, 0);
    return true;
  };
  // A message or a failure ends the pass at the current observation.
  auto leave = [&](int code) {
    if (columns.on()) columns.host_at(t, obs);
    return code;
  };
  while (next()) {
    double w = t->weightCount ? t->obsWeight : 1.0;
    bool wMissing = qor_is_missing(w);
    if (wMissing) {
      if (!miss.on) continue;
      w = miss.value;
      wMissing = false;
    } else if (w == 0) {
      if (zero.on) {
        w = zero.value;
      } else if (miss.on) {
        wMissing = true;
        ++t->excluded;
      } else {
        continue;
      }
    }
    if (!wMissing && w < 0) {
      xpmlog(232, 12);
      return leave(kExitStatement);
    }
    bool skip = false;
    int at = 0;
    for (int k = 0; k < t->varCount && !skip; ++k) {
      const TbfVariable& v = t->vars[k];
      if (v.type == 1) {
        double x;
        std::memcpy(&x, v.raw, sizeof x);
        skip = qor_is_missing(x);
        std::memcpy(&key[static_cast<size_t>(at++)], v.raw, 8);
      } else {
        skip = vzatl(' ', reinterpret_cast<const char*>(v.raw), 16) != 0;
        std::memcpy(&key[static_cast<size_t>(at)], v.raw, 16);
        at += 2;
      }
    }
    if (skip) {
      t->missingWeight += wMissing ? 0 : w;
      continue;
    }
    if (!columns.on() && !wide.check(t)) return leave(kExitStatement);
    t->obsUsed += 1;
    t->totalWeight += wMissing ? 0 : w;
    if (Combinations::Entry* e = combinations.find(key.data())) {
      e->weight += wMissing ? 0 : w;
      e->weighed |= wMissing ? 0 : 1;
      continue;
    }
    // Raw values not met together before: the levels by their formatted
    // values (of the host's current observation), then the profile, the
    // population and the cell.
    if (columns.on()) {
      columns.host_at(t, obs);
      if (!wide.check(t)) return leave(kExitStatement);
    }
    for (int k = 0; k < t->varCount; ++k) {
      TbfVariable& v = t->vars[k];
      char text[17];
      std::memset(text, ' ', 16);
      xvget1v(t->input, v.varNumber, text);
      std::memcpy(v.formatted, text, 16);
      std::memcpy(spareLevel->raw, v.raw, 16);
      std::memcpy(spareLevel->text, v.formatted, 16);
      if (v.formatWidth < 16) std::memset(spareLevel->text + v.formatWidth, ' ', 16 - static_cast<size_t>(v.formatWidth));
      auto* level = static_cast<TbfLevel*>(
          ztrebdf(&v.levels, spareLevel, 16, static_cast<int>(offsetof(TbfLevel, text)), nullptr));
      if (level == spareLevel) {
        level->first = v.levelCount++;
        level->weight = 0;
        if (level->first >= kMaxLevels + 1) {
          xpmlog(232, 16, static_cast<int>(v.nameLength), v.name);
          return leave(kExitStatement);
        }
        spareLevel = static_cast<TbfLevel*>(pass.node(sizeof(TbfLevel)));
        if (spareLevel == nullptr) return leave(memory());
      } else if (v.type == 1) {
        double a, b;
        std::memcpy(&a, level->raw, 8);
        std::memcpy(&b, v.raw, 8);
        if (b < a) std::memcpy(level->raw, v.raw, 8);
      } else if (std::memcmp(v.raw, level->raw, 16) < 0) {
        std::memcpy(level->raw, v.raw, 16);
      }
      levels[static_cast<size_t>(k)] = level;
      if (k < r)
        spareProfile->levels[k] = static_cast<int16_t>(level->first);
      else
        sparePop->levels[k - r] = static_cast<int16_t>(level->first);
    }
    auto* prof = static_cast<TbfResponseProfile*>(
        ztrebdf(&t->profiles, spareProfile, r, static_cast<int>(offsetof(TbfResponseProfile, levels)), shortcmp));
    if (prof == spareProfile) {
      ++t->profileCount;
      spareProfile = pass.profile();
      if (spareProfile == nullptr) return leave(memory());
      std::memcpy(spareProfile->levels, prof->levels, sizeof(int16_t) * r);
    }
    auto* pop = static_cast<TbfPopulation*>(
        ztrebdf(&t->populations, sparePop, p, static_cast<int>(offsetof(TbfPopulation, levels)), shortcmp));
    if (pop == sparePop) {
      ++t->populationCount;
      TbfPopulation* fresh = pass.population();
      if (fresh == nullptr) return leave(memory());
      std::memcpy(fresh->levels, sparePop->levels, sizeof(int16_t) * std::max(s, 1));
      sparePop = fresh;
    }
    auto* cell = static_cast<TbfResponseProfile*>(
        ztrebdf(&pop->cells, spareProfile, r, static_cast<int>(offsetof(TbfResponseProfile, levels)), shortcmp));
    if (cell == spareProfile) {
      spareProfile = pass.profile();
      if (spareProfile == nullptr) return leave(memory());
      std::memcpy(spareProfile->levels, cell->levels, sizeof(int16_t) * r);
    }
    combinations.add(key.data(), Combinations::Entry{prof, pop, cell, wMissing ? 0 : w, wMissing ? 0 : 1}, levels.data());
  }
  if (columns.on()) columns.finish(t);
  // The weights of the levels, profiles, populations and cells.
  for (size_t e = 0; e < combinations.size(); ++e) {
    const Combinations::Entry& c = combinations.entry(e);
    TbfLevel* const* lv = combinations.levels_of(e);
    for (int k = 0; k < t->varCount; ++k) lv[k]->weight += c.weight;
    if (!c.weighed) continue;
    for (double* node : {&c.profile->weight, &c.population->weight, &c.cell->weight})
      *node = (qor_is_missing(*node) ? 0 : *node) + c.weight;
  }

  // End of the pass.
  if (t->obsUsed == 0 || t->totalWeight == 0) {
    xpmlog(232, t->byCount > 0 ? 3 : 13);
    return kExitStatement;
  }
  if (t->profileCount < 2) {
    xpmlog(232, 14);
    return kExitStatement;
  }
  // Level order of every variable.
  g_positions.assign(static_cast<size_t>(t->varCount), {});
  for (int k = 0; k < t->varCount; ++k) {
    TbfVariable& v = t->vars[k];
    std::vector<TbfLevel*> levels = list_of<TbfLevel>(&v.levels);
    if (orderData) {
      std::sort(levels.begin(), levels.end(), [](const TbfLevel* a, const TbfLevel* b) { return a->first < b->first; });
    } else if (v.type == 1) {
      std::stable_sort(levels.begin(), levels.end(), [](const TbfLevel* a, const TbfLevel* b) {
        double x, y;
        std::memcpy(&x, a->raw, 8);
        std::memcpy(&y, b->raw, 8);
        return x < y;
      });
    } else {
      std::stable_sort(levels.begin(), levels.end(),
                       [](const TbfLevel* a, const TbfLevel* b) { return std::memcmp(a->raw, b->raw, 16) < 0; });
    }
    v.levels = chain(levels);
    int longest = 0, lead = 16;
    for (const TbfLevel* l : levels) {
      longest = std::max(longest, wzstrip(l->text, 16));
      const int b = wzstnot(l->text, 16, ' ');
      if (b >= 0) lead = std::min(lead, b);
    }
    if (lead == 16) lead = 0;
    v.leadingBlanks = static_cast<int16_t>(lead);
    v.displayWidth = static_cast<int16_t>(std::max(longest - lead, 1));
    v.levelTexts = static_cast<char*>(tbf_alloc(t->procPool, 16.0 * std::max<size_t>(levels.size(), 1)));
    if (v.levelTexts == nullptr) return memory();
    g_positions[static_cast<size_t>(k)].assign(levels.size(), 0);
    for (size_t i = 0; i < levels.size(); ++i) {
      TbfLevel* l = levels[i];
      if (lead > 0) {
        std::memmove(l->text, l->text + lead, 16 - static_cast<size_t>(lead));
        std::memset(l->text + 16 - lead, ' ', static_cast<size_t>(lead));
      }
      l->position = static_cast<int32_t>(i);
      g_positions[static_cast<size_t>(k)][static_cast<size_t>(l->first)] = static_cast<int16_t>(i);
      std::memcpy(v.levelTexts + 16 * i, l->text, 16);
    }
  }
  auto translate = [&](int16_t* levels, int n, int firstVar) {
    for (int i = 0; i < n; ++i) levels[i] = tbfcode(t, firstVar + i, levels[i]);
  };
  auto by_levels = [r](const TbfResponseProfile* a, const TbfResponseProfile* b) {
    return levels_less(a->levels, b->levels, r);
  };
  // Profiles in the lexicographic order of their level positions.
  std::vector<TbfResponseProfile*> profiles = list_of<TbfResponseProfile>(&t->profiles);
  for (TbfResponseProfile* q : profiles) translate(q->levels, r, 0);
  std::sort(profiles.begin(), profiles.end(), by_levels);
  // The full response table.
  double cells = 1;
  for (int k = 0; k < r; ++k) cells *= t->vars[k].levelCount;
  const bool full = t->ipfRequested || miss.on;
  auto cell_number = [&](const int16_t* levels) {
    int32_t c = 0;
    for (int k = 0; k < r; ++k) c = c * t->vars[k].levelCount + levels[k];
    return c;
  };
  if (full) {
    if (cells > kMaxCells) {
      xpmlog(232, 222);
      return kExitStatement;
    }
    const int T = static_cast<int>(cells);
    for (TbfResponseProfile* q : profiles) q->cell = cell_number(q->levels);
    if (T != static_cast<int>(profiles.size())) {
      if (!miss.on) {
        t->excluded += T - static_cast<int>(profiles.size());
      } else {
        // The combinations no observation has become profiles of weight 0.
        std::vector<TbfResponseProfile*> all;
        size_t at = 0;
        std::vector<int16_t> levels(static_cast<size_t>(r), 0);
        for (int c = 0; c < T; ++c) {
          if (at < profiles.size() && profiles[at]->cell == c) {
            all.push_back(profiles[at++]);
          } else {
            TbfResponseProfile* q = pass.profile();
            if (q == nullptr) return memory();
            std::memcpy(q->levels, levels.data(), sizeof(int16_t) * r);
            q->weight = 0;
            q->cell = c;
            all.push_back(q);
          }
          for (int k = r - 1; k >= 0; --k) {
            if (++levels[static_cast<size_t>(k)] < t->vars[k].levelCount) break;
            levels[static_cast<size_t>(k)] = 0;
          }
        }
        profiles = all;
      }
    }
  } else {
    for (size_t i = 0; i < profiles.size(); ++i) profiles[i]->cell = static_cast<int32_t>(i);
  }
  // Populations and their cells.
  std::vector<TbfPopulation*> pops = list_of<TbfPopulation>(&t->populations);
  for (TbfPopulation* pop : pops) {
    std::vector<TbfResponseProfile*> cl = list_of<TbfResponseProfile>(&pop->cells);
    for (TbfResponseProfile* c : cl) translate(c->levels, r, 0);
    std::sort(cl.begin(), cl.end(), by_levels);
    pop->cells = chain(cl);
  }
  if (!zero.on && miss.on) {
    // Profiles seen only with zero weights are structural zeros.
    std::vector<TbfResponseProfile*> kept;
    for (TbfResponseProfile* q : profiles)
      if (!qor_is_missing(q->weight)) kept.push_back(q);
    profiles = kept;
  }
  if (miss.on) {
    // Cells a population lacks are supplied, marked -1 until filled.
    for (TbfPopulation* pop : pops) {
      std::vector<TbfResponseProfile*> cl;
      auto* c = static_cast<TbfResponseProfile*>(pop->cells);
      for (TbfResponseProfile* q : profiles) {
        while (c != nullptr && levels_less(c->levels, q->levels, r)) {
          cl.push_back(c);
          c = next_of(c);
        }
        if (c != nullptr && std::memcmp(c->levels, q->levels, sizeof(int16_t) * r) == 0) {
          cl.push_back(c);
          c = next_of(c);
          continue;
        }
        TbfResponseProfile* fresh = pass.profile();
        if (fresh == nullptr) return memory();
        std::memcpy(fresh->levels, q->levels, sizeof(int16_t) * r);
        fresh->weight = -1;
        cl.push_back(fresh);
        q->weight = (qor_is_missing(q->weight) ? 0 : q->weight) + miss.value;
        pop->weight = (qor_is_missing(pop->weight) ? 0 : pop->weight) + miss.value;
        t->totalWeight += miss.value;
      }
      for (; c != nullptr; c = next_of(c)) cl.push_back(c);
      pop->cells = chain(cl);
    }
  }
  if (!zero.on && miss.on) {
    std::vector<TbfPopulation*> kept;
    for (TbfPopulation* pop : pops) {
      std::vector<TbfResponseProfile*> cl;
      for (auto* c = static_cast<TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c))
        if (!qor_is_missing(c->weight)) cl.push_back(c);
      pop->cells = chain(cl);
      if (!cl.empty()) kept.push_back(pop);
    }
    pops = kept;
  }
  // Profile numbers.
  for (size_t i = 0; i < profiles.size(); ++i) profiles[i]->number = static_cast<int32_t>(i);
  t->profiles = chain(profiles);
  t->profileCount = static_cast<int32_t>(profiles.size());
  t->cellCount = t->ipfRequested ? static_cast<int32_t>(cells) : t->profileCount;
  // Cells take the numbers of their profiles; populations their positions.
  for (TbfPopulation* pop : pops) {
    translate(pop->levels, s, r);
    for (auto* c = static_cast<TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c)) {
      auto it = std::lower_bound(profiles.begin(), profiles.end(), c, by_levels);
      if (it != profiles.end() && std::memcmp((*it)->levels, c->levels, sizeof(int16_t) * r) == 0) {
        c->number = (*it)->number;
        c->cell = (*it)->cell;
      }
      if (miss.on && c->weight == -1) {
        c->weight = miss.value;
        auto add_level = [&](int var, int position) {
          auto* l = static_cast<TbfLevel*>(t->vars[var].levels);
          for (int i = 0; l != nullptr && i < position; ++i) l = next_of(l);
          if (l != nullptr) l->weight += miss.value;
        };
        for (int k = 0; k < r; ++k) add_level(k, c->levels[k]);
        for (int k = 0; k < s; ++k) add_level(r + k, pop->levels[k]);
      }
    }
  }
  std::sort(pops.begin(), pops.end(), [p](const TbfPopulation* a, const TbfPopulation* b) {
    return levels_less(a->levels, b->levels, p);
  });
  t->populations = chain(pops);
  t->populationCount = static_cast<int32_t>(pops.size());
  // Number width of the data summary.
  double top = 0;
  for (double x : {static_cast<double>(t->profileCount), static_cast<double>(t->populationCount), t->obsUsed,
                   t->missingWeight, t->totalWeight})
    if (x > 0) top = std::max(top, std::floor(std::log10(x)));
  int width = static_cast<int>(top) + 2;
  auto fractional = [](double x) {
    return std::fabs(x - std::floor(x)) > 0x1p-53 && std::fabs(std::ceil(x) - x) > 0x1p-53;
  };
  if (fractional(t->totalWeight) || fractional(t->missingWeight)) width = width <= 7 ? 7 : width + 3;
  t->numericWidth = width;
  tbfprl0(t);
  return 0;
}
