# Reference of tests/host/datastep_e2e_test.cc (KURV with variables named
# TO and THEN): the model y = b0 + b1*to + b2*then is linear in its
# parameters, so KURV's least-squares estimates are lm's.
#   Rscript tests/reference/cmp_keyword_names.R
y <- c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2)
to <- 1:6
then <- c(1, 0, 1, 0, 1, 0)
fit <- lm(y ~ to + then)
cat(sprintf("%.17g\n", c(coef(fit), sum(resid(fit)^2))))
