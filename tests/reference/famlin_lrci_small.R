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
# the profile of the scale is the log-likelihood at the fitted means.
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

x8 <- 1:8; y8 <- c(2.1, 2.9, 4.4, 4.1, 6.2, 5.8, 7.9, 8.3)
x5 <- 1:5; y5 <- y8[1:5]
cases <- list(
  list("normal_8", "d8", "model y = x / dist=normal lrci ciconv=1e-10;", x8, y8, "normal", "identity", TRUE),
  list("igaussian_8", "d8", "model y = x / dist=igaussian lrci ciconv=1e-10;", x8, y8, "ig", "1/mu^2", FALSE),
  list("normal_5", "d5", "model y = x / dist=normal lrci ciconv=1e-10;", x5, y5, "normal", "identity", TRUE),
  list("gamma_5", "d5", "model y = x / dist=gamma lrci ciconv=1e-10;", x5, y5, "gamma", "inverse", TRUE),
  list("gamma_mean_5", "d5", "model y = / dist=gamma lrci ciconv=1e-10;", NULL, y5, "gamma", "inverse", TRUE))

cat("// Printed by tests/reference/famlin_lrci_small.R; do not edit.\n#pragma once\n\n#include <vector>\n\n")
cat("namespace famlin_lrci_small_ref {\n\n")
cat(sprintf("// x = 1..8 and y; the data set d5 holds the first five observations.\ninline const char kData[] = \"%s\";\n\n",
            paste(sprintf("%g %g", x8, y8), collapse = "\\n")))
cat("// The limits of the searched parameters in the estimates table's order\n")
cat("// (empty: the coefficients are not compared), the scale last.\n")
cat("struct Case {\n  const char* name;\n  const char* data;\n  const char* model;\n  std::vector<double> lower, upper;\n};\n\n")
cat("inline const Case kCases[] = {\n")
for (cs in cases) {
  l <- limits(cs[[4]], cs[[5]], cs[[6]], cs[[7]], cs[[8]])
  cat(sprintf("    {\"%s\", \"%s\", \"%s\",\n     {%s},\n     {%s}},\n", cs[[1]], cs[[2]], cs[[3]], num(l$lower), num(l$upper)))
}
cat("};\n\n}  // namespace famlin_lrci_small_ref\n")
