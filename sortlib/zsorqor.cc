// The built-in external sort: pages of work records held in memory are
// heap-sorted by pointer; when the input does not fit, the pages are merged
// into sorted runs on a host page file, which the second phase merges.
#include <algorithm>
#include <climits>
#include <cstring>

#include "frame/minmax.h"
#include "frame/radixsort.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "sortlib/zsort.h"
#include "sortlib/zsortint.h"

using qor::sortlib::compare_keys;
using qor::sortlib::end_of_input;

namespace {

constexpr int kFirstRuns = 25;
constexpr int kFirstBlockSlots = 50;
constexpr int64_t kSlabBytes = int64_t{8} << 20;

// Min-heap of blocks by the record at their cursor.
bool block_less(const BlockHeapNode& a, const BlockHeapNode& b, int k) {
  if (a.head != b.head) return a.head < b.head;
  return k > 8 && compare_keys(*a.block->cursor + 8, *b.block->cursor + 8, k - 8) < 0;
}

BlockHeapNode node(SortBlock* block, int k) { return {qor::sortlib::key_head(*block->cursor, k), block}; }

void block_sift_down(BlockHeapNode* heap, int n, int i, int k) {
  const BlockHeapNode moving = heap[i];
  for (;;) {
    int c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && block_less(heap[c + 1], heap[c], k)) ++c;
    if (!block_less(heap[c], moving, k)) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = moving;
}

void block_heapify(BlockHeapNode* heap, int n, int k) {
  for (int i = n / 2 - 1; i >= 0; --i) block_sift_down(heap, n, i, k);
}

// Moves the root block on by one record; keeps the heap ordered.
void block_advance(BlockHeapNode* heap, int* n, int k) {
  SortBlock* root = heap[0].block;
  if (--root->count == 0) {
    heap[0] = heap[*n - 1];
    --*n;
  } else {
    ++root->cursor;
    heap[0].head = qor::sortlib::key_head(*root->cursor, k);
  }
  if (*n > 1) block_sift_down(heap, *n, 0, k);
}

// Reads up to per_page records into a block's slots; sets *ended at the end
// of the input. Returns 0 or the failing read's code.
int fill_block(SortBody* b, SortBlock* block, int per_page, bool* ended, bool sort = true) {
  int count = 0;
  while (count < per_page) {
    const int rc = b->getFn(b, block->base[count]);
    if (rc != 0) {
      if (!end_of_input(rc)) return rc;
      *ended = true;
      break;
    }
    ++count;
  }
  block->count = count;
  block->cursor = block->base;
  if (sort && count > 1) zhpsort(block->base, count, b->keylen, b->keylen <= 256);
  return 0;
}

// A record of the in-memory sort: the first key word and the work record.
struct Keyed {
  uint64_t head;
  uint8_t* record;
};

// Sorts every record held in memory at once and hands them to the output
// routine; 0 or the output routine's code. *done stays false when the areas
// for it cannot be had (the caller then sorts and merges the blocks).
int sort_all_in_memory(SortBody* b, SortBlock** blocks, int nblocks, bool* done) {
  const int K = b->keylen;
  int64_t n = 0;
  for (int i = 0; i < nblocks; ++i) n += blocks[i]->count;
  const size_t bytes = sizeof(Keyed) * static_cast<size_t>(n);
  auto* keyed = static_cast<Keyed*>(vmalcp_handler(b->pool, bytes, 4));
  if (keyed == nullptr) return 0;
  *done = true;
  qor::sortlib::advise_huge(keyed, bytes);
  // The entries are sorted in place, by the bytes of the first key word and
  // then by comparison (a sort through a second area as large as the entries
  // pays more for its fresh memory than it saves). Equal keys keep no
  // particular order here; EQUALS puts the arrival number into the key.
  int64_t at = 0;
  for (int i = 0; i < nblocks; ++i)
    for (int j = 0; j < blocks[i]->count; ++j) {
      uint8_t* r = blocks[i]->base[j];
      keyed[at++] = {qor::sortlib::key_head(r, K), r};
    }
  qor::radix_sort(keyed, static_cast<size_t>(n), 56, [](const Keyed& x) { return x.head; }, [K](const Keyed& x, const Keyed& y) {
    if (x.head != y.head) return x.head < y.head;
    return K > 8 && compare_keys(x.record + 8, y.record + 8, K - 8) < 0;
  });
  const Keyed* sorted = keyed;
  const int D = b->noDupKey ? b->normKeyLen : 0;
  const uint8_t* last = nullptr;
  int rc = 0;
  for (int64_t i = 0; rc == 0 && i < n; ++i) {
    uint8_t* record = sorted[i].record;
    // The records are read in key order, at random places: fetch ahead.
    if (i + 64 < n) __builtin_prefetch(sorted[i + 64].record + K);
    if (D > 0) {
      if (b->outrec != 0 && last != nullptr && compare_keys(record, last, D) == 0) continue;
      last = record;
    }
    if (b->yieldobs != 0 && b->outrec % b->yieldobs == 0) vtdoit();
    rc = b->putFn(b, record);
  }
  vmfree_handler(b->pool, keyed, -1, 4);
  return rc;
}

// Run building state.
struct Builder {
  SortBody* b;
  int P, R, W, K, D;
  int p = 1;             // page being filled
  uint8_t* page = nullptr;
  int in_page = 0;
  SortRun* run = nullptr;
  bool placed = false;   // a record is in the current run (for NODUPKEY)
};

// Places one record into the current run; writes full pages.
int place(Builder& w, const uint8_t* record) {
  SortBody* b = w.b;
  if (w.D > 0) {
    if (w.placed && compare_keys(record, b->keyBuf, w.D) == 0) return 0;
    std::memcpy(b->keyBuf, record, static_cast<size_t>(w.D));
    w.placed = true;
  }
  std::memcpy(w.page + static_cast<size_t>(w.in_page) * w.W, record, static_cast<size_t>(w.W));
  if (++w.in_page == w.R) {
    int rc = xcbwrtp(b->pageFile, w.p);
    if (rc != 0) return rc;
    ++w.p;
    void* addr = nullptr;
    rc = xcbgetp(b->pageFile, w.p, 16, &addr);
    if (rc != 0) return rc;
    w.page = static_cast<uint8_t*>(addr);
    w.run->nrecs += w.R;
    ++w.run->npages;
    w.in_page = 0;
    if (b->yieldBlocks != 0 && w.run->npages % b->yieldBlocks == 0) vtdoit();
  }
  return 0;
}

// Ends the current run: writes a partly filled page.
int end_run(Builder& w) {
  if (w.in_page > 0) {
    int rc = xcbwrtp(w.b->pageFile, w.p);
    if (rc != 0) return rc;
    ++w.p;
    void* addr = nullptr;
    rc = xcbgetp(w.b->pageFile, w.p, 16, &addr);
    if (rc != 0) return rc;
    w.page = static_cast<uint8_t*>(addr);
    w.run->nrecs += w.in_page;
    ++w.run->npages;
    w.in_page = 0;
  }
  if (w.run->nrecs > 0) ++w.b->nruns;
  return 0;
}

// The run descriptor after `run`, made from the host's main memory handler
// when the chain ends there.
SortRun* next_run(SortRun* run) {
  if (run->next == nullptr) {
    auto* r = static_cast<SortRun*>(vmalcp_handler(v_global_gcb_anchor->second_handler, sizeof(SortRun), 6));
    if (r == nullptr) return nullptr;
    run->next = r;
  }
  SortRun* r = run->next;
  r->nrecs = 0;
  r->npages = 0;
  return r;
}

}  // namespace

extern "C" {

void zhpsort(uint8_t** a, int n, int k, int short_key) {
  auto less = [k](const uint8_t* x, const uint8_t* y) { return compare_keys(x, y, k) < 0; };
  // Sift the element at i down the max-heap a[0..m).
  auto sift = [&](int i, int m) {
    uint8_t* moving = a[i];
    if (short_key) {
      // Bottom-up: descend along the larger child to a leaf, then climb back
      // to the element's place.
      int j = i;
      for (;;) {
        int c = 2 * j + 1;
        if (c >= m) break;
        if (c + 1 < m && less(a[c], a[c + 1])) ++c;
        a[j] = a[c];
        j = c;
      }
      while (j > i) {
        const int parent = (j - 1) / 2;
        if (!less(a[parent], moving)) break;
        a[j] = a[parent];
        j = parent;
      }
      a[j] = moving;
    } else {
      int j = i;
      for (;;) {
        int c = 2 * j + 1;
        if (c >= m) break;
        if (c + 1 < m && less(a[c], a[c + 1])) ++c;
        if (!less(moving, a[c])) break;
        a[j] = a[c];
        j = c;
      }
      a[j] = moving;
    }
  };
  for (int i = n / 2 - 1; i >= 0; --i) sift(i, n);
  for (int m = n - 1; m > 0; --m) {
    uint8_t* top = a[0];
    a[0] = a[m];
    a[m] = top;
    sift(0, m);
  }
}

int OptimalSortSize(int32_t header, int32_t page, int32_t per_page, int32_t nrecs) {
  const int64_t unit = static_cast<int64_t>(header) + page;
  auto enough = [&](int64_t m) {
    const int64_t blocks = m / unit;
    if (blocks <= 0) return false;
    const int64_t runs = (nrecs + blocks * per_page - 1) / (blocks * per_page);
    return runs <= blocks;
  };
  int64_t lo = unit, hi = INT_MAX;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (enough(mid)) hi = mid;
    else lo = mid + 1;
  }
  return static_cast<int>(lo);
}

int zsorqor(SortBody* b) {
  auto* first = static_cast<SortRun*>(vmalcp_handler(b->pool, sizeof(SortRun) * kFirstRuns, 6));
  if (first == nullptr) return b->allocError;
  for (int i = 0; i + 1 < kFirstRuns; ++i) first[i].next = &first[i + 1];
  b->runs = first;
  b->nruns = 0;
  b->npages = 0;
  b->pageFile = nullptr;
  int rc = zsorbld(b);
  if (rc == 0 && b->pageFile != nullptr) {
    rc = zsormer(b);
    const int closed = xcbclos(b->pageFile);
    if (rc == 0) rc = closed;
  } else if (b->pageFile != nullptr) {
    xcbclos(b->pageFile);
  }
  b->pageFile = nullptr;
  // Descriptors made beyond the first 25.
  SortRun* extra = first[kFirstRuns - 1].next;
  while (extra != nullptr) {
    SortRun* next = extra->next;
    vmfree_handler(v_global_gcb_anchor->second_handler, extra, 0, 4);
    extra = next;
  }
  vmfree_handler(b->pool, first, -1, 4);
  b->runs = nullptr;
  if (b->diagnostics) {
    xpslog("mempage=%d alocsize=%d isa=%d osa=%d xmisa=%d", b->mempage, b->alocsize, b->isa, b->osa, 0);
    xpslog("holds=%d nway=%d sortsize=%d memoryuse=%f", b->holds, b->nway, b->sortsize,
           static_cast<double>(b->nway) * (static_cast<double>(b->alocsize) + b->xcbpage));
    xpslog("keylen=%d reclen=%d dkin=%d inrec=%d outrec=%d yieldobs=%d", b->keylen, static_cast<int>(b->reclen),
           b->dkin, b->inrec, b->outrec, b->yieldobs);
    xpslog("nruns=%d xcbpage=%d npages=%d diskuse=%f", b->nruns, b->xcbpage, b->npages,
           static_cast<double>(b->npages) * b->xcbpage);
  }
  return rc;
}

int zsorbld(SortBody* b) {
  const int W = b->workLen, K = b->keylen;
  const int D = b->noDupKey ? b->normKeyLen : 0;
  // 1. counts
  const int64_t N = b->nRecs == 0 ? INT_MAX : (b->nRecs < 0 ? -static_cast<int64_t>(b->nRecs) : b->nRecs);
  int64_t S = b->sortsize > 0 ? b->sortsize : INT_MAX;
  // 2. page size
  int P = b->xcbpage > 0 ? b->xcbpage : -2;
  xcbpgsz(&P);
  if (P > S && b->xcbpage <= 0) {
    P = -1;
    xcbpgsz(&P);
  }
  if (P < 2 * W) {
    P = 2 * W;
    xcbpgsz(&P);
    if (P < 2 * W) {
      P = W;
      xcbpgsz(&P);
    }
  }
  if (P < W) return b->allocError;
  b->xcbpage = b->mempage = P;
  // 3. records per page and pages needed
  const int R = P / W;
  b->holds = R;
  const int64_t pages_needed = N > R ? (N + R - 1) / R : 1;
  // 4. blocks that fit
  const int H = static_cast<int>(sizeof(SortBlock) + sizeof(uint8_t*) * static_cast<size_t>(R));
  b->alocsize = H;
  int64_t M = S / (H + P);
  if (M < 1) {
    M = 1;
    S = H + P;
  }
  M = M < pages_needed ? M : pages_needed;
  // 5. reserve pool
  HostMemHandler* reserve = nullptr;
  if (M > 1) {
    reserve = xmpoolc(b->leave + 2 * P, 0, 0);
    if (reserve == nullptr) return b->allocError;
  }
  // 6. area counts
  auto areas = [P](int32_t k) { return qor::max(1, static_cast<int>((k == 0 ? 1 : k) * 1024.0 / P + 0.5)); };
  int ib = areas(b->inAreaK), ob = areas(b->outAreaK);
  b->isa = ib * P;
  b->osa = ob * P;
  // 7. cell areas
  HostMemHandler* pages = nullptr;
  HostMemHandler* headers = nullptr;
  SortBlock** array = nullptr;
  int capacity = kFirstBlockSlots;
  int nblocks = 0;
  int rc = wmrpcf(&pages, P, ib, ob, 0x4080, nullptr);
  if (rc < 0 && pages == nullptr && ib > 1) {
    ib /= 2;
    rc = wmrpcf(&pages, P, ib, ob, 0x4080, nullptr);
  }
  if (rc < 0 || pages == nullptr) rc = b->allocError;
  else {
    rc = wmrpcf(&headers, H, ib, ob, 0x4080, nullptr);
    if (rc < 0 || headers == nullptr) rc = b->allocError;
    else rc = 0;
  }
  bool ended = false;
  uint8_t* slab = nullptr;  // pages taken from the cell area and not yet used
  int slab_left = 0;
  if (rc == 0) {
    array = static_cast<SortBlock**>(vmalcp_handler(b->pool, sizeof(SortBlock*) * capacity, 4));
    if (array == nullptr) rc = b->allocError;
  }
  // First fill.
  while (rc == 0 && nblocks < M && !ended) {
    if (nblocks == capacity) {
      auto* bigger = static_cast<SortBlock**>(vmalcp_handler(b->pool, sizeof(SortBlock*) * capacity * 2, 4));
      if (bigger == nullptr) break;
      std::memcpy(bigger, array, sizeof(SortBlock*) * capacity);
      vmfree_handler(b->pool, array, -1, 4);
      array = bigger;
      capacity *= 2;
    }
    // Pages are taken from the cell area several megabytes at a time (huge
    // pages then spare most page faults), one at a time when that fails.
    if (slab_left == 0) {
      const int64_t want = qor::min(static_cast<int64_t>(kSlabBytes / P), M - nblocks);
      slab = want > 1 ? static_cast<uint8_t*>(vmalcp_handler(pages, static_cast<size_t>(want) * P, 4)) : nullptr;
      if (slab != nullptr) {
        qor::sortlib::advise_huge(slab, static_cast<size_t>(want) * P);
        slab_left = static_cast<int>(want);
      } else {
        slab = static_cast<uint8_t*>(vmalcp_handler(pages, static_cast<size_t>(P), 4));
        slab_left = slab != nullptr ? 1 : 0;
      }
    }
    uint8_t* page = slab_left > 0 ? slab : nullptr;
    auto* block = page ? static_cast<SortBlock*>(vmalcp_handler(headers, static_cast<size_t>(H), 4)) : nullptr;
    if (block == nullptr) {
      // A page left unused goes with the cell area at the end.
      if (nblocks == 0) rc = b->allocError;
      break;
    }
    slab += P;
    --slab_left;
    if (b->yieldBlocks != 0 && nblocks % b->yieldBlocks == 0) vtdoit();
    block->next = nblocks > 0 ? array[nblocks - 1] : nullptr;
    block->base = reinterpret_cast<uint8_t**>(block + 1);
    for (int i = 0; i < R; ++i) block->base[i] = page + static_cast<size_t>(i) * W;
    // Blocks are sorted once it is known that the input does not fit.
    rc = fill_block(b, block, R, &ended, false);
    if (rc != 0) break;
    if (block->count == 0) break;
    array[nblocks++] = block;
  }
  if (rc == 0 && nblocks == 0) rc = static_cast<int>(kSortNothingRead);
  bool done = false;
  if (rc == 0 && (ended || b->inrec == N)) {
    // Everything is in memory: one sort of all the records.
    b->nway = nblocks;
    b->nruns = 1;
    rc = sort_all_in_memory(b, array, nblocks, &done);
  }
  if (rc == 0 && !done)
    for (int i = 0; i < nblocks; ++i)
      if (array[i]->count > 1) zhpsort(array[i]->base, array[i]->count, K, K <= 256);
  if (rc == 0 && !done) {
    // 3. the heap of blocks
    auto* heap = static_cast<BlockHeapNode*>(vmalcp_handler(b->pool, sizeof(BlockHeapNode) * nblocks, 4));
    if (heap == nullptr) rc = b->allocError;
    int n = 0;
    if (rc == 0) {
      for (int i = 0; i < nblocks; ++i) heap[n++] = node(array[i], K);
      block_heapify(heap, n, K);
      b->nway = nblocks;
    }
    if (rc == 0 && (ended || b->inrec == N)) {
      // 4. everything is in memory
      b->nruns = 1;
      rc = zsorwrm(b, heap, n);
    } else if (rc == 0) {
      // Runs on the page file.
      b->nruns = 0;
      if (reserve != nullptr) {
        xmpoold(reserve);
        reserve = nullptr;
      }
      int page_size = P;
      rc = xcbopen(&page_size, 1, &b->pageFile);
      Builder w{b, P, R, W, K, D};
      w.run = b->runs;
      w.run->nrecs = w.run->npages = 0;
      void* addr = nullptr;
      if (rc == 0) rc = xcbgetp(b->pageFile, 1, 0, &addr);
      w.page = static_cast<uint8_t*>(addr);
      while (rc == 0) {
        // 2. merge the blocks into the current run
        w.placed = false;
        while (rc == 0 && n > 1) {
          rc = place(w, *heap[0].block->cursor);
          if (rc == 0) block_advance(heap, &n, K);
        }
        if (rc == 0 && n == 1) {
          SortBlock* last = heap[0].block;
          for (; rc == 0 && last->count > 0; --last->count, ++last->cursor) rc = place(w, *last->cursor);
          n = 0;
        }
        if (rc == 0) rc = end_run(w);
        if (rc != 0 || ended) break;
        // 4. refill
        for (int i = 0; i < nblocks && !ended && rc == 0; ++i) {
          if (b->yieldBlocks != 0 && i % b->yieldBlocks == 0) vtdoit();
          rc = fill_block(b, array[i], R, &ended);
          if (rc == 0 && array[i]->count > 0) heap[n++] = node(array[i], K);
        }
        if (rc != 0 || n == 0) break;
        block_heapify(heap, n, K);
        // 5. next run
        w.run = next_run(w.run);
        if (w.run == nullptr) rc = b->allocError;
      }
      if (rc == 0) {
        // 6. the page fetched last was never written
        rc = xcbmlok(b->pageFile, w.p);
        b->npages = w.p;
        b->xcbpage = P;
      }
      if (rc == 0 && b->diagnostics && b->nruns > b->nway) {
        if (b->sortsize > 0 && S < INT_MAX)
          xpslog("Multiway merge. To avoid increase sortsize to %dK",
                 (OptimalSortSize(H, P, R, static_cast<int32_t>(qor::min(static_cast<int32_t>(N), INT_MAX))) + 1023) / 1024);
        else
          xpslog("Multiway merge likely.");
      }
    }
    if (heap != nullptr) vmfree_handler(b->pool, heap, -1, 4);
  }
  // Clean-up in every case.
  if (pages != nullptr) xmpoold(pages);
  if (headers != nullptr) xmpoold(headers);
  if (reserve != nullptr) xmpoold(reserve);
  if (b->pageFile != nullptr) wmglve();
  if (array != nullptr) vmfree_handler(b->pool, array, -1, 4);
  return rc;
}

int zsorwrm(SortBody* b, BlockHeapNode* heap, int n) {
  const int K = b->keylen;
  const int D = b->noDupKey ? b->normKeyLen : 0;
  const uint8_t* last = nullptr;
  auto hand_over = [&](uint8_t* record) -> int {
    if (D > 0) {
      if (b->outrec != 0 && last != nullptr && compare_keys(record, last, D) == 0) return 0;
      last = record;
    }
    if (b->yieldobs != 0 && b->outrec % b->yieldobs == 0) vtdoit();
    return b->putFn(b, record);
  };
  int rc = 0;
  while (rc == 0 && n > 1) {
    rc = hand_over(*heap[0].block->cursor);
    if (rc == 0) block_advance(heap, &n, K);
  }
  if (rc == 0 && n == 1)
    for (SortBlock* blk = heap[0].block; rc == 0 && blk->count > 0; --blk->count, ++blk->cursor) rc = hand_over(*blk->cursor);
  return rc;
}

}  // extern "C"
