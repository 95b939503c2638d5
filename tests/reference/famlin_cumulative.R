# Reference values of the cumulative-link FAMLIN fits checked by
# tests/famlin/famlin_proc_e2e_test.cc, on MASS's housing data (response
# sat coded 1 Low, 2 Medium, 3 High; frequencies Freq). Run:
#   Rscript tests/reference/famlin_cumulative.R > tests/famlin/famlin_cumulative_ref.h
# ordinal::clm fits logit/probit/cloglog P(Y <= j) = F(theta_j - x'beta);
# the procedure's model is F(theta_j + x'beta), so its slopes are clm's with
# the sign changed. MASS::polr (logistic) gives the same estimates. clm's
# covariance is the inverse of the analytic observed information. The design
# is that of the CLASS variables infl, type and cont with their last levels
# (alphabetical order) aliased and no intercept column.
suppressMessages(library(MASS))
suppressMessages(library(ordinal))

h <- MASS::housing
sat <- as.integer(h$Sat)
infl <- as.character(h$Infl); type <- as.character(h$Type); cont <- as.character(h$Cont)
X <- 1 * cbind(infl == "High", infl == "Low", type == "Apartment", type == "Atrium", type == "Terrace", cont == "High")
aliased <- c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")

cat("// Reference fits of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_cumulative.R (ordinal::clm) on MASS's housing data.\n")
cat("#pragma once\n\n#include \"tests/famlin/famlin_proc_ref.h\"\n\nnamespace famlin_cumulative_ref {\n\n")
cat("constexpr const char* kHousing =\n    \"data housing;\\n  input sat infl $ type $ cont $ freq;\\n  datalines;\\n\"\n")
for (i in seq_len(nrow(h))) cat(sprintf("    \"%d %s %s %s %d\\n\"\n", sat[i], infl[i], type[i], cont[i], h$Freq[i]))
cat("    \";\\nrun;\\n\";\n\n")
cat("inline const std::vector<famlin_proc_ref::Case> kCases = {\n")
y <- factor(sat, ordered = TRUE)
for (lk in list(c("logit", "cumlogit"), c("probit", "cumprobit"), c("cloglog", "cumcll"))) {
  fit <- clm(y ~ X, weights = h$Freq, link = lk[1], control = clm.control(gradTol = 1e-12, maxIter = 200))
  th <- fit$alpha
  b <- -fit$beta
  se <- sqrt(diag(vcov(fit)))
  rows_b <- th; rows_se <- se[1:2]
  j <- 1
  for (a in aliased) {
    if (a) { rows_b <- c(rows_b, 0); rows_se <- c(rows_se, 0) }
    else { rows_b <- c(rows_b, b[j]); rows_se <- c(rows_se, se[2 + j]); j <- j + 1 }
  }
  cat(sprintf("  {\"%s\", \"\", \"class infl type cont; freq freq;\", \"model sat = infl type cont / dist=multinomial link=%s;\",\n   {%s},\n   {%s},\n   0, 0, 0, 0, %s, 1, 0},\n",
              lk[2], lk[2], num(rows_b), num(rows_se), num(as.numeric(logLik(fit)))))
}
cat("};\n\n}  // namespace famlin_cumulative_ref\n")
