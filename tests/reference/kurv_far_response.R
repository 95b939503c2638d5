# Reference values of tests/kurv/krv_far_e2e_test.cc. Run:
#   Rscript tests/reference/kurv_far_response.R > tests/kurv/krv_far_ref.h
#
# Reaction rates (tenths) above a baseline against the substrate's
# concentration, rate = b0 + vmax conc / (km + conc): nls's estimates
# (finished by Gauss-Newton steps) and residual sum of squares, the
# corrected total sum((y - mean)^2) and the F test of the model beyond the
# constant, ((CT - SSE) / 2) / (SSE / 5). A response shifted by a constant
# changes none of them but b0.
fmt <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(name, v) cat("const std::vector<double> ", name, " = {", paste(fmt(v), collapse = ", "), "};\n", sep = "")
conc <- c(0.02, 0.06, 0.11, 0.22, 0.56, 1.10, 2.00, 4.00)
rate <- c(4.7, 9.7, 12.3, 15.9, 19.1, 20.7, 21.5, 22.2)
f <- nls(rate ~ b0 + vmax * conc / (km + conc), start = list(b0 = 1.3, vmax = 21, km = 0.1))
# nls stops at its relative offset 1e-5; Gauss-Newton steps with the
# analytic Jacobian finish the fit to the rounding of the estimates.
b <- coef(f)
for (it in 1:50) {
  r <- rate - (b[1] + b[2] * conc / (b[3] + conc))
  J <- cbind(1, conc / (b[3] + conc), -b[2] * conc / (b[3] + conc)^2)
  b <- b + qr.solve(J, r)
}
r <- rate - (b[1] + b[2] * conc / (b[3] + conc))
sse <- sum(r^2)
ct <- sum((rate - mean(rate))^2)
F <- ((ct - sse) / 2) / (sse / 5)
cat("// Reference values of tests/kurv/krv_far_e2e_test.cc, printed by\n")
cat("// tests/reference/kurv_far_response.R (nls, finished by Gauss-Newton steps).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace krv_far_ref {\n\n")
cat("// b0, vmax, km; the error SS, the corrected total, F and its p-value.\n")
vec("kEstimates", b)
vec("kAnova", c(sse, ct, F, pf(F, 2, 5, lower.tail = FALSE)))
cat("\n}  // namespace krv_far_ref\n")
