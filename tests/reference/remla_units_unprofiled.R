# Reference values of the REMLA test of a response in very small or very
# large units whose residual variance is not profiled
# (tests/remla/rmlfit_e2e_test.cc): the growth data with the distance
# multiplied by 1e-8 and 1e8, fitted by REML with an unstructured
# covariance of the four measurements per child (REPEATED t / TYPE=UN), and
# with compound symmetry whose variance and covariance differ by sex
# (REPEATED / TYPE=CS GROUP=sex), and with heterogeneous variances by
# measurement and AR(1) or Toeplitz correlations (TYPE=ARH(1), TOEPH), and
# with a random intercept and slope (RANDOM INTERCEPT AGE / TYPE=UN) beside a
# residual variance by sex (REPEATED / GROUP=sex). The REML likelihood is written out
# (remla_lik.R) on the distance in mm and minimised by nlminb; nlme agrees
# (gls with corSymm and varIdent for UN; for CS by sex, lme with a random
# intercept whose variance differs by sex and a residual variance by sex,
# the same model while both covariances are positive; for ARH(1), gls with
# corAR1 and varIdent; for the random intercept and slope, lme with
# varIdent by sex), checked below.
# A response multiplied by f multiplies the variances and covariances by f^2
# (not the correlations),
# the fixed effects and their standard errors by f, and adds
# 2 (n - p) ln(f) to the criterion.
#
# Writes tests/remla/data/remla_units_unprofiled_ref.inc. Run from the
# repository root:
#   Rscript tests/reference/remla_units_unprofiled.R
suppressPackageStartupMessages(library(nlme))
source("tests/reference/remla_lik.R")
o <- orthodont_rows()
y <- o$distance; X <- cbind(1, o$age); n <- nrow(o); p <- 2
female <- o$Sex == "Female"
# UN: the lower triangle by rows, UN(1,1), UN(2,1), UN(2,2), ...
un_matrix <- function(th) {
  V <- matrix(0, 4, 4); k <- 0
  for (i in 1:4) for (j in 1:i) { k <- k + 1; V[i, j] <- V[j, i] <- th[k] }
  V
}
vun <- function(th, i) un_matrix(th)[o$t[i], o$t[i]]
# CS by sex: variance and covariance of the females, then of the males.
vcs <- function(th, i) {
  k <- if (female[i[1]]) 0 else 2
  diag(th[k + 1], length(i)) + th[k + 2]
}
# ARH(1) and TOEPH: the four variances, then the correlations.
het <- function(th, i, R) { sd <- sqrt(th[1:4][o$t[i]]); outer(sd, sd) * R }
varh <- function(th, i) het(th, i, th[5]^abs(outer(o$t[i], o$t[i], "-")))
vtoeph <- function(th, i) {
  lag <- abs(outer(o$t[i], o$t[i], "-"))
  het(th, i, ifelse(lag == 0, 1, th[4 + pmax(lag, 1)]))
}
# Random intercept and slope: UN(1,1), UN(2,1), UN(2,2), then the residual
# variances of the females and of the males.
vrs <- function(th, i) {
  Z <- cbind(1, o$age[i]); G <- matrix(c(th[1], th[2], th[2], th[3]), 2)
  Z %*% G %*% t(Z) + diag(ifelse(female[i], th[4], th[5]), length(i))
}
gls_fixed <- function(th, vfun) {
  xvx <- matrix(0, 2, 2); xvy <- c(0, 0)
  for (g in unique(o$s)) {
    i <- which(o$s == g); Vi <- solve(vfun(th, i))
    xvx <- xvx + t(X[i, ]) %*% Vi %*% X[i, ]; xvy <- xvy + t(X[i, ]) %*% Vi %*% y[i]
  }
  C <- solve(xvx)
  c(rbind(as.numeric(C %*% xvy), sqrt(diag(C))))  # intercept, its SE, slope, its SE
}
ctl <- list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 5000, iter.max = 2000)
# UN through its Cholesky root, so every point is positive definite.
un_from_root <- function(l) {
  L <- matrix(0, 4, 4); L[lower.tri(L, diag = TRUE)] <- l
  V <- L %*% t(L); unlist(lapply(1:4, function(i) V[i, 1:i]))
}
S <- cov(matrix(y - fitted(lm(y ~ o$age)), ncol = 4, byrow = TRUE))
l0 <- t(chol(S))[lower.tri(S, diag = TRUE)]
r <- nlminb(l0, function(l) m2ll(un_from_root(l), y, X, o$s, vun, TRUE), control = ctl)
un <- list(theta = un_from_root(r$par), m2 = r$objective)
un$fixed <- gls_fixed(un$theta, vun)
r <- nlminb(c(1, 5, 2, 3), function(th) m2ll(th, y, X, o$s, vcs, TRUE),
            lower = c(1e-8, -Inf, 1e-8, -Inf), control = ctl)
cs <- list(theta = r$par, m2 = r$objective)
cs$fixed <- gls_fixed(cs$theta, vcs)
fit_het <- function(start, vfun) {
  k <- length(start)
  r <- nlminb(start, function(th) m2ll(th, y, X, o$s, vfun, TRUE),
              lower = c(rep(1e-8, 4), rep(-0.999, k - 4)), upper = c(rep(Inf, 4), rep(0.999, k - 4)), control = ctl)
  list(theta = r$par, m2 = r$objective, fixed = gls_fixed(r$par, vfun), codes = c(rep(1, 4), rep(0, k - 4)))
}
arh <- fit_het(c(diag(S), 0.5), varh)
toeph <- fit_het(c(diag(S), 0.5, 0.5, 0.5), vtoeph)
# Through G's Cholesky root and the residual standard deviations.
rs_from_root <- function(l) c(l[1]^2, l[1] * l[2], l[2]^2 + l[3]^2, l[4]^2, l[5]^2)
r <- nlminb(c(2, -0.1, 0.1, 1, 1.2), function(l) m2ll(rs_from_root(l), y, X, o$s, vrs, TRUE), control = ctl)
rs <- list(theta = rs_from_root(r$par), m2 = r$objective, codes = rep(1, 5))
rs$fixed <- gls_fixed(rs$theta, vrs)
un$codes <- rep(1, 10); cs$codes <- rep(1, 4)
# nlme on the same models.
g <- gls(distance ~ age, o, correlation = corSymm(form = ~ 1 | s),
         weights = varIdent(form = ~ 1 | t), method = "REML")
stopifnot(abs(-2 * logLik(g) - un$m2) < 1e-5,
          max(abs(getVarCov(g, individual = 1) - un_matrix(un$theta))) < 1e-4 * max(un$theta),
          max(abs(coef(g) - un$fixed[c(1, 3)])) < 1e-4)  # gls to its own tolerance
o$f <- as.numeric(female); o$m <- 1 - o$f
l <- lme(distance ~ age, o, random = list(s = pdDiag(~ f + m - 1)),
         weights = varIdent(form = ~ 1 | Sex), method = "REML",
         control = lmeControl(msMaxIter = 500, tolerance = 1e-12))
ve <- (l$sigma * c(1, coef(l$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)))^2
vr <- as.numeric(VarCorr(l)[c("f", "m"), "Variance"])
nlme_cs <- c(ve[names(ve) == "Female"], vr[1], ve[names(ve) == "Male"], vr[2])
stopifnot(abs(-2 * logLik(l) - cs$m2) < 1e-5, max(abs(nlme_cs - cs$theta)) < 1e-4 * max(cs$theta))
ga <- gls(distance ~ age, o, correlation = corAR1(form = ~ 1 | s),
          weights = varIdent(form = ~ 1 | t), method = "REML")
stopifnot(abs(-2 * logLik(ga) - arh$m2) < 1e-5, abs(coef(ga$modelStruct$corStruct, FALSE) - arh$theta[5]) < 1e-4)
lr <- lme(distance ~ age, o, random = ~ age | s, weights = varIdent(form = ~ 1 | Sex), method = "REML",
          control = lmeControl(msMaxIter = 500, tolerance = 1e-12, opt = "optim"))
vr <- (lr$sigma * c(1, coef(lr$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)))^2
nlme_rs <- c(getVarCov(lr)[c(1, 2, 4)], vr[names(vr) == "Female"], vr[names(vr) == "Male"])
stopifnot(abs(-2 * logLik(lr) - rs$m2) < 1e-5, max(abs(nlme_rs - rs$theta)) < 1e-3 * max(rs$theta),
          max(abs(fixef(lr) - rs$fixed[c(1, 3)])) < 1e-3)  # lme to its own tolerance
row <- function(f, r, statement)
  sprintf("    {%.17g, \"%s\", %.12f, {%s}, {%s}},", f, statement, r$m2 + 2 * (n - p) * log(f),
          paste(sprintf("%.15g", r$theta * f^(2 * r$codes)), collapse = ", "),
          paste(sprintf("%.15g", r$fixed * f), collapse = ", "))
out <- c("// Generated by tests/reference/remla_units_unprofiled.R; do not edit.",
         "// factor, statement, -2 res log likelihood, covariance parameters,",
         "// intercept, its standard error, slope, its standard error",
         "const UnprofiledCase kUnprofiledCases[] = {")
for (f in c(1e-8, 1e8))
  out <- c(out, row(f, un, "repeated t / subject=s type=un;"),
           row(f, cs, "repeated / subject=s type=cs group=sex;"),
           row(f, arh, "repeated t / subject=s type=arh(1);"),
           row(f, toeph, "repeated t / subject=s type=toeph;"),
           row(f, rs, "random intercept age / subject=s type=un; repeated / subject=s group=sex;"))
out <- c(out, "};")
writeLines(out, "tests/remla/data/remla_units_unprofiled_ref.inc")
