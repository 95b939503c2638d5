# Values of the statement compiler's distribution and special functions,
# printed as the table of tests/cmp/cmp_lang_test.cc
# (ProbabilityAndSpecialFunctionsAgreeWithR), each with its relative
# tolerance. R's own accuracy: pt, pf,
# pchisq, pgamma, pbeta and pnorm are accurate to a few units in the last
# place here (pf at df1 = 1e4 checked against a 40-digit incomplete beta);
# erf is taken where 2 pnorm(x sqrt 2) - 1 does not cancel.
options(digits = 17)
cases <- list(
  # PROBT near 0, where the distance from 1/2 is all the value holds
  list("probt(x, a)", 1e-9, 0.3, NA, pt(1e-9, 0.3)),
  list("probt(x, a)", -1e-9, 10, NA, pt(-1e-9, 10)),
  list("probt(x, a)", 0.001, 1e4, NA, pt(0.001, 1e4)),
  list("probt(x, a)", -0.001, 100, NA, pt(-0.001, 100)),
  list("probt(x, a)", 1e-8, 0.5, NA, pt(1e-8, 0.5)),
  # df beyond the incomplete beta function's shapes (2 x 2^31)
  list("probt(x, a)", 1.5, 1e10, NA, pt(1.5, 1e10), 1e-15),
  # (pt(-0.5, 1e10) is 1.1e-15 high; the value of a 60-digit incomplete
  # beta function, 0.5 I(1e10/(1e10 + 0.25); 5e9, 1/2), instead)
  list("probt(x, a)", -0.5, 1e10, NA, 0.30853753873148791709, 1e-15),
  # and in the tails
  list("probt(x, a)", -8, 100, NA, pt(-8, 100)),
  list("probt(x, a)", -30, 2.5, NA, pt(-30, 2.5)),
  list("probt(x, a)", 2.5, 1, NA, pt(2.5, 1)),
  # PROBF with a large numerator df and on both sides of the median
  list("probf(x, a, b)", 300, 1e4, 0.7, pf(300, 1e4, 0.7)),
  list("probf(x, a, b)", 2.5, 1e4, 0.7, pf(2.5, 1e4, 0.7)),
  list("probf(x, a, b)", 0.3, 1e4, 50, pf(0.3, 1e4, 50)),
  list("probf(x, a, b)", 30, 1e5, 3, pf(30, 1e5, 3)),
  list("probf(x, a, b)", 0.5, 3, 4, pf(0.5, 3, 4)),
  list("probf(x, a, b)", 1e-3, 2.5, 10, pf(1e-3, 2.5, 10)),
  list("probchi(x, a)", 0.5, 3, NA, pchisq(0.5, 3)),
  list("probchi(x, a)", 1e-3, 0.3, NA, pchisq(1e-3, 0.3)),
  list("probchi(x, a)", 150, 100, NA, pchisq(150, 100)),
  # large shapes near the mode (the incomplete gamma function's
  # Wilson-Hilferty branch is good to about 1e-8 only)
  list("probchi(x, a)", 20100, 20000, NA, pchisq(20100, 20000)),
  list("probchi(x, a)", 200000, 200000, NA, pchisq(200000, 200000)),
  list("probgam(x, a)", 1e6, 1e6, NA, pgamma(1e6, 1e6)),
  list("probgam(x, a)", 10050, 10000, NA, pgamma(10050, 10000)),
  list("probgam(x, a)", 9000, 10000, NA, pgamma(9000, 10000)),
  list("probgam(x, a)", 2.5, 1, NA, pgamma(2.5, 1)),
  list("probgam(x, a)", 1e-3, 0.01, NA, pgamma(1e-3, 0.01)),
  list("probbeta(x, a, b)", 0.3, 2.5, 7, pbeta(0.3, 2.5, 7)),
  list("probbeta(x, a, b)", 0.97, 0.5, 0.5, pbeta(0.97, 0.5, 0.5)),
  list("probnorm(x)", -8, NA, NA, pnorm(-8)),
  list("probnorm(x)", 1.5, NA, NA, pnorm(1.5)),
  list("probit(x)", 0.025, NA, NA, qnorm(0.025)),
  list("probit(x)", 1e-10, NA, NA, qnorm(1e-10)),
  list("gamma(x)", -1.5, NA, NA, gamma(-1.5)),
  list("gamma(x)", 0.5, NA, NA, gamma(0.5)),
  list("lgamma(x)", 1e8, NA, NA, lgamma(1e8)),
  list("lgamma(x)", -2.5, NA, NA, lgamma(-2.5)),
  list("digamma(x)", 1e-8, NA, NA, digamma(1e-8)),
  list("digamma(x)", -1.5, NA, NA, digamma(-1.5)),
  list("trigamma(x)", 0.5, NA, NA, trigamma(0.5)),
  list("beta(a, b)", NA, 0.5, 0.5, beta(0.5, 0.5)),
  list("beta(a, b)", NA, 100, 200, beta(100, 200)),
  list("erf(x)", 0.5, NA, NA, 2 * pnorm(0.5 * sqrt(2)) - 1),
  list("erfc(x)", 4, NA, NA, 2 * pnorm(-4 * sqrt(2))),
  # the normal lower tail to full relative precision (a tolerance of 4e-16;
  # R's pnorm agrees with a 40-digit computation there)
  list("probnorm(x)", -20, NA, NA, pnorm(-20), 4e-16),
  list("probnorm(x)", -37.5, NA, NA, pnorm(-37.5), 4e-16),
  list("probnorm(x)", -9.9, NA, NA, pnorm(-9.9), 4e-16))
for (k in cases) {
  v <- function(s) if (is.na(s)) "0" else sprintf("%.17g", s)
  tol <- if (length(k) > 5) k[[6]] else 1e-13
  cat(sprintf("      {\"%s\", %s, %s, %s, %s, %g},\n", k[[1]], v(k[[2]]), v(k[[3]]), v(k[[4]]), v(k[[5]]), tol))
}
