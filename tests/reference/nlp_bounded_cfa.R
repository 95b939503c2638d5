# The two-factor CFA of examples/semra_cfa.qor (six ability tests of 112
# children, covariances) by maximum likelihood with the bounds th3 <= 30
# and phi >= 0.9: both bounds hold at the optimum. The fit function
# F = log|Sigma| + tr(S Sigma^-1) - log|S| - p is minimised with nlminb
# under the bounds; the chi-square is (N - 1) F.
# Output: tests/data/nlp/bounded_cfa.csv (name,value).
S <- matrix(c(24.641, 5.991, 33.520, 6.023, 20.755, 29.701,
              5.991, 6.700, 18.137, 1.782, 4.936, 7.204,
              33.520, 18.137, 149.831, 19.424, 31.430, 50.753,
              6.023, 1.782, 19.424, 12.711, 4.757, 9.075,
              20.755, 4.936, 31.430, 4.757, 52.604, 66.762,
              29.701, 7.204, 50.753, 9.075, 66.762, 135.292), 6, 6)
N <- 112
p <- 6
# theta: l1..l7, th1..th6, phi
sigma <- function(t) {
  L <- matrix(0, 6, 2)
  L[1, 1] <- t[1]; L[1, 2] <- t[2]; L[2, 1] <- t[3]; L[3, 1] <- t[4]
  L[4, 1] <- t[5]; L[5, 2] <- t[6]; L[6, 2] <- t[7]
  Phi <- matrix(c(1, t[14], t[14], 1), 2, 2)
  L %*% Phi %*% t(L) + diag(t[8:13])
}
fml <- function(t) {
  Sg <- sigma(t)
  ev <- eigen(Sg, symmetric = TRUE, only.values = TRUE)$values
  if (any(ev <= 0)) return(1e10)
  log(det(Sg)) + sum(diag(S %*% solve(Sg))) - log(det(S)) - p
}
start <- c(3, 1, 1.5, 8, 2, 5, 10, 10, 3, 60, 8, 20, 40, 0.95)
lower <- c(rep(-Inf, 7), rep(-Inf, 6), 0.9)
upper <- c(rep(Inf, 7), Inf, Inf, 30, Inf, Inf, Inf, Inf)
best <- NULL
for (k in 1:5) {
  fit <- nlminb(if (is.null(best)) start else best$par, fml, lower = lower, upper = upper,
                control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-15, x.tol = 1e-12))
  if (is.null(best) || fit$objective < best$objective) best <- fit
}
# Polish with a Newton refinement on the free parameters (both bounds are
# active), by numDeriv's gradient.
library(numDeriv)
free <- c(1:9, 11:13)
t <- best$par
t[10] <- 30; t[14] <- 0.9
stopifnot(abs(best$par[10] - 30) < 1e-6, abs(best$par[14] - 0.9) < 1e-6)
g <- function(u) { v <- t; v[free] <- u; fml(v) }
for (it in 1:20) {
  gr <- grad(g, t[free]); H <- hessian(g, t[free])
  t[free] <- t[free] - solve(H, gr)
}
chisq <- (N - 1) * fml(t)
cat(sprintf("nlminb chi-square %.10f, refined %.10f, max |grad| %.3g\n",
            (N - 1) * best$objective, chisq, max(abs(grad(g, t[free])))))
out <- data.frame(name = c("chisq", "phi", "th3"), value = c(chisq, t[14], t[10]))
write.csv(out, "tests/data/nlp/bounded_cfa.csv", row.names = FALSE, quote = FALSE)
