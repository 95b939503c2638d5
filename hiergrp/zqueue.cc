// Leftist heaps, Shell ranking and the small utilities of the clustering
// module (see zqueue.h).
#include "hiergrp/zqueue.h"

#include <cstring>

#include "classlib/wzbcoff.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/utilfile.h"

namespace {

// True when a comes before b in a queue of this order.
inline bool before(const QueueNode* a, const QueueNode* b, int order) {
  if (a->key != b->key) return order ? a->key < b->key : a->key > b->key;
  return a->id < b->id;
}

inline int32_t rank_of(const QueueNode* n) { return n == nullptr ? 0 : n->rank; }

// Merges two heaps along their right paths; iterative so that long right
// paths cannot exhaust the stack.
QueueNode* merge(QueueNode* a, QueueNode* b, int order) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // Walk down the right paths, keeping the path for the way back up.
  QueueNode* stack[128];
  int depth = 0;
  QueueNode* root = nullptr;
  QueueNode** link = &root;
  for (;;) {
    if (a == nullptr) {
      *link = b;
      break;
    }
    if (b == nullptr) {
      *link = a;
      break;
    }
    if (!before(a, b, order)) {
      QueueNode* t = a;
      a = b;
      b = t;
    }
    *link = a;
    if (depth < 128) stack[depth++] = a;
    link = &a->right;
    a = a->right;
  }
  // A leftist heap's right path is logarithmic, so the stack never fills;
  // the fix-up below walks the recorded path bottom-up.
  while (depth > 0) {
    QueueNode* n = stack[--depth];
    if (rank_of(n->left) < rank_of(n->right)) {
      QueueNode* t = n->left;
      n->left = n->right;
      n->right = t;
    }
    n->rank = rank_of(n->right) + 1;
  }
  return root;
}

}  // namespace

void zqadd(QueueNode** queue, QueueNode* node, int order) {
  node->left = node->right = nullptr;
  node->rank = 1;
  *queue = merge(*queue, node, order);
}

void zqin(QueueNode** queue, QueueNode* node) { zqadd(queue, node, 1); }
void zqinh(QueueNode** queue, QueueNode* node) { zqadd(queue, node, 0); }

void zqrem(QueueNode** queue, QueueNode** node, int order) {
  QueueNode* top = *queue;
  *node = top;
  if (top == nullptr) return;
  *queue = merge(top->left, top->right, order);
  top->left = top->right = nullptr;
}

void zqout(QueueNode** queue, QueueNode** node) { zqrem(queue, node, 1); }
void zqouth(QueueNode** queue, QueueNode** node) { zqrem(queue, node, 0); }
void zqnext(QueueNode** queue, QueueNode** node) { *node = *queue; }

int32_t zrank(const double* values, int32_t n, int32_t* order, int skipmissing) {
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i)
    if (!skipmissing || !qor_is_missing(values[i])) order[m++] = i;
  for (int32_t gap = m / 2; gap > 0; gap /= 2)
    for (int32_t i = gap; i < m; ++i)
      for (int32_t j = i - gap; j >= 0 && values[order[j + gap]] < values[order[j]]; j -= gap) {
        const int32_t t = order[j];
        order[j] = order[j + gap];
        order[j + gap] = t;
      }
  return m;
}

void* zutcre8() {
  UtilFileOpenBlock block;
  std::memset(&block, 0, sizeof block);
  std::memset(block.library, ' ', sizeof block.library);
  std::memset(block.member, ' ', sizeof block.member);
  std::memcpy(block.kind, "UTILITY ", 8);
  block.flags = 0x04000008u;
  block.word68 = 1;
  void* h = nullptr;
  const int rc = xcopen(&h, &block);
  if (rc < 0 || h == nullptr) {
    xprrlog(0, rc);
    return nullptr;
  }
  return h;
}

void zbubles(char** records, int32_t n, int type, int offset) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (int32_t i = 0; i + 1 < n; ++i)
      if (wzbcoff(records[i], records[i + 1], type, offset) > 0) {
        char* t = records[i];
        records[i] = records[i + 1];
        records[i + 1] = t;
        swapped = true;
      }
  }
}

int zilog2(int64_t n) {
  int i = 0;
  while (i < 63 && (int64_t{1} << i) < n) ++i;
  return i;
}
