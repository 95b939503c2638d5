// Fast standard normal distribution function for the inner loops of the
// multiple-comparison distributions.
#pragma once

// Phi(x): for |x| <= 6 one table lookup and a quartic on intervals of width
// 1/64 (about 1e-13 absolute); beyond, zprbnrm.
double znrm(double x);
