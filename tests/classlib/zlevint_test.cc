// The table from the bits of a double to a value: whatever order and kind
// of keys it is given (small whole numbers kept by number, other numbers,
// -0.0 beside 0, missing values, whole numbers too large for the table by
// number), every key added is found with its value, every other key is
// not, the first value entered for a key stays, it takes no entry beyond
// its limit, and a copy finds the same. A std::map is the reference.
#include "classlib/zlevint.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "tests/lib/test_host.h"

namespace {

uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

class BitsIndexTest : public qor::test::HostTest {
 protected:
  void SetUp() override { pool_ = xmpoolc(0, 1024, 0); }
  void TearDown() override { xmpoold(pool_); }
  HostMemHandler* pool_ = nullptr;
};

TEST_F(BitsIndexTest, FindsWhatWasAddedWhateverTheKeys) {
  std::vector<double> ascending, descending, scattered, large_first, mixed;
  for (int i = 0; i < 3000; ++i) ascending.push_back(i);
  for (int i = 2999; i >= 0; --i) descending.push_back(i);
  // Whole numbers in an order that reaches far ones early (the table by
  // number is made late, and takes over entries from the hashed slots).
  for (int i = 0; i < 3000; ++i) scattered.push_back((i * 7919) % 5003);
  large_first.push_back(1 << 20);
  large_first.push_back(1e15);
  large_first.push_back((1 << 20) - 1);
  for (int i = 0; i < 200; ++i) large_first.push_back(200000 - 1000 * i);
  for (int i = 0; i < 500; ++i) large_first.push_back(i);
  mixed = {0.0, -0.0, 1.0, 1.5, -1.0, 2.0, 0.25, 3.0, 1e-300, 4294967296.0, 63.0, 64.0, 65.0, 4.0};
  mixed.push_back(qor_missing_value('.'));
  mixed.push_back(qor_missing_value('A'));
  mixed.push_back(std::nextafter(5.0, 6.0));
  for (int i = 0; i < 300; ++i) mixed.push_back(i % 2 == 0 ? i : i + 0.5);
  struct Case {
    std::string name;
    const std::vector<double>* keys;
    uint32_t limit;
  };
  const Case cases[] = {
      {"ascending", &ascending, 1u << 22},  {"descending", &descending, 1u << 22},
      {"scattered", &scattered, 1u << 22},  {"large first", &large_first, 1u << 22},
      {"mixed", &mixed, 1u << 22},          {"scattered to a limit", &scattered, 700},
      {"mixed to a limit", &mixed, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      // The same table again after it is cleared.
      SCOPED_TRACE(round);
      qor::lev::BitsIndex t{};
      t.limit = c.limit;
      if (round == 1) {
        for (double x : *c.keys) qor::lev::bits_add(pool_, t, bits_of(x + 0.125), 7);
        qor::lev::bits_clear(t);
        EXPECT_EQ(t.used, 0u);
      }
      std::map<uint64_t, intptr_t> ref;
      intptr_t next = 0;
      for (double x : *c.keys) {
        const uint64_t b = bits_of(x);
        // A key met again keeps its first value.
        qor::lev::bits_add(pool_, t, b, next);
        if (ref.size() < c.limit) ref.emplace(b, next);
        ++next;
      }
      EXPECT_EQ(t.used, ref.size());
      for (const auto& [b, v] : ref) EXPECT_EQ(qor::lev::bits_find(t, b), v) << std::hex << b;
      // A copy holds the same entries.
      qor::lev::BitsIndex copy{};
      copy.limit = c.limit;
      qor::lev::bits_copy(pool_, copy, t);
      EXPECT_EQ(copy.used, ref.size());
      for (const auto& [b, v] : ref) EXPECT_EQ(qor::lev::bits_find(copy, b), v) << std::hex << b;
      for (double x : *c.keys)
        for (double probe : {x + 0.5, x + 0.125, -x - 1, x * 4099 + 1, -0.0})
          if (ref.count(bits_of(probe)) == 0) {
            EXPECT_EQ(qor::lev::bits_find(t, bits_of(probe)), -1) << probe;
          }
    }
  }
}

}  // namespace
