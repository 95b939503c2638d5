# Reference values of the analyses of a covariate in tiny or huge units or
# far from 0, checked by tests/famlin/famlin_proc_e2e_test.cc: on the data
# of tests/reference/famlin_units.R, the likelihood-ratio statistic of x
# (Type 3, CONTRAST) and the estimate of its slope (ESTIMATE) with x itself.
# x * 1e-8 gives the same statistics and the slope times 1e8; x + 1e8 (or
# 1e9) the same statistics and slope. Poisson by glm (epsilon 1e-14); the
# negative binomial, whose dispersion with x lies on its boundary 0 (these
# counts are no more dispersed than Poisson counts: the Poisson fit), and
# without x inside it (glm.nb); the cumulative logit by MASS::polr. Also
# the likelihood-ratio limits of the negative binomial with x, and weighted
# fits (lm, glm), the same with the weights in tiny units.
# Run:
#   Rscript tests/reference/famlin_units_analyses.R > tests/famlin/famlin_units_analyses_ref.h
suppressMessages(library(MASS))
d <- data.frame(
  x = c(0.12, 0.35, 0.41, 0.58, 0.66, 0.79, 0.93, 1.05, 1.18, 1.24, 1.37, 1.52, 1.61, 1.75, 1.88, 1.97),
  yp = c(1, 0, 2, 1, 3, 2, 2, 4, 3, 5, 4, 6, 5, 8, 6, 9),
  yo = c(1, 1, 2, 1, 1, 2, 3, 1, 2, 2, 3, 2, 3, 3, 2, 3))
num <- function(v) formatC(v, digits = 17, format = "g")
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
full <- glm(yp ~ x, poisson, d, control = ctl)
null <- glm(yp ~ 1, poisson, d, control = ctl)
lrPoisson <- deviance(null) - deviance(full)
# The negative binomial without x: its dispersion 1/theta inside.
nb0 <- glm.nb(yp ~ 1, d, control = glm.control(epsilon = 1e-14, maxit = 200))
stopifnot(nb0$theta < 1e3)
llnb0 <- sum(dnbinom(d$yp, size = nb0$theta, mu = fitted(nb0), log = TRUE))
llp <- sum(dpois(d$yp, fitted(full), log = TRUE))
lrNegbin <- 2 * (llp - llnb0)
o1 <- polr(factor(yo) ~ x, d, control = list(reltol = 1e-14))
o0 <- polr(factor(yo) ~ 1, d, control = list(reltol = 1e-14))
lrCum <- deviance(o0) - deviance(o1)
cat("// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_units_analyses.R (glm, glm.nb, polr) on the data of\n")
cat("// tests/reference/famlin_units.R.\n#pragma once\n\nnamespace famlin_units_analyses_ref {\n\n")
cat("// Likelihood-ratio statistics of x (one degree of freedom).\n")
cat(sprintf("constexpr double kLrPoisson = %s;\n", num(lrPoisson)))
cat(sprintf("constexpr double kLrNegbin = %s;\n", num(lrNegbin)))
cat(sprintf("constexpr double kLrCumLogit = %s;\n", num(lrCum)))
cat("// The Poisson slope of x and its standard error.\n")
cat(sprintf("constexpr double kSlope = %s, kSlopeSe = %s;\n", num(coef(full)[2]), num(sqrt(vcov(full)[2, 2]))))
# The negative binomial with x is the Poisson fit: its log-likelihood
# (without the terms lgamma(y + 1), as the procedure's) and its
# likelihood-ratio limits, the Poisson profile written out (the other
# parameter refitted with the profiled one in the offset); at each limit
# the dispersion's score at 0, sum (y - mu)^2 - y, is negative, so the
# profile over k >= 0 stays at k = 0 there. The dispersion's upper limit:
# the profile over k, the regression parameters refitted at each k.
llp0 <- sum(d$yp * log(fitted(full)) - fitted(full))
X <- cbind(1, d$x)
q <- qchisq(0.95, 1)
prof <- function(j, b) {
  f <- glm.fit(X[, -j, drop = FALSE], d$yp, family = poisson(), offset = b * X[, j], control = ctl)
  mu <- f$fitted.values
  list(ll = sum(dpois(d$yp, mu, log = TRUE)), score = sum((d$yp - mu)^2 - d$yp))
}
limits <- sapply(1:2, function(j) {
  se <- sqrt(vcov(full)[j, j]); b <- coef(full)[j]
  g <- function(v) 2 * (llp - prof(j, v)$ll) - q
  r <- c(uniroot(g, c(b - 4 * se, b), tol = 1e-14)$root, uniroot(g, c(b, b + 4 * se), tol = 1e-14)$root)
  stopifnot(prof(j, r[1])$score < 0, prof(j, r[2])$score < 0)
  r
})
pk <- function(k) {
  f <- glm(yp ~ x, negative.binomial(1 / k), d, control = ctl)
  sum(dnbinom(d$yp, size = 1 / k, mu = fitted(f), log = TRUE))
}
kUpper <- exp(uniroot(function(u) 2 * (llp - pk(exp(u))) - q, c(-10, 5), tol = 1e-14)$root)
cat("// The negative binomial with x (the Poisson fit): its log-likelihood, the\n")
cat("// likelihood-ratio limits of the intercept and x, and the dispersion's upper one.\n")
cat(sprintf("constexpr double kLogLikBoundary = %s;\n", num(llp0)))
cat(sprintf("constexpr double kLimits[2][2] = {{%s, %s}, {%s, %s}};\n", num(limits[1, 1]), num(limits[2, 1]),
            num(limits[1, 2]), num(limits[2, 2])))
cat(sprintf("constexpr double kDispersionUpper = %s;\n", num(kUpper)))
# The normal model of yg on x weighted by w = 1, 2, 3, 1, 2, 3, ...: its
# estimates (the same with the weights times 1e-12).
d$yg <- c(2.1, 2.9, 2.4, 3.8, 3.1, 4.6, 4.0, 5.3, 4.4, 6.8, 5.2, 7.9, 6.1, 9.4, 7.7, 10.6)
d$w <- 1 + seq_len(nrow(d)) %% 3
lw <- lm(yg ~ x, d, weights = w)
cat("// The weighted normal model of yg on x (w = 1 + (observation number mod 3)).\n")
cat(sprintf("constexpr double kWeighted[] = {%s, %s};\n", num(coef(lw)[1]), num(coef(lw)[2])))
# The same weights in the gamma model of yg (reciprocal link) and in the
# Poisson model of yp with the dispersion deviance / df (DSCALE).
gw <- glm(yg ~ x, Gamma, d, weights = w, control = ctl)
pw <- glm(yp ~ x, poisson, d, weights = w, control = ctl)
cat("// The gamma estimates, and the Poisson standard errors under DSCALE, with these weights.\n")
cat(sprintf("constexpr double kWeightedGamma[] = {%s, %s};\n", num(coef(gw)[1]), num(coef(gw)[2])))
se <- sqrt(diag(vcov(pw)) * deviance(pw) / df.residual(pw))
cat(sprintf("constexpr double kWeightedDscaleSe[] = {%s, %s};\n", num(se[1]), num(se[2])))
cat("\n}  // namespace famlin_units_analyses_ref\n")
