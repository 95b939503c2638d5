// Compiled with -m32 -fsyntax-only: the clustering module's records whose
// layout is fixed keep their sizes and offsets on 32-bit x86 (the queue node
// with the neighbour data behind it).
#include <cstddef>

#include "hiergrp/zkdtree.h"
#include "hiergrp/zqueue.h"

static_assert(sizeof(QueueNode) == 24);
static_assert(offsetof(QueueNode, right) == 0);
static_assert(offsetof(QueueNode, left) == 4);
static_assert(offsetof(QueueNode, key) == 8);
static_assert(offsetof(QueueNode, id) == 16);
static_assert(offsetof(QueueNode, rank) == 20);
static_assert(offsetof(KdNeighbour, weight) == 24);
static_assert(offsetof(KdNeighbour, number) == 32);
