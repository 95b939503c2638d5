# Reference values of the REMLA tests of covariates far from 0
# (tests/remla/rmlcentred_e2e_test.cc): the fits, tests, estimates and
# LS-means of the same data with the covariate x shifted by 0, 2000, 1e4,
# 1e6 and 1e8 (a year, a date, a map coordinate).
#
# Six subjects s, two plots g within each, four times t; x a covariate.
# MODEL y = g x g*x t with a random intercept per subject, fitted by lmer
# on x about its mean (the same model: the shift changes the parameters
# only); each quantity of the parameters with x shifted by K is the
# combination of the fitted ones with x about its mean, whose x is then
# x + K - mean: the intercept and the effect of g at x + K = 0 move with K.
# Tests: the Wald F with the containment df (N - rank [X Z] = 36) and the
# Kenward-Roger F, df and p from pbkrtest; the estimates' standard errors
# from vcov (containment) or vcovAdj (Kenward-Roger). pbkrtest takes the
# expected information of the covariance parameters where the fit takes the
# observed one: on these data their Kenward-Roger df differ by up to 1.3e-4.
#
# Then MODEL y = x alone (the intercept and x), the same at every shift: by
# least squares without RANDOM (lm), with the random
# intercept (lmer) and with REPEATED / SUBJECT=s TYPE=CS (gls with
# corCompSymm): -2 (residual) log likelihood, the slope and its standard
# error, and the F test of x.
#
# Writes tests/remla/data/remla_centred_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_centred.R
suppressMessages({library(lme4); library(pbkrtest); library(nlme)})
d <- read.table(text = "
1 a 1 17.5 8.93  1 a 2 13.9 9.17  1 a 3 3.5 6.15  1 a 4 7.1 7.84  
1 b 1 13.9 8.68  1 b 2 0.6 6.54  1 b 3 11.7 8.26  1 b 4 21.5 10.02  
2 a 1 6.3 9.81  2 a 2 14.5 10.73  2 a 3 0.1 6.98  2 a 4 17.3 12.47  
2 b 1 5.8 7.78  2 b 2 21.2 13.24  2 b 3 3.8 7.37  2 b 4 8.9 10.95  
3 a 1 13.6 11.17  3 a 2 0.0 7.96  3 a 3 7.9 9.90  3 a 4 0.4 8.60  
3 b 1 8.5 8.27  3 b 2 8.6 9.46  3 b 3 5.8 7.58  3 b 4 1.5 8.11  
4 a 1 10.3 7.41  4 a 2 4.6 7.00  4 a 3 10.3 6.74  4 a 4 3.5 6.10  
4 b 1 0.1 5.20  4 b 2 15.0 8.42  4 b 3 22.8 10.46  4 b 4 4.4 6.60  
5 a 1 18.3 10.08  5 a 2 0.4 6.82  5 a 3 14.7 7.93  5 a 4 10.6 8.78  
5 b 1 5.3 5.66  5 b 2 11.9 10.07  5 b 3 18.9 9.50  5 b 4 11.2 8.99  
6 a 1 9.3 10.15  6 a 2 21.9 12.66  6 a 3 10.9 10.93  6 a 4 11.0 9.69  
6 b 1 2.0 7.93  6 b 2 0.9 6.91  6 b 3 23.2 14.37  6 b 4 7.4 9.77  ")
v <- as.vector(t(as.matrix(d)))
d <- data.frame(s = factor(v[c(TRUE, FALSE, FALSE, FALSE, FALSE)]), g = factor(v[c(FALSE, TRUE, FALSE, FALSE, FALSE)]),
                t = factor(v[c(FALSE, FALSE, TRUE, FALSE, FALSE)]), x = as.numeric(v[c(FALSE, FALSE, FALSE, TRUE, FALSE)]),
                y = as.numeric(v[c(FALSE, FALSE, FALSE, FALSE, TRUE)]))
# The last level of each classification is the reference, as in the fit
# whose last columns are aliased.
contrasts(d$g) <- contr.treatment(2, base = 2)
contrasts(d$t) <- contr.treatment(4, base = 4)
m <- mean(d$x)
d$xc <- d$x - m
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12))
fit <- lmer(y ~ g * xc + t + (1 | s), data = d, REML = TRUE, control = ctl)
# Coefficients: (Intercept) g1 xc t1 t2 t3 g1:xc.
stopifnot(identical(names(fixef(fit)), c("(Intercept)", "g1", "xc", "t1", "t2", "t3", "g1:xc")))
b <- fixef(fit)
C <- as.matrix(vcov(fit))
Ca <- as.matrix(vcovAdj(fit))
N <- nrow(d)
X <- model.matrix(fit)
Z <- as.matrix(getME(fit, "Z"))
ddf <- N - qr(cbind(X, Z))$rank
row <- function(...) { r <- rep(0, 7); a <- list(...); for (k in seq(1, length(a), 2)) r[a[[k]]] <- a[[k + 1]]; r }
wald <- function(L, df) {
  L <- rbind(L)
  e <- L %*% b
  Fv <- drop(t(e) %*% solve(L %*% C %*% t(L), e)) / nrow(L)
  c(nrow(L), df, Fv, pf(Fv, nrow(L), df, lower.tail = FALSE))
}
kr <- function(L) {
  L <- rbind(L)
  k <- KRmodcomp(fit, L)$test
  c(nrow(L), k["Ftest", "ddf"], k["Ftest", "stat"], k["Ftest", "p.value"])
}
one <- function(L, df, V) {
  e <- sum(L * b); se <- sqrt(drop(L %*% V %*% L))
  c(e, se, df, e / se, 2 * pt(-abs(e / se), df))
}
out <- c()
for (K in c(0, 2000, 1e4, 1e6, 1e8)) {
  x0 <- -(m + K)  # x about its mean where x + K = 0
  Lg <- row(2, 1, 7, x0)                  # g at x + K = 0
  Lx <- row(3, 1, 7, 0.5)                 # the mean slope
  Lgx <- row(7, 1)
  Lt <- rbind(row(4, 1), row(5, 1), row(6, 1))
  sol <- list(row(1, 1, 3, x0), Lg, row(3, 1), row(7, 1), row(4, 1), row(5, 1), row(6, 1))
  slope <- row(3, 1, 7, 1)                # the slope of g = a
  lsm <- list(row(1, 1, 2, 1, 4, 0.25, 5, 0.25, 6, 0.25), row(1, 1, 4, 0.25, 5, 0.25, 6, 0.25))
  for (method in c("contain", "kr")) {
    tests <- list(Lg, Lx, Lgx, Lt)
    if (method == "contain") {
      out <- c(out, unlist(lapply(tests, wald, df = ddf)))
      # Solution: the intercept is contained by the subjects (5 df).
      out <- c(out, unlist(Map(function(L, df) one(L, df, C)[1:3], sol, c(5, rep(ddf, 6)))))
      out <- c(out, one(slope, ddf, C), wald(Lg, ddf))
      out <- c(out, unlist(lapply(lsm, function(L) one(L, ddf, C)[1:3])), one(lsm[[1]] - lsm[[2]], ddf, C)[1:3])
    } else {
      out <- c(out, unlist(lapply(tests, kr)))
      kdf <- function(L) kr(L)[2]
      out <- c(out, unlist(lapply(sol, function(L) one(L, kdf(L), Ca)[1:3])))
      out <- c(out, one(slope, kdf(slope), Ca), kr(Lg))
      out <- c(out, unlist(lapply(lsm, function(L) one(L, kdf(L), Ca)[1:3])),
               one(lsm[[1]] - lsm[[2]], kdf(lsm[[1]] - lsm[[2]]), Ca)[1:3])
    }
  }
}
fitStats <- c(REMLcrit(fit), as.data.frame(VarCorr(fit))$vcov)

# y = x alone: the fits do not depend on the shift (x about its mean).
f1 <- lm(y ~ xc, data = d)
s1 <- summary(f1)$coefficients
f2 <- lmer(y ~ xc + (1 | s), data = d, REML = TRUE, control = ctl)
C2 <- as.matrix(vcov(f2))
f3 <- gls(y ~ xc, data = d, correlation = corCompSymm(form = ~ 1 | s), method = "REML",
          control = glsControl(tolerance = 1e-12, msTol = 1e-12))
C3 <- vcov(f3)
# -2 REML log likelihood of lm (the residual variance profiled, n - 2 df).
r1 <- sum(resid(f1)^2); n2 <- N - 2
m2 <- n2 * log(2 * pi) + n2 * log(r1 / n2) + n2 + log(det(crossprod(model.matrix(f1))))
alone <- c(m2, s1["xc", 1], s1["xc", 2], (s1["xc", 1] / s1["xc", 2])^2,
           REMLcrit(f2), fixef(f2)["xc"], sqrt(C2[2, 2]), fixef(f2)["xc"]^2 / C2[2, 2],
           -2 * logLik(f3)[1], coef(f3)["xc"], sqrt(C3[2, 2]), coef(f3)["xc"]^2 / C3[2, 2])

fmt <- function(v) paste(sprintf("%.12g", v), collapse = ", ")
writeLines(c("// Generated by tests/reference/remla_centred.R; do not edit.",
             "// -2 res log likelihood, Var(s), residual variance.",
             sprintf("const double kCentredFit[] = {%s};", fmt(fitStats)),
             "// Per shift (0, 2000, 1e4, 1e6, 1e8) and df method (containment, Kenward-Roger): the Type 3 tests of",
             "// g, x, x*g and t (NumDF, DenDF, F, p); the solution of the intercept, g a, x, x*g a and t 1-3",
             "// (estimate, standard error, df); the ESTIMATE of the slope of g = a (estimate, standard error, df,",
             "// t, p); the CONTRAST of g at 0 (NumDF, DenDF, F, p); the LS-means of g a and b and their",
             "// difference (estimate, standard error, df).",
             sprintf("const double kCentred[] = {%s};", fmt(out)),
             "// y = x without RANDOM, with the random intercept and with REPEATED CS: -2 res log likelihood,",
             "// the slope of x, its standard error and F.",
             sprintf("const double kCentredAlone[] = {%s};", fmt(alone))),
           "tests/remla/data/remla_centred_ref.inc")
