// The host's vector, matrix and tree kernels, reached through the modules'
// service stubs (so the directory must hold them). Expected values are plain
// loops written here or closed forms given in the comments.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/services.h"
#include "tests/lib/test_host.h"

namespace {

// Runs the kernels on small inputs and compares the results with values worked out by hand or by
// plain loops. Where the arithmetic is exact in double the check is EXPECT_EQ; norms and sweeps,
// which round, get a tolerance. Symmetric matrices are passed as their lower triangle, row by row,
// with element (i, j), j <= i, at i(i+1)/2 + j. Several tests carry one array through successive
// calls, so an expected value there depends on the calls before it. The tree test links Nodes that
// its own vectors hold, built by make and read back by key_of.
class KernelsTest : public qor::test::HostTest {};

TEST_F(KernelsTest, Reductions) {
  const double x[] = {1, -2, 3, -4, 5, -6};
  const double y[] = {0.5, 1, -1, 2, 0, 3};
  const double z[] = {2, 2, 2, 2, 2, 2};
  EXPECT_EQ(zinner(x, y, 6), 0.5 - 2 - 3 - 8 + 0 - 18);
  EXPECT_EQ(zinner(x, y, 0), 0.0);
  EXPECT_EQ(zvdot11(6, x, y), zinner(x, y, 6));
  // The stride follows the array it belongs to and the length counts terms: x[0], x[2], x[4] meet
  // y[0], y[1], y[2].
  EXPECT_EQ(zvdotj1(x, 2, y, 3), 1 * 0.5 + 3 * 1 + 5 * -1);
  EXPECT_EQ(zvdotjj(x, 2, y, 3, 2), 1 * 0.5 + 3 * 2);
  EXPECT_EQ(zvsum(x, 6), -3.0);
  EXPECT_EQ(zvasum(x, 6), 21.0);
  // Stride 3 and two terms: |x[0]| + |x[3]| = 1 + 4.
  EXPECT_EQ(zvasumj(x, 3, 2), 5.0);
  EXPECT_EQ(zvamx(x, 6), 6.0);
  EXPECT_EQ(zvamxj(x, 2, 3), 5.0);
  // The result is a zero-based index, so an empty vector gives -1, which no element can have.
  EXPECT_EQ(zvamxi(x, 6), 5);
  EXPECT_EQ(zvamxi(x, 0), -1);
  EXPECT_EQ(zv3s111(x, y, z, 6), 2 * zinner(x, y, 6));
  EXPECT_TRUE(std::fabs(zvenorm(6, 1, x) - std::sqrt(91.0)) < 1e-14);
  // The square of 1e200 overflows a double, so a plain root of the sum of squares would give
  // infinity here.
  const double big[] = {1e200, 1e200};
  EXPECT_TRUE(std::fabs(zvenorm(2, 1, big) / (std::sqrt(2.0) * 1e200) - 1) < 1e-15);
  double c[] = {-1, 2, -3};
  const double a[] = {1, 1, 1}, b[] = {0, 5, 0};
  // The sums |a| + |b| + |c| are 2, 8 and 4, and 8 is the largest; c is also changed in place, -3
  // becoming 3.
  EXPECT_EQ(zvmadd3(3, a, b, c), 8.0);
  EXPECT_EQ(c[2], 3.0);
}

TEST_F(KernelsTest, Updates) {
  std::vector<double> v = {1, 2, 3, 4};
  const double w[] = {10, 20, 30, 40};
  const int idx[] = {3, 0};
  // Output and first input are the same array, so the kernel must work in place: 1 + 0.5 * 10 = 6.
  zvaxpy(v.data(), v.data(), w, 4, 0.5);
  EXPECT_EQ(v, (std::vector<double>{6, 12, 18, 24}));
  zvscl11(v.data(), v.data(), 4, 0.5);
  EXPECT_EQ(v, (std::vector<double>{3, 6, 9, 12}));
  zvsca11(v.data(), v.data(), 4, 1);
  EXPECT_EQ(v, (std::vector<double>{4, 7, 10, 13}));
  zvxy111(v.data(), v.data(), w, 2);
  EXPECT_EQ(v, (std::vector<double>{14, 27, 10, 13}));
  zvme111(v.data(), v.data(), w, 1);
  EXPECT_EQ(v[0], 140.0);
  zvz111(v.data(), w, w, 4, -1);
  EXPECT_EQ(v, (std::vector<double>{0, 0, 0, 0}));
  // v is all zeros here, so this leaves 20 and 40; the next call adds w[0] = 10 and w[2] = 30.
  zvxay11(v.data(), w, 2, 2);
  zvxay1j(v.data(), w, 2, 2, 1);  // v[i] += w[2i]
  EXPECT_EQ(v, (std::vector<double>{30, 70, 0, 0}));
  zvxayj1(v.data(), 2, w, 2, 1);  // v[2i] += w[i]
  zvxayjj(v.data(), 3, w, 1, 2, 1);
  EXPECT_EQ(v, (std::vector<double>{50, 70, 20, 20}));
  // This call and the next cancel: what is subtracted through idx is added back through it, so v
  // must come out unchanged.
  zvxayp1(v.data(), idx, w, 2, -1);
  zvxypp1(v.data(), idx, w, 2);
  EXPECT_EQ(v, (std::vector<double>{50, 70, 20, 20}));
  zvmovj1(v.data(), 2, w, 2);
  EXPECT_EQ(v, (std::vector<double>{10, 70, 20, 20}));
  double x[] = {1, 0}, y[] = {0, 1};
  zvrotg(x, 1, y, 1, 2, 0.6, 0.8);  // x' = c x + s y, y' = c y - s x
  EXPECT_EQ(x[0], 0.6);
  EXPECT_EQ(x[1], 0.8);
  // Needs the old x[0]: 0.6 * 0 - 0.8 * 1 = -0.8. With x[0] already overwritten by 0.6 it would be
  // -0.48.
  EXPECT_EQ(y[0], -0.8);
  EXPECT_EQ(y[1], 0.6);
}

// S = [[4,1,2],[1,5,3],[2,3,6]] packed; L its lower triangle.
TEST_F(KernelsTest, PackedRows) {
  const double s[] = {4, 1, 5, 2, 3, 6};
  const double full[3][3] = {{4, 1, 2}, {1, 5, 3}, {2, 3, 6}};
  // The 9s lie beyond the length 3 and would spoil a sum that read too far.
  const double x[] = {1, -1, 2, 9, 9, 9};
  for (int i = 0; i < 3; ++i) {
    const double* row = s + i * (i + 1) / 2;
    double want = 0.0, biggest = 0.0;
    for (int k = 0; k < 3; ++k) {
      want += full[i][k] * x[k];
      biggest = std::fmax(biggest, std::fabs(full[i][k]));
    }
    // Past the diagonal, row i goes on down column i of the triangle: row 0 is s[0], s[1], s[3],
    // giving 4 - 1 + 4 = 7.
    EXPECT_EQ(zvdots1(row, i, x, 3), want) << i;
    EXPECT_EQ(zvamxs(row, i, 3), biggest) << i;
    const double xs[] = {1, 0, -1, 0, 2, 0};
    EXPECT_EQ(zvdotsj(row, i, xs, 2, 3), want) << i;
    for (int j = 0; j < 3; ++j) {
      double prod = 0.0;
      for (int k = 0; k < 3; ++k) prod += full[i][k] * full[j][k];
      EXPECT_EQ(zvdotss(row, i, s + j * (j + 1) / 2, j, 3), prod) << i << "," << j;
    }
    double yv[3] = {0, 0, 0};
    zvxay1s(yv, row, i, 3, 2.0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(yv[k], 2 * full[i][k]);
  }
  // Column 0 of L from the diagonal: 4 x0 + 1 x1 + 2 x2.
  EXPECT_EQ(zvdott1(s, 0, x, 3), 4 * 1 + 1 * -1 + 2 * 2);
  // x is indexed by the matrix row, not from the diagonal, so x[0] is skipped and s[2] = 5 meets
  // x[1].
  EXPECT_EQ(zvdott1(s + 2, 1, x, 3), 5 * -1 + 3 * 2);
  double m[6] = {};
  const double v[] = {1, 2, 3};
  // Adds 0.5 * v v' for the first two elements only, so the third row of m stays zero.
  zscp(v, 2, 0.5, m);
  EXPECT_EQ(m[0], 0.5);
  EXPECT_EQ(m[1], 1.0);
  EXPECT_EQ(m[2], 2.0);
  EXPECT_EQ(m[5], 0.0);
}

// Regression of y = (1, 3, 2, 5) on x = (1, 2, 3, 4) with an intercept:
// X'X = [[4,10],[10,30]], X'y = (11, 33), y'y = 39; b = (0, 1.1), RSS 2.7,
// (X'X)^-1 = [[1.5, -0.5], [-0.5, 0.2]].
TEST_F(KernelsTest, SweepOfABorderedMatrix) {
  double a[] = {4, 10, 30, 11, 33, 39};
  const std::vector<double> original(a, a + 6);
  char status[] = "000";
  double work[3];
  EXPECT_EQ(zsweep(a, 0, 3, status, work, 1e-12), 1);
  EXPECT_EQ(zsweep(a, 1, 3, status, work, 1e-12), 1);
  EXPECT_EQ(std::string(status), "110");
  const double want[] = {1.5, -0.5, 0.2, 0.0, 1.1, 2.7};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(a[k], want[k], 1e-13) << k;
  // Sweeping again restores the matrix.
  EXPECT_EQ(zsweep(a, 1, 3, status, work, 1e-12), 1);
  // The pivots are undone in reverse order here, and each sweep flips its status flag back to '0'.
  EXPECT_EQ(zsweep(a, 0, 3, status, work, 1e-12), 1);
  EXPECT_EQ(std::string(status), "000");
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(a[k], original[k], 1e-12) << k;
  // A pivot at or below the tolerance is left alone.
  double b[] = {1e-10, 0, 1};
  char st[] = "00";
  EXPECT_EQ(zsweep(b, 0, 2, st, work, 1e-8), 0);
  EXPECT_EQ(st[0], '0');
  EXPECT_EQ(b[0], 1e-10);
  // A negative tolerance sweeps negative pivots too.
  double c[] = {-2, 0, 1};
  // st can be used again because the refused sweep left it at "00"; the swept pivot becomes 1 /
  // -2.
  EXPECT_EQ(zsweep(c, 0, 2, st, work, -1e-300), 1);
  EXPECT_EQ(c[0], -0.5);
}

TEST_F(KernelsTest, QuadraticFormAndProduct) {
  const double s[] = {4, 1, 5, 2, 3, 6};
  const double full[3][3] = {{4, 1, 2}, {1, 5, 3}, {2, 3, 6}};
  const double x[] = {1, 0, 2, -1, 1, 0};  // 2 x 3
  double r[3] = {1, 1, 1}, work[3];
  // The last argument 0 overwrites the ones in r with the packed triangle of x S x', here 36, -1,
  // 7; the later call with 1 adds to it, doubling each.
  zqform(s, 3, x, 2, r, work, 0);
  double want[3] = {};
  for (int i = 0, k = 0; i < 2; ++i)
    for (int j = 0; j <= i; ++j, ++k)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) want[k] += x[i * 3 + a] * full[a][b] * x[j * 3 + b];
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r[k], want[k]);
  zqform(s, 3, x, 2, r, work, 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r[k], 2 * want[k]);
  double c[4];
  const double a[] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const double b[] = {1, 0, 0, 1, 1, 1};  // 3 x 2
  // Matrices are stored by rows: c[0] = 1 * 1 + 2 * 0 + 3 * 1 = 4.
  zmmult(c, a, b, 2, 3, 2);
  EXPECT_EQ(c[0], 4.0);
  EXPECT_EQ(c[1], 5.0);
  EXPECT_EQ(c[2], 10.0);
  EXPECT_EQ(c[3], 11.0);
}

// ztrebld is told only where the key is, so it relies on the layout for the links and the balance;
// keep those members in this order.
struct Node {
  Node* left;
  Node* right;
  int16_t balance;
  uint8_t key[4];  // compared as unsigned bytes
  double value;    // compared as a double with a negative key length
};

Node make(int k) {
  Node n{};
  // High byte first makes byte order agree with numeric order: 255 is 00 FF and sorts before 300,
  // 01 2C.
  n.key[0] = static_cast<uint8_t>(k >> 8);
  n.key[1] = static_cast<uint8_t>(k);
  n.value = -k;
  return n;
}

int key_of(const Node* n) { return n->key[0] << 8 | n->key[1]; }

TEST_F(KernelsTest, BalancedTreeRotatesAndLists) {
  const int off = offsetof(Node, key);
  // Inserting 1, 2, 3 needs a single rotation and 3, 1, 2 a double one; both must end with 2 at
  // the root.
  for (auto order : {std::vector<int>{1, 2, 3}, std::vector<int>{3, 1, 2}}) {
    std::vector<Node> nodes;
    // All nodes are in the vector before the first insert, since a later push_back could move them
    // and leave the tree's links dangling.
    for (int k : order) nodes.push_back(make(k));
    void* root = nullptr;
    for (auto& n : nodes) EXPECT_EQ(ztrebld(&root, &n, 2, off), &n);
    EXPECT_EQ(key_of(static_cast<Node*>(root)), 2);
    EXPECT_EQ(static_cast<Node*>(root)->balance, 0);
  }
  // Many keys, some twice: each key once, listed ascending.
  std::vector<Node> nodes;
  // 7919 and 300 share no factor, so the first 300 steps give each key 0 to 299 once and the other
  // 200 repeat keys.
  for (int i = 0; i < 500; ++i) nodes.push_back(make((i * 7919) % 300));
  void* root = nullptr;
  int inserted = 0;
  for (auto& n : nodes)
    if (ztrebld(&root, &n, 2, off) == &n) ++inserted;
  EXPECT_EQ(inserted, 300);
  // Turns the tree into a list chained through left, with root set to its first node, so this
  // comes after all inserts.
  EXPECT_EQ(ztrelst(&root), 300);
  // Starts below 0 because key 0 is in the tree.
  int previous = -1, count = 0;
  for (auto* n = static_cast<Node*>(root); n != nullptr; n = n->left, ++count) {
    EXPECT_GT(key_of(n), previous);
    previous = key_of(n);
  }
  EXPECT_EQ(count, 300);
  // Double keys: -k sorts descending k.
  std::vector<Node> dn = {make(1), make(5), make(3)};
  void* droot = nullptr;
  for (auto& n : dn) ztrebld(&droot, &n, -1, offsetof(Node, value));
  ztrelst(&droot);
  auto* first = static_cast<Node*>(droot);
  EXPECT_EQ(first->value, -5.0);
  EXPECT_EQ(first->left->value, -3.0);
  EXPECT_EQ(first->left->left->value, -1.0);
  EXPECT_EQ(first->left->left->left, nullptr);
}

}  // namespace
