# Reference values of the REMLA tests of random slopes on a covariate far
# from 0 (tests/remla/rmlslopes_e2e_test.cc).
#
# Data (simulated here with a fixed seed, written with the values): 16 farms
# at two sites, each measured in 10 to 18 of the years 1995-2020; a random
# intercept and year slope per farm, a site effect and a site-specific year
# trend. The model: y = site site*year year, RANDOM intercept year /
# SUBJECT=farm, the year taken as yr = year - 1995 + K for K = 2000, 1e4,
# 1e6 and 1e8 (the year itself is K = 1995).
#
# The fit: lme4's lmer on the year about 2008 (the same model at every K:
# only G's parametrization moves), REML and ML. With T the change u = T u~
# of the random effects from the year about 2008 to yr (T = [1, -c; 0, 1],
# c = 2008 - 1995 + K), G at yr is T G~ T': UN's G(1,1), G(2,1), G(2,2);
# FA0(2)'s loadings are its lower root; UNR's and CSH's its variances and
# correlation. Standard errors: the asymptotic covariance W = 2 H^-1, H the
# Hessian (numDeriv) of the -2 (res) log likelihood written out
# (tests/reference/remla_lik.R) over G~'s elements and the residual
# variance, carried through the Jacobian of each structure's parameters
# (J W J', the delta method, exact at the optimum). The likelihood written
# out reaches lmer's value to 1e-8.
# The random-effect solutions of farms 1 and 9 and their standard errors of
# prediction (the u block of the inverse of the mixed-model equations),
# carried by T; farm 1's block of the G-scaled mixed-model equations; an ESTIMATE of farm 3 in 2012 with its random part (x'b +
# z'u and its prediction-error variance); the conditional predictions of
# the first three records (fitted values).
#
# Writes tests/remla/data/remla_slopes_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_slopes.R
suppressPackageStartupMessages({ library(lme4); library(numDeriv) })
source("tests/reference/remla_lik.R")

set.seed(123)
nf <- 16
rows <- NULL
for (f in 1:nf) {
  site <- 1 + (f > nf / 2)
  yrs <- sort(sample(1995:2020, sample(10:18, 1)))
  b0 <- rnorm(1, 0, 2500); b1 <- rnorm(1, 0, 250)
  y <- 60000 + 1500 * (site == 2) + (120 + 80 * (site == 2)) * (yrs - 2008) + b0 + b1 * (yrs - 2008) +
    rnorm(length(yrs), 0, 2400)
  rows <- rbind(rows, data.frame(farm = f, site = site, year = yrs, y = round(y, 1)))
}
d <- rows
d$site <- factor(d$site)
d$yc <- d$year - 2008
X <- model.matrix(~ site * yc, d)
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-3, rhoend = 1e-12))
Ks <- c(2000, 1e4, 1e6, 1e8)

fmt <- function(v) paste(sprintf("%.15g", v), collapse = ", ")
out <- c("// Written by tests/reference/remla_slopes.R.",
         "const char kFarmRows[] =",
         paste0("    \"", apply(rows, 1, function(r) sprintf("%d %d %d %.1f", r[1], r[2], r[3], r[4])), "\\n\""),
         "    ;",
         "const double kFarmShifts[] = {", fmt(Ks), "};")

for (reml in c(TRUE, FALSE)) {
  m <- lmer(y ~ site * yc + (yc | farm), data = d, REML = reml, control = ctl)
  G <- as.matrix(VarCorr(m)$farm); s2 <- sigma(m)^2
  th <- c(G[1, 1], G[2, 1], G[2, 2], s2)
  vfun <- function(t, i) {
    Z <- cbind(1, d$yc[i]); Gt <- matrix(c(t[1], t[2], t[2], t[3]), 2)
    Z %*% Gt %*% t(Z) + t[4] * diag(length(i))
  }
  dev <- function(t) m2ll(t, d$y, X, d$farm, vfun, reml)
  m2 <- dev(th)
  stopifnot(abs(m2 - (if (reml) REMLcrit(m) else deviance(m))) < 1e-6)
  W <- 2 * solve(hessian(dev, th))
  # Mixed-model equations in the centred year: C = [X'X, X'Z; Z'X, Z'Z +
  # s2 G~^-1]^-1 s2, ordered fixed then farm by farm (intercept, slope).
  Z <- matrix(0, nrow(d), 2 * nf)
  for (i in seq_len(nrow(d))) Z[i, 2 * d$farm[i] - 1:0] <- c(1, d$yc[i])
  Gi <- kronecker(diag(nf), solve(G))
  M <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + s2 * Gi))
  Cm <- s2 * solve(M)
  sol <- solve(M, c(crossprod(X, d$y), crossprod(Z, d$y)))
  p <- ncol(X)
  tag <- if (reml) "Reml" else "Ml"
  out <- c(out, sprintf("const double kFarmM2%s = %.15g;", tag, m2))
  mmeq <- NULL
  un <- NULL; unSe <- NULL; fa <- NULL; faSe <- NULL; unr <- NULL; unrSe <- NULL; sol1 <- NULL; est <- NULL
  for (K in Ks) {
    c0 <- 2008 - 1995 + K
    T <- matrix(c(1, 0, -c0, 1), 2)
    # Each structure's parameters as functions of G~ (g11, g21, g22), with
    # their analytic derivatives (deriv): at c near 1e8 the root of T G~ T'
    # formed from its elements, and differences of it, lose every digit of
    # its last element, sqrt(det G~) / sqrt(G(1,1)).
    g11r <- quote(g11 - 2 * c0 * g21 + c0^2 * g22); g21r <- quote(g21 - c0 * g22)
    ex <- list(
      un = list(g11r, g21r, quote(g22)),
      fa = list(bquote(sqrt(.(g11r))), bquote(.(g21r) / sqrt(.(g11r))), bquote(sqrt(g11 * g22 - g21^2) / sqrt(.(g11r)))),
      unr = list(g11r, quote(g22), bquote(.(g21r) / sqrt(.(g11r) * g22))))
    for (kind in c("un", "fa", "unr")) {
      v <- c(); J <- matrix(0, 4, 4); J[4, 4] <- 1
      for (i in 1:3) {
        dd <- eval(deriv(ex[[kind]][[i]], c("g11", "g21", "g22")),
                   list(g11 = th[1], g21 = th[2], g22 = th[3], c0 = c0))
        v <- c(v, as.numeric(dd)); J[i, 1:3] <- attr(dd, "gradient")
      }
      v <- c(v, th[4]); se <- sqrt(diag(J %*% W %*% t(J)))
      if (kind == "un") { un <- c(un, v); unSe <- c(unSe, se) }
      if (kind == "fa") { fa <- c(fa, v); faSe <- c(faSe, se) }
      if (kind == "unr") { unr <- c(unr, v); unrSe <- c(unrSe, se) }
    }
    # Farms 1 and 9: u = T u~ and the standard errors of prediction.
    for (f in c(1, 9)) {
      k <- p + 2 * f - 1:0
      u <- T %*% sol[k]; V <- T %*% Cm[k, k] %*% t(T)
      sol1 <- c(sol1, u, sqrt(diag(V)))
    }
    # Farm 1's G-scaled equations T (G~ Z~'Z~ G~ / s2 + G~) T' (the
    # random-random block of MMEQ as given).
    if (reml) {
      Z1 <- Z[, 1:2]
      E1 <- T %*% (G %*% crossprod(Z1) %*% G / s2 + G) %*% t(T)
      mmeq <- c(mmeq, E1[1, 1], E1[2, 1], E1[2, 2])
    }
    # Farm 3 in 2012 (site 1): x'b + z'u, z over the year about 2008.
    xr <- c(1, 0, 2012 - 2008, 0); zr <- rep(0, 2 * nf); zr[2 * 3 - 1:0] <- c(1, 2012 - 2008)
    l <- c(xr, zr)
    est <- c(est, sum(l * sol), sqrt(drop(t(l) %*% Cm %*% l)))
  }
  fitted3 <- (cbind(X, Z) %*% sol)[1:3]
  out <- c(out,
           sprintf("const double kFarmUn%s[4][4] = {%s};", tag, paste0("{", apply(matrix(un, 4), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmUnSe%s[4][4] = {%s};", tag, paste0("{", apply(matrix(unSe, 4), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmFa%s[4][4] = {%s};", tag, paste0("{", apply(matrix(fa, 4), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmFaSe%s[4][4] = {%s};", tag, paste0("{", apply(matrix(faSe, 4), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmUnr%s[4][4] = {%s};", tag, paste0("{", apply(matrix(unr, 4), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmUnrSe%s[4][4] = {%s};", tag, paste0("{", apply(matrix(unrSe, 4), 2, fmt), "}", collapse = ", ")),
           # per K: farm 1 (u1, u2, se1, se2), farm 9 (the same)
           sprintf("const double kFarmSolution%s[4][8] = {%s};", tag, paste0("{", apply(matrix(sol1, 8), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmEstimate%s[4][2] = {%s};", tag, paste0("{", apply(matrix(est, 2), 2, fmt), "}", collapse = ", ")),
           sprintf("const double kFarmFitted%s[3] = {%s};", tag, fmt(fitted3)))
  if (reml) out <- c(out, sprintf("const double kFarmMmeq[4][3] = {%s};", paste0("{", apply(matrix(mmeq, 3), 2, fmt), "}", collapse = ", ")))
}
# The same farms with the records of a farm correlated in order under
# AR(1) besides the random intercept and slope (REPEATED / TYPE=AR(1)):
# nlme's lme with corAR1 on the year about 2008, G carried to yr as above.
# Per K: -2 (res) log likelihood, UN(1,1), UN(2,1), UN(2,2), AR(1) and the
# residual variance.
suppressPackageStartupMessages(library(nlme))
for (meth in c("REML", "ML")) {
  m <- lme(y ~ site * yc, random = ~ yc | farm, correlation = corAR1(form = ~ 1 | farm), data = d, method = meth,
           control = lmeControl(msMaxIter = 1000, msMaxEval = 5000, tolerance = 1e-10, msTol = 1e-12))
  G <- as.matrix(getVarCov(m))
  phi <- coef(m$modelStruct$corStruct, unconstrained = FALSE)
  ar <- NULL
  for (K in Ks) {
    c0 <- 2008 - 1995 + K
    ar <- c(ar, -2 * as.numeric(logLik(m)), G[1, 1] - 2 * c0 * G[2, 1] + c0^2 * G[2, 2], G[2, 1] - c0 * G[2, 2],
            G[2, 2], phi, m$sigma^2)
  }
  out <- c(out, sprintf("const double kFarmAr1%s[4][6] = {%s};", if (meth == "REML") "Reml" else "Ml",
                        paste0("{", apply(matrix(ar, 6), 2, fmt), "}", collapse = ", ")))
}
# Eight subjects at four times with a covariate x, a random intercept and
# slope on x: lme4's fit is singular (the intercept and slope correlate 1),
# FA0(2)'s lower root of G (UNR's and CSH's variances its squares, their
# correlation 1). With x times 1e8 the REML criterion moves by 2 ln(1e8),
# the slope's loadings by 1e-8 (closed forms of lmer's fit).
vRows <- c("1 1 1.5 3.24", "1 2 2.5 3.23", "1 3 3.0 4.03", "1 4 4.5 3.99", "2 1 1.0 2.72", "2 2 2.0 3.50", "2 3 3.5 5.18", "2 4 4.0 4.37", "3 1 1.0 2.53", "3 2 2.0 4.19", "3 3 3.0 4.26", "3 4 4.5 4.40", "4 1 1.0 4.03", "4 2 2.5 5.14", "4 3 3.0 5.17", "4 4 4.5 5.66", "5 1 1.0 3.11", "5 2 2.5 3.75", "5 3 3.5 4.86", "5 4 4.0 6.00", "6 1 1.5 4.47", "6 2 2.0 4.84", "6 3 3.0 5.25", "6 4 4.0 5.82", "7 1 1.5 4.05", "7 2 2.5 4.22", "7 3 3.0 5.35", "7 4 4.5 5.52", "8 1 1.0 4.37", "8 2 2.0 4.49", "8 3 3.0 5.25", "8 4 4.0 6.21")
v <- read.table(text = vRows, col.names = c("s", "t", "x", "y"))
mv <- lmer(y ~ x + (x | s), data = v, REML = TRUE, control = ctl)
Gv <- as.matrix(VarCorr(mv)$s)
# G's lower root: its second diagonal element is 0 (G is singular).
fa <- c(sqrt(Gv[1, 1]), Gv[2, 1] / sqrt(Gv[1, 1]))
out <- c(out, "const char kSmallRows[] =", paste0("    \"", vRows, "\\n\""), "    ;",
         sprintf("const double kSmallFa0[4] = {%s};", fmt(c(REMLcrit(mv), fa, sigma(mv)^2))))
writeLines(out, "tests/remla/data/remla_slopes_ref.inc")
