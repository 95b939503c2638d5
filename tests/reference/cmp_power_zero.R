# A power curve whose data include x = 0, fitted by nls with the exact
# gradient (x^b log x is 0 at x = 0; R's deriv() would give NaN there).
# Printed for tests/cmp/cmp_proc_e2e_test.cc
# (APowerOfZeroHasAZeroDerivativeInItsExponent).
d <- data.frame(x = 0:5, y = c(0.1, 2.1, 5.5, 10.2, 16.1, 22.9))
pw <- function(a, b, x) {
  v <- a * x^b
  attr(v, "gradient") <- cbind(a = x^b, b = ifelse(x == 0, 0, a * x^b * log(x)))
  v
}
m <- nls(y ~ pw(a, b, x), d, start = list(a = 2, b = 1.5), control = nls.control(tol = 1e-8))
s <- summary(m)$coefficients
cat(sprintf("%.15g %.15g\n", s[, 1], s[, 2]))
cat(sprintf("SSE %.15g\n", deviance(m)))
