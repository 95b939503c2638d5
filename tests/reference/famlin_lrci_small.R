# Reference profile-likelihood (LRCI) limits of FAMLIN fits with a scale
# estimated by maximum likelihood on small samples, where a limit lies
# where the profile is not convex in the parameters searched (the normal's
# upper limit of sigma lies beyond sqrt(3) times its estimate below about
# nine observations). Checked by tests/famlin/famlin_anal_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_lrci_small.R > tests/famlin/famlin_lrci_small_ref.h
# Each limit is a root (uniroot) of 2 (max log L - profile log L) - q,
# q = qchisq(0.95, 1). The profile of a coefficient refits the other one by
# IRLS (glm.fit with the coefficient's term as offset) and the scale by
# optimize; the means of these families do not depend on the scale, so
# the profile of the scale is the log-likelihood at the fitted means. The
# negative binomial's profile of k refits the coefficients at each k; that
# of a coefficient refits k too (glm.nb with the term as offset). Where the
# profile of k stays above the cut-off down to the Poisson fit (k = 0), the
# lower limit is that bound.
suppressMessages(library(MASS))
ctl <- glm.control(epsilon = 1e-15, maxit = 200)
q <- qchisq(0.95, 1)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")

# The log-likelihood at means mu and scale s: sigma (normal, inverse
# Gaussian) or the shape (gamma).
loglik <- function(fam, y, mu, s)
  switch(fam,
         normal = sum(dnorm(y, mu, s, log = TRUE)),
         gamma = sum(dgamma(y, shape = s, rate = s / mu, log = TRUE)),
         ig = sum(-0.5 * log(2 * pi * s^2 * y^3) - (y - mu)^2 / (2 * s^2 * mu^2 * y)))

limits <- function(x, y, fam, link, coefs = TRUE) {
  famobj <- switch(fam, normal = gaussian(link), gamma = Gamma(link), ig = inverse.gaussian(link))
  rng <- switch(fam, gamma = c(1e-3, 1e5), c(1e-6, 1e3))
  smax <- function(mu) optimize(function(s) loglik(fam, y, mu, s), rng, maximum = TRUE, tol = 1e-14)$objective
  X <- if (is.null(x)) matrix(1, length(y), 1) else cbind(1, x)
  full <- glm.fit(X, y, family = famobj, control = ctl)
  mu <- full$fitted.values
  shat <- optimize(function(s) loglik(fam, y, mu, s), rng, maximum = TRUE, tol = 1e-15)$maximum
  lmax <- loglik(fam, y, mu, shat)
  lo <- c(); up <- c()
  if (coefs) {
    se <- sqrt(diag(summary.glm(structure(full, class = c("glm", "lm")))$cov.unscaled) *
               if (fam == "normal") sum((y - mu)^2) / length(y) else 1 / shat)
    for (j in seq_len(ncol(X))) {
      bj <- full$coefficients[j]
      pl <- function(b) {
        if (ncol(X) == 1) return(smax(famobj$linkinv(rep(b, length(y)))))
        f <- glm.fit(X[, -j, drop = FALSE], y, family = famobj, offset = b * X[, j], control = ctl, mustart = mu)
        smax(f$fitted.values)
      }
      fr <- function(b) 2 * (lmax - pl(b)) - q
      lo <- c(lo, uniroot(fr, c(bj - 3 * se[j], bj), tol = 1e-14)$root)
      up <- c(up, uniroot(fr, c(bj, bj + 3 * se[j]), tol = 1e-14)$root)
    }
  }
  fr <- function(s) 2 * (lmax - loglik(fam, y, mu, s)) - q
  c(list(lower = c(lo, uniroot(fr, c(shat / 50, shat), tol = 1e-14)$root),
         upper = c(up, uniroot(fr, c(shat, shat * 50), tol = 1e-14)$root)))
}

negbin <- function(x, y) {
  nbctl <- glm.control(epsilon = 1e-14, maxit = 200)
  f <- glm.nb(y ~ x, control = nbctl)
  lmax <- f$twologlik / 2
  X <- cbind(1, x)
  lo <- c(); up <- c()
  for (j in 1:2) {
    pl <- function(b) {
      o <- b * X[, j]
      glm.nb(y ~ X[, -j] - 1 + offset(o), control = nbctl)$twologlik / 2
    }
    fr <- function(b) 2 * (lmax - pl(b)) - q
    bj <- coef(f)[j]; se <- sqrt(diag(vcov(f)))[j]
    lo <- c(lo, uniroot(fr, c(bj - 3 * se, bj), tol = 1e-14)$root)
    up <- c(up, uniroot(fr, c(bj, bj + 3 * se), tol = 1e-14)$root)
  }
  plk <- function(k) {
    g <- glm(y ~ x, family = negative.binomial(1 / k), control = nbctl)
    sum(dnbinom(y, size = 1 / k, mu = fitted(g), log = TRUE))
  }
  lpois <- logLik(glm(y ~ x, family = poisson(), control = nbctl))
  stopifnot(2 * (lmax - lpois) < q)
  fr <- function(k) 2 * (lmax - plk(k)) - q
  list(lower = c(lo, 0), upper = c(up, uniroot(fr, c(1 / f$theta, 20 / f$theta), tol = 1e-14)$root))
}

x8 <- 1:8; y8 <- c(2.1, 2.9, 4.4, 4.1, 6.2, 5.8, 7.9, 8.3); c8 <- c(0, 3, 1, 8, 2, 9, 4, 12)
x5 <- 1:5; y5 <- y8[1:5]
cases <- list(
  list("normal_8", "d8", "model y = x / dist=normal lrci ciconv=1e-10;", x8, y8, "normal", "identity", TRUE),
  list("igaussian_8", "d8", "model y = x / dist=igaussian lrci ciconv=1e-10;", x8, y8, "ig", "1/mu^2", FALSE),
  list("normal_5", "d5", "model y = x / dist=normal lrci ciconv=1e-10;", x5, y5, "normal", "identity", TRUE),
  list("gamma_5", "d5", "model y = x / dist=gamma lrci ciconv=1e-10;", x5, y5, "gamma", "inverse", TRUE),
  list("gamma_mean_5", "d5", "model y = / dist=gamma lrci ciconv=1e-10;", NULL, y5, "gamma", "inverse", TRUE),
  list("negbin_8", "d8", "model c = x / dist=negbin lrci ciconv=1e-10;", x8, c8, "negbin"))

cat("// Printed by tests/reference/famlin_lrci_small.R; do not edit.\n#pragma once\n\n#include <vector>\n\n")
cat("namespace famlin_lrci_small_ref {\n\n")
cat(sprintf("// x = 1..8, y and the counts c; the data set d5 holds the first five\n// observations.\ninline const char kData[] = \"%s\";\n\n",
            paste(sprintf("%g %g %g", x8, y8, c8), collapse = "\\n")))
cat("// The limits of the searched parameters in the estimates table's order\n")
cat("// (empty: the coefficients are not compared), the scale last.\n")
cat("struct Case {\n  const char* name;\n  const char* data;\n  const char* model;\n  std::vector<double> lower, upper;\n};\n\n")
cat("inline const Case kCases[] = {\n")
for (cs in cases) {
  l <- if (cs[[6]] == "negbin") negbin(cs[[4]], cs[[5]]) else limits(cs[[4]], cs[[5]], cs[[6]], cs[[7]], cs[[8]])
  cat(sprintf("    {\"%s\", \"%s\", \"%s\",\n     {%s},\n     {%s}},\n", cs[[1]], cs[[2]], cs[[3]], num(l$lower), num(l$upper)))
}
cat("};\n\n}  // namespace famlin_lrci_small_ref\n")
