# Reference values of the plot graph layer tests (tests/graphics/tmfg_axes_test.cc,
# tests/graphics/tmfg_raster_test.cc):
#  1. the standardised quantiles of the default percent list on the normal,
#     logistic and extreme-value (minimum) probability scales;
#  2. a Weibull fit of the 23 ball-bearing lifetimes (millions of revolutions,
#     Lieblein and Zelen 1956) with survreg: location mu and scale sigma of
#     log(lifetime) and their covariance (survreg reports log(sigma): the
#     delta method turns it into sigma).
# Run: Rscript tests/reference/graph_axes.R
library(survival)
pct <- c(1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 0.0001, 0.001, 0.01, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30,
         40, 50, 60, 70, 80, 90, 95, 99, 99.9, 99.99, 99.999, 99.9999)
p <- pct / 100
cat("// percent, qnorm, qlogis, log(-log(1 - p))\n")
for (i in seq_along(p))
  cat(sprintf("{%.17g, %.17g, %.17g, %.17g},\n", pct[i], qnorm(p[i]), qlogis(p[i]), log(-log1p(-p[i]))))
bearings <- c(17.88, 28.92, 33.00, 41.52, 42.12, 45.60, 48.48, 51.84, 51.96, 54.12, 55.56, 67.80,
              68.64, 68.64, 68.88, 84.12, 93.12, 98.64, 105.12, 105.84, 127.92, 128.04, 173.40)
fit <- survreg(Surv(bearings) ~ 1, dist = "weibull")
mu <- unname(coef(fit)[1]); sigma <- fit$scale
v <- vcov(fit)   # (Intercept, Log(scale))
J <- diag(c(1, sigma))
cv <- J %*% v %*% J
cat(sprintf("// mu, sigma, var(mu), cov(mu, sigma), var(sigma)\n{%.17g, %.17g, %.17g, %.17g, %.17g}\n",
            mu, sigma, cv[1, 1], cv[2, 1], cv[2, 2]))
# 3. The fitted line and its pointwise band at the median: the lifetime
#    exp(mu + sigma * log(log 2)) and the standard error of mu + sigma * q
#    (the band's half-width on the log scale is qnorm(0.975) times it).
pr <- predict(fit, type = "uquantile", p = 0.5, se.fit = TRUE)
cat(sprintf("// median lifetime, se of the log-median\n{%.17g, %.17g}\n",
            predict(fit, type = "quantile", p = 0.5)[1], pr$se.fit[1]))
