// The standardized log-gamma distribution of TIMEFIT's gamma model: with
// shape k, W = ln(k^2 G) / k where G is gamma with shape q = 1/k^2, so that
// the density of w is |k| q^q exp(q (k w - e^(k w))) / Gamma(q); W tends to
// the standard normal as k tends to 0. The distribution slots follow the
// request codes of numeric/zcumlink.h (0 density, -1 upper tail, -2 lower
// tail, -3 interval given by midpoint and half-width) and return minus the
// natural log of the probability. For |k| < 1/64 every routine uses a
// small-shape form: the density by its series in k, the tails by a normal
// approximation Phi(u) with u = w + k/3 + (k w^2/6)(1 + k w/9).
#pragma once

#include <cstdint>

// Shape record of 8 doubles: k, q = 1/k^2, ln Gamma(q), psi(q), psi'(q),
// c = -(q - 1/2) ln q + q + ln Gamma(q), dc/dk and d2c/dk2. For |k| < 1/64
// only element 0 is set.
int32_t zprbpgm(const double* k, double* record);

// Minus the log probability for the request into *out; 0, or 1 when it
// cannot be formed (overflow, a tail computation that fails, a probability
// that is not positive).
int32_t zprblgm(int32_t request, const double* x, const void* record, double* out);

// The derivatives of the zprblgm value, out[9]: out[0] and out[1] the first
// and second derivatives with respect to w (for the interval, to the
// midpoint); for the interval out[2] d/dh, out[3] d2/(dm dh), out[4] d2/dh2;
// out[5] the derivative with respect to k, out[6] d2/(dk dw), out[7]
// (interval) d2/(dk dh), out[8] d2/dk2. Returns 0 or 1 as zprblgm.
int32_t zprbwgm(int32_t request, const double* x, const void* record, double* out);

// The tail of G = q e^(k w) at w: 1 when the lower tail was computed, 0 the
// upper, -1 on failure. out[0] the log density of G at x (the small-shape
// form: ln phi(u)), out[1] the log of the tail, out[2] and out[3] its first
// and second derivatives with respect to the shape (general form: with
// respect to a = q at fixed x, only when derivatives are wanted; small-shape
// form: with respect to k at fixed w, always).
int dergam(double w, const double* record, bool derivatives, bool small, double* out);

// Turns a log tail probability and its two derivatives (record[0..2]) into
// those of the other tail.
void swapder(double* record);
