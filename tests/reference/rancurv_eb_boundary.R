# References for RANDOM OUT= and PREDICT OUT= where the random effects'
# covariance G is zero, tiny or singular. Run from the repository root:
#   Rscript tests/reference/rancurv_eb_boundary.R
# Writes tests/rancurv/data/tiny_var.csv and sing_slope.csv (the data of
# two cases) and tests/rancurv/data/rancurv_ebbound_ref.csv
# (case,quantity,value); last, a mode that the search reaches only after
# many Newton steps.
#
# Every case is a model whose empirical Bayes mode u(theta) is written out
# here: the mode of the subject's log likelihood plus the normal log
# density of u (for a normal response in closed form, the posterior mean
# G Z' V^-1 (y - X b), V = Z G Z' + s2 I, for which the first-order method's
# linearization is exact). The output rows are
#   RANDOM OUT=: u_j, standard error sqrt(P_jj + d_j' C d_j),
#   PREDICT OUT=: f(theta, u), standard error sqrt(g' S g),
# P the posterior covariance of u (G - G Z'V^-1 Z G; 1 / (1/G + H) for one
# effect, H the negative second derivative of the log likelihood by u), d_j
# the derivatives of u_j by the parameters (numDeriv's jacobian of the
# mode, where the mode is a smooth function of theta also through G = 0),
# C the covariance of the estimates (the inverse of numDeriv's Hessian of
# the marginal negative log likelihood written out here, or the closed
# forms of the fixed-effects models; a parameter held at a bound has a zero
# row), g the derivatives of f by (theta, u) and S the joint covariance
# [C, C D; D'C, P + D'C D].
suppressMessages(library(numDeriv))
dd <- "tests/rancurv/data"
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
# Output rows of one case: subjects in data order, q effects each; C over
# the parameters; mode(p, s) gives the modes of subject s (q values) at p,
# post(s) their posterior covariance (q x q) at th; f(pu, r) the PREDICT
# expression of record r at pu = c(theta, u).
emit <- function(case, d, th, C, q, mode, post, f, free = seq_along(th)) {
  for (s in unique(d$s)) {
    u <- mode(th, s); P <- post(s)
    D <- matrix(0, length(th), q)
    D[free, ] <- t(numDeriv::jacobian(function(z) { p <- th; p[free] <- z; mode(p, s) }, th[free],
                                      method.args = list(zero.tol = 1e-12)))
    S <- rbind(cbind(C, C %*% D), cbind(t(D) %*% C, P + t(D) %*% C %*% D))
    for (j in 1:q) {
      add(case, sprintf("re%d_%d_u", s, j), u[j]); add(case, sprintf("re%d_%d_se", s, j), sqrt(S[length(th) + j, length(th) + j]))
    }
    for (r in which(d$s == s)) {
      g <- numDeriv::grad(function(pu) f(pu, r), c(th, u))
      add(case, sprintf("pred%d_pred", r), f(c(th, u), r)); add(case, sprintf("pred%d_se", r), sqrt(sum(g * (S %*% g))))
    }
  }
}

# ---- A random intercept's variance at its bound 0 or 1e-8 -----------------
# tests/rancurv/data/bound0.csv (tests/reference/rancurv_bound0.R): every
# subject's errors a permutation of the same five numbers, so that the
# maximum likelihood puts the variance at its bound; the fit there is the
# fixed-effects model (the linear model for a normal response, the t
# regression with 4 degrees of freedom for a t response), whose estimates
# and covariance stand for the fit at 1e-8 too (they move by about 1e-8).
# PREDICT mu = b0 + b1 x + u.
b0d <- read.csv(file.path(dd, "bound0.csv"))
n <- nrow(b0d)
lmf <- lm(y ~ x, data = b0d)
thn <- c(coef(lmf), sum(resid(lmf)^2) / n)
Cn <- matrix(0, 4, 4)
Cn[1:2, 1:2] <- vcov(lmf) * (n - 2) / n; Cn[3, 3] <- thn[3]^2 * 2 / n
nll_t <- function(th) {
  if (th[3] <= 0) return(Inf)
  -sum(dt((b0d$y - th[1] - th[2] * b0d$x) / sqrt(th[3]), 4, log = TRUE) - 0.5 * log(th[3]))
}
o <- optim(thn, nll_t, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
o <- optim(o$par, nll_t, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
tht <- o$par
Ct <- matrix(0, 4, 4); Ct[1:3, 1:3] <- solve(numDeriv::hessian(nll_t, tht))
pred_lin <- function(pu, r) pu[1] + pu[2] * b0d$x[r] + pu[5]
for (tau in c(0, 1e-8)) {
  tag <- if (tau == 0) "z" else "e8"
  # Normal: u = tau sum(e) / (s2 + m tau), P = tau s2 / (s2 + m tau).
  mode_n <- function(p, s) { x <- b0d[b0d$s == s, ]; p[4] * sum(x$y - p[1] - p[2] * x$x) / (p[3] + nrow(x) * p[4]) }
  post_n <- function(s) { m <- sum(b0d$s == s); matrix(tau * thn[3] / (thn[3] + m * tau)) }
  emit(paste0("b0n_", tag), b0d, c(thn, tau), Cn, 1, mode_n, post_n, pred_lin, free = 1:3)
  # t with 4 degrees of freedom and scale s2: the mode by Newton's method.
  tmode <- function(p, s) {
    x <- b0d[b0d$s == s, ]; u <- 0; H <- 0
    if (p[4] == 0) return(list(u = 0, H = 0))
    for (k in 1:100) {
      r <- x$y - p[1] - p[2] * x$x - u; a <- 4 * p[3]
      gr <- sum(5 * r / (a + r^2)) - u / p[4]; H <- -sum(5 * (r^2 - a) / (a + r^2)^2)
      u <- u + gr / (H + 1 / p[4])
    }
    r <- x$y - p[1] - p[2] * x$x - u; a <- 4 * p[3]
    list(u = u, H = -sum(5 * (r^2 - a) / (a + r^2)^2))
  }
  post_t <- function(s) { if (tau == 0) return(matrix(0)); matrix(1 / (1 / tau + tmode(c(tht, tau), s)$H)) }
  emit(paste0("b0t_", tag), b0d, c(tht, tau), Ct, 1, function(p, s) tmode(p, s)$u, post_t, pred_lin, free = 1:3)
}

# ---- A random intercept's variance at its bound 0, Poisson ----------------
# The counts of tests/reference/rancurv_zero_g.R: the fit is the Poisson
# model of one mean 2.5, whose estimate's variance is 1 / (n 2.5); the mode
# is the mean 0, its posterior variance 0, and so is its derivative by
# b0 (the variance's derivative has a zero row of C). PREDICT mu =
# exp(b0 + u): 2.5 with the standard error 2.5 sqrt(1 / 20).
for (s in 1:4) { add("zpois", sprintf("re%d_1_u", s), 0); add("zpois", sprintf("re%d_1_se", s), 0) }
for (r in 1:8) { add("zpois", sprintf("pred%d_pred", r), 2.5); add("zpois", sprintf("pred%d_se", r), 2.5 * sqrt(1 / 20)) }

# ---- A tiny variance inside its range, and a zero one without a bound -----
# Four subjects of two normal records with known variance 1 whose means
# are 1 +- a, a^2 = 0.5 + 1e-6: the maximum likelihood of the random
# intercept's variance is mean((ybar - b0)^2) - 1/2 = 1e-6 (no bound
# needed), a step of 1e-5 below it makes G negative. The marginal
# likelihood (V = t 1 1' + I) is smooth through t = 0, and so is the mode
# u = t sum(y - b0) / (1 + m t), P = t / (1 + m t). At t = 0 itself (TECH=NONE,
# no bound) the mode is 0 with P = 0, and its derivative by t is
# sum(y - b0), which enters through the covariance of (b0, t).
a <- sqrt(0.5 + 1e-6); mm <- c(a, -a, a, -a) + 1
tv <- data.frame(s = rep(1:4, each = 2), y = as.vector(rbind(mm + 0.3, mm - 0.3)))
write.csv(data.frame(s = tv$s, y = sprintf("%.17g", tv$y)), file.path(dd, "tiny_var.csv"), row.names = FALSE, quote = FALSE)
tv <- read.csv(file.path(dd, "tiny_var.csv"))
nll_tv <- function(p) { tot <- 0
  for (s in unique(tv$s)) { y <- tv$y[tv$s == s]; V <- p[2] + diag(length(y)); r <- y - p[1]
    tot <- tot + 0.5 * (length(y) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r))) }
  tot }
ybar <- tapply(tv$y, tv$s, mean)
thv <- c(mean(tv$y), mean((ybar - mean(tv$y))^2) - 0.5)
stopifnot(max(abs(numDeriv::grad(nll_tv, thv))) < 1e-9)
mode_v <- function(p, s) { y <- tv$y[tv$s == s]; p[2] * sum(y - p[1]) / (1 + length(y) * p[2]) }
pred_v <- function(pu, r) pu[1] + pu[3]
for (at in list(list(tag = "tiny", th = thv), list(tag = "zero", th = c(1, 0)))) {
  # Steps of 1e-3 in t (numDeriv's 1e-4 leave rounding errors of 1e-6).
  Cv <- solve(numDeriv::hessian(nll_tv, at$th, method.args = list(eps = 1e-3)))
  stopifnot(all(eigen(Cv)$values > 0))
  emit(paste0("tv_", at$tag), tv, at$th, Cv, 1, mode_v, function(s) matrix(at$th[2] / (1 + 2 * at$th[2])), pred_v)
  add(paste0("tv_", at$tag), "b0", at$th[1]); add(paste0("tv_", at$tag), "s2", at$th[2])
}

# ---- A singular G: a random slope whose variance is at its bound 0 ------
# Six subjects of five records, y = 1 + c_s + 0.3 x + e with the same
# errors e in every subject and subject shifts c_s: the subjects' slopes
# are one, so that the slope's variance w goes to its bound 0 while the
# intercept's keeps a variance. The maximum likelihood over (b0, b1, s2,
# s2u) with s2w = 0 (BFGS on the log variances, then Newton steps,
# checked against the bound's gradient); PREDICT mu = b0 + b1 x + u + w x.
e <- c(0.2, -0.3, 0.1, 0.4, -0.4); cs <- c(-0.6, 0.2, 0.5, -0.1, 0.3, -0.3)
sg <- data.frame(s = rep(1:6, each = 5), x = rep(1:5, 6))
sg$y <- 1 + cs[sg$s] + 0.3 * sg$x + rep(e, 6)
write.csv(sg, file.path(dd, "sing_slope.csv"), row.names = FALSE, quote = FALSE)
sg <- read.csv(file.path(dd, "sing_slope.csv"))
nll_sg <- function(p) { tot <- 0; G <- diag(c(p[4], p[5]))
  for (s in unique(sg$s)) { x <- sg[sg$s == s, ]; Z <- cbind(1, x$x); V <- Z %*% G %*% t(Z) + diag(p[3], nrow(x))
    r <- x$y - p[1] - p[2] * x$x
    tot <- tot + 0.5 * (nrow(x) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r))) }
  tot }
f4 <- function(z) nll_sg(c(z, 0))
fl <- function(z) f4(c(z[1:2], exp(z[3:4])))
os <- optim(c(1.15, 0.25, log(0.2), log(0.1)), fl, method = "BFGS", control = list(reltol = 1e-16, maxit = 5000))
ths <- c(os$par[1:2], exp(os$par[3:4]))
for (k in 1:5) ths <- ths - solve(numDeriv::hessian(f4, ths), numDeriv::grad(f4, ths))
os$par <- ths
ths <- c(ths, 0)
stopifnot(max(abs(numDeriv::grad(f4, os$par))) < 1e-8, numDeriv::grad(nll_sg, ths)[5] > 0)
Cs <- matrix(0, 5, 5); Cs[1:4, 1:4] <- solve(numDeriv::hessian(f4, os$par))
blup <- function(p, s) { x <- sg[sg$s == s, ]; Z <- cbind(1, x$x); G <- diag(c(p[4], p[5]))
  V <- Z %*% G %*% t(Z) + diag(p[3], nrow(x)); as.vector(G %*% t(Z) %*% solve(V, x$y - p[1] - p[2] * x$x)) }
post_s <- function(s) { x <- sg[sg$s == s, ]; Z <- cbind(1, x$x); G <- diag(c(ths[4], 0))
  V <- Z %*% G %*% t(Z) + diag(ths[3], nrow(x)); G - G %*% t(Z) %*% solve(V, Z %*% G) }
emit("sing", sg, ths, Cs, 2, blup, post_s, function(pu, r) pu[1] + pu[2] * sg$x[r] + pu[6] + pu[7] * sg$x[r], free = 1:4)
for (i in 1:4) add("sing", paste0("est", i), ths[i])

# ---- A mode more than 50 Newton steps away ---------------------------------
# Two zero counts with the log likelihood -exp(b0 + u) each (no lower limit
# on the mean) and a prior variance of 1e26: at b0 = 0 the mode solves
# 2 exp(u) + u / 1e26 = 0, near -56.5: about 60 Newton steps from 0.
add("steps", "u1", uniroot(function(u) 2 * exp(u) + u / 1e26, c(-80, -20), tol = 1e-14)$root)
# One count of 1 with the log likelihood (b0 + u) - exp(b0 + u), b0 = -80,
# and a prior variance of 1e5: the first Newton step from 0 is about 1e5
# long and the mode, the root of 1 - exp(u - 80) - u / 1e5, is near 80, so
# that the step must be cut below 1e-3 of its length.
add("shorten", "u1", uniroot(function(u) 1 - exp(u - 80) - u / 1e5, c(70, 90), tol = 1e-14)$root)
write.csv(do.call(rbind, rows), file.path(dd, "rancurv_ebbound_ref.csv"), row.names = FALSE, quote = FALSE)
