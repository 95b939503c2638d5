// Running a program over a block of observations: the same results, bit
// for bit, as running it once per observation (with the flagged
// observations run again alone), the same counts of missing values and
// faults, and programs that cannot run by blocks refused; the kernels both
// runs share are accurate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "host/cmpcore.h"
#include "host/cmpmath.h"
#include "tests/lib/test_host.h"

namespace qor::test {
namespace {

using host::cmp::Compiler;

// A compiled program: inputs bound to cells of its own (the observation's
// values), outputs the named symbols and the first derivatives of the
// first output with respect to the parameters.
struct Prog {
  std::unique_ptr<Compiler> c = std::make_unique<Compiler>();
  std::map<std::string, double> cells;
  std::vector<double*> in_cells, out_cells;
  bool ok = false;

  Prog(const std::string& text, const std::vector<std::string>& inputs,
       const std::vector<std::string>& parms, const std::map<std::string, double>& parm_values,
       const std::vector<std::string>& outputs, bool derivatives) {
    c->log_messages = false;
    if (c->parse(text) != 0) return;
    for (const auto& n : inputs) cells[n] = 0;
    for (const auto& n : parms) cells[n] = parm_values.at(n);
    for (const auto& n : inputs) {
      c->bind(n, kCmpKindParm, &cells[n]);
      in_cells.push_back(&cells[n]);
    }
    CmpList vars{}, outs{};
    for (const auto& n : parms) c->list_add(&vars, c->bind(n, kCmpKindParm, &cells[n]));
    c->analyse();
    for (const auto& n : outputs) {
      CmpSymbol* s = c->find(n);
      if (s == nullptr) return;
      out_cells.push_back(s->value);
    }
    c->list_add(&outs, c->find(outputs[0]));
    if (derivatives) {
      CmpDeriv rec{};
      if (c->derive(&rec, &outs, &vars, 101) != 0) return;
      for (int k = 0; k < rec.n_outputs; ++k) out_cells.push_back(nullptr);
      if (c->generate() != 0) return;
      for (int k = 0; k < rec.n_outputs; ++k)
        out_cells[outputs.size() + static_cast<size_t>(k)] = rec.outputs.items[k]->value;
    } else if (c->generate() != 0) {
      return;
    }
    c->start_pass();
    ok = true;
  }

  // Runs observation i alone: its run code and outputs.
  int run_one(const std::vector<std::vector<double>>& cols, size_t i, std::vector<double>* out,
              bool derivatives) {
    for (size_t k = 0; k < in_cells.size(); ++k) *in_cells[k] = cols[k][i];
    const int rc = c->run(derivatives);
    out->clear();
    for (double* cell : out_cells) out->push_back(*cell);
    return rc;
  }

  std::string counts() const {
    std::string s;
    for (const auto& st : c->statements())
      s += std::to_string(st.missing) + "/" + std::to_string(st.faults) + " ";
    for (const auto& d : c->diagnostics()) s += "#" + std::to_string(d.number);
    return s;
  }
};

class CmpBlockTest : public HostTest {};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> inputs, parms, outputs;
  int max_alone;               // observations that may need the run alone
};

TEST_F(CmpBlockTest, SameResultsAsRunningEachObservation) {
  const double dot = qor_missing_value('.'), a_miss = qor_missing_value('A');
  // Inputs with ordinary numbers, zeros, negatives and missing values of two
  // codes, over more than one inner block of observations.
  std::vector<std::vector<double>> cols(2);
  const std::vector<double> specials = {0, -1, dot, 1e308, -0.0, a_miss, 2, 710};
  for (int i = 0; i < 700; ++i) {
    cols[0].push_back(i % 97 == 5 ? specials[static_cast<size_t>(i) % specials.size()] : 0.01 * i - 3);
    cols[1].push_back(i % 89 == 7 ? specials[static_cast<size_t>(i + 3) % specials.size()] : 1 + 0.5 * (i % 11));
  }
  // The doubles nearest to pi/2, 3 pi/2 and 7 pi/2 (their reduction needs
  // its third step), in the last inner block.
  for (double v : {1.5707963267948966, 4.71238898038469, 10.995574287564276}) {
    cols[0].push_back(v);
    cols[1].push_back(1.5);
  }
  const std::map<std::string, double> parms = {{"b0", 1}, {"b1", 10}, {"b2", 1.5}, {"b3", 0.25}};
  const std::vector<Case> cases = {
      {"logistic", "f = b0 + (b1 - b0) / (1 + exp(b2 * (x - b3)));", {"x", "z"}, {"b0", "b1", "b2", "b3"}, {"f"}, 20},
      {"two statements",
       "e = exp(-b2 * x); f = b1 * (1 - e) + b0 * z ** b3; g = -f;", {"x", "z"}, {"b0", "b1", "b2", "b3"},
       {"f", "e", "g"}, 30},
      {"faults: log, square root, division by zero",
       "f = b0 * log(x) + sqrt(x) / x + b1 / (z - 2);", {"x", "z"}, {"b0", "b1"}, {"f"}, 700},
      {"comparisons and missing-value functions",
       "t = min(x, b0); f = sum(t, z) + (x > b3) + (z = 2) + (x < z) * b1 + missing(x) + (not x) + (x and z);",
       {"x", "z"}, {"b0", "b1", "b3"}, {"f", "t"}, 30},
      {"powers and functions",
       "f = abs(x) ** b2 + b1 * 2 ** z + cos(b0 * x) + max(x, z) + mod(z, b3) + probnorm(x / b1);",
       {"x", "z"}, {"b0", "b1", "b2", "b3"}, {"f"}, 400},
      {"overflow", "f = b0 * exp(z * x) + z * 1e308 * x;", {"x", "z"}, {"b0"}, {"f"}, 700},
      {"chains of arithmetic on both sides",
       "f = b3 - (x - z) * b0 - b1 * (z + x) + -(x * z) * b2 - (b3 - x) * 1e300 * z; g = z - -x;"
       "h = (x * z) / (z - 2) + -x / b1;",
       {"x", "z"}, {"b0", "b1", "b2", "b3"}, {"f", "g", "h"}, 100},
      {"trigonometry, reciprocals and wide arguments",
       "f = b1 * sin(b2 * x) + cos(x * 1e5) * z ** -1 + b0 * (z + x) ** -2 + exp(b3 * x * 300);",
       {"x", "z"}, {"b0", "b1", "b2", "b3"}, {"f"}, 700},
      {"divisions sharing a divisor",
       "d = z - 2; f = x / d + (b0 * x) / d - b1 / d + d / d + 1e-300 / d + x * 1e300 / d;",
       {"x", "z"}, {"b0", "b1"}, {"f"}, 100},
      {"a zero divisor whose quotient's infinity would not reach an output",
       "d = z - 2; g = (x / d * 2 > 1) + (b0 / d + 1 > 1);", {"x", "z"}, {"b0"}, {"g"}, 100},
      {"array elements named by constant subscripts and the user's folds that stay operations",
       "array v[2] v1 v2; v[1] = b0 * x; v[2] = z - z; f = v[1] + b1 * v[2] + x * 0 + 0 / x + x ** 0 + x / x;",
       {"x", "z"}, {"b0", "b1"}, {"f", "v2"}, 700},
      {"sine and cosine near multiples of pi/2", "f = b1 * sin(x) + b0 * cos(x) - sin(-x) * cos(z * x);", {"x", "z"},
       {"b0", "b1"}, {"f"}, 30},
  };
  for (const Case& cs : cases)
    for (bool ders : {true, false}) {
      SCOPED_TRACE(std::string(cs.name) + (ders ? ", with derivatives" : ", without"));
      Prog alone(cs.program, cs.inputs, cs.parms, parms, cs.outputs, ders);
      Prog blocks(cs.program, cs.inputs, cs.parms, parms, cs.outputs, ders);
      ASSERT_TRUE(alone.ok && blocks.ok);
      std::vector<double*> fixed;
      const int plan = blocks.c->block_plan(ders, blocks.in_cells, blocks.out_cells, &fixed);
      ASSERT_GE(plan, 0);
      // The parameters are read from their cells; the inputs are not.
      for (double* f : fixed)
        for (double* in : blocks.in_cells) EXPECT_NE(f, in);
      const size_t n = cols[0].size(), nout = blocks.out_cells.size();
      std::vector<std::vector<double>> out(nout, std::vector<double>(n));
      std::vector<uint8_t> flags(n, 9);
      std::vector<const double*> in_cols = {cols[0].data(), cols[1].data()};
      std::vector<double*> out_cols;
      for (auto& o : out) out_cols.push_back(o.data());
      ASSERT_EQ(blocks.c->block_run(plan, static_cast<int>(n), in_cols.data(), out_cols.data(), flags.data()), 0);
      int flagged = 0;
      for (size_t i = 0; i < n; ++i) {
        std::vector<double> want, got;
        const int rc = alone.run_one(cols, i, &want, ders);
        int got_rc = 0;
        if (flags[i] != 0) {
          ++flagged;
          got_rc = blocks.run_one(cols, i, &got, ders);
        } else {
          EXPECT_EQ(flags[i], 0);
          for (size_t k = 0; k < nout; ++k) got.push_back(out[k][i]);
        }
        ASSERT_EQ(got_rc, rc) << "observation " << i;
        for (size_t k = 0; k < nout; ++k)
          ASSERT_TRUE(same_bits(got[k], want[k])) << "observation " << i << " output " << k << ": " << got[k]
                                                  << " against " << want[k];
      }
      EXPECT_EQ(blocks.counts(), alone.counts());
      // Only observations with something to note or a missing value go alone.
      EXPECT_LE(flagged, cs.max_alone);
    }
}

// SIN, COS, EXP and LOG in blocks give the kernels' values row by row over
// a wide sweep of arguments: both signs, below and above pi/4 and the cosine
// kernel's split points, many quadrants, near multiples of pi/2, tiny and
// zero arguments; rows flagged for the run alone (missing or beyond the
// kernels' range) get the run per observation's values.
TEST_F(CmpBlockTest, FunctionsInBlocksGiveTheKernelsValues) {
  Prog blocks("s = sin(x); c = cos(x); e = exp(x / 8); l = log(abs(x));", {"x"}, {}, {}, {"s", "c", "e", "l"},
              false);
  Prog alone("s = sin(x); c = cos(x); e = exp(x / 8); l = log(abs(x));", {"x"}, {}, {}, {"s", "c", "e", "l"},
             false);
  ASSERT_TRUE(blocks.ok && alone.ok);
  std::vector<std::vector<double>> cols(1);
  uint64_t state = 77;
  auto unit = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  for (int i = 0; i < 6000; ++i) {
    const double w = i % 3 == 0 ? 1.0 : i % 3 == 1 ? 40.0 : 2e6;
    cols[0].push_back((2 * unit() - 1) * w);
  }
  for (double v : {0.0, -0.0, 1e-300, -1e-20, 0.7853981633974483, 0.78539816339744839, 0.3, 0.29999, 0.78125,
                   0.78126, 1.5707963267948966, -4.71238898038469, 10.995574287564276, 1647099.3291652855,
                   std::nan(""), qor_missing_value('.'), std::numeric_limits<double>::infinity()})
    cols[0].push_back(v);
  const size_t n = cols[0].size();
  std::vector<std::vector<double>> out(4, std::vector<double>(n));
  std::vector<double*> out_cols;
  for (auto& o : out) out_cols.push_back(o.data());
  std::vector<uint8_t> flags(n);
  const double* in_cols[1] = {cols[0].data()};
  const int plan = blocks.c->block_plan(false, blocks.in_cells, blocks.out_cells, nullptr);
  ASSERT_GE(plan, 0);
  ASSERT_EQ(blocks.c->block_run(plan, static_cast<int>(n), in_cols, out_cols.data(), flags.data()), 0);
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> want;
    alone.run_one(cols, i, &want, false);
    if (flags[i] != 0) continue;
    for (size_t k = 0; k < 4; ++k)
      ASSERT_TRUE(same_bits(out[k][i], want[k])) << std::hexfloat << "x = " << cols[0][i] << " output " << k << ": "
                                                 << out[k][i] << " against " << want[k];
  }
}

// The kernels both runs share (EXP, SIN, COS) against long double: below
// one unit in the last place (EXP below 0.52), and the special values.
TEST_F(CmpBlockTest, KernelsAreAccurate) {
  auto ulps = [](double got, long double want) {
    const double w = static_cast<double>(want);
    const long double ulp = std::fabs(std::nextafter(w, INFINITY) - w);
    return static_cast<double>(fabsl(static_cast<long double>(got) - want) / ulp);
  };
  struct Range {
    const char* name;
    double lo, hi, limit;
    double (*fn)(double);
    long double (*ref)(long double);
  } ranges[] = {
      {"exp", -745, 709.7, 0.52, host::cmp::fn_exp, expl},
      {"exp", -1, 1, 0.52, host::cmp::fn_exp, expl},
      {"sin", -10, 10, 1, host::cmp::fn_sin, sinl},
      {"sin", -1.6e6, 1.6e6, 1, host::cmp::fn_sin, sinl},
      {"cos", -10, 10, 1, host::cmp::fn_cos, cosl},
      {"cos", -1e5, 1e5, 1, host::cmp::fn_cos, cosl},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::string(r.name) + " on [" + std::to_string(r.lo) + ", " + std::to_string(r.hi) + "]");
    double worst = 0;
    uint64_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double x = r.lo + (r.hi - r.lo) * static_cast<double>(state >> 11) * 0x1p-53;
      worst = std::max(worst, ulps(r.fn(x), r.ref(x)));
    }
    EXPECT_LT(worst, r.limit);
  }
  // Near multiples of pi/2 the reduction keeps its bits.
  for (double k : {1.0, 7.0, 1000.0, 355.0 * 2, 1e6}) {
    const double x = static_cast<double>(k * 1.5707963267948966192313216916L);
    EXPECT_LT(ulps(host::cmp::fn_cos(x), cosl(x)), 1) << k;
    EXPECT_LT(ulps(host::cmp::fn_sin(x), sinl(x)), 1) << k;
  }
  // The block loops' first pass leaves the reduction's third step out: it
  // gives the same values wherever it does not report that a value needed it,
  // and it reports the arguments nearest to multiples of pi/2.
  {
    uint64_t state = 7;
    long reported = 0;
    for (int i = 0; i < 200000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      double x = -1.6e6 + 3.2e6 * static_cast<double>(state >> 11) * 0x1p-53;
      if (i % 1000 == 0) x = static_cast<double>((i / 1000) * 1.5707963267948966192313216916L);
      uint64_t third = 0;
      const double s = host::cmp::sin_core<false>(x, &third), c = host::cmp::cos_core<false>(x, &third);
      if (third != 0) {
        ++reported;
        continue;
      }
      ASSERT_TRUE(same_bits(s, host::cmp::sin_core(x)) && same_bits(c, host::cmp::cos_core(x))) << x;
    }
    EXPECT_LT(reported, 2000);
    for (double x : {1.5707963267948966, 4.71238898038469, 10.995574287564276}) {
      uint64_t third = 0;
      host::cmp::sin_core<false>(x, &third);
      EXPECT_EQ(third, 1U) << x;
    }
  }
  EXPECT_EQ(host::cmp::fn_exp(0), 1);
  EXPECT_EQ(host::cmp::fn_exp(710), INFINITY);
  EXPECT_EQ(host::cmp::fn_exp(-INFINITY), 0);
  EXPECT_EQ(host::cmp::fn_exp(-745.1332191019411), 4.9406564584124654e-324);  // the smallest subnormal
  EXPECT_EQ(host::cmp::fn_exp(-746), 0);
  EXPECT_TRUE(std::isnan(host::cmp::fn_sin(INFINITY)));
  EXPECT_EQ(host::cmp::fn_sin(-0.0), 0);
  EXPECT_TRUE(std::signbit(host::cmp::fn_sin(-0.0)));
}

// The block run's LOG gives the library's values bit for bit: random
// positive normal numbers over every exponent, arguments near 1 and at the
// kernel's bucket edges, and the special values (a missing value keeps its
// code). QOR_CMP_LOG_SAMPLES sets the random sample (2e5 by default).
TEST_F(CmpBlockTest, BlockLogIsTheLibrarys) {
  std::vector<double> x;
  const char* env = std::getenv("QOR_CMP_LOG_SAMPLES");
  const long n = env != nullptr ? std::atol(env) : 200000;
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  for (long i = 0; i < n; ++i) {
    const uint64_t u = next();
    x.push_back(host::cmp::from_bits((u >> 12) | ((1 + (u >> 1) % 2046) << 52)));  // any exponent
    x.push_back(0.25 + 3.75 * static_cast<double>(next() >> 11) * 0x1p-53);
  }
  for (double base : {1.0, 0x1p-1022, 0x1p-600, 0.5, 2.0, 3.0, 1e300, 0x1p1023})
    for (int k = -300; k <= 300; ++k) {
      double v = base;
      for (int s = 0; s < std::abs(k); ++s) v = std::nextafter(v, k < 0 ? 0.0 : INFINITY);
      x.push_back(v);
    }
  for (int j = 0; j <= 256; ++j)
    for (double e : {0x1p-1000, 0x1p-20, 0.5, 1.0, 0x1p30, 0x1p1000}) {
      const double edge = (1 + j / 256.0) * e;
      x.push_back(edge);
      x.push_back(std::nextafter(edge, 0.0));
      x.push_back(std::nextafter(edge, INFINITY));
    }
  const double missing_b = qor_missing_value('B');
  const double inf = INFINITY;
  for (double v : {0.0, -0.0, -1.0, -1e-300, 4.9406564584124654e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
                   1.7976931348623157e308, inf, -inf, std::nan(""), missing_b})
    x.push_back(v);
  std::vector<double> got(x.size());
  host::cmp::log_rows(x.data(), got.data(), static_cast<int>(x.size()));
  long differ = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = std::isnan(x[i]) ? x[i] : x[i] > 0 ? std::log(x[i]) : std::nan("");
    if (!same_bits(got[i], want) && !(std::isnan(want) && std::isnan(got[i]) && !std::isnan(x[i])) &&
        ++differ <= 5)
      ADD_FAILURE() << std::hexfloat << "log(" << x[i] << ") = " << got[i] << ", the library's " << want;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_TRUE(same_bits(got[x.size() - 1], missing_b));
}

// A quotient from the divisor's reciprocal, where the operands lie in the
// range the block run uses it on, is the division's bit for bit: random
// operands over the range's exponents, divisors with all significand bits
// set or just above a power of two, and dividends whose quotient lies next
// to a midpoint between two doubles or on a double; outside the range the
// operands are reported.
TEST_F(CmpBlockTest, QuotientFromTheReciprocalIsTheDivisions) {
  using host::cmp::bits_of;
  using host::cmp::from_bits;
  using host::cmp::quotient_by_recip;
  using host::cmp::quotient_by_recip_out;
  uint64_t state = 2024;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  // A random double of exponent e (|e| < 400 keeps it in the range).
  auto number = [&](int e) {
    const uint64_t u = next();
    return from_bits((u >> 12) | (static_cast<uint64_t>(1023 + e) << 52) | (u & 1) << 63);
  };
  long tried = 0, differ = 0;
  auto check = [&](double a, double b) {
    if (quotient_by_recip_out(a, b) != 0) return;
    ++tried;
    const double got = quotient_by_recip(a, b, 1 / b), want = a / b;
    if (!same_bits(got, want) && ++differ <= 5)
      ADD_FAILURE() << std::hexfloat << a << " / " << b << " = " << want << ", from the reciprocal " << got;
  };
  for (int i = 0; i < 300000; ++i) {
    const int ea = static_cast<int>(next() % 399) - 199, eb = static_cast<int>(next() % 399) - 199;
    const double a = number(ea), b = number(eb);
    check(a, b);
    // Divisors with every significand bit set, or one unit above a power of two.
    check(a, from_bits(bits_of(b) | 0x000fffffffffffffULL));
    check(a, from_bits((bits_of(b) & 0xfff0000000000000ULL) | (next() & 3)));
    // a / b next to the midpoint q + ulp(q) / 2, or next to q itself.
    const double q = number(static_cast<int>(next() % 399) - 199);
    const double half = std::fabs(std::nextafter(q, INFINITY) - q) * 0.5;
    check(std::fma(b, q, b * half), b);
    check(std::fma(b, q, -b * half), b);
    check(b * q, b);
    check(std::nextafter(b * q, 0.0), b);
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(tried, 2000000);
  // The range: [2^-400, 2^400) in magnitude for both operands.
  const double lo = 0x1p-400, hi = 0x1p400;
  EXPECT_EQ(quotient_by_recip_out(lo, -lo), 0U);
  EXPECT_EQ(quotient_by_recip_out(std::nextafter(hi, 0.0), 3.0), 0U);
  const double inf = INFINITY;
  for (double bad : {0.0, -0.0, std::nextafter(lo, 0.0), hi, -hi, inf, -inf, std::nan(""), qor_missing_value('.'),
                     4.9406564584124654e-324}) {
    EXPECT_NE(quotient_by_recip_out(bad, 1.5), 0U) << bad;
    EXPECT_NE(quotient_by_recip_out(1.5, bad), 0U) << bad;
  }
}

// A call long enough to stream its outputs past the caches, into columns
// at every alignment within a line: each row's values as the run per
// observation's, and nothing written outside the columns.
TEST_F(CmpBlockTest, LongCallsIntoColumnsAtAnyAlignment) {
  const std::map<std::string, double> parms = {{"b0", 1.5}, {"b1", 3}};
  const char* text = "f = b0 * exp(-x) + x / b1 + b0 / (x + 2); g = sqrt(x) * b1 / (x + 2);";
  Prog alone(text, {"x"}, {"b0", "b1"}, parms, {"f", "g"}, true);
  Prog blocks(text, {"x"}, {"b0", "b1"}, parms, {"f", "g"}, true);
  ASSERT_TRUE(alone.ok && blocks.ok);
  const size_t n = 40005, nout = blocks.out_cells.size();
  std::vector<std::vector<double>> cols(1);
  for (size_t i = 0; i < n; ++i) cols[0].push_back(0.001 * static_cast<double>(i % 5000) + 0.25);
  // Column k starts k + 3 doubles into a line-aligned stretch, with guards
  // of 8 doubles on both sides.
  const double guard = -12345.5;
  std::vector<double> mem((n + 64) * nout + 64, guard);
  auto* line = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(mem.data()) + 63) & ~uintptr_t{63});
  std::vector<double*> out_cols;
  for (size_t k = 0; k < nout; ++k) out_cols.push_back(line + k * (n + 48) + 8 + k + 3);
  std::vector<uint8_t> flags(n);
  const double* in_cols[1] = {cols[0].data()};
  const int plan = blocks.c->block_plan(true, blocks.in_cells, blocks.out_cells, nullptr);
  ASSERT_GE(plan, 0);
  // Short calls on the same plan before and after the long one: their
  // outputs are written in place, the long call's in the plan's own rows.
  auto short_call = [&] {
    const size_t ns = 300;
    std::vector<std::vector<double>> sv(nout, std::vector<double>(ns));
    std::vector<double*> sc;
    for (auto& v : sv) sc.push_back(v.data());
    std::vector<uint8_t> sf(ns);
    ASSERT_EQ(blocks.c->block_run(plan, static_cast<int>(ns), in_cols, sc.data(), sf.data()), 0);
    for (size_t i = 0; i < ns; ++i) {
      std::vector<double> want;
      alone.run_one(cols, i, &want, true);
      ASSERT_EQ(sf[i], 0) << i;
      for (size_t k = 0; k < nout; ++k) ASSERT_TRUE(same_bits(sv[k][i], want[k])) << "row " << i;
    }
  };
  short_call();
  ASSERT_EQ(blocks.c->block_run(plan, static_cast<int>(n), in_cols, out_cols.data(), flags.data()), 0);
  short_call();
  for (size_t k = 0; k < nout; ++k)
    for (int g = 1; g <= 8; ++g) {
      EXPECT_EQ(out_cols[k][-g], guard) << k;
      EXPECT_EQ(out_cols[k][n - 1 + static_cast<size_t>(g)], guard) << k;
    }
  long flagged = 0;
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> want, got;
    alone.run_one(cols, i, &want, true);
    if (flags[i] != 0) {
      ++flagged;
      blocks.run_one(cols, i, &got, true);
    } else {
      for (size_t k = 0; k < nout; ++k) got.push_back(out_cols[k][i]);
    }
    for (size_t k = 0; k < nout; ++k)
      ASSERT_TRUE(same_bits(got[k], want[k])) << "row " << i << " output " << k;
  }
  EXPECT_EQ(flagged, 0);
}

TEST_F(CmpBlockTest, ProgramsThatCannotRunByBlocks) {
  const std::map<std::string, double> parms = {{"b0", 1}};
  for (const char* program : {
           "if x > 0 then f = b0; else f = x;",            // a jump
           "retain s 0; s = s + x; f = s * b0;",            // carried from run to run
           "f = t * b0; t = x;",                            // read before assigned: missing each run
           "array v[2] v1 v2; v1 = x; v2 = b0; i = 2; f = v[i];",  // a computed subscript
           "f = x * b0; put f=;",                           // an effect
           "b0 = x; f = b0;",                               // writes a cell of the caller
       }) {
    SCOPED_TRACE(program);
    Prog p(program, {"x"}, {"b0"}, parms, {"f"}, false);
    ASSERT_TRUE(p.ok) << program;
    EXPECT_LT(p.c->block_plan(false, p.in_cells, p.out_cells, nullptr), 0);
  }
}

TEST_F(CmpBlockTest, FixedCellsAndRebinding) {
  Prog p("f = b0 * x + c;", {"x"}, {"b0"}, {{"b0", 3}}, {"f"}, false);
  ASSERT_TRUE(p.ok);
  std::vector<double*> fixed;
  const int plan = p.c->block_plan(false, p.in_cells, p.out_cells, &fixed);
  ASSERT_GE(plan, 0);
  // b0 and c (never assigned) keep their values over a block.
  EXPECT_NE(std::find(fixed.begin(), fixed.end(), &p.cells["b0"]), fixed.end());
  EXPECT_EQ(fixed.size(), 2u);
  *p.c->find("c")->value = 0.5;
  const double x[3] = {1, 2, 3};
  double f[3];
  uint8_t flags[3];
  const double* in[] = {x};
  double* out[] = {f};
  // A new pass binds the cells again; the plan follows.
  p.c->start_pass();
  p.cells["b0"] = 2;
  ASSERT_EQ(p.c->block_run(plan, 3, in, out, flags), 0);
  EXPECT_EQ(f[0], 2.5);
  EXPECT_EQ(f[2], 6.5);
  EXPECT_EQ(flags[1], 0);
  EXPECT_EQ(p.c->block_run(plan + 1, 3, in, out, flags), -1);
  // Calls of changing lengths, the parameter changed or kept between them:
  // a call longer than the one before must not read rows the shorter call
  // left holding an older value (lengths past one inner block and past the
  // length whose outputs go around the caches).
  const struct {
    int count;
    double b0;
  } calls[] = {{3, 2}, {1, 4}, {3, 4}, {300, 4}, {2, 5}, {300, 5}, {40000, 6}, {5, 6}, {40000, 7}};
  std::vector<double> xs(40000), fs(40000);
  std::vector<uint8_t> fl(40000);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i + 1);
  const double* in2[] = {xs.data()};
  double* out2[] = {fs.data()};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.count);
    p.cells["b0"] = call.b0;
    std::fill(fs.begin(), fs.end(), -1.0);
    ASSERT_EQ(p.c->block_run(plan, call.count, in2, out2, fl.data()), 0);
    int wrong = 0;
    for (int i = 0; i < call.count; ++i) wrong += fs[static_cast<size_t>(i)] != call.b0 * xs[static_cast<size_t>(i)] + 0.5;
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace qor::test
