// Compiled with -m32 -fsyntax-only by CTest: the sort records exchanged with
// the host and the callers keep their 32-bit sizes and field offsets.
#include <cstddef>

#include "sortlib/zsort.h"

#define AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " at " #off)

static_assert(sizeof(void*) == 4, "compile with -m32");

AT(SortKey, offset, 0);
AT(SortKey, length, 4);
AT(SortKey, type, 6);
AT(SortKey, order, 8);

static_assert(sizeof(SortKeyInfo) == 20);
AT(SortKeyInfo, type, 8);
AT(SortKeyInfo, position, 12);

static_assert(sizeof(HostSortOption) == 20);
AT(HostSortOption, nameLength, 4);
AT(HostSortOption, value, 8);
AT(HostSortOption, valueLength, 12);
AT(HostSortOption, status, 16);
static_assert(kHostOptionListHeader == 4);

AT(HostSortKey, position, 4);
AT(HostSortKey, character, 8);
AT(HostSortKey, descending, 9);

static_assert(sizeof(SortRun) == 12);

static_assert(sizeof(HostEntryName) == 384);
AT(HostEntryName, nameLength, 4);
AT(HostEntryName, name, 6);
AT(HostEntryName, memberType, 38);
AT(HostEntryName, writeFlag, 88);
AT(HostEntryName, mode, 112);

static_assert(sizeof(HostEntryIo) == 28);
AT(HostEntryIo, length, 4);
AT(HostEntryIo, kind, 8);
