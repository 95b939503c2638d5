// The small routines of the LMF module: packed-matrix compression and the
// squeezing of blank runs in fields.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lmf/wzstsqz.h"
#include "lmf/zcmprss.h"

namespace {

TEST(zcmprss, UpperByRowsToPackedLowerByRows) {
  const double one[] = {7};
  double d1[1] = {0};
  zcmprss(one, d1, 1);
  EXPECT_EQ(d1[0], 7);
  // [[a b c] [b d e] [c e f]]: upper by rows (a b c d e f), lower by rows (a b d c e f).
  const double up3[] = {1, 2, 3, 4, 5, 6};
  double lo3[6] = {};
  zcmprss(up3, lo3, 3);
  const double want3[] = {1, 2, 4, 3, 5, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lo3[i], want3[i]) << i;
  const double up2[] = {1, 2, 4};
  double lo2[3] = {};
  zcmprss(up2, lo2, 2);
  EXPECT_EQ(lo2[0], 1);
  EXPECT_EQ(lo2[1], 2);
  EXPECT_EQ(lo2[2], 4);
  double untouched[1] = {9};
  zcmprss(up2, untouched, 0);
  EXPECT_EQ(untouched[0], 9);
  EXPECT_EQ(zptrdfl(up3, up3 + 2), static_cast<long>(2 * sizeof(double)));
}

TEST(wzstsqz, SqueezesRunsInFieldsAndTexts) {
  char field[8] = "A  *  B";
  EXPECT_EQ(wzstsqz(field, 7, ' '), 7);
  EXPECT_EQ(std::string(field, 7), "A * B  ");
  char text[8] = "A  *  B";
  EXPECT_EQ(wzstsqz(text, -1, ' '), 5);
  EXPECT_STREQ(text, "A * B");
  char runs[] = "xx--y---";
  EXPECT_EQ(wzstsqz(runs, -1, '-'), 5);
  EXPECT_STREQ(runs, "xx-y-");
  char empty[1] = {'\0'};
  EXPECT_EQ(wzstsqz(empty, 0, ' '), 0);
}

}  // namespace
