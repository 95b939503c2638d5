# Reference values of the end-to-end LMF tests (tests/lmf/lmf_frame_test.cc).
# Run: Rscript tests/reference/lmf_frame.R
# Prints C++ initialisers; the test carries them as fixtures. The data are
# those of tests/reference/lmfcore.R.
suppressMessages(library(car))
g <- function(v) paste(sprintf("%.17g", v), collapse = ", ")
rows <- function(name, tab) {
  cat(sprintf("  // %s: DF, SS, F, p\n", name))
  for (i in seq_len(nrow(tab))) cat(sprintf("  {%s},  // %s\n", g(unlist(tab[i, ])), rownames(tab)[i]))
}

A  <- factor(c(1,1,1,1,1,2,2,2,2,2,2,3,3,3,3,3))
B  <- factor(c(1,1,2,2,2,1,1,2,2,2,2,1,1,1,1,1))   # cell A=3, B=2 is empty
x  <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5)
y1 <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9)
y2 <- c(3.1,2.8,4.4,3.9,5.2,2.2,3.6,4.8,3.3,2.9,4.1,5.5,3.0,3.8,6.1,2.4)
f  <- c(1,2,1,3,1,1,2,1,1,1,2,1,1,1,1,2)
w  <- c(1.5,0.5,2,1,1,0.8,1.2,1,2.5,1,0.7,1,1.3,0.9,1,1.1)

overall <- function(m, wts = NULL) {
  y <- model.response(model.frame(m))
  wt <- if (is.null(wts)) rep(1, length(y)) else wts
  sse <- sum(wt * resid(m)^2); dfe <- m$df.residual
  ybar <- sum(wt * y) / sum(wt)
  sst <- sum(wt * (y - ybar)^2); dft <- sum(wt > 0) - 1
  dfm <- dft - dfe; msm <- (sst - sse) / dfm; mse <- sse / dfe
  Fv <- msm / mse
  cat(sprintf("  // overall: model DF SS F p, error DF SS, total DF SS\n  {%s},\n",
              g(c(dfm, sst - sse, Fv, pf(Fv, dfm, dfe, lower.tail = FALSE), dfe, sse, dft, sst))))
  cat(sprintf("  // fit statistics: R-square, CV, Root MSE, mean\n  {%s},\n",
              g(c(1 - sse / sst, 100 * sqrt(mse) / ybar, sqrt(mse), ybar))))
}
anova_rows <- function(a, n) as.data.frame(a[seq_len(n), c("Df", "Sum Sq", "F value", "Pr(>F)")])

cat("== two-way layout with an interaction, a covariate and an empty cell: y1 = A B A*B x\n")
m <- lm(terms(y1 ~ A + B + A:B + x, keep.order = TRUE))
overall(m)
rows("Type I (anova)", anova_rows(anova(m), 4))
rows("Type II (car::Anova type 2)", anova_rows(Anova(m, type = 2), 4))

cat("== the same without the level A = 3 (no empty cell): Types I and III (car::Anova type 3, contr.sum)\n")
k <- A != 3
d3 <- data.frame(A = droplevels(A[k]), B = B[k], x = x[k], y1 = y1[k])
m3 <- lm(terms(y1 ~ A + B + A:B + x, keep.order = TRUE), data = d3,
         contrasts = list(A = "contr.sum", B = "contr.sum"))
overall(m3)
rows("Type I", anova_rows(anova(m3), 4))
rows("Type III", anova_rows(Anova(m3, type = 3)[-1, ], 4))

cat("== FREQ f and WEIGHT w: y1 = A x as lm on the rows repeated f times with weights w\n")
rep_i <- rep(seq_along(y1), f)
mf <- lm(y1[rep_i] ~ A[rep_i] + x[rep_i], weights = w[rep_i])
overall(mf, w[rep_i])
rows("Type I", anova_rows(anova(mf), 2))

cat("== BY A: y1 = x in each group\n")
for (lev in levels(A)) {
  cat(sprintf("  // A = %s\n", lev))
  mb <- lm(y1 ~ x, subset = A == lev)
  overall(mb)
}

cat("== y1 y2 = A x with y1 missing in row 3 and y2 missing in rows 7 and 12: one fit per pattern\n")
y1m <- y1; y1m[3] <- NA
y2m <- y2; y2m[c(7, 12)] <- NA
cat("  // pattern 1: y1\n"); overall(lm(y1m ~ A + x)); rows("Type I", anova_rows(anova(lm(y1m ~ A + x)), 2))
cat("  // pattern 2: y2\n"); overall(lm(y2m ~ A + x)); rows("Type I", anova_rows(anova(lm(y2m ~ A + x)), 2))

cat("== NOINT: y1 = x without an intercept (uncorrected total)\n")
mn <- lm(y1 ~ x - 1)
sse <- sum(resid(mn)^2); ssu <- sum(y1^2); Fv <- ((ssu - sse) / 1) / (sse / 15)
cat(sprintf("  // model DF SS F p, error DF SS, total DF SS\n  {%s},\n",
            g(c(1, ssu - sse, Fv, pf(Fv, 1, 15, lower.tail = FALSE), 15, sse, 16, ssu))))
cat(sprintf("  // R-square about zero, Root MSE\n  {%s},\n", g(c(1 - sse / ssu, sqrt(sse / 15)))))

cat("== INTERCEPT: y1 = A x with the intercept row (n mean^2) and the uncorrected total\n")
mi <- lm(y1 ~ A + x); sse <- sum(resid(mi)^2)
Fi <- (16 * mean(y1)^2) / (sse / 12)
cat(sprintf("  // intercept DF SS F p\n  {%s},\n", g(c(1, 16 * mean(y1)^2, Fi, pf(Fi, 1, 12, lower.tail = FALSE)))))
Fm <- ((ssu - sse) / 4) / (sse / 12)
cat(sprintf("  // model DF SS F p, total DF SS\n  {%s},\n", g(c(4, ssu - sse, Fm, pf(Fm, 4, 12, lower.tail = FALSE), 16, ssu))))
rows("Type I after the intercept", anova_rows(anova(mi), 2))

cat("== ABSORB A: y1 = B x, with A entered first (its SS is the absorbed row of Type I)\n")
ma <- lm(y1 ~ A + B + x)
overall(ma)
rows("Type I", anova_rows(anova(ma), 3))
rows("Type III of B and x", anova_rows(Anova(ma, type = 3)[3:4, ], 2))

# A weighted one-way MANOVA of y1 and y2 on A with CANONICAL: the raw
# canonical coefficients normalised so that v'(E/dfe)v = 1, the standardized
# ones (times the square roots of the weighted total covariance's diagonal,
# the weighted sums of squares about the weighted means over N - 1, as the
# MEANS statement's standard deviations) and the total structure (the
# correlations under that covariance). The responses' origin changes none of
# them (the test runs them 30,000 from 0). Absolute values: a vector's sign
# is free.
Y <- cbind(y1, y2)
fw <- lm(Y ~ A, weights = w)
E <- crossprod(resid(fw) * sqrt(w)); dfe <- fw$df.residual
mw <- colSums(w * Y) / sum(w)
Tw <- crossprod(sqrt(w) * sweep(Y, 2, mw))
H <- Tw - E
ev <- eigen(solve(E, H))
v1 <- Re(ev$vectors[, 1]); v1 <- v1 / sqrt(drop(t(v1) %*% (E / dfe) %*% v1))
S <- Tw / (length(y1) - 1)
cat(sprintf("  // weighted canonical: |standardized| y1 y2, |total structure| y1 y2\n  {%s},\n",
            g(abs(c(v1 * sqrt(diag(S)), (S %*% v1) / sqrt(diag(S) * drop(t(v1) %*% S %*% v1)))))))
# REPEATED t 2 / MEAN on y1 y2 with the WEIGHT w: each measurement's
# weighted mean and sqrt(weighted sum of squares about it / (N - 1)).
wsd <- function(y) sqrt(sum(w * (y - sum(w * y) / sum(w))^2) / (length(y) - 1))
cat(sprintf("  // weighted repeated means: mean y1, sd y1, mean y2, sd y2\n  {%s},\n",
            g(c(sum(w * y1) / sum(w), wsd(y1), sum(w * y2) / sum(w), wsd(y2)))))
