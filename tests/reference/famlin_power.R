# Reference values of the power-link fit checked by
# tests/famlin/famlin_proc_e2e_test.cc: LINK=POWER(0.333) is the link
# mu^0.333 with its own inverse eta^(1/0.333) (glm's power(0.333), epsilon
# 1e-14), on the counts of tests/reference/famlin_units.R.
# Run:
#   Rscript tests/reference/famlin_power.R > tests/famlin/famlin_power_ref.h
d <- data.frame(
  x = c(0.12, 0.35, 0.41, 0.58, 0.66, 0.79, 0.93, 1.05, 1.18, 1.24, 1.37, 1.52, 1.61, 1.75, 1.88, 1.97),
  yp = c(1, 0, 2, 1, 3, 2, 2, 4, 3, 5, 4, 6, 5, 8, 6, 9))
f <- glm(yp ~ x, poisson(link = power(0.333)), d, control = glm.control(epsilon = 1e-14, maxit = 100))
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
cat("// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_power.R (glm, Poisson with the link power(0.333)).\n")
cat("#pragma once\n\nnamespace famlin_power_ref {\n\n")
cat(sprintf("constexpr double kEstimates[] = {%s};\n", num(coef(f))))
cat(sprintf("constexpr double kStdErrs[] = {%s};\n", num(sqrt(diag(vcov(f))))))
cat("\n}  // namespace famlin_power_ref\n")
