// k-d tree over observation rows for the neighbour searches of the density
// estimate: K nearest neighbours or every neighbour within a radius, in
// squared Euclidean distance, with the ball-within-bounds and
// bounds-overlap-ball tests. The rows may be in memory (an array of row
// addresses, reordered by the build) or in a utility file streamed through
// one buffer: the build then partitions the file in place, with two work
// files for the values equal to and above each pivot, so that the rows never
// need to be in memory all at once. Coordinates are the first d doubles of
// each row.
#pragma once

#include <cstdint>

#include "frame/records.h"
#include "hiergrp/zqueue.h"

// Where the rows are (filled by the caller).
struct KdSource {
  void* file;                   // utility file of the records; null when in memory
  double first;                 // record number of the first record of the current range
  int32_t reclen;               // bytes per record
  int32_t capacity;             // buffer capacity in records (0: let zkdbfalloc choose)
  int64_t n;                    // records in the range
  int32_t pending;              // records held in the buffer
  char* buffer;                 // capacity x reclen bytes
};

// A search request.
struct KdRequest {
  const double* query;          // the query point (d doubles)
  HostMemHandler* pool;         // pool of the queue nodes
  QueueNode* queue;             // neighbours found, largest key on top
  int32_t weightoff;            // byte offset of the weight in a row; -1 weight 1
  double k;                     // K (0: radius search only)
  double r;                     // R (0 with K alone)
  int32_t extraoff;             // offset of extra data copied from each row
  int32_t extralen;             // its length in bytes (0 none)
  QueueNode* spare;             // freed nodes kept for reuse (owned by the request)
};

// A neighbour as the queue holds it; `extralen` bytes follow.
struct KdNeighbour {
  QueueNode node;               // key: squared distance; id: item position + 1
  double weight;                // weight of the neighbour
  int32_t number;               // item position + 1
  int32_t reserved;
};
inline char* kd_extra(KdNeighbour* n) { return reinterpret_cast<char*>(n + 1); }

struct KdTree;

// A tree for the source's n records of dimension d with leaf size `bucket`
// (0 or less: 10 d); null when memory is short (xmemmsg (0)). A file source
// without buffer gets one (zkdbfalloc).
KdTree* zkdinit(KdSource* source, int d, int bucket);
KdTree* zkdalloc(int64_t n, int d, int c);
// Sizes and allocates the buffer of a file source; 0, or 1 when memory is short.
int zkdbfalloc(KdSource* source, HostMemHandler* pool);
// Builds the tree: items (in memory) are reordered; a file source is
// partitioned in place. 1 on success, 0 on failure.
int zkdtree(KdTree* tree, char** items);
// Weighted count of the neighbours found (the query included), -1 on
// failure; the neighbours are in the request's queue.
double zkdfind(KdTree* tree, char** items, KdRequest* request);
// Frees the tree and the source's buffer.
void zkdterm(KdTree* tree, KdSource* source);
// Returns every node of the request's queue to its spare list.
void zkdclear(KdRequest* request);

// File records of the source: reads min(capacity, remaining) records at the
// current position and advances; points *items at them. -1 on failure
// (message 210/8).
int64_t zkduin(KdSource* source, char** items);
// Writes the buffer's pending records, or those of an address array up to a
// null entry, at the current position. -1 on failure (message 210/9).
int64_t zkduout(KdSource* source, char** items);

// Selection work files of the file partitioning.
struct KdSplitWork {
  void* equal;                  // records equal to the pivot
  void* above;                  // records above the pivot
};
KdSplitWork* zsplint();
void zspltrm(KdSplitWork* work);
