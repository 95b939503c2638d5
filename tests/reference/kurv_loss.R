# KURV fits with a loss of their own, minimised directly in R.
# 1. Huber's loss (k = 2) on the Misra1a curve with one observation moved
#    by +10: minimise sum rho(y - b1 (1 - exp(-b2 x))), rho(r) = r^2 for
#    |r| <= k, 2 k |r| - k^2 beyond.
# 2. Poisson maximum likelihood of mu = exp(a + b x): glm and the negative
#    log-likelihood sum(mu - y log mu) minimised by nlminb.
# Run: Rscript tests/reference/kurv_loss.R
p <- function(...) cat(sprintf("%s\n", paste(sprintf("%.15g", c(...)), collapse = " ")))
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
y[5] <- y[5] + 10
k <- 2
rho <- function(r) ifelse(abs(r) <= k, r^2, 2 * k * abs(r) - k^2)
obj <- function(b) sum(rho(y - b[1] * (1 - exp(-b[2] * x))))
o <- nlminb(c(240, 5e-4), obj, control = list(eval.max = 10000, iter.max = 10000, rel.tol = 1e-15, x.tol = 1e-15))
o <- optim(o$par, obj, method = "BFGS", control = list(reltol = 1e-16, maxit = 10000, parscale = c(1, 1e-6)))
# Polished by iteratively reweighted least squares (weights psi(r) / (2 r)),
# each weighted fit by nls: its fixed point is where sum psi(r) J = 0.
b <- o$par
for (it in 1:60) {
  r <- y - b[1] * (1 - exp(-b[2] * x))
  w <- ifelse(abs(r) <= k, 1, k / abs(r))
  f <- suppressWarnings(nls(y ~ b1 * (1 - exp(-b2 * x)), start = list(b1 = b[1], b2 = b[2]), weights = w,
           control = nls.control(tol = 1e-10, scaleOffset = 1, warnOnly = TRUE)))
  b <- unname(coef(f))
}
cat("huber: b1 b2 objective (BFGS, then IRLS)\n")
p(o$par, o$value)
p(b, obj(b))

yc <- c(2, 3, 6, 7, 8, 9, 10, 12, 15)
xc <- 1:9
g <- glm(yc ~ xc, family = poisson)
nll <- function(b) { mu <- exp(b[1] + b[2] * xc); sum(mu - yc * log(mu)) }
o2 <- nlminb(c(1, 0.1), nll, control = list(rel.tol = 1e-15, x.tol = 1e-15))
cat("poisson: a b negloglik (glm) and nlminb a b\n")
p(coef(g), nll(coef(g)))
p(o2$par)
