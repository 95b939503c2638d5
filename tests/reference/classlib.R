# Reference values of the classification-effects library tests
# (tests/classlib/*_test.cc). Run: Rscript tests/reference/classlib.R
# Writes the C++ tables the tests include:
#   Rscript tests/reference/classlib.R > tests/classlib/data/classlib_ref.inc
suppressMessages({library(car); library(emmeans); library(estimability); library(MASS)})
options(digits = 17)
out <- function(name, v) cat("const double ", name, "[] = {", paste(sub("^NA$", "NAN", sprintf("%.17g", v)), collapse = ", "), "};\n", sep = "")

# The fixture data: A (character, 3 levels) by B (numeric 1, 2) with the
# cell (a3, 2) empty, C nested in A, a covariate X and the response y.
d <- data.frame(
  A = c("a1","a1","a1","a1","a1","a2","a2","a2","a2","a2","a3","a3","a3","a3"),
  B = c(1, 1, 2, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1),
  C = c(1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2),
  X = c(1.0, 2.0, 1.5, 3.0, 2.5, 0.5, 1.0, 2.0, 3.5, 4.0, 1.0, 2.0, 3.0, 0.5),
  y = c(5.1, 6.3, 7.2, 8.0, 7.7, 4.0, 4.6, 6.1, 8.3, 6.6, 3.2, 3.9, 5.5, 2.8))
d$A <- factor(d$A); d$Bf <- factor(d$B); d$Cf <- factor(d$C)
# The same data with the empty cell filled.
d2 <- rbind(d[, c("A","B","C","X","y")], data.frame(A = "a3", B = 2, C = 1, X = 2.2, y = 4.4))
d2$A <- factor(d2$A); d2$Bf <- factor(d2$B)

cat("// Type 2 sums of squares (reductions) of A, B, A*B, empty cell present\n")
rss <- function(f, data) sum(resid(lm(f, data))^2)
out("kType2Empty", c(rss(y ~ Bf, d) - rss(y ~ A + Bf, d), rss(y ~ A, d) - rss(y ~ A + Bf, d),
                     rss(y ~ A + Bf, d) - rss(y ~ A * Bf, d)))
cat("// Type 3 sums of squares of A, B, A*B, no empty cell\n")
options(contrasts = c("contr.sum", "contr.poly"))
a3 <- Anova(lm(y ~ A * Bf, d2), type = 3)
out("kType3Full", a3[c("A", "Bf", "A:Bf"), "Sum Sq"])
options(contrasts = c("contr.treatment", "contr.poly"))

# ---- Design rows ----------------------------------------------------------
# The fixture rows in data order: the A levels first appear as a2, a3, a1.
dd <- d[c(6:10, 11:14, 1:5), c("A", "B", "C", "X", "y")]
dd$A <- as.character(dd$A)
cat("// Design data (A, B, C, X, y) in data order\n")
cat("// A:", dd$A, "\n// B:", dd$B, "\n// C:", dd$C, "\n// X:", dd$X, "\n// y:", dd$y, "\n")
lev <- function(x) sort(unique(x))
ind <- function(f, levs) outer(f, levs, "==") * 1
# Non-full-rank design of Intercept A B A*B C(A) X*A: one column per level
# combination present, nested variables slowest, a later CLASS variable
# faster than an earlier one (Bf:A and Cf:A put the first factor fastest).
nfr <- function(x) {
  A <- factor(dd$A); Bf <- factor(dd$B); Cf <- factor(dd$C)
  m <- cbind(1, ind(dd$A, lev(dd$A)), ind(dd$B, lev(dd$B)))
  ab <- model.matrix(~ 0 + Bf:A); ab <- ab[, colSums(ab) > 0]
  ca <- model.matrix(~ 0 + Cf:A); ca <- ca[, colSums(ca) > 0]
  xa <- ind(dd$A, lev(dd$A)) * x
  cbind(m, ab, ca, xa)
}
out("kDesignRaw", t(nfr(dd$X)))
xs <- (dd$X - (max(dd$X) + min(dd$X)) / 2) / ((max(dd$X) - min(dd$X)) / 2)
out("kDesignScaled", t(nfr(xs)))

# Full-rank designs of Intercept A B A*B under each coding (reference level
# last): rows of R's contrast matrices, interactions by Kronecker products
# with A (the earlier variable) slowest.
orth <- function(C) {
  C <- sweep(C, 2, colMeans(C)); q <- qr(C)
  qr.Q(q) %*% diag(sign(diag(qr.R(q))), ncol(C)) * sqrt(nrow(C))
}
coding <- function(code, n, x) {
  switch(as.character(code),
    "0" = contr.sum(n), "2" = contr.treatment(n, base = n),
    "4" = outer(x, 1:(n - 1), "^"),
    "1" = orth(contr.sum(n)), "3" = orth(contr.treatment(n, base = n)),
    "5" = orth(outer(x, 1:(n - 1), "^")))
}
fr <- function(code) {
  ia <- match(dd$A, lev(dd$A)); ib <- match(dd$B, lev(dd$B))
  CA <- as.matrix(coding(code, 3, if (code == 5) c(-1, 0, 1) else 1:3))
  CB <- as.matrix(coding(code, 2, c(1, 2)))
  t(sapply(seq_along(ia), function(i) c(1, CA[ia[i], ], CB[ib[i], ], kronecker(CA[ia[i], ], CB[ib[i], ]))))
}
for (code in 0:5) out(sprintf("kFullRank%d", code), t(fr(code)))
cat("// Reference coding of A with the first level as reference\n")
ia <- match(dd$A, lev(dd$A))
out("kRefFirst", t(contr.treatment(3, base = 1)[ia, ]))

cat("// Level orders of A: formatted, data, frequency (ties in formatted order), descending formatted\n")
cat("// M:", lev(dd$A), " D:", unique(dd$A), " F:", names(sort(-table(dd$A), method = "radix")),
    " M desc:", rev(lev(dd$A)), " D desc:", rev(unique(dd$A)), "\n")

# ---- Linear fit of y on Intercept A B A*B (non-full-rank, data order) -----
M <- nfr(dd$X)[, 1:11]
S <- crossprod(cbind(M, dd$y))
out("kFitXpX", t(S)[upper.tri(S, diag = TRUE)])  # lower triangle by rows
f <- lm(dd$y ~ 0 + M)
b <- coef(f); b[is.na(b)] <- 0
out("kFitBeta", b)
out("kFitSSE", deviance(f))
out("kFitSST", sum(dd$y^2))
# Two estimable rows: the B difference within a1 and within a2.
L <- rbind(c(0, 0, 0, 0, 1, -1, 1, -1, 0, 0, 0), c(0, 0, 0, 0, 1, -1, 0, 0, 1, -1, 0))
G <- ginv(crossprod(M))
est <- L %*% b
out("kFitTestEst", est)
out("kFitTestSS", t(est) %*% solve(L %*% G %*% t(L)) %*% est)
out("kFitTestCov", (L %*% G %*% t(L))[lower.tri(diag(2), diag = TRUE)][c(1, 2, 3)])

# ---- CONTRAST/ESTIMATE rows and estimability (Intercept A B A*B) ----------
# Columns: Intercept, a1 a2 a3, B1 B2, cells a1B1 a1B2 a2B1 a2B2 a3B1.
nb <- nonest.basis(M)
rows <- rbind(
  c(1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0),                          # Intercept 1 A 1 0, no fill-in
  c(0, 1, -1, 0, 0, 0, .5, .5, -.5, -.5, 0),                   # A 1 -1, filled into A*B
  c(1, 1/3, 1/3, 1/3, 1/2, 1/2, 1/5, 1/5, 1/5, 1/5, 1/5),      # Intercept 1, filled
  rep(0, 11),                                                  # all zero
  c(0, 0, 0, 0, 1, -1, 1/3, -1/2, 1/3, -1/2, 1/3),             # B 1 -1, filled (a3 has no B2 cell)
  c(0, 1, 0, -1, 0, 0, .5, .5, 0, 0, -1))                      # A 1 0 -1, filled
out("kConEstimable", as.numeric(is.estble(rows, nb)))

# ---- LS-means (emmeans) ----------------------------------------------------
dd$Af <- factor(dd$A); dd$Bf <- factor(dd$B); dd$Cf <- factor(dd$C)
em <- function(f, ...) summary(emmeans(lm(f, dd), "Af", ...))$emmean
out("kLsmAB", em(y ~ Af + Bf))
out("kLsmABObserved", em(y ~ Af + Bf, weights = "proportional"))
out("kLsmInteraction", em(y ~ Af * Bf))          # a3 is not estimable (NA)
out("kLsmNested", em(y ~ Af / Cf))

# ---- Two responses (y, X) on Intercept A B A*B: the SSE matrix ------------
E <- resid(lm(cbind(dd$y, dd$X) ~ 0 + M))
out("kFitSSE2", crossprod(E)[c(1, 2, 4)])  # (0,0), (1,0), (1,1)
