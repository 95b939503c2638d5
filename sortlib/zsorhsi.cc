// Hand-off of a sort to the host's sort service, and the dummy host sort.
#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "sortlib/zsort.h"
#include "sortlib/zsortint.h"

namespace {

int code(uint32_t c) { return static_cast<int>(c); }
uint32_t masked(int rc) { return qor_status(rc); }

// One entry to offer: name and value bytes.
struct Offer {
  const char* name;
  int nameLength;
  uint8_t value[8];
  int valueLength;
};

// Compares o.nameLength bytes. For the nine-byte TECHNIQUE the ninth byte of an eight-character
// literal is its terminator, so the comparison stays within the literal and fails.
bool named(const HostSortOption& o, const char* name) {
  return std::memcmp(o.name, name, static_cast<size_t>(o.nameLength)) == 0;
}

// Builds the option list of the request in one pool block; null when the
// pool refuses it.
uint8_t* build_options(SortBody* b, int* count) {
  // One slot for each add call below: with all fifteen conditions true the array is exactly full,
  // so a new option needs a larger array.
  Offer offers[15];
  int n = 0;
  auto add = [&](const char* name, const void* value, int length) {
    Offer& o = offers[n++];
    o.name = name;
    o.nameLength = static_cast<int>(std::strlen(name));
    o.valueLength = length;
    if (length > 0) std::memcpy(o.value, value, static_cast<size_t>(length));
  };
  const uint8_t one = 1;
  if (b->block) {
    // Cleared while it is merely an offer; zsorhsi sets it again if the host marks the entry as
    // taken. MODIFY follows the same pattern.
    b->block = 0;
    const uint16_t records = 0;  // the host chooses the block size
    add("BLOCK   ", &records, 2);
  }
  if (b->eqUser) add("EQUSER  ", &one, 1);
  if (b->equals) add("EQUALS  ", &one, 1);
  if (b->noDupKey) add("NODUPKEY", &one, 1);
  if (b->noDupRec) add("NODUPREC", &one, 1);
  if (b->diag) add("DIAG    ", &one, 1);
  if (b->list) add("LIST    ", &one, 1);
  if (b->message) add("MESSAGE ", &one, 1);
  if (b->tagSort) add("TAGSORT ", &one, 1);
  if (b->sortWkNo != 0) {
    const int32_t v = b->sortWkNo < 0 ? 0 : b->sortWkNo;
    add("SORTWKNO", &v, 4);
  }
  if (b->sortsize != 0x7FFFFFFF) add("SORTSIZE", &b->sortsize, 4);
  if (b->leave != 0) add("LEAVE   ", &b->leave, 4);
  if (b->modify) {
    b->modify = 0;
    add("MODIFY  ", nullptr, 0);
  }
  if (b->hasCollatedKey) add("SORTSEQ ", b->sortSeq, 8);
  if (b->technique[0] != ' ' && b->technique[0] != '\0') add("TECHNIQUE", b->technique, 4);

  size_t data = 0;
  for (int i = 0; i < n; ++i) data += static_cast<size_t>(offers[i].nameLength + offers[i].valueLength);
  // The block is laid out as header, entry array, then name and value bytes. BLOCK and EQUALS
  // alone need 8+2+8+1 = 19 data bytes, with the EQUALS name at offset 10 of the data area.
  const size_t head = kHostOptionListHeader + sizeof(HostSortOption) * static_cast<size_t>(n);
  // The extra byte keeps the value pointer of a trailing zero-length MODIFY inside the block.
  auto* list = static_cast<uint8_t*>(vmalcp_handler(b->pool, head + data + 1, 6));
  if (list == nullptr) return nullptr;
  const int32_t c = n;
  std::memcpy(list, &c, sizeof c);
  auto* entries = reinterpret_cast<HostSortOption*>(list + kHostOptionListHeader);
  uint8_t* area = list + head;
  for (int i = 0; i < n; ++i) {
    std::memcpy(area, offers[i].name, static_cast<size_t>(offers[i].nameLength));
    entries[i].name = reinterpret_cast<const char*>(area);
    entries[i].nameLength = offers[i].nameLength;
    area += offers[i].nameLength;
    std::memcpy(area, offers[i].value, static_cast<size_t>(offers[i].valueLength));
    entries[i].value = area;
    entries[i].valueLength = offers[i].valueLength;
    entries[i].status = 0;
    area += offers[i].valueLength;
  }
  *count = n;
  return list;
}

}  // namespace

extern "C" {

int zsorhsi(SortBody* b) {
  // 1. options
  int nopts = 0;
  uint8_t* options = build_options(b, &nopts);
  // Up to wzsrini no handle exists, so these early exits free just what has been allocated.
  if (options == nullptr) return b->allocError;
  auto* entries = reinterpret_cast<HostSortOption*>(options + kHostOptionListHeader);
  if (b->nKeysUsed == 0) {
    vmfree_handler(b->pool, options, -1, 4);
    return code(kSortNoKeys);
  }
  // 2. count and key list
  int32_t count = b->nRecs;
  // An estimated count goes over as a negative number: an estimate of 5000 becomes -5000.
  if (b->countEstimate && count > 0) count = -count;
  auto* keys = static_cast<uint8_t*>(
      vmalcp_handler(b->pool, kHostKeyListHeader + sizeof(HostSortKey) * b->nKeysUsed, 6));
  if (keys == nullptr) {
    vmfree_handler(b->pool, options, -1, 4);
    return b->allocError;
  }
  const int32_t nk = static_cast<int32_t>(b->nKeysUsed);
  std::memcpy(keys, &nk, sizeof nk);
  auto* hk = reinterpret_cast<HostSortKey*>(keys + kHostKeyListHeader);
  for (uint32_t k = 0; k < b->nKeysUsed; ++k) {
    const SortKeyInfo& info = b->keyInfo[k];
    hk[k].length = static_cast<int32_t>(info.length);
    // Offsets count from 0 here and positions from 1 in the host list, so offset 0 becomes
    // position 1.
    hk[k].position = static_cast<int32_t>(info.offset) + 1;
    hk[k].character = info.type == 1 ? 0 : 1;
    hk[k].descending = info.order == 2 ? 1 : 0;
  }
  b->hostKeys = keys;
  // 3. start
  void* handle = nullptr;
  int rc = wzsrini(&handle, options, keys, count, static_cast<int>(b->reclen));
  // Brought to the form that step 9 turns into kSortBuiltIn.
  if (masked(rc) == masked(code(0x80002002u))) rc = 0x2002;
  bool own_pool = false;
  // 4. read the options back
  if (masked(rc) == 0 || masked(rc) == 0x2016) {
    for (int i = 0; i < nopts; ++i) {
      HostSortOption& o = entries[i];
      if (o.status != 0) {
        if (named(o, "MODIFY  ")) {
          // The host hands back the prefix size through valueLength; status 2 additionally asks
          // for the modify buffer to come from a pool of its own.
          b->prefield = o.valueLength;
          b->modify = 1;
          if (o.status == 2) own_pool = true;
        } else if (named(o, "BLOCK   ")) {
          b->block = 1;
        }
      } else if (named(o, "EQUALS  ") || named(o, "NODUPKEY") || named(o, "TAGSORT ")) {
        // Refusal of any of these three gives up the host sort and requests the built-in one.
        rc = code(kSortBuiltIn);
      } else if (named(o, "NODUPREC")) {
        b->nodupf = 1;
        // The refusal is recorded in nodupf and the entry marked as taken, so the logging loop in
        // step 7 does not report it.
        o.status = 1;
      } else if (named(o, "SORTSEQ ")) {
        b->sortseqf = 1;
        // Makes step 7 allocate modifyBuf even if the host did not take MODIFY, unless the
        // utilInput test there clears the flag again.
        b->modify = 1;
        o.status = 1;
      }
    }
  }
  // 5. the dummy host
  if (b->dummyHost) {
    wrmksub(1, "DUMMYHOST", 9);
    // Overrides whatever wzsrini or the option check produced, so the dummy run goes ahead
    // regardless.
    rc = 0;
  }
  // 6.
  b->hostStatus = rc;
  HostMemHandler* modify_pool = nullptr;
  // 7. run
  if (masked(rc) == 0 || masked(rc) == 0x2016) {
    const char* sub = nullptr;
    int sublen = 0;
    if (wrgtsub(0, 0, &sub, &sublen) == 0 && sub != nullptr && sublen > 0)
      wzstmov(sub, sublen, b->hostSubsystem, 12);
    else
      wzstmov("HOST", 4, b->hostSubsystem, 12);
    for (int i = 0; i < nopts; ++i) {
      const HostSortOption& o = entries[i];
      if (o.status == 0 && !named(o, "EQUSER  ") && !named(o, "MODIFY  ") && !named(o, "BLOCK   "))
        xpmlog(127, 14, o.nameLength, o.name);
    }
    if (b->utilInput && b->prefield == 0 && !own_pool) b->modify = 0;
    bool go = true;
    if (b->modify) {
      // Room for prefix plus record: reclen 100 and prefield 8 give 108 bytes.
      const size_t size = b->reclen + static_cast<uint32_t>(b->prefield);
      if (own_pool) {
        modify_pool = xmpoolc(static_cast<int>(size), 0, 16);
        if (modify_pool != nullptr) b->modifyBuf = static_cast<uint8_t*>(vmalcp_handler(modify_pool, size, 4));
      } else {
        b->modifyBuf = static_cast<uint8_t*>(vmalcp_handler(b->pool, size, 4));
      }
      // A refused pool leaves modifyBuf as it came in, so it must be null on entry for this test
      // to catch the failure.
      if (b->modifyBuf == nullptr) {
        rc = b->allocError;
        go = false;
      }
    }
    if (go) {
      SortInRtn in = nullptr;
      SortOutRtn out = nullptr;
      void* in_ctx = nullptr;
      void* out_ctx = nullptr;
      const int chosen = b->chooseFn(b, &in, &in_ctx, &out, &out_ctx);
      if (chosen < 0) {
        rc = chosen;
      } else {
        if (b->dummyHost) rc = myhsort(handle, in, in_ctx, out, out_ctx);
        else if (b->block) rc = wzsrsor(handle, nullptr, in_ctx, nullptr, out_ctx);
        else rc = wzsrsor(handle, in, in_ctx, out, out_ctx);
        if (b->diagnostics) {
          xpslog("modify=%d prefield=%d nodupf=%d", b->modify, b->prefield, b->nodupf);
          xpslog("zxvput=%d sortseqf=%d yieldobs=%d", b->zxvput != 0, b->sortseqf, b->yieldobs);
        }
        if (rc == 0 && b->inrec == 0) rc = code(kSortNothingRead);
        if (masked(rc) == masked(code(0x80002019u))) {
          xpmlog(127, 29);
          rc = b->hostStatus = code(kSortBuiltIn);
        }
      }
    }
  }
  // 8. end the host sort
  wzsrter(handle);
  // 9.
  if (masked(rc) == 0x2015 || masked(rc) == 0x2002) rc = code(kSortBuiltIn);
  // 10.
  vmfree_handler(b->pool, options, -1, 4);
  vmfree_handler(b->pool, keys, -1, 4);
  b->hostKeys = nullptr;
  if (b->modifyBuf != nullptr) {
    // The buffer goes back to the pool it came from, which must still exist; hence xmpoold comes
    // after.
    vmfree_handler(modify_pool ? modify_pool : b->pool, b->modifyBuf, -1, 4);
    b->modifyBuf = nullptr;
  }
  if (modify_pool != nullptr) xmpoold(modify_pool);
  return rc;
}

// Takes the place of wzsrsor: passes each record from in to out in arrival order, without sorting.
// The end-of-input code from in counts as success; any other nonzero code from either routine
// stops the loop and is returned.
int myhsort(void* handle, SortInRtn in, void* in_context, SortOutRtn out, void* out_context) {
  for (;;) {
    void* record = nullptr;
    int rc = in(in_context, &record);
    if (rc != 0) return qor::sortlib::end_of_input(rc) ? 0 : rc;
    rc = out(out_context, record);
    if (rc != 0) return rc;
  }
}

}  // extern "C"
