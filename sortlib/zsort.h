// The sort library: orders the fixed-length records of a utility file by a
// list of keys into a second utility file, through the host's sort service
// or through the library's own external merge sort on a host page file.
// Every record travels as a work record whose front is a normalised key, so
// that every ordering decision is a plain byte comparison.
//
// Callers zero a SortRequest, fill the input and output files, the keys, the
// record length and count, a record buffer and the pool, install zsorxci,
// zsorxct, zxcget, zxcput and zxcrtn, and call zsort.
#pragma once

#include <cstdint>

#include "frame/records.h"
#include "frame/hostsort.h"

extern "C" {

// One key, in order of significance.
struct SortKey {
  uint32_t offset;   // byte offset of the key in the record
  int16_t length;    // key length in bytes
  uint16_t type;     // 1 double, 2 character, 3 integer (little-endian)
  uint16_t order;    // 1 ascending, 2 descending
};

// Internal key table entry built by the init callback (20 bytes).
struct SortKeyInfo {
  uint32_t length;
  uint32_t offset;
  uint16_t type;     // 0xFFFF: a character key translated through `collate`
  uint16_t order;
  uint32_t position; // offset of the key inside the normalised key
  uint32_t spare;
};

struct SortBody;
struct SortRun;

using SortInitFn = int (*)(SortBody* body);
using SortTermFn = void (*)(SortBody* body);
using SortGetFn = int (*)(SortBody* body, uint8_t* work);
using SortPutFn = int (*)(SortBody* body, uint8_t* work);
using SortInRtn = HostSortInRtn;
using SortOutRtn = HostSortOutRtn;
using SortChooseFn = int (*)(SortBody* body, SortInRtn* in, void** in_context, SortOutRtn* out,
                             void** out_context);

// Everything of the request from the input file on: what every callback gets.
struct SortBody {
  void* inFile;             // input utility file, or (reclen 0) an input descriptor
  void* outFile;            // output utility file; 0: the init callback opens a scratch file
  uint32_t nKeys;
  const SortKey* keys;
  uint32_t reclen;
  int32_t nRecs;            // -1: not given
  void* recBuf;             // one record, for the host sort
  int32_t hostStatus;
  char hostSubsystem[12];
  int32_t inrec;
  int32_t outrec;
  uint8_t noDupKey, noDupRec, equals, message, list, diag, tagSort;
  char technique[4];
  char sortSeq[8];
  int32_t sortsize;         // 0: the SORTSIZE option
  int32_t leave;
  int32_t sortWkNo;
  SortGetFn getFn;
  SortPutFn putFn;
  SortChooseFn chooseFn;    // null: never the host sort
  SortInRtn inRtn;
  SortOutRtn outRtn;
  HostMemHandler* pool;
  uint8_t hasIntKey;
  uint8_t noCollate;
  int32_t xcbpage;
  int32_t inAreaK, outAreaK;
  uint8_t* collate;
  uint8_t* collateInv;
  uint32_t optionBits;
  uint8_t dummyHost;
  uint8_t skipSort;
  uint8_t eqUser;
  uint8_t ownOutFile;
  uint8_t nodupf, sortseqf;
  uint8_t hasCollatedKey;
  uint8_t diagnostics;
  uint8_t countEstimate;
  uint8_t modify;
  uint8_t dkin;
  uint8_t block;
  void* freeOnExit1;
  void* freeOnExit2;
  int32_t utilInput;
  uint8_t* modifyBuf;
  int32_t prefield;
  int32_t alocsize, isa, osa, mempage;
  void* inHandle;
  uint32_t nKeysUsed;
  SortKeyInfo* keyInfo;
  int32_t normKeyLen;
  int32_t keylen;
  int32_t seqOffset;
  int32_t workLen;
  int32_t holds, nway;
  void* pageFile;
  SortRun* runs;
  int32_t nruns, npages;
  uint8_t* prevRec;
  uint8_t* keyBuf;
  int32_t zxvput;
  void* hostKeys;
  int32_t yieldobs, yieldBlocks;
  int32_t allocError;
  int32_t result;
};

struct SortRequest {
  SortInitFn initFn;        // default zsorxci
  SortTermFn termFn;        // default zsorxct; may be null
  SortBody body;
};

// One run on the page file.
struct SortRun {
  SortRun* next;
  int32_t nrecs;
  int32_t npages;
};

// Sort codes.
enum : uint32_t {
  kSortNoKeys = 0x8003F803u,
  kSortNoRecords = 0x8003F801u,
  kSortAllocFailed = 0x8003F809u,
  kSortNothingRead = 0x3F801u,
  kSortBuiltIn = 0x2014u,
  kSortTableMissing = 0x8001C006u,
  kSortTableIncomplete = 0x1C00Au,
};

// Option bits of optionBits.
enum : uint32_t {
  kSortOptNoDupKey = 2,
  kSortOptTagSort = 4,
  kSortOptEquals = 8,
  kSortOptNoDupRec = 16,
  kSortOptMessage = 128,
  kSortOptList = 256,
  kSortOptDiag = 512,
  kSortOptEqUser = 1024,
};

// The driver: 0, or the code of the failing step.
int zsort(SortRequest* request);

// Default callbacks.
int zsorxci(SortBody* body);
void zsorxct(SortBody* body);
int zxcrtn(SortBody* body, SortInRtn* in, void** in_context, SortOutRtn* out, void** out_context);

// Record routines.
int zxcget(SortBody* body, uint8_t* work);
int zxcput(SortBody* body, uint8_t* work);
int zxcin1(void* body, void** record);
int zxcout1(void* body, void* record);
int vzbytrv(uint8_t* bytes, int n);
void wzsttbl(uint8_t* bytes, int n, const uint8_t* table);

// Host-sort hand-off and the dummy host sort.
int zsorhsi(SortBody* body);
int myhsort(void* handle, SortInRtn in, void* in_context, SortOutRtn out, void* out_context);

// The built-in sort.
int zsorqor(SortBody* body);
int OptimalSortSize(int32_t header, int32_t page, int32_t per_page, int32_t nrecs);
void zhpsort(uint8_t** records, int n, int compare_length, int short_key);

// Collating tables stored as "TRANTAB " catalogue entries. The entry name is
// a 16-bit length followed by up to 32 characters.
int zgetttb(const char* name8, uint8_t* forward, uint8_t* inverse);
int zgettab(const void* entry_name, uint8_t* forward, uint8_t* inverse);
int zputttb(const char* name8, const uint8_t* forward, const uint8_t* inverse);
int zputtab(const void* entry_name, const uint8_t* forward, const uint8_t* inverse);

}  // extern "C"
