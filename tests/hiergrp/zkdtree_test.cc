// The k-d tree: the same neighbours in memory and out of core (a file source
// whose buffer holds a small part of the rows, so the build partitions the
// file with its work files), and both the same as a brute-force search, on
// 10^5 points with duplicates; the degenerate trees.
#include "hiergrp/zkdtree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/services.h"
#include "frame/xinit.h"
#include "tests/host/dsfixture.h"

namespace {

using qor::test::DataSetTest;

constexpr int kDim = 3;
constexpr int kRec = 32;  // three coordinates, the observation number, padding

struct Points {
  std::vector<char> rows;
  int64_t n = 0;
  char* row(int64_t i) { return rows.data() + i * kRec; }
  const double* x(int64_t i) const { return reinterpret_cast<const double*>(rows.data() + i * kRec); }
};

// n points from a fixed linear congruential sequence; every 1000th point
// repeats its predecessor, so that some neighbours are tied.
Points make_points(int64_t n) {
  Points p;
  p.n = n;
  p.rows.assign(static_cast<size_t>(n * kRec), 0);
  uint64_t s = 12345;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (int64_t i = 0; i < n; ++i) {
    auto* x = reinterpret_cast<double*>(p.row(i));
    if (i % 1000 == 999) {
      std::memcpy(x, p.row(i - 1), 24);
    } else {
      for (int k = 0; k < kDim; ++k) x[k] = next() * (k + 1);
    }
    const int32_t number = static_cast<int32_t>(i + 1);
    std::memcpy(p.row(i) + 24, &number, 4);
  }
  return p;
}

using Found = std::vector<std::pair<double, int32_t>>;

// The neighbours of one search as (squared distance, observation number).
Found drain(KdRequest& rq) {
  Found f;
  QueueNode* q = nullptr;
  for (zqouth(&rq.queue, &q); q != nullptr; zqouth(&rq.queue, &q)) {
    int32_t number = 0;
    std::memcpy(&number, kd_extra(reinterpret_cast<KdNeighbour*>(q)), 4);
    f.emplace_back(q->key, number);
    q->right = rq.spare;
    rq.spare = q;
  }
  std::sort(f.begin(), f.end());
  return f;
}

Found brute(const Points& p, const double* q, double k, double r) {
  std::vector<std::pair<double, int32_t>> all;
  for (int64_t i = 0; i < p.n; ++i) {
    double s = 0;
    for (int j = 0; j < kDim; ++j) s += (p.x(i)[j] - q[j]) * (p.x(i)[j] - q[j]);
    all.emplace_back(s, static_cast<int32_t>(i + 1));
  }
  std::sort(all.begin(), all.end());
  const double limit = k > 0 ? std::max(r * r, all[static_cast<size_t>(std::min<double>(k, p.n)) - 1].first)
                             : r * r;
  Found f;
  for (const auto& e : all)
    if (e.first <= limit + limit * 1e-12) f.push_back(e);
  return f;
}

class KdTreeTest : public DataSetTest {
 protected:
  // A tree in memory over the points' rows (items get their addresses).
  static KdTree* memory_tree(Points& p, std::vector<char*>& items, KdSource& src, int bucket) {
    items.resize(static_cast<size_t>(p.n));
    for (int64_t i = 0; i < p.n; ++i) items[static_cast<size_t>(i)] = p.row(i);
    src = KdSource{};
    src.reclen = kRec;
    src.n = p.n;
    KdTree* t = zkdinit(&src, kDim, bucket);
    if (t != nullptr && zkdtree(t, items.data()) != 1) return nullptr;
    return t;
  }
  KdRequest request(HostMemHandler* pool, double k, double r) {
    KdRequest rq{};
    rq.pool = pool;
    rq.k = k;
    rq.r = r;
    rq.weightoff = -1;
    rq.extraoff = 24;
    rq.extralen = 4;
    return rq;
  }
};

TEST_F(KdTreeTest, SameNeighboursInMemoryAndOutOfCore) {
  const Points p = make_points(100000);
  Points mem = p;
  std::vector<char*> items;
  KdSource msrc;
  KdTree* mtree = memory_tree(mem, items, msrc, 0);
  ASSERT_NE(mtree, nullptr);

  void* file = zutcre8();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(xcwrite(file, p.rows.data(), static_cast<int>(p.rows.size())), 0);
  HostMemHandler* bufpool = xmpoolc(0, 1024, 0);
  KdSource fsrc{};
  fsrc.file = file;
  fsrc.reclen = kRec;
  fsrc.n = p.n;
  fsrc.capacity = 500;  // 0.5 per cent of the rows: the build works on the file
  ASSERT_EQ(zkdbfalloc(&fsrc, bufpool), 0);
  KdTree* ftree = zkdinit(&fsrc, kDim, 0);
  ASSERT_NE(ftree, nullptr);
  ASSERT_EQ(zkdtree(ftree, nullptr), 1);

  HostMemHandler* nodes = xmpoolc(0, 1024, 0);
  struct Search {
    double k, r;
  } const searches[] = {{6, 0}, {0, 0.05}, {4, 0.02}};
  for (const Search& s : searches) {
    SCOPED_TRACE(testing::Message() << "K=" << s.k << " R=" << s.r);
    KdRequest mq = request(nodes, s.k, s.r), fq = request(nodes, s.k, s.r);
    for (int64_t i = 0; i < p.n; i += 997) {
      const double* q = p.x(i);
      mq.query = fq.query = q;
      const double cm = zkdfind(mtree, items.data(), &mq);
      const double cf = zkdfind(ftree, nullptr, &fq);
      const Found a = drain(mq), b = drain(fq);
      ASSERT_EQ(a, b) << "query " << i;
      EXPECT_EQ(cm, static_cast<double>(a.size()));
      EXPECT_EQ(cf, cm);
      if (i % (997 * 20) == 0) {
        EXPECT_EQ(a, brute(p, q, s.k, s.r)) << "query " << i;
      }
    }
  }
  zkdterm(mtree, &msrc);
  zkdterm(ftree, &fsrc);
  xcclose(file, 1);
}

// All points equal: no coordinate varies, the root stays one leaf and every
// point is a neighbour of every other; K above the count returns them all.
TEST_F(KdTreeTest, DegenerateTrees) {
  Points p = make_points(50);
  for (int64_t i = 1; i < p.n; ++i) std::memcpy(p.row(i), p.row(0), 24);
  std::vector<char*> items;
  KdSource src;
  KdTree* t = memory_tree(p, items, src, 4);
  ASSERT_NE(t, nullptr);
  HostMemHandler* nodes = xmpoolc(0, 1024, 0);
  KdRequest rq = request(nodes, 3, 0);
  rq.query = p.x(0);
  EXPECT_EQ(zkdfind(t, items.data(), &rq), 50);  // all tied at distance 0
  drain(rq);
  zkdterm(t, &src);

  Points q = make_points(7);
  std::vector<char*> few;
  KdSource s2;
  KdTree* t2 = memory_tree(q, few, s2, 0);
  ASSERT_NE(t2, nullptr);
  KdRequest r2 = request(nodes, 20, 0);
  r2.query = q.x(3);
  EXPECT_EQ(zkdfind(t2, few.data(), &r2), 7);
  EXPECT_EQ(drain(r2), brute(q, q.x(3), 20, 0));
  zkdterm(t2, &s2);
}

}  // namespace
