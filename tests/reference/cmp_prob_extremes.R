# Special functions of the statement compiler at the ends of their ranges,
# printed as the table of tests/cmp/cmp_lang_test.cc
# (SpecialFunctionsAtTheEndsOfTheirRanges), each with its relative
# tolerance. R's own accuracy decides what is taken from it:
# - trigamma and digamma of large negative arguments are not taken from R:
#   R reduces pi x in floating point there and is off in the fifth digit
#   (trigamma(-1e15 - 0.5) gives 10.877). The reflection formula is exact,
#   psi'(-n - 1/2) = pi^2 - psi'(n + 3/2) and psi(-n - 1/2) = psi(n + 3/2)
#   (cot(pi x) is 0 at half integers), with R's values at the positive
#   arguments, which it computes accurately.
# - qnorm below the smallest normal double and pgamma for shapes up to 1e15
#   are accurate to a few units in the last place.
# - pf and pbeta with both shapes huge round y = n x / (n x + m) first:
#   the rounding moves y by 1e-11 of the law's standard deviation at
#   df = 1e10, so they are good to about 1e-11 there (the tolerance).
options(digits = 17)
cases <- list(
  list("trigamma(x)", -1e15 - 0.5, NA, NA, pi^2 - trigamma(1e15 + 1.5)),
  list("trigamma(x)", -99999999999999.5, NA, NA, pi^2 - trigamma(99999999999999.5 + 1)),
  list("trigamma(x)", -1e9 - 0.5, NA, NA, pi^2 - trigamma(1e9 + 1.5)),
  list("trigamma(x)", -2.5, NA, NA, trigamma(-2.5)),
  list("trigamma(x)", -0.3, NA, NA, trigamma(-0.3)),
  list("digamma(x)", -1e15 - 0.5, NA, NA, digamma(1e15 + 1.5)),
  list("digamma(x)", -2.5, NA, NA, digamma(-2.5)),
  # the normal quantile below the smallest normal double
  list("probit(x)", 4.9e-324, NA, NA, qnorm(4.9e-324)),
  list("probit(x)", 1e-320, NA, NA, qnorm(1e-320)),
  list("probit(x)", 1e-310, NA, NA, qnorm(1e-310)),
  list("probit(x)", 2.2250738585072014e-308, NA, NA, qnorm(2.2250738585072014e-308)),
  list("probit(x)", 1e-300, NA, NA, qnorm(1e-300)),
  list("probit(x)", 1e-299, NA, NA, qnorm(1e-299)),
  # gamma laws of very large shapes, at the mode and in both tails
  list("probgam(x, a)", 990004964987.311, 9.9e11, NA, pgamma(990004964987.311, 9.9e11)),
  list("probgam(x, a)", 999990000000, 1e12, NA, pgamma(999990000000, 1e12)),
  list("probgam(x, a)", 1e15, 1e15, NA, pgamma(1e15, 1e15)),
  list("probgam(x, a)", 1e8, 1e8, NA, pgamma(1e8, 1e8)),
  list("probgam(x, a)", 99935000, 1e8, NA, pgamma(99935000, 1e8)),
  list("probgam(x, a)", 1.00065e8, 1e8, NA, pgamma(1.00065e8, 1e8)),
  list("probgam(x, a)", 1001000, 1e6, NA, pgamma(1001000, 1e6)),
  list("probgam(x, a)", 995000, 1e6, NA, pgamma(995000, 1e6)),
  list("probchi(x, a)", 2e12, 2e12 + 10, NA, pchisq(2e12, 2e12 + 10)),
  # F and beta laws with a shape beyond 2^31
  list("probf(x, a, b)", 3, 2.5, 1e10, pf(3, 2.5, 1e10)),
  list("probf(x, a, b)", 3, 1e10, 2.5, pf(3, 1e10, 2.5)),
  list("probf(x, a, b)", 0.2, 1, 1e10, pf(0.2, 1, 1e10)),
  list("probf(x, a, b)", 50, 1, 1e10, pf(50, 1, 1e10)),
  list("probf(x, a, b)", 1.0001, 1e12, 1e9, pf(1.0001, 1e12, 1e9), 1e-11),
  list("probf(x, a, b)", 1.000001, 1e9, 1e10, pf(1.000001, 1e9, 1e10), 1e-11),
  list("probf(x, a, b)", 1.00001, 1e10, 1e10, pf(1.00001, 1e10, 1e10), 1e-11),
  list("probbeta(x, a, b)", 1e-9, 2, 1e10, pbeta(1e-9, 2, 1e10)),
  list("probbeta(x, a, b)", 0.50001, 1e10, 1e10, pbeta(0.50001, 1e10, 1e10), 1e-11))
for (k in cases) {
  v <- function(s) if (is.na(s)) "0" else sprintf("%.17g", s)
  tol <- if (length(k) > 5) k[[6]] else 1e-13
  cat(sprintf("      {\"%s\", %s, %s, %s, %s, %g},\n", k[[1]], v(k[[2]]), v(k[[3]]), v(k[[4]]), v(k[[5]]), tol))
}
# The derivative of TRIGAMMA (psi'') by the reflection, in closed form:
# at -2.5 cot(pi x) = 0, psi''(-2.5) = psi''(3.5) = -14 zeta(3) + 2 (8 + 8/27 + 8/125)
# (R's psigamma(-2.5, 2) is 1.7e-13 off); at -1e9 - 0.25 cot(pi x) = -1 and
# psi''(x) = psi''(1 - x) + 4 pi^3, psi''(1 - x) = -1e-18.
apery <- 1.2020569031595942854
cat(sprintf("%.17g %.17g\n", -14 * apery + 16 + 16 / 27 + 16 / 125, 4 * pi^3))
