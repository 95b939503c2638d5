# References for RANCURV fits whose covariates or response lie far from 0
# (tests/rancurv/rcv_far_e2e_test.cc). Run from the repository root:
#   Rscript tests/reference/rancurv_far.R
# Writes tests/rancurv/data/rancurv_far_ref.csv (case,quantity,value).
#
# Each model is fitted where its data lie near 0; the fit with a covariate
# moved by c is the same model with the intercepts moved: its estimates and
# their covariance follow by the linear map of the parameters (J V J'),
# and its -2 log likelihood is the same. A response moved by c moves only
# the intercept.
#
# normal: z ~ N(b0 + b1 x + u, s2e), u ~ N(0, s2u) by id (the 30 subjects
#   of tests/rancurv/data/normal_ri.csv), the exact marginal likelihood
#   (each subject's records jointly normal) at lmer's ML optimum polished by
#   Newton steps on it, its Hessian by numDeriv (Richardson). With x + c:
#   b0 - c b1.
# clinics: y ~ Bernoulli(plogis(b0 + b1 trt + u)), u ~ N(0, s2u) by clinic,
#   8 clinics of 8 patients (tools/units/rancurv_units.qor), the adaptive
#   Gauss-Hermite objective of 7 points written out (mode and curvature by
#   Newton), glmer(nAGQ = 7) beside it as a check. With trt + c: b0 - c b1.
# dates: the epilepsy counts (tests/rancurv/data/epil.csv) by visit date
#   d = 20150 + 100 v (20000 to 20300): y ~ Poisson(exp(b0 + b1 trt +
#   b2 lbase + b3 v + u0 + u1 v)), (u0, u1) ~ N(0, [s11 s12; s12 s22]), the
#   Laplace objective (tests/reference/rancurv_glmm.R) at its optimum; on
#   the raw dates, v = (d - 20150) / 100, the parameters are B0 = b0 - 201.5
#   b3, B3 = b3 / 100, S11 = s11 - 403 s12 + 201.5^2 s22, S12 = (s12 - 201.5
#   s22) / 100, S22 = s22 / 1e4.
# discrete: z ~ N(b0 + b1 x + u, s2e) by id (normal_ri.csv), u on two
#   points, a with probability pa and -a pa / (1 - pa) (the point that
#   makes the mean zero): each subject's likelihood the mixture written
#   out, fitted by optim and Newton steps, standard errors from numDeriv's
#   Hessian. With x + c: b0 - c b1.
suppressMessages({library(lme4); library(numDeriv)})
out <- "tests/rancurv/data"
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
polish <- function(f, p) {
  for (k in 1:6) p <- p - solve(hessian(f, p), grad(f, p))
  p
}
mapped <- function(case, p, V, J, f) {
  q <- as.vector(J %*% p); W <- J %*% V %*% t(J)
  add(case, "m2ll", 2 * f)
  for (k in seq_along(q)) { add(case, paste0("est", k), q[k]); add(case, paste0("se", k), sqrt(W[k, k])) }
}

# normal
d <- read.csv(file.path(out, "normal_ri.csv"))
nll <- function(p) {
  if (p[3] <= 0 || p[4] <= 0) return(Inf)
  tot <- 0
  for (s in split(d, d$id)) {
    r <- s$z - p[1] - p[2] * s$x; n <- length(r); V <- diag(p[4], n) + p[3]
    tot <- tot + 0.5 * (n * log(2 * pi) + determinant(V)$modulus + sum(r * solve(V, r)))
  }
  tot
}
fm <- lmer(z ~ x + (1 | id), data = d, REML = FALSE)
p <- polish(nll, c(fixef(fm), as.data.frame(VarCorr(fm))$vcov))
V <- solve(hessian(nll, p))
cat(sprintf("normal: -2LL %.10f (lmer %.10f)\n", 2 * nll(p), -2 * as.numeric(logLik(fm))))
for (c in c(0, 1e4)) {
  J <- diag(4); J[1, 2] <- -c
  mapped(sprintf("normal_x%g", c), p, V, J, nll(p))
}

# clinics
v <- scan(text = "1 1 1  1 1 1  1 1 0  1 1 1  1 0 0  1 0 1  1 0 0  1 0 0
2 1 1  2 1 1  2 1 1  2 1 1  2 0 1  2 0 1  2 0 0  2 0 1
3 1 0  3 1 1  3 1 0  3 1 0  3 0 0  3 0 0  3 0 0  3 0 1
4 1 1  4 1 1  4 1 0  4 1 1  4 0 1  4 0 0  4 0 0  4 0 0
5 1 1  5 1 0  5 1 1  5 1 1  5 0 0  5 0 1  5 0 0  5 0 0
6 1 1  6 1 1  6 1 1  6 1 0  6 0 1  6 0 1  6 0 1  6 0 0
7 1 0  7 1 0  7 1 1  7 1 0  7 0 0  7 0 0  7 0 0  7 0 0
8 1 1  8 1 1  8 1 1  8 1 1  8 0 1  8 0 0  8 0 1  8 0 1", quiet = TRUE)
cl <- as.data.frame(matrix(v, ncol = 3, byrow = TRUE)); names(cl) <- c("clinic", "trt", "y")
gh <- statmod::gauss.quad(7, "hermite")
agq <- function(p) {
  if (p[3] <= 0) return(Inf)
  tot <- 0
  for (s in split(cl, cl$clinic)) {
    h <- function(u) sum(dbinom(s$y, 1, plogis(p[1] + p[2] * s$trt + u), log = TRUE)) + dnorm(u, 0, sqrt(p[3]), log = TRUE)
    u <- 0
    for (k in 1:50) {
      pr <- plogis(p[1] + p[2] * s$trt + u)
      g <- sum(s$y - pr) - u / p[3]; H <- sum(pr * (1 - pr)) + 1 / p[3]
      u <- u + g / H
    }
    pr <- plogis(p[1] + p[2] * s$trt + u); H <- sum(pr * (1 - pr)) + 1 / p[3]
    sc <- sqrt(2 / H)
    vals <- sapply(gh$nodes, function(z) h(u + sc * z))
    tot <- tot + log(sum(gh$weights * exp(vals + gh$nodes^2))) + log(sc)
  }
  -tot
}
gm <- glmer(y ~ trt + (1 | clinic), data = cl, family = binomial, nAGQ = 7,
            control = glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10)))
p <- polish(agq, c(fixef(gm), VarCorr(gm)$clinic[1]))
V <- solve(hessian(agq, p))
cat(sprintf("clinics: -2LL %.10f (glmer %.10f)\n", 2 * agq(p), -2 * as.numeric(logLik(gm))))
for (c in c(0, 1e4)) {
  J <- diag(3); J[1, 2] <- -c
  mapped(sprintf("clinics_trt%g", c), p, V, J, agq(p))
}

# dates
e <- read.csv(file.path(out, "epil.csv"))
nll_pois <- function(p) {
  G <- matrix(c(p[5], p[6], p[6], p[7]), 2)
  if (any(eigen(G, symmetric = TRUE)$values <= 0)) return(1e10)
  Gi <- solve(G); tot <- 0
  for (s in unique(e$subject)) {
    x <- e[e$subject == s, ]; Z <- cbind(1, x$v); eta0 <- p[1] + p[2] * x$trt + p[3] * x$lbase + p[4] * x$v
    u <- c(0, 0)
    for (k in 1:50) { mu <- exp(eta0 + Z %*% u); g <- t(Z) %*% (x$y - mu) - Gi %*% u
      H <- t(Z) %*% (Z * as.vector(mu)) + Gi; u <- u + solve(H, g) }
    mu <- exp(eta0 + Z %*% u); H <- t(Z) %*% (Z * as.vector(mu)) + Gi
    h <- sum(dpois(x$y, mu, log = TRUE)) - 0.5 * sum(u * (Gi %*% u)) - 0.5 * (2 * log(2 * pi) + log(det(G)))
    tot <- tot + h + log(2 * pi) - 0.5 * log(det(H))
  }
  -tot
}
fe <- glmer(y ~ trt + lbase + v + (1 + v | subject), family = poisson, data = e, nAGQ = 1)
vc <- VarCorr(fe)$subject
p <- optim(c(fixef(fe), vc[1, 1], vc[1, 2], vc[2, 2]), nll_pois, function(p) grad(nll_pois, p), method = "BFGS",
           control = list(reltol = 1e-16, maxit = 2000))$par
p <- polish(nll_pois, p)
V <- solve(hessian(nll_pois, p))
cat(sprintf("dates: -2LL %.10f (glmer %.10f)\n", 2 * nll_pois(p), -2 * as.numeric(logLik(fe))))
a <- 201.5
J <- diag(7); J[1, 4] <- -a; J[4, 4] <- 1 / 100
J[5, ] <- c(0, 0, 0, 0, 1, -2 * a, a^2); J[6, ] <- c(0, 0, 0, 0, 0, 1, -a) / 100; J[7, ] <- c(0, 0, 0, 0, 0, 0, 1e-4)
mapped("dates_v", p, V, diag(7), nll_pois(p))
mapped("dates_raw", p, V, J, nll_pois(p))
# discrete
nll_disc <- function(p) {
  if (p[3] <= 0 || p[5] <= 0 || p[5] >= 1) return(Inf)
  v <- c(p[4], -p[4] * p[5] / (1 - p[5])); w <- c(p[5], 1 - p[5]); tot <- 0
  for (s in split(d, d$id)) {
    a <- sapply(1:2, function(k) sum(dnorm(s$z, p[1] + p[2] * s$x + v[k], sqrt(p[3]), log = TRUE))) + log(w)
    m <- max(a); tot <- tot + m + log(sum(exp(a - m)))
  }
  -tot
}
p <- optim(c(0.5, 0.5, 1, 1, 0.5), nll_disc, method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))$par
p <- polish(nll_disc, p)
V <- solve(hessian(nll_disc, p))
cat(sprintf("discrete: -2LL %.10f, gradient %.2g\n", 2 * nll_disc(p), max(abs(grad(nll_disc, p)))))
for (c in c(0, 1e4)) {
  J <- diag(5); J[1, 2] <- -c
  mapped(sprintf("discrete_x%g", c), p, V, J, nll_disc(p))
}
# small: the normal model on 6 subjects of 4 records
#   (tests/rancurv/data/normal_small.csv, y = 1 + 2x + u + e drawn with
#   set.seed(11), u ~ N(0, 0.25), e ~ N(0, 0.04), rounded to 3 decimals),
#   whose start (s2u = s2e = 1) is no minimum: the exact marginal
#   likelihood as for normal. With x + c: b0 - c b1.
d <- read.csv(file.path(out, "normal_small.csv"))
fm <- lmer(y ~ x + (1 | s), data = d, REML = FALSE)
d$id <- d$s; d$z <- d$y
p <- polish(nll, c(fixef(fm), as.data.frame(VarCorr(fm))$vcov))
V <- solve(hessian(nll, p))
cat(sprintf("small: -2LL %.10f (lmer %.10f)\n", 2 * nll(p), -2 * as.numeric(logLik(fm))))
for (c in c(0, 1e4)) {
  J <- diag(4); J[1, 2] <- -c
  mapped(sprintf("small_x%g", c), p, V, J, nll(p))
}
write.csv(do.call(rbind, rows), file.path(out, "rancurv_far_ref.csv"), row.names = FALSE, quote = FALSE)
