// Insertion into height-balanced trees and walks in key order.
#include "classlib/ztrebdf.h"

#include <cstring>

#include "classlib/zlevint.h"
#include "frame/services.h"
#include "frame/xinit.h"

namespace {

constexpr int16_t kWalkMark = 17;
constexpr int kInlineDepth = 48;

// The block that stands in for the root during a walk. It starts with a node
// header so that it can sit on the stack like any node.
struct WalkBlock {
  TreeNode saved;                 // the root's own header
  TreeNode* bottom;               // bottom mark: the root node itself
  TreeNode* inline_stack[kInlineDepth];
  TreeNode** stack;               // inline_stack, or a larger block when the tree is deeper
  int capacity;                   // places in stack
  int top;                        // entries in use
};

int default_compare(const void* a, const void* b, int length, int offset) {
  if (length >= 0) return ztrecc(a, b, length, offset);
  double x, y;
  std::memcpy(&x, static_cast<const char*>(a) + offset, sizeof x);
  std::memcpy(&y, static_cast<const char*>(b) + offset, sizeof y);
  const double d = x - y;
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

TreeNode*& child(TreeNode* n, int dir) { return dir < 0 ? n->left : n->right; }

bool push(WalkBlock* w, TreeNode* n) {
  if (w->top == w->capacity) {
    HostMemHandler* h = qor::lev::task_memory();
    auto* bigger = static_cast<TreeNode**>(vmalcp_handler(h, sizeof(TreeNode*) * 2 * w->capacity, 0));
    if (bigger == nullptr) {
      xebug("ZTREORD: overflow stack");
      return false;
    }
    std::memcpy(bigger, w->stack, sizeof(TreeNode*) * w->capacity);
    if (w->stack != w->inline_stack) vmfree_handler(h, w->stack, 0, 4);
    w->stack = bigger;
    w->capacity *= 2;
  }
  w->stack[w->top++] = n;
  return true;
}

}  // namespace

int ztrecc(const void* a, const void* b, int length, int offset) {
  const auto* p = static_cast<const unsigned char*>(a) + offset;
  const auto* q = static_cast<const unsigned char*>(b) + offset;
  for (int i = 0; i < length; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

void* ztrebdf(void** root_ptr, void* node_ptr, int key_length, int key_offset, TreeCompare compare) {
  if (compare == nullptr) compare = default_compare;
  auto** root = reinterpret_cast<TreeNode**>(root_ptr);
  auto* node = static_cast<TreeNode*>(node_ptr);
  if (*root == nullptr) {
    node->left = node->right = nullptr;
    node->balance = 0;
    *root = node;
    return node;
  }
  // Walk down, remembering the last node with a nonzero balance.
  TreeNode* critical = *root;
  TreeNode* critical_parent = nullptr;
  TreeNode* parent = nullptr;
  TreeNode* cur = *root;
  for (;;) {
    const int c = compare(node, cur, key_length, key_offset);
    if (c == 0) return cur;
    const int dir = c < 0 ? -1 : 1;
    if (cur->balance != 0) {
      critical = cur;
      critical_parent = parent;
    }
    TreeNode*& next = child(cur, dir);
    if (next == nullptr) {
      node->left = node->right = nullptr;
      node->balance = 0;
      next = node;
      break;
    }
    parent = cur;
    cur = next;
  }
  // Balances on the path below the critical node.
  const int d = compare(node, critical, key_length, key_offset) < 0 ? -1 : 1;
  for (TreeNode* p = child(critical, d); p != node;) {
    const int c = compare(node, p, key_length, key_offset);
    if (c == 0) {
      xebug("ztrebld: invalid compare");
      return nullptr;
    }
    p->balance = static_cast<int16_t>(c < 0 ? -1 : 1);
    p = child(p, c < 0 ? -1 : 1);
  }
  if (critical->balance == 0) {
    critical->balance = static_cast<int16_t>(d);
    return node;
  }
  if (critical->balance == -d) {
    critical->balance = 0;
    return node;
  }
  // Rebalance around the critical node.
  TreeNode* c = child(critical, d);
  TreeNode* top;
  if (c->balance == d) {
    child(critical, d) = child(c, -d);
    child(c, -d) = critical;
    critical->balance = 0;
    c->balance = 0;
    top = c;
  } else {
    TreeNode* g = child(c, -d);
    child(c, -d) = child(g, d);
    child(g, d) = c;
    child(critical, d) = child(g, -d);
    child(g, -d) = critical;
    critical->balance = static_cast<int16_t>(g->balance == d ? -d : 0);
    c->balance = static_cast<int16_t>(g->balance == -d ? d : 0);
    g->balance = 0;
    top = g;
  }
  if (critical_parent == nullptr) {
    *root = top;
  } else if (critical_parent->left == critical) {
    critical_parent->left = top;
  } else {
    critical_parent->right = top;
  }
  return node;
}

void ztreofx(void* root_ptr) {
  auto* root = static_cast<TreeNode*>(root_ptr);
  if (root == nullptr || root->balance != kWalkMark) return;
  auto* w = reinterpret_cast<WalkBlock*>(root->left);
  root->left = w->saved.left;
  root->balance = w->saved.balance;
  HostMemHandler* h = qor::lev::task_memory();
  if (w->stack != w->inline_stack) vmfree_handler(h, w->stack, 0, 4);
  vmfree_handler(h, w, 0, 4);
}

void* ztreord(void* root_ptr) {
  auto* root = static_cast<TreeNode*>(root_ptr);
  if (root == nullptr) return nullptr;
  WalkBlock* w;
  TreeNode* start;
  if (root->balance != kWalkMark) {
    w = static_cast<WalkBlock*>(vmalcp_handler(qor::lev::task_memory(), sizeof(WalkBlock), 2));
    if (w == nullptr) return nullptr;
    std::memset(w, 0, sizeof *w);
    w->saved = *root;
    w->bottom = root;
    w->stack = w->inline_stack;
    w->capacity = kInlineDepth;
    root->balance = kWalkMark;
    root->left = reinterpret_cast<TreeNode*>(w);
    // The block stands in for the root: its left is the root's left subtree.
    start = &w->saved;
  } else {
    w = reinterpret_cast<WalkBlock*>(root->left);
    // Leave the node on top and continue in its right subtree.
    TreeNode* top = w->stack[--w->top];
    start = top == &w->saved ? w->saved.right : top->right;
  }
  // The block's header is pushed for the root itself.
  for (TreeNode* p = start; p != nullptr; p = (p == &w->saved ? w->saved.left : p->left)) {
    if (!push(w, p)) {
      ztreofx(root);
      return nullptr;
    }
  }
  if (w->top == 0) {
    ztreofx(root);
    return nullptr;
  }
  TreeNode* top = w->stack[w->top - 1];
  return top == &w->saved ? root : top;
}
