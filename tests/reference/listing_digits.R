# Reference numbers of the listing test NumbersFarFromZeroKeepTheDigitsTheirCellsHold
# (tests/host/listing_e2e_test.cc). Run: Rscript tests/reference/listing_digits.R
# Each number is printed to more digits than the listing shows; the test
# holds the listing's rounding of it.
options(digits = 15)
show <- function(label, v) cat(label, sprintf("%.4f", v), "\n")

# KURV: y = b0 + b1 x with residuals (1, -1, -1, 1), orthogonal to 1 and x:
# b0 = -134987711.92 exactly; 95% limits with t on 2 df.
x <- 1:4
y <- -134987711.92 + 2 * x + c(1, -1, -1, 1)
f <- lm(y ~ x)
show("KURV b0, se, lower, upper:", c(coef(f)[1], sqrt(vcov(f)[1, 1]), confint(f)[1, ]))

# FAMLIN (normal, ML scale: sigma^2 = RSS/n, Wald limits) and REMLA
# (REML: sigma^2 = RSS/(n-2), t limits on 2 df) on the intercept 1055082691.71.
y <- 1055082691.71 + 2 * x + c(1, -1, -1, 1)
f <- lm(y ~ x)
se_ml <- sqrt(vcov(f)[1, 1] * 2 / 4)
show("FAMLIN intercept, se, lower, upper:", c(coef(f)[1], se_ml, coef(f)[1] + c(-1, 1) * qnorm(0.975) * se_ml))
show("REMLA intercept, se, lower, upper:", c(coef(f)[1], sqrt(vcov(f)[1, 1]), confint(f)[1, ]))

# LMF MEANS: three groups of three, MSE 1; Bonferroni limits of the means,
# the dependent mean, R-square and the coefficient of variation.
y <- c(1055082690, 1055082691, 1055082692, 1055082694, 1055082695, 1055082696, 1055082699, 1055082700, 1055082701)
g <- factor(rep(1:3, each = 3))
m <- tapply(y, g, mean)
t <- qt(1 - 0.05 / (2 * 3), 6)
show("LMF lower limits:", m - t * sqrt(1 / 3))
show("LMF means:", m)
show("LMF upper limits:", m + t * sqrt(1 / 3))
f <- lm(y ~ g)
cat("LMF dependent mean, R-square, CV:", sprintf("%.4f", mean(y)), summary(f)$r.squared,
    sprintf("%.5E", summary(f)$sigma / mean(y) * 100), "\n")

# HIERGRP: eigenvalues of the covariance matrix of coordinates of size 1e-8.
x <- c(1, -1, 0, 0.2) * 1e-8
y <- c(0, 0.1, 2, -2.5) * 1e-8
e <- eigen(cov(cbind(x, y)))$values
cat("HIERGRP eigenvalues, difference:", sprintf("%.5E", c(e, e[1] - e[2])), "\n")
