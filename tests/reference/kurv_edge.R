# Reference numbers for KURV's edge-case tests (tests/kurv/krv_proc_e2e_test.cc):
# the straight line through Misra1a's 14 observations, the fit an added
# observation whose covariate is 1e308 must leave unchanged (its residual
# is beyond any sum of squares, so it is left out of the objective).
# Run from the repository root: Rscript tests/reference/kurv_edge.R
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
fit <- lm(y ~ x)
co <- summary(fit)$coefficients
cat(sprintf("b0 %.15g se %.15g\nb1 %.15g se %.15g\nsse %.15g\n", co[1, 1], co[1, 2], co[2, 1], co[2, 2],
            sum(resid(fit)^2)))
