// Host memory: the allocator objects handed to modules (the start-up, second
// and task handlers of the host control block, and the pools of xmpoolc).
// Every block is counted, so a step can be checked for leaks, and a budget
// (host option MEMSIZE, bytes, 0 for none) makes allocations fail once the
// blocks in use would pass it, so that the modules' "memory is short" paths
// can be forced. A handler frees only its own blocks; releasing a handler
// frees everything it still holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/records.h"

namespace qor::host {

// Counts over every handler and pool of the process.
struct MemoryStats {
  long live_blocks = 0;      // blocks handed out and not yet freed
  long live_pools = 0;       // pools made by make_pool and not yet destroyed
  size_t bytes_in_use = 0;   // sum of the sizes of the live blocks
  size_t peak_bytes = 0;     // largest bytes_in_use seen
  long refused = 0;          // allocations refused by the budget
  size_t last_refused = 0;   // size of the last refused allocation
};
MemoryStats memory_stats();
// Starts a new high-water mark at the bytes now in use (at each step's start).
void reset_memory_peak();

// The budget in bytes; 0 means none.
void set_memory_budget(size_t bytes);
size_t memory_budget();

// Free result of a handler when the block is not one of its own.
constexpr int kFreeNotOwned = static_cast<int>(0x80001016u);

// A new handler with no blocks. `counted` pools show in live_pools (pools of
// xmpoolc); the host's own long-lived handlers are not counted.
HostMemHandler* make_pool(bool counted);
// Frees every block of the handler and the handler itself.
void destroy_pool(HostMemHandler* pool);
// Frees every block of the handler, which stays usable.
void release_blocks(HostMemHandler* pool);
// Number of live blocks of one handler.
long pool_blocks(const HostMemHandler* pool);
// True when h was made by make_pool and is not yet destroyed.
bool is_pool(const HostMemHandler* h);

}  // namespace qor::host
