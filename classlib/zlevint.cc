// Zeroed allocation for the classification-effects library.
#include "classlib/zlevint.h"

#include <cstring>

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
  if (t.keys == nullptr) return;
  for (uint32_t i = 0; i <= t.mask; ++i) t.values[i] = -1;
  t.used = 0;
}

void bits_add(HostMemHandler* pool, BitsIndex& t, uint64_t bits, intptr_t value) {
  if (value == -1 || t.used >= t.limit) return;
  // At most a quarter of the slots full (fewer probes a lookup), half of
  // them in a large table.
  const uint32_t spread = t.mask + 1 < (1u << 16) ? 4 : 2;
  if (t.keys == nullptr || spread * (t.used + 1) > t.mask + 1) {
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
  for (; t.values[i] != -1; i = (i + 1) & t.mask)
    if (t.keys[i] == bits) return;
  t.keys[i] = bits;
  t.values[i] = value;
  ++t.used;
}

}  // namespace qor::lev
