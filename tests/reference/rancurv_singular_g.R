# Adaptive Gauss-Hermite quadrature over three random effects whose
# covariance G is singular (the third effect is the sum of the first two),
# written out: the Poisson counts of the epilepsy trial,
#   y ~ poisson(exp(b0 + b1 trt + b2 lbase + b3 v + u0 + u1 v + u2 v^2)),
#   (u0, u1, u2) ~ normal(0, G), G = [s11 s12 s11+s12; s12 s22 s12+s22;
#                                    s11+s12 s12+s22 s11+2s12+s22],
# with the full Poisson log likelihood. Per subject:
# - L, the lower Cholesky factor of G taken row by row, a pivot at or below
#   1.11e-12 times its diagonal element set to 0 with its column;
# - the mode u of the log likelihood plus the log density of u - mu in the
#   range of G, by Newton steps u = u - s, s = W (u - mu) + P g (g and H the
#   gradient and Hessian of minus the log likelihood, M = (H^-1 + G)^-1,
#   W = I - G M, P = W G), from u = 0 until max |s| < 1e-14;
# - E = I - L'M L = (I + L'H L)^-1 with its lower Cholesky factor B; the
#   points u_c = u + a C z_c, C = L B (the lower factor of P), a = sqrt 2,
#   z_c the product grid of Q nodes per effect for the weight exp(-x^2)
#   (Golub-Welsch), the first effect's node varying fastest;
# - the prior's quadratic form at u_c, Qd = a^2 |B z|^2 - g'w - g'(a C z)
#   (w = u_c - mu, g at the mode), and the subject's contribution
#   -log sum_c exp(ll(u_c) + |z_c|^2 + log weight_c - Qd/2)
#     + (q log 2 pi - 2 q log a - log det E) / 2.
# Run from the repository root:
#   Rscript tests/reference/rancurv_singular_g.R
# Writes tests/rancurv/data/rancurv_singular_ref.csv (case,quantity,value).
d <- read.csv("tests/rancurv/data/epil.csv")
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i / 2)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(pi) * e$vectors[1, ]^2)
}
# Row-wise Cholesky factor of a positive semidefinite matrix, zero pivots
# (and their columns) set to 0.
chol0 <- function(A, rel = 1.110223024625157e-12) {
  q <- nrow(A); L <- matrix(0, q, q)
  for (i in 1:q) {
    for (j in seq_len(i - 1)) if (L[j, j] > 0) L[i, j] <- (A[i, j] - sum(L[i, seq_len(j - 1)] * L[j, seq_len(j - 1)])) / L[j, j]
    r <- A[i, i] - sum(L[i, seq_len(i - 1)]^2)
    tol <- if (A[i, i] != 0) rel * abs(A[i, i]) else rel
    L[i, i] <- if (r > tol) sqrt(r) else 0
  }
  L
}
nll <- function(p, Q) {
  b <- p[1:4]; s11 <- p[5]; s12 <- p[6]; s22 <- p[7]
  G <- matrix(c(s11, s12, s11 + s12, s12, s22, s12 + s22, s11 + s12, s12 + s22, s11 + 2 * s12 + s22), 3)
  q <- 3; a <- sqrt(2); L <- chol0(G)
  g <- gh(Q); grid <- as.matrix(expand.grid(g$z, g$z, g$z)); lw <- rowSums(log(as.matrix(expand.grid(g$w, g$w, g$w))))
  tot <- 0
  for (s in split(d, d$subject)) {
    eta0 <- b[1] + b[2] * s$trt + b[3] * s$lbase + b[4] * s$v; Z <- cbind(1, s$v, s$v^2)
    ll <- function(u) sum(dpois(s$y, exp(eta0 + Z %*% u), log = TRUE))
    gH <- function(u) { m <- as.vector(exp(eta0 + Z %*% u)); list(g = -as.vector(t(Z) %*% (s$y - m)), H = t(Z) %*% (m * Z)) }
    u <- rep(0, q)
    for (k in 1:200) {
      d2 <- gH(u); M <- solve(solve(d2$H) + G); W <- diag(q) - G %*% M; P <- W %*% G
      st <- as.vector(W %*% u + P %*% d2$g)
      if (max(abs(st)) < 1e-14) break
      u <- u - st
    }
    d2 <- gH(u); M <- solve(solve(d2$H) + G)
    E <- diag(q) - t(L) %*% M %*% L; B <- t(chol(E)); C <- a * L %*% B
    v <- sapply(seq_len(nrow(grid)), function(k) {
      z <- grid[k, ]; x <- as.vector(C %*% z); w <- u + x
      Qd <- a^2 * sum((B %*% z)^2) - sum(d2$g * w) - sum(d2$g * x)
      ll(u + x) + sum(z^2) + lw[k] - Qd / 2
    })
    tot <- tot + log(sum(exp(v - max(v)))) + max(v) - 0.5 * (q * log(2 * pi) - 2 * q * log(a) - log(det(E)))
  }
  -tot
}
start <- c(1.5, -0.3, 0.9, 0, 0.25, 0.02, 0.04)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
for (Q in c(1, 3, 5)) add(paste0("sing", Q), "nll_start", nll(start, Q))
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_singular_ref.csv", row.names = FALSE, quote = FALSE)
