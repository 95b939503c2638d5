# A badly scaled normal random-intercept model (responses near 2e8,
# variances near 6e13): 8 subjects x 4 records, written to
# tests/rancurv/data/scaled.csv, and nlme's maximum likelihood fit of it,
# whose -2 log likelihood the RANCURV test compares with.
set.seed(20261215)
n <- 8; k <- 4
s <- rep(1:n, each = k); x <- rep(0:(k - 1), n)
u <- rnorm(n, 0, 1e7)[s]; e <- rnorm(n * k, 0, 1e7)
y <- round(2e8 + 1e7 * x + u + e)
d <- data.frame(s, x, y)
write.csv(d, "tests/rancurv/data/scaled.csv", row.names = FALSE)
library(nlme)
m <- lme(y ~ x, random = ~ 1 | s, data = d, method = "ML",
         control = lmeControl(tolerance = 1e-12, msTol = 1e-14, msMaxIter = 500, niterEM = 200))
print(-2 * as.numeric(logLik(m)), digits = 12)   # 1120.36811798
print(fixef(m), digits = 12)                    # 199875187.037 9083834.225
print(c(s2u = as.numeric(VarCorr(m)[1, 1]), s2e = m$sigma^2), digits = 12)  # 6.399192e13 6.2527408748058e13
