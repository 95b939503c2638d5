# References for models whose parameters are reached through an ARRAY
# (tests/cmp/cmp_proc_e2e_test.cc, ParametersThroughAnArrayFitAsWithNames).
# KURV: an exponential decay with an offset by nls; RANCURV: a random
# intercept by lme's maximum likelihood (the model is linear in it).
d <- data.frame(x = 0:6, y = c(5.1, 3.9, 3.1, 2.6, 2.4, 2.2, 2.1))
m <- nls(y ~ th1 * exp(-th2 * x) + th3, d, start = list(th1 = 3, th2 = 0.5, th3 = 2))
# Gauss-Newton steps from nls's solution with the exact Jacobian until the
# step is below rounding (nls's own test stops short of that here).
b <- coef(m)
for (k in 1:20) {
  e <- exp(-b[2] * d$x)
  r <- d$y - (b[1] * e + b[3])
  J <- cbind(e, -b[1] * d$x * e, 1)
  step <- qr.solve(J, r)
  b <- b + step
  if (max(abs(step / b)) < 1e-15) break
}
e <- exp(-b[2] * d$x)
J <- cbind(e, -b[1] * d$x * e, 1)
sse <- sum((d$y - (b[1] * e + b[3]))^2)
se <- sqrt(diag(solve(crossprod(J))) * sse / (nrow(d) - 3))
cat(sprintf("kurv %.15g %.15g\n", b, se), sep = "")
cat(sprintf("kurv SSE %.15g\n", sse))

library(nlme)
o <- read.csv("tests/rancurv/data/orange.csv")
f <- lme(circumference ~ age, random = ~ 1 | Tree, data = o, method = "ML",
         control = lmeControl(tolerance = 1e-12, msTol = 1e-12))
cat(sprintf("rancurv est %.15g\n", fixef(f)), sep = "")
cat(sprintf("rancurv s2u %.15g s2e %.15g\n", as.numeric(getVarCov(f)), f$sigma^2))
cat(sprintf("rancurv m2ll %.15g\n", -2 * as.numeric(logLik(f))))
