// Height-balanced trees: insertion with rotations, duplicate keys, walks in
// key order that restore the root, and double keys.
#include "classlib/ztrebdf.h"

#include <cstring>
#include <vector>

#include "tests/lib/test_host.h"

namespace {

// The header comes first, so a root pointer can be read either as a TreeNode or as a Node.
struct Node {
  TreeNode header;
  int32_t key;      // big-endian bytes so that byte order is numeric order
  double value;
};
// The tree code is told where the key lies by byte offset, so one Node type can be ordered by key
// or by value.
constexpr int kKeyOffset = offsetof(Node, key);
constexpr int kValueOffset = offsetof(Node, value);

// Stores the most significant byte first. 258 becomes 0,0,1,2 and 3 becomes 0,0,0,3, so comparing
// bytes puts 3 first; in little-endian order 3 would wrongly come after 258.
void SetKey(Node* n, uint32_t k) {
  const unsigned char b[4] = {static_cast<unsigned char>(k >> 24), static_cast<unsigned char>(k >> 16),
                              static_cast<unsigned char>(k >> 8), static_cast<unsigned char>(k)};
  std::memcpy(&n->key, b, 4);
}
uint32_t Key(const Node* n) {
  unsigned char b[4];
  std::memcpy(b, &n->key, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Height of a subtree, checking every balance field on the way.
int CheckedHeight(const TreeNode* n) {
  if (n == nullptr) return 0;
  const int l = CheckedHeight(n->left), r = CheckedHeight(n->right);
  // Balance is right height minus left height, so a node with only a left leaf holds -1. Call this
  // only between walks, since a walk in progress changes the root's balance.
  EXPECT_EQ(n->balance, r - l);
  return 1 + std::max(l, r);
}

class Ztrebdf : public qor::test::HostTest {};

TEST_F(Ztrebdf, RotationsLeaveTheMiddleKeyAtTheRoot) {
  // The insertion orders cover both single rotations (1,2,3 and 3,2,1) and both double ones (3,1,2
  // and 1,3,2).
  const struct {
    uint32_t keys[3];
  } cases[] = {{{1, 2, 3}}, {{3, 2, 1}}, {{3, 1, 2}}, {{1, 3, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys[0] * 100 + c.keys[1] * 10 + c.keys[2]);
    Node nodes[3]{};
    void* root = nullptr;
    for (int i = 0; i < 3; ++i) {
      SetKey(&nodes[i], c.keys[i]);
      // Getting its own node back tells the caller that the node was linked in.
      EXPECT_EQ(ztrebdf(&root, &nodes[i], 4, kKeyOffset, nullptr), &nodes[i]);
    }
    const auto* r = static_cast<const Node*>(root);
    EXPECT_EQ(Key(r), 2u);
    EXPECT_EQ(r->header.balance, 0);
    CheckedHeight(&r->header);
  }
}

TEST_F(Ztrebdf, DuplicateKeyReturnsTheFirstNode) {
  Node a{}, b{}, c{};
  SetKey(&a, 7);
  SetKey(&b, 7);
  SetKey(&c, 7);
  void* root = nullptr;
  EXPECT_EQ(ztrebdf(&root, &a, 4, kKeyOffset, ztrecc), &a);
  EXPECT_EQ(ztrebdf(&root, &b, 4, kKeyOffset, ztrecc), &a);
  EXPECT_EQ(ztrebdf(&root, &c, 4, kKeyOffset, ztrecc), &a);
  // The duplicates must not have been linked below the first node.
  EXPECT_EQ(a.header.left, nullptr);
  EXPECT_EQ(a.header.right, nullptr);
}

TEST_F(Ztrebdf, WalkGivesEveryNodeInOrderAndRestoresTheRoot) {
  std::vector<Node> nodes(200);
  void* root = nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // 7919 and 1009 have no common factor and i stays below 1009, so no key repeats: 0, 856, 703
    // and so on.
    SetKey(&nodes[i], static_cast<uint32_t>((i * 7919) % 1009));  // distinct, scrambled
    ASSERT_EQ(ztrebdf(&root, &nodes[i], 4, kKeyOffset, nullptr), &nodes[i]);
  }
  const int height = CheckedHeight(static_cast<TreeNode*>(root));
  EXPECT_LE(height, 11);  // 1.44 log2(201)
  auto* r = static_cast<Node*>(root);
  // A copy is needed because the walk alters the root's header while it runs.
  const TreeNode saved = r->header;
  // The second pass shows that a walk run to its end leaves the tree ready for another.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint32_t> seen;
    bool root_seen = false;
    for (void* n = ztreord(root); n != nullptr; n = ztreord(root)) {
      seen.push_back(Key(static_cast<Node*>(n)));
      root_seen |= n == root;
    }
    EXPECT_TRUE(root_seen);
    ASSERT_EQ(seen.size(), nodes.size());
    // Strictly rising keys, together with the matching count, prove that no node is skipped or
    // given twice.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(r->header.left, saved.left);
    EXPECT_EQ(r->header.right, saved.right);
    EXPECT_EQ(r->header.balance, saved.balance);
  }
}

TEST_F(Ztrebdf, WalkEndedEarlyRestoresTheRoot) {
  Node nodes[5]{};
  void* root = nullptr;
  for (int i = 0; i < 5; ++i) {
    SetKey(&nodes[i], static_cast<uint32_t>(i));
    ztrebdf(&root, &nodes[i], 4, kKeyOffset, nullptr);
  }
  auto* r = static_cast<Node*>(root);
  const TreeNode saved = r->header;
  EXPECT_EQ(Key(static_cast<Node*>(ztreord(root))), 0u);
  EXPECT_EQ(r->header.balance, 17);  // the walk mark
  // A walk left before its null result must be closed with this call, which puts the root's header
  // back.
  ztreofx(root);
  EXPECT_EQ(r->header.left, saved.left);
  EXPECT_EQ(r->header.balance, saved.balance);
  // Key 0 again, not 1: the position of the abandoned walk is gone.
  EXPECT_EQ(Key(static_cast<Node*>(ztreord(root))), 0u);  // a fresh walk
  ztreofx(root);
}

TEST_F(Ztrebdf, NegativeKeyLengthOrdersByDouble) {
  const double values[] = {2.5, -1.0, 10.0, 0.0, -7.25};
  Node nodes[5]{};
  void* root = nullptr;
  for (int i = 0; i < 5; ++i) {
    nodes[i].value = values[i];
    // The integer keys all stay 0, so ordering by them would make the nodes duplicates. Plain byte
    // order would not do either, as the sign bit would put negative doubles after positive ones.
    ztrebdf(&root, &nodes[i], -8, kValueOffset, nullptr);
  }
  std::vector<double> seen;
  for (void* n = ztreord(root); n != nullptr; n = ztreord(root)) seen.push_back(static_cast<Node*>(n)->value);
  EXPECT_EQ(seen, (std::vector<double>{-7.25, -1.0, 0.0, 2.5, 10.0}));
}

}  // namespace
