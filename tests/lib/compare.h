// Shared numeric comparisons for tests: relative closeness and the log
// relative error used to score results against certified values.
#pragma once

#include <cmath>

#include <gtest/gtest.h>

namespace qor::test {

// |a - b| <= rel * max(|a|, |b|) + abs.
inline ::testing::AssertionResult Close(double a, double b, double rel, double abs = 0.0) {
  const double tol = rel * std::fmax(std::fabs(a), std::fabs(b)) + abs;
  if (std::fabs(a - b) <= tol || (a == b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b << " (diff " << (a - b)
                                       << ", tol " << tol << ")";
}

// Number of correct significant digits of `value` against `expected`.
inline double LogRelativeError(double value, double expected) {
  if (value == expected) return 16.0;
  if (expected == 0.0) return -std::log10(std::fabs(value));
  return -std::log10(std::fabs(value - expected) / std::fabs(expected));
}

}  // namespace qor::test
