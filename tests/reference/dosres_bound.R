# Reference fits for the natural response rate held at its bound 0, checked
# by tests/timefit/dosres_fit_e2e_test.cc. Run:
#   Rscript tests/reference/dosres_bound.R > tests/timefit/dosres_bound_ref.h
#
# Data: a control group at dose 0 with no responders (0 of 40, twice) and
# doses with rising response. With C estimated, the likelihood
# P = C + (1 - C) Phi(eta) still rises as C falls below 0, so the maximum
# over [0, 1] has C = 0 and is the probit fit of the dosed observations (a
# log dose: the control group only carries C) or of all observations (a
# linear dose: dose 0 is an observation like any other). Reference: glm's
# probit fit finished by Newton steps on the observed information written
# out, which also gives the standard errors; the bound is checked by the
# derivative in C of the Abbott log-likelihood at C = 0 (negative: the
# likelihood falls into the interval) and by optim's L-BFGS-B fit on [0, 1].
fmt <- function(v) formatC(v, digits = 17, format = "g")
d <- data.frame(dose = c(0, 0, 1, 2, 4, 8, 16, 32), n = c(40, 40, 50, 50, 50, 50, 50, 50),
                r = c(0, 0, 12, 11, 23, 29, 37, 50))
probit_fit <- function(x, r, n) {
  b <- coef(glm(cbind(r, n - r) ~ x - 1, family = binomial(link = "probit"),
                control = glm.control(epsilon = 1e-15, maxit = 100)))
  info <- function(b) {
    eta <- drop(x %*% b)
    P <- pnorm(eta)
    a <- r / P - (n - r) / (1 - P)
    w <- eta * dnorm(eta) * a + dnorm(eta)^2 * (r / P^2 + (n - r) / (1 - P)^2)
    list(I = t(x) %*% (w * x), g = colSums(dnorm(eta) * a * x))
  }
  for (it in 1:5) {
    f <- info(b)
    b <- b + solve(f$I, f$g)
  }
  P <- pnorm(drop(x %*% b))
  list(b = unname(b), se = sqrt(diag(solve(info(b)$I))),
       ll = sum(r * log(P) + (n - r) * log1p(-P)))
}
abbott_ll <- function(b, C, xfun) {
  dosed <- if (identical(xfun, log)) d$dose > 0 else rep(TRUE, nrow(d))
  P <- C + (1 - C) * pnorm(b[1] + b[2] * xfun(d$dose[dosed]))
  ll <- sum(d$r[dosed] * log(P) + (d$n[dosed] - d$r[dosed]) * log1p(-P))
  if (identical(xfun, log)) ll <- ll + sum(d$n[!dosed] - d$r[!dosed]) * log1p(-C)
  ll
}
cat("// Reference fits of tests/timefit/dosres_fit_e2e_test.cc with the natural\n")
cat("// response rate at its bound 0, printed by tests/reference/dosres_bound.R\n")
cat("// (glm's probit fit with the observed information written out).\n")
cat("#pragma once\n\n#include <string>\n\nnamespace dosres_bound_ref {\n\n")
cat("inline const std::string kData =\n    \"data abbott0;\\n\"\n    \"  input dose n r;\\n\"\n    \"  datalines;\\n\"\n")
for (i in seq_len(nrow(d))) cat(sprintf("    \"%g %g %g\\n\"\n", d$dose[i], d$n[i], d$r[i]))
cat("    \";\\n\";\n\n")
cat("struct BoundCase {\n  const char* name;\n  const char* proc;\n  const char* slope;\n  double b0, b1, se0, se1, logLik;\n};\n\n")
cat("inline const BoundCase kBoundCases[] = {\n")
for (case in list(list("lndose", "ln optc", "Ln(dose)", log), list("lineardose", "optc", "dose", identity))) {
  xfun <- case[[4]]
  keep <- if (identical(xfun, log)) d$dose > 0 else rep(TRUE, nrow(d))
  x <- cbind(1, xfun(d$dose[keep]))
  f <- probit_fit(x, d$r[keep], d$n[keep])
  h <- 1e-7
  slope_c <- (abbott_ll(f$b, h, xfun) - abbott_ll(f$b, 0, xfun)) / h
  if (!(slope_c < -1)) stop("the likelihood does not fall into [0, 1] at C = 0")
  o <- optim(c(f$b, 0.05), function(p) -abbott_ll(p[1:2], p[3], xfun), method = "L-BFGS-B",
             lower = c(-Inf, -Inf, 0), upper = c(Inf, Inf, 0.999), control = list(factr = 1, pgtol = 0))
  message(sprintf("%s: dlogL/dC at 0 = %g; L-BFGS-B: C = %g, b differ by %g, logL by %g", case[[1]], slope_c,
                  o$par[3], max(abs(o$par[1:2] - f$b)), -o$value - f$ll))
  cat(sprintf("    {\"%s\", \"%s\", \"%s\", %s, %s, %s, %s, %s},\n", case[[1]], case[[2]], case[[3]],
              fmt(f$b[1]), fmt(f$b[2]), fmt(f$se[1]), fmt(f$se[2]), fmt(f$ll)))
}
cat("};\n\n}  // namespace dosres_bound_ref\n")
