// The host's sort service and the services the sort library's own sort runs
// on: page files, cell areas, catalogue entries of collating tables.
//
// Sort service (vector 0): wzsrini offers a sort with an option list and a
// key list; the host marks the options it handles (EQUALS, NODUPKEY,
// NODUPREC, SORTSEQ, SORTSIZE, TAGSORT) and declines the others; wzsrsor pulls
// every record from an input routine, orders it stably by the keys and hands
// it to an output routine; records beyond the memory budget (the SORTSIZE
// option of the list, else the host option SORTSIZE) go in sorted runs to
// the step's utility files and are merged back. wzsrter ends the sort.
// wrgtsub/wrmksub read and select the sort subsystem ("QORSORT" or
// "DUMMYHOST"); wzcsdbl rewrites a double into bytes whose order is the
// numeric order, missing values first (._ < . < .A < ... < .Z).
//
// Page files (vector 39): numbered pages of one size on a utility file,
// fetched into held page buffers, written back and dropped by number.
//
// Catalogue entries (vector 207): the "TRANTAB " members that hold a
// collating table pair. The host ships DANISH and SWEDISH (Latin-1); pairs
// written during the run are kept for the rest of the run.
#pragma once

#include <cstdint>

extern "C" {

// Record routines of a host sort: the input routine points *record at the
// next record (0x801 at the end of the input); the output routine takes one
// record in order. Both return 0 or a code that ends the sort.
typedef int (*HostSortInRtn)(void* context, void** record);
typedef int (*HostSortOutRtn)(void* context, void* record);

// Option list of wzsrini: a 32-bit count, the entries from offset
// kHostOptionListHeader on, then the names and values they point at.
struct HostSortOption {
  const char* name;         // blank-padded
  int32_t nameLength;       // 8, or 9 for TECHNIQUE
  void* value;
  int32_t valueLength;      // 0, 1, 2, 4 or 8; the host may return a number here (MODIFY)
  uint8_t status;           // set nonzero by the host for an option it handles
};
// Key list of wzsrini: a 32-bit count, then the keys from offset 4 on.
struct HostSortKey {
  int32_t length;
  int32_t position;         // 1-based
  uint8_t character;        // 1 unless the key is a double
  uint8_t descending;
};

// Name block of xhoopen (384 bytes, zero except the fields below).
struct HostEntryName {
  uint8_t reserved0[4];
  uint16_t nameLength;      // 4
  char name[32];            // 6
  char memberType[8];       // 38 "TRANTAB "
  uint8_t reserved46[42];
  uint16_t writeFlag;       // 88 0x0200 when writing
  uint8_t reserved90[22];
  int32_t mode;             // 112 1 read, 2 write
  uint8_t reserved116[268];
};

// Record block of xhoread / xhowrit (28 bytes on a 32-bit host; the buffer
// pointer is native).
struct HostEntryIo {
  void* buffer;             // 0 256 bytes
  int32_t length;           // 4 256 when writing
  uint16_t kind;            // 8 '^' forward table, '_' inverse table
  uint8_t reserved[16];
};

}  // extern "C"

static_assert(sizeof(HostEntryName) == 384, "entry name block layout");
static_assert(__builtin_offsetof(HostEntryName, memberType) == 38, "entry name block layout");
static_assert(__builtin_offsetof(HostEntryName, writeFlag) == 88, "entry name block layout");
static_assert(__builtin_offsetof(HostEntryName, mode) == 112, "entry name block layout");

constexpr int kHostOptionListHeader = alignof(HostSortOption) > 4 ? alignof(HostSortOption) : 4;
constexpr int kHostKeyListHeader = 4;
static_assert(alignof(HostSortKey) == 4, "host key list layout");

enum : uint32_t {
  kHostSortDeclined = 0x2015u,        // wzsrini: the host cannot take this sort
  kHostSortBadHandle = 0x80002003u,   // a sort handle the host does not know
  kPageFewerGranted = 0x803u,         // xcbcnob: fewer page holds than asked
  kPageBad = 0x80002050u,             // bad page file, page number or page not held
  kEntryNotFound = 0x8001C006u,       // xhoopen: no such entry
  kEntryNoRecord = 0x1C00Au,          // xhoread: no further record
  kEntryBadHandle = 0x8001C00Bu,
};

namespace qor::host {

// Limits of the page service (for tests): the default and smallest page
// sizes and the most pages a page file lets be held at once.
constexpr int kPageDefault = 65536;
constexpr int kPageSmallest = 4096;
constexpr int kPageMaxHolds = 512;

// Sets the most pages xcbcnob grants (0: kPageMaxHolds); for tests of
// the merge when the host grants fewer page holds than asked.
void set_page_hold_limit(int holds);

}  // namespace qor::host
