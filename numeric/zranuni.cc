// Multiplicative congruential generator with multiplier 397204094 modulo the
// Mersenne prime 2^31 - 1, the product reduced exactly in 32-bit arithmetic.
#include "numeric/zranuni.h"

namespace {

constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1
constexpr uint32_t kMultHigh = 6060u;       // 397204094 = 6060 * 65536 + 55934
constexpr uint32_t kMultLow = 55934u;

// s * 397204094 mod 2^31 - 1 for 0 <= s <= 2^31 - 1, from 16-bit halves:
// the 62-bit product p = hi * 2^31 + lo reduces to hi + lo since 2^31 = 1.
uint32_t next_seed(uint32_t s) {
  const uint32_t s_high = s >> 16, s_low = s & 0xFFFFu;
  // s * m = s_high*kMultHigh*2^32 + (s_high*kMultLow + s_low*kMultHigh)*2^16
  //         + s_low*kMultLow; each piece is folded modulo 2^31 - 1.
  const uint32_t hh = s_high * kMultHigh;         // < 2^15 * 2^13: times 2^32 = 2 mod m
  const uint32_t mid = s_high * kMultLow + s_low * kMultHigh;  // < 2^32
  const uint32_t ll = s_low * kMultLow;           // < 2^32
  // mid * 2^16: split mid into its low 15 bits (times 2^16 stays below 2^31)
  // and the rest (times 2^31 = 1 mod m).
  uint32_t sum = 0;
  auto add = [&sum](uint32_t v) {  // v < 2^31 - 1 keeps sum below 2^32
    sum += v;
    if (sum >= kModulus) sum -= kModulus;
  };
  add((hh << 1) % kModulus);
  add((mid & 0x7FFFu) << 16);
  add(mid >> 15);
  add(ll & kModulus);
  add(ll >> 31);
  return sum;
}

}  // namespace

double zranuni(int32_t* seed) {
  int32_t s = *seed;
  if (s < 0) {
    s %= static_cast<int32_t>(kModulus);
    if (s < 0) s += static_cast<int32_t>(kModulus);
  }
  const uint32_t next = next_seed(static_cast<uint32_t>(s) % kModulus);
  *seed = static_cast<int32_t>(next);
  return next / 2147483647.0;
}
