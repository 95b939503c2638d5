# Reference cross-products and data-pass sweep of tests/remla/rmlcross_test.cc,
# formed directly from the design matrices with matrix algebra.
# Data: subjects s = 1..4 with times t = 1..3, a covariate x, response y and
# weight w (in subject order here; the test reads them shuffled).
s <- rep(1:4, each = 3)
t <- rep(1:3, 4)
x <- c(0.5, 1.0, 1.5, 0.7, 1.1, 1.9, 0.4, 1.3, 1.8, 0.6, 0.9, 1.6)
y <- c(10.1, 11.3, 12.0, 9.2, 12.5, 12.9, 10.8, 13.1, 14.2, 8.7, 11.0, 11.8)
w <- c(1, 2, 1, 0.5, 1, 3, 2, 1, 1, 1, 2, 0.5)
# With an intercept in the model the data pass works on the responses less
# the first one it reads (the test reads row 8 first); the moment tables
# are those of the responses as given (y0).
y0 <- y
y <- y - y[8]
X <- cbind(1, x)
Zs <- outer(s, 1:4, "==") * 1
packed <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, 1:i]))
out <- function(name, v) {
  cat(sprintf("const double %s[] = {\n", name))
  for (k in seq(1, length(v), by = 6)) {
    cat("  ", paste(sprintf("%.17g", v[k:min(k + 5, length(v))]), collapse = ", "), ",\n", sep = "")
  }
  cat("};\n")
}
# 1: [X Z y] with one column per level of s, unweighted and weighted.
M <- cbind(X, Zs, y)
out("kCross", packed(crossprod(M)))
out("kCrossW", packed(t(M) %*% diag(w) %*% M))
# 2: nested subjects: per subject s its intercept and one column per time
# within s, subjects one after the other (the full equations of [X Z]).
Zn <- NULL
for (k in 1:4) Zn <- cbind(Zn, (s == k) * 1, outer((s == k) * t, 1:3, "==") * 1)
out("kFullNested", packed(crossprod(cbind(X, Zn))))
# 3: the sweep over the fixed columns: y'y, n - rank(X), ln det X'X and the
# residual sum of squares of y on X.
fit <- lm(y ~ x)
out("kSweep", c(sum(y^2), nrow(X) - 2, log(det(crossprod(X))), sum(resid(fit)^2)))
# 4: Type 1 moment tables of y = x with the random effect s: row k holds,
# for each effect l, the sum of squares of Q_k C_l (Q_k the projection on
# the part of effect k's columns not spanned by the effects before it),
# then y'Q_k y; the degrees of freedom are the ranks of the Q_k.
proj <- function(A) { q <- qr(A); Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]; Q %*% t(Q) }
C <- list(X[, 1, drop = FALSE], X[, 2, drop = FALSE], Zs)
Pprev <- matrix(0, 12, 12)
cum <- NULL
tab <- NULL
df <- NULL
for (k in 1:3) {
  cum <- cbind(cum, C[[k]])
  P <- proj(cum)
  Q <- P - Pprev
  tab <- rbind(tab, c(sapply(C, function(Cl) sum((Q %*% Cl)^2)), drop(t(y0) %*% Q %*% y0)))
  df <- c(df, round(sum(diag(Q))))
  Pprev <- P
}
out("kMomentSs", as.vector(t(tab)))
out("kMomentDf", df)
# 5: Type 3 and Type 2 moment tables of the same model, with [X Z] as one
# fixed design: per effect its hypothesis rows L (Type 3: the intercept at
# the mean of the levels of s, x alone, the contrasts of s; Type 2 differs
# only for the intercept, adjusted for x, which does not contain it, and
# not for s, which does: the column sums of [X Z] with x projected out),
# A = L'(L G L')^-1 L with G a generalised inverse; the
# coefficient of effect l is the trace of A over l's columns divided by the
# rows of L, and the sum of squares b'A b with b = G [X Z]'y.
library(MASS)
W <- cbind(X, Zs)
G <- ginv(crossprod(W))
b <- G %*% crossprod(W, y0)
cols <- list(1, 2, 3:6)
table_of <- function(Ls) {
  tab <- NULL
  for (L in Ls) {
    A <- t(L) %*% solve(L %*% G %*% t(L)) %*% L
    tab <- rbind(tab, c(sapply(cols, function(cl) sum(diag(A)[cl])) / nrow(L), drop(t(b) %*% A %*% b)))
  }
  tab
}
Lx <- rbind(c(0, 1, 0, 0, 0, 0))
Ls <- rbind(c(0, 0, 1, 0, 0, -1), c(0, 0, 0, 1, 0, -1), c(0, 0, 0, 0, 1, -1))
out("kMomentSs3", as.vector(t(table_of(list(rbind(c(1, 0, 0.25, 0.25, 0.25, 0.25)), Lx, Ls)))))
L1 <- t(1 - x * sum(x) / sum(x^2)) %*% W
out("kMomentSs2", as.vector(t(table_of(list(L1, Lx, Ls)))))
# 5: G given by GDATA=: the lower Cholesky root, the inverse and ln det G of
# a full 4 x 4 G (packed by rows) and of a diagonal G.
G4 <- matrix(c(4, 1, 0.5, 0.2,
               1, 3, 0.4, 0.1,
               0.5, 0.4, 2, 0.3,
               0.2, 0.1, 0.3, 1.5), 4, 4)
out("kGivenRoot", packed(t(chol(G4))))
out("kGivenInverse", packed(solve(G4)))
out("kGivenLogDet", c(determinant(G4)$modulus, sum(log(c(2, 3, 4, 5)))))
# 6: LSMEANS AT: weighted means of the covariates x and z over the
# observations with known values and a positive weight, then over those
# with a response as well.
at <- data.frame(s = c(1, 1, 2, 2, 3, 3, 1, 2),
                 x = c(0.5, 1.0, 1.5, NA, 0.7, 1.2, 0.9, 1.1),
                 z = c(2.0, 3.0, 1.0, 4.0, 2.5, 0.5, 1.5, 3.5),
                 y = c(10.1, NA, 12.0, 9.0, 11.0, 12.5, 10.0, 11.5),
                 w = c(1, 2, 0, 1, 3, 1, 0.5, 2))
ok <- !is.na(at$x) & !is.na(at$z) & at$w > 0
okr <- ok & !is.na(at$y)
out("kAtMeans", c(weighted.mean(at$x[ok], at$w[ok]), weighted.mean(at$z[ok], at$w[ok]),
                  weighted.mean(at$x[okr], at$w[okr]), weighted.mean(at$z[okr], at$w[okr])))
# 7: SPARSE: the weighted cross-products [X Z y]'W[X Z y] of MODEL y = A x with
# RANDOM B C (full packed by rows; the test keeps the exact zeros out of the
# pattern). The observation with a missing response adds nothing; the
# (x, C=1) entry sums to exactly 0.
sp <- data.frame(A = c(1, 1, 2, 2, 1, 2, 2, 1, 2),
                 B = c(1, 2, 3, 3, 1, 2, 3, 2, 2),
                 C = c(1, 1, 1, 1, 2, 2, 2, 2, 2),
                 x = c(1.0, -1.0, 0.5, -1.0, 0.3, 0.8, 1.7, 2.0, 1.2),
                 y = c(10.2, 11.1, 12.3, 9.8, 10.9, 13.0, 12.1, NA, 11.7),
                 w = c(1, 1, 2, 1, 1, 0.5, 1, 1, 2))
u <- sp[!is.na(sp$y), ]
# Less the first response read (the test commits row 7 first).
u$y <- u$y - sp$y[7]
M <- cbind(1, outer(u$A, 1:2, "=="), u$x, outer(u$B, 1:3, "=="), outer(u$C, 1:2, "=="), u$y)
out("kSparseCross", packed(t(M) %*% diag(u$w) %*% M))
# 8: SPARSE with SUBJECT=: MODEL y = x with RANDOM intercept / SUBJECT=A and
# RANDOM B (B's columns right after the two subject columns of the first
# block), and with RANDOM intercept / SUBJECT=A and RANDOM intercept /
# SUBJECT=C (each block by its own subject's level).
X1 <- cbind(1, u$x)
out("kSparseSubjB", packed(t(cbind(X1, outer(u$A, 1:2, "=="), outer(u$B, 1:3, "=="), u$y)) %*% diag(u$w) %*%
                            cbind(X1, outer(u$A, 1:2, "=="), outer(u$B, 1:3, "=="), u$y)))
out("kSparseSubjC", packed(t(cbind(X1, outer(u$A, 1:2, "=="), outer(u$C, 1:2, "=="), u$y)) %*% diag(u$w) %*%
                            cbind(X1, outer(u$A, 1:2, "=="), outer(u$C, 1:2, "=="), u$y)))
