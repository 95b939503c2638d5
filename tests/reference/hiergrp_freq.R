# Reference values of tests/hiergrp/hgrp_freq_e2e_test.cc. Run:
#   Rscript tests/reference/hiergrp_freq.R > tests/hiergrp/hgrp_freq_ref.h
#
# FREQ counts an observation as that many repeated records:
# 1. Ward on the distances |x_i - x_j| (squared by the procedure) of six
#    points with frequencies 1, 2, 1, 3, 1, 2: hclust "ward.D" on the
#    squared distances of the ten records written out; the between sums of
#    squares of the last five joins (height / 2) over the total sum of
#    squares (semipartial R-squared) and the R-squared after each.
# 2. The uniform-kernel density (R= 1.5) of five points with frequencies
#    1, 2, 1, 1, 2: the records within R of each, the point itself counted
#    with its frequency, relative to the largest count.
# 3. Skewness and kurtosis of the standardized values (the unbiased
#    estimates: n / ((n-1)(n-2)) sum z^3, n(n+1) / ((n-1)(n-2)(n-3)) sum
#    z^4 - 3 (n-1)^2 / ((n-2)(n-3))), which no factor of the values changes.
fmt <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(name, v) cat("const std::vector<double> ", name, " = {", paste(fmt(v), collapse = ", "), "};\n", sep = "")

x <- c(1, 2, 4, 8, 16, 30)
f <- c(1, 2, 1, 3, 1, 2)
rec <- rep(x, f)
h <- hclust(dist(rec)^2, method = "ward.D")
T <- sum((rec - mean(rec))^2)
bss <- tail(h$height / 2, 5)

p <- c(1, 2, 3, 7, 8)
pf <- c(1, 2, 1, 1, 2)
count <- sapply(p, function(v) sum(pf[abs(p - v) <= 1.5]))

simple <- function(v) {
  n <- length(v); z <- (v - mean(v)) / sd(v)
  c(sum(z^3) * n / ((n - 1) * (n - 2)),
    sum(z^4) * n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) - 3 * (n - 1)^2 / ((n - 2) * (n - 3)))
}
u <- c(1, 2, 3, 4, 5, 7)
v <- c(2, 1, 5, 4, 3, 8)

cat("// Reference values of tests/hiergrp/hgrp_freq_e2e_test.cc, printed by\n")
cat("// tests/reference/hiergrp_freq.R (hclust, closed forms).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace hgrp_freq_ref {\n\n")
cat("// Ward with FREQ, the joins to five clusters down to one: semipartial\n// R-squared and R-squared after each.\n")
vec("kWardSemipartial", bss / T)
vec("kWardRsq", 1 - cumsum(bss) / T)
cat("// R= 1.5: each point's density over the largest.\n")
vec("kDensityRatio", count / max(count))
cat("// Skewness and kurtosis of u and v.\n")
vec("kSimple", c(simple(u), simple(v)))
cat("\n}  // namespace hgrp_freq_ref\n")
