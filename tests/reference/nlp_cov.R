# Covariance of least-squares estimates at the certified NIST solutions of
# Misra1a and Thurber, for each covariance type of the optimizer, from
# symbolic derivatives (deriv) of the model. f = SSE / 2, residuals
# r = model - y, J the Jacobian of r, H = J'J + sum r_i Hess(r_i),
# M = J'J, A = sum r_i^2 J_i J_i' (the alternative crossproduct of a
# least-squares objective), d = N - p (VARDEF=DF).
#   1: N/d H^-1 A H^-1   2: SSE/d H^-1   3: SSE/d M^-1
#   4: SSE/d H^-1 M H^-1 5: 1/d A^-1     6: N/d M^-1 A M^-1
# Run: Rscript tests/reference/nlp_cov.R > tests/nlp/data/nlp_cov.txt
read_nist <- function(file, np) {
  l <- readLines(file)
  cert <- sapply(strsplit(trimws(l[41:(40 + np)]), "[[:space:]]+"), function(s) as.numeric(s[5]))
  sd <- sapply(strsplit(trimws(l[41:(40 + np)]), "[[:space:]]+"), function(s) as.numeric(s[6]))
  start <- grep("^Data:", l)
  start <- start[length(start)]
  d <- read.table(text = l[(start + 1):length(l)])
  list(b = cert, sd = sd, y = d[[1]], x = d[[2]])
}
one <- function(name, expr, np) {
  ds <- read_nist(file.path("tests/data/nist/nonlinear", paste0(name, ".dat")), np)
  pn <- paste0("b", seq_len(np))
  g <- deriv(expr, pn, hessian = TRUE)
  env <- c(as.list(setNames(ds$b, pn)), list(x = ds$x))
  v <- eval(g, env)
  r <- as.vector(v) - ds$y
  J <- attr(v, "gradient")
  Hr <- attr(v, "hessian")
  N <- length(r)
  sse <- sum(r^2)
  d <- N - np
  M <- crossprod(J)
  H <- M
  for (i in seq_len(N)) H <- H + r[i] * Hr[i, , ]
  A <- crossprod(J * r)
  Hi <- solve(H); Mi <- solve(M); Ai <- solve(A)
  cov <- list(N / d * Hi %*% A %*% Hi, sse / d * Hi, sse / d * Mi,
              sse / d * Hi %*% M %*% Hi, 1 / d * Ai, N / d * Mi %*% A %*% Mi)
  for (k in 1:6)
    cat(name, k, sprintf("%.17g", sqrt(diag(cov[[k]]))), "\n")
  cat(name, "certified", sprintf("%.17g", ds$sd), "\n")
}
one("Misra1a", ~ b1 * (1 - exp(-b2 * x)), 2)
one("Thurber", ~ (b1 + b2 * x + b3 * x^2 + b4 * x^3) / (1 + b5 * x + b6 * x^2 + b7 * x^3), 7)

# A rank-deficient least-squares problem: y = b1 x + b2 x + b3, so J has two
# equal columns and H = J'J has rank 2. At the least-squares solution with
# b1 = b2, type 2 (SSE/d H^-1) through the eigenvalue generalized inverse is
# SSE/d times the Moore-Penrose inverse of H; through the dependency sweep
# (b2 dependent) it is SSE/d times the inverse of H without b2, b2's row
# and column zero. Printed as packed lower triangles.
library(MASS)
x <- 1:6
y <- c(3.1, 4.9, 7.2, 8.8, 11.1, 13.0)
fit <- lm(y ~ x)
b <- c(coef(fit)[2] / 2, coef(fit)[2] / 2, coef(fit)[1])
J <- cbind(x, x, 1)
r <- as.vector(J %*% b) - y
H <- crossprod(J)
s <- sum(r^2) / (6 - 3)
packed <- function(m) unlist(lapply(1:nrow(m), function(i) m[i, 1:i]))
cat("RankDeficient b", sprintf("%.17g", b), "\n")
cat("RankDeficient ginv", sprintf("%.17g", packed(s * ginv(H))), "\n")
sw <- matrix(0, 3, 3)
sw[c(1, 3), c(1, 3)] <- s * solve(H[c(1, 3), c(1, 3)])
cat("RankDeficient sweep", sprintf("%.17g", packed(sw)), "\n")
