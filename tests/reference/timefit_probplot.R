# Reference values of tests/timefit/tmfplot_e2e_test.cc: the plotting
# positions of every PPOS= method, the product-limit estimate with its
# Greenwood standard error, the logit-scale pointwise limits of F and the
# simultaneous (equal-precision) band, on the AML data of survival (right
# censored) and the 23 ball-bearing lifetimes (uncensored).
# Run: Rscript tests/reference/timefit_probplot.R > tests/timefit/tmfplot_ref.h
library(survival)
options(digits = 17)

# Positions by their definitions written out: ranks adjusted for censoring,
# the product forms over the numbers at risk.
positions <- function(time, status) {
  o <- order(time, -status); time <- time[o]; status <- status[o]
  n <- length(time); r <- n; i <- 0; inc <- 1; Sx <- 1; Sk <- 1; Sm <- 1
  out <- NULL
  for (k in seq_len(n)) {
    if (status[k] == 0) { inc <- (n + 1 - i) / r; r <- r - 1; next }
    i <- i + inc
    Sx <- Sx * r / (r + 1)
    Skn <- Sk * (r - 1) / r
    mkm <- 1 - (Sk + Skn) / 2; Sk <- Skn
    out <- rbind(out, c(time[k], 1 - Sx, (i - 0.3) / (n + 0.4), qbeta(0.5, i, n - i + 1), 1 - Sk, mkm))
    r <- r - 1
  }
  colnames(out) <- c("time", "exprank", "medrank", "medrank1", "km", "mkm")
  out
}

# The product-limit estimate of F at each distinct event time with
# survfit's Greenwood error and logit limits (F limits = 1 - S limits).
km <- function(time, status, alpha = 0.05) {
  f <- survfit(Surv(time, status) ~ 1, conf.type = "logit", conf.int = 1 - alpha)
  s <- summary(f)
  data.frame(time = s$time, F = 1 - s$surv, se = s$std.err, lower = 1 - s$upper, upper = 1 - s$lower)
}

# The simultaneous band: the factor is the larger root of
# x phi(x) log(b(1-a)/(a(1-b))) = alpha over the band-variable range
# [a, b] of the first and the last event; limits on the logit scale, then
# made monotone.
simul <- function(time, status, alpha = 0.05) {
  k <- km(time, status, alpha)
  n <- length(time)
  f <- survfit(Surv(time, status) ~ 1)
  V <- cumsum(ifelse(f$n.risk > f$n.event, f$n.event / (f$n.risk * (f$n.risk - f$n.event)), 0))[f$n.event > 0]
  K <- V / (1 / n + V)
  a <- K[1]; b <- K[length(K)]
  g <- function(x) x * dnorm(x) * log(b * (1 - a) / (a * (1 - b))) - alpha
  c <- uniroot(g, c(1, 20), tol = 1e-14)$root
  F <- k$F; se <- k$se
  ok <- F > 1e-12 & F < 1 - 1e-12
  W <- c * se / (F * (1 - F))
  lo <- ifelse(ok, F / (F + (1 - F) * exp(W)), NA)
  up <- ifelse(ok, F / (F + (1 - F) / exp(W)), NA)
  for (j in seq_along(lo)[-1]) if (!is.na(lo[j]) && !is.na(lo[j - 1])) lo[j] <- max(lo[j], lo[j - 1])
  for (j in rev(seq_along(up))[-1]) if (!is.na(up[j]) && !is.na(up[j + 1])) up[j] <- min(up[j], up[j + 1])
  list(factor = c, lower = lo, upper = up)
}

num <- function(x) ifelse(is.na(x), "kMissing", sprintf("%.17g", x))
rows <- function(m) paste0("    {", apply(m, 1, function(r) paste(num(r), collapse = ", ")), "},", collapse = "\n")

cat("// Reference values printed by tests/reference/timefit_probplot.R (survival\n")
cat("// package: survfit with Greenwood errors and logit limits; ppoints and\n")
cat("// qbeta positions written out). Do not edit.\n#pragma once\n\n#include <vector>\n\n")
cat("namespace tmfplot_ref {\n\nconstexpr double kMissing = -1e300;  // no limit\n\n")

aml2 <- aml[aml$x == "Maintained", ]
bearings <- c(17.88, 28.92, 33.00, 41.52, 42.12, 45.60, 48.48, 51.84, 51.96, 54.12, 55.56, 67.80,
              68.64, 68.64, 68.88, 84.12, 93.12, 98.64, 105.12, 105.84, 127.92, 128.04, 173.40)
for (d in list(list(name = "Aml", t = aml2$time, s = aml2$status),
               list(name = "Bearings", t = bearings, s = rep(1, length(bearings))))) {
  cat("// time, EXPRANK, MEDRANK, MEDRANK1, KM, MKM at each event (ties one by one).\n")
  cat("inline const std::vector<std::vector<double>> k", d$name, "Positions = {\n", rows(positions(d$t, d$s)), "\n};\n", sep = "")
  k <- km(d$t, d$s)
  cat("// time, F, Greenwood se, lower, upper at each distinct event time.\n")
  cat("inline const std::vector<std::vector<double>> k", d$name, "Km = {\n", rows(as.matrix(k)), "\n};\n", sep = "")
  s <- simul(d$t, d$s)
  cat("// The simultaneous factor and the band (lower, upper) at each distinct event time.\n")
  cat("constexpr double k", d$name, "SimFactor = ", num(s$factor), ";\n", sep = "")
  cat("inline const std::vector<std::vector<double>> k", d$name, "Sim = {\n", rows(cbind(s$lower, s$upper)), "\n};\n\n", sep = "")
}
# The fitted line and band: mu + sigma Q(p) and its standard error. The
# test forms the error from (mu, log sigma) and their covariance; here
# that formula is checked against predict(type = "uquantile", se.fit = TRUE).
cat("// The survreg fits: mu, sigma, and the covariance of (mu, log sigma).\n")
for (d in list(list(name = "Aml", t = aml2$time, s = aml2$status, dist = "weibull"),
               list(name = "Bearings", t = bearings, s = rep(1, length(bearings)), dist = "lognormal"))) {
  fit <- survreg(Surv(d$t, d$s) ~ 1, dist = d$dist)
  V <- vcov(fit)
  p <- c(0.001, 0.01, 0.1, 0.5, 0.9, 0.99)
  pr <- predict(fit, newdata = data.frame(x = 1), type = "uquantile", p = p, se.fit = TRUE)
  q <- if (d$dist == "weibull") log(-log(1 - p)) else qnorm(p)
  se <- sqrt(V[1, 1] + 2 * q * fit$scale * V[1, 2] + q^2 * fit$scale^2 * V[2, 2])
  stopifnot(max(abs(se - pr$se.fit)) < 1e-12, max(abs(coef(fit) + fit$scale * q - pr$fit)) < 1e-12)
  cat("constexpr double k", d$name, "Fit[5] = {", paste(num(c(coef(fit), fit$scale, V[1, 1], V[1, 2], V[2, 2])), collapse = ", "),
      "};\n", sep = "")
}
# The beetle mortality data (events/trials) with a probit glm: the curves
# of the DOSRES plots are Phi(b0 + b1 x) with the band of predict(type =
# "link", se.fit = TRUE), checked here against the covariance the test uses.
beetle <- data.frame(dose = c(1.6907, 1.7242, 1.7552, 1.7842, 1.8113, 1.8369, 1.861, 1.8839),
                     n = c(59, 60, 62, 56, 63, 59, 62, 60), r = c(6, 13, 18, 28, 52, 53, 61, 60))
g <- glm(cbind(r, n - r) ~ dose, family = binomial(link = "probit"), data = beetle, control = glm.control(epsilon = 1e-14, maxit = 100))
# glm's vcov is the expected information; a probit fit by Newton-Raphson
# reports the observed one, so the band uses the inverse of the numerical
# Hessian of the log-likelihood (predict's se.fit is the same formula with
# vcov, checked first).
pr <- predict(g, newdata = data.frame(dose = c(1.7, 1.8)), type = "link", se.fit = TRUE)
x <- c(1.7, 1.8)
V <- vcov(g)
stopifnot(max(abs(sqrt(V[1, 1] + 2 * x * V[1, 2] + x^2 * V[2, 2]) - pr$se.fit)) < 1e-12)
library(numDeriv)
ll <- function(b) { e <- b[1] + b[2] * beetle$dose; sum(beetle$r * pnorm(e, log.p = TRUE) + (beetle$n - beetle$r) * pnorm(e, lower.tail = FALSE, log.p = TRUE)) }
# (taken at the centred dose, where the Hessian is well conditioned, and
# carried back to the intercept and slope).
xbar <- mean(beetle$dose)
llc <- function(a) ll(c(a[1] - a[2] * xbar, a[2]))
J <- matrix(c(1, 0, -xbar, 1), 2)
V <- J %*% solve(-hessian(llc, c(coef(g)[1] + coef(g)[2] * xbar, coef(g)[2]))) %*% t(J)
cat("// The beetle probit glm: b0, b1 and the covariance (V00, V01, V11) from the observed information.\n")
cat("constexpr double kBeetleProbit[5] = {", paste(num(c(coef(g), V[1, 1], V[1, 2], V[2, 2])), collapse = ", "), "};\n", sep = "")
# Fieller limits of the dose at each probability 1%, ..., 99% of the
# inverse plot: the roots of A x^2 + B x + C0 with the observed covariance.
b <- coef(g); z <- qnorm(0.975)
fl <- t(sapply(1:99 / 100, function(p) {
  q <- qnorm(p)
  A <- b[2]^2 - z^2 * V[2, 2]; B <- 2 * b[2] * (b[1] - q) - 2 * z^2 * V[1, 2]; C0 <- (b[1] - q)^2 - z^2 * V[1, 1]
  D <- B^2 - 4 * A * C0
  if (A <= 0 || D < 0) return(c(NA, NA))
  sort(c((-B - sqrt(D)) / (2 * A), (-B + sqrt(D)) / (2 * A)))
}))
cat("// Fieller limits (lower, upper) of the dose at 1%, ..., 99%.\n")
cat("inline const std::vector<std::vector<double>> kBeetleFieller = {\n", rows(fl), "\n};\n", sep = "")
# TIMEFIT's Weibull model of the beetle events/trials: an event has the
# extreme-value upper tail at -eta, probability exp(-exp(-eta)), so the
# non-events follow the complementary log-log link in -eta: the glm of the
# non-events gives -b0 and -b1. The covariance from the observed
# information, as above.
gw <- glm(cbind(n - r, r) ~ dose, family = binomial(link = "cloglog"), data = beetle,
          control = glm.control(epsilon = 1e-14, maxit = 100))
bw <- -coef(gw)
llw <- function(b) { e <- b[1] + b[2] * beetle$dose; sum(-beetle$r * exp(-e) + (beetle$n - beetle$r) * log(-expm1(-exp(-e)))) }
stopifnot(max(abs(grad(llw, bw))) < 1e-4)
llwc <- function(a) llw(c(a[1] - a[2] * xbar, a[2]))
Vw <- J %*% solve(-hessian(llwc, c(bw[1] + bw[2] * xbar, bw[2]))) %*% t(J)
cat("// TIMEFIT's Weibull fit of the beetle events/trials: b0, b1 and the covariance (V00, V01, V11).\n")
cat("constexpr double kBeetleWeibullEvents[5] = {", paste(num(c(bw, Vw[1, 1], Vw[1, 2], Vw[2, 2])), collapse = ", "),
    "};\n", sep = "")
# CONFIDENCE=0.9 on a plot statement: its bands and fiducial limits at
# the 90% level, qnorm(0.95) in place of qnorm(0.975).
z90 <- qnorm(0.95)
cat("// qnorm(0.95), the critical value of the limits drawn at CONFIDENCE=0.9.\n")
cat("constexpr double kZ90 = ", num(z90), ";\n", sep = "")
# The AML Weibull line's band at the entries of the default percent list:
# mu + sigma Q(p) -+ z90 se in log lifetime, se from predict(type = "uquantile").
pct <- c(1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 0.0001, 0.001, 0.01, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 40, 50,
         60, 70, 80, 90, 95, 99, 99.9, 99.99, 99.999, 99.9999)
fa <- survreg(Surv(aml2$time, aml2$status) ~ 1, dist = "weibull")
pa <- predict(fa, newdata = data.frame(x = 1), type = "uquantile", p = pct / 100, se.fit = TRUE)
cat("// The AML Weibull band at CONFIDENCE=0.9: percent, lower and upper log lifetime.\n")
cat("inline const std::vector<std::vector<double>> kAmlBand90 = {\n",
    rows(cbind(pct, pa$fit - z90 * pa$se.fit, pa$fit + z90 * pa$se.fit)), "\n};\n", sep = "")
fieller <- function(b, V, crit) t(sapply(1:99 / 100, function(p) {
  q <- qnorm(p)
  A <- b[2]^2 - crit^2 * V[2, 2]; B <- 2 * b[2] * (b[1] - q) - 2 * crit^2 * V[1, 2]; C0 <- (b[1] - q)^2 - crit^2 * V[1, 1]
  D <- B^2 - 4 * A * C0
  if (A <= 0 || D < 0) return(c(NA, NA))
  sort(c((-B - sqrt(D)) / (2 * A), (-B + sqrt(D)) / (2 * A)))
}))
cat("// Fieller limits (lower, upper) of the beetle probit dose at 1%, ..., 99%, CONFIDENCE=0.9.\n")
cat("inline const std::vector<std::vector<double>> kBeetleFieller90 = {\n", rows(fieller(b, V, z90)), "\n};\n", sep = "")
# Under heterogeneity (LACKFIT HPROB=0.2: the Pearson p-value is below it)
# the covariance is multiplied by the Pearson chi-square over its degrees
# of freedom, and the critical value is t with those degrees of freedom.
mu <- pnorm(b[1] + b[2] * beetle$dose)
X2 <- sum((beetle$r - beetle$n * mu)^2 / (beetle$n * mu * (1 - mu)))
df <- nrow(beetle) - 2
stopifnot(pchisq(X2, df, lower.tail = FALSE) < 0.2)
cat("// The same under heterogeneity: covariance times ", num(X2 / df), ", t with ", df, " df.\n", sep = "")
cat("inline const std::vector<std::vector<double>> kBeetleFiellerHet90 = {\n",
    rows(fieller(b, V * X2 / df, qt(0.95, df))), "\n};\n", sep = "")
cat("\n}  // namespace tmfplot_ref\n")
