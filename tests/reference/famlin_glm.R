# Reference values of the generalized linear model fits checked by
# tests/famlin/glimcore_test.cc. Run: Rscript tests/reference/famlin_glm.R
# The output is pasted into tests/famlin/glimcore_ref.h.
# Log-likelihoods are those of the full densities, except the Poisson and
# binomial ones, which leave out the terms free of the means (lgamma(y+1)
# and the binomial coefficient). Standard errors come from the observed
# information (numDeriv Hessian of the log-likelihood), which equals the
# expected information for the canonical links.
suppressMessages(library(MASS))
suppressMessages(library(numDeriv))

source("tests/reference/famlin_data.R")
X  <- cbind(1, x1, x2, g == 1, g == 2)   # last level of g is the reference

num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")

# dist: 1 normal, 2 Poisson, 3 binomial, 4 gamma, 5 inverse Gaussian.
# scale: 0 default, 1 deviance, 2 Pearson.
emit <- function(name, dist, link, power, scale, fit, ll_fn, use_w, use_f, use_off, trials, scalev, disp) {
  b <- coef(fit)
  ww <- if (use_w) w else rep(1, 24)
  ff <- if (use_f) f else rep(1, 24)
  # Observed information of the regression parameters at unit dispersion.
  H <- -hessian(function(bb) ll_fn(bb, 1), b)
  se <- sqrt(diag(solve(H)) * disp)
  mu <- fitted(fit)
  dev <- deviance(fit)   # prior weights of the fit include the frequencies
  chi <- sum(residuals(fit, "pearson")^2)
  cat(sprintf("  {\"%s\", %d, %d, %s, %d, %d, %d, %d, %d,\n   {%s},\n   {%s},\n   %s, %s, %s, %s},\n",
              name, dist, link, formatC(power, digits = 17, format = "g"), scale, use_w, use_f, use_off, trials,
              num(b), num(se), num(dev), num(chi), num(ll_fn(b, disp)), num(scalev)))
}

eta_ <- function(bb, off) drop(X %*% bb) + off

# 1. Poisson, log link.
fit <- glm(y ~ X - 1, control = glm.control(epsilon = 1e-14, maxit = 100), family = poisson)
ll <- function(bb, d) { mu <- exp(eta_(bb, 0)); sum(y * log(mu) - mu) / d }
emit("poisson_log", 2, 2, 0, 0, fit, ll, 0, 0, 0, 0, 1, 1)

# 2. Poisson, log link, offset log(t), weights and frequencies.
fit <- glm(y ~ X - 1, control = glm.control(epsilon = 1e-14, maxit = 100), family = poisson, offset = log(t), weights = w * f)
ll <- function(bb, d) { mu <- exp(eta_(bb, log(t))); sum(f * w * (y * log(mu) - mu)) / d }
emit("poisson_log_offset_weight_freq", 2, 2, 0, 0, fit, ll, 1, 1, 1, 0, 1, 1)

# 3. Poisson with the deviance and the Pearson scale.
fit <- glm(y ~ X - 1, control = glm.control(epsilon = 1e-14, maxit = 100), family = poisson)
ll <- function(bb, d) { mu <- exp(eta_(bb, 0)); sum(y * log(mu) - mu) / d }
dd <- deviance(fit) / df.residual(fit)
emit("poisson_dscale", 2, 2, 0, 1, fit, ll, 0, 0, 0, 0, sqrt(dd), dd)
pp <- sum(residuals(fit, "pearson")^2) / df.residual(fit)
emit("poisson_pscale", 2, 2, 0, 2, fit, ll, 0, 0, 0, 0, sqrt(pp), pp)

# 4. Binomial events/trials with the logit, probit and cloglog links.
for (lk in list(list("logit", 3), list("probit", 4), list("cloglog", 5))) {
  fit <- glm(cbind(y, n - y) ~ X - 1, control = glm.control(epsilon = 1e-14, maxit = 100), family = binomial(link = lk[[1]]))
  inv <- binomial(link = lk[[1]])$linkinv
  ll <- function(bb, d) { mu <- inv(eta_(bb, 0)); sum(y * log(mu) + (n - y) * log(1 - mu)) / d }
  emit(paste0("binomial_", lk[[1]]), 3, lk[[2]], 0, 0, fit, ll, 0, 0, 0, 1, 1, 1)
}

# 5. Normal, identity link, weights; scale by maximum likelihood.
fit <- glm(z ~ X - 1, family = gaussian, weights = w)
s2 <- sum(w * residuals(fit, "response")^2) / 24
ll <- function(bb, d) { mu <- eta_(bb, 0); sum(dnorm(z, mu, sqrt(d / w), log = TRUE)) }
llh <- function(bb, d) { mu <- eta_(bb, 0); -sum(w * (z - mu)^2) / 2 / d }
b <- coef(fit)
H <- -hessian(function(bb) llh(bb, 1), b)
cat(sprintf("  {\"normal_identity_weight\", 1, 1, 0, 0, 1, 0, 0, 0,\n   {%s},\n   {%s},\n   %s, %s, %s, %s},\n",
            num(b), num(sqrt(diag(solve(H)) * s2)), num(deviance(fit)), num(sum(residuals(fit, "pearson")^2)),
            num(ll(b, s2)), num(sqrt(s2))))

# 6. Normal, log link, frequencies.
fit <- glm(z ~ X - 1, control = glm.control(epsilon = 1e-14, maxit = 100), family = gaussian(link = "log"), weights = f, start = c(0.5, 0.4, 0, 0, 0))
s2 <- sum(f * residuals(fit, "response")^2) / sum(f)
llh <- function(bb, d) { mu <- exp(eta_(bb, 0)); -sum(f * (z - mu)^2) / 2 / d }
b <- coef(fit)
H <- -hessian(function(bb) llh(bb, 1), b)
ll <- function(bb, d) { mu <- exp(eta_(bb, 0)); sum(f * dnorm(z, mu, sqrt(d), log = TRUE)) }
cat(sprintf("  {\"normal_log_freq\", 1, 2, 0, 0, 0, 1, 0, 0,\n   {%s},\n   {%s},\n   %s, %s, %s, %s},\n",
            num(b), num(sqrt(diag(solve(H)) * s2)), num(deviance(fit)), num(deviance(fit)),
            num(ll(b, s2)), num(sqrt(s2))))

# 7. Gamma, log link, maximum-likelihood shape.
fit <- glm(z ~ X - 1, control = glm.control(epsilon = 1e-14, maxit = 100), family = Gamma(link = "log"))
mu0 <- fitted(fit)
nu <- uniroot(function(a) sum(log(a) + log(z / mu0) + 1 - z / mu0 - digamma(a)), c(1, 1e4), tol = 1e-15)$root
ll <- function(bb, d) { mu <- exp(eta_(bb, 0)); sum(dgamma(z, shape = 1 / d, rate = 1 / (d * mu), log = TRUE)) }
llh <- function(bb, d) { mu <- exp(eta_(bb, 0)); sum(-z / mu - log(mu)) / d }
b <- coef(fit)
H <- -hessian(function(bb) llh(bb, 1), b)
cat(sprintf("  {\"gamma_log\", 4, 2, 0, 0, 0, 0, 0, 0,\n   {%s},\n   {%s},\n   %s, %s, %s, %s},\n",
            num(b), num(sqrt(diag(solve(H)) / nu)), num(deviance(fit)), num(sum(residuals(fit, "pearson")^2)),
            num(ll(b, 1 / nu)), num(nu)))

# 8. Inverse Gaussian, log link, maximum-likelihood scale.
fit <- glm(z ~ X - 1, family = inverse.gaussian(link = "log"), control = glm.control(epsilon = 1e-14, maxit = 100))
s2 <- deviance(fit) / 24
b <- coef(fit)
ll <- function(bb, d) { mu <- exp(eta_(bb, 0)); sum(-0.5 * log(2 * pi * d * z^3) - (z - mu)^2 / (2 * d * mu^2 * z)) }
H <- -hessian(function(bb) ll(bb, 1), b)
cat(sprintf("  {\"invgauss_log\", 5, 2, 0, 0, 0, 0, 0, 0,\n   {%s},\n   {%s},\n   %s, %s, %s, %s},\n",
            num(b), num(sqrt(diag(solve(H)) * s2)), num(deviance(fit)), num(sum(residuals(fit, "pearson")^2)),
            num(ll(b, s2)), num(sqrt(s2))))
