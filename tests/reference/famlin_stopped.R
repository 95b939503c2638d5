# Reference values of FAMLIN fits stopped at MAXITER=1, checked by
# tests/famlin/famlin_paths_e2e_test.cc (FitStoppedAtTheIterationLimit...).
# Run:
#   Rscript tests/reference/famlin_stopped.R > tests/famlin/famlin_stopped_ref.h
#
# A fit that stops at its iteration limit reports its last iterate: the
# first step of the fit is written out here from its definition, and every
# statistic is evaluated at the point it reaches.
#
# Poisson, log link, y = x1 g (g = 3 aliased), started at the values given
# by INTERCEPT= and INITIAL=: the Newton step (the log link is canonical, so
# Fisher scoring and Newton-Raphson agree) b1 = b0 + (X'W X)^-1 X'(y - mu)
# with W = diag(mu) at b0, taken whole when it lowers the deviance. At b1:
# the deviance, the Pearson statistic, the log-likelihood without the terms
# free of the means, the covariance (X' diag(mu) X)^-1 and, for the
# OUTPUT data set, the linear predictor, the mean and the standard error of
# the linear predictor. Under DSCALE every statistic is scaled by the
# dispersion deviance / df at b1.
#
# Cumulative logit on the five ordered levels of t, t = x1 x2: P(t <= l) =
# F(theta_l + x'beta), F logistic, started at theta_l = F^-1 of the
# cumulative proportion of level l and beta = 0. The first step is a Fisher
# scoring step (SCORING=1) with the expected information
# sum_i sum_l dp_l dp_l' / p_l, halved until the log-likelihood does not
# fall. At the last iterate: the log-likelihood, its gradient, the observed
# information -sum_i d2 log p_i (the covariance without EXPECTED) and the
# expected information (the covariance with EXPECTED).

source("tests/reference/famlin_data.R")
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")

cat("// Printed by tests/reference/famlin_stopped.R; do not edit.\n#pragma once\n\n")
cat("namespace famlin_stopped_ref {\n\n")

# ---- Poisson ---------------------------------------------------------------
X <- cbind(1, x1, g == 1, g == 2)
b0 <- c(0.5, 0.6, 0.1, -0.1)
dev <- function(mu) 2 * sum(ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
mu0 <- drop(exp(X %*% b0))
b1 <- b0 + drop(solve(crossprod(X, mu0 * X), crossprod(X, y - mu0)))
mu1 <- drop(exp(X %*% b1))
stopifnot(dev(mu1) < dev(mu0))
D <- dev(mu1)
P <- sum((y - mu1)^2 / mu1)
L <- sum(ifelse(y > 0, y * log(mu1), 0) - mu1)
C <- solve(crossprod(X, mu1 * X))
df <- length(y) - ncol(X)
phi <- D / df
eta1 <- drop(X %*% b1)
sxb <- sqrt(rowSums((X %*% C) * X))
cat("// Poisson: model y = x1 g / dist=poisson with the start below, MAXITER=1.\n")
cat(sprintf("constexpr const char* kPoissonStart = \"intercept=%s initial=%s 0\";\n",
            trimws(formatC(b0[1], digits = 17, format = "g")),
            paste(trimws(formatC(b0[-1], digits = 17, format = "g")), collapse = " ")))
cat("// The last iterate: intercept, x1, g=1, g=2 (g=3 aliased).\n")
cat(sprintf("constexpr double kPoissonBeta[] = {%s};\n", num(b1)))
cat(sprintf("constexpr double kPoissonSe[] = {%s};\n", num(sqrt(diag(C)))))
cat(sprintf("constexpr double kPoissonCov[] = {%s};  // by rows\n", num(t(C))))
cat(sprintf("constexpr double kPoissonDeviance = %s, kPoissonPearson = %s, kPoissonLogLik = %s;\n",
            num(D), num(P), num(L)))
cat(sprintf("constexpr double kPoissonDf = %d, kPoissonDispersion = %s;  // DSCALE: deviance / df\n", df, num(phi)))
cat("// Gradient and Hessian of minus the log-likelihood at the last iterate.\n")
cat(sprintf("constexpr double kPoissonGrad[] = {%s};\n", num(-crossprod(X, y - mu1))))
cat(sprintf("constexpr double kPoissonHess[] = {%s};  // by rows\n", num(t(crossprod(X, mu1 * X)))))
cat("// OUTPUT at the last iterate: xbeta, mean, standard error of xbeta.\n")
cat(sprintf("constexpr double kPoissonXbeta[] = {%s};\n", num(eta1)))
cat(sprintf("constexpr double kPoissonMean[] = {%s};\n", num(mu1)))
cat(sprintf("constexpr double kPoissonStdXbeta[] = {%s};\n\n", num(sxb)))

# NOINT, y = x1 from x1 = 0.5: the Newton step raises the deviance and is
# halved once. The Lagrange statistic of the intercept at the last iterate,
# its score adjusted for that of x1 (not 0 there):
# (g0 - H01 g1 / H11)^2 / (H00 - H01^2 / H11), g and H the gradient and
# Hessian of minus the log-likelihood over (1, x1).
mn0 <- exp(0.5 * x1)
sn <- sum(x1 * (y - mn0)) / sum(x1^2 * mn0)
lambda <- 1
while (dev(exp((0.5 + lambda * sn) * x1)) >= dev(mn0)) lambda <- lambda / 2
stopifnot(lambda == 0.5)
bn <- 0.5 + lambda * sn
mn <- exp(bn * x1)
X1 <- cbind(1, x1)
gn <- -drop(crossprod(X1, y - mn))
Hn <- crossprod(X1, mn * X1)
lag <- (gn[1] - Hn[1, 2] * gn[2] / Hn[2, 2])^2 / (Hn[1, 1] - Hn[1, 2]^2 / Hn[2, 2])
cat("// NOINT: model y = x1 / dist=poisson noint initial=0.5, MAXITER=1: the\n// estimate and the intercept's Lagrange statistic at the last iterate.\n")
cat(sprintf("constexpr double kNoIntBeta = %s, kNoIntLagrange = %s;\n\n", num(bn), num(lag)))

# ---- Negative binomial --------------------------------------------------------
# MASS's quine data, days = eth, dispersion k estimated. The scale is
# fitted with the regression parameters: the fit's coordinates are the
# coefficients and lambda = ln k, started from INTERCEPT= and INITIAL= and
# from lambda0 = ln(D0 / N), D0 the deviance at k = e of the weighted
# least-squares start (working means (y + ybar) / 2, log link, weights the
# means). One Newton step on minus the log-likelihood over (beta, lambda),
# with the expected information of the coefficients (SCORING=1), the
# observed cross terms and lambda's own derivatives, taken whole when it
# lowers the objective; the fit stops there (MAXITER=1) and reports that
# point: k = exp(lambda1), the log-likelihood (without lgamma(y+1)) and
# deviance there, and standard errors from the observed information of the
# coefficients at that k, sum x x' mu theta (y + theta) / (theta + mu)^2.
suppressMessages(library(MASS))
qd <- MASS::quine
yq <- qd$Days
Xq <- cbind(1, qd$Eth == "A")
Nq <- length(yq)
nbdev <- function(mu, k) { a <- 1 / k; 2 * sum(ifelse(yq > 0, yq * log(yq / mu), 0) - (yq + a) * log((yq + a) / (mu + a))) }
nbnll <- function(beta, lambda) {
  mu <- drop(exp(Xq %*% beta)); a <- exp(-lambda)
  -sum(lgamma(yq + a) - lgamma(a) + a * log(a / (a + mu)) + yq * log(mu / (a + mu)))
}
mw <- (yq + mean(yq)) / 2
bw <- drop(solve(crossprod(Xq, mw * Xq), crossprod(Xq, mw * log(mw))))
D0 <- nbdev(drop(exp(Xq %*% bw)), exp(1))
q0 <- c(2.5, 0.3)
l0 <- log(D0 / Nq)
nbderiv <- function(beta, lambda) {
  mu <- drop(exp(Xq %*% beta)); a <- exp(-lambda); k <- exp(lambda)
  gb <- -crossprod(Xq, (yq - mu) / (1 + k * mu))
  Hb <- crossprod(Xq, (mu / (1 + k * mu)) * Xq)               # expected information
  cross <- crossprod(Xq, (yq - mu) * mu * a / (a + mu)^2)
  lt <- digamma(yq + a) - digamma(a) + log(a) + 1 - log(mu + a) - (yq + a) / (mu + a)
  ltt <- trigamma(yq + a) - trigamma(a) + 1 / a - 2 / (mu + a) + (yq + a) / (mu + a)^2
  list(g = c(gb, sum(a * lt)), H = rbind(cbind(Hb, cross), c(cross, -sum(a^2 * ltt + a * lt))))
}
dq <- nbderiv(q0, l0)
stopifnot(max(abs(dq$g - numDeriv::grad(function(v) nbnll(v[1:2], v[3]), c(q0, l0)))) < 1e-5)
s1 <- c(q0, l0) - drop(solve(dq$H, dq$g))
stopifnot(nbnll(s1[1:2], s1[3]) < nbnll(q0, l0))
q1 <- s1[1:2]
k1 <- exp(s1[3])
m1 <- drop(exp(Xq %*% q1))
th <- 1 / k1
llq <- sum(dnbinom(yq, size = th, mu = m1, log = TRUE) + lgamma(yq + 1))
devq <- nbdev(m1, k1)
Hq <- crossprod(Xq, (m1 * th * (yq + th) / (th + m1)^2) * Xq)
cat("// Negative binomial: model days = eth / dist=negbin on the quine data,\n// MAXITER=1, from intercept=2.5 initial=0.3: the joint step's point.\n")
cat(sprintf("constexpr double kNbBeta[] = {%s};  // intercept, eth=A\n", num(q1)))
cat(sprintf("constexpr double kNbSe[] = {%s};\n", num(sqrt(diag(solve(Hq))))))
cat(sprintf("constexpr double kNbK = %s, kNbLogLik = %s, kNbDeviance = %s;\n\n", num(k1), num(llq), num(devq)))

# ---- A normal model that fits exactly ----------------------------------------
# y = 2 x for x = 1 .. 6 with a class g after x: in the Type 1 sequence the
# intercept-only model has the row 2 log L with the ML sigma (R's logLik of
# lm), the model with x fits exactly and has no likelihood.
xe <- 1:6
ye <- 2 * xe
cat("// Normal, y = 2x (x = 1 .. 6), model y = x g / type1: 2 log L of the\n// intercept-only model.\n")
cat(sprintf("constexpr double kExactIntercept2LogLik = %s;\n\n", num(2 * as.numeric(logLik(lm(ye ~ 1))))))

# ---- Cumulative logit --------------------------------------------------------
lev <- sort(unique(t))
Lv <- length(lev)
K <- Lv - 1
Z <- cbind(x1, x2)
q <- K + ncol(Z)
Fl <- function(a) plogis(a)
fl <- function(a) { p <- plogis(a); p * (1 - p) }
dfl <- function(a) { p <- plogis(a); p * (1 - p) * (1 - 2 * p) }
# Per observation: the category probabilities and their first and second
# derivatives by (theta, beta).
pieces <- function(par, i) {
  th <- par[1:K]; be <- par[-(1:K)]
  eta <- sum(Z[i, ] * be)
  a <- c(-Inf, th + eta, Inf)
  dA <- function(l) if (l == 0 || l == Lv) rep(0, q) else c(replace(rep(0, K), l, 1), Z[i, ])
  out <- list()
  for (l in 1:Lv) {
    hi <- a[l + 1]; lo <- a[l]
    p <- (if (is.finite(hi)) Fl(hi) else 1) - (if (is.finite(lo)) Fl(lo) else 0)
    d1 <- (if (is.finite(hi)) fl(hi) else 0) * dA(l) - (if (is.finite(lo)) fl(lo) else 0) * dA(l - 1)
    d2 <- (if (is.finite(hi)) dfl(hi) else 0) * tcrossprod(dA(l)) -
          (if (is.finite(lo)) dfl(lo) else 0) * tcrossprod(dA(l - 1))
    out[[l]] <- list(p = p, d1 = d1, d2 = d2)
  }
  out
}
cum_eval <- function(par) {
  ll <- 0; U <- rep(0, q); H <- matrix(0, q, q); I <- matrix(0, q, q)
  for (i in seq_along(t)) {
    pc <- pieces(par, i)
    k <- match(t[i], lev)
    o <- pc[[k]]
    ll <- ll + log(o$p)
    U <- U + o$d1 / o$p
    H <- H - (o$d2 / o$p - tcrossprod(o$d1) / o$p^2)
    for (l in 1:Lv) I <- I + tcrossprod(pc[[l]]$d1) / pc[[l]]$p
  }
  list(ll = ll, U = U, H = H, I = I)
}
cp <- cumsum(table(factor(t, levels = lev)))[1:K] / length(t)
c0 <- c(qlogis(cp), 0, 0)
e0 <- cum_eval(c0)
step <- drop(solve(e0$I, e0$U))
lambda <- 1
repeat {
  c1 <- c0 + lambda * step
  e1 <- cum_eval(c1)
  if (e1$ll >= e0$ll - 1e-12 * abs(e0$ll)) break
  lambda <- lambda / 2
}
stopifnot(lambda == 1)
Co <- solve(e1$H)
Ce <- solve(e1$I)
cat("// Cumulative logit: model t = x1 x2 / dist=multinomial, MAXITER=1.\n")
cat("// The last iterate: Intercept1 .. Intercept4, x1, x2.\n")
cat(sprintf("constexpr double kCumEstimate[] = {%s};\n", num(c1)))
cat(sprintf("constexpr double kCumSeObserved[] = {%s};\n", num(sqrt(diag(Co)))))
cat(sprintf("constexpr double kCumSeExpected[] = {%s};\n", num(sqrt(diag(Ce)))))
cat(sprintf("constexpr double kCumLogLik = %s;\n", num(e1$ll)))
cat("// Gradient and observed Hessian of minus the log-likelihood there.\n")
cat(sprintf("constexpr double kCumGrad[] = {%s};\n", num(-e1$U)))
cat(sprintf("constexpr double kCumHess[] = {%s};  // by rows\n", num(t(e1$H))))
# OUTPUT of the first observation: the cumulative probability of each
# level but the last, and the standard error of its linear predictor.
eta <- sum(Z[1, ] * c1[-(1:K)])
sx <- sapply(1:K, function(l) { v <- c(replace(rep(0, K), l, 1), Z[1, ]); sqrt(drop(t(v) %*% Co %*% v)) })
cat("// OUTPUT of observation 1, per level but the last: cumulative probability\n// and the standard error of the linear predictor.\n")
cat(sprintf("constexpr double kCumProb1[] = {%s};\n", num(plogis(c1[1:K] + eta))))
cat(sprintf("constexpr double kCumStdXbeta1[] = {%s};\n", num(sx)))
cat("\n}  // namespace famlin_stopped_ref\n")
