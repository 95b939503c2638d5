# Minus the log probabilities of the standardized log-gamma distribution
# (W = ln(k^2 G) / k, G gamma with shape 1/k^2) checked by
# tests/timefit/tmflgam_test.cc: the density, both tails and intervals,
# from dgamma and pgamma. Run:
#   Rscript tests/reference/timefit_lgamma.R > tests/timefit/tmflgam_ref.h
num <- function(v) formatC(v, digits = 17, format = "g")
ldens <- function(w, k) { q <- 1 / k^2; x <- q * exp(k * w); dgamma(x, q, log = TRUE) + log(abs(k)) + log(x) }
lcdf <- function(w, k, upper) {
  q <- 1 / k^2
  pgamma(q * exp(k * w), q, lower.tail = if (k > 0) !upper else upper, log.p = TRUE)
}
cat("// Minus the log probabilities of the log-gamma distribution, printed by\n")
cat("// tests/reference/timefit_lgamma.R from R's dgamma and pgamma.\n#pragma once\n\n")
cat("namespace tmflgam_ref {\n\n// request, w (or midpoint), half-width, shape, -log probability\n")
cat("struct Value {\n  int request;\n  double w, h, k, value;\n};\n\n")
cat("inline const Value kValues[] = {\n")
for (k in c(-1.4, -0.45, 0.05, 0.3, 1, 2.2)) {
  for (w in c(-3.1, -0.8, 0, 0.6, 2.4)) {
    cat(sprintf("    {0, %s, 0, %s, %s},\n", num(w), num(k), num(-ldens(w, k))))
    cat(sprintf("    {-1, %s, 0, %s, %s},\n", num(w), num(k), num(-lcdf(w, k, TRUE))))
    cat(sprintf("    {-2, %s, 0, %s, %s},\n", num(w), num(k), num(-lcdf(w, k, FALSE))))
  }
  for (mh in list(c(-1.2, 0.4), c(0.3, 0.25), c(1.8, 0.9))) {
    a <- mh[1] - mh[2]
    b <- mh[1] + mh[2]
    p <- exp(lcdf(b, k, FALSE)) - exp(lcdf(a, k, FALSE))
    if (mh[1] > 0) p <- exp(lcdf(a, k, TRUE)) - exp(lcdf(b, k, TRUE))
    cat(sprintf("    {-3, %s, %s, %s, %s},\n", num(mh[1]), num(mh[2]), num(k), num(-log(p))))
  }
}
cat("};\n\n}  // namespace tmflgam_ref\n")
