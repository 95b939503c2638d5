# Reference values of the FAMLIN analyses of a cumulative-logit model
# (tests/famlin/famlin_analysis_e2e_test.cc), on MASS's housing data as in
# tests/reference/famlin_cumulative.R. Run:
#   Rscript tests/reference/famlin_con_cum.R > tests/famlin/famlin_con_cum_ref.h
# ordinal::clm fits logit P(Y <= j) = theta_j - x'beta; the procedure's
# slopes are clm's with the sign changed. Its design: infl High, Low,
# (Medium aliased), type Apartment, Atrium, Terrace, (Tower), cont High,
# (Low).
suppressMessages(library(MASS))
suppressMessages(library(ordinal))
h <- MASS::housing
sat <- factor(as.integer(h$Sat), ordered = TRUE)
infl <- as.character(h$Infl); type <- as.character(h$Type); cont <- as.character(h$Cont)
X <- 1 * cbind(infl == "High", infl == "Low", type == "Apartment", type == "Atrium", type == "Terrace", cont == "High")
ctl <- clm.control(gradTol = 1e-12, maxIter = 200)
fit <- clm(sat ~ X, weights = h$Freq, link = "logit", control = ctl)
th <- fit$alpha; b <- -fit$beta
V <- vcov(fit)                      # (theta1, theta2, clm's beta)
S <- diag(c(1, 1, rep(-1, 6)))      # to the procedure's signs
V <- S %*% V %*% S
par <- c(th, b)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
row <- function(name, v) cat(sprintf("constexpr double %s[] = {%s};\n", name, num(v)))
wald1 <- function(L) { e <- sum(L * par); s <- sqrt(drop(t(L) %*% V %*% L)); c(e, s, (e / s)^2) }
cat("// Printed by tests/reference/famlin_con_cum.R; do not edit.\n#pragma once\n\nnamespace famlin_con_cum_ref {\n\n")
# ESTIMATE 'theta1' intercept 1: as an intercept term it is spread over the
# levels of every CLASS effect (aliased levels have no parameter here);
# ESTIMATE 'high-low' infl 1 -1 0.
row("kEstTheta1", wald1(c(1, 0, 1/3, 1/3, 1/4, 1/4, 1/4, 1/2)))
row("kEstInfl", wald1(c(0, 0, 1, -1, 0, 0, 0, 0)))
# CONTRAST 'theta' intercept 1 -1 (Wald by force).
row("kConTheta", wald1(c(1, -1, 0, 0, 0, 0, 0, 0))[3])
# CONTRAST 'type' over the four types: likelihood ratio, 3 df.
red <- clm(sat ~ X[, c(1, 2, 6)], weights = h$Freq, link = "logit", control = ctl)
row("kConType", 2 * (as.numeric(logLik(fit)) - as.numeric(logLik(red))))
# Observation statistics of the first two observations, levels 1 and 2.
z <- qnorm(0.975)
out <- NULL
for (i in 1:2) for (j in 1:2) {
  x <- c(j == 1, j == 2, X[i, ])
  eta <- sum(x * par); s <- sqrt(drop(t(x) %*% V %*% x))
  out <- rbind(out, c(eta, s, plogis(eta), plogis(eta - z * s), plogis(eta + z * s)))
}
row("kObsXbeta", out[, 1]); row("kObsStd", out[, 2]); row("kObsPred", out[, 3])
row("kObsLower", out[, 4]); row("kObsUpper", out[, 5])
cat("\n}  // namespace famlin_con_cum_ref\n")
