// Default record routines: work records for the built-in sort (zxcget,
// zxcput) and plain records for the host sort (zxcin1, zxcout1).
#include <cstring>

#include "frame/services.h"
#include "sortlib/zsort.h"
#include "sortlib/zsortint.h"

namespace {

// Carries records between the utility files and whichever sort runs. For the built-in sort, zxcget
// reads a record behind the key area of a work record and builds the comparable key in front of
// it, and zxcput writes back just the record part. For the host sort, zxcin1 and zxcout1 pass
// plain records; with sortseqf set, character keys are translated on the way in and translated
// back on the way out. Both pairs count in inrec and outrec, and both output routines keep the
// last distinct record in prevRec.
const HostSortKey* host_keys(const SortBody* b, int32_t* count) {
  const auto* base = static_cast<const uint8_t*>(b->hostKeys);
  std::memcpy(count, base, sizeof *count);
  return reinterpret_cast<const HostSortKey*>(base + kHostKeyListHeader);
}

// Translates the character keys of a record through a table.
void translate_keys(const SortBody* b, uint8_t* record, const uint8_t* table) {
  int32_t n = 0;
  const HostSortKey* keys = host_keys(b, &n);
  for (int32_t k = 0; k < n; ++k)
    if (keys[k].character) wzsttbl(record + keys[k].position - 1, keys[k].length, table);
}

}  // namespace

extern "C" {

// Reversing turns a little-endian key into one that compares from its most significant byte: 01 02
// 03 04 becomes 04 03 02 01.
int vzbytrv(uint8_t* bytes, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const uint8_t t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
  }
  return 0;
}

void wzsttbl(uint8_t* bytes, int n, const uint8_t* table) {
  if (bytes == nullptr || table == nullptr || n <= 0) return;
  for (int i = 0; i < n; ++i) bytes[i] = table[bytes[i]];
}

int zxcget(SortBody* b, uint8_t* work) {
  uint8_t* record = work + b->keylen;
  const int rc = xcread(b->inHandle, record, static_cast<int>(b->reclen));
  if (rc != 0) return rc;
  ++b->inrec;
  for (uint32_t k = 0; k < b->nKeysUsed; ++k) {
    const SortKeyInfo& key = b->keyInfo[k];
    uint8_t* dst = work + key.position;
    const int len = static_cast<int>(key.length);
    // The key is built in a copy, so the record behind it keeps its own bytes for zxcput to write.
    std::memcpy(dst, record + key.offset, key.length);
    if (key.type == 1) wzcsdbl(dst);
    else if (key.type == 3) vzbytrv(dst, len);
    else if (key.type & 0x8000) wzsttbl(dst, len, b->collate);
    // Complementing turns the byte order round: 0x10 and 0x20 become 0xEF and 0xDF, so the larger
    // value now compares lower.
    if (key.order == 2)
      for (int i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
  }
  // The reading number goes in big-endian, so a byte comparison follows input order: record 258
  // gives 00 00 01 02. Offset 0 means no sequence field.
  if (b->seqOffset != 0) {
    const uint32_t s = static_cast<uint32_t>(b->inrec);
    uint8_t* p = work + b->seqOffset;
    p[0] = static_cast<uint8_t>(s >> 24);
    p[1] = static_cast<uint8_t>(s >> 16);
    p[2] = static_cast<uint8_t>(s >> 8);
    p[3] = static_cast<uint8_t>(s);
  }
  return 0;
}

int zxcput(SortBody* b, uint8_t* work) {
  const uint8_t* record = work + b->keylen;
  if (b->noDupRec) {
    // Nothing is in prevRec before the first write, hence the outrec test. Just neighbouring
    // repeats are dropped, and a dropped record still returns 0.
    if (b->outrec > 0 && std::memcmp(record, b->prevRec, b->reclen) == 0) return 0;
    std::memcpy(b->prevRec, record, b->reclen);
  }
  const int rc = xcwrite(b->outFile, record, static_cast<int>(b->reclen));
  if (rc != 0) return rc;
  ++b->outrec;
  return 0;
}

int zxcin1(void* body, void** record) {
  SortBody* b = static_cast<SortBody*>(body);
  uint8_t* buffer = b->modifyBuf ? b->modifyBuf : static_cast<uint8_t*>(b->recBuf);
  *record = buffer;
  uint8_t* rec = buffer + b->prefield;
  const int rc = xcread(b->inHandle, rec, static_cast<int>(b->reclen));
  if (rc != 0) return qor::sortlib::end_of_input(rc) ? 0x801 : rc;
  if (b->sortseqf) translate_keys(b, rec, b->collate);
  ++b->inrec;
  if (b->yieldobs != 0 && b->inrec % b->yieldobs == 0) vtdoit();
  return 0;
}

int zxcout1(void* body, void* record) {
  SortBody* b = static_cast<SortBody*>(body);
  uint8_t* rec = static_cast<uint8_t*>(record) + b->prefield;
  // Comparison and saved copy must come before the back-translation, so that both sides are in
  // translated form.
  if (b->nodupf) {
    if (b->outrec != 0 && std::memcmp(rec, b->prevRec, b->reclen) == 0) return 0;
    std::memcpy(b->prevRec, rec, b->reclen);
  }
  if (b->sortseqf) translate_keys(b, rec, b->collateInv);
  const int rc = xcwrite(b->outFile, rec, static_cast<int>(b->reclen));
  if (rc != 0) return rc;
  ++b->outrec;
  if (b->yieldobs != 0 && b->outrec % b->yieldobs == 0) vtdoit();
  return 0;
}

}  // extern "C"
