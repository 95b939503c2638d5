# A one-way layout with a covariate near 1e8 (x = 1e8 + 0.5 i): the standard
# errors of an ESTIMATE with an intercept coefficient, of the LS-means and
# the leverages and studentized residuals of the OUTPUT data set. R fits the
# centred values (lm on x - 1e8 and y - 1e8 would otherwise alias x), which
# leaves every quantity below unchanged. Expected values of
# tests/lmf/lmfcon_e2e_test.cc, FarCovariatesKeepTheDigitsOfTheirVariances.
d <- read.table(text = "
1 100000000.0 100000002.558387  3 100000000.5 100000009.059355  2 100000001.0 100000006.440845  1 100000001.5 100000003.788489
2 100000002.0 100000007.357076  3 100000002.5 100000011.479498  2 100000003.0 100000006.878545  2 100000003.5 100000008.128404
3 100000004.0 100000012.266641  1 100000004.5 100000005.593247  3 100000005.0 100000012.365424  1 100000005.5 100000006.961421
1 100000006.0 100000007.269128  2 100000006.5 100000009.214414  1 100000007.0 100000008.253377  3 100000007.5 100000013.540782
3 100000008.0 100000015.468308  2 100000008.5 100000011.473756  2 100000009.0 100000012.120300  1 100000009.5 100000008.350751")
v <- as.numeric(t(as.matrix(d)))
d <- data.frame(a = factor(v[c(TRUE, FALSE, FALSE)]), xc = v[c(FALSE, TRUE, FALSE)] - 1e8, yc = v[c(FALSE, FALSE, TRUE)] - 1e8)
f <- lm(yc ~ a + xc, d)
V <- vcov(f)
se <- function(L) sqrt(drop(L %*% V %*% L))
cat(sprintf("estimate a1 at x = 1e8 + 5: %.17g se %.17g\n", sum(c(1, 0, 0, 5) * coef(f)) + 1e8, se(c(1, 0, 0, 5))))
xm <- mean(d$xc)
for (l in 1:3) {
  L <- c(1, l == 2, l == 3, xm)
  cat(sprintf("lsmean a=%d: %.17g se %.17g\n", l, sum(L * coef(f)) + 1e8, se(L)))
}
cat(sprintf("h: %s\n", paste(sprintf("%.17g", hatvalues(f)), collapse = ", ")))
cat(sprintf("student: %s\n", paste(sprintf("%.17g", rstandard(f)), collapse = ", ")))
