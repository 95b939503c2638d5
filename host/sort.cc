// The host's sort service (see sort.h).
#include "frame/hostsort.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/radixsort.h"
#include "frame/records.h"
#include "host/dataset.h"
#include "host/directory.h"
#include "host/options.h"
#include "host/run.h"
#include "frame/utilfile.h"

namespace qor::host {

namespace {

int status(uint32_t c) { return static_cast<int>(c); }

// Rank of a missing value among the missing values: ._ < . < .A < ... < .Z.
uint64_t missing_rank(unsigned code) {
  if (code == '_') return 0;
  if (code == '.') return 1;
  if (code >= 'A' && code <= 'Z') return 2 + (code - 'A');
  return 28 + code;
}

// The sort form of a double: big-endian bytes whose order is the numeric
// order; every missing value orders before minus infinity, and -0 is 0.
uint64_t double_sort_form(uint64_t bits) {
  if (bits == 0x8000000000000000ull) bits = 0;  // -0 equals 0
  if ((bits >> 48) == 0xFFFFu) return missing_rank(static_cast<unsigned>((bits >> 40) & 0xFF)) << 40;
  return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

// A growing array of trivially copyable items, grown by realloc: a large
// block grows by remapping its pages (nothing copied), and only the bytes
// stored are ever touched. The sort's areas grow with the records that
// arrive, up to the budget, and are kept between chunks.
template <class T>
class GrowArea {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowArea() = default;
  GrowArea(const GrowArea&) = delete;
  GrowArea& operator=(const GrowArea&) = delete;
  ~GrowArea() { std::free(data_); }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  // Room for n items: address space only, its pages are touched as items
  // are stored.
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  // Advises huge pages on the 2 MB pages wholly inside the room reserved.
  void advise_huge() { advise_huge_pages(data_, capacity_ * sizeof(T)); }
  // Appends n items (throws std::bad_alloc, as a vector would, when no
  // memory is left).
  void append(const T* from, size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(data_ + size_, from, n * sizeof(T));
    size_ += n;
  }

 private:
  void grow(size_t need) {
    const size_t c = std::max<size_t>({need, 2 * capacity_, 4096 / sizeof(T)});
    T* p = static_cast<T*>(std::realloc(data_, c * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    capacity_ = c;
  }
  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

void store_big_endian(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The first eight of n bytes as a big-endian number, zeros after the end.
uint64_t load_big_endian(const uint8_t* p, int n) {
  uint64_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(std::min(n, 8)));
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

// The sort subsystem selected in the step.
struct SortSubsystem : Resource {
  std::string name = "QORSORT";
};

// Bytes of a sorted item: normalised key, sequence number, record.
struct SortJob {
  std::vector<HostSortKey> keys;
  int reclen = 0;
  int nk = 0;                       // normalised key bytes
  bool nodupkey = false, noduprec = false;
  bool collate = false;
  uint8_t table[256];
  int64_t budget = 0;               // bytes of records held in memory
  int64_t expected = 0;             // the count offered (an estimate when negative)

  // In-memory chunk.
  GrowArea<uint8_t> records;        // reclen bytes each
  GrowArea<uint8_t> tails;          // normalised key bytes after the first 8
  struct Entry {
    uint64_t k0;                    // first 8 normalised key bytes, big-endian
    uint64_t seq;                   // arrival number
  };
  GrowArea<Entry> entries;
  static uint64_t key_word(const Entry& e) { return e.k0; }
  int64_t seq = 0;

  // Runs on the step's utility files: items of nk + 8 + reclen bytes.
  struct Run {
    void* file = nullptr;
    int64_t count = 0;
    int level = 0;                  // merges behind it: 0 a spilled chunk
  };
  std::vector<Run> runs;

  int item_size() const { return nk + 8 + reclen; }
  int tail_len() const { return nk > 8 ? nk - 8 : 0; }

  // Builds the normalised key of a record into out (nk bytes).
  void normalise(const uint8_t* rec, uint8_t* out) const {
    int at = 0;
    for (const HostSortKey& k : keys) {
      uint8_t* dst = out + at;
      std::memcpy(dst, rec + k.position - 1, static_cast<size_t>(k.length));
      if (!k.character && k.length == 8) {
        uint64_t bits;
        std::memcpy(&bits, dst, 8);
        store_big_endian(dst, double_sort_form(bits));
      } else if (collate) {
        for (int i = 0; i < k.length; ++i) dst[i] = table[dst[i]];
      }
      if (k.descending)
        for (int i = 0; i < k.length; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
      at += k.length;
    }
  }

  void add(const uint8_t* rec) {
    uint8_t key[512];
    std::vector<uint8_t> big;
    uint8_t* kp = key;
    if (nk > static_cast<int>(sizeof key)) {
      big.resize(static_cast<size_t>(nk));
      kp = big.data();
    }
    normalise(rec, kp);
    const Entry e{load_big_endian(kp, nk), static_cast<uint64_t>(seq++)};
    entries.append(&e, 1);
    if (nk > 8) tails.append(kp + 8, static_cast<size_t>(nk - 8));
    records.append(rec, static_cast<size_t>(reclen));
  }

  // Index of an entry's chunk position (entries keep the arrival number;
  // the chunk holds entries seq - base).
  int64_t base = 0;

  void sort_chunk() {
    const int tl = tail_len();
    const uint8_t* t = tails.data();
    const int64_t b0 = base;
    if (entries.empty()) return;
    // Equal keys keep arrival order through the arrival number. The entries
    // are sorted in place (a sort through a second area as large as the
    // entries pays for its fresh memory more than it saves): a radix sort
    // by the bytes of the first eight key bytes, from the most significant,
    // permuting within the area, and a comparison sort of the small or equal
    // groups it leaves.
    if (tl == 0) {
      radix_sort(entries.data(), entries.size(), 56, key_word,
                 [](const Entry& a, const Entry& b) { return a.k0 != b.k0 ? a.k0 < b.k0 : a.seq < b.seq; });
    } else {
      radix_sort(entries.data(), entries.size(), 56, key_word, [t, tl, b0](const Entry& a, const Entry& b) {
        if (a.k0 != b.k0) return a.k0 < b.k0;
        const int c = std::memcmp(t + (a.seq - b0) * tl, t + (b.seq - b0) * tl, static_cast<size_t>(tl));
        return c != 0 ? c < 0 : a.seq < b.seq;
      });
    }
  }

  // Writes the normalised key of an entry (nk bytes) into out.
  void key_of(const Entry& e, uint8_t* out) const {
    uint8_t k0[8];
    store_big_endian(k0, e.k0);
    std::memcpy(out, k0, static_cast<size_t>(std::min(nk, 8)));
    if (nk > 8) std::memcpy(out + 8, tails.data() + (e.seq - base) * tail_len(), static_cast<size_t>(tail_len()));
  }
  const uint8_t* record_of(const Entry& e) const { return records.data() + (e.seq - base) * reclen; }

  void clear_chunk() {
    base = seq;
    entries.clear();
    tails.clear();
    records.clear();
  }
};

// Holds an output routine and the duplicate rules between items.
struct Emitter {
  SortJob* job;
  HostSortOutRtn out;
  void* ctx;
  std::vector<uint8_t> last_key, last_rec;
  bool any = false;
  int emit(const uint8_t* key, uint8_t* rec) {
    if (any && job->nodupkey && std::memcmp(key, last_key.data(), static_cast<size_t>(job->nk)) == 0) return 0;
    if (any && job->noduprec && std::memcmp(rec, last_rec.data(), static_cast<size_t>(job->reclen)) == 0) return 0;
    if (job->nodupkey) last_key.assign(key, key + job->nk);
    if (job->noduprec) last_rec.assign(rec, rec + job->reclen);
    any = true;
    return out(ctx, rec);
  }
};

constexpr size_t kFanIn = 64;
int merge_runs(SortJob* job, size_t from, size_t to, Emitter* emitter);

// Writes the sorted chunk as a run on a new utility file. Runs are merged
// as they come, kFanIn of one level into one of the next, so that only a
// few runs (fewer than kFanIn of each level) are open at once however
// small the budget: every open run holds a file.
int spill(SortJob* job) {
  job->sort_chunk();
  UtilFileOpenBlock block{};
  std::memcpy(block.member, "SORTRUN ", 8);
  block.flags = 0x80000008;
  void* file = nullptr;
  int rc = svc::xcopen(&file, &block);
  if (rc < 0) return rc;
  job->runs.push_back({file, static_cast<int64_t>(job->entries.size())});
  std::vector<uint8_t> item(static_cast<size_t>(job->item_size()));
  for (const auto& e : job->entries) {
    job->key_of(e, item.data());
    store_big_endian(item.data() + job->nk, e.seq);
    std::memcpy(item.data() + job->nk + 8, job->record_of(e), static_cast<size_t>(job->reclen));
    rc = svc::xcwrite(file, item.data(), job->item_size());
    if (rc != 0) return rc;
  }
  job->clear_chunk();
  rc = svc::xcpoint(file, 0);
  auto& runs = job->runs;
  while (rc == 0 && runs.size() >= kFanIn &&
         std::all_of(runs.end() - kFanIn, runs.end(), [&](const SortJob::Run& r) { return r.level == runs.back().level; }))
    rc = merge_runs(job, runs.size() - kFanIn, runs.size(), nullptr);
  return rc;
}

// Merges runs [from, to) into the emitter or, without one, into a new run
// that takes their place (one level above the highest of them). Arrival
// numbers are part of the compared key, so the order of runs never matters.
int merge_runs(SortJob* job, size_t from, size_t to, Emitter* emitter) {
  const int isz = job->item_size();
  const int cmp_len = job->nk + 8;
  const size_t n = to - from;
  std::vector<std::vector<uint8_t>> cur(n, std::vector<uint8_t>(static_cast<size_t>(isz)));
  std::vector<int64_t> left(n);
  std::vector<int> heap;
  auto less = [&](int a, int b) { return std::memcmp(cur[a].data(), cur[b].data(), static_cast<size_t>(cmp_len)) > 0; };
  for (size_t i = 0; i < n; ++i) {
    left[i] = job->runs[from + i].count;
    if (left[i] > 0) {
      const int rc = svc::xcread(job->runs[from + i].file, cur[i].data(), isz);
      if (rc != 0) return rc < 0 ? rc : status(0x80002052u);
      --left[i];
      heap.push_back(static_cast<int>(i));
    }
  }
  std::make_heap(heap.begin(), heap.end(), less);
  void* out_file = nullptr;
  int64_t out_count = 0;
  if (emitter == nullptr) {
    UtilFileOpenBlock block{};
    std::memcpy(block.member, "SORTRUN ", 8);
    block.flags = 0x80000008;
    const int rc = svc::xcopen(&out_file, &block);
    if (rc < 0) return rc;
  }
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), less);
    const int i = heap.back();
    uint8_t* item = cur[i].data();
    int rc = emitter ? emitter->emit(item, item + cmp_len) : svc::xcwrite(out_file, item, isz);
    if (rc != 0) return rc;
    ++out_count;
    if (left[i] > 0) {
      rc = svc::xcread(job->runs[from + i].file, item, isz);
      if (rc != 0) return rc < 0 ? rc : status(0x80002052u);
      --left[i];
      std::push_heap(heap.begin(), heap.end(), less);
    } else {
      heap.pop_back();
    }
  }
  int level = 0;
  for (size_t i = from; i < to; ++i) {
    svc::xcclose(job->runs[i].file, 1);
    level = std::max(level, job->runs[i].level + 1);
  }
  job->runs.erase(job->runs.begin() + static_cast<std::ptrdiff_t>(from), job->runs.begin() + static_cast<std::ptrdiff_t>(to));
  if (emitter == nullptr) {
    job->runs.insert(job->runs.begin() + static_cast<std::ptrdiff_t>(from), {out_file, out_count, level});
    return svc::xcpoint(out_file, 0);
  }
  return 0;
}

void close_runs(SortJob* job) {
  for (auto& r : job->runs)
    if (r.file != nullptr) svc::xcclose(r.file, 1);
  job->runs.clear();
}

// The sorts of a step.
struct SortJobs : Resource {
  std::vector<std::unique_ptr<SortJob>> jobs;
  SortJob* find(void* handle) {
    for (auto& j : jobs)
      if (j.get() == handle) return j.get();
    return nullptr;
  }
};

bool option_named(const HostSortOption& o, const char* name) {
  return o.nameLength == static_cast<int>(std::strlen(name)) &&
         std::memcmp(o.name, name, static_cast<size_t>(o.nameLength)) == 0;
}

// Loads the forward table of a collating sequence through the catalogue.
bool load_table(const char* name8, uint8_t* table) {
  HostEntryName block{};
  int len = 8;
  while (len > 0 && (name8[len - 1] == ' ' || name8[len - 1] == '\0')) --len;
  block.nameLength = static_cast<uint16_t>(len);
  for (int i = 0; i < len; ++i) block.name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name8[i])));
  std::memcpy(block.memberType, "TRANTAB ", 8);
  block.mode = 1;
  void* h = nullptr;
  if (svc::xhoopen(0, &block, &h) != 0) return false;
  HostEntryIo io{};
  io.buffer = table;
  const int rc = svc::xhoread(h, &io);
  svc::xhoclos(h, 0);
  return rc == 0 && io.kind == '^';
}

}  // namespace

namespace svc {

int wzsrini(void** handle, void* options, const void* keys, int count, int reclen) {
  if (handle == nullptr) return status(kHostSortBadHandle);
  *handle = nullptr;
  Step* step = current_step_or_null();
  if (step == nullptr || keys == nullptr || reclen <= 0) return status(kHostSortDeclined);
  auto job = std::make_unique<SortJob>();
  job->reclen = reclen;
  job->expected = count < 0 ? -static_cast<int64_t>(count) : count;
  int32_t nkeys = 0;
  std::memcpy(&nkeys, keys, sizeof nkeys);
  if (nkeys <= 0) return status(kHostSortDeclined);
  const auto* k = reinterpret_cast<const HostSortKey*>(static_cast<const uint8_t*>(keys) + kHostKeyListHeader);
  for (int i = 0; i < nkeys; ++i) {
    // Keys outside the record, and numeric keys that are no double, are
    // left to the library's own sort.
    if (k[i].length <= 0 || k[i].position < 1 || k[i].position - 1 + k[i].length > reclen ||
        (!k[i].character && k[i].length != 8))
      return status(kHostSortDeclined);
    job->keys.push_back(k[i]);
    job->nk += k[i].length;
  }
  const std::string* size_option = option_text("SORTSIZE");
  job->budget = size_option ? std::atoll(size_option->c_str()) : 0;
  if (options != nullptr) {
    int32_t n = 0;
    std::memcpy(&n, options, sizeof n);
    auto* o = reinterpret_cast<HostSortOption*>(static_cast<uint8_t*>(options) + kHostOptionListHeader);
    for (int i = 0; i < n; ++i) {
      HostSortOption& opt = o[i];
      if (option_named(opt, "EQUALS  ") || option_named(opt, "TAGSORT ")) {
        opt.status = 1;  // every sort here keeps arrival order among equal keys
      } else if (option_named(opt, "NODUPKEY")) {
        job->nodupkey = true;
        opt.status = 1;
      } else if (option_named(opt, "NODUPREC")) {
        job->noduprec = true;
        opt.status = 1;
      } else if (option_named(opt, "SORTSIZE") && opt.valueLength == 4) {
        int32_t v = 0;
        std::memcpy(&v, opt.value, 4);
        if (v > 0) job->budget = v;
        opt.status = 1;
      } else if (option_named(opt, "SORTSEQ ") && opt.valueLength == 8) {
        if (load_table(static_cast<const char*>(opt.value), job->table)) {
          job->collate = true;
          opt.status = 1;
        }
      }
    }
  }
  if (job->budget <= 0) job->budget = 0x7FFFFFFF;
  *handle = job.get();
  step->state<SortJobs>().jobs.push_back(std::move(job));
  return 0;
}

int wzsrsor(void* handle, int (*in)(void*, void**), void* in_context, int (*out)(void*, void*),
            void* out_context) {
  Step* step = current_step_or_null();
  SortJob* job = step ? step->state<SortJobs>().find(handle) : nullptr;
  if (job == nullptr || in == nullptr || out == nullptr) return status(kHostSortBadHandle);
  const SortSubsystem* sub = step->find<SortSubsystem>();
  if (sub != nullptr && sub->name == "DUMMYHOST") {
    for (;;) {
      void* rec = nullptr;
      int rc = in(in_context, &rec);
      if (rc != 0) return (static_cast<uint32_t>(rc) & kStatusMask) == kStatusEndOfFile ? 0 : rc;
      if ((rc = out(out_context, rec)) != 0) return rc;
    }
  }
  // Records held in memory at once: the budget over the bytes one costs.
  const int64_t per_record = job->reclen + job->tail_len() + static_cast<int64_t>(sizeof(SortJob::Entry));
  const int64_t chunk = std::max<int64_t>(1, job->budget / per_record);
  // The count offered sizes the areas at once (untouched until stored);
  // past it they grow as records come. When the budget holds fewer records
  // than that, the areas are filled and sorted again for every run: huge
  // pages pay there (fewer TLB misses in the sort), their first touch only
  // once.
  if (const int64_t first = std::min(chunk, job->expected); first > 0) {
    job->entries.reserve(static_cast<size_t>(first));
    job->records.reserve(static_cast<size_t>(first * job->reclen));
    job->tails.reserve(static_cast<size_t>(first * job->tail_len()));
    if (chunk < job->expected) {
      job->entries.advise_huge();
      job->records.advise_huge();
      job->tails.advise_huge();
    }
  }
  int rc = 0;
  for (;;) {
    void* rec = nullptr;
    rc = in(in_context, &rec);
    if (rc != 0) {
      if ((static_cast<uint32_t>(rc) & kStatusMask) == kStatusEndOfFile) rc = 0;
      break;
    }
    job->add(static_cast<const uint8_t*>(rec));
    if (static_cast<int64_t>(job->entries.size()) >= chunk) {
      rc = spill(job);
      if (rc != 0) break;
    }
  }
  Emitter emitter{job, out, out_context, {}, {}, false};
  if (rc == 0 && job->runs.empty()) {
    job->sort_chunk();
    std::vector<uint8_t> key(static_cast<size_t>(job->nk));
    const bool keys_needed = job->nodupkey;
    const size_t n = job->entries.size();
    for (size_t i = 0; i < n; ++i) {
      const auto& e = job->entries[i];
      // The records are read in key order, at random places: fetch ahead.
      if (i + 64 < n) __builtin_prefetch(job->record_of(job->entries[i + 64]));
      if (keys_needed) job->key_of(e, key.data());
      // The output routine gets the stored record itself (it may change it:
      // nothing here reads a record after handing it over).
      if ((rc = emitter.emit(key.data(), const_cast<uint8_t*>(job->record_of(e)))) != 0) break;
    }
    job->clear_chunk();
    return rc;
  }
  if (rc == 0 && !job->entries.empty()) rc = spill(job);
  // Merge passes, the smallest runs first, until one merge reaches the output.
  while (rc == 0 && job->runs.size() > kFanIn) rc = merge_runs(job, job->runs.size() - kFanIn, job->runs.size(), nullptr);
  if (rc == 0) rc = merge_runs(job, 0, job->runs.size(), &emitter);
  close_runs(job);
  return rc;
}

int wzsrter(void* handle) {
  Step* step = current_step_or_null();
  if (step == nullptr || handle == nullptr) return 0;
  auto& jobs = step->state<SortJobs>().jobs;
  for (auto it = jobs.begin(); it != jobs.end(); ++it)
    if (it->get() == handle) {
      close_runs(it->get());
      jobs.erase(it);
      return 0;
    }
  return status(kHostSortBadHandle);
}

int wrgtsub(int r1, int r2, const char** name, int* length) {
  Step* step = current_step_or_null();
  const SortSubsystem* sub = step ? step->find<SortSubsystem>() : nullptr;
  static const std::string kDefault = "QORSORT";
  const std::string& n = sub ? sub->name : kDefault;
  if (name != nullptr) *name = n.c_str();
  if (length != nullptr) *length = static_cast<int>(n.size());
  return 0;
}

int wrmksub(int mode, const char* name, int length) {
  Step* step = current_step_or_null();
  if (step == nullptr || name == nullptr || length <= 0) return status(kHostSortDeclined);
  const std::string n(name, static_cast<size_t>(length));
  if (n != "DUMMYHOST" && n != "QORSORT") return status(kHostSortDeclined);
  step->state<SortSubsystem>().name = n;
  return 0;
}

void wzcsdbl(uint8_t* bytes) {
  uint64_t bits;
  std::memcpy(&bits, bytes, 8);
  store_big_endian(bytes, double_sort_form(bits));
}

int xhcinfo(int item) { return item == 1 ? 1000 : 0; }

int vtdoit() { return 0; }

}  // namespace svc

}  // namespace qor::host
