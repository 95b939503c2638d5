# Reference values of the FAMLIN user programs (FWDLINK, INVLINK, VARIANCE,
# DEVIANCE written without guards) checked by
# tests/famlin/famlin_paths_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_user.R > tests/famlin/famlin_user_ref.h
# Data: the shared FAMLIN data of tests/reference/famlin_proc.R (the counts
# n and the positive responses z). The programs write the quasi-Poisson and
# gamma (reciprocal link) models, whose links are canonical: the observed
# information equals glm's expected information. PSCALE: the dispersion is
# Pearson's chi-square over its degrees of freedom, as summary.glm's.
x1 <- c(0.5, 1.2, -0.3, 2.1, 1.7, -1.1, 0.0, 0.9, 1.4, -0.6, 2.5, 0.3,
        -0.8, 1.1, 0.7, 1.9, -0.2, 0.4, 1.6, -1.4, 0.8, 2.2, -0.5, 1.0)
x2 <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4)
g  <- factor(rep(c(1, 2, 3), 8), levels = c(3, 1, 2))   # level 3 is aliased
n  <- c(10, 12, 8, 15, 11, 9, 10, 12, 14, 7, 16, 9, 10, 13, 8, 15, 9, 10, 12, 8, 11, 14, 9, 10)
z  <- c(1.8, 3.1, 1.2, 5.6, 4.4, 0.7, 1.9, 2.6, 4.9, 1.1, 8.3, 2.0,
        0.9, 3.7, 2.4, 6.5, 1.5, 2.2, 5.1, 0.6, 3.0, 7.4, 1.3, 2.8)
t  <- c(2, 3, 1, 4, 3, 1, 2, 2, 4, 1, 5, 2, 1, 3, 2, 4, 2, 2, 4, 1, 3, 5, 1, 2)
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
