# Fits whose covariate is in tiny (1e-8) or huge (1e8) units: the same
# models on x, x * 1e-8 and x * 1e8 (slopes and their errors scale by the
# inverse factor). Normal, Poisson, gamma with a log link, a binomial logit
# by glm (epsilon 1e-14; the canonical links' expected and observed
# information agree; the gamma's log link with its shape by maximum
# likelihood and numDeriv's Hessian); the cumulative logit by ordinal::clm;
# GEE with an independent working correlation by geepack. The Poisson fit
# is also the limit of the negative binomial of these counts, which are no
# more dispersed than Poisson counts (glm.nb runs its theta to its
# iteration limit: the dispersion's estimate is 0).
# The Poisson and logit fits are also those of the cases fitted with
# uncentred, unscaled columns (NOCENTER): the model is the same.
library(numDeriv)
d <- data.frame(
  x = c(0.12, 0.35, 0.41, 0.58, 0.66, 0.79, 0.93, 1.05, 1.18, 1.24, 1.37, 1.52, 1.61, 1.75, 1.88, 1.97),
  yp = c(1, 0, 2, 1, 3, 2, 2, 4, 3, 5, 4, 6, 5, 8, 6, 9),
  yg = c(2.1, 2.9, 2.4, 3.8, 3.1, 4.6, 4.0, 5.3, 4.4, 6.8, 5.2, 7.9, 6.1, 9.4, 7.7, 10.6),
  yb = c(0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1),
  yo = c(1, 1, 2, 1, 1, 2, 3, 1, 2, 2, 3, 2, 3, 3, 2, 3))
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
out <- function(name, est, se) cat(sprintf("%s: est %.15g %.15g se %.15g %.15g\n", name, est[1], est[2], se[1], se[2]))
m <- glm(yg ~ x, gaussian, d)
out("normal", coef(m), sqrt(diag(vcov(m))) * sqrt(14 / 16))   # ML scale: deviance / n
m <- glm(yp ~ x, poisson, d, control = ctl); out("poisson", coef(m), sqrt(diag(vcov(m))))
m <- glm(yb ~ x, binomial, d, control = ctl); out("logit", coef(m), sqrt(diag(vcov(m))))
m <- glm(yg ~ x, Gamma(link = "log"), d, control = ctl)
# the shape by maximum likelihood and the observed information at it
mu <- fitted(m); dev <- deviance(m)
nu <- uniroot(function(v) 2 * 16 * (log(v) - digamma(v)) - dev, c(1e-3, 1e6), tol = 1e-14)$root
ll <- function(b) { mu <- exp(b[1] + b[2] * d$x); sum(dgamma(d$yg, shape = nu, rate = nu / mu, log = TRUE)) }
H <- hessian(ll, coef(m)); out("gamma", coef(m), sqrt(diag(solve(-H))))
library(ordinal)
m <- clm(factor(yo) ~ x, data = d, control = clm.control(gradTol = 1e-12))
# our cumulative logit: logit P(Y <= k) = a_k + b x (the sign of clm's slope turned)
cat(sprintf("cumlogit: a %.15g %.15g b %.15g se %.15g\n", coef(m)[1], coef(m)[2], -coef(m)[3], sqrt(vcov(m)[3, 3])))
# GEE with an independent working correlation on clusters of four
# consecutive records: the glm estimates with geepack's robust errors.
library(geepack)
d$id <- rep(1:4, each = 4)
m <- geeglm(yp ~ x, id = id, family = poisson, data = d, corstr = "independence")
out("gee", coef(m), sqrt(diag(m$geese$vbeta)))
