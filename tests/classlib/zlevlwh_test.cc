// The level of a formatted value among a variable's levels, for a variable
// with many levels (looked up through an index): found levels, values that
// are not levels, and a level table whose contents change in place between
// two BY groups (same table, same count) must all give the table's answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcnt.h"
#include "classlib/zlevmod.h"

namespace {

void set_level(std::vector<char>& table, int i, const std::string& text) {
  std::memset(&table[static_cast<size_t>(16 * i)], ' ', 16);
  std::memcpy(&table[static_cast<size_t>(16 * i)], text.data(), text.size());
}

int lookup(const LevVar& v, const std::string& text) {
  char cell[17];
  std::snprintf(cell, sizeof cell, "%-16s", text.c_str());
  return zlevlwh(nullptr, &v, cell);
}

TEST(zlevlwh, ManyLevelsAndTablesThatChangeInPlace) {
  const int n = 500;
  std::vector<char> table(16 * n);
  for (int i = 0; i < n; ++i) set_level(table, i, "S" + std::to_string(i));
  LevVar v{};
  v.levels = table.data();
  v.n_levels = n;
  EXPECT_EQ(lookup(v, "S0"), 0);
  EXPECT_EQ(lookup(v, "S499"), 499);
  EXPECT_EQ(lookup(v, "S500"), -1);
  EXPECT_EQ(lookup(v, "  S17"), 17);  // justified before the search
  // The next group: the same table holds other levels.
  set_level(table, 3, "S499");
  set_level(table, 499, "S3");
  set_level(table, 10, "T10");
  EXPECT_EQ(lookup(v, "S499"), 3);
  EXPECT_EQ(lookup(v, "S3"), 499);
  EXPECT_EQ(lookup(v, "T10"), 10);
  EXPECT_EQ(lookup(v, "S10"), -1);
  // Fewer levels than before: the ones beyond the count are not levels.
  v.n_levels = 200;
  EXPECT_EQ(lookup(v, "S3"), -1);
  EXPECT_EQ(lookup(v, "S150"), 150);
}

}  // namespace
