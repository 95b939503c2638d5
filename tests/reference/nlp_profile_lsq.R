# Profile-likelihood confidence limits of least-squares objectives, for the
# optimizer's confidence-limit tests (tests/nlp/znlppli_test.cc). The
# objective is half the residual sum of squares; with the variance estimated
# by SSR / (N - p) the limit at level alpha solves
#   min SSR with the parameter fixed = SSR_min + SSR_min / (N - p) qchisq(1 - alpha, 1),
# found here by uniroot on the profiled residual sum of squares.
options(digits = 17)
tol <- 1e-13
alphas <- c(0.1, 0.05, 0.01)

# One parameter: y = exp(theta x) + e.
x1 <- c(0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5)
y1 <- c(1.1, 1.2, 1.7, 2.1, 2.6, 3.7, 4.3, 5.9)
ssr1 <- function(th) sum((y1 - exp(th * x1))^2)
th <- optimize(ssr1, c(0, 2), tol = 1e-15)$minimum
th <- uniroot(function(t) sum((y1 - exp(t * x1)) * x1 * exp(t * x1)), c(th - 0.1, th + 0.1), tol = tol)$root
s1 <- ssr1(th)
cat(sprintf("exp1 estimate=%.15g ssr=%.15g\n", th, s1))
for (a in alphas) {
  thr <- s1 + s1 / (length(y1) - 1) * qchisq(1 - a, 1)
  g <- function(t) ssr1(t) - thr
  cat(sprintf("exp1 alpha=%.2f lower=%.15g upper=%.15g\n", a,
              uniroot(g, c(th - 1, th), tol = tol)$root, uniroot(g, c(th, th + 1), tol = tol)$root))
}

# Two parameters: y = a exp(b x) + e.
x2 <- 1:8
y2 <- c(2.9, 4.1, 5.3, 7.9, 10.2, 14.1, 19.3, 25.6)
ssr2 <- function(a, b) sum((y2 - a * exp(b * x2))^2)
# For fixed b the optimal a is linear least squares.
a_of <- function(b) sum(y2 * exp(b * x2)) / sum(exp(2 * b * x2))
prof_b <- function(b) ssr2(a_of(b), b)
# For fixed a the optimal b solves the score equation in b.
b_of <- function(a) uniroot(function(b) sum((y2 - a * exp(b * x2)) * x2 * exp(b * x2)), c(0.01, 1), tol = tol)$root
prof_a <- function(a) ssr2(a, b_of(a))
bh <- optimize(prof_b, c(0.1, 0.6), tol = 1e-15)$minimum
bh <- uniroot(function(b) { a <- a_of(b); sum((y2 - a * exp(b * x2)) * x2 * exp(b * x2)) },
              c(bh - 0.05, bh + 0.05), tol = tol)$root
ah <- a_of(bh)
s2 <- ssr2(ah, bh)
cat(sprintf("exp2 estimate a=%.15g b=%.15g ssr=%.15g\n", ah, bh, s2))
for (a in alphas) {
  thr <- s2 + s2 / (length(y2) - 2) * qchisq(1 - a, 1)
  ga <- function(s) prof_a(s) - thr
  gb <- function(s) prof_b(s) - thr
  cat(sprintf("exp2 alpha=%.2f a lower=%.15g upper=%.15g b lower=%.15g upper=%.15g\n", a,
              uniroot(ga, c(ah - 1, ah), tol = tol)$root, uniroot(ga, c(ah, ah + 1), tol = tol)$root,
              uniroot(gb, c(bh - 0.1, bh), tol = tol)$root, uniroot(gb, c(bh, bh + 0.1), tol = tol)$root))
}
