# Reference values of tests/tabfit/tbffar_e2e_test.cc. Run:
#   Rscript tests/reference/tabfit_far_predictions.R > tests/tabfit/tbffar_ref.h
#
# Weighted least squares on the generalized logits, written out: per
# population i the observed proportions p, the functions
# F = (log p1/p3, log p2/p3), their covariance S = (diag(1/p_j) + 1/p_3)/n,
# the design X_i, b = (sum X'S^-1X)^-1 sum X'S^-1F and V its inverse
# information. Predictions: F^ = X b with standard errors sqrt(diag X V X'),
# the residuals F - F^, the predicted probabilities (softmax of F^, the
# third profile's logit 0) with delta-method standard errors g'C g,
# g_j = p^_k (d_jk - p^_j), C = X V X'; a contrast L b with its Wald
# chi-square (L b)' (L V L')^-1 L b.
# 1. A DIRECT covariate x (1 .. 4), the parameters (intercept 1, 2, x 1, 2).
# 2. Four populations (g, h) with the model y = g: g coded 1 / -1, the
#    estimates, their standard errors and the residual chi-square with its df.
fmt <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(name, v) cat("const std::vector<double> ", name, " = {", paste(fmt(v), collapse = ", "), "};\n", sep = "")

wls <- function(counts, design) {
  info <- 0; score <- 0; pops <- list()
  for (i in seq_len(nrow(counts))) {
    m <- counts[i, ]; n <- sum(m); p <- m / n
    F <- log(p[1:2] / p[3])
    S <- (diag(1 / p[1:2]) + 1 / p[3]) / n
    X <- design(i)
    Si <- solve(S)
    info <- info + t(X) %*% Si %*% X
    score <- score + t(X) %*% Si %*% F
    pops[[i]] <- list(F = F, S = S, X = X, n = n, p = p)
  }
  V <- solve(info)
  b <- V %*% score
  chi <- 0
  for (q in pops) chi <- chi + t(q$F - q$X %*% b) %*% solve(q$S) %*% (q$F - q$X %*% b)
  list(b = drop(b), V = V, pops = pops, chi = drop(chi))
}

counts <- rbind(c(20, 15, 10), c(14, 18, 13), c(9, 16, 25), c(6, 12, 30))
x <- 1:4
fit <- wls(counts, function(i) cbind(diag(2), x[i] * diag(2)))
fn <- NULL; fnse <- NULL; res <- NULL; pr <- NULL; prse <- NULL
for (q in fit$pops) {
  Fp <- drop(q$X %*% fit$b)
  C <- q$X %*% fit$V %*% t(q$X)
  fn <- c(fn, Fp); fnse <- c(fnse, sqrt(diag(C))); res <- c(res, q$F - Fp)
  e <- exp(c(Fp, 0)); ph <- e / sum(e)
  for (k in 1:3) {
    g <- ph[k] * ((k == 1:2) - ph[1:2])
    pr <- c(pr, ph[k]); prse <- c(prse, sqrt(drop(t(g) %*% C %*% g)))
  }
}

Lc <- cbind(diag(2), 2.5 * diag(2))
lb <- drop(Lc %*% fit$b)
lv <- Lc %*% fit$V %*% t(Lc)
contrast <- c(lb, sqrt(diag(lv)), drop(t(lb) %*% solve(lv) %*% lb))

gh <- rbind(c(20, 15, 10), c(14, 18, 13), c(9, 16, 25), c(6, 12, 30))
g <- c(1, 1, 2, 2)
pop <- wls(gh, function(i) cbind(diag(2), (if (g[i] == 1) 1 else -1) * diag(2)))

cat("// Reference values of tests/tabfit/tbffar_e2e_test.cc, printed by\n")
cat("// tests/reference/tabfit_far_predictions.R (weighted least squares written out).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace tbffar_ref {\n\n")
cat("// Per population (x = 1 .. 4) and function: predicted function, its\n// standard error, residual; per profile the predicted probability and its\n// standard error.\n")
vec("kPredFunction", fn)
vec("kPredFunctionStd", fnse)
vec("kResidual", res)
vec("kPredProb", pr)
vec("kPredProbStd", prse)
cat("// CONTRAST of both functions at x = 2.5: the estimates, their standard\n// errors and the chi-square (2 df).\n")
vec("kContrast", contrast)
cat("// Four populations (g, h), model y = g: the estimates (intercept 1, 2,\n// g 1, 2), their standard errors, the residual chi-square and its df.\n")
vec("kPopEstimate", pop$b)
vec("kPopStdErr", sqrt(diag(pop$V)))
vec("kPopResidual", c(pop$chi, 2 * 4 - 4))
cat("\n}  // namespace tbffar_ref\n")
