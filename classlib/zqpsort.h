// Several order statistics of an array at once by repeated three-way
// partitioning that only descends into the parts still holding requested
// ranks, optionally with weights (ranks are then positions in cumulative
// weight), the value following each rank, and a parallel array of
// fixed-size records permuted along with the values.
#pragma once

#include <cstdint>

// Finds the values at the m requested ranks of x[0 .. n-1] (counted from 0,
// non-decreasing, the first >= 0; whole numbers without weights) into
// values, and, when next is not null, the value at the following rank into
// next. x, weights (or null) and the n records of record_size bytes (or
// null; swap_buffer holds one record) are permuted in place into a partial
// order. Without weights the last rank must not exceed n - 1, or n - 2 with
// next. With weights a target equal to the total weight gets the last value
// as its next value. Any number of ranks may be requested. Returns 0, or -1
// for invalid arguments (nothing is changed then).
// Example: x = {5, 1, 4, 2, 3}, ranks = {0, 2, 4} gives values {1, 3, 5}.
int32_t zqpsort(int32_t n, double* x, double* weights, int32_t m, const double* ranks,
                double* values, double* next, void* records, int32_t record_size,
                void* swap_buffer);

// zqpsort for single-precision values, weights, results and next values;
// the ranks stay doubles.
int32_t zqpsorf(int32_t n, float* x, float* weights, int32_t m, const double* ranks,
                float* values, float* next, void* records, int32_t record_size,
                void* swap_buffer);
