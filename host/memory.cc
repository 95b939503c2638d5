// Host memory handlers and pools (see memory.h), and the pool and shortage
// operations modules call: xmpoolc, xmpoold, xmemmsg.
#include "host/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "host/directory.h"
#include "host/log.h"
#include "host/run.h"

namespace qor::host {

namespace {

constexpr uint32_t kPoolMagic = 0x504F4F4Cu;  // "POOL"

// The blocks of a pool and their sizes: an open-addressed table (linear
// probing, a null block marks a free slot) that takes a block without an
// allocation of its own; a procedure takes a block per subject or level.
class BlockTable {
 public:
  size_t size() const { return used_; }
  void add(void* block, size_t bytes) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t i = home(block);
    while (slots_[i].block != nullptr) i = next(i);
    slots_[i] = {block, bytes};
    ++used_;
  }
  // The slot of a block, or npos when the pool does not hold it.
  size_t find(const void* block) const {
    if (used_ == 0 || block == nullptr) return npos;
    for (size_t i = home(block);; i = next(i)) {
      if (slots_[i].block == block) return i;
      if (slots_[i].block == nullptr) return npos;
    }
  }
  void* block(size_t i) const { return slots_[i].block; }
  size_t bytes(size_t i) const { return slots_[i].bytes; }
  // Hands every block and its size to f, then holds none.
  template <class F>
  void drain(F f) {
    for (Slot& s : slots_)
      if (s.block != nullptr) {
        f(s.block, s.bytes);
        s = {};
      }
    used_ = 0;
  }
  // Empties slot i; the blocks after it in its probe run move back so that
  // each stays reachable from its home slot.
  void remove(size_t i) {
    slots_[i] = {};
    --used_;
    for (size_t j = next(i); slots_[j].block != nullptr; j = next(j)) {
      const size_t h = home(slots_[j].block);
      // The block at j may fill the hole at i when its home is not in (i, j].
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = {};
      i = j;
    }
  }
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  struct Slot {
    void* block = nullptr;
    size_t bytes = 0;
  };
  size_t home(const void* block) const {
    uint64_t k = reinterpret_cast<uintptr_t>(block);
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return static_cast<size_t>(k) & (slots_.size() - 1);
  }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old)
      if (s.block != nullptr) add(s.block, s.bytes);
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The handler record comes first so that a HostMemHandler* is a Pool*.
struct Pool {
  HostMemHandler handler;
  uint32_t magic;
  bool counted;
  BlockTable* blocks;
};

MemoryStats g_stats;
size_t g_budget = 0;

std::unordered_set<const HostMemHandler*>& live_pools() {
  static std::unordered_set<const HostMemHandler*> pools;
  return pools;
}

Pool* as_pool(HostMemHandler* h) {
  if (h == nullptr || live_pools().count(h) == 0) return nullptr;
  return reinterpret_cast<Pool*>(h);
}

void* pool_alloc(HostMemHandler* self, size_t size, int flags) {
  Pool* pool = as_pool(self);
  if (pool == nullptr) return nullptr;
  if (g_budget != 0 && (size > g_budget || g_stats.bytes_in_use > g_budget - size)) {
    ++g_stats.refused;
    g_stats.last_refused = size;
    return nullptr;
  }
  // A zero-byte request still gets a distinct block.
  const size_t n = size == 0 ? 1 : size;
  void* block = (flags & 0x2) ? std::calloc(1, n) : std::malloc(n);
  if (block == nullptr) {
    ++g_stats.refused;
    g_stats.last_refused = size;
    return nullptr;
  }
  pool->blocks->add(block, size);
  ++g_stats.live_blocks;
  g_stats.bytes_in_use += size;
  if (g_stats.bytes_in_use > g_stats.peak_bytes) g_stats.peak_bytes = g_stats.bytes_in_use;
  return block;
}

void free_block(Pool* pool, size_t slot) {
  g_stats.bytes_in_use -= pool->blocks->bytes(slot);
  --g_stats.live_blocks;
  std::free(pool->blocks->block(slot));
  pool->blocks->remove(slot);
}

int pool_free(HostMemHandler* self, void* block, int a, int b) {
  Pool* pool = as_pool(self);
  if (pool == nullptr) return kFreeNotOwned;
  if (block == nullptr) return 0;
  const size_t slot = pool->blocks->find(block);
  if (slot == BlockTable::npos) return kFreeNotOwned;
  free_block(pool, slot);
  return 0;
}

// Pools made by xmpoolc during a step; those still alive at its end go with it.
struct StepPools : Resource {
  std::vector<HostMemHandler*> pools;
  ~StepPools() override {
    for (auto it = pools.rbegin(); it != pools.rend(); ++it) destroy_pool(*it);
  }
};

}  // namespace

void reset_memory_peak() { g_stats.peak_bytes = g_stats.bytes_in_use; }

MemoryStats memory_stats() {
  MemoryStats s = g_stats;
  s.live_pools = 0;
  for (const HostMemHandler* h : live_pools())
    if (reinterpret_cast<const Pool*>(h)->counted) ++s.live_pools;
  return s;
}

void set_memory_budget(size_t bytes) { g_budget = bytes; }
size_t memory_budget() { return g_budget; }

HostMemHandler* make_pool(bool counted) {
  auto* pool = new Pool{{&pool_alloc, &pool_free}, kPoolMagic, counted,
                        new BlockTable()};
  live_pools().insert(&pool->handler);
  return &pool->handler;
}

void release_blocks(HostMemHandler* h) {
  Pool* pool = as_pool(h);
  if (pool == nullptr) return;
  pool->blocks->drain([](void* block, size_t bytes) {
    g_stats.bytes_in_use -= bytes;
    --g_stats.live_blocks;
    std::free(block);
  });
}

void destroy_pool(HostMemHandler* h) {
  Pool* pool = as_pool(h);
  if (pool == nullptr) return;
  release_blocks(h);
  live_pools().erase(h);
  delete pool->blocks;
  pool->magic = 0;
  delete pool;
}

long pool_blocks(const HostMemHandler* h) {
  if (h == nullptr || live_pools().count(h) == 0) return 0;
  return static_cast<long>(reinterpret_cast<const Pool*>(h)->blocks->size());
}

bool is_pool(const HostMemHandler* h) { return h != nullptr && live_pools().count(h) != 0; }

namespace svc {

HostMemHandler* xmpoolc(int kind, int block_size, int flags) {
  // A pool costs nothing of the budget until blocks are taken from it, but a
  // budget already spent refuses new pools too.
  if (g_budget != 0 && g_stats.bytes_in_use >= g_budget) {
    ++g_stats.refused;
    return nullptr;
  }
  HostMemHandler* pool = make_pool(true);
  if (Step* step = current_step_or_null()) step->state<StepPools>().pools.push_back(pool);
  return pool;
}

int xmpoold(HostMemHandler* pool) {
  if (!is_pool(pool)) return kFreeNotOwned;
  if (Step* step = current_step_or_null()) {
    if (auto* owned = step->find<StepPools>()) {
      auto& v = owned->pools;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == pool) {
          v.erase(it);
          break;
        }
    }
  }
  destroy_pool(pool);
  return 0;
}

// A negative amount only marks a shortage the caller has already handled
// (and reported in its own words); 0 reports the last refused request.
// A size of 2^63 bytes or more is no real request: a size computation
// overflowed (often a negative count converted to a size), and is reported
// as such.
void xmemmsg(double amount) {
  if (amount < 0) return;
  const double size = amount == 0 ? static_cast<double>(g_stats.last_refused) : amount;
  if (size >= 9223372036854775808.0)
    log_message(100, 13);
  else
    log_message(100, 10, size);
}

double xmemdef() { return static_cast<double>(g_stats.last_refused); }

double xmpools() {
  if (g_budget == 0) return 9007199254740992.0;
  return g_stats.bytes_in_use >= g_budget ? 0.0 : static_cast<double>(g_budget - g_stats.bytes_in_use);
}

double xmsize(HostMemHandler* pool) { return is_pool(pool) ? xmpools() : 0.0; }

}  // namespace svc

}  // namespace qor::host
