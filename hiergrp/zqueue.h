// Meldable priority queues (leftist heaps) for the clustering module's edge
// and neighbour sets, a ranking of doubles, an anonymous utility file, a
// bubble sort of records by a key and an integer logarithm.
//
// A queue is the address of its root node (null when empty). Nodes belong to
// the caller, usually from a pool, and may carry data of the caller's own
// after the fields below. Two nodes are ordered by key (ascending or
// descending by the queue) and, on equal keys, by the smaller identifier.
#pragma once

#include <cstdint>

struct QueueNode {
  QueueNode* right;             // right subtree
  QueueNode* left;              // left subtree
  double key;                   // ordering key
  int32_t id;                   // tie-breaking identifier
  int32_t rank;                 // length of the shortest path to a missing child
};

// Insert into a queue ordered smallest key first (zqin) or largest first (zqinh).
void zqin(QueueNode** queue, QueueNode* node);
void zqinh(QueueNode** queue, QueueNode* node);
// Merge node into the queue; order 1 smallest first, 0 largest first.
void zqadd(QueueNode** queue, QueueNode* node, int order);
// Remove the top node (smallest, largest) into *node (null when empty).
void zqout(QueueNode** queue, QueueNode** node);
void zqouth(QueueNode** queue, QueueNode** node);
void zqrem(QueueNode** queue, QueueNode** node, int order);
// The top node without removing it (null when empty).
void zqnext(QueueNode** queue, QueueNode** node);

// Fills order with the 0-based indices of values in ascending order (Shell's
// method: an element moves before another only when strictly smaller). With
// skipmissing, missing values are left out. Returns the count ranked.
int32_t zrank(const double* values, int32_t n, int32_t* order, int skipmissing);

// A new anonymous utility file (kind "UTILITY ", flag word 0x04000008 and 1
// after it), or null after the host's code is reported with xprrlog.
void* zutcre8();

// Sorts n record addresses by the key at offset, compared by wzbcoff with
// key type `type` (negative: doubles with missing values first).
void zbubles(char** records, int32_t n, int type, int offset);

// The smallest i with 2^i >= n (0 for n <= 1), at most 63.
int zilog2(int64_t n);
