/*
 * Both functions turn a byte range into page-aligned bounds for madvise and ignore its result, so
 * a refusal changes only speed.
 */
#include "frame/hugemem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void qor_advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // The start rounds up and the end down: 4 MB of data at address 3 MB gives 4 MB to 6 MB, one
  // huge page.
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // Advice only: where the system declines, the pages stay small.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void qor_prefault(void* data, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (bytes < (std::size_t{1} << 20) || page == 0) return;
  // Rounded down because madvise needs a page-aligned start.
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<std::uintptr_t>(data) + bytes - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}
