// Kernels the compiled program's runs share: the run per observation and
// the run over blocks compute these the same way, so both give the same
// values. They are written with plain IEEE operations on doubles and
// 64-bit integers, without branches in the common path and without fused
// multiply-adds, so that the block loops vectorise and reproduce them bit
// for bit.
//
// EXP, SIN and COS follow the classical argument reductions and minimax
// polynomials (exp: x = (128 k + j) ln2/128 + r with a table of 2^(j/128);
// sin and cos: x = n pi/2 + y in two or three steps, then the kernels on
// |y| <= pi/4); their errors stay below one unit in the last place (exp
// below 0.51; tests/cmp/cmp_block_test.cc checks them against long
// double). LOG is the library's in both runs; the block run computes it in
// vectors (log_core below) and keeps exactly the library's values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "host/cmplogtab.h"

// Always inlined: the block loops vectorise only what they see whole.
#define QOR_CMP_INLINE __attribute__((always_inline)) inline

namespace qor::host::cmp {

QOR_CMP_INLINE uint64_t bits_of(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
QOR_CMP_INLINE double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// x ** -1 and x ** -2; a missing x stays missing.
QOR_CMP_INLINE double recip(double x) { return x != x ? x : 1 / x; }
QOR_CMP_INLINE double recip2(double x) { return x != x ? x : 1 / (x * x); }

// a / b from y = 1 / b (correctly rounded), by a product and two
// corrections with fused multiply-adds: the same value as the division
// wherever quotient_by_recip_ok(a, b) holds (and only there), at a fraction
// of its cost where several quotients share a divisor.
// q0 = a y is within 1.5 units in the last place of a / b; the remainder
// a - b q0 rounded once, times y, brings q1 within 0.5 units plus a
// negligible amount, so q1 is one of the two doubles around a / b. For such
// a q1 the remainder a - b q1 is exact, and q1 + (a - b q1) y rounded once
// is the correctly rounded a / b (y being within half a unit of 1 / b). The
// operands' range keeps every remainder and the quotient away from
// underflow and overflow (and excludes zeros, whose signs the corrections
// would lose, infinities and missing values).
QOR_CMP_INLINE double quotient_by_recip(double a, double b, double y) {
  const double q0 = a * y;
  const double q1 = std::fma(std::fma(-q0, b, a), y, q0);
  return std::fma(std::fma(-q1, b, a), y, q1);
}
// Whether |a| and |b| both lie in [2^-400, 2^400): 0 when they do.
QOR_CMP_INLINE uint64_t quotient_by_recip_out(double a, double b) {
  constexpr uint64_t kLow = 0x26f0000000000000ULL;   // 2^-400
  constexpr uint64_t kSpan = 0x58f0000000000000ULL - kLow;  // up to 2^400
  return static_cast<uint64_t>((bits_of(a) & 0x7fffffffffffffffULL) - kLow >= kSpan) |
         static_cast<uint64_t>((bits_of(b) & 0x7fffffffffffffffULL) - kLow >= kSpan);
}

// SQRT: invalid below 0.
QOR_CMP_INLINE double fn_sqrt(double x) {
  return x != x ? x : x >= 0 ? std::sqrt(x) : std::numeric_limits<double>::quiet_NaN();
}

// The integer nearest to t (|t| < 2^51) as a double, and its value as an
// integer, by the addition of 1.5 * 2^52 (integer operations only, so that
// loops of it vectorise).
QOR_CMP_INLINE double round_to_int(double t, int64_t* k) {
  const double shift = 6755399441055744.0;  // 1.5 * 2^52
  const double s = t + shift;
  *k = static_cast<int64_t>(bits_of(s) - bits_of(shift));
  return s - shift;
}

// EXP: x = (128 k + j) ln2/128 + r with |r| <= ln2/256, exp(x) =
// 2^k 2^(j/128) (1 + p(r)); 2^(j/128) is a double and a tail that makes it
// exact (a table of 128 pairs); p a polynomial of degree 5, evaluated with
// fused multiply-adds. Error below 0.51 units in the last place. Arguments
// of 512 and more in absolute value (near overflow or underflow, or not
// numbers) take the careful path exp_wide.
namespace exp_detail {

// Per j: the tail's bits, then the bits of 2^(j/128) less j << 45, so that
// adding k << 45 (k = 128 k' + j) gives the bits of 2^(k/128) rounded;
// 2^(j/128) = scale (1 + tail) to well beyond double precision.
inline constexpr uint64_t kTable[256] = {
    0x0000000000000000ULL, 0x3ff0000000000000ULL,
    0x3c9b3b4f1a88bf6eULL, 0x3feff63da9fb3335ULL,
    0xbc7160139cd8dc5dULL, 0x3fefec9a3e778061ULL,
    0xbc905e7a108766d1ULL, 0x3fefe315e86e7f85ULL,
    0x3c8cd2523567f613ULL, 0x3fefd9b0d3158574ULL,
    0xbc8bce8023f98efaULL, 0x3fefd06b29ddf6deULL,
    0x3c60f74e61e6c861ULL, 0x3fefc74518759bc8ULL,
    0x3c90a3e45b33d399ULL, 0x3fefbe3ecac6f383ULL,
    0x3c979aa65d837b6dULL, 0x3fefb5586cf9890fULL,
    0x3c8eb51a92fdeffcULL, 0x3fefac922b7247f7ULL,
    0x3c3ebe3d702f9cd1ULL, 0x3fefa3ec32d3d1a2ULL,
    0xbc6a033489906e0bULL, 0x3fef9b66affed31bULL,
    0xbc9556522a2fbd0eULL, 0x3fef9301d0125b51ULL,
    0xbc5080ef8c4eea55ULL, 0x3fef8abdc06c31ccULL,
    0xbc91c923b9d5f416ULL, 0x3fef829aaea92de0ULL,
    0x3c80d3e3e95c55afULL, 0x3fef7a98c8a58e51ULL,
    0xbc801b15eaa59348ULL, 0x3fef72b83c7d517bULL,
    0xbc8f1ff055de323dULL, 0x3fef6af9388c8deaULL,
    0x3c8b898c3f1353bfULL, 0x3fef635beb6fcb75ULL,
    0xbc96d99c7611eb26ULL, 0x3fef5be084045cd4ULL,
    0x3c9aecf73e3a2f60ULL, 0x3fef54873168b9aaULL,
    0xbc8fe782cb86389dULL, 0x3fef4d5022fcd91dULL,
    0x3c8a6f4144a6c38dULL, 0x3fef463b88628cd6ULL,
    0x3c807a05b0e4047dULL, 0x3fef3f49917ddc96ULL,
    0x3c968efde3a8a894ULL, 0x3fef387a6e756238ULL,
    0x3c875e18f274487dULL, 0x3fef31ce4fb2a63fULL,
    0x3c80472b981fe7f2ULL, 0x3fef2b4565e27cddULL,
    0xbc96b87b3f71085eULL, 0x3fef24dfe1f56381ULL,
    0x3c82f7e16d09ab31ULL, 0x3fef1e9df51fdee1ULL,
    0xbc3d219b1a6fbffaULL, 0x3fef187fd0dad990ULL,
    0x3c8b3782720c0ab4ULL, 0x3fef1285a6e4030bULL,
    0x3c6e149289cecb8fULL, 0x3fef0cafa93e2f56ULL,
    0x3c834d754db0abb6ULL, 0x3fef06fe0a31b715ULL,
    0x3c864201e2ac744cULL, 0x3fef0170fc4cd831ULL,
    0x3c8fdd395dd3f84aULL, 0x3feefc08b26416ffULL,
    0xbc86a3803b8e5b04ULL, 0x3feef6c55f929ff1ULL,
    0xbc924aedcc4b5068ULL, 0x3feef1a7373aa9cbULL,
    0xbc9907f81b512d8eULL, 0x3feeecae6d05d866ULL,
    0xbc71d1e83e9436d2ULL, 0x3feee7db34e59ff7ULL,
    0xbc991919b3ce1b15ULL, 0x3feee32dc313a8e5ULL,
    0x3c859f48a72a4c6dULL, 0x3feedea64c123422ULL,
    0xbc9312607a28698aULL, 0x3feeda4504ac801cULL,
    0xbc58a78f4817895bULL, 0x3feed60a21f72e2aULL,
    0xbc7c2c9b67499a1bULL, 0x3feed1f5d950a897ULL,
    0x3c4363ed60c2ac11ULL, 0x3feece086061892dULL,
    0x3c9666093b0664efULL, 0x3feeca41ed1d0057ULL,
    0x3c6ecce1daa10379ULL, 0x3feec6a2b5c13cd0ULL,
    0x3c93ff8e3f0f1230ULL, 0x3feec32af0d7d3deULL,
    0x3c7690cebb7aafb0ULL, 0x3feebfdad5362a27ULL,
    0x3c931dbdeb54e077ULL, 0x3feebcb299fddd0dULL,
    0xbc8f94340071a38eULL, 0x3feeb9b2769d2ca7ULL,
    0xbc87deccdc93a349ULL, 0x3feeb6daa2cf6642ULL,
    0xbc78dec6bd0f385fULL, 0x3feeb42b569d4f82ULL,
    0xbc861246ec7b5cf6ULL, 0x3feeb1a4ca5d920fULL,
    0x3c93350518fdd78eULL, 0x3feeaf4736b527daULL,
    0x3c7b98b72f8a9b05ULL, 0x3feead12d497c7fdULL,
    0x3c9063e1e21c5409ULL, 0x3feeab07dd485429ULL,
    0x3c34c7855019c6eaULL, 0x3feea9268a5946b7ULL,
    0x3c9432e62b64c035ULL, 0x3feea76f15ad2148ULL,
    0xbc8ce44a6199769fULL, 0x3feea5e1b976dc09ULL,
    0xbc8c33c53bef4da8ULL, 0x3feea47eb03a5585ULL,
    0xbc845378892be9aeULL, 0x3feea34634ccc320ULL,
    0xbc93cedd78565858ULL, 0x3feea23882552225ULL,
    0x3c5710aa807e1964ULL, 0x3feea155d44ca973ULL,
    0xbc93b3efbf5e2228ULL, 0x3feea09e667f3bcdULL,
    0xbc6a12ad8734b982ULL, 0x3feea012750bdabfULL,
    0xbc6367efb86da9eeULL, 0x3fee9fb23c651a2fULL,
    0xbc80dc3d54e08851ULL, 0x3fee9f7df9519484ULL,
    0xbc781f647e5a3ecfULL, 0x3fee9f75e8ec5f74ULL,
    0xbc86ee4ac08b7db0ULL, 0x3fee9f9a48a58174ULL,
    0xbc8619321e55e68aULL, 0x3fee9feb564267c9ULL,
    0x3c909ccb5e09d4d3ULL, 0x3feea0694fde5d3fULL,
    0xbc7b32dcb94da51dULL, 0x3feea11473eb0187ULL,
    0x3c94ecfd5467c06bULL, 0x3feea1ed0130c132ULL,
    0x3c65ebe1abd66c55ULL, 0x3feea2f336cf4e62ULL,
    0xbc88a1c52fb3cf42ULL, 0x3feea427543e1a12ULL,
    0xbc9369b6f13b3734ULL, 0x3feea589994cce13ULL,
    0xbc805e843a19ff1eULL, 0x3feea71a4623c7adULL,
    0xbc94d450d872576eULL, 0x3feea8d99b4492edULL,
    0x3c90ad675b0e8a00ULL, 0x3feeaac7d98a6699ULL,
    0x3c8db72fc1f0eab4ULL, 0x3feeace5422aa0dbULL,
    0xbc65b6609cc5e7ffULL, 0x3feeaf3216b5448cULL,
    0x3c7bf68359f35f44ULL, 0x3feeb1ae99157736ULL,
    0xbc93091fa71e3d83ULL, 0x3feeb45b0b91ffc6ULL,
    0xbc5da9b88b6c1e29ULL, 0x3feeb737b0cdc5e5ULL,
    0xbc6c23f97c90b959ULL, 0x3feeba44cbc8520fULL,
    0xbc92434322f4f9aaULL, 0x3feebd829fde4e50ULL,
    0xbc85ca6cd7668e4bULL, 0x3feec0f170ca07baULL,
    0x3c71affc2b91ce27ULL, 0x3feec49182a3f090ULL,
    0x3c6dd235e10a73bbULL, 0x3feec86319e32323ULL,
    0xbc87c50422622263ULL, 0x3feecc667b5de565ULL,
    0x3c8b1c86e3e231d5ULL, 0x3feed09bec4a2d33ULL,
    0xbc91bbd1d3bcbb15ULL, 0x3feed503b23e255dULL,
    0x3c90cc319cee31d2ULL, 0x3feed99e1330b358ULL,
    0x3c8469846e735ab3ULL, 0x3feede6b5579fdbfULL,
    0xbc82dfcd978e9db4ULL, 0x3feee36bbfd3f37aULL,
    0x3c8c1a7792cb3387ULL, 0x3feee89f995ad3adULL,
    0xbc907b8f4ad1d9faULL, 0x3feeee07298db666ULL,
    0xbc55c3d956dcaebaULL, 0x3feef3a2b84f15fbULL,
    0xbc90a40e3da6f640ULL, 0x3feef9728de5593aULL,
    0xbc68d6f438ad9334ULL, 0x3feeff76f2fb5e47ULL,
    0xbc91eee26b588a35ULL, 0x3fef05b030a1064aULL,
    0x3c74ffd70a5fddcdULL, 0x3fef0c1e904bc1d2ULL,
    0xbc91bdfbfa9298acULL, 0x3fef12c25bd71e09ULL,
    0x3c736eae30af0cb3ULL, 0x3fef199bdd85529cULL,
    0x3c8ee3325c9ffd94ULL, 0x3fef20ab5fffd07aULL,
    0x3c84e08fd10959acULL, 0x3fef27f12e57d14bULL,
    0x3c63cdaf384e1a67ULL, 0x3fef2f6d9406e7b5ULL,
    0x3c676b2c6c921968ULL, 0x3fef3720dcef9069ULL,
    0xbc808a1883ccb5d2ULL, 0x3fef3f0b555dc3faULL,
    0xbc8fad5d3ffffa6fULL, 0x3fef472d4a07897cULL,
    0xbc900dae3875a949ULL, 0x3fef4f87080d89f2ULL,
    0x3c74a385a63d07a7ULL, 0x3fef5818dcfba487ULL,
    0xbc82919e2040220fULL, 0x3fef60e316c98398ULL,
    0x3c8e5a50d5c192acULL, 0x3fef69e603db3285ULL,
    0x3c843a59ac016b4bULL, 0x3fef7321f301b460ULL,
    0xbc82d52107b43e1fULL, 0x3fef7c97337b9b5fULL,
    0xbc892ab93b470dc9ULL, 0x3fef864614f5a129ULL,
    0x3c74b604603a88d3ULL, 0x3fef902ee78b3ff6ULL,
    0x3c83c5ec519d7271ULL, 0x3fef9a51fbc74c83ULL,
    0xbc8ff7128fd391f0ULL, 0x3fefa4afa2a490daULL,
    0xbc8dae98e223747dULL, 0x3fefaf482d8e67f1ULL,
    0x3c8ec3bc41aa2008ULL, 0x3fefba1bee615a27ULL,
    0x3c842b94c3a9eb32ULL, 0x3fefc52b376bba97ULL,
    0x3c8a64a931d185eeULL, 0x3fefd0765b6e4540ULL,
    0xbc8e37bae43be3edULL, 0x3fefdbfdad9cbe14ULL,
    0x3c77893b4d91cd9dULL, 0x3fefe7c1819e90d8ULL,
    0x3c5305c14160cc89ULL, 0x3feff3c22b8f71f1ULL,
};

constexpr double kInvLn2N = 0x1.71547652b82fep0 * 128;  // 128 / ln 2
constexpr double kNegLn2hiN = -0x1.62e42fefa0000p-8;    // -ln2/128, high part (exact products)
constexpr double kNegLn2loN = -0x1.cf79abc9e3b3ap-47;   // -ln2/128, low part
constexpr double kC2 = 0x1.ffffffffffdbdp-2, kC3 = 0x1.555555555543cp-3, kC4 = 0x1.55555cf172b91p-5,
                 kC5 = 0x1.1111167a4d017p-7;

// The pieces of the main path: tmp and the scale's bits, k's bits. The
// fused multiply-adds are explicit (std::fma rounds once wherever it runs).
QOR_CMP_INLINE double core(double x, uint64_t* sbits, uint64_t* kbits) {
  const double shift = 0x1.8p52;
  double kd = x * kInvLn2N + shift;
  const uint64_t ki = bits_of(kd);
  kd -= shift;
  const double r = std::fma(kd, kNegLn2loN, std::fma(kd, kNegLn2hiN, x));
  const uint64_t idx = 2 * (ki & 127);
  const uint64_t top = ki << 45;
  const double tail = from_bits(kTable[idx]);
  *sbits = kTable[idx + 1] + top;
  *kbits = ki;
  const double r2 = r * r;
  return std::fma(r2 * r2, std::fma(r, kC5, kC4), std::fma(r2, std::fma(r, kC3, kC2), tail + r));
}

}  // namespace exp_detail

// exp of |x| >= 512 or not a number: overflow, subnormal results scaled
// with one rounding, infinities and missing values.
inline double exp_wide(double x) {
  using namespace exp_detail;
  if (x != x) return x;
  if (x >= 1024) return std::numeric_limits<double>::infinity();
  if (x <= -1024) return 0.0;
  uint64_t sbits, ki;
  const double tmp = core(x, &sbits, &ki);
  if ((ki & 0x80000000) == 0) {
    // k > 0: the scale's exponent overflowed by at most 460.
    sbits -= 1009ULL << 52;
    const double scale = from_bits(sbits);
    return 0x1p1009 * std::fma(scale, tmp, scale);
  }
  // k < 0: results in the subnormal range get one rounding.
  sbits += 1022ULL << 52;
  const double scale = from_bits(sbits);
  double y = std::fma(scale, tmp, scale);
  if (y < 1.0) {
    double lo = std::fma(scale, tmp, scale - y);
    const double hi = 1.0 + y;
    lo = 1.0 - hi + y + lo;
    y = (hi + lo) - 1.0;
    if (y == 0) y = 0.0;
  }
  return 0x1p-1022 * y;
}

QOR_CMP_INLINE bool exp_core_range(double x) { return std::fabs(x) < 512; }

// The main path for |x| < 512.
QOR_CMP_INLINE double exp_core(double x) {
  uint64_t sbits, ki;
  const double tmp = exp_detail::core(x, &sbits, &ki);
  const double scale = from_bits(sbits);
  return std::fma(scale, tmp, scale);
}

inline double fn_exp(double x) { return exp_core_range(x) ? exp_core(x) : exp_wide(x); }

namespace sincos_detail {

QOR_CMP_INLINE double kernel_sin(double x, double y) {
  const double s1 = -1.66666666666666324348e-01, s2 = 8.33333333332248946124e-03,
               s3 = -1.98412698298579493134e-04, s4 = 2.75573137070700676789e-06,
               s5 = -2.50507602534068634195e-08, s6 = 1.58969099521155010221e-10;
  const double z = x * x;
  const double v = z * x;
  const double r = s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)));
  return x - ((z * (0.5 * y - v * r) - y) - v * s1);
}

QOR_CMP_INLINE double kernel_cos(double x, double y) {
  const double c1 = 4.16666666666666019037e-02, c2 = -1.38888888888741095749e-03,
               c3 = 2.48015872894767294178e-05, c4 = -2.75573143513906633035e-07,
               c5 = 2.08757232129817482790e-09, c6 = -1.13596475577881948265e-11;
  const double z = x * x;
  const double r = z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * c6)))));
  const uint64_t ix = (bits_of(x) >> 32) & 0x7fffffff;
  // From 0.3 on a quarter of x (0.28125 above 0.78125) is split off, so
  // that 1 - z/2 keeps its bits.
  const double qx = ix > 0x3fe90000 ? 0.28125 : from_bits((ix - 0x00200000) << 32);
  const double small = 1.0 - (0.5 * z - (z * r - x * y));
  const double hz = 0.5 * z - qx;
  const double a = 1.0 - qx;
  const double big = a - (hz - (z * r - x * y));
  return ix < 0x3fd33333 ? small : big;
}

// x = n pi/2 + (y0 + y1) for |x| < 2^20 pi/2, in steps of pi/2 split into
// pieces whose products with n are exact.
struct Reduced {
  double y0, y1;
  int64_t n;
};
// With Full false the third step is left out: *third tells whether a
// value needed it (the caller then computes again with Full true; the
// values are the same wherever no value needed it).
template <bool Full = true>
QOR_CMP_INLINE Reduced reduce(double x, uint64_t* third_needed = nullptr) {
  const double inv_pio2 = 6.36619772367581382433e-01;
  const double pio2_1 = 1.57079632673412561417e+00;
  const double pio2_2 = 6.07710050630396597660e-11, pio2_2t = 2.02226624879595063154e-21;
  const double pio2_3 = 2.02226624871116645580e-21, pio2_3t = 8.47842766036889956997e-32;
  int64_t n;
  const double fn = round_to_int(x * inv_pio2, &n);
  // Two steps give 118 bits; where x lies so near a multiple of pi/2 that
  // more than 49 bits cancel, a third (whose subtraction is then exact).
  const double t1 = x - fn * pio2_1;
  const double w1 = fn * pio2_2;
  const double r2 = t1 - w1;
  const double w2 = fn * pio2_2t - ((t1 - r2) - w1);
  const double y2 = r2 - w2;
  const int64_t cancel = static_cast<int64_t>((bits_of(x) >> 52) & 0x7ff) -
                         static_cast<int64_t>((bits_of(y2) >> 52) & 0x7ff);
  const bool third = cancel > 49;
  double r = r2, w = w2;
  if constexpr (Full) {
    const double w3a = fn * pio2_3;
    const double r3 = r2 - w3a;
    const double w3 = fn * pio2_3t - ((r2 - r3) - w3a);
    r = third ? r3 : r2;
    w = third ? w3 : w2;
  } else {
    *third_needed |= third ? 1 : 0;
  }
  const double y0 = r - w;
  return Reduced{y0, (r - y0) - w, n};
}

constexpr double kReduceLimit = 1647099.3291652855;  // 2^20 pi/2

}  // namespace sincos_detail

// SIN and COS below 2^20 pi/2 in absolute value (sin_core, cos_core);
// beyond it the library's own, whose reduction is exact there. The block
// loops compute the cores and put the library's values in afterwards; they
// first leave the reduction's third step out and compute again with it
// only where a value of the block needed it.
template <bool Full = true>
QOR_CMP_INLINE double sin_core(double x, uint64_t* third_needed = nullptr) {
  using namespace sincos_detail;
  const bool small = std::fabs(x) <= 0.7853981633974483;  // pi/4
  const Reduced rd = reduce<Full>(small ? 0.0 : x, third_needed);
  const double a = small ? x : rd.y0, b = small ? 0.0 : rd.y1;
  const int64_t q = small ? 0 : rd.n & 3;
  const double s = kernel_sin(a, b), c = kernel_cos(a, b);
  return q == 0 ? s : q == 1 ? c : q == 2 ? -s : -c;
}

template <bool Full = true>
QOR_CMP_INLINE double cos_core(double x, uint64_t* third_needed = nullptr) {
  using namespace sincos_detail;
  const bool small = std::fabs(x) <= 0.7853981633974483;
  const Reduced rd = reduce<Full>(small ? 0.0 : x, third_needed);
  const double a = small ? x : rd.y0, b = small ? 0.0 : rd.y1;
  const int64_t q = small ? 0 : rd.n & 3;
  const double s = kernel_sin(a, b), c = kernel_cos(a, b);
  return q == 0 ? c : q == 1 ? -s : q == 2 ? -c : s;
}

QOR_CMP_INLINE bool trig_core_range(double x) { return std::fabs(x) < sincos_detail::kReduceLimit; }
QOR_CMP_INLINE double fn_sin(double x) { return trig_core_range(x) ? sin_core(x) : std::sin(x); }
QOR_CMP_INLINE double fn_cos(double x) { return trig_core_range(x) ? cos_core(x) : std::cos(x); }

// LOG over a block, with the library's values. log_core computes ln x for
// a positive normal x to about 2^-66 relative as hi + lo, with hi = the
// double nearest to hi + lo; hi is the correctly rounded logarithm unless
// the exact value lies within a small margin of a midpoint between two
// doubles. The library's log is within 0.519 units in the last place of the
// exact value (its documented bound in round-to-nearest), so wherever the
// exact value is more than 0.025 units from every midpoint the library too
// returns the correctly rounded value, hi. The other rows (about one in
// twenty), and x not a positive normal number, are marked hard: the caller
// takes the library's value there.
//
// x = 2^k f, f in [1, 2); z = f (or f/2 for f >= 1.5, k + 1), c from the
// table of the top 8 bits of f, r = z c - 1 exact (|r| < 2^-8), and
// ln x = k ln2 + (-ln c) + log1p(r), log1p(r) = r - r^2/2 + r^3 q(r) with q
// of degree 5 (the series, truncated below 2^-66 |r|). k ln2, -ln c and
// r^2/2 are kept as pairs; the sums are exact two-sums.
QOR_CMP_INLINE double log_core(double x, uint8_t* hard) {
  using namespace log_detail;
  const uint64_t ix = bits_of(x);
  const uint64_t top = ix >> 52;  // sign and exponent
  const uint64_t j = (ix >> 44) & 255;
  const uint64_t up = j >> 7;
  const double z = from_bits((ix & 0x000fffffffffffffULL) | ((1023 - up) << 52));
  const double kd = from_bits(0x4330000000000000ULL + top + up) - (0x1p52 + 1023);
  const uint64_t ct = kCTLo[j];
  float cf, tlof;
  const uint32_t cbits = static_cast<uint32_t>(ct >> 32), tlobits = static_cast<uint32_t>(ct);
  std::memcpy(&cf, &cbits, sizeof cf);
  std::memcpy(&tlof, &tlobits, sizeof tlof);
  const double r = std::fma(z, static_cast<double>(cf), -1.0);
  // k ln2 + T (fast two-sum: k ln2hi is 0 or larger than |T| <= 0.41).
  const double a0 = kd * kLn2Hi;
  const double s0 = a0 + kTHi[j];
  const double e0 = kTHi[j] - (s0 - a0);
  // + r (two-sum).
  const double s1 = s0 + r;
  const double bv = s1 - s0;
  const double e1 = (s0 - (s1 - bv)) + (r - bv);
  // - r^2/2 (fast two-sum: |s1| is far above r^2/2).
  const double q = r * r;
  const double qlo = std::fma(r, r, -q);
  const double h = -0.5 * q;
  const double s2 = s1 + h;
  const double e2 = h - (s2 - s1);
  using std::fma;
  const double poly = fma(r, fma(r, fma(r, fma(r, fma(r, -0.125, 1.0 / 7), -1.0 / 6), 0.2), -0.25), 1.0 / 3);
  const double tail = (q * r) * poly;
  const double lo = ((fma(kd, kLn2Lo, static_cast<double>(tlof)) + e0) + (e1 + e2)) + fma(-0.5, qlo, tail);
  const double hi = s2 + lo;
  const double lo2 = lo - (hi - s2);
  // |lo2| < 0.475 ulp(hi); hi a power of two (a closer midpoint below)
  // and hi = 0 (x = 1) are hard, as is x not positive normal.
  const uint64_t hb = bits_of(hi);
  const double unit = from_bits(hb & 0x7ff0000000000000ULL);
  const bool sure = std::fabs(lo2) < unit * (0.475 * 0x1p-52) && (hb & 0x000fffffffffffffULL) != 0 &&
                    top - 1 < 2046;
  *hard = sure ? 0 : 1;
  return hi;
}

// LOG of m rows as the run per observation computes it (the library's
// value; missing stays missing, invalid at or below 0), in vectors where
// the processor has fused multiply-adds.
void log_rows(const double* x, double* y, int m);

}  // namespace qor::host::cmp
