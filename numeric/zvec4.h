// Four doubles side by side, for kernels written with GCC's vector
// extension and dispatched at run time (AVX2 or the baseline; the baseline
// clone works on them as two pairs with the same element-wise operations,
// so each result is the same on every machine). Loads and stores need no
// alignment; they are macros because a function passing a 32-byte vector by
// value would have another ABI in the baseline clone.
#pragma once

#include <cstdint>
#include <cstring>

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));  // lane masks and bit tests
#define LOAD4(vv, ptr) std::memcpy(&(vv), (ptr), sizeof(v4d))
#define STORE4(ptr, vv) std::memcpy((ptr), &(vv), sizeof(v4d))
#define SPLAT4(a) (v4d{(a), (a), (a), (a)})
// s += v[0], then v[1], v[2] and v[3]: a running sum that takes a vector's
// terms in the order a plain loop over its elements would.
#define ADD_LANES4(s, vv) ((s) += (vv)[0], (s) += (vv)[1], (s) += (vv)[2], (s) += (vv)[3])

extern "C" {

// y[i] += a x[i] for i < n, four at a time; no multiply is fused with the
// add, so the values are those of the plain loop.
void zvaxpy4(int n, double a, const double* x, double* y);

}  // extern "C"
