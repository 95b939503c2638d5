// Multiple selection against full sorting: values, next values, weights,
// records permuted with the values, ties, and requests of many ranks.
#include "classlib/zqpsort.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Wraps zqpsort for calls without attached records. Outputs are filled with -1 first, so a slot
// left unwritten shows up against the nonnegative test data. x is rearranged in place, and next
// and weights may be null when they are not wanted.
int32_t Select(std::vector<double>& x, const std::vector<double>& ranks, std::vector<double>* values,
               std::vector<double>* next = nullptr, std::vector<double>* weights = nullptr) {
  values->assign(ranks.size(), -1.0);
  if (next) next->assign(ranks.size(), -1.0);
  return zqpsort(static_cast<int32_t>(x.size()), x.data(), weights ? weights->data() : nullptr,
                 static_cast<int32_t>(ranks.size()), ranks.data(), values->data(),
                 next ? next->data() : nullptr, nullptr, 0, nullptr);
}

TEST(zqpsort, SmallExamples) {
  std::vector<double> x = {5, 1, 4, 2, 3}, values, next;
  // Ranks count from 0, so rank 2 of five values is the median.
  ASSERT_EQ(Select(x, {2}, &values), 0);
  EXPECT_EQ(values[0], 3);
  // The previous call may have reordered x, so it is refilled to give each request the same
  // starting order.
  x = {5, 1, 4, 2, 3};
  ASSERT_EQ(Select(x, {0, 4}, &values), 0);
  EXPECT_EQ(values, (std::vector<double>{1, 5}));
  x = {5, 1, 4, 2, 3};
  EXPECT_EQ(Select(x, {0, 4}, &values, &next), -1);  // no value after the last
  // Rank 3 is the highest that still has a successor among five values: ranks 0 and 3 select 1 and
  // 4, followed by 2 and 5.
  ASSERT_EQ(Select(x, {0, 3}, &values, &next), 0);
  EXPECT_EQ(next, (std::vector<double>{2, 5}));
}

// Ranks must ascend and lie in 0 to n - 1, and at least one must be given. A refused request
// returns -1 and leaves x as it was.
TEST(zqpsort, RejectsInvalidRequests) {
  std::vector<double> x = {5, 1, 4, 2, 3}, values;
  const std::vector<double> before = x;
  EXPECT_EQ(Select(x, {2, 1}, &values), -1);
  EXPECT_EQ(Select(x, {-1}, &values), -1);
  EXPECT_EQ(Select(x, {5}, &values), -1);
  EXPECT_EQ(zqpsort(5, x.data(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(x, before);
}

// Random arrays with many ties, of sizes on both sides of the small-segment
// and pivot thresholds, against std::sort.
TEST(zqpsort, AgreesWithSortingOnRandomArrays) {
  // The fixed seed makes the arrays repeat from run to run. All combinations draw from this one
  // generator, so changing a size or a distinct count also changes the arrays that come after it.
  std::mt19937 rng(20261213);
  for (int n : {2, 7, 11, 40, 41, 300, 5000}) {
    for (int distinct : {2, 50, 1000000}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " distinct " << distinct);
      std::uniform_int_distribution<int> value(0, distinct - 1);
      std::vector<double> x(n);
      for (double& v : x) v = value(rng);
      // Taken before the selection, so the expected order does not depend on how x is rearranged.
      std::vector<double> sorted = x;
      std::sort(sorted.begin(), sorted.end());
      std::vector<double> ranks;
      // Stops at rank n - 2 because a next value is requested for each rank. For n = 40 the step
      // is 5, giving ranks 0, 5, up to 35; for n = 2 only rank 0 remains.
      for (int r = 0; r < n - 1; r += 1 + n / 9) ranks.push_back(r);
      std::vector<double> values, next;
      ASSERT_EQ(Select(x, ranks, &values, &next), 0);
      for (size_t i = 0; i < ranks.size(); ++i) {
        const size_t r = static_cast<size_t>(ranks[i]);
        EXPECT_EQ(values[i], sorted[r]) << "rank " << r;
        EXPECT_EQ(next[i], sorted[r + 1]) << "rank " << r;
      }
      std::vector<double> y = x;
      std::sort(y.begin(), y.end());
      std::sort(x.begin(), x.end());
      EXPECT_EQ(x, y);  // a permutation of the input
    }
  }
}

TEST(zqpsort, AnyNumberOfRanks) {
  // Every rank of a large array at once: far more than any fixed stack.
  std::mt19937 rng(7);
  std::vector<double> x(20000);
  for (double& v : x) v = std::uniform_real_distribution<double>()(rng);
  std::vector<double> sorted = x;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> ranks(x.size());
  // With ranks 0 to 19999 the selected values together form the whole sorted array.
  std::iota(ranks.begin(), ranks.end(), 0.0);
  std::vector<double> values;
  ASSERT_EQ(Select(x, ranks, &values), 0);
  EXPECT_EQ(values, sorted);
}

TEST(zqpsort, AllEqualValues) {
  std::vector<double> x(57, 4.25), values, next;
  // With nothing but ties, a value and its successor are equal at any rank. Rank 55 is the last of
  // 57 values that has a successor.
  ASSERT_EQ(Select(x, {0, 13, 55}, &values, &next), 0);
  EXPECT_EQ(values, (std::vector<double>{4.25, 4.25, 4.25}));
  EXPECT_EQ(next, (std::vector<double>{4.25, 4.25, 4.25}));
}

TEST(zqpsort, WeightsCountAsRepetitions) {
  std::mt19937 rng(11);
  std::vector<double> x(200), w(200);
  std::vector<double> expanded;
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = std::uniform_int_distribution<int>(0, 60)(rng);
    w[i] = std::uniform_int_distribution<int>(1, 3)(rng);
    // A weight of w stands for w copies, so a value with weight 3 fills three consecutive ranks.
    // The expanded, sorted list is the reference.
    expanded.insert(expanded.end(), static_cast<size_t>(w[i]), x[i]);
  }
  std::sort(expanded.begin(), expanded.end());
  // Ranks index the weighted copies, not the elements, so 250 is valid although x has only 200
  // entries. The last rank is the second to last copy, which leaves one for next.
  const std::vector<double> ranks = {0, 1, 17, 100, 250, static_cast<double>(expanded.size() - 2)};
  std::vector<double> values, next;
  ASSERT_EQ(Select(x, ranks, &values, &next, &w), 0);
  for (size_t i = 0; i < ranks.size(); ++i) {
    const size_t r = static_cast<size_t>(ranks[i]);
    EXPECT_EQ(values[i], expanded[r]) << "rank " << r;
    EXPECT_EQ(next[i], expanded[r + 1]) << "rank " << r;
  }
  // Unit weights agree with no weights.
  std::vector<double> a = {9, 3, 7, 1, 8, 2, 6, 4, 5, 0, 11, 10}, b = a;
  std::vector<double> unit(a.size(), 1.0), va, vb;
  ASSERT_EQ(Select(a, {3, 7}, &va, nullptr, &unit), 0);
  ASSERT_EQ(Select(b, {3, 7}, &vb), 0);
  EXPECT_EQ(va, vb);
}

TEST(zqpsort, RecordsFollowTheValues) {
  std::mt19937 rng(3);
  const int n = 500;
  std::vector<double> x(n);
  std::vector<int64_t> tags(n);
  for (int i = 0; i < n; ++i) {
    x[i] = std::uniform_int_distribution<int>(0, 99)(rng);
    // Value 42 at index 7 becomes 42007; dividing by 1000 returns the value and the remainder
    // returns the index. This needs n to be at most 1000.
    tags[i] = static_cast<int64_t>(x[i]) * 1000 + i;  // value and identity
  }
  // Rank 499 is the last element, allowed here because no next values are requested.
  const std::vector<double> ranks = {10, 250, 499};
  std::vector<double> values(ranks.size());
  // Room for one record, the same size as the record length passed to the call.
  int64_t buffer;
  ASSERT_EQ(zqpsort(n, x.data(), nullptr, 3, ranks.data(), values.data(), nullptr, tags.data(),
                    sizeof(int64_t), &buffer),
            0);
  std::vector<int64_t> ids;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(tags[i] / 1000, static_cast<int64_t>(x[i]));
    ids.push_back(tags[i] % 1000);
  }
  // The sorted indices must be exactly 0 to 499, which shows that no record was lost or duplicated
  // in the moves.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], i);
}

TEST(zqpsorf, SinglePrecisionAgreesWithSorting) {
  std::vector<float> x = {5.5f, 1.25f, 4.0f, 2.0f, 3.0f, 9.0f, 0.5f, 7.0f, 8.0f, 6.0f, 10.0f, 11.0f};
  std::vector<float> sorted = x;
  std::sort(sorted.begin(), sorted.end());
  // The ranks stay double although the data and results are float. Sorted, rank 2 is 2 followed by
  // 3, and rank 9 is 9 followed by 10.
  const double ranks[2] = {2, 9};
  float values[2], next[2];
  ASSERT_EQ(zqpsorf(12, x.data(), nullptr, 2, ranks, values, next, nullptr, 0, nullptr), 0);
  EXPECT_EQ(values[0], sorted[2]);
  EXPECT_EQ(next[0], sorted[3]);
  EXPECT_EQ(values[1], sorted[9]);
  EXPECT_EQ(next[1], sorted[10]);
}

}  // namespace
