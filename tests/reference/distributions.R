# Reference values for the special functions and distributions of numeric/:
# log gamma and beta, incomplete gamma and beta, normal, t, chi-square,
# noncentral chi-square, Bessel I and the log-scale tails. Prints C++ table
# rows that tests/numeric/*_test.cc hold inline.
#   Rscript tests/reference/distributions.R > /tmp/distributions.txt
suppressMessages(library(statmod))
f <- function(v) sprintf("%.17g", v)
row <- function(...) cat("    {", paste(sapply(list(...), f), collapse = ", "), "},\n", sep = "")
section <- function(name) cat("\n// ", name, "\n", sep = "")

section("lgamma: x, lgamma(x)")
for (x in c(1e-300, 1e-10, 0.1, 0.5, 0.9, 1.2, 1.7, 2.5, 3.7, 7.25, 10.2, 14.99, 15, 20.5, 100,
            1e5, 1e300))
  row(x, lgamma(x))

section("lbeta: a, b, lbeta(a, b)")
for (ab in list(c(0.5, 0.5), c(1, 1), c(2.5, 0.3), c(14, 3), c(15, 3), c(40, 2.5), c(1e4, 1e-3),
                c(200, 300), c(1e6, 5)))
  row(ab[1], ab[2], lbeta(ab[1], ab[2]))

section("pgamma: x, a, lower, upper, density")
for (xa in list(c(0.5, 0.3), c(2, 0.3), c(1e-5, 0.01), c(0.1, 1), c(3, 2), c(30, 2), c(5, 10),
                c(20, 10), c(99, 100), c(150, 100), c(9000, 1e4), c(10050, 1e4), c(11000, 1e4),
                c(18000, 2e4), c(22500, 2e4), c(700, 500), c(1e-3, 5)))
  row(xa[1], xa[2], pgamma(xa[1], xa[2]), pgamma(xa[1], xa[2], lower.tail = FALSE),
      dgamma(xa[1], xa[2]))

section("pbeta: x, a, b, probability, density")
for (xab in list(c(0.5, 1, 1), c(0.9, 5, 2), c(0.2, 0.5, 0.5), c(0.999, 0.3, 4), c(0.3, 2, 3),
                 c(0.7, 2, 3), c(0.01, 3, 200), c(0.6, 50, 40), c(0.45, 500, 600),
                 c(0.1, 1e-3, 1e-3), c(0.5, 2e4, 3e4), c(0.4, 2e4, 3e4)))
  row(xab[1], xab[2], xab[3], pbeta(xab[1], xab[2], xab[3]), dbeta(xab[1], xab[2], xab[3]))

section("pnorm: x, lower, log lower, log upper")
for (x in c(-40, -37.5, -20, -8, -5, -1.5, -1e-20, 0, 0.3, 0.46875, 2, 4, 5.5, 8.3, 12))
  row(x, pnorm(x), pnorm(x, log.p = TRUE), pnorm(x, lower.tail = FALSE, log.p = TRUE))

section("erf: x, erf(x), erfc(x)")
for (x in c(-3, -0.4, 1e-17, 0.2, 0.46875, 0.5, 1, 2.5, 4, 4.5, 10, 26))
  row(x, 2 * pnorm(x * sqrt(2)) - 1, 2 * pnorm(-x * sqrt(2)))

section("Mills ratio: x, (1 - Phi(x)) / phi(x)")
for (x in c(-11, -3, 0, 2, 4.99, 5, 7.5, 20, 1e3))
  row(x, exp(pnorm(x, lower.tail = FALSE, log.p = TRUE) - dnorm(x, log = TRUE)))

section("qnorm: p, qnorm(p)")
for (p in c(1e-300, 1e-100, 1e-20, 9e-17, 1e-10, 1e-4, 0.01, 0.0100001, 0.2, 0.5, 0.6, 0.975,
            0.999, 1 - 1e-12))
  row(p, qnorm(p))

section("inverse Gaussian, mean 1: x, lambda, P(X <= x)")
for (xl in list(c(0.5, 1), c(1, 1), c(2, 3), c(0.2, 10), c(3, 10), c(1.1, 200), c(5, 0.1)))
  row(xl[1], xl[2], pinvgauss(xl[1], mean = 1, shape = xl[2]))

section("t: t2, df, P(|T| > |t|)")
for (td in list(c(4, 1), c(1, 3), c(2.228138851986274^2, 10), c(9, 30), c(100, 5), c(1e-6, 2),
                c(3.841458820694124, 1e6), c(400, 2)))
  row(td[1], td[2], 2 * pt(-sqrt(td[1]), td[2]))

section("chi-square: x, df, upper")
for (xd in list(c(3.84, 1), c(0.5, 3), c(10, 4), c(100, 50), c(300, 10), c(1e-3, 7), c(2000, 1000)))
  row(xd[1], xd[2], pchisq(xd[1], xd[2], lower.tail = FALSE))

section("qchisq: p, df, x, density at x")
for (pd in list(c(0.95, 1), c(0.05, 1), c(0.5, 0.01), c(0.001, 5), c(0.999, 5), c(0.5, 2),
                c(0.3, 100), c(0.99, 1000), c(1e-6, 3), c(0.9, 0.5)))
  row(pd[1], pd[2], qchisq(pd[1], pd[2]), dchisq(qchisq(pd[1], pd[2]), pd[2]))

section("noncentral chi-square: x, df, ncp, lower, upper")
for (v in list(c(1, 2, 0.5), c(5, 3, 2), c(20, 4, 10), c(100, 10, 80), c(50, 5, 100),
               c(3, 1.5, 30), c(400, 20, 300), c(0.01, 2, 1), c(1000, 50, 1000)))
  row(v[1], v[2], v[3], pchisq(v[1], v[2], ncp = v[3]),
      pchisq(v[1], v[2], ncp = v[3], lower.tail = FALSE))

section("noncentrality: x, df, p, lambda with P(X <= x) = p")
for (v in list(c(10, 3, 0.5), c(10, 3, 0.05), c(50, 10, 0.2), c(5, 2, 0.01), c(200, 30, 0.9)))
  row(v[1], v[2], v[3], uniroot(function(l) pchisq(v[1], v[2], ncp = l) - v[3],
                                c(0, 1000), tol = 1e-13)$root)

section("log noncentral chi-square: x, df, ncp, log lower, log upper, log density")
# As Poisson(ncp/2) mixtures of central chi-squares summed on the log scale
# (R's own pchisq and dchisq with ncp lose precision in these corners).
lse <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }
nc_logs <- function(x, df, ncp) {
  j <- 0:ceiling(ncp / 2 + 60 * sqrt(ncp / 2 + 1) + 100)
  lw <- dpois(j, ncp / 2, log = TRUE)
  lo <- lse(lw + pchisq(x, df + 2 * j, log.p = TRUE))
  hi <- lse(lw + pchisq(x, df + 2 * j, lower.tail = FALSE, log.p = TRUE))
  # the larger tail from the smaller one, which the sum keeps precise
  if (lo < hi) hi <- log1p(-exp(lo)) else lo <- log1p(-exp(hi))
  c(lo, hi, lse(lw + dchisq(x, df + 2 * j, log = TRUE)))
}
for (v in list(c(5, 3, 2), c(100, 10, 80), c(1, 4, 400), c(1000, 5, 600), c(0.001, 6, 50),
               c(650, 4, 700), c(30, 1.5, 0)))
  do.call(row, as.list(c(v, nc_logs(v[1], v[2], v[3]))))

section("Bessel I: x, nu, I, exp(-x) I, log I")
for (v in list(c(0.5, 0), c(1.5, 2.5), c(20, 2), c(5, 40), c(10, 3), c(30, 0.5), c(15, 20),
               c(100, 1), c(700, 10), c(8, 0.25), c(50, 60), c(1e-3, 1.2)))
  row(v[1], v[2], besselI(v[1], v[2]), besselI(v[1], v[2], expon.scaled = TRUE),
      log(besselI(v[1], v[2], expon.scaled = TRUE)) + v[1])
section("Bessel I, negative order: x, nu, log I")
for (v in list(c(2, -0.5), c(10, -0.25), c(0.3, -0.75)))
  row(v[1], v[2], log(besselI(v[1], v[2])))

section("log gamma tails: x, a, log lower, log upper, log density")
for (v in list(c(1e-5, 50), c(2000, 3), c(0.5, 0.5), c(40, 20), c(1e8 + 5e3, 1e8), c(5e7, 1e8),
               c(3e5, 2.5), c(1e-200, 0.2), c(1e6, 1e6)))
  row(v[1], v[2], pgamma(v[1], v[2], log.p = TRUE),
      pgamma(v[1], v[2], lower.tail = FALSE, log.p = TRUE), dgamma(v[1], v[2], log = TRUE))

section("log beta tails: x, a, b, log lower, log upper, log density")
for (v in list(c(0.3, 2, 3), c(0.9, 5, 2), c(1e-3, 50, 20), c(0.999, 0.5, 80), c(0.2, 0.4, 0.6)))
  row(v[1], v[2], v[3], pbeta(v[1], v[2], v[3], log.p = TRUE),
      pbeta(v[1], v[2], v[3], lower.tail = FALSE, log.p = TRUE),
      dbeta(v[1], v[2], v[3], log = TRUE))
