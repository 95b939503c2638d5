# Reference values for the numeric extras: digamma and trigamma, the
# logistic, normal and complementary log-log tails on the log scale with
# their log densities, the central F law, the noncentral F law (R's own
# accuracy there is about 1e-9; tests/reference/numx_mp.py gives the
# 1e-12 references), and the packed and QR matrix products.
# Prints C++ table rows that tests/numeric/*_test.cc hold inline.
#   Rscript tests/reference/numx.R > /tmp/numx.txt
f <- function(v) sprintf("%.17g", v)
row <- function(...) cat("    {", paste(sapply(list(...), f), collapse = ", "), "},\n", sep = "")
section <- function(name) cat("\n// ", name, "\n", sep = "")

section("digamma: x, digamma(x), trigamma(x)")
for (x in c(1e-9, 0.1, 0.5, 1, 2.5, 5.999, 6, 7.3, 19.99, 20, 24.9, 25, 50, 1e3, 1e8, 1e20, -0.5,
            -1.3, -2.7, -10.25, -30.5, -99999.7, -1e-9))
  row(x, digamma(x), trigamma(x))

section("logistic: z, -dlogis(z, log), -plogis(z, upper, log), -plogis(z, lower, log)")
for (z in c(-800, -40, -3.5, -0.25, 0, 1e-9, 0.8, 6, 35, 800))
  row(z, -dlogis(z, log = TRUE), -plogis(z, lower.tail = FALSE, log.p = TRUE),
      -plogis(z, log.p = TRUE))

section("normal: z, -dnorm(z, log), -pnorm(z, upper, log), -pnorm(z, lower, log)")
for (z in c(-38, -30, -12, -10.5, -6.5, -1.2, 0, 0.4, 5, 9, 12, 25))
  row(z, -dnorm(z, log = TRUE), -pnorm(z, lower.tail = FALSE, log.p = TRUE),
      -pnorm(z, log.p = TRUE))

section("cloglog: z, -log density z - e^z, -log upper = e^z, -log lower = -log(-expm1(-exp(z)))")
for (z in c(-700, -60, -30, -22, -21, -20, -5, -0.3, 0, 1.1, 4, 6.5, 700))
  row(z, exp(z) - z, exp(z), -log(-expm1(-exp(z))))

section("central F: f, df1, df2, pf, log lower, log upper, log density")
for (v in list(c(1.5, 3, 10), c(0.2, 1, 1), c(40, 5, 7), c(1e-6, 4, 20), c(3.7, 12, 1e4),
               c(1e3, 2, 30), c(0.4, 0.5, 0.5)))
  row(v[1], v[2], v[3], pf(v[1], v[2], v[3]), pf(v[1], v[2], v[3], log.p = TRUE),
      pf(v[1], v[2], v[3], lower.tail = FALSE, log.p = TRUE), df(v[1], v[2], v[3], log = TRUE))

section("noncentral F as R gives it (about 1e-9): f, df1, df2, nc, pf, log density")
for (v in list(c(2, 3, 12, 2.5), c(3.5, 4, 30, 10), c(5, 10, 40, 30), c(20, 8, 15, 150),
               c(0.05, 3, 10, 8), c(60, 3, 10, 2)))
  row(v[1], v[2], v[3], v[4], pf(v[1], v[2], v[3], ncp = v[4]),
      df(v[1], v[2], v[3], ncp = v[4], log = TRUE))

section("power: df1, df2, nc, qf(0.95, df1, df2), power = pf(.., ncp, upper)")
for (v in list(c(3, 20, 5), c(1, 40, 8), c(4, 96, 15), c(10, 200, 40))) {
  q <- qf(0.95, v[1], v[2])
  row(v[1], v[2], v[3], q, pf(q, v[1], v[2], ncp = v[3], lower.tail = FALSE))
}

section("matrices: A (3 x 3 symmetric), B, x; B A B, A + 2.5 x x', crossprod")
A <- matrix(c(4, 1, -2, 1, 3, 0.5, -2, 0.5, 5), 3)
B <- matrix(c(2, -1, 0, -1, 2, -1, 0, -1, 2), 3)
x <- c(1, -2, 0.5)
packed <- function(M) unlist(lapply(1:nrow(M), function(i) M[i, 1:i]))
cat("// BAB packed\n"); row(packed(B %*% A %*% B))
cat("// A + 2.5 x x' packed\n"); row(packed(A + 2.5 * x %*% t(x)))
M <- matrix(c(1, 2, 3, 4, 5, 6), 2, byrow = TRUE)   # 2 x 3
N <- matrix(c(1, 0, -1, 2, 0.5, 3), 3, byrow = TRUE) # 3 x 2
cat("// M N\n"); row(t(M %*% N))
cat("// M' M (crossprod)\n"); row(t(crossprod(M)))
cat("// M' N' (3 x 3)\n"); row(t(t(M) %*% t(N)))

section("qr.Q(complete = TRUE) of an ill-conditioned 5 x 3 matrix (Hilbert-like), by rows")
H <- outer(1:5, 1:3, function(i, j) 1 / (i + j - 1))
Q <- qr.Q(qr(H), complete = TRUE)
for (i in 1:5) row(Q[i, ])
cat("// chol2inv(chol(A)) packed\n"); row(packed(chol2inv(chol(A))))
