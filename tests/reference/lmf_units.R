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

# A regression whose response is then taken times 1e-140 (its t values do
# not change) and times 1e-160, where its sums of squares fall below the
# range in which doubles keep their digits (TinyValues).
x <- 1:12
z <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8)
y <- 2 + 0.5 * x + 0.3 * z + c(0.3, -0.2, 0.1, 0.4, -0.5, 0.2, -0.1, 0.3, -0.3, 0.1, 0.2, -0.4)
cat("y:", sprintf("%.17g", y), "\n")
s <- summary(lm(y ~ x + z))
cat("t:", sprintf("%.17g", s$coefficients[, 3]), "\n")
cat("R-square:", sprintf("%.17g", s$r.squared), "\n")
