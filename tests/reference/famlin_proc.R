# Reference values of the FAMLIN procedure fits checked by
# tests/famlin/famlin_proc_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_proc.R > tests/famlin/famlin_proc_ref.h
# Conventions of the procedure: the log-likelihood leaves out the terms free
# of the means for the Poisson (lgamma(y+1)) and binomial (the binomial
# coefficient) distributions; the scale of the normal and inverse Gaussian
# distributions is the maximum-likelihood sigma, that of the gamma its shape
# nu; standard errors come from the observed information (in closed form, see emit),
# times the dispersion. The design is that of a CLASS variable g whose last level is
# aliased: intercept, x1, x2, g=1, g=2, g=3 (0).

source("tests/reference/famlin_data.R")
lt <- log(t)
yb <- as.numeric(y > 4)
yb[c(2, 9, 13, 20)] <- 1 - yb[c(2, 9, 13, 20)]   # no separation
N  <- length(y)
X  <- cbind(1, x1, x2, g == 1, g == 2)        # g = 3 aliased
XN <- cbind(x1, x2, g == 1, g == 2, g == 3)   # NOINT: every level

num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
ctl <- glm.control(epsilon = 1e-15, maxit = 200)
# glm stops on a relative change of the deviance, which pins the estimates
# only to about the square root of epsilon where the link is not canonical;
# further single iterations from the last estimates take them to the
# maximum of the likelihood to rounding.
glm <- function(...) {
  args <- list(...)
  fit <- do.call(stats::glm, args)
  args$control <- glm.control(epsilon = 1e-15, maxit = 1)
  for (k in 1:30) {
    args$start <- coef(fit)
    fit <- suppressWarnings(do.call(stats::glm, args))
  }
  fit
}

cat("// Reference fits of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_proc.R (R glm) on the data below.\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace famlin_proc_ref {\n\n")
cat("// x1 x2 g y n z w f t lt yb, one observation a line.\n")
cat("constexpr const char* kData =\n")
for (i in 1:N)
  cat(sprintf("    \"%s\\n\"\n", paste(trimws(formatC(c(x1[i], x2[i], g[i], y[i], n[i], z[i], w[i], f[i], t[i], lt[i], yb[i]),
                                                 digits = 17, format = "g")), collapse = " ")))
cat("    ;\n\n")
cat("struct Case {\n  const char* name;\n  const char* proc;    // PROC options\n  const char* stmts;   // statements before MODEL\n")
cat("  const char* model;   // the MODEL statement\n  std::vector<double> beta, se;  // rows of the estimates table, scale excluded\n")
cat("  double deviance, scaledDeviance, pearson, scaledPearson, logLik, scale, scaleSe;\n};\n\n")
cat("inline const std::vector<Case> kCases = {\n")

# dist: family-specific log-likelihood of the means mu at dispersion d
# (prior weights pw, frequencies ff).
loglik <- function(dist, mu, yy, d, pw, ff, nn = NULL) {
  switch(dist,
    normal = sum(ff * dnorm(yy, mu, sqrt(d / pw), log = TRUE)),
    poisson = sum(ff * pw * (yy * log(mu) - mu)) / d,
    binomial = sum(ff * pw * (yy * log(mu) + (nn - yy) * log(1 - mu))) / d,
    gamma = sum(ff * dgamma(yy, shape = pw / d, rate = pw / (d * mu), log = TRUE)),
    igauss = sum(ff * (-0.5 * log(2 * pi * d * yy^3 / pw) - pw * (yy - mu)^2 / (2 * d * mu^2 * yy))))
}

# Derivatives of the mean by the linear predictor (first, second) and the
# variance function with its derivative, by link and distribution.
mu_derivs <- function(link, eta, mu) {
  switch(link,
    identity = list(rep(1, length(eta)), rep(0, length(eta))),
    log = list(mu, mu),
    logit = list(mu * (1 - mu), mu * (1 - mu) * (1 - 2 * mu)),
    probit = list(dnorm(eta), -eta * dnorm(eta)),
    cloglog = list(exp(eta - exp(eta)), exp(eta - exp(eta)) * (1 - exp(eta))),
    sqrt = list(2 * eta, rep(2, length(eta))),
    inverse = list(-1 / eta^2, 2 / eta^3),
    "1/mu^2" = list(-0.5 * eta^-1.5, 0.75 * eta^-2.5))
}
var_derivs <- function(dist, mu) {
  switch(dist,
    normal = list(rep(1, length(mu)), rep(0, length(mu))),
    poisson = list(mu, rep(1, length(mu))),
    binomial = list(mu * (1 - mu), 1 - 2 * mu),
    gamma = list(mu^2, 2 * mu),
    igauss = list(mu^3, 3 * mu^2))
}

# One case. mode: "ml" scale estimated by maximum likelihood; "fixed" with
# dispersion disp; "dscale" or "pscale". Standard errors: the inverse of the
# observed information X' diag(w) X at unit dispersion, w = f pw (mu'^2 / V
# - (y - mu) (mu'' / V - mu'^2 V' / V^2)), times the dispersion; the scale's
# information is orthogonal to the regression parameters' at the estimates:
# 2 N / sigma^2 for sigma (normal, inverse Gaussian), sum f (pw^2
# trigamma(pw nu) - pw / nu) for the gamma shape nu.
emit <- function(name, proc, stmts, model, fit, dist, XX, aliased, mode, yy, pw = rep(1, N), ff = rep(1, N),
                 off = rep(0, N), nn = NULL, disp = 1, held = NULL) {
  b <- coef(fit)
  eta <- drop(XX %*% b) + off
  mu <- fit$family$linkinv(eta)
  dev <- sum(ff * pw * fit$family$dev.resids(yy, mu, rep(1, N)))
  pear <- sum(ff * pw * (yy - mu)^2 / fit$family$variance(mu))
  df <- sum(ff) - length(b)
  md <- mu_derivs(fit$family$link, eta, mu)
  vd <- var_derivs(dist, mu)
  wobs <- ff * pw * (md[[1]]^2 / vd[[1]] - (yy - mu) * (md[[2]] / vd[[1]] - md[[1]]^2 * vd[[2]] / vd[[1]]^2))
  unitCov <- solve(t(XX) %*% (XX * wobs))
  scale <- 1
  scaleSe <- 0
  if (mode == "ml") {
    if (dist == "gamma") {
      score <- function(nu) sum(ff * pw * (log(pw * nu * yy / mu) + 1 - yy / mu - digamma(pw * nu)))
      nu <- uniroot(score, c(1e-3, 1e4), tol = 1e-15)$root
      disp <- 1 / nu
      scale <- nu
      scaleSe <- 1 / sqrt(sum(ff * (pw^2 * trigamma(pw * nu) - pw / nu)))
    } else {
      disp <- dev / sum(ff)
      scale <- sqrt(disp)
      scaleSe <- scale / sqrt(2 * sum(ff))
    }
  } else {
    if (mode == "dscale") disp <- dev / df
    if (mode == "pscale") disp <- pear / df
    if (mode != "fixed" || disp != 1) scale <- if (dist == "gamma") 1 / disp else sqrt(disp)
  }
  se <- sqrt(diag(unitCov) * disp)
  ll <- loglik(dist, mu, yy, disp, pw, ff, nn)
  # NOINT: the held intercept's row first, its value without an error.
  rows_b <- held
  rows_se <- if (is.null(held)) numeric(0) else 0
  k <- 1
  for (a in aliased) {
    if (a) { rows_b <- c(rows_b, 0); rows_se <- c(rows_se, 0) }
    else { rows_b <- c(rows_b, b[k]); rows_se <- c(rows_se, se[k]); k <- k + 1 }
  }
  cat(sprintf("  {\"%s\", \"%s\", \"%s\", \"%s\",\n   {%s},\n   {%s},\n   %s, %s, %s, %s, %s, %s, %s},\n",
              name, proc, stmts, model, num(rows_b), num(rows_se), num(dev), num(dev / disp), num(pear),
              num(pear / disp), num(ll), num(scale), num(scaleSe)))
}

main <- c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE)
cls <- "class g;"

fit <- glm(y ~ X - 1, family = poisson, control = ctl)
emit("poisson", "", cls, "model y = x1 x2 g / dist=poisson;", fit, "poisson", X, main, "fixed", y)
emit("poisson_dscale", "", cls, "model y = x1 x2 g / dist=poisson dscale;", fit, "poisson", X, main, "dscale", y)
emit("poisson_pscale", "", cls, "model y = x1 x2 g / dist=poisson scale=pearson;", fit, "poisson", X, main, "pscale", y)
emit("poisson_scale2", "", cls, "model y = x1 x2 g / dist=poi scale=2;", fit, "poisson", X, main, "fixed", y, disp = 4)
fit <- glm(y ~ X - 1, family = poisson, offset = lt, weights = w * f, control = ctl)
emit("poisson_offset_weight_freq", "", "class g; weight w; freq f;", "model y = x1 x2 g / dist=poisson offset=lt;",
     fit, "poisson", X, main, "fixed", y, pw = w, ff = f, off = lt)
fit <- glm(y ~ XN - 1, family = poisson, control = ctl)
emit("poisson_noint", "", cls, "model y = x1 x2 g / dist=poisson noint;", fit, "poisson", XN, rep(FALSE, 5), "fixed", y,
     held = 0)
# NOINT with INTERCEPT=0.5: the intercept held at 0.5.
fit <- glm(y ~ XN - 1, family = poisson, offset = rep(0.5, N), control = ctl)
emit("poisson_noint_intercept", "", cls, "model y = x1 x2 g / dist=poisson noint intercept=0.5;", fit, "poisson", XN,
     rep(FALSE, 5), "fixed", y, off = rep(0.5, N), held = 0.5)
fit <- glm(y ~ X - 1, family = poisson(link = "sqrt"), control = ctl)
emit("poisson_power_half", "", cls, "model y = x1 x2 g / dist=poisson link=power(0.5);", fit, "poisson", X, main, "fixed", y)

for (lk in list(c("logit", ""), c("probit", " / link=probit"), c("cloglog", " / link=cll"))) {
  fit <- glm(cbind(y, n - y) ~ X - 1, family = binomial(link = lk[1]), control = ctl)
  emit(paste0("binomial_", lk[1]), "", cls, paste0("model y/n = x1 x2 g", lk[2], ";"), fit, "binomial", X, main,
       "fixed", y / n, pw = n, nn = rep(1, N))
}
fit <- glm(yb ~ X - 1, family = binomial, control = ctl)
emit("binomial_descending", "descending", cls, "model yb = x1 x2 g / dist=binomial;", fit, "binomial", X, main,
     "fixed", yb, nn = rep(1, N))

fit <- glm(z ~ X - 1, family = gaussian, weights = w, control = ctl)
emit("normal_weight", "", "class g; weight w;", "model z = x1 x2 g;", fit, "normal", X, main, "ml", z, pw = w)
emit("normal_dscale", "", "class g; weight w;", "model z = x1 x2 g / dscale;", fit, "normal", X, main, "dscale", z, pw = w)
fit <- glm(z ~ X - 1, family = gaussian(link = "log"), weights = f, control = ctl, start = c(0.5, 0.4, 0, 0, 0))
emit("normal_log_freq", "", "class g; freq f;", "model z = x1 x2 g / link=log;", fit, "normal", X, main, "ml", z, ff = f)

fit <- glm(z ~ X - 1, family = Gamma, control = ctl)
emit("gamma", "", cls, "model z = x1 x2 g / dist=gamma;", fit, "gamma", X, main, "ml", z)
emit("gamma_pscale", "", cls, "model z = x1 x2 g / dist=gamma pscale;", fit, "gamma", X, main, "pscale", z)
fit <- glm(z ~ X - 1, family = Gamma(link = "log"), control = ctl)
emit("gamma_log", "", cls, "model z = x1 x2 g / dist=gamma link=log;", fit, "gamma", X, main, "ml", z)
# The default link 1/mu^2 with the covariates has a start whose linear
# predictor is negative somewhere; the class means alone start inside.
XG <- cbind(1, g == 1, g == 2)
fit <- glm(z ~ XG - 1, family = inverse.gaussian, control = ctl)
emit("igauss", "", cls, "model z = g / dist=ig;", fit, "igauss", XG, c(FALSE, FALSE, FALSE, TRUE), "ml", z)
fit <- glm(z ~ X - 1, family = inverse.gaussian(link = "log"), control = ctl)
emit("igauss_log", "", cls, "model z = x1 x2 g / dist=igaussian link=log;", fit, "igauss", X, main, "ml", z)
cat("};\n\n")
# Three covariances of the Poisson fit (canonical link: R's vcov is the
# inverse observed information): (intercept, x1), (x1, g=2), (g=1, g=2).
v <- vcov(glm(y ~ X - 1, family = poisson, control = ctl))
cat(sprintf("constexpr double kPoissonCov[] = {%s};\n\n", num(c(v[1, 2], v[2, 5], v[4, 5]))))
# EXPECTED: the binomial probit fit's standard errors from the expected
# information (R's summary).
fit <- glm(cbind(y, n - y) ~ X - 1, family = binomial(link = "probit"), control = ctl)
cat(sprintf("constexpr double kProbitExpectedSe[] = {%s};\n", num(sqrt(diag(vcov(fit))))))
# EMPIRICAL: the sandwich of the Poisson fit with frequencies f, bread the
# information X' diag(f mu) X, meat sum f (y - mu)^2 x x'.
fit <- glm(y ~ X - 1, family = poisson, weights = f, control = ctl)
mu <- fitted(fit)
bread <- solve(t(X) %*% (X * f * mu))
meat <- t(X) %*% (X * f * (y - mu)^2)
cat(sprintf("constexpr double kPoissonRobustSe[] = {%s};\n\n", num(sqrt(diag(bread %*% meat %*% bread)))))
# The quasi-Poisson fit (Pearson dispersion) that the user programs
# reproduce: estimates and standard errors.
fit <- glm(y ~ X - 1, family = quasipoisson, control = ctl)
cat(sprintf("constexpr double kQuasiPoissonBeta[] = {%s};\n", num(coef(fit))))
cat(sprintf("constexpr double kQuasiPoissonSe[] = {%s};\n\n", num(sqrt(diag(vcov(fit))))))
cat("}  // namespace famlin_proc_ref\n")
