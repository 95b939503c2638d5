// Uniform pseudo-random numbers: a multiplicative congruential generator
// modulo 2^31 - 1 whose whole state is the caller's 32-bit seed word.
#pragma once

#include <cstdint>

// Advances *seed to seed * 397204094 mod 2147483647 and returns the new
// seed / 2147483647. Seeds 1 .. 2147483646 stay in that range and give
// results strictly inside (0, 1); 0 and 2147483647 become 0 and stay there.
// Seeds outside [0, 2147483647] are first reduced modulo 2147483647 into
// that range. Example: seed 1 becomes 397204094 (result 0.18496256982207418).
double zranuni(int32_t* seed);
