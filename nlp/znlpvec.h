// Vector kernels for the techniques' inner loops. Each result is the same
// on every machine: the partial sums are kept in a fixed order whatever
// instruction set the run-time dispatch picks (AVX2 or the baseline), and
// no multiply is fused with an add.
#pragma once

#include <cstdint>
#include <cstring>

// Four doubles side by side, for the kernels written with GCC's vector
// extension (the baseline clone of a dispatched function works on them as
// two pairs, with the same element-wise operations). Loads and stores need
// no alignment; they are macros because a function passing a 32-byte
// vector by value would have another ABI in the baseline clone.
typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));  // lane masks and bit tests
#define LOAD4(vv, ptr) std::memcpy(&(vv), (ptr), sizeof(v4d))
#define STORE4(ptr, vv) std::memcpy((ptr), &(vv), sizeof(v4d))
#define SPLAT4(a) (v4d{(a), (a), (a), (a)})

extern "C" {

// x'y over n terms in eight interleaved partial sums (term i goes to sum
// i mod 8 for the first 8 * floor(n / 8) terms), combined pairwise as
// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)), then the remaining
// terms added in order. Independent sums keep the adds from waiting on one
// another, which the single running sum of a plain loop does.
double znlpvdot(int n, const double* x, const double* y);
// y += a x (each element rounded as the plain loop rounds it).
void znlpvaxpy(int n, double a, const double* x, double* y);

}  // extern "C"
