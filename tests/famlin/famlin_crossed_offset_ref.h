// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by
// tests/reference/famlin_crossed_offset.R (glm).
#pragma once

namespace famlin_crossed_offset_ref {

constexpr const char* kData = "a 1.51 5  a 3.69 7  a 3.97 10  a 3.91 5  a 0.95 2  a 0.43 0  a 0.16 1  a 2.91 6  a 0.52 2  a 1.6 0  b 0.94 3  b 1.39 5  b 3.62 10  b 2.53 7  b 2.7 4  b 3.88 4  b 2.24 1  b 2.22 2  b 2.97 3  b 1.48 5  c 0.69 1  c 2.78 7  c 0.57 0  c 0.32 3  c 1.72 4  c 0.32 3  c 3.88 21  c 2 5  c 1.22 3  c 3.64 20  ";
// Likelihood-ratio statistics of g, x and g*x (x itself), and of g with
// x + 1e8 (those of x and g*x are the same).
constexpr double kLr[3] = {2.5902846494953735, 41.096787134544321, 7.7909898857581936};
constexpr double kLrGroupsFar = 7.7909896591684955;
// The slopes of x and of g*x at levels a and b (c the reference).
constexpr double kSlopes[3] = {0.7530695995536083, -0.23775161775800377, -0.54361008914991626};

}  // namespace famlin_crossed_offset_ref
