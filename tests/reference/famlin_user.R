# Reference values of the FAMLIN user programs (FWDLINK, INVLINK, VARIANCE,
# DEVIANCE written without guards) checked by
# tests/famlin/famlin_paths_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_user.R > tests/famlin/famlin_user_ref.h
# Data: the shared FAMLIN data of tests/reference/famlin_proc.R (the counts
# n and the positive responses z). The programs write the quasi-Poisson and
# gamma (reciprocal link) models, whose links are canonical: the observed
# information equals glm's expected information. PSCALE: the dispersion is
# Pearson's chi-square over its degrees of freedom, as summary.glm's.
source("tests/reference/famlin_data.R")
g  <- factor(rep(c(1, 2, 3), 8), levels = c(3, 1, 2))   # level 3 is aliased
lt <- log(t)
ctl <- glm.control(epsilon = 1e-15, maxit = 100)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
emit <- function(name, fit) {
  s <- summary(fit)$coefficients
  cat(sprintf("constexpr double %sBeta[] = {%s, 0};\n", name, num(s[, 1])))
  cat(sprintf("constexpr double %sSe[] = {%s, 0};\n", name, num(s[, 2])))
}
cat("// Printed by tests/reference/famlin_user.R; do not edit.\n#pragma once\n\nnamespace famlin_user_ref {\n\n")
cat("// Parameters: Intercept, x1, x2, g1, g2, g3 (aliased).\n")
emit("kQuasiPoisson", glm(n ~ x1 + x2 + g, family = quasipoisson, control = ctl))
emit("kGamma", glm(z ~ x1 + x2 + g, family = Gamma, control = ctl))
# The offset log t read by the programs from the data set.
emit("kRate", glm(n ~ x1 + x2 + g + offset(lt), family = quasipoisson, control = ctl))
cat("\n}  // namespace famlin_user_ref\n")
