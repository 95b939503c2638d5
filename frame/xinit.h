// Start-up of a procedure run and the memory wrappers of module code.
#pragma once

#include <cstddef>

#include "frame/records.h"

extern "C" {

// First call of every procedure main. Allocates the run's ModuleContext from
// the start-up handler (zero-filled) and stores it in the ProcInstance, opens
// the print destinations and fills the line descriptors, selects the start-up
// destination, and sets debug_syn / debug_sem when the host option DEBUG
// (upper-cased through translation table 2) contains "SYN" / "SEM" anywhere.
// A DEBUG text longer than 200 bytes is copied into a start-up handler block
// freed before return. When memory is short the run ends with code 1016.
void xinit();

// Block of size bytes from handler h (flags as the handler takes them: bit
// 0x2 clears the block), or null.
void* vmalcp_handler(HostMemHandler* h, size_t size, int flags);
void* vmalloc_handler(HostMemHandler* h, size_t size, int flags);
// Frees a block through the handler it came from; callers pass (block, -1, 4)
// or (block, 0, 4). Returns the handler's result (0 on success).
int vmfree_handler(HostMemHandler* h, void* block, int a, int b);

}  // extern "C"

// The ModuleContext of the running procedure (null before xinit).
ModuleContext* qor_module_context();

// A copy of n bytes in a block of the host's start-up handler (flags 4),
// which lives until the procedure ends: the grammar builders copy their
// read-only templates so that the host parser may fill the record's host
// words. When the handler has no block the run ends with xexit (1016, 0).
void* qor_startup_copy(const void* source, size_t n);
