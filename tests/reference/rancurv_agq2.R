# Gauss-Hermite rules over two random effects, written out: the Poisson
# random intercept and slope of the epilepsy counts,
#   y ~ poisson(exp(b0 + b1 trt + b2 lbase + b3 v + u0 + u1 v)),
#   (u0, u1) ~ normal(0, G), G = [s11 s12; s12 s22],
# per subject the product rule of Q nodes per effect (weight exp(-x'x),
# Golub-Welsch) placed at u = c + sqrt(2) C z with C the lower Cholesky
# factor of the scale matrix: adaptive, c the empirical Bayes mode (Newton
# to 1e-14) and the scale the inverse negative Hessian there; not adaptive,
# c = 0 and the scale G. The full Poisson log likelihood with its
# constants. Run from the repository root:
#   Rscript tests/reference/rancurv_agq2.R
# Writes tests/rancurv/data/rancurv_agq2_ref.csv (case,quantity,value).
d <- read.csv("tests/rancurv/data/epil.csv")
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i / 2)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(pi) * e$vectors[1, ]^2)
}
nll <- function(p, Q, adaptive) {
  b <- p[1:4]; G <- matrix(c(p[5], p[6], p[6], p[7]), 2); Gi <- solve(G)
  g <- gh(Q); grid <- as.matrix(expand.grid(z1 = g$z, z2 = g$z)); lw <- log(as.matrix(expand.grid(g$w, g$w)))
  lw <- lw[, 1] + lw[, 2]
  tot <- 0
  for (s in split(d, d$subject)) {
    eta0 <- b[1] + b[2] * s$trt + b[3] * s$lbase + b[4] * s$v; Z <- cbind(1, s$v)
    h <- function(u) sum(dpois(s$y, exp(eta0 + Z %*% u), log = TRUE)) - 0.5 * sum(u * (Gi %*% u)) - 0.5 * log(det(2 * pi * G))
    if (adaptive) {
      u <- c(0, 0)
      for (k in 1:100) { m <- as.vector(exp(eta0 + Z %*% u)); gr <- t(Z) %*% (s$y - m) - Gi %*% u
        H <- t(Z) %*% (m * Z) + Gi; st <- solve(H, gr); u <- u + as.vector(st); if (max(abs(st)) < 1e-14) break }
      m <- as.vector(exp(eta0 + Z %*% u)); H <- t(Z) %*% (m * Z) + Gi
      C <- t(chol(solve(H))); c0 <- u
    } else { C <- t(chol(G)); c0 <- c(0, 0) }
    A <- sqrt(2) * C
    v <- sapply(seq_len(nrow(grid)), function(k) { z <- grid[k, ]; lw[k] + sum(z^2) + h(c0 + as.vector(A %*% z)) })
    tot <- tot + log(det(A)) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
start <- c(1.5, -0.3, 0.9, 0, 0.25, 0.02, 0.04)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
add("agq3", "nll_start", nll(start, 3, TRUE))
add("noad5", "nll_start", nll(start, 5, FALSE))
# The adaptive three-point rule's optimum (its value is flat to 1e-10
# there; the estimates agree to about 1e-6).
f <- function(p) if (p[5] <= 0 || p[7] <= 0 || p[5] * p[7] <= p[6]^2) 1e10 else nll(p, 3, TRUE)
o <- optim(start, f, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-14))
o <- optim(o$par, f, method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
add("agq3", "m2ll", 2 * o$value)
for (i in 1:7) add("agq3", paste0("est", i), o$par[i])
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_agq2_ref.csv", row.names = FALSE, quote = FALSE)
