// The host's height-balanced (AVL) tree over caller-allocated nodes. A node
// starts with its left link, its right link and a 16-bit balance (-1 left
// subtree higher, 0 even, 1 right subtree higher); the caller's data and key
// follow. ztrelst turns a tree into a singly linked list in key order.
#include <cstdint>
#include <cstring>

#include "host/directory.h"

namespace qor::host::svc {

namespace {

struct TreeNode {
  TreeNode* left;    // left child; the next node once listed
  TreeNode* right;   // right child
  int16_t balance;   // -1, 0 or 1
};

// Negative key length: one double; positive: that many unsigned bytes.
int compare_keys(const TreeNode* a, const TreeNode* b, int key_length, int key_offset) {
  const auto* ka = reinterpret_cast<const unsigned char*>(a) + key_offset;
  const auto* kb = reinterpret_cast<const unsigned char*>(b) + key_offset;
  if (key_length < 0) {
    double x, y;
    std::memcpy(&x, ka, sizeof x);
    std::memcpy(&y, kb, sizeof y);
    const double diff = x - y;
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
  }
  const int c = std::memcmp(ka, kb, static_cast<size_t>(key_length));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

void* ztrebld(void** root_slot, void* new_node, int key_length, int key_offset) {
  auto** root = reinterpret_cast<TreeNode**>(root_slot);
  auto* node = static_cast<TreeNode*>(new_node);
  if (*root == nullptr) {
    node->left = node->right = nullptr;
    node->balance = 0;
    *root = node;
    return node;
  }
  // Walk down, remembering the deepest node with a nonzero balance.
  TreeNode* critical = *root;
  TreeNode* critical_parent = nullptr;
  TreeNode* parent = nullptr;
  TreeNode* cur = *root;
  int dir = 0;
  while (cur != nullptr) {
    const int c = compare_keys(node, cur, key_length, key_offset);
    if (c == 0) return cur;
    if (cur->balance != 0) {
      critical = cur;
      critical_parent = parent;
    }
    parent = cur;
    dir = c;
    cur = c < 0 ? cur->left : cur->right;
  }
  node->left = node->right = nullptr;
  node->balance = 0;
  if (dir < 0)
    parent->left = node;
  else
    parent->right = node;

  // Balances from the critical node's child down to the new node.
  const int d = compare_keys(node, critical, key_length, key_offset) < 0 ? -1 : 1;
  for (TreeNode* p = d < 0 ? critical->left : critical->right; p != node;) {
    const int c = compare_keys(node, p, key_length, key_offset);
    if (c == 0) return nullptr;  // the key changed under us: a broken tree
    p->balance = static_cast<int16_t>(c < 0 ? -1 : 1);
    p = c < 0 ? p->left : p->right;
  }

  TreeNode* subtree = critical;
  if (critical->balance == 0) {
    critical->balance = static_cast<int16_t>(d);
  } else if (critical->balance == -d) {
    critical->balance = 0;
  } else {
    TreeNode* child = d < 0 ? critical->left : critical->right;
    if (child->balance == d) {
      // Single rotation: the child takes the critical node's place.
      if (d < 0) {
        critical->left = child->right;
        child->right = critical;
      } else {
        critical->right = child->left;
        child->left = critical;
      }
      critical->balance = child->balance = 0;
      subtree = child;
    } else {
      // Double rotation around the child's inner grandchild.
      TreeNode* g = d < 0 ? child->right : child->left;
      if (d < 0) {
        child->right = g->left;
        critical->left = g->right;
        g->left = child;
        g->right = critical;
      } else {
        child->left = g->right;
        critical->right = g->left;
        g->right = child;
        g->left = critical;
      }
      critical->balance = static_cast<int16_t>(g->balance == d ? -d : 0);
      child->balance = static_cast<int16_t>(g->balance == -d ? d : 0);
      g->balance = 0;
      subtree = g;
    }
    if (critical_parent == nullptr)
      *root = subtree;
    else if (critical_parent->left == critical)
      critical_parent->left = subtree;
    else
      critical_parent->right = subtree;
  }
  return node;
}

int ztrelst(void** root_slot) {
  auto** root = reinterpret_cast<TreeNode**>(root_slot);
  // In-order walk with an explicit stack; an AVL tree of 2^63 nodes is
  // less than 92 levels high.
  TreeNode* stack[128];
  int top = 0;
  TreeNode* cur = *root;
  TreeNode* head = nullptr;
  TreeNode* tail = nullptr;
  int count = 0;
  while (cur != nullptr || top > 0) {
    while (cur != nullptr) {
      if (top == 128) return -1;
      stack[top++] = cur;
      cur = cur->left;
    }
    TreeNode* node = stack[--top];
    cur = node->right;
    node->right = nullptr;
    node->left = nullptr;
    node->balance = 0;
    if (tail == nullptr)
      head = node;
    else
      tail->left = node;
    tail = node;
    ++count;
  }
  *root = head;
  return count;
}

}  // namespace qor::host::svc
