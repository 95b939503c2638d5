# Reference values of tests/timefit/post_fit_far_e2e_test.cc: quantities
# formed after the fit from the estimates' covariance, which a dose or a
# covariate far from 0 must leave as they are near 0. Run:
#   Rscript tests/reference/post_fit_far.R > tests/timefit/post_fit_far_ref.h
#
# DOSRES: the logistic fit of eight doses (glm, logit link, where the
# observed and expected information agree; converged to 1e-15); the
# tolerance distribution mu = -b0/b1, sigma = 1/|b1| with its covariance by
# the delta method; the standard error of each dose's linear predictor; the
# Fieller limits of the dose at probabilities 0.01, 0.5 and 0.99 at
# qnorm(0.975), and under heterogeneity (the covariance times the Pearson
# chi-square over its df) at qt(1 - alpha/2, df) with ALPHA=0.1.
# The fiducial limits of a dose crossed with a CLASS variable (model g dose
# g*dose, logit): the design row holds 1 for the intercept, 0 for the
# CLASS columns and the trial-weighted mean of each column of the dose and
# of g*dose (the mean of g = a times the dose, over every record).
# TIMEFIT: the Weibull fit of ten censored lifetimes (survreg), the
# predicted median of each and its standard error (predict, se.fit).
# A covariate crossed with a CLASS variable (g x g*x, x + 2e4 and + 1e6;
# g*dose in DOSRES at dose + 2000 and + 1e6): the estimates and Wald
# chi-squares of the levels' parameters, which move with the covariate's
# origin (the level difference at x = 0), are the fit near 0 taken there
# exactly (b_g = b*_g - s b*_gx, b_0 = b*_0 - s b*_x, the covariance
# alike); the rest are those of the fit near 0. The Type III row of the
# covariate tests its slope averaged over the levels.
suppressMessages(library(survival))
fmt <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(name, v) cat("const std::vector<double> ", name, " = {", paste(fmt(v), collapse = ", "), "};\n", sep = "")

dose <- c(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4)
n <- rep(30, 8)
r <- c(1, 1, 5, 8, 10, 18, 24, 28)
f <- glm(cbind(r, n - r) ~ dose, family = binomial, control = glm.control(epsilon = 1e-15, maxit = 100))
b <- unname(coef(f))
V <- unname(vcov(f))
J <- rbind(c(-1 / b[2], b[1] / b[2]^2), c(0, -sign(b[2]) / b[2]^2))
C <- J %*% V %*% t(J)
X <- cbind(1, dose)
fieller <- function(p, V, t) {
  q <- qlogis(p)
  A <- b[2]^2 - t^2 * V[2, 2]
  B <- 2 * b[2] * (b[1] - q) - 2 * t^2 * V[1, 2]
  C0 <- (b[1] - q)^2 - t^2 * V[1, 1]
  d <- sqrt(B^2 - 4 * A * C0)
  c((q - b[1]) / b[2], (-B - d) / (2 * A), (-B + d) / (2 * A))
}
probs <- c(0.01, 0.5, 0.99)
X2 <- sum(residuals(f, type = "pearson")^2)
df <- length(dose) - 2
h <- X2 / df

t <- c(5, 8, 12, 3, 20, 15, 9, 11, 7, 25)
cens <- c(0, 0, 1, 0, 0, 1, 0, 0, 0, 1)
x <- c(1, 2, 2.5, 0.5, 4, 3.5, 2, 3, 1.5, 4.5)
w <- survreg(Surv(t, cens == 0) ~ x, dist = "weibull", control = survreg.control(rel.tolerance = 1e-14))
med <- predict(w, type = "quantile", p = 0.5, se.fit = TRUE)

cat("// Reference values of tests/timefit/post_fit_far_e2e_test.cc, printed by\n")
cat("// tests/reference/post_fit_far.R (glm, survreg).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace post_fit_far_ref {\n\n")
cat("// DOSRES logistic: mu, sigma; their covariance (mu, mu), (sigma, mu),\n// (sigma, sigma); the standard errors of the linear predictor.\n")
vec("kMuSigma", c(-b[1] / b[2], 1 / abs(b[2])))
vec("kCovTolerance", c(C[1, 1], C[2, 1], C[2, 2]))
vec("kStdXbeta", sqrt(rowSums((X %*% V) * X)))
cat("// Dose, lower and upper limit at probabilities 0.01, 0.5, 0.99: at 95%,\n// then at 90% under heterogeneity (HPROB=0.9), its covariance factor h.\n")
vec("kFiducial", unlist(lapply(probs, fieller, V = V, t = qnorm(0.975))))
vec("kFiducialHet90", unlist(lapply(probs, fieller, V = V * h, t = qt(0.95, df))))
vec("kHeterogeneity", c(h, pchisq(X2, df, lower.tail = FALSE)))
gd <- data.frame(ga = rep(c(1, 0), each = 8), x = rep(dose, 2), n = 30,
                 r = c(r, 3, 6, 9, 12, 20, 22, 27, 29))
gd$gx <- gd$ga * gd$x
gf <- glm(cbind(r, n - r) ~ ga + x + gx, family = binomial, data = gd,
          control = glm.control(epsilon = 1e-15, maxit = 100))
gb <- unname(coef(gf))
gV <- unname(vcov(gf))
gw <- c(1, 0, weighted.mean(gd$x, gd$n), weighted.mean(gd$gx, gd$n))
crossed <- function(p, t = qnorm(0.975), k = 3) {
  q <- qlogis(p)
  w0 <- gw
  w0[k] <- 0
  c0 <- sum(w0 * gb)
  A <- gb[k]^2 - t^2 * gV[k, k]
  B <- 2 * gb[k] * (c0 - q) - 2 * t^2 * sum(w0 * gV[, k])
  C0 <- (c0 - q)^2 - t^2 * sum(w0 * (gV %*% w0))
  d <- sqrt(B^2 - 4 * A * C0)
  c((q - c0) / gb[k], (-B - d) / (2 * A), (-B + d) / (2 * A))
}
cat("// Dose, lower and upper limit at 0.01, 0.5, 0.99 of the model g dose\n// g*dose (95%).\n")
vec("kFiducialCrossed", unlist(lapply(probs, crossed)))
cat("// TIMEFIT Weibull: predicted medians and their standard errors.\n")
vec("kMedian", unname(med$fit))
vec("kMedianStd", unname(med$se.fit))
at_origin <- function(b, V, s, shifts) {
  # b, V of (intercept, level, covariate, crossed); the fit at x + s.
  A <- diag(4)
  A[1, 3] <- -s
  A[2, 4] <- -s
  br <- drop(A %*% b)
  Vr <- A %*% V %*% t(A)
  # The Type III row of the covariate: its slope averaged over the two
  # levels (b_x + b_gx / 2), free of the origin.
  L <- c(0, 0, 1, 0.5)
  c(br, br^2 / diag(Vr), sum(L * b)^2 / drop(t(L) %*% V %*% L))
}
cat("// The model g dose g*dose of DOSRES at dose + 2000 and + 1e6: Intercept,\n// g a, dose, g*dose a, their Wald chi-squares, the Type III\n// chi-square of dose.\n")
for (s in c(2000, 1e6)) vec(paste0("kCrossedDosres", format(s, scientific = FALSE)), at_origin(gb, gV, s))
wd <- data.frame(ga = rep(c(1, 0), each = 10), t = c(t, 6, 4, 14, 5, 10, 18, 7, 13, 9, 30),
                 cens = c(cens, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0), x = rep(x, 2))
ww <- survreg(Surv(t, cens == 0) ~ ga * x, data = wd, dist = "weibull",
              control = survreg.control(rel.tolerance = 1e-14))
wb <- unname(coef(ww))
wV <- unname(vcov(ww))[1:4, 1:4]
cat("// The Weibull model g x g*x at x + 2e4 and + 1e6, as above; the standard\n// errors of the predicted medians.\n")
for (s in c(2e4, 1e6)) vec(paste0("kCrossedTimefit", format(s, scientific = FALSE)), at_origin(wb, wV, s))
vec("kCrossedMedianStd", unname(predict(ww, type = "quantile", p = 0.5, se.fit = TRUE)$se.fit))
cat("\n}  // namespace post_fit_far_ref\n")
