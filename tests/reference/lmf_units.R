# Data at the edges of double arithmetic, for tests/lmf/lmf_frame_test.cc.
# Run: Rscript tests/reference/lmf_units.R
options(digits = 17)

# Two groups at 0 and 5000 with noise of about 0.1: the residual sum of
# squares is 1e-9 of the total (SmallResidualBesideALargeSpread).
g <- factor(rep(1:2, each = 6))
b <- factor(rep(1:3, 4))
e <- c(0.05, -0.12, 0.08, 0.11, -0.04, -0.09, 0.02, 0.13, -0.07, -0.10, 0.06, 0.03)
y <- 5000 * (g == 2) + e
a <- anova(lm(y ~ g + b))
cat("error SS:", sprintf("%.17g", a[["Sum Sq"]][3]), "\n")
cat("b F, p:", sprintf("%.17g", c(a[["F value"]][2], a[["Pr(>F)"]][2])), "\n")
cat("total SS:", sprintf("%.17g", sum((y - mean(y))^2)), "\n")
