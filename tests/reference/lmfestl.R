# Reference values of the estimable-function tests (tests/lmf/lmfestl_test.cc).
# Run: Rscript tests/reference/lmfestl.R
# Prints C++ initialisers; the test carries them as fixtures.
#
# Type III hypotheses are computed here from their definition, by null
# spaces and projections (no elimination): for effect F, S2 = estimable L
# with zero coefficients on every effect that neither is F nor contains F;
# C = the part of S2 with zero coefficients on F; Type III = S2 orthogonal
# to C. Type IV rows are written by hand from the cells present. Each
# hypothesis L gives SS = (Lb)' (L G L')^- (Lb).
suppressMessages({ library(MASS); library(car) })
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))

A  <- factor(c(1,1,1,1,1,2,2,2,2,2,2,3,3,3,3,3))
B  <- factor(c(1,1,2,2,2,1,1,2,2,2,2,1,1,1,1,1))   # cell A=3, B=2 is empty
x  <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5)
y1 <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9)

# Indicator design in the column order of the fit: intercept, A 1-3, B 1-2,
# A*B cells present (11 12 21 22 31), x.
design <- function(A, B, x, cells) {
  AB <- sapply(cells, function(cl) as.numeric(paste(A, B, sep = ".") == cl))
  cbind(1, sapply(levels(A), function(l) as.numeric(A == l)), sapply(levels(B), function(l) as.numeric(B == l)), AB, x)
}
null_basis <- function(M, tol = 1e-9) {   # columns spanning {v : M v = 0}
  if (nrow(M) == 0) return(diag(ncol(M)))
  s <- svd(M, nu = 0, nv = ncol(M))
  r <- sum(s$d > tol * max(s$d))
  s$v[, seq_len(ncol(M) - r) + r, drop = FALSE]
}
orth <- function(M, tol = 1e-9) {          # orthonormal basis of the column space
  if (ncol(M) == 0) return(M)
  s <- svd(M)
  s$u[, s$d > tol * max(c(s$d, 1e-300)), drop = FALSE]
}
ss_of <- function(L, X, y) {
  G <- ginv(crossprod(X)); b <- G %*% crossprod(X, y)
  Lb <- L %*% b
  c(ss = drop(t(Lb) %*% ginv(L %*% G %*% t(L)) %*% Lb), df = qr(L)$rank)
}
# Type III basis (rows) of effect `cols`; `free` are the columns of F and of
# the effects that contain it (the intercept is free for every effect).
type3 <- function(X, cols, free) {
  E <- orth(t(X))                               # estimable space, columns
  p <- ncol(X); fixed <- setdiff(seq_len(p), c(1, free))
  S2 <- if (length(fixed)) E %*% null_basis(E[fixed, , drop = FALSE]) else E
  S2 <- orth(S2)
  C <- if (ncol(S2)) orth(S2 %*% null_basis(S2[cols, , drop = FALSE])) else S2
  P <- diag(p) - if (ncol(C)) C %*% t(C) else 0
  t(orth(P %*% S2))
}

cells <- c("1.1", "1.2", "2.1", "2.2", "3.1")
X <- design(A, B, x, cells)
cols <- list(A = 2:4, B = 5:6, AB = 7:11, x = 12)
free <- list(A = c(2:4, 7:11), B = c(5:6, 7:11), AB = 7:11, x = 12)
cat("== Type III SS and df of A, B, A*B, x (empty cell)\n")
t3 <- sapply(names(cols), function(e) ss_of(type3(X, cols[[e]], free[[e]]), X, y1))
f("ss", t3["ss", ]); f("df", t3["df", ])

T3A <- type3(X, cols$A, free$A)
f("type3 rows of A, scaled to 1 at A1 and at A2", t(solve(T3A[, 2:3], T3A)))
T3B <- type3(X, cols$B, free$B)
f("type3 row of B, scaled to 1 at B1", T3B / T3B[, 5])

cat("== Type IV rows by hand: A at the cells each level shares\n")
# A1 - A3 over B1 only (A3 has no B2 cell); A2 - A3 likewise.
L4A <- rbind(c(0, 1, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0),
             c(0, 0, 1, -1, 0, 0, 0, 0, 1, 0, -1, 0))
# B1 - B2 over A1 and A2 (A3 has only B1): cells spread equally.
L4B <- rbind(c(0, 0, 0, 0, 1, -1, .5, -.5, .5, -.5, 0, 0))
L4AB <- rbind(c(0, 0, 0, 0, 0, 0, 1, -1, -1, 1, 0, 0))
t4 <- sapply(list(L4A, L4B, L4AB, rbind(c(rep(0, 11), 1))), function(L) ss_of(L, X, y1))
f("type4 ss", t4[1, ]); f("type4 df", t4[2, ])
f("type4 rows of A", t(L4A)); f("type4 row of B", L4B)
cat("estimable:", max(abs(rbind(L4A, L4B, L4AB) %*% null_basis(X))), "\n")

cat("== all cells present (first 11 observations): car::Anova type 3 with sum contrasts\n")
k <- 1:11
op <- options(contrasts = c("contr.sum", "contr.poly"))
fit <- lm(y1 ~ A * B + x, data = data.frame(A = droplevels(A[k]), B = B[k], x = x[k], y1 = y1[k]))
a3 <- Anova(fit, type = 3)
options(op)
f("car type 3 ss (Intercept A B x A:B)", a3[1:5, "Sum Sq"])
X2 <- design(droplevels(A[k]), B[k], x[k], c("1.1", "1.2", "2.1", "2.2"))
cols2 <- list(A = 2:3, B = 4:5, AB = 6:9, x = 10)
free2 <- list(A = c(2:3, 6:9), B = c(4:5, 6:9), AB = 6:9, x = 10)
f("definition type 3 ss (A B A*B x)", sapply(names(cols2), function(e) ss_of(type3(X2, cols2[[e]], free2[[e]]), X2, y1[k])["ss"]))

cat("== one-way with a covariate: anova (Type I), car type 2 and 3\n")
fit1 <- lm(y1 ~ A + x)
f("anova ss (A x Residuals)", anova(fit1)[, "Sum Sq"])
f("anova F (A x)", anova(fit1)[1:2, "F value"]); f("anova p (A x)", anova(fit1)[1:2, "Pr(>F)"])
op <- options(contrasts = c("contr.sum", "contr.poly"))
a3b <- Anova(lm(y1 ~ A + x), type = 3)
options(op)
f("car type 3 ss (Intercept A x Residuals)", a3b[, "Sum Sq"])
f("car type 3 F (A x)", a3b[2:3, "F value"]); f("car type 3 p (A x)", a3b[2:3, "Pr(>F)"])

cat("== two dependents, y1 y2 = A x: OUTSTAT= rows (error, SS1, SS3) with their SSCP rows\n")
y2 <- c(3.1,2.8,4.4,3.9,5.2,2.2,3.6,4.8,3.3,2.9,4.1,5.5,3.0,3.8,6.1,2.4)
Y <- cbind(y1, y2)
E <- crossprod(resid(lm(Y ~ A + x)))
f("error sscp (y1 y1, y1 y2, y2 y2)", c(E[1, 1], E[1, 2], E[2, 2]))
H1A <- crossprod(fitted(lm(Y ~ A)) - fitted(lm(Y ~ 1)))
H1x <- crossprod(fitted(lm(Y ~ A + x)) - fitted(lm(Y ~ A)))
f("type 1 sscp A", c(H1A[1, 1], H1A[1, 2], H1A[2, 2])); f("type 1 sscp x", c(H1x[1, 1], H1x[1, 2], H1x[2, 2]))
op <- options(contrasts = c("contr.sum", "contr.poly"))
m3 <- Anova(lm(Y ~ A + x), type = 3)
options(op)
f("type 3 sscp A", c(m3$SSP$A[1, 1], m3$SSP$A[1, 2], m3$SSP$A[2, 2]))
f("type 3 sscp x", c(m3$SSP$x[1, 1], m3$SSP$x[1, 2], m3$SSP$x[2, 2]))
f2 <- lm(y2 ~ A + x)
f("y2 anova F, p (A x)", c(anova(f2)[1:2, "F value"], anova(f2)[1:2, "Pr(>F)"]))
op <- options(contrasts = c("contr.sum", "contr.poly"))
a32 <- Anova(f2, type = 3)
options(op)
f("y2 car type 3 F, p (A x)", c(a32[2:3, "F value"], a32[2:3, "Pr(>F)"]))

cat("== BY g, y1 = a x with CONTRAST a 1 -1: per group error, SS1 a x, SS3 a x, contrast (SS, F, p)\n")
g <- c(1,1,1,1,1,1,1,1, 2,2,2,2,2,2,2,2)
a <- factor(c(1,1,2,2,2,3,3,1, 1,1,2,2,3,3,3,1))
xb <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1, 1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5)
yb <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2, 10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9)
for (k in 1:2) {
  s <- g == k
  fit <- lm(yb ~ a + xb, subset = s)
  an <- anova(fit)
  op <- options(contrasts = c("contr.sum", "contr.poly"))
  a3 <- Anova(lm(yb ~ a + xb, subset = s), type = 3)
  options(op)
  lh <- linearHypothesis(fit, "a2 = 0")
  f(sprintf("group %d: error SS, SS1 a x, SS3 a x, contrast", k),
    c(an["Residuals", "Sum Sq"], an[1:2, "Sum Sq"], a3[2:3, "Sum Sq"], lh[2, "Sum of Sq"]))
  f(sprintf("group %d: F of SS1 a x, SS3 a x, contrast", k), c(an[1:2, "F value"], a3[2:3, "F value"], lh[2, "F"]))
  f(sprintf("group %d: p of SS1 a x, SS3 a x, contrast", k), c(an[1:2, "Pr(>F)"], a3[2:3, "Pr(>F)"], lh[2, "Pr(>F)"]))
}

cat("== ABSORB b; y = a x: the absorbed row (SS1) and a, x\n")
b <- factor(c(1,1,1,2,2,2,3,3,3)); aa <- factor(c(1,1,2,2,1,2,1,2,1))
xa <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9); ya <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2,10.4)
an <- anova(lm(ya ~ b + aa + xa))
f("SS b a x error", an[, "Sum Sq"]); f("F b a x", an[1:3, "F value"]); f("p b a x", an[1:3, "Pr(>F)"])

cat("== Type I function of B (after the intercept and A): X_B' (I - P) X, scaled to 1 at B1\n")
X0 <- X[, 1:4]
P <- X0 %*% ginv(crossprod(X0)) %*% t(X0)
L1B <- t(X[, 5:6]) %*% (diag(nrow(X)) - P) %*% X
f("type1 row of B", L1B[1, ] / L1B[1, 5])
cat("== Type II function of B (after the intercept, A and x): the same with x in P\n")
X0 <- X[, c(1:4, 12)]
P <- X0 %*% ginv(crossprod(X0)) %*% t(X0)
L2B <- t(X[, 5:6]) %*% (diag(nrow(X)) - P) %*% X
f("type2 row of B", L2B[1, ] / L2B[1, 5])

cat("== Type IV F and p of A, B, A*B, x (empty cell; error df 10)\n")
mse <- sum(resid(lm(y1 ~ A * B + x))^2) / 10
f("F", (t4[1, ] / t4[2, ]) / mse); f("p", pf((t4[1, ] / t4[2, ]) / mse, t4[2, ], 10, lower.tail = FALSE))

cat("== y1 = A A*x x*x x: car type 3 (x*x is its own effect; A*x contains x)\n")
op <- options(contrasts = c("contr.sum", "contr.poly"))
ax <- Anova(lm(y1 ~ A + A:x + I(x^2) + x), type = 3)
options(op)
rows <- c("A", "A:x", "I(x^2)", "x")
f("SS (A A*x x*x x)", ax[rows, "Sum Sq"]); f("F", ax[rows, "F value"]); f("p", ax[rows, "Pr(>F)"])

cat("== y1 = A x A*x*x: car type 3 (A*x*x does not contain x: x*x is not x)\n")
op <- options(contrasts = c("contr.sum", "contr.poly"))
axx <- Anova(lm(y1 ~ A + x + A:I(x^2)), type = 3)
options(op)
rows <- c("A", "x", "A:I(x^2)")
f("SS (A x A*x*x)", axx[rows, "Sum Sq"]); f("F", axx[rows, "F value"]); f("p", axx[rows, "Pr(>F)"])

cat("== three-way layout with three empty cells (121, 113, 222 absent), y = a|b|c: Type III SS by definition\n")
t3w <- read.csv(text = "a,b,c,y
1,1,1,9.117
1,1,2,9.419
1,1,2,7.398
1,1,2,10.428
1,2,1,13.799
1,2,1,10.315
1,2,1,9.914
1,2,2,11.459
1,2,2,6.260
1,2,2,10.707
1,2,3,6.828
1,2,3,12.393
2,1,1,7.335
2,1,2,6.983
2,1,2,9.731
2,1,2,10.223
2,1,3,12.709
2,2,1,14.234
2,2,3,10.700
2,2,3,6.341
3,1,1,6.861
3,1,1,10.543
3,1,2,8.993
3,1,2,5.607
3,1,3,9.641
3,1,3,7.402
3,2,2,10.656
3,2,3,9.375")
ind <- function(v) { v <- factor(v); sapply(levels(v), function(l) as.numeric(v == l)) }
blk <- list(I = matrix(1, nrow(t3w)), a = ind(t3w$a), b = ind(t3w$b), ab = ind(paste(t3w$a, t3w$b)), c = ind(t3w$c),
            ac = ind(paste(t3w$a, t3w$c)), bc = ind(paste(t3w$b, t3w$c)), abc = ind(paste(t3w$a, t3w$b, t3w$c)))
X3 <- do.call(cbind, blk)
at <- split(seq_len(ncol(X3)), factor(rep(names(blk), sapply(blk, ncol)), levels = names(blk)))
within <- list(a = c("ab", "ac", "abc"), b = c("ab", "bc", "abc"), ab = "abc", c = c("ac", "bc", "abc"),
               ac = "abc", bc = "abc", abc = character())
t3 <- sapply(names(within), function(e)
  ss_of(type3(X3, at[[e]], c(at[[e]], unlist(at[within[[e]]]))), X3, t3w$y))
f("ss (a b a*b c a*c b*c a*b*c)", t3["ss", ]); f("df", t3["df", ])
