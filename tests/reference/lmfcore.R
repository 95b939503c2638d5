# Reference values of the LMF design library and fit tests
# (tests/lmf/lmfcore_test.cc). Run: Rscript tests/reference/lmfcore.R
# Prints C++ initialisers; the test carries them as fixtures.
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))

A  <- factor(c(1,1,1,1,1,2,2,2,2,2,2,3,3,3,3,3))
B  <- factor(c(1,1,2,2,2,1,1,2,2,2,2,1,1,1,1,1))   # cell A=3, B=2 is empty
x  <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5)
y1 <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9)
y2 <- c(3.1,2.8,4.4,3.9,5.2,2.2,3.6,4.8,3.3,2.9,4.1,5.5,3.0,3.8,6.1,2.4)
n <- length(y1)

# Full indicator design in the column order of the fit: intercept, A, B,
# A*B cells present (11 12 21 22 31), x.
cells <- c("1.1","1.2","2.1","2.2","3.1")
AB <- sapply(cells, function(cl) as.numeric(paste(A, B, sep = ".") == cl))
X <- cbind(1, sapply(1:3, function(l) as.numeric(A == l)), sapply(1:2, function(l) as.numeric(B == l)), AB, x)
Z <- cbind(X, y1, y2)
cat("== crossproducts of [X y1 y2], upper triangle by rows\n")
C <- crossprod(Z)
f("xpx", C[upper.tri(C, diag = TRUE)][order(row(C)[upper.tri(C, diag = TRUE)], col(C)[upper.tri(C, diag = TRUE)])])

# Kept columns: QR with column pivoting in order keeps the same columns as
# sweeping in order.
q <- qr(X, tol = 1e-9)
kept <- sort(q$pivot[seq_len(q$rank)])
cat("== kept columns (0-based)\n"); f("kept", kept - 1)
Xk <- X[, kept]
G <- solve(crossprod(Xk))
b <- G %*% crossprod(Xk, cbind(y1, y2))
f("solution y1", b[, 1]); f("solution y2", b[, 2])
f("ginverse upper by rows", G[upper.tri(G, diag = TRUE)][order(row(G)[upper.tri(G, diag = TRUE)], col(G)[upper.tri(G, diag = TRUE)])])
# Estimability rows: G X'X over the kept columns (rows) and all columns.
H <- G %*% crossprod(Xk, X)
f("estimability rows of the kept columns, by rows", t(H))
E <- crossprod(cbind(y1, y2) - Xk %*% b)
f("error sscp packed lower", c(E[1,1], E[2,1], E[2,2]))
cat("errorDF", n - q$rank, "\n")

# Type I: sequential, intercept first (its SS is n * mean^2).
# keep.order: R would otherwise move the interaction after x.
m1 <- lm(terms(y1 ~ A + B + A:B + x, keep.order = TRUE))
m2 <- lm(terms(y2 ~ A + B + A:B + x, keep.order = TRUE))
f("type1 y1 (intercept A B A*B x)", c(n * mean(y1)^2, anova(m1)[1:4, "Sum Sq"]))
f("type1 y2", c(n * mean(y2)^2, anova(m2)[1:4, "Sum Sq"]))
# Type I cross products (y1, y2) per effect through the multivariate fit.
seqfit <- list(~1, ~A, ~A + B, ~A + B + A:B, ~A + B + A:B + x)
res <- lapply(seqfit, function(fm) crossprod(resid(lm(update(fm, cbind(y1, y2) ~ .)))))
tot <- crossprod(cbind(y1, y2))
H <- list(tot - res[[1]], res[[1]] - res[[2]], res[[2]] - res[[3]], res[[3]] - res[[4]], res[[4]] - res[[5]])
f("type1 cross y1*y2", sapply(H, function(h) h[1, 2]))

# Type II: SS(effect | effects not containing it); the intercept's equals
# its Type I SS here (the class effects are aliased with it).
rss <- function(fm, y) sum(resid(lm(fm))^2)
t2 <- function(y) c(n * mean(y)^2,
  rss(y ~ B + x) - rss(y ~ A + B + x),
  rss(y ~ A + x) - rss(y ~ A + B + x),
  rss(y ~ A + B + x) - rss(y ~ A + B + A:B + x),
  rss(y ~ A + B + A:B) - rss(y ~ A + B + A:B + x))
f("type2 y1", t2(y1)); f("type2 y2", t2(y2))

# ESTIMATE of the x slope and CONTRAST x (equals x's Type II SS).
s1 <- summary(m1)
f("x slope estimate, its G element and contrast SS", c(coef(m1)["x"], (coef(s1)["x", 2] / s1$sigma)^2,
  (coef(s1)["x", 3])^2 * s1$sigma^2))

# Type III with the sum-to-zero parametrisation on the layout without the
# empty cell (drop A = 3): car::Anova type 3.
suppressMessages(library(car))
keep <- A != 3
d3 <- data.frame(A = droplevels(A[keep]), B = B[keep], x = x[keep], y1 = y1[keep])
m3 <- lm(terms(y1 ~ A + B + A:B + x, keep.order = TRUE), data = d3, contrasts = list(A = "contr.sum", B = "contr.sum"))
a3 <- Anova(m3, type = 3)
f("type3 y1 without A=3 (Intercept A B A:B x)", a3[1:5, "Sum Sq"])

# Regression only (no class effects): the intercept's Type II SS is the
# squared t of the intercept times the error mean square.
mr <- lm(y1 ~ x); sr <- summary(mr)
f("regression: type1 (intercept x), type2 intercept, SSE", c(n * mean(y1)^2, anova(mr)[1, "Sum Sq"],
  coef(sr)[1, 3]^2 * sr$sigma^2, sum(resid(mr)^2)))

# FREQ and WEIGHT: one-way with a covariate, frequencies expand the rows.
fr <- c(1,2,1,3,1,1,2,1,1,1,2,1,1,1,1,2)
wt <- c(1.5,0.5,2,1,1,0.8,1.2,1,2.5,1,0.7,1,1.3,0.9,1,1.1)
ie <- rep(seq_len(n), fr)
mw <- lm(y1[ie] ~ A[ie] + x[ie], weights = wt[ie])
aw <- anova(mw)
yb <- sum(wt[ie] * y1[ie]) / sum(wt[ie])
f("freq+weight: type1 (intercept A x), SSE, x slope", c(sum(wt[ie]) * yb^2, aw[1:2, "Sum Sq"], aw[3, "Sum Sq"], coef(mw)[4]))
cat("freq+weight errorDF", df.residual(mw), "\n")

# ABSORB A (data sorted by A): MODEL y1 = B x equals lm with A entered first.
ma <- lm(y1 ~ A + B + x); aa <- anova(ma)
f("absorb: type1 (B x), SSE, x slope, absorbed SS of A", c(aa[2:3, "Sum Sq"], aa[4, "Sum Sq"], coef(ma)["x"], aa[1, "Sum Sq"]))
cat("absorb errorDF", df.residual(ma), "\n")

# Missing-value patterns: y1 missing in observation 3, y2 in observation 7.
y1m <- y1; y1m[3] <- NA; y2m <- y2; y2m[7] <- NA
p1 <- lm(y1m ~ A + B + A:B + x); p2 <- lm(y2m ~ A + B + A:B + x)
f("patterns: SSE y1, SSE y2", c(sum(resid(p1)^2), sum(resid(p2)^2)))
cat("patterns errorDF", df.residual(p1), df.residual(p2), "\n")

# ABSORB A B (B within A): MODEL y1 = x equals lm with A and B within A first.
mb <- lm(terms(y1 ~ A + A:B + x, keep.order = TRUE)); ab <- anova(mb)
f("absorb A B: SS A, SS B(A), type1 x, SSE, x slope", c(ab[1:3, "Sum Sq"], ab[4, "Sum Sq"], coef(mb)["x"]))
cat("absorb A B errorDF", df.residual(mb), "\n")
