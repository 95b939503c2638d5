# Reference profile-likelihood (LRCI) limits of the cumulative logit FAMLIN
# fit on MASS's housing data (sat by infl, type and cont, frequencies Freq),
# checked by tests/famlin/famlin_proc_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_lrci_cum.R > tests/famlin/famlin_lrci_cum_ref.h
# The model P(sat <= j) = plogis(theta_j + x'b) is written out here with its
# analytic gradient; each limit is the root (uniroot) of the signed square
# root of the profile deviance, 2 (max log L - max log L with the parameter
# held), at +-qnorm(0.975), the other parameters refitted by nlminb. MASS's
# confint(polr), which interpolates the profile by splines, agrees to about
# 1e-4 (printed as a comment).
suppressMessages(library(MASS))
h <- MASS::housing
sat <- as.integer(h$Sat)
f <- h$Freq
X <- 1 * cbind(h$Infl == "High", h$Infl == "Low", h$Type == "Apartment", h$Type == "Atrium", h$Type == "Terrace",
               h$Cont == "High")
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
nll <- function(par) {
  eta <- drop(X %*% par[3:8])
  F1 <- plogis(par[1] + eta); F2 <- plogis(par[2] + eta)
  p <- ifelse(sat == 1, F1, ifelse(sat == 2, F2 - F1, 1 - F2))
  if (any(!(p > 0))) return(Inf)
  -sum(f * log(p))
}
grad <- function(par) {
  eta <- drop(X %*% par[3:8])
  F1 <- plogis(par[1] + eta); F2 <- plogis(par[2] + eta)
  d1 <- dlogis(par[1] + eta); d2 <- dlogis(par[2] + eta)
  p <- ifelse(sat == 1, F1, ifelse(sat == 2, F2 - F1, 1 - F2))
  dt1 <- ifelse(sat == 1, d1, ifelse(sat == 2, -d1, 0)) / p
  dt2 <- ifelse(sat == 2, d2, ifelse(sat == 3, -d2, 0)) / p
  -c(sum(f * dt1), sum(f * dt2), colSums(f * (dt1 + dt2) * X))
}
fit <- function(start, held = 0, value = 0) {
  free <- setdiff(1:8, held)
  full <- function(x) { par <- start; par[free] <- x; if (held > 0) par[held] <- value; par }
  o <- nlminb(start[free], function(x) nll(full(x)), function(x) grad(full(x))[free],
              control = list(rel.tol = 1e-15, x.tol = 1e-15, eval.max = 5000, iter.max = 5000))
  list(par = full(o$par), value = o$objective)
}
pf <- polr(factor(sat) ~ X, weights = f, Hess = TRUE)
best <- fit(c(pf$zeta, -coef(pf)))
z <- qnorm(0.975)
lim <- t(sapply(1:8, function(j) {
  est <- best$par[j]
  root <- function(x) {
    pr <- fit(best$par, j, x)
    sign(x - est) * sqrt(max(0, 2 * (pr$value - best$value)))
  }
  se <- 0.3
  lo <- uniroot(function(x) root(x) + z, c(est - 3 * se, est), tol = 1e-13)$root
  hi <- uniroot(function(x) root(x) - z, c(est, est + 3 * se), tol = 1e-13)$root
  c(lo, hi)
}))
ci <- suppressMessages(confint(pf))
cat("// Printed by tests/reference/famlin_lrci_cum.R; do not edit.\n#pragma once\n\nnamespace famlin_lrci_cum_ref {\n\n")
cat(sprintf("// confint(polr) on the slopes (signs turned): max difference %.2g\n",
            max(abs(rbind(-ci[, 2], -ci[, 1]) - t(lim[3:8, ])))))
cat("// Intercept1, Intercept2, then the estimated columns (infl High, Low;\n")
cat("// type Apartment, Atrium, Terrace; cont High).\n")
cat(sprintf("constexpr double kLower[] = {%s};\n", num(lim[, 1])))
cat(sprintf("constexpr double kUpper[] = {%s};\n", num(lim[, 2])))
cat("\n}  // namespace famlin_lrci_cum_ref\n")
