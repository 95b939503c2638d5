// The built-in sort's second phase: the runs on the page file are merged, a
// heap of run cursors at a time, in as many passes as needed; the last merge
// goes straight to the output.
#include <cstring>

#include "frame/services.h"
#include "frame/xinit.h"
#include "sortlib/zsort.h"
#include "sortlib/zsortint.h"

using qor::sortlib::compare_keys;

namespace {

bool cursor_less(const MergeCursor* a, const MergeCursor* b, int k) {
  return compare_keys(a->record, b->record, k) < 0;
}

// Min-heap maintenance over cursors (0-based storage of the 1-based heap).
void heapSiftUp(MergeCursor** heap, int n, int k) {
  int i = n - 1;
  MergeCursor* moving = heap[i];
  while (i > 0) {
    const int parent = (i - 1) / 2;
    if (!cursor_less(moving, heap[parent], k)) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = moving;
}

// Expects just the root to be out of place. The hole moves down to the smaller child, at 2i+1 or
// 2i+2, until moving fits; n must be at least 1.
void heapSiftDown(MergeCursor** heap, int n, int k) {
  int i = 0;
  MergeCursor* moving = heap[0];
  for (;;) {
    int c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && cursor_less(heap[c + 1], heap[c], k)) ++c;
    if (!cursor_less(heap[c], moving, k)) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = moving;
}

// Moves a cursor whose page is used up to the next page of its run, or
// removes the run from the heap (*removed set).
int zsormge(SortBody* b, MergeCursor* c, MergeCursor** heap, int* n, bool* removed) {
  *removed = false;
  int rc = xcbmlok(b->pageFile, c->page);
  if (rc != 0) return rc;
  if (c->run->npages > 0) {
    ++c->page;
    void* addr = nullptr;
    rc = xcbgetp(b->pageFile, c->page, 0, &addr);
    if (rc != 0) return rc;
    c->record = static_cast<uint8_t*>(addr);
    // nrecs counts records not yet handed to a page. With 25 records at 10 per page, left runs 10,
    // 10, 5 while nrecs falls to 15, 5, 0.
    c->left = c->run->nrecs < b->holds ? c->run->nrecs : b->holds;
    c->run->nrecs -= c->left;
    --c->run->npages;
    return 0;
  }
  // The last cursor takes the root unsorted; advance_root sifts it down afterwards. With one
  // cursor left this copies it onto itself and n drops to 0.
  heap[0] = heap[*n - 1];
  --*n;
  *removed = true;
  return 0;
}

// Advances the root cursor by one record and restores the heap.
int advance_root(SortBody* b, MergeCursor** heap, int* n) {
  MergeCursor* c = heap[0];
  int rc = 0;
  // The root's record pointer moves here, possibly to another page, so callers must have finished
  // with the current record first.
  if (--c->left > 0) {
    c->record += b->workLen;
  } else {
    bool removed = false;
    rc = zsormge(b, c, heap, n, &removed);
  }
  if (rc == 0 && *n > 1) heapSiftDown(heap, *n, b->keylen);
  return rc;
}

// Sets a cursor on the first page of a run read from read_page on.
int open_run(SortBody* b, MergeCursor* c, SortRun* run, int* read_page) {
  c->run = run;
  // read_page moves past the whole run before npages is lowered below: runs of 4 and 3 pages
  // starting at page 1 open at pages 1 and 5.
  c->page = *read_page;
  *read_page += run->npages;
  void* addr = nullptr;
  const int rc = xcbgetp(b->pageFile, c->page, 0, &addr);
  if (rc != 0) return rc;
  c->record = static_cast<uint8_t*>(addr);
  --run->npages;
  c->left = run->nrecs < b->holds ? run->nrecs : b->holds;
  run->nrecs -= c->left;
  return 0;
}

}  // namespace

extern "C" {

int zsormer(SortBody* b) {
  const int R = b->holds, W = b->workLen, K = b->keylen;
  const int D = b->noDupKey ? b->normKeyLen : 0;
  // 1. merge order
  int order = b->nway < b->nruns ? b->nway : b->nruns;
  // Five runs with nway 8 give order 5; a single run still gets 2, which keeps the hold request
  // below from going negative.
  if (order < 2) order = 2;
  const int allocated = order;
  auto* block = static_cast<uint8_t*>(
      vmalcp_handler(b->pool, (sizeof(MergeCursor) + sizeof(MergeCursor*)) * static_cast<size_t>(order), 4));
  if (block == nullptr) return b->allocError;
  auto* cursors = reinterpret_cast<MergeCursor*>(block);
  auto** heap = reinterpret_cast<MergeCursor**>(block + sizeof(MergeCursor) * static_cast<size_t>(order));
  // 2. page holds
  int holds = order - 2;
  int rc = xcbcnob(b->pageFile, 2, &holds, 0x4000000);
  if (qor_status(rc) == 0x803u) {
    // Fewer holds granted means a narrower merge: order 16 asks for 14, and a grant of 6 leaves
    // order 8. The cap keeps order within the cursors allocated above.
    order = holds + 2;
    if (order > allocated) order = allocated;
    if (b->diagnostics) xpslog("hholds requested=%d granted=%d", allocated, holds + 2);
    rc = 0;
  }
  int merges = 1;
  if (rc >= 0) {
    rc = 0;
    int read_page = 1, write_page = b->npages;
    // 5-7. intermediate passes
    while (rc == 0 && b->nruns > order) {
      const int start = write_page;
      const int runs_in = b->nruns;
      b->nruns = 0;
      SortRun* in_run = b->runs;
      // Output runs reuse the nodes of the input list. A group has read its nodes, at least one,
      // before its single result is stored, so out_run cannot overtake in_run.
      SortRun* out_run = b->runs;
      for (int done = 0; rc == 0 && done < runs_in;) {
        // Ten runs at order 4 form groups of 4, 4 and 2, leaving three runs, few enough for the
        // final pass.
        const int group = runs_in - done < order ? runs_in - done : order;
        int n = 0;
        for (int g = 0; rc == 0 && g < group; ++g, ++done) {
          SortRun* run = in_run;
          in_run = in_run->next;
          rc = open_run(b, &cursors[g], run, &read_page);
          if (rc == 0) {
            heap[n++] = &cursors[g];
            heapSiftUp(heap, n, K);
          }
        }
        if (rc != 0) break;
        void* addr = nullptr;
        rc = xcbgetp(b->pageFile, write_page, 16, &addr);
        auto* page = static_cast<uint8_t*>(addr);
        int in_page = 0, out_recs = 0, out_pages = 0;
        bool has_target = false;
        auto place = [&](const uint8_t* record) -> int {
          if (D > 0) {
            // The first record of each output run is kept whatever keyBuf holds; equal keys in
            // different output runs meet in a later merge.
            if (has_target && compare_keys(record, b->keyBuf, D) == 0) return 0;
            std::memcpy(b->keyBuf, record, static_cast<size_t>(D));
            has_target = true;
          }
          std::memcpy(page + static_cast<size_t>(in_page) * W, record, static_cast<size_t>(W));
          if (++in_page == R) {
            out_recs += R;
            int r = xcbwrtp(b->pageFile, write_page);
            if (r != 0) return r;
            ++write_page;
            ++out_pages;
            if (b->yieldBlocks != 0 && out_pages % b->yieldBlocks == 0) vtdoit();
            void* a = nullptr;
            // The next page is fetched as soon as one fills, so a run ending exactly on a page
            // boundary leaves an empty page in hand, handled by the else branch after the loops.
            r = xcbgetp(b->pageFile, write_page, 16, &a);
            page = static_cast<uint8_t*>(a);
            in_page = 0;
            return r;
          }
          return 0;
        };
        while (rc == 0 && n > 1) {
          rc = place(heap[0]->record);
          if (rc == 0) rc = advance_root(b, heap, &n);
        }
        while (rc == 0 && n == 1) {
          rc = place(heap[0]->record);
          if (rc == 0) rc = advance_root(b, heap, &n);
        }
        if (rc != 0) break;
        if (in_page > 0) {
          out_recs += in_page;
          rc = xcbwrtp(b->pageFile, write_page);
          ++write_page;
          ++out_pages;
        } else {
          rc = xcbmlok(b->pageFile, write_page);
        }
        if (rc != 0) break;
        ++b->nruns;
        out_run->nrecs = out_recs;
        out_run->npages = out_pages;
        out_run = out_run->next;
      }
      if (rc != 0) break;
      // 6.
      ++merges;
      read_page = start;
      // The areas alternate. With npages 41, the first pass writes from 41; the second reads from
      // 41 and writes from 1, over runs already consumed; a third reads from 1 and writes right
      // behind the second's output.
      if (start != 1) {
        if (write_page > b->npages) b->npages = write_page;
        write_page = 1;
      }
    }
    // 8. final pass
    if (rc == 0) {
      int n = 0;
      SortRun* run = b->runs;
      for (int g = 0; rc == 0 && g < b->nruns; ++g, run = run->next) {
        rc = open_run(b, &cursors[g], run, &read_page);
        if (rc == 0) {
          heap[n++] = &cursors[g];
          heapSiftUp(heap, n, K);
        }
      }
      if (rc == 0) rc = zsorwrd(b, heap, n);
    }
  }
  // 9.
  vmfree_handler(b->pool, block, -1, 4);
  // The count starts at 1 for the final pass, so one intermediate pass gives 2.
  if (b->diagnostics) xpslog("mrgcount = %d", merges);
  return rc;
}

int zsorwrd(SortBody* b, MergeCursor** heap, int n) {
  const int D = b->noDupKey ? b->normKeyLen : 0;
  int rc = 0;
  while (rc == 0 && n > 0) {
    uint8_t* record = heap[0]->record;
    bool drop = false;
    if (D > 0) {
      // While outrec is 0 keyBuf is ignored, since it may still hold a key from an intermediate
      // pass. This loop does not change outrec itself.
      drop = b->outrec != 0 && compare_keys(record, b->keyBuf, D) == 0;
      if (!drop) std::memcpy(b->keyBuf, record, static_cast<size_t>(D));
    }
    if (!drop) {
      if (b->yieldobs != 0 && b->outrec % b->yieldobs == 0) vtdoit();
      rc = b->putFn(b, record);
    }
    if (rc == 0) rc = advance_root(b, heap, &n);
  }
  return rc;
}

}  // extern "C"

