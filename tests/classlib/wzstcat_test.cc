// Text helpers on blank-padded fields and the one-key record comparison.
// Expected values are worked by hand from the routines' contracts.
#include "classlib/wzstcat.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "classlib/wzbcoff.h"

namespace {

TEST(wzstcat, JoinsIntoFieldAndNulTerminatedText) {
  char field[11] = "##########";
  EXPECT_EQ(wzstcat(field, 10, ',', 2, "A", 1, "BC", 2), 4);
  EXPECT_EQ(std::string(field, 10), "A,BC      ");

  char text[8] = "#######";
  EXPECT_EQ(wzstcat(text, -3, ',', 2, "A", 1, "BC", 2), 2);
  EXPECT_STREQ(text, "A,");

  // No separator, pieces cut to the room, an empty piece.
  char small[6] = "#####";
  EXPECT_EQ(wzstcat(small, 5, -1, 3, "ABC", 3, "", 0, "DEFG", 4), 5);
  EXPECT_EQ(std::string(small, 5), "ABCDE");
  // A separator is written only when room is left after the piece.
  char exact[4] = "###";
  EXPECT_EQ(wzstcat(exact, 3, '-', 2, "ABC", 3, "D", 1), 3);
  EXPECT_EQ(std::string(exact, 3), "ABC");
}

TEST(wzstjls, JustifiesInPlace) {
  struct Case {
    const char* in;
    int mode;
    const char* out;
    int len, start;
  } const cases[] = {
      {"AB        ", 'C', "    AB    ", 2, 4},
      {"AB        ", 'c', "    AB    ", 2, 4},
      {"   ABC    ", 'L', "ABC       ", 3, 0},
      {"   ABC    ", 'r', "       ABC", 3, 7},
      {" A B      ", 'R', "       A B", 3, 7},
      {"   ABC    ", 'X', "   ABC    ", 3, 3},
      {"ABC       ", 'C', "   ABC    ", 3, 3},  // (10 - 3) / 2
      {"          ", 'C', "          ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " mode " + static_cast<char>(c.mode));
    char buf[11];
    std::memcpy(buf, c.in, 11);
    int len = -1, start = -1;
    wzstjls(buf, 10, c.mode, &len, &start);
    EXPECT_EQ(std::string(buf, 10), c.out);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(start, c.start);
  }
  char buf[5] = " AB ";
  wzstjls(buf, 4, 'L', nullptr, nullptr);  // null outputs allowed
  EXPECT_EQ(std::string(buf, 4), "AB  ");
}

TEST(wzstcom, ComparesRawBytesWithBlankPadding) {
  struct Case {
    const char* a;
    int alen;
    const char* b;
    int blen;
    int want;
  } const cases[] = {
      {"ABC", 3, "ABC", 3, 0},
      {"ABD", 3, "ABC", 3, 3},
      {"ABC", 3, "ABD", 3, -3},
      {"AB  ", 4, "AB", 2, 0},
      {"AB", 2, "AB X", 4, -4},
      {"AB X", 4, "AB", 2, 4},
      {"AB\t", 3, "AB", 2, -3},   // control byte below a blank in a's tail
      {"AB", 2, "AB\t", 3, 3},
      {"\xE9", 1, "e", 1, 1},     // unsigned byte values
      {nullptr, 5, "  ", 2, 0},   // a null pointer is an empty field
      {nullptr, 0, "A", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + c.b);
    EXPECT_EQ(wzstcom(c.a, c.alen, c.b, c.blen), c.want);
  }
}

TEST(wzstver, FindsFirstByteOutsideSet) {
  EXPECT_EQ(wzstver("  AB", 4, " ", 1), 2);
  EXPECT_EQ(wzstver("aab", 3, "ab", 2), -1);
  EXPECT_EQ(wzstver("abc", 3, "", 0), 0);
  EXPECT_EQ(wzstver("abc", 0, "x", 1), -1);
  EXPECT_EQ(wzstver("abc", -2, "x", 1), -1);
}

double FromBits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A missing value whose bits 40-47 hold the signed byte b (code -b).
double MissingWithByte(int8_t b) {
  return FromBits(0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(b)) << 40));
}

TEST(wzbcoff, ComparesKeysByType) {
  // Byte keys at an offset; only the eighth byte differs.
  unsigned char ra[12] = {9, 9, 1, 2, 3, 4, 5, 6, 7, 200, 0, 0};
  unsigned char rb[12] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 100, 0, 0};
  EXPECT_EQ(wzbcoff(ra, rb, 8, 2), 1);
  EXPECT_EQ(wzbcoff(rb, ra, 8, 2), -1);
  EXPECT_EQ(wzbcoff(ra, rb, 7, 2), 0);

  const int32_t i1 = -5, i2 = 3;
  EXPECT_EQ(wzbcoff(&i1, &i2, 0, 0), -1);
  EXPECT_EQ(wzbcoff(&i2, &i1, 0, 0), 1);
  EXPECT_EQ(wzbcoff(&i1, &i1, 0, 0), 0);

  const double a = 1.5, b = 2.5;
  EXPECT_EQ(wzbcoff(&a, &b, -1, 0), -1);
  EXPECT_EQ(wzbcoff(&b, &a, -1, 0), 1);
  EXPECT_EQ(wzbcoff(&a, &a, -1, 0), 0);
}

TEST(wzbcoff, MissingKeysSortFirstByCode) {
  const double lowest = -1e300;
  const double m_small = MissingWithByte(10);  // code -10
  const double m_large = MissingWithByte(-5);  // code 5
  const double m_zero = MissingWithByte(0);    // code 0
  // Any missing key with a non-zero code sorts below every ordinary key.
  for (double m : {m_small, m_large}) {
    EXPECT_EQ(wzbcoff(&m, &lowest, -1, 0), -1);
    EXPECT_EQ(wzbcoff(&lowest, &m, -1, 0), 1);
  }
  EXPECT_EQ(wzbcoff(&m_large, &m_small, -1, 0), 1);
  EXPECT_EQ(wzbcoff(&m_small, &m_large, -1, 0), -1);
  EXPECT_EQ(wzbcoff(&m_small, &m_small, -1, 0), 0);
  // Code 0 lies between the coded missing values and ordinary ones, and the
  // order stays antisymmetric.
  EXPECT_EQ(wzbcoff(&m_zero, &m_small, -1, 0), 1);
  EXPECT_EQ(wzbcoff(&m_small, &m_zero, -1, 0), -1);
  EXPECT_EQ(wzbcoff(&m_zero, &lowest, -1, 0), -1);
  EXPECT_EQ(wzbcoff(&lowest, &m_zero, -1, 0), 1);
  EXPECT_EQ(wzbcoff(&m_zero, &m_zero, -1, 0), 0);
}

}  // namespace
