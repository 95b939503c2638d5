// Normal and gamma random variates from the uniform generator zranuni. Both
// advance the caller's seed word; a run is reproduced exactly from its seed.
#pragma once

#include <cstdint>

// Set-up of zrangam for the last shape it was called with. The caller clears
// the record (or sets shape to a value never requested) before first use; a
// record whose shape differs from the requested one is set up again.
struct GammaDrawState {
  double shape;              // the shape the other fields belong to
  double b;                  // 1/sqrt(2a - 1) (shape above 1)
  double d;                  // a - ln 4 (shape above 1)
  double c;                  // a + sqrt(2a - 1) (shape above 1)
  double frac;               // a - floor(a)
  double frac_less_one;      // frac - 1 (shape at most 1)
  double inverse_frac;       // 1/frac (shape at most 1, frac not 0)
  double split_probability;  // 0.5 / (frac e^-1/2 + 0.5) (shape at most 1)
  int32_t whole_part;        // floor(a)
};

// One standard normal deviate: the cosine half of the Box-Muller transform
// of two uniforms (two uniforms per deviate).
double zrannor(int32_t* seed);

// One gamma deviate with shape a > 0 and unit scale: Cheng's rejection
// method for a > 1; for a <= 1 rejection from a two-piece envelope for the
// fractional part plus exponentials for the whole part (a = 1 gives -ln u).
// A chi-square with nu df is 2 zrangam(seed, nu/2, state). The rejection
// loops stop after 10000 rejections in a row (then the last candidate is
// returned); with a working generator this never happens.
double zrangam(int32_t* seed, double a, GammaDrawState* state);
