// The sort driver and its default init, terminate and chooser callbacks.
#include <cstring>

#include "frame/minmax.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "frame/utilfile.h"
#include "sortlib/zsort.h"
#include "sortlib/zsortint.h"

namespace {

int code(uint32_t c) { return static_cast<int>(c); }

// Note (127, n) with a counted-text insert.
void note(int number, const char* text, int length) { xpmlog(127, number, length, text); }

// Reads SORTSEQ into sortSeq when the request names none.
void take_sortseq_option(SortBody* b) {
  // A name already given in the request wins; a leading blank or NUL counts as no name.
  if (b->sortSeq[0] != ' ' && b->sortSeq[0] != '\0') return;
  const char* text = nullptr;
  int len = 0;
  // A missing or empty option leaves eight blanks, which load_collating takes to mean that no
  // table is needed.
  if (xyrcgef("SORTSEQ", 7, 0, 0, 256, &text, &len, 0, nullptr) != 0 || text == nullptr || len <= 0)
    std::memset(b->sortSeq, ' ', 8);
  else
    wzstmov(text, len, b->sortSeq, 8);
}

// Loads the collating pair named by sortSeq; 0 when none is needed.
int load_collating(SortBody* b, uint8_t** area) {
  // The name is settled before anything is allocated: it is upper-cased, and ASCII is turned into
  // blanks, so both return 0 with collate still null and keys compare by their plain bytes.
  take_sortseq_option(b);
  for (char& c : b->sortSeq)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (std::memcmp(b->sortSeq, "ASCII   ", 8) == 0) std::memset(b->sortSeq, ' ', 8);
  if (std::memcmp(b->sortSeq, "        ", 8) == 0) return 0;
  *area = static_cast<uint8_t*>(vmalcp_handler(b->pool, 512, 4));
  if (*area == nullptr) return b->allocError;
  // One 512-byte area holds both tables, 256 bytes each, so freeing the area releases the pair.
  b->collate = *area;
  b->collateInv = *area + 256;
  const int rc = zgetttb(b->sortSeq, b->collate, b->collateInv);
  if (rc != 0) {
    // Nothing may stay behind on failure, because zsort returns at once on this code and skips its
    // own clean-up.
    vmfree_handler(b->pool, *area, -1, 4);
    *area = nullptr;
    b->collate = b->collateInv = nullptr;
    const int name_len = wzstrip(b->sortSeq, 8);
    if (qor_status(rc) == qor_status(code(kSortTableMissing))) note(11, b->sortSeq, name_len);
    if (qor_status(rc) == kSortTableIncomplete) note(12, b->sortSeq, name_len);
  }
  return rc;
}

void free_block(HostMemHandler* pool, void* block) {
  if (block != nullptr) vmfree_handler(pool, block, -1, 4);
}

}  // namespace

extern "C" {

// Runs the phases in a fixed order: collating tables, init, engine, clean-up, terminate. Init
// comes after the tables because zsorxci looks at collate when it sets up the keys. Once init has
// been called, every path reaches the clean-up and the terminate callback, even when init failed
// or skipSort is set.
int zsort(SortRequest* request) {
  SortBody* b = &request->body;
  HostControlBlock* gcb = v_global_gcb_anchor;
  // 1. memory handler
  if (b->pool == nullptr) b->pool = gcb->second_handler;
  else if (b->pool == gcb->task_handler) b->pool = xymheap();
  b->allocError = code(kSortAllocFailed);
  // 2. option bits
  if (b->optionBits != 0) {
    // Bits only switch flags on; a flag set directly in the body stays set when its bit is clear.
    const uint32_t o = b->optionBits;
    if (o & kSortOptNoDupKey) b->noDupKey = 1;
    if (o & kSortOptTagSort) b->tagSort = 1;
    if (o & kSortOptEquals) b->equals = 1;
    if (o & kSortOptNoDupRec) b->noDupRec = 1;
    if (o & kSortOptMessage) b->message = 1;
    if (o & kSortOptList) b->list = 1;
    if (o & kSortOptDiag) b->diag = 1;
    if (o & kSortOptEqUser) b->eqUser = 1;
  }
  if (b->noDupKey) b->noDupRec = 0;
  // 3. collating sequence; a failure returns before any callback
  uint8_t* collate_area = nullptr;
  // A table supplied by the caller is used as it is; collate_area then stays null, so the clean-up
  // leaves that table alone.
  if (!b->noCollate && b->collate == nullptr) {
    const int rc = load_collating(b, &collate_area);
    if (rc != 0) return b->result = rc;
  }
  // 4. init
  int rc = request->initFn ? request->initFn(b) : zsorxci(b);
  if (rc == 0 && !b->skipSort) {
    // 5. sort size
    if (b->sortsize == 0) {
      double v = 0;
      // The limit is tested before the cast, since converting a double beyond the int32_t range is
      // undefined; 3000000000 becomes 0x7FFFFFFF.
      b->sortsize = xyrngef("SORTSIZE", 8, 0, 0, 0, &v, 0, 0) != 0 ? 0x7FFFFFFF
                    : v >= 2147483647.0                             ? 0x7FFFFFFF
                                                                    : static_cast<int32_t>(v);
    }
    // Zero is what zsorbld reads as no limit, so this has to follow the option lookup, which zero
    // would trigger.
    if (b->sortsize == -3) b->sortsize = 0;
    // 6. polling
    const int v = xhcinfo(1);
    b->yieldobs = b->yieldBlocks = 0;
    if (v != 0) {
      // With v = 500, yieldobs is 20000 and yieldBlocks is 200. The floor of 1 matters for a large
      // v, where the division gives 0 and would turn polling off.
      b->yieldobs = qor::max(1, 10000000 / v);
      b->yieldBlocks = qor::max(1, b->yieldobs / 100);
    }
    // 7. buffers
    b->keyBuf = static_cast<uint8_t*>(vmalcp_handler(b->pool, static_cast<size_t>(qor::max(b->normKeyLen, 1)), 4));
    if (b->keyBuf == nullptr) rc = b->allocError;
    else b->keyBuf[0] = 0;
    // Needed only for NODUPREC, which NODUPKEY has already cleared above.
    if (rc == 0 && b->noDupRec) {
      b->prevRec = static_cast<uint8_t*>(vmalcp_handler(b->pool, qor::max(static_cast<int>(b->reclen), 1), 4));
      if (b->prevRec == nullptr) rc = b->allocError;
    }
    // 8. engine
    if (rc == 0) {
      // An integer key forces the built-in engine without asking the chooser. Otherwise the code
      // from zsorhsi is the final one unless it is kSortBuiltIn.
      if (b->hasIntKey || b->chooseFn == nullptr) rc = b->hostStatus = code(kSortBuiltIn);
      else rc = zsorhsi(b);
      if (qor_status(rc) == kSortBuiltIn) {
        // These options are noted because the built-in engine reads none of them.
        if (b->diag) note(13, "DIAG", 4);
        if (b->list) note(13, "LIST", 4);
        if (b->message) note(13, "MESSAGE", 7);
        if (b->sortWkNo != 0) note(13, "SORTWKNO", 8);
        if (b->technique[0] != ' ' && b->technique[0] != '\0') note(13, "TECHNIQUE", 9);
        // A host sort that gave up after reading records: the built-in sort
        // starts again from the first record, into an emptied output.
        rc = 0;
        if (b->inrec != 0) {
          // The count must go back along with the file position: zsorbld compares inrec with the
          // expected total to decide that all the input is in memory.
          b->inrec = 0;
          rc = xcpoint(b->inHandle, 0);
        }
        if (rc == 0 && b->outrec != 0) {
          b->outrec = 0;
          rc = xcpoint(b->outFile, -2);
        }
        if (rc == 0) rc = zsorqor(b);
      }
    }
  }
  // 9. clean up
  if (collate_area != nullptr) {
    free_block(b->pool, collate_area);
    b->collate = b->collateInv = nullptr;
  }
  free_block(b->pool, b->keyBuf);
  b->keyBuf = nullptr;
  free_block(b->pool, b->prevRec);
  b->prevRec = nullptr;
  // Stored before the terminate callback, which may read and replace it; zsorxct does both. That
  // is why b->result is returned and not rc.
  b->result = rc;
  if (request->termFn) request->termFn(b);
  // Released last, so the terminate callback can still use them.
  free_block(b->pool, b->freeOnExit1);
  free_block(b->pool, b->freeOnExit2);
  return b->result;
}

// Default init. A zero reclen means inFile points to a descriptor, whose values fill only the
// fields the request left unset; otherwise inFile is the input handle itself.
int zsorxci(SortBody* b) {
  // 1. input descriptor
  if (b->reclen == 0) {
    const SortInputDescriptor* d = static_cast<const SortInputDescriptor*>(b->inFile);
    b->inHandle = d->handle;
    if (b->reclen == 0) b->reclen = d->reclen;
    if (b->nRecs == 0) b->nRecs = d->nrecs;
    if (b->recBuf == nullptr) b->recBuf = d->buffer;
  } else {
    b->inHandle = b->inFile;
  }
  // 2. counts
  if (b->nKeys == 0) return code(kSortNoKeys);
  // A key must lie inside the record, and a double key is 8 bytes: the key
  // bytes are copied out of the record and a double is rewritten in place.
  for (uint32_t k = 0; k < b->nKeys; ++k) {
    const SortKey& key = b->keys[k];
    // The sum is taken in 64 bits so that it cannot wrap at 32. With reclen 100, offset 96 and
    // length 8 give 104 and the key is refused.
    if (key.length <= 0 || static_cast<uint64_t>(key.offset) + static_cast<uint64_t>(key.length) > b->reclen ||
        (key.type == 1 && key.length != 8))
      return code(kSortNoKeys);
  }
  b->nKeysUsed = b->nKeys;
  // Zero must be tested before -1 is converted, because from here on 0 means an unknown count,
  // which zsorbld treats as INT_MAX.
  if (b->nRecs == 0) return code(kSortNoRecords);
  if (b->nRecs == -1) b->nRecs = 0;
  // 3. key table
  b->keyInfo = static_cast<SortKeyInfo*>(vmalcp_handler(b->pool, sizeof(SortKeyInfo) * b->nKeys, 6));
  if (b->keyInfo == nullptr) return b->allocError;
  uint32_t position = 0;
  for (uint32_t k = 0; k < b->nKeys; ++k) {
    const SortKey& key = b->keys[k];
    SortKeyInfo& info = b->keyInfo[k];
    info.length = static_cast<uint32_t>(key.length);
    info.offset = key.offset;
    info.type = key.type;
    info.order = key.order;
    // Keys are packed without gaps in request order: lengths 8 and 4 get positions 0 and 8, and
    // normKeyLen becomes 12.
    info.position = position;
    position += info.length;
    if (key.type == 3) b->hasIntKey = 1;
    if (key.type == 2 && b->collate != nullptr) {
      info.type = 0xFFFF;
      b->hasCollatedKey = 1;
    }
  }
  // 4. work record layout
  b->normKeyLen = static_cast<int32_t>(position);
  int32_t total = b->normKeyLen;
  // The four extra bytes count in keylen but not in normKeyLen, so they break ties when sorting
  // while NODUPKEY still compares the keys alone.
  if (b->equals) {
    b->seqOffset = b->normKeyLen;
    total += 4;
  }
  b->keylen = total;
  // Rounded up to a multiple of 4: keylen 16 and reclen 101 make 117, stored as 120.
  b->workLen = (b->keylen + static_cast<int32_t>(b->reclen) + 3) & ~3;
  // 5. scratch output
  if (b->outFile == nullptr) {
    UtilFileOpenBlock block{};
    std::memset(block.library, ' ', 8);
    std::memcpy(block.kind, "UTILITY ", 8);
    block.flags = 0x2000008;
    block.word68 = 1;
    const int rc = xcopen(&b->outFile, &block);
    if (rc < 0) return rc;
    // Tells zsorxct that it may close this file if the sort fails.
    b->ownOutFile = 1;
  }
  // 6. rewind the input
  b->utilInput = 1;
  b->modify = 1;
  return xcpoint(b->inHandle, 0);
}

// Default terminate. After a failure it closes the output only if zsorxci opened it, but clears
// outFile either way. After success it rewinds the output, and a failed rewind becomes the result
// of the sort.
void zsorxct(SortBody* b) {
  if (b->result != 0) {
    if (b->ownOutFile && b->outFile != nullptr) xcclose(b->outFile, 1);
    b->outFile = nullptr;
  } else {
    b->result = xcpoint(b->outFile, 0);
  }
  free_block(b->pool, b->keyInfo);
  b->keyInfo = nullptr;
}

// Input and output fall back to their defaults independently, and a caller's own routine also
// receives the SortBody as its context.
int zxcrtn(SortBody* b, SortInRtn* in, void** in_context, SortOutRtn* out, void** out_context) {
  *in = b->inRtn ? b->inRtn : zxcin1;
  *out = b->outRtn ? b->outRtn : zxcout1;
  *in_context = b;
  *out_context = b;
  return 0;
}

}  // extern "C"
