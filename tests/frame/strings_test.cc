// Blank-padded fields, texts, translation, missing values and min/max: the
// boundary cases as one table. Expected values follow from the routines'
// contracts (worked by hand).
#include "frame/strings.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "frame/minmax.h"
#include "frame/missing.h"
#include "tests/lib/test_host.h"

namespace {

// Runs the string, translation, missing-value and min/max routines through one table of lambdas,
// each reduced to an int result and, where it writes, the expected bytes of a buffer. The loop
// gives each case a fresh buffer filled with '#', so both missing and excess writes show. A second
// test points the host control block at another NlsRecord and checks that comparisons then follow
// the host's order. The fixture supplies the host whose tables and missing values these routines
// use.
class Strings : public qor::test::HostTest {};

// Takes the bits as they are, which allows NaN patterns that no ordinary literal spells.
double FromBits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Routines with different signatures fit one table because each lambda binds its own arguments and
// ignores out when it writes nothing. A case that leaves bytes null has only its result checked.
struct Case {
  const char* what;
  std::function<int(char* out)> run;  // may write into out (32 bytes, pre-filled with '#')
  int result;
  const char* bytes = nullptr;        // expected start of out, or null
  int nbytes = 0;
};

// For wzstcmn the expected sign gives the order and the magnitude the 1-based position of the
// deciding byte: "AB" against "ABC" differs at byte 3, where a blank stands in for the missing
// byte, so the result is -3. A negative target length for wzstmov reserves the last byte for a
// NUL: -4 keeps "ABC" and returns 3. The wzstopt cases show that the first argument's order
// decides: 'y' precedes 'z' in "xyz", although the options list "zy".
TEST_F(Strings, EdgeCases) {
  const double nan = std::nan("");
  const Case cases[] = {
      {"cmn AB vs AB+2 blanks", [](char*) { return wzstcmn("AB", 2, "AB  ", 4, 0); }, 0},
      {"cmn AB vs ABC", [](char*) { return wzstcmn("AB", 2, "ABC", 3, 0); }, -3},
      {"cmn ABD vs ABC", [](char*) { return wzstcmn("ABD", 3, "ABC", 3, 0); }, 3},
      {"cmn longer a, byte below blank", [](char*) { return wzstcmn("AB \t", 4, "AB", 2, 0); }, -4},
      {"cmn longer b, byte above blank", [](char*) { return wzstcmn("AB", 2, "AB x", 4, 0); }, -4},
      {"eqn AB vs AB+blank", [](char*) { return wzsteqn("AB", 2, "AB ", 3); }, 0},
      {"eqn equal", [](char*) { return wzsteqn("AB ", 3, "AB ", 3); }, 1},
      {"mov into -4", [](char* o) { return wzstmov("ABCDE", 5, o, -4); }, 3, "ABC\0#", 5},
      {"mov into 8", [](char* o) { return wzstmov("ABCDE", 5, o, 8); }, 5, "ABCDE   #", 9},
      {"mov null src", [](char* o) { return wzstmov(nullptr, 5, o, 3); }, 0, "   #", 4},
      {"mov overlap", [](char* o) { std::memcpy(o, "abcdef", 6); return wzstmov(o, 4, o + 2, 4); }, 4,
       "ababcd#", 7},
      {"vzmp srclen 0", [](char* o) { vzmp("XY", 0, o, 3); return 0; }, 0, "   #", 4},
      {"len null", [](char*) { return wzstlen(nullptr); }, 0},
      {"strip all blank", [](char*) { return wzstrip("   ", 3); }, 0},
      {"strip", [](char*) { return wzstrip("ab  ", 4); }, 2},
      {"max fields", [](char*) { return wzstmax("a   abc     ", 4, 4, 3); }, 3},
      {"max null base", [](char*) { return wzstmax(nullptr, 8, 8, 2); }, 8},
      {"ndx SEM", [](char*) { return wzstndx("DEBUG SEM", 9, "SEM", 3); }, 6},
      {"ndx needle too long", [](char*) { return wzstndx("ABC", 3, "ABCD", 4); }, -1},
      {"ndx empty hay", [](char*) { return wzstndx("", 0, "A", 1); }, -1},
      {"ndx null needle", [](char*) { return wzstndx("ABC", 3, nullptr, 2); }, 0},
      {"ndx NUL-terminated needle", [](char*) { return wzstndx("xxBC", 4, "BC", -1); }, 2},
      {"pos", [](char*) { return wzstpos("abc", 3, 'c'); }, 2},
      {"pos len 0", [](char*) { return wzstpos("abc", 0, 'a'); }, -1},
      {"opt", [](char*) { return wzstopt("xyz", 3, "zy", 2, '?'); }, 'y'},
      {"opt none", [](char*) { return wzstopt("xyz", 3, "ab", 2, '?'); }, '?'},
      {"opt signed byte", [](char*) { return wzstopt("\xE9", 1, "\xE9", 1, 0); }, -23},
      {"atl all blank", [](char*) { return vzatl(' ', "   ", 3); }, 1},
      {"atl n 0", [](char*) { return vzatl('x', "", 0); }, 1},
      {"atl differs", [](char*) { return vzatl(' ', "  a", 3); }, 0},
      {"cichr INT_MIN", [](char* o) { return wzcichr(INT_MIN, o); }, 11, "-2147483648#", 12},
      {"cichr 0", [](char* o) { return wzcichr(0, o); }, 1, "0#", 2},
      {"xlt table 2", [](char* o) { std::memcpy(o, "aB1", 3); return wztxxlt(2, o, o, 3); }, 0,
       "AB1#", 4},
      {"xlt table 5", [](char* o) { return wztxxlt(5, "ab", o, 2); }, kStatusNoTable, "##", 2},
      {"dotr", [](char*) { return wztxdotr(); }, 0},
      {"mis top 16 ones", [](char*) { return wzmis(FromBits(0xFFFF000000000000ull)); }, 1},
      {"mis top 0xFFFE", [](char*) { return wzmis(FromBits(0xFFFE000000000000ull)); }, 0},
      {"mis NaN is not missing", [nan](char*) { return wzmis(nan); }, 0},
      {"mis host ._", [](char*) { return wzmis(qor_missing_value('_')); }, 1},
      {"misn", [](char*) {
         // Packs two results into one int: 0 for the first two values and 1 for all three give 0 *
         // 10 + 1 = 1, while swapped answers would give 10.
         const double v[3] = {1.0, 2.0, qor_missing_value('Z')};
         return wzmisn(v, 2) * 10 + wzmisn(v, 3);
       }, 1},
      {"fmax NaN gives b", [nan](char*) { return static_cast<int>(qor::fmax(nan, 2.0)); }, 2},
      {"fmin NaN gives b", [nan](char*) { return std::isnan(qor::fmin(1.0, nan)) ? 1 : 0; }, 1},
      {"max/min", [](char*) { return qor::max(-3, 2) * 10 + qor::lmin(-3, 2); }, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[32];
    // A '#' expected after the field, as the ninth byte of "mov into 8", proves that the routine
    // stopped at its end.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(c.run(out), c.result);
    if (c.bytes != nullptr) {
      // Both strings are built with an explicit length, so the NUL inside "ABC\0#" is compared
      // instead of ending the text.
      EXPECT_EQ(std::string(out, c.nbytes), std::string(c.bytes, c.nbytes));
    }
  }
}

// The same pair of texts is compared under both modes, so the difference can only come from the
// NlsRecord in use.
TEST_F(Strings, NationalLanguageModeGoesToTheHost) {
  NlsRecord nls{};
  nls.nls_mode = 1;
  // nls lives on this function's stack, so the saved pointer must go back before the return or the
  // control block would be left pointing at a dead object.
  const NlsRecord* saved = host_.gcb()->nls;
  host_.gcb()->nls = &nls;
  // Cleared first, so that the 1 read below must come from the two comparisons.
  host_.gcb()->vector_used[4] = 0;
  // The host's national order ignores case.
  EXPECT_EQ(wzstcmn("abc", 3, "ABC", 3, 0), 0);
  EXPECT_EQ(wzsteqn("ab", 2, "AB", 2), 1);
  EXPECT_EQ(host_.gcb()->vector_used[4], 1);
  host_.gcb()->nls = saved;
  EXPECT_NE(wzstcmn("abc", 3, "ABC", 3, 0), 0);
}

}  // namespace
