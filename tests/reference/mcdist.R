# Reference values for the distributions of the multiple-comparison library
# (classlib/): F, t and beta quantiles; studentized range (ptukey, qtukey);
# comparisons with a control (Dunnett) and the maximum modulus, both as
# one-dimensional normal integrals averaged over the chi distribution with
# R's integrate, cross-checked against mvtnorm. Prints the C++ table rows
# held inline in tests/classlib/*_test.cc.
#   Rscript tests/reference/mcdist.R
suppressMessages(library(mvtnorm))
f <- function(v) sprintf("%.17g", v)
row <- function(...) cat("    {", paste(sapply(list(...), f), collapse = ", "), "},\n", sep = "")
section <- function(name) cat("\n// ", name, "\n", sep = "")
tight <- 1e-12

section("F upper tail: f, ndf, ddf, P(F > f)")
for (v in list(c(2, 3, 10), c(0.5, 1, 1), c(4.2, 5, 30), c(30, 2, 200), c(1.1, 50, 60),
               c(0.01, 4, 7), c(100, 1, 5)))
  row(v[1], v[2], v[3], pf(v[1], v[2], v[3], lower.tail = FALSE))

section("F upper critical value: p, ndf, ddf, f")
for (v in list(c(0.05, 3, 10), c(0.01, 1, 5), c(0.5, 4, 7), c(0.95, 2, 20), c(1e-6, 6, 40),
               c(0.1, 30, 1000)))
  row(v[1], v[2], v[3], qf(v[1], v[2], v[3], lower.tail = FALSE))

section("t quantile: p, df, t")
for (v in list(c(0.975, 10), c(0.025, 10), c(0.5004, 0.5), c(0.9995, 3), c(0.6, 1),
               c(0.975, 1e6), c(0.0005, 2.5), c(0.5003, 20), c(0.4999, 4)))
  row(v[1], v[2], qt(v[1], v[2]))

section("beta quantile: p, a, b, x")
for (v in list(c(0.05, 2.5, 5), c(0.5, 1, 1), c(0.9, 0.5, 0.5), c(1e-5, 3, 0.7),
               c(0.3, 200, 50), c(0.999, 4, 9)))
  row(v[1], v[2], v[3], qbeta(v[1], v[2], v[3]))

# Average over s = sqrt(chi-square(df) / df).
chi_average <- function(h, df) {
  dens <- function(s) exp(log(2) + (df / 2) * log(df / 2) - lgamma(df / 2) + (df - 1) * log(s) -
                          df * s^2 / 2)
  integrate(function(s) sapply(s, function(ss) h(ss) * dens(ss)), 0, Inf, rel.tol = tight)$value
}

# P(range of n standard normals <= q) as a one-dimensional normal integral;
# ptukey(q, n, Inf) itself holds only about 1e-10.
prange_normal <- function(q, n)
  n * integrate(function(z) dnorm(z) * (pnorm(z + q) - pnorm(z))^(n - 1), -Inf, Inf,
                rel.tol = 1e-14)$value

section("studentized range: q, nmeans, df (0 = infinite), P")
cat("// (the normal integral, averaged over the chi distribution for finite df;\n")
cat("// ptukey(q, nmeans, df) in the trailing comment, which loses about 1e-6 at very small df)\n")
for (v in list(c(3.314, 3, 0), c(2.772, 2, 0), c(4, 5, 0), c(1, 4, 0), c(3.356, 3, 120),
               c(3.5, 3, 10), c(5, 6, 20), c(2, 10, 5), c(4.5, 4, 200), c(6, 3, 3))) {
  p <- if (v[3] == 0) prange_normal(v[1], v[2]) else
    chi_average(function(s) prange_normal(v[1] * s, v[2]), v[3])
  cat("    {", paste(f(c(v, p)), collapse = ", "), "},  // ",
      f(ptukey(v[1], v[2], if (v[3] == 0) Inf else v[3])), "\n", sep = "")
}

section("studentized range quantile: p, nmeans, df (0 = infinite), q")
cat("// (the probability above inverted by uniroot to 1e-13; qtukey in the trailing comment)\n")
for (v in list(c(0.95, 3, 0), c(0.95, 2, 0), c(0.95, 3, 12), c(0.99, 5, 30), c(0.5, 4, 8),
               c(0.1, 3, 20), c(0.9, 10, 150))) {
  df <- if (v[3] == 0) Inf else v[3]
  prange <- function(x) if (v[3] == 0) prange_normal(x, v[2]) else
    chi_average(function(s) prange_normal(x * s, v[2]), v[3])
  q <- uniroot(function(x) prange(x) - v[1], c(0.01, 20), tol = 1e-13)$root
  cat("    {", paste(f(c(v, q)), collapse = ", "), "},  // ", f(qtukey(v[1], v[2], df)), "\n", sep = "")
}

# P(max T_i <= x) or P(max |T_i| <= x) given the common normal component, as
# a one-dimensional integral over it; T_i = sqrt(1 - l_i^2) Z_i + l_i Y.
dunnett_normal <- function(x, lambda, sides) {
  g <- function(y) sapply(y, function(yy) {
    s <- sqrt(1 - lambda^2)
    p <- if (sides == 1) pnorm((x - lambda * yy) / s) - pnorm((-x - lambda * yy) / s)
         else pnorm((x - lambda * yy) / s)
    dnorm(yy) * prod(p)
  })
  integrate(g, -Inf, Inf, rel.tol = tight)$value
}
dunnett <- function(x, df, lambda, sides)
  if (df == 0) dunnett_normal(x, lambda, sides) else
    chi_average(function(s) dunnett_normal(x * s, lambda, sides), df)
mvt_check <- function(x, df, lambda, sides) {
  R <- outer(lambda, lambda); diag(R) <- 1
  lo <- if (sides == 1) rep(-x, length(lambda)) else rep(-Inf, length(lambda))
  if (df == 0) pmvnorm(lo, rep(x, length(lambda)), corr = R, algorithm = Miwa(steps = 4096))[1]
  else pmvt(lo, rep(x, length(lambda)), df = df, corr = R,
            algorithm = GenzBretz(maxpts = 2e6, abseps = 1e-9))[1]
}

section("Dunnett: sides, q, df (0 = infinite), lambda1, lambda2, lambda3 (0 = absent), P")
cat("// (mvtnorm cross-check in the trailing comment)\n")
for (v in list(c(1, 2.212, 0, sqrt(.5), sqrt(.5), 0), c(0, 1.916, 0, sqrt(.5), sqrt(.5), 0),
               c(1, 2.5, 0, 0.3, 0.5, 0.7), c(0, -0.5, 0, 0.4, 0.6, 0.8),
               c(1, 2.6, 15, sqrt(.5), sqrt(.5), 0), c(0, 2.1, 15, sqrt(.5), sqrt(.5), 0),
               c(1, 2.4, 150, 0.3, 0.5, 0.7), c(0, -0.3, 30, 0.4, 0.6, 0.8),
               c(1, 3.2, 4, sqrt(.5), sqrt(.5), sqrt(.5)))) {
  l <- v[4:6][v[4:6] > 0]
  p <- dunnett(v[2], v[3], l, v[1])
  cat("    {", paste(f(c(v, p)), collapse = ", "), "},  // ", f(mvt_check(v[2], v[3], l, v[1])),
      "\n", sep = "")
}

section("Dunnett quantile: sides, p, df (0 = infinite), lambda1, lambda2, lambda3, q")
for (v in list(c(1, 0.95, 0, sqrt(.5), sqrt(.5), 0), c(0, 0.95, 0, sqrt(.5), sqrt(.5), 0),
               c(0, 0.1, 0, sqrt(.5), sqrt(.5), 0), c(1, 0.99, 20, 0.3, 0.5, 0.7),
               c(0, 0.9, 12, 0.4, 0.6, 0.8), c(0, 0.2, 40, sqrt(.5), sqrt(.5), 0))) {
  l <- v[4:6][v[4:6] > 0]
  q <- uniroot(function(x) dunnett(x, v[3], l, v[1]) - v[2], c(if (v[1] == 1) 0 else -6, 8),
               tol = 1e-12)$root
  row(v[1], v[2], v[3], v[4], v[5], v[6], q)
}

modulus <- function(x, df, m)
  if (df == 0) (2 * pnorm(x) - 1)^m else chi_average(function(s) (2 * pnorm(x * s) - 1)^m, df)

section("maximum modulus: q, df (0 = infinite), m, P")
cat("// (mvtnorm cross-check in the trailing comment)\n")
for (v in list(c(2.5, 0, 3), c(1, 0, 1), c(2.8, 10, 4), c(3, 200, 2), c(0.05, 5, 3),
               c(4, 3, 6))) {
  R <- diag(v[3])
  chk <- if (v[2] == 0) (2 * pnorm(v[1]) - 1)^v[3] else
    pmvt(rep(-v[1], v[3]), rep(v[1], v[3]), df = v[2], corr = R,
         algorithm = GenzBretz(maxpts = 2e6, abseps = 1e-9))[1]
  cat("    {", paste(f(c(v, modulus(v[1], v[2], v[3]))), collapse = ", "), "},  // ", f(chk),
      "\n", sep = "")
}

section("maximum modulus quantile: p, df (0 = infinite), m, q")
for (v in list(c(0.95, 0, 1), c(0.95, 0, 4), c(0.99, 10, 3), c(0.9, 150, 2), c(0.5, 6, 5)))
  row(v[1], v[2], v[3], uniroot(function(x) modulus(x, v[2], v[3]) - v[1], c(0, 20),
                               tol = 1e-12)$root)
