// Tolerances relative to the size of what they judge. A test such as "this
// pivot is zero", "this variance is zero" or "this step is small" compares a
// value with a threshold; a threshold written as an absolute number makes the
// outcome depend on the data's units (metres against centimetres). Every such
// test goes through these routines, with the size of the quantity judged:
// the original diagonal of the column a pivot belongs to, the total sum of
// squares a residual sum is part of, the magnitude of the parameter a step
// changes. Changing the units of the data then scales the value and its size
// together, and the outcome stays the same.
#pragma once

#include <cstddef>

// The threshold tol scaled by size: tol * |size|. A size of 0, or one that is
// not finite, gives 0, so only an exact 0 is negligible against it.
double zreltol(double tol, double size);

// True when |value| <= tol * |size|: value is negligible against size.
// znegligible(0, 0, tol) is true; a NaN value is never negligible.
bool znegligible(double value, double size, double tol);

// The largest magnitude among n values taken every stride elements, ignoring
// those that are not finite (0 when there is none): the size to judge a
// vector's elements, or a matrix's pivots, against.
double zsizeof(const double* x, std::size_t n, std::size_t stride = 1);

// The size of a quantity that may have no natural scale of its own, such as
// a parameter whose value is 0 at the start: max(|value|, typical), where
// typical is a magnitude the caller knows from the data (the spread of the
// variable the parameter multiplies, the variance of the response).
double zsizeat(double value, double typical);
