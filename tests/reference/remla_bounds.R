# Reference values of the REMLA tests of fits with a parameter on or near a
# bound, and in the units users have (tests/remla/rmlbound_e2e_test.cc).
#
# Data are simulated here (fixed seeds) and written with the values:
#   slopes: 10 subjects, 5 visits at times in [0, 10], a random intercept and
#     slope; set 12 has an optimum of full rank whose slope variance is small
#     (0.02 of the intercept's, correlation 0.52), set 2 one of rank 1
#     (correlation -1).
#   years: 10 farms, 6 years each in 1990-2020, a random intercept and
#     slope on the year itself; the diagonal model's intercept variance (at
#     the year 0) is 0.
#   weekly: 6 series of 8 weeks, the day near 2e4, an exponential
#     correlation in the day without a nugget.
#   map: 40 points in a 10 x 10 square, a Gaussian correlation; slopes set 1
#     with a Gaussian correlation in the time within subjects.
#   utm: 36 points on map coordinates (x near 5.1e5, y near 5.2e6), an
#     exponential correlation with a range of 900 and a nugget of 0.5%.
#   visits: 8 subjects, 4 visits; the AR(1) and bound cases.
#   times: 12 subjects at 4 times with unequal variances (REPEATED TOEPH).
#
# References:
#   - random intercept and slope: lme4's lmer (REML and ML; bobyqa on the
#     time as it is and centred, the lower of the two) and the -2 (res) log
#     likelihood written out (tests/reference/remla_lik.R) minimised by
#     nlminb over the Cholesky root of G from several starts; the two agree
#     to 1e-6. The optimum over positive semidefinite G is what UN (where it
#     is positive definite), UNR, CSH, TOEPH, FA0(2) and FA(1) must reach; G
#     and the residual variance are written. The diagonal model on the year
#     itself (VC, UN(1)) by nlminb with both variances bounded below by 0.
#   - exponential, Gaussian and spherical correlations: nlme's gls without a
#     nugget; with nugget = TRUE its nugget goes to 1e-9 and the likelihood
#     is the same, so the optimum of the LOCAL models (exponential, SP(POW)
#     = corCAR1 in the day, AR(1) on the equally spaced weeks) is on the
#     nugget's bound 0. The written-out likelihood with a nugget bounded by
#     0 (nlminb) confirms it.
#   - AR(1) held at 0.9: gls with corAR1(0.9, fixed = TRUE); the random
#     slope variance held at 3 and UN(1,1) held at 3: the written-out
#     likelihood minimised over the other parameters.
#   - an indefinite G with its first variance at 0 beside a covariance: the
#     REML objective at the PARMS point (the residual variance profiled out
#     by a one-dimensional search), continuous in that variance.
#   - REPEATED TOEPH: the written-out likelihood minimised by nlminb.
#
# Writes tests/remla/data/remla_bounds_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_bounds.R
suppressPackageStartupMessages({ library(lme4); library(nlme); library(numDeriv) })
source("tests/reference/remla_lik.R")
ctl <- list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 5000, iter.max = 2000)

gen_slopes <- function(seed) {
  set.seed(seed)
  ns <- 10; nt <- 5
  s <- rep(1:ns, each = nt); x <- round(runif(ns * nt, 0, 10), 1)
  r <- runif(1, -0.9, 0.9); sd1 <- runif(1, 0.3, 3); sd2 <- runif(1, 0.02, 0.4)
  L <- t(chol(matrix(c(sd1^2, r * sd1 * sd2, r * sd1 * sd2, sd2^2), 2)))
  b <- t(L %*% matrix(rnorm(2 * ns), 2))
  y <- round(10 + 0.5 * x + b[s, 1] + b[s, 2] * x + rnorm(ns * nt, 0, 1), 2)
  data.frame(s, x, y)
}
gen_years <- function(seed) {
  set.seed(seed)
  ns <- 10; nt <- 6
  s <- rep(1:ns, each = nt); x <- as.vector(sapply(1:ns, function(i) sort(sample(1990:2020, nt))))
  b0 <- rnorm(ns, 0, 3); b1 <- rnorm(ns, 0, 0.15)
  y <- round(50 + 0.2 * (x - 2005) + b0[s] + b1[s] * (x - 2005) + rnorm(ns * nt, 0, 1.5), 2)
  data.frame(s, x, y)
}
gen_weekly <- function(seed) {
  set.seed(seed)
  ns <- 6; nt <- 8
  s <- rep(1:ns, each = nt); day <- 20000 + rep(7 * (0:(nt - 1)), ns) + rep(sample(0:3, ns, TRUE), each = nt)
  e <- unlist(lapply(1:ns, function(i) {
    d <- day[s == i]; S <- 4 * exp(-abs(outer(d, d, "-")) / 20); as.vector(t(chol(S)) %*% rnorm(nt))
  }))
  data.frame(s, day, y = round(30 + 0.05 * (day - 20000) + e, 2))
}
gen_map <- function(seed) {
  set.seed(seed)
  n <- 40; x <- round(runif(n, 0, 10), 2); y <- round(runif(n, 0, 10), 2)
  D <- as.matrix(dist(cbind(x, y))); S <- 2 * exp(-(D / 3)^2) + 0.5 * diag(n)
  data.frame(x, y, z = round(5 + 0.3 * x + as.vector(t(chol(S)) %*% rnorm(n)), 3))
}
gen_utm <- function(seed) {
  set.seed(seed)
  n <- 36; x <- round(512000 + runif(n, 0, 4000)); y <- round(5230000 + runif(n, 0, 4000))
  D <- as.matrix(dist(cbind(x, y))); S <- 4 * exp(-D / 900) + 0.02 * diag(n)
  data.frame(x, y, z = round(50 + 0.001 * (x - 512000) + as.vector(t(chol(S)) %*% rnorm(n)), 3))
}
gen_visits <- function(seed) {
  set.seed(seed)
  ns <- 8; nt <- 4
  s <- rep(1:ns, each = nt); x <- rep(0:(nt - 1), ns) + round(runif(ns * nt, -0.3, 0.3), 1)
  b0 <- rnorm(ns, 0, 1); b1 <- 0.3 * b0 + rnorm(ns, 0, 0.15)
  data.frame(s, x, y = round(10 + 0.5 * x + b0[s] + b1[s] * x + rnorm(ns * nt, 0, 0.8), 2))
}

# Random intercept and slope: lmer and the written-out likelihood over the
# Cholesky root of G (on the covariate centred at m, carried back).
slope_fit <- function(d, reml) {
  m <- mean(d$x); d$xc <- d$x - m
  best <- Inf
  for (form in c("y ~ x + (x | s)", "y ~ xc + (xc | s)")) {
    fit <- suppressWarnings(suppressMessages(lmer(as.formula(form), d, REML = reml,
      control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))))
    best <- min(best, -2 * as.numeric(logLik(fit)))
  }
  X <- cbind(1, d$x)
  vfun <- function(p, i) {
    Z <- cbind(1, d$x[i] - m); L <- matrix(c(p[1], p[2], 0, p[3]), 2)
    Z %*% L %*% t(L) %*% t(Z) + diag(p[4], length(i))
  }
  f <- function(p) m2ll(p, d$y, X, d$s, vfun, reml)
  own <- Inf
  for (st in list(c(1, 0, 0.1, 1), c(1, 0.1, 0.1, 1), c(2, -0.1, 0.05, 0.5), c(0.5, 0.05, 0.2, 1))) {
    r <- nlminb(st, f, lower = c(-Inf, -Inf, 0, 1e-8), control = ctl)
    if (r$objective < own) { own <- r$objective; p <- r$par }
  }
  stopifnot(abs(own - best) < 1e-6 * best)
  Lc <- matrix(c(p[1], p[2], 0, p[3]), 2); A <- matrix(c(1, 0, -m, 1), 2)  # b = A b_centred
  G <- A %*% Lc %*% t(Lc) %*% t(A)
  list(m2 = own, g = c(G[1, 1], G[2, 1], G[2, 2], p[4]))
}
# The diagonal model on the covariate as it is (G = diag(v1, v2)).
diag_fit <- function(d, reml) {
  X <- cbind(1, d$x)
  vfun <- function(p, i) { Z <- cbind(1, d$x[i]); Z %*% diag(p[1:2]) %*% t(Z) + diag(p[3], length(i)) }
  f <- function(p) m2ll(p, d$y, X, d$s, vfun, reml)
  own <- Inf
  for (st in list(c(1, 1e-3, 1), c(10, 1e-4, 2), c(0, 1e-2, 3))) {
    r <- nlminb(st, f, lower = c(0, 0, 1e-8), control = ctl)
    if (r$objective < own) { own <- r$objective; p <- r$par }
  }
  list(m2 = own, g = c(p[1], p[2], p[3]))
}

slopes12 <- gen_slopes(12); slopes2 <- gen_slopes(2); years <- gen_years(3)
fits <- list(
  slopes12 = lapply(c(TRUE, FALSE), function(r) slope_fit(slopes12, r)),
  slopes2 = lapply(c(TRUE, FALSE), function(r) slope_fit(slopes2, r)),
  years = lapply(c(TRUE, FALSE), function(r) slope_fit(years, r)),
  yearsDiag = lapply(c(TRUE, FALSE), function(r) diag_fit(years, r)))
# The years' diagonal optimum has the intercept variance on its bound 0.
stopifnot(fits$yearsDiag[[1]]$g[1] < 1e-6, fits$yearsDiag[[2]]$g[1] < 1e-6)

# Correlations in the day, on the map and on map coordinates: gls without a
# nugget; with one, the same likelihood (its nugget at 0).
weekly <- gen_weekly(1); map <- gen_map(1); utm <- gen_utm(1); slopes1 <- gen_slopes(1)
gc <- glsControl(tolerance = 1e-10, msTol = 1e-12, maxIter = 500, msMaxIter = 500)
gls_m2 <- function(cs, data, form, reml, start) {
  g <- gls(form, data, correlation = cs, method = if (reml) "REML" else "ML", control = gc)
  -2 * as.numeric(logLik(g))
}
spatial <- list()
for (reml in c(TRUE, FALSE)) {
  k <- if (reml) "reml" else "ml"
  w0 <- gls_m2(corExp(20, form = ~ day | s), weekly, y ~ day, reml)
  w1 <- gls_m2(corExp(c(20, 0.1), form = ~ day | s, nugget = TRUE), weekly, y ~ day, reml)
  w2 <- gls_m2(corCAR1(0.95, form = ~ day | s), weekly, y ~ day, reml)
  w3 <- gls_m2(corAR1(0.7, form = ~ 1 | s), weekly, y ~ day, reml)
  stopifnot(abs(w1 - w0) < 1e-5, abs(w2 - w0) < 1e-6, abs(w3 - w0) < 1e-6)
  u0 <- gls_m2(corExp(1000, form = ~ x + y), utm, z ~ x, reml)
  u1 <- gls_m2(corSpher(1000, form = ~ x + y), utm, z ~ x, reml)
  m0 <- gls_m2(corGaus(0.4, form = ~ x + y), map, z ~ x, reml)
  # Gaussian in the visit's time within subjects: the best of several
  # starts of the range.
  l0 <- min(sapply(c(0.2, 0.5, 1, 2), function(r) gls_m2(corGaus(r, form = ~ x | s), slopes1, y ~ x, reml)))
  spatial[[k]] <- c(weekly = w0, utmExp = u0, utmSph = u1, mapGau = m0, longGau = l0)
}
# The nugget of the weekly and map-coordinate models written out: its
# optimum is on its bound 0 (REML).
nugget_fit <- function(data, X, subj, dist, corr, start) {
  vf <- function(p, i) p[1] * corr(dist(i), p[2]) + diag(p[3], length(i))
  f <- function(p) m2ll(p, data$y, X, subj, vf, TRUE)
  r <- nlminb(start, f, lower = c(1e-8, 1e-8, 0), control = ctl)
  r
}
# (The fixed-effect columns centred: the REML likelihood is the same, and
# R's solve of X'V^-1X on the day itself is near singular.)
wn <- nugget_fit(weekly, cbind(1, weekly$day - mean(weekly$day)), weekly$s, function(i) abs(outer(weekly$day[i], weekly$day[i], "-")),
                 function(D, r) exp(-D / r), c(2, 15, 0.5))
stopifnot(wn$par[3] < 1e-6, abs(wn$objective - spatial$reml[["weekly"]]) < 1e-6)
utmy <- utm; utmy$y <- utm$z
un <- nugget_fit(utmy, cbind(1, utm$x - mean(utm$x)), rep(1, nrow(utm)), function(i) as.matrix(dist(cbind(utm$x, utm$y)))[i, i],
                 function(D, r) exp(-D / r), c(2, 300, 0.5))
stopifnot(un$par[3] < 1e-6, abs(un$objective - spatial$reml[["utmExp"]]) < 1e-6)

# AR(1) held at 0.9, REML, on the visits of set 2.
visits2 <- gen_visits(2); visits5 <- gen_visits(5)
ar09 <- -2 * as.numeric(logLik(gls(y ~ x, visits2, correlation = corAR1(0.9, form = ~ 1 | s, fixed = TRUE),
                                   method = "REML", control = gc)))
# REPEATED AR(1) of the visits of set 5 (the absolute criterion's case).
ar5 <- gls(y ~ x, visits5, correlation = corAR1(0.5, form = ~ 1 | s), method = "REML", control = gc)
ar5m2 <- -2 * as.numeric(logLik(ar5))
ar5rho <- as.numeric(coef(ar5$modelStruct$corStruct, unconstrained = FALSE))
# The random slope variance held at 3 (no intercept variance), and UN(1,1)
# held at 3 beside the covariance and slope variance, REML, visits of set 2.
Xv <- cbind(1, visits2$x)
fs <- function(p) m2ll(p, visits2$y, Xv, visits2$s, function(p, i) 3 * outer(visits2$x[i], visits2$x[i]) + diag(p[1], length(i)), TRUE)
heldSlope <- optimize(fs, c(1e-3, 20), tol = 1e-12)
fu <- function(p) m2ll(p, visits2$y, Xv, visits2$s, function(p, i) {
  Z <- cbind(1, visits2$x[i]); Z %*% matrix(c(3, p[1], p[1], p[2]), 2) %*% t(Z) + diag(p[3], length(i)) }, TRUE)
heldUn <- nlminb(c(0, 0.2, 1), fu, lower = c(-Inf, 0, 1e-8), control = ctl)

# An indefinite G, its first variance at 0 (and 1e-10) beside the covariance,
# at the PARMS point (0 or 1e-10, 0.065, 0.048, 1.78) of slopes set 7: the
# parameters are the ratios to the residual variance 1.78, which is profiled.
slopes7 <- gen_slopes(7); X7 <- cbind(1, slopes7$x)
indefinite <- sapply(c(0, 1e-10, 1e-6), function(v1) {
  G <- matrix(c(v1, 0.065, 0.065, 0.048), 2) / 1.78
  g <- function(ls2) m2ll(0, slopes7$y, X7, slopes7$s, function(th, i) {
    Z <- cbind(1, slopes7$x[i]); exp(ls2) * (Z %*% G %*% t(Z) + diag(length(i))) }, TRUE)
  optimize(g, c(-5, 5), tol = 1e-12)$objective
})

# REPEATED TOEPH of twelve subjects at four times with unequal variances:
# the written-out REML likelihood over the variances and the lag
# correlations (nlminb from several starts).
gen_times <- function(seed) {
  set.seed(seed); ns <- 12; nt <- 4
  s <- rep(1:ns, each = nt); t <- rep(1:nt, ns); x <- t + round(runif(ns * nt, -0.3, 0.3), 2)
  b0 <- rnorm(ns, 0, 1); b1 <- rnorm(ns, 0, 0.3)
  e <- as.vector(sapply(1:ns, function(i) {
    S <- 0.8 * 0.6^abs(outer(1:nt, 1:nt, "-")) * outer(sqrt(1:nt), sqrt(1:nt)); t(chol(S)) %*% rnorm(nt) }))
  data.frame(s, t, x, y = round(20 + 0.7 * x + b0[s] + b1[s] * x + e, 3))
}
times <- gen_times(42)
Xt <- cbind(1, times$x)
ft <- function(p) m2ll(p, times$y, Xt, times$s, function(p, i) {
  v <- sqrt(p[1:4]); ((v %o% v) * toeplitz(c(1, p[5:7])))[times$t[i], times$t[i]] }, TRUE)
toeph <- Inf
for (st in list(c(2, 1.5, 4.9, 4, 0.77, 0.46, 0.3), c(1, 1, 1, 1, 0.5, 0.2, 0), c(2, 2, 4, 4, 0.3, 0.1, 0.05))) {
  r <- nlminb(st, ft, lower = c(rep(1e-6, 4), rep(-0.999, 3)), upper = c(rep(Inf, 4), rep(0.999, 3)), control = ctl)
  if (r$objective < toeph) { toeph <- r$objective; toephPar <- r$par }
}

rows <- function(d, fmt) paste(apply(d, 1, function(r) do.call(sprintf, c(list(fmt), as.list(r)))), collapse = "\\n")
num <- function(name, v) sprintf("const std::vector<double> %s = {%s};", name, paste(sprintf("%.15g", v), collapse = ", "))
fit_lines <- function(name, f) c(num(paste0(name, "Reml"), c(f[[1]]$m2, f[[1]]$g)), num(paste0(name, "Ml"), c(f[[2]]$m2, f[[2]]$g)))
writeLines(c(
  "// Generated by tests/reference/remla_bounds.R; do not edit.",
  sprintf("constexpr const char* kSlopes12Rows = \"%s\\n\";", rows(slopes12, "%d %.1f %.2f")),
  sprintf("constexpr const char* kSlopes2Rows = \"%s\\n\";", rows(slopes2, "%d %.1f %.2f")),
  sprintf("constexpr const char* kSlopes7Rows = \"%s\\n\";", rows(slopes7, "%d %.1f %.2f")),
  sprintf("constexpr const char* kSlopes1Rows = \"%s\\n\";", rows(slopes1, "%d %.1f %.2f")),
  sprintf("constexpr const char* kTimesRows = \"%s\\n\";", rows(times, "%d %d %.2f %.3f")),
  sprintf("constexpr const char* kYearsRows = \"%s\\n\";", rows(years, "%d %d %.2f")),
  sprintf("constexpr const char* kWeeklyRows = \"%s\\n\";", rows(weekly, "%d %d %.2f")),
  sprintf("constexpr const char* kMapRows = \"%s\\n\";", rows(map, "%.2f %.2f %.3f")),
  sprintf("constexpr const char* kUtmRows = \"%s\\n\";", rows(utm, "%d %d %.3f")),
  sprintf("constexpr const char* kVisits2Rows = \"%s\\n\";", rows(visits2, "%d %.1f %.2f")),
  sprintf("constexpr const char* kVisits5Rows = \"%s\\n\";", rows(visits5, "%d %.1f %.2f")),
  "// -2 (res) log likelihood, then G(1,1), G(2,1), G(2,2) and the residual variance",
  "// (the diagonal fits: G(1,1), G(2,2), residual).",
  fit_lines("kSlopes12", fits$slopes12), fit_lines("kSlopes2", fits$slopes2),
  fit_lines("kYears", fits$years), fit_lines("kYearsDiag", fits$yearsDiag),
  "// -2 (res) log likelihood of the correlation models, REML then ML: weekly",
  "// exponential in the day, exponential and spherical on map coordinates,",
  "// Gaussian on the square, Gaussian in the time of slopes set 1.",
  num("kSpatialReml", spatial$reml), num("kSpatialMl", spatial$ml),
  sprintf("constexpr double kAr09M2 = %.15g;", ar09),
  sprintf("constexpr double kAr5M2 = %.15g;", ar5m2),
  sprintf("constexpr double kAr5Rho = %.15g;", ar5rho),
  "// Held slope variance: -2RLL, residual; held UN(1,1): -2RLL, UN(2,1), UN(2,2), residual.",
  num("kHeldSlope", c(heldSlope$objective, heldSlope$minimum)),
  num("kHeldUn", c(heldUn$objective, heldUn$par)),
  "// -2RLL at the PARMS point with the first variance 0, 1e-10 and 1e-6.",
  num("kIndefinite", indefinite),
  "// REPEATED TOEPH of the times: -2RLL, Var(1) .. Var(4), the lag correlations.",
  num("kToeph", c(toeph, toephPar))),
  "tests/remla/data/remla_bounds_ref.inc")
