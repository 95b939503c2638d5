// Name lookup across the blocks of a NameList.
#include "frame/zgetnmr.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds a block holding the given names, whose last index is `last`.
std::vector<unsigned char> Block(const std::vector<std::string>& names, int last) {
  // The 64 spare bytes give the packed names room, and the zero fill leaves next null, so a block
  // ends its chain until a test links another.
  std::vector<unsigned char> mem(sizeof(NameListBlock) + 64, 0);
  auto* b = reinterpret_cast<NameListBlock*>(mem.data());
  b->last = static_cast<int16_t>(last);
  // Names lie end to end, a length byte and then the characters: A and BB become 1 A 2 B B.
  auto* p = reinterpret_cast<unsigned char*>(b->names);
  for (const auto& n : names) {
    *p++ = static_cast<unsigned char>(n.size());
    std::memcpy(p, n.data(), n.size());
    p += n.size();
  }
  return mem;
}

TEST(zgetnmr, WalksBlocksAndNames) {
  auto m1 = Block({"A", "BB", "CCC"}, 2);
  // Indexes run on through the chain: the first block ends at 2, so DDDD is index 3 and E is 4.
  auto m2 = Block({"DDDD", "E"}, 4);
  auto* b1 = reinterpret_cast<NameListBlock*>(m1.data());
  auto* b2 = reinterpret_cast<NameListBlock*>(m2.data());
  b1->next = b2;
  const struct {
    int i;
    int rc;
    const char* name;
  } cases[] = {{0, 0, "A"}, {2, 0, "CCC"}, {3, 0, "DDDD"}, {4, 0, "E"}, {5, 1, nullptr}, {-1, 1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    const char* text = nullptr;
    // A failed lookup must leave both outputs alone; a changed -99 would show a write.
    int len = -99;
    EXPECT_EQ(zgetnmr(b1, c.i, &text, &len), c.rc);
    if (c.name == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(len, -99);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text, len), c.name);
    }
  }
  const char* text = nullptr;
  int len = 0;
  EXPECT_EQ(zgetnmr(nullptr, 0, &text, &len), 1);
}

TEST(zgetnmr, LengthByteIsSignExtended) {
  auto m = Block({"AB"}, 0);
  auto* b = reinterpret_cast<NameListBlock*>(m.data());
  // The length byte 2 becomes 0xFE, and the lookup still returns 0 but gives -2, not 254.
  b->names[0] = static_cast<int8_t>(0xFE);
  const char* text = nullptr;
  int len = 0;
  EXPECT_EQ(zgetnmr(b, 0, &text, &len), 0);
  EXPECT_EQ(len, -2);
}

}  // namespace
