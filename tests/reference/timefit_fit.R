# Reference fits of the TIMEFIT procedure checked by
# tests/timefit/timefit_fit_e2e_test.cc. Run:
#   Rscript tests/reference/timefit_fit.R > tests/timefit/timefit_fit_ref.h
#
# Three data sets: MASS::motors (right censoring, one covariate),
# survival::capacitor with weights drawn here (right censoring, a CLASS
# effect and a covariate), and interval-inspection lifetimes drawn here
# (left, right and interval censoring and exact times, a CLASS effect, a
# covariate, an offset and weights). Every distribution against
# survival::survreg; the log-gamma model against its likelihood written
# below with dgamma/pgamma, maximised with optim and finished by Newton
# steps on numDeriv's gradient and Hessian (whose inverse gives the
# standard errors). The capacitor data leave the gamma shape unbounded and
# are not fitted with it.
#
# Conventions of the procedure: the log-likelihood of a model of the log
# lifetime is that of the log lifetime (survreg's plus the weighted sum of
# the log exact times); the scale's standard error is sigma times
# survreg's standard error of log(sigma); the last level of a CLASS
# variable is aliased (estimate 0).
suppressMessages({
  library(survival)
  library(MASS)
  library(numDeriv)
})
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
str_of <- function(v) ifelse(is.na(v), ".", formatC(v, digits = 17, format = "g"))
ctl <- survreg.control(rel.tolerance = 1e-14, toler.chol = 1e-15, maxiter = 500)

motors <- MASS::motors
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "timefit_data.R"))
n <- nrow(insp_data)

data_step <- function(name, df) {
  rows <- apply(df, 1, function(r) paste(str_of(r), collapse = " "))
  paste0("data ", name, ";\n  input ", paste(names(df), collapse = " "), ";\n  datalines;\n",
         paste(rows, collapse = "\n"), "\n;\nrun;\n")
}

cat("// Reference fits of tests/timefit/timefit_fit_e2e_test.cc, printed by\n")
cat("// tests/reference/timefit_fit.R (survival::survreg; the log-gamma model by\n")
cat("// its likelihood written in R) on the data below.\n")
cat("#pragma once\n\n#include <string>\n#include <vector>\n\nnamespace timefit_fit_ref {\n\n")
for (d in list(list("kMotors", "motors", motors), list("kCapacitor", "cap", cap), list("kInspection", "insp", insp_data))) {
  cat(sprintf("inline const std::string %s =\n", d[[1]]))
  lines <- strsplit(data_step(d[[2]], d[[3]]), "\n")[[1]]
  for (l in lines) cat(sprintf("    \"%s\\n\"\n", l))
  cat("    ;\n\n")
}
cat("// One row of the estimates table: parameter, level, estimate, standard error.\n")
cat("struct Row {\n  const char* parameter;\n  const char* level;\n  double estimate, stdErr;\n};\n\n")
cat("struct Case {\n  const char* name;\n  const std::string* data;\n  const char* statements;  // CLASS, WEIGHT and MODEL\n")
cat("  std::vector<Row> rows;\n  double logLik;\n  double seTol;  // relative tolerance of the standard errors\n};\n\n")
cat("inline const std::vector<Case> kCases = {\n")

emit <- function(name, data, stmts, rows, loglik, seTol = 1e-7) {
  cat(sprintf("    {\"%s\", &%s, \"%s\",\n     {", name, data, stmts))
  cat(paste(sprintf("{\"%s\", \"%s\", %s, %s}", rows$p, rows$l, formatC(rows$e, digits = 17, format = "g"),
                    formatC(rows$s, digits = 17, format = "g")), collapse = ",\n      "))
  cat(sprintf("},\n     %s, %s},\n", formatC(loglik, digits = 17, format = "g"), formatC(seTol, format = "g")))
}

rows_of <- function(fit, parms, levels, scaleRow = TRUE) {
  b <- coef(fit)
  V <- vcov(fit)
  e <- numeric(0)
  s <- numeric(0)
  for (nm in parms) {
    if (is.na(nm)) {
      e <- c(e, 0)
      s <- c(s, 0)
    } else {
      e <- c(e, b[[nm]])
      s <- c(s, sqrt(V[nm, nm]))
    }
  }
  p <- names(parms)
  l <- levels
  if (scaleRow) {
    p <- c(p, "Scale")
    l <- c(l, "")
    if (nrow(V) > length(b)) {
      e <- c(e, fit$scale)
      s <- c(s, fit$scale * sqrt(V["Log(scale)", "Log(scale)"]))
    } else {
      e <- c(e, fit$scale)
      s <- c(s, 0)
    }
  }
  data.frame(p = p, l = l, e = e, s = s)
}

dists <- list(c("weibull", "WEIBULL", "log"), c("exponential", "EXPONENTIAL", "log"),
              c("lognormal", "LOGNORMAL", "log"), c("loglogistic", "LLOGISTIC", "log"),
              c("gaussian", "NORMAL", "raw"), c("logistic", "LOGISTIC", "raw"),
              c("extreme", "WEIBULL NOLOG", "raw"))

for (dd in dists) {
  dist <- dd[1]
  opt <- dd[2]
  logged <- dd[3] == "log"
  # motors: right censoring, one covariate.
  f <- survreg(Surv(time, cens) ~ temp, data = motors, dist = dist, control = ctl)
  ll <- f$loglik[2] + if (logged) sum(log(motors$time[motors$cens == 1])) else 0
  emit(paste0("motors_", dist), "kMotors", sprintf("model time*cens(0) = temp / d=%s itprint;", opt),
       rows_of(f, c(Intercept = "(Intercept)", temp = "temp"), c("", "")), ll)
  # capacitor: a CLASS effect, a covariate and weights.
  cap$v <- factor(cap$voltage, levels = c(350, 200, 250, 300))
  f <- survreg(Surv(time, status) ~ temperature + v, data = cap, weights = w, dist = dist, control = ctl)
  ll <- f$loglik[2] + if (logged) sum(cap$w[cap$status == 1] * log(cap$time[cap$status == 1])) else 0
  emit(paste0("capacitor_", dist), "kCapacitor",
       sprintf("class voltage; weight w; model time*status(0) = temperature voltage / d=%s itprint;", opt),
       rows_of(f, c(Intercept = "(Intercept)", temperature = "temperature", voltage = "v200", voltage = "v250",
                    voltage = "v300", voltage = NA), c("", "", "200", "250", "300", "350")), ll)
  # Inspection data: left, right and interval censoring, a CLASS effect,
  # a covariate, an offset and weights.
  insp_data$gf <- factor(insp_data$g, levels = c(3, 1, 2))
  f <- survreg(Surv(lower, upper, type = "interval2") ~ x + gf + offset(o), data = insp_data, weights = w,
               dist = dist, control = ctl)
  exact <- !is.na(insp_data$lower) & !is.na(insp_data$upper) & insp_data$lower == insp_data$upper
  ll <- f$loglik[2] + if (logged) sum(insp_data$w[exact] * log(insp_data$lower[exact])) else 0
  emit(paste0("inspection_", dist), "kInspection",
       sprintf("class g; weight w; model (lower, upper) = x g / offset=o d=%s itprint;", opt),
       rows_of(f, c(Intercept = "(Intercept)", x = "x", g = "gf1", g = "gf2", g = NA), c("", "", "1", "2", "3")), ll)
}

# A scale held at 1: the Weibull model with NOSCALE SCALE=1 is survreg's
# with scale = 1.
f <- survreg(Surv(time, cens) ~ temp, data = motors, dist = "weibull", scale = 1, control = ctl)
emit("motors_weibull_scale1", "kMotors", "model time*cens(0) = temp / scale=1 noscale itprint;",
     rows_of(f, c(Intercept = "(Intercept)", temp = "temp"), c("", "")),
     f$loglik[2] + sum(log(motors$time[motors$cens == 1])))

# NOINT with INTERCEPT=16: the intercept held at 16 is an offset.
f <- survreg(Surv(time, cens) ~ temp - 1 + offset(rep(16, nrow(motors))), data = motors, dist = "weibull",
             control = ctl)
rows <- rows_of(f, c(temp = "temp"), "")
emit("motors_weibull_noint", "kMotors", "model time*cens(0) = temp / noint intercept=16 itprint;",
     rbind(data.frame(p = "Intercept", l = "", e = 16, s = 0), rows),
     f$loglik[2] + sum(log(motors$time[motors$cens == 1])))

# The log-gamma model: W = ln(k^2 G) / k, G gamma with shape 1/k^2, for
# log lifetime = eta + sigma W. Minus the log-likelihood of the log
# lifetimes; y1, y2 bounds (y2 = y1 for an exact time, NA for a missing
# bound).
lgam_nll <- function(par, X, y1, y2, wt, off) {
  p <- ncol(X)
  beta <- par[1:p]
  sigma <- par[p + 1]
  k <- par[p + 2]
  if (sigma <= 0) return(Inf)
  q <- 1 / k^2
  eta <- drop(X %*% beta) + off
  lcdf <- function(z, upper) {
    xg <- q * exp(k * z)
    pgamma(xg, shape = q, lower.tail = if (k > 0) !upper else upper, log.p = TRUE)
  }
  ldens <- function(z) {
    xg <- q * exp(k * z)
    dgamma(xg, shape = q, log = TRUE) + log(abs(k)) + log(xg)
  }
  z1 <- (y1 - eta) / sigma
  z2 <- (y2 - eta) / sigma
  ll <- numeric(length(y1))
  ex <- !is.na(y1) & !is.na(y2) & y1 == y2
  rc <- !is.na(y1) & is.na(y2)
  lc <- is.na(y1) & !is.na(y2)
  iv <- !is.na(y1) & !is.na(y2) & y1 < y2
  ll[ex] <- ldens(z1[ex]) - log(sigma)
  ll[rc] <- lcdf(z1[rc], TRUE)
  ll[lc] <- lcdf(z2[lc], FALSE)
  if (any(iv)) {
    up <- z1[iv] > 0
    a <- ifelse(up, lcdf(z1[iv], TRUE), lcdf(z2[iv], FALSE))   # the larger tail
    b <- ifelse(up, lcdf(z2[iv], TRUE), lcdf(z1[iv], FALSE))
    ll[iv] <- a + log1p(-exp(b - a))
  }
  -sum(wt * ll)
}

lgam_fit <- function(name, data, stmts, X, y1, y2, wt, off, parms, levels, fixShape = NULL) {
  f0 <- survreg(Surv(exp(y1), exp(y2), type = "interval2") ~ X - 1 + offset(off), weights = wt,
                dist = "weibull", control = ctl)
  free <- if (is.null(fixShape)) seq_len(ncol(X) + 2) else seq_len(ncol(X) + 1)
  full <- function(pf) if (is.null(fixShape)) pf else c(pf, fixShape)
  nll <- function(pf) lgam_nll(full(pf), X, y1, y2, wt, off)
  start <- c(coef(f0), f0$scale, if (is.null(fixShape)) 1 else NULL)
  o1 <- optim(start, nll, gr = function(pf) grad(nll, pf, method.args = list(eps = 1e-4, d = 1e-4, r = 6)),
              method = "BFGS",
              control = list(reltol = 1e-15, maxit = 2000))
  # Newton steps from optim's point on numDeriv's gradient and Hessian,
  # taken in units of the standard errors (u = 0 at the current point), so
  # that every parameter's difference steps are alike: numDeriv's steps
  # relative to the parameters themselves give Hessians good to only about
  # 1e-6 here. The Hessians from steps of 0.02 and 0.04 standard errors
  # agree to about 1e-9, but to 3e-7 for the motors data, whose likelihood
  # is flat in the shape (standard error 14): that case is compared at
  # 1e-6 (seTol).
  par <- o1$par
  D <- sqrt(diag(solve(hessian(nll, par, method.args = list(eps = 1e-4, d = 1e-2, r = 4)))))
  for (it in 1:6) {
    fu <- function(u) nll(par + D * u)
    gu <- grad(fu, rep(0, length(par)), method.args = list(eps = 0.001, r = 6))
    Hu <- hessian(fu, rep(0, length(par)), method.args = list(eps = 0.02, r = 4))
    par <- par - D * solve(Hu, gu)
  }
  fu <- function(u) nll(par + D * u)
  gu <- grad(fu, rep(0, length(par)), method.args = list(eps = 0.001, r = 6))
  Hu <- hessian(fu, rep(0, length(par)), method.args = list(eps = 0.02, r = 4))
  H2 <- hessian(fu, rep(0, length(par)), method.args = list(eps = 0.04, r = 4))
  se <- D * sqrt(diag(solve(Hu)))
  se2 <- D * sqrt(diag(solve(H2)))
  spread <- max(abs(se / se2 - 1))
  message(sprintf("%s: optim %g, max |gradient| in standard errors %g, step sizes' SEs differ by %g", name,
                  o1$value, max(abs(gu)), spread))
  p <- ncol(X)
  e <- c(par[1:p], par[p + 1], if (is.null(fixShape)) par[p + 2] else fixShape)
  s <- c(se[1:p], se[p + 1], if (is.null(fixShape)) se[p + 2] else 0)
  est <- numeric(0)
  ses <- numeric(0)
  for (nm in parms) {
    if (is.na(nm)) {
      est <- c(est, 0)
      ses <- c(ses, 0)
    } else {
      est <- c(est, e[nm])
      ses <- c(ses, s[nm])
    }
  }
  rows <- data.frame(p = c(names(parms), "Scale", "Shape"), l = c(levels, "", ""),
                     e = c(est, e[p + 1], e[p + 2]), s = c(ses, s[p + 1], s[p + 2]))
  emit(name, data, stmts, rows, -nll(par[free]), if (spread < 3e-8) 1e-7 else 1e-6)
}

Xm <- cbind(1, motors$temp)
ym <- log(motors$time)
lgam_fit("motors_gamma", "kMotors", "model time*cens(0) = temp / d=gamma itprint;", Xm, ym,
         ifelse(motors$cens == 1, ym, NA), rep(1, nrow(motors)), rep(0, nrow(motors)), c(Intercept = 1, temp = 2),
         c("", ""))
lgam_fit("motors_gamma_shape1", "kMotors", "model time*cens(0) = temp / d=gamma shape1=1 noshape1 itprint;", Xm, ym,
         ifelse(motors$cens == 1, ym, NA), rep(1, nrow(motors)), rep(0, nrow(motors)), c(Intercept = 1, temp = 2),
         c("", ""), fixShape = 1)
lgam_fit("motors_gamma_shape_half", "kMotors", "model time*cens(0) = temp / d=gamma shape1=0.5 noshape1 itprint;", Xm,
         ym, ifelse(motors$cens == 1, ym, NA), rep(1, nrow(motors)), rep(0, nrow(motors)),
         c(Intercept = 1, temp = 2), c("", ""), fixShape = 0.5)
Xi <- cbind(1, insp_data$x, insp_data$g == 1, insp_data$g == 2)
lgam_fit("inspection_gamma", "kInspection",
         "class g; weight w; model (lower, upper) = x g / offset=o d=gamma itprint;", Xi, log(insp_data$lower),
         log(insp_data$upper), insp_data$w, insp_data$o, c(Intercept = 1, x = 2, g = 3, g = 4, g = NA),
         c("", "", "1", "2", "3"))
Xp <- cbind(1, insp_data$x)
lgam_fit("inspection_gamma_plain", "kInspection", "model (lower, upper) = x / d=gamma itprint;", Xp,
         log(insp_data$lower), log(insp_data$upper), rep(1, n), rep(0, n), c(Intercept = 1, x = 2), c("", ""))
cat("};\n\n}  // namespace timefit_fit_ref\n")
