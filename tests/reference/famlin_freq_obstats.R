# Reference values of the observation statistics of a FAMLIN fit with a FREQ
# variable that is not a whole number, checked by
# tests/famlin/famlin_analysis_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_freq_obstats.R > tests/famlin/famlin_freq_obstats_ref.h
#
# The fit counts each record by the whole part of its frequency and leaves
# out a record whose whole part is 0. The reference fits glm (Poisson, log
# link) with those whole parts as prior weights. A record's leverage is
# that of its frequency-weighted row (hatvalues), its residuals are those
# of one observation (glm's residuals over the square root of the weight),
# and the standardized residuals are these over sqrt(1 - leverage): the
# leverage and the standardized residuals belong to the fitted model. The
# record left out gets the prediction of the fit and no residuals.
d <- data.frame(x = c(0.4, 1.1, 1.9, 2.6, 3.2, 3.9, 4.4, 5.3),
                y = c(2, 3, 3, 6, 5, 9, 11, 14),
                f = c(1, 2.7, 1, 3, 1, 0.5, 2, 1))
k <- floor(d$f)
used <- k > 0
fit <- glm(y ~ x, family = poisson, data = d[used, ], weights = k[used],
           control = glm.control(epsilon = 1e-15, maxit = 100))
h <- hatvalues(fit)
pr <- predict(fit, newdata = d, type = "response")
stresdev <- streschi <- rep(NA, nrow(d))
stresdev[used] <- residuals(fit, "deviance") / sqrt(k[used]) / sqrt(1 - h)
streschi[used] <- residuals(fit, "pearson") / sqrt(k[used]) / sqrt(1 - h)
fmt <- function(v) ifelse(is.na(v), "kMiss", formatC(v, digits = 17, format = "g"))
vec <- function(name, v) cat(sprintf("inline const std::vector<double> %s = {%s};\n", name, paste(fmt(v), collapse = ", ")))
cat("// Reference values of the FREQ observation statistics test in\n")
cat("// tests/famlin/famlin_analysis_e2e_test.cc, printed by tests/reference/famlin_freq_obstats.R.\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace famlin_freq_obstats_ref {\n\n")
cat("constexpr double kMiss = -1;  // a missing cell\n\n")
cat("inline const char* kData =\n    \"data fq;\\n  input x y f;\\n  datalines;\\n\"\n")
for (i in seq_len(nrow(d))) cat(sprintf("    \"%s %s %s\\n\"\n", d$x[i], d$y[i], d$f[i]))
cat("    \";\\nrun;\\n\";\n\n")
vec("kPred", pr)
vec("kStresdev", stresdev)
vec("kStreschi", streschi)
cat("\n}  // namespace famlin_freq_obstats_ref\n")
