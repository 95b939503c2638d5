// Zeroed allocation for the classification-effects library.
#include "classlib/zlevint.h"

#include <cstring>
#include <utility>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"

namespace qor::lev {

HostMemHandler* task_memory() { return v_global_gcb_anchor->task_handler; }

void* alloc_zeroed(HostMemHandler* h, size_t size) {
  void* p = vmalcp_handler(h, size, 2);
  if (p == nullptr) {
    xmemmsg(static_cast<double>(size));
    xexit(kExitMemory, 0);
  }
  std::memset(p, 0, size);
  return p;
}

void release(HostMemHandler* h, void* block) {
  if (block != nullptr) vmfree_handler(h, block, 0, 4);
}

void bits_clear(BitsIndex& t) {
  for (uint32_t i = 0; i < t.n_whole; ++i) t.whole[i] = -1;
  t.used = 0;
  t.hashed = 0;
  if (t.keys == nullptr) return;
  for (uint32_t i = 0; i <= t.mask; ++i) t.values[i] = -1;
}

namespace {

// Whole numbers kept by number: below 2^20, in a table at most four times
// the entries (64 slots at least).
constexpr uint32_t kWholeMost = 1u << 20;

// Enters bits with value in the hashed slots (bits not there).
void hash_add(HostMemHandler* pool, BitsIndex& t, uint64_t bits, intptr_t value) {
  // At most a quarter of the slots full (fewer probes a lookup), half of
  // them in a large table.
  const uint32_t spread = t.mask + 1 < (1u << 16) ? 4 : 2;
  if (t.keys == nullptr || spread * (t.hashed + 1) > t.mask + 1) {
    // Grow to twice the slots (64 at first).
    const uint32_t slots = t.keys == nullptr ? 64u : 2 * (t.mask + 1);
    auto* keys = alloc_array<uint64_t>(pool, slots);
    auto* values = alloc_array<intptr_t>(pool, slots);
    for (uint32_t i = 0; i < slots; ++i) values[i] = -1;
    const uint32_t mask = slots - 1;
    for (uint32_t i = 0; t.keys != nullptr && i <= t.mask; ++i) {
      if (t.values[i] == -1) continue;
      uint32_t j = bits_slot(t.keys[i], mask);
      while (values[j] != -1) j = (j + 1) & mask;
      keys[j] = t.keys[i];
      values[j] = t.values[i];
    }
    release(pool, t.keys);
    release(pool, t.values);
    t.keys = keys;
    t.values = values;
    t.mask = mask;
  }
  uint32_t i = bits_slot(bits, t.mask);
  while (t.values[i] != -1) i = (i + 1) & t.mask;
  t.keys[i] = bits;
  t.values[i] = value;
  ++t.hashed;
}

// Makes room by number for whole number n (below kWholeMost) when the
// table stays dense enough; false when it would not. The hashed entries of
// whole numbers the table then covers move into it.
bool whole_room(HostMemHandler* pool, BitsIndex& t, uint32_t n) {
  uint32_t slots = 64;
  while (slots <= n) slots *= 2;
  if (slots > 64 && slots / 4 > t.used + 1) return false;
  auto* whole = alloc_array<intptr_t>(pool, slots);
  for (uint32_t i = 0; i < slots; ++i) whole[i] = i < t.n_whole ? t.whole[i] : -1;
  release(pool, t.whole);
  t.whole = whole;
  t.n_whole = slots;
  t.whole_end = bits_of_count(slots);
  if (t.keys == nullptr) return true;
  // The hashed slots without the moved entries: entered afresh.
  std::vector<std::pair<uint64_t, intptr_t>> stay;
  for (uint32_t i = 0; i <= t.mask; ++i) {
    if (t.values[i] == -1) continue;
    if (uint32_t w; bits_whole(t.keys[i], t.whole_end, &w))
      whole[w] = t.values[i];
    else
      stay.emplace_back(t.keys[i], t.values[i]);
    t.values[i] = -1;
  }
  t.hashed = 0;
  for (const auto& [bits, value] : stay) hash_add(pool, t, bits, value);
  return true;
}

}  // namespace

void bits_add(HostMemHandler* pool, BitsIndex& t, uint64_t bits, intptr_t value) {
  if (value == -1 || t.used >= t.limit || bits_find(t, bits) != -1) return;
  if (uint32_t n; bits_whole(bits, bits_of_count(kWholeMost), &n) && (n < t.n_whole || whole_room(pool, t, n))) {
    t.whole[n] = value;
  } else {
    hash_add(pool, t, bits, value);
  }
  ++t.used;
}

void bits_copy(HostMemHandler* pool, BitsIndex& to, const BitsIndex& from) {
  bits_for_each(from, [&](uint64_t bits, intptr_t value) { bits_add(pool, to, bits, value); });
}

}  // namespace qor::lev
