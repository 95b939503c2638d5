# References for the RANCURV output after a fit: the Hessian, covariance
# and correlation matrices of the estimates, CONTRAST (Wald F) and ESTIMATE
# (delta method), the empirical Bayes predictions of the random effects
# with standard errors that add the parameters' uncertainty, and PREDICT
# with its standard errors from the joint covariance of (theta, u).
# Run from the repository root:
#   Rscript tests/reference/rancurv_out.R
# Writes tests/rancurv/data/rancurv_out_ref.csv (case,quantity,value).
#
# Every number is computed here from the objective written out in R (the
# same objectives as tests/reference/rancurv_glmm.R), minimised tightly;
# the Hessian by numDeriv, its inverse the covariance; derivatives of the
# expressions by numDeriv; the empirical Bayes mode by Newton's method and
# its derivatives by the parameters by numDeriv. glmer's conditional modes
# and variances at the same parameters and lme's ranef are printed beside
# ours as checks.
suppressMessages({library(lme4); library(nlme); library(numDeriv)})
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
# The cbpp objective at 5 points and its optimum th (o).
source("tests/reference/rancurv_cbpp_fit.R")
th <- o$par; names(th) <- c("b1", "b2", "b3", "b4", "s2u")
H <- numDeriv::hessian(nll, th); C <- solve(H); R <- cov2cor(C)
for (i in 1:5) for (j in 1:5) {
  add("cbpp", sprintf("hess%d%d", i, j), H[i, j]); add("cbpp", sprintf("cov%d%d", i, j), C[i, j])
  add("cbpp", sprintf("corr%d%d", i, j), R[i, j])
}
for (i in 1:5) add("cbpp", paste0("est", i), th[i])
# The start: gradient and Hessian of the objective at the PARMS values.
st <- c(-1.5, -1, -1, -1.5, 0.5); gs <- numDeriv::grad(nll, st); Hs <- numDeriv::hessian(nll, st)
for (i in 1:5) { add("cbpp_start", paste0("grad", i), gs[i]); for (j in 1:5) add("cbpp_start", sprintf("hess%d%d", i, j), Hs[i, j]) }
df <- length(unique(d$herd)) - 1
# CONTRAST: Wald F of rows L(theta) = 0 with G = dL/dtheta.
wald <- function(L) { g <- L(th); G <- numDeriv::jacobian(L, th); V <- G %*% C %*% t(G)
  r <- qr(V)$rank; Fv <- as.numeric(t(g) %*% MASS::ginv(V) %*% g) / r; c(r, Fv, pf(Fv, r, df, lower.tail = FALSE)) }
con <- list(periods = function(p) c(p[2] - p[3], p[3] - p[4]),
            dependent = function(p) c(p[2] - p[3], p[3] - p[2]),
            ratio = function(p) p[2] / p[3] - 1)
for (k in names(con)) { w <- wald(con[[k]]); add(paste0("con_", k), "numdf", w[1]); add(paste0("con_", k), "f", w[2]); add(paste0("con_", k), "p", w[3]) }
w <- wald(con$periods); add("con_periods_df5", "p", pf(w[2], w[1], 5, lower.tail = FALSE))
# ESTIMATE: delta method with t on df (or DF=) and limits at alpha.
est <- list(odds2 = function(p) exp(p[2]), prob1 = function(p) 1 / (1 + exp(-p[1])), sd = function(p) sqrt(p[5]))
alpha <- c(odds2 = 0.05, prob1 = 0.1, sd = 0.05)
G <- NULL
for (k in names(est)) {
  e <- est[[k]](th); g <- numDeriv::grad(est[[k]], th); G <- rbind(G, g); se <- sqrt(sum(g * (C %*% g)))
  t <- e / se; q <- qt(1 - alpha[[k]] / 2, df)
  add(paste0("est_", k), "estimate", e); add(paste0("est_", k), "se", se); add(paste0("est_", k), "t", t)
  add(paste0("est_", k), "p", 2 * pt(-abs(t), df)); add(paste0("est_", k), "lower", e - q * se); add(paste0("est_", k), "upper", e + q * se)
  for (j in 1:5) add(paste0("est_", k), paste0("der", j), g[j])
}
VE <- G %*% C %*% t(G)
for (i in 1:3) for (j in 1:3) { add("est_cov", sprintf("c%d%d", i, j), VE[i, j]); add("est_corr", sprintf("c%d%d", i, j), cov2cor(VE)[i, j]) }
# Empirical Bayes predictions: the mode, 1/H and d u / d theta.
for (h in unique(d$herd)) {
  x <- d[d$herd == h, ]; m <- mode_of(th, x)
  dd <- numDeriv::grad(function(p) mode_of(p, x)$u, th)
  tot <- 1 / m$H + sum(dd * (C %*% dd))
  add(paste0("re", h), "u", m$u); add(paste0("re", h), "se", sqrt(tot)); add(paste0("re", h), "postvar", 1 / m$H)
  # PREDICT p = plogis(eta): gradient by (theta, u) and the joint covariance.
  Cd <- C %*% dd
  S <- rbind(cbind(C, Cd), cbind(t(Cd), tot))
  for (r in seq_len(nrow(x))) {
    fp <- function(pu) plogis(eta0_of(pu[1:4], x[r, ]) + pu[6])
    g <- numDeriv::grad(fp, c(th, m$u))
    add(paste0("pred", h, "_", r), "pred", fp(c(th, m$u))); add(paste0("pred", h, "_", r), "se", sqrt(sum(g * (S %*% g))))
  }
}
# BOUNDS s2u >= 0.5: the optimum with s2u held at its bound; the
# covariance of the free parameters from their block of the Hessian.
ob <- optim(th[1:4], function(b) nll(c(b, 0.5)), function(b) numDeriv::grad(function(z) nll(c(z, 0.5)), b),
            method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
Hb <- numDeriv::hessian(nll, c(ob$par, 0.5)); Cb <- solve(Hb[1:4, 1:4])
for (i in 1:4) { add("bound", paste0("est", i), ob$par[i]); add("bound", paste0("se", i), sqrt(Cb[i, i])) }
add("bound", "grad5", numDeriv::grad(nll, c(ob$par, 0.5))[5])
# glmer at the same parameters (its deviance function, then the conditional
# modes b and the diagonal of Lambda (L L')^-1 Lambda'): a check of the
# modes and of 1/H, printed.
dd <- glmer(cbind(incidence, size - incidence) ~ factor(period) + (1 | herd), family = binomial, data = cbpp,
            nAGQ = 5, devFunOnly = TRUE)
invisible(dd(c(sqrt(th[5]), th[1:4])))
pp <- environment(dd)$pp; Lt <- pp$Lambdat
cv_same <- diag(as.matrix(t(Lt) %*% Matrix::solve(pp$L(), diag(nrow(Lt)), system = "A") %*% Lt))
mine <- t(sapply(unique(d$herd), function(h) { m <- mode_of(th, d[d$herd == h, ]); c(m$u, 1 / m$H) }))
cat(sprintf("glmer at the same parameters: modes differ by %.2g, conditional variances by %.2g relative\n",
            max(abs(pp$b(1) - mine[, 1])), max(abs(cv_same / mine[, 2] - 1))))
# ---- Orange: normal random intercept, exact (linear in u) -----------------
o2 <- read.csv("tests/rancurv/data/orange.csv"); names(o2) <- c("tree", "age", "circ")
nll_or <- function(p) { tot <- 0
  for (t in unique(o2$tree)) { x <- o2[o2$tree == t, ]; V <- p[3] + diag(p[4], nrow(x)); r <- x$circ - p[1] - p[2] * x$age
    tot <- tot + 0.5 * (nrow(x) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r))) }
  tot }
lm0 <- lme(circ ~ age, random = ~ 1 | tree, data = o2, method = "ML",
           control = lmeControl(msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14, niterEM = 100))
sc <- c(1, 0.01, 100, 100)
q0 <- c(fixef(lm0), as.numeric(getVarCov(lm0)), lm0$sigma^2)
oo <- optim(q0 / sc, function(z) nll_or(z * sc), method = "BFGS", control = list(reltol = 1e-16, maxit = 5000))
tho <- oo$par * sc
Ho <- numDeriv::hessian(nll_or, tho); Co <- solve(Ho)
blup <- function(p, x) p[3] * sum(x$circ - p[1] - p[2] * x$age) / (p[4] + nrow(x) * p[3])
rl <- ranef(lm0)
for (t in unique(o2$tree)) {
  x <- o2[o2$tree == t, ]; u <- blup(tho, x); pv <- 1 / (1 / tho[3] + nrow(x) / tho[4])
  dd <- numDeriv::grad(function(p) blup(p, x), tho); tot <- pv + sum(dd * (Co %*% dd))
  add(paste0("or_re", t), "u", u); add(paste0("or_re", t), "se", sqrt(tot))
  cat(sprintf("tree %d: BLUP %.6f lme ranef %.6f\n", t, u, rl[as.character(t), 1]))
  Cd <- Co %*% dd; S <- rbind(cbind(Co, Cd), cbind(t(Cd), tot))
  for (r in seq_len(nrow(x))) {
    g <- c(1, x$age[r], 0, 0, 1)
    add(paste0("or_pred", t, "_", r), "pred", tho[1] + tho[2] * x$age[r] + u)
    add(paste0("or_pred", t, "_", r), "se", sqrt(sum(g * (S %*% g))))
  }
}
# ---- Orange growth curve by the first-order method -------------------------
# circ ~ N((b1 + u) / (1 + exp(-(age - b2) / b3)), s2e), u ~ N(0, s2u),
# linearized about u = 0 (Z = 1 / (1 + exp(-(age - b2) / b3))). The random
# effect's solution of the linearized model u = A^-1 Z'(y - f)/s2e, A =
# Z'Z/s2e + 1/s2u, its variance 1/A plus d'Cd.
zf <- function(p, age) 1 / (1 + exp(-(age - p[2]) / p[3]))
nll_fo <- function(p) { tot <- 0
  for (t in unique(o2$tree)) { x <- o2[o2$tree == t, ]; z <- zf(p, x$age)
    V <- p[4] * z %*% t(z) + diag(p[5], nrow(x)); r <- x$circ - p[1] * z
    tot <- tot + 0.5 * (nrow(x) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r))) }
  tot }
sc <- c(100, 100, 100, 1000, 10)
ofo <- optim(c(192.05, 727.9, 348.07, 1001.5, 61.51) / sc, function(z) nll_fo(z * sc), method = "BFGS",
             control = list(reltol = 1e-16, maxit = 5000))
thf <- ofo$par * sc
Cf <- solve(numDeriv::hessian(nll_fo, thf))
fo_u <- function(p, x) { z <- zf(p, x$age); A <- sum(z^2) / p[5] + 1 / p[4]; sum(z * (x$circ - p[1] * z)) / p[5] / A }
for (t in unique(o2$tree)) {
  x <- o2[o2$tree == t, ]; z <- zf(thf, x$age); A <- sum(z^2) / thf[5] + 1 / thf[4]; u <- fo_u(thf, x)
  dd <- numDeriv::grad(function(p) fo_u(p, x), thf); tot <- 1 / A + sum(dd * (Cf %*% dd))
  add(paste0("fo_re", t), "u", u); add(paste0("fo_re", t), "se", sqrt(tot))
}
# ---- cbpp without random effects: PREDICT against glm's predict ------------
# The binomial model of the periods alone: the predicted probabilities and
# their delta-method standard errors (predict.glm, type = "response").
g0 <- glm(cbind(incidence, size - incidence) ~ factor(period), family = binomial, data = d,
          control = glm.control(epsilon = 1e-14, maxit = 100))
pg <- predict(g0, type = "response", se.fit = TRUE)
for (r in seq_len(nrow(d))) { add(paste0("glm_pred", r), "pred", pg$fit[r]); add(paste0("glm_pred", r), "se", pg$se.fit[r]) }
out <- do.call(rbind, rows)
write.csv(out, "tests/rancurv/data/rancurv_out_ref.csv", row.names = FALSE, quote = FALSE)
