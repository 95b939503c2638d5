// Lookup of a name in a NameList (see zgetnmr.h).
#include "frame/zgetnmr.h"

namespace {
// A chain longer than this is taken as broken (the indices are 16-bit).
constexpr int kMaxBlocks = 1 << 17;
}

extern "C" int zgetnmr(const NameListBlock* list, int i, const char** text, int* len) {
  if (list == nullptr || i < 0) return 1;
  const NameListBlock* block = list;
  int first = 0;
  for (int guard = 0; i > block->last; ++guard) {
    if (block->next == nullptr || guard >= kMaxBlocks) return 1;
    first = block->last + 1;
    block = block->next;
  }
  if (i < first) return 1;
  const int8_t* p = block->names;
  for (int k = first; k < i; ++k) {
    // A negative length byte would walk backwards; it counts as empty.
    const int n = p[0];
    p += 1 + (n > 0 ? n : 0);
  }
  *text = reinterpret_cast<const char*>(p + 1);
  *len = p[0];
  return 0;
}
