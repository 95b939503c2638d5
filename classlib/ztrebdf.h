// Height-balanced binary trees of caller-allocated nodes, for sets of keys
// such as the level combinations of an effect. Every node starts with a
// TreeNode header; the caller's data, key included, follows it. A tree is
// named by the address of its root pointer (null for an empty tree).
// ztreord walks a tree in key order one node per call without changing its
// shape; while a walk is under way the root carries a walk mark.
#pragma once

#include <cstdint>

extern "C" {

// Header of every node (10 bytes on 32-bit).
struct TreeNode {
  TreeNode* left;        // left child
  TreeNode* right;       // right child
  int16_t balance;       // -1 left subtree higher, 0 equal, 1 right higher; 17 walk mark of a root
};

// Compares the keys of a and b (key_length bytes at key_offset): < 0, 0, > 0.
typedef int (*TreeCompare)(const void* a, const void* b, int key_length, int key_offset);

// Inserts node into the tree at *root, or finds the node whose key equals
// node's. Returns the node already present (node is then not inserted), node
// after insertion, or null after an internal error (a comparison that is not
// consistent, reported with xebug). Without a callback a positive key_length
// compares that many bytes unsigned at key_offset and a negative one compares
// a double there.
void* ztrebdf(void** root, void* node, int key_length, int key_offset, TreeCompare compare);

// Unsigned comparison of length bytes at offset: -1, 0 or 1.
int ztrecc(const void* a, const void* b, int length, int offset);

// Next node of the walk of the tree whose root node is given: the first call
// starts the walk, each later call continues it; null after the last node,
// when the walk is finished and the root's header is restored. The walk never
// stops early: its stack grows with the depth of the tree. Null also when
// memory for the walk is short (the tree is left unchanged).
void* ztreord(void* root);

// Ends a walk before its end: restores the root's header and frees the walk
// block. Nothing happens when the root carries no walk mark.
void ztreofx(void* root);

}  // extern "C"
