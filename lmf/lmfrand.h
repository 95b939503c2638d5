// RANDOM: expected mean squares of the hypotheses of a fit with random
// effects, the matrices of their quadratic forms, and F tests whose
// denominators are the mean squares (or Satterthwaite combinations of mean
// squares) with the same expectation under the hypothesis.
#pragma once

#include <string>

// The text of the linear combination sum of a[j] name[j] over the count
// coefficients: zero terms are left out, a coefficient of magnitude 1 (to
// 1e-8) shows no number, others show |a[j]| in a best form of numberWidth
// characters followed by "*"; every name is the prefix and the name-width
// characters of slot j of names (the two cut to 50 characters, trailing
// blanks removed), then the suffix. Signs join the terms as " + " and " - ";
// a leading -1 gives " -". Example: (1, -1, 0.5) over A, B, C with prefix
// "MS(" and suffix ")": "MS(A) - MS(B) + 0.5*MS(C)".
std::string PutEqn(int count, const double* a, const char* names, int nameWidth, int numberWidth,
                   const std::string& prefix, const std::string& suffix);
