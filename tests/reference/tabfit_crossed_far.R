# Reference values of tests/tabfit/tbffar_e2e_test.cc's crossed case. Run:
#   Rscript tests/reference/tabfit_crossed_far.R > tests/tabfit/tbfcrossed_ref.h
#
# Maximum likelihood on the generalized logits (log p1/p3, log p2/p3) of
# twelve populations: g with three levels coded (1, 0), (0, 1), (-1, -1), a
# DIRECT covariate x (1 .. 4) and g*x, each column with one parameter per
# function (column-major: the column's two functions together). Newton's
# method on the multinomial log-likelihood, written out, to a change below
# 1e-13; the Wald chi-squares (L b)' (L V L')^-1 L b of x (its two
# parameters) and g*x (four), V the inverse information, and the
# likelihood-ratio chi-square against the saturated model. They do not
# depend on x's origin: the data at x + 2e4 or + 1e6 give them again.
fmt <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(name, v) cat("const std::vector<double> ", name, " = {", paste(fmt(v), collapse = ", "), "};\n", sep = "")

counts <- rbind(c(20, 15, 8), c(14, 18, 9), c(9, 16, 12), c(6, 12, 15),
                c(25, 10, 5), c(20, 14, 8), c(13, 17, 10), c(9, 19, 14),
                c(15, 12, 9), c(12, 16, 11), c(8, 15, 16), c(5, 14, 20))
g <- rep(1:3, each = 4)
x <- rep(1:4, 3)
code <- rbind(c(1, 0), c(0, 1), c(-1, -1))
row <- function(i) c(1, code[g[i], ], x[i], code[g[i], ] * x[i])
X1 <- t(sapply(seq_len(nrow(counts)), row))  # one row per population, 6 columns
P <- 2 * ncol(X1)                           # parameter (a, f): 2 (a - 1) + f
loglik <- function(b) {
  B <- matrix(b, nrow = 2)                  # B[f, a]
  s <- 0
  for (i in seq_len(nrow(counts))) {
    eta <- c(B %*% X1[i, ], 0)
    s <- s + sum(counts[i, ] * (eta - log(sum(exp(eta)))))
  }
  s
}
b <- rep(0, P)
for (it in 1:100) {
  B <- matrix(b, nrow = 2)
  score <- rep(0, P)
  info <- matrix(0, P, P)
  for (i in seq_len(nrow(counts))) {
    eta <- c(B %*% X1[i, ], 0)
    p <- exp(eta) / sum(exp(eta))
    n <- sum(counts[i, ])
    r <- counts[i, 1:2] - n * p[1:2]
    W <- n * (diag(p[1:2]) - p[1:2] %o% p[1:2])
    score <- score + kronecker(X1[i, ], r)
    info <- info + kronecker(X1[i, ] %o% X1[i, ], W)
  }
  step <- solve(info, score)
  b <- b + step
  if (max(abs(step)) < 1e-13) break
}
V <- solve(info)
wald <- function(k) drop(t(b[k]) %*% solve(V[k, k]) %*% b[k])
sat <- sum(counts * log(counts / rowSums(counts)))
cat("// Reference values of tests/tabfit/tbffar_e2e_test.cc's crossed case,\n")
cat("// printed by tests/reference/tabfit_crossed_far.R.\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace tbfcrossed_ref {\n\n")
cat("// Wald chi-squares of x and g*x; the likelihood-ratio chi-square.\n")
vec("kWald", c(wald(7:8), wald(9:12)))
vec("kLikelihoodRatio", 2 * (sat - loglik(b)))
cat("// The g*x estimates (level a function 1, 2; level b function 1, 2).\n")
vec("kCrossed", b[9:12])
B <- matrix(b, nrow = 2)
fitted <- t(sapply(seq_len(nrow(counts)), function(i) {
  eta <- c(B %*% X1[i, ], 0)
  exp(eta) / sum(exp(eta))
}))
cat("// The predicted probabilities and the residuals (observed less\n")
cat("// predicted), population by population.\n")
vec("kPredProb", t(fitted))
vec("kProbResidual", t(counts / rowSums(counts) - fitted))
cat("\n}  // namespace tbfcrossed_ref\n")
