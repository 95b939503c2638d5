# Reference values of the CONTRAST, ESTIMATE, SOLUTION, predicted-value and
# OUTPUT statistics tests (tests/lmf/lmfcon_test.cc).
# Run: Rscript tests/reference/lmfcon.R ; prints C++ initialisers that the
# test carries as fixtures.
suppressMessages({library(multcomp); library(estimability)})
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))

# The two-way layout of tests/reference/lmfcore.R (cell A=3, B=2 empty) with
# one more observation alone in level A=4 (leverage 1), a WEIGHT and the
# third response missing.
A <- c(1,1,1,1,1,2,2,2,2,2,2,3,3,3,3,3,4)
B <- c(1,1,2,2,2,1,1,2,2,2,2,1,1,1,1,1,1)
x <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5,3.0)
y <- c(10.2,12.5,NA,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9,14.0)
w <- c(1.5,0.5,2,1,1,0.8,1.2,1,2.5,1,0.7,1,1.3,0.9,1,1.1,1)
n <- length(y)
used <- !is.na(y)

# Full indicator design in the column order of the fit: intercept, A 1-4,
# B 1-2, A*B cells present (11 12 21 22 31 41), x.
cells <- c("1.1","1.2","2.1","2.2","3.1","4.1")
AB <- sapply(cells, function(cl) as.numeric(paste(A, B, sep = ".") == cl))
X <- cbind(1, sapply(1:4, function(l) as.numeric(A == l)), sapply(1:2, function(l) as.numeric(B == l)), AB, x)
colnames(X) <- c("Int", paste0("A", 1:4), paste0("B", 1:2), paste0("AB", sub(".", "", cells, fixed = TRUE)), "x")
Xu <- X[used, ]
q <- qr(Xu * sqrt(w[used]), tol = 1e-9)
kept <- sort(q$pivot[seq_len(q$rank)])
cat("== kept columns (0-based)\n"); f("kept", kept - 1)
Xk <- X[, kept]
fit <- lm(y ~ Xk - 1, weights = w, na.action = na.exclude)
b <- coef(fit)
s2 <- sum(w[used] * resid(fit)[used]^2) / fit$df.residual
cat("errorDF", fit$df.residual, " mse", sprintf("%.17g", s2), "\n")
G <- solve(crossprod(Xk[used, ] * sqrt(w[used])))

# CONTRAST and ESTIMATE rows over the 14 columns, filled in by hand:
# an A coefficient goes in equal parts to the A*B cells of that A level.
L <- function(...) { v <- numeric(ncol(X)); a <- list(...); for (k in seq(1, length(a), 2)) v[a[[k]]] <- a[[k + 1]]; v }
rows <- rbind(
  # 'A1-A2': A 1 -1 filled into A*B.
  L(2, 1, 3, -1, 8, .5, 9, .5, 10, -.5, 11, -.5),
  # 'A1-A3': A 1 0 -1 filled in: not estimable (cell 3,2 is empty).
  L(2, 1, 4, -1, 8, .5, 9, .5, 12, -1),
  # 'x': x 1.
  L(14, 1),
  # 'cell 11 at x=3': Intercept 1 A 1 B 1 A*B 1 x 3, nothing to fill.
  L(1, 1, 2, 1, 6, 1, 8, 1, 14, 3),
  # 'A1 at x=0 / DIVISOR=2': Intercept 2 A 2 filled, then halved.
  L(1, 1, 2, 1, 6, .5, 7, .5, 8, .5, 9, .5),
  # 'A4-A2': A 0 -1 0 1: involves the leverage-1 level.
  L(3, -1, 5, 1, 10, -.5, 11, -.5, 13, 1))
rownames(rows) <- c("A1-A2", "A1-A3", "x", "cell11", "A1half", "A4-A2")
nb <- nonest.basis(Xu)
est <- is.estble(rows, nb)
cat("== estimable\n"); f("estimable", as.numeric(est))
cat("== rows (by rows)\n"); f("rows", t(rows))
ok <- rows[est, , drop = FALSE]
g <- glht(fit, linfct = ok[, kept, drop = FALSE])
sg <- summary(g, test = adjusted("none"))
cat("== estimable rows: estimate, SE, t, p (glht)\n")
f("estimate", coef(g)); f("se", sg$test$sigma); f("t", sg$test$tstat); f("p", sg$test$pvalues)
cat("== l'Gl\n"); f("lGl", diag(ok[, kept, drop = FALSE] %*% G %*% t(ok[, kept, drop = FALSE])))
ci <- confint(g, calpha = univariate_calpha(), level = 0.9)$confint
cat("== 90% limits\n"); f("lower", ci[, "lwr"]); f("upper", ci[, "upr"])

# Two-row CONTRAST 'A1-A2, x': F on 2 df.
L2 <- rows[c("A1-A2", "x"), kept]
g2 <- glht(fit, linfct = L2)
F2 <- summary(g2, test = Ftest())$test
ss2 <- F2$fstat * 2 * s2
cat("== contrast A1-A2, x: SS, F, p\n"); f("contrast2", c(ss2, F2$fstat, F2$pvalue))

# Parameter estimates with the sweep's g-inverse (singular columns 0).
cat("== solution over kept columns: estimate, SE, t, p, 95% limits\n")
cf <- summary(fit)$coefficients
f("b", cf[, 1]); f("se", cf[, 2]); f("t", cf[, 3]); f("p", cf[, 4])
cl <- confint(fit, level = 0.95); f("lcl", cl[, 1]); f("ucl", cl[, 2])

# Observation statistics of every observation (the third has no response).
pr <- predict(fit, newdata = list(Xk = Xk), se.fit = TRUE)
h <- w * rowSums((Xk %*% G) * Xk)
tq <- qt(0.975, fit$df.residual)
r <- y - pr$fit
stdi <- sqrt(pr$se.fit^2 + s2 / w)
stdr <- sqrt(s2 * (1 - h) / w)
cat("== per observation: P, R, STDP, LCLM, UCLM, STDI, LCL, UCL, H\n")
f("P", pr$fit); f("R", r); f("STDP", pr$se.fit); f("LCLM", pr$fit - tq * pr$se.fit); f("UCLM", pr$fit + tq * pr$se.fit)
f("STDI", stdi); f("LCL", pr$fit - tq * stdi); f("UCL", pr$fit + tq * stdi); f("H", h)
cat("== hatvalues agree:", max(abs(hatvalues(fit)[used] - h[used])), "\n")
cat("== per observation: STDR, STUDENT, COOKD, PRESS, RSTUDENT, DFFITS, COVRATIO (NaN/Inf: missing)\n")
cln <- function(v) ifelse(is.finite(v) & abs(h - 1) > 1e-10, v, NaN)
# No residual statistics without a response.
f("STDR", ifelse(abs(h - 1) > 1e-10 & used, suppressWarnings(stdr), NaN))
f("STUDENT", cln(rstandard(fit))); f("COOKD", cln(cooks.distance(fit))); f("PRESS", cln(r / (1 - h)))
f("RSTUDENT", cln(rstudent(fit))); f("DFFITS", cln(dffits(fit))); f("COVRATIO", cln(covratio(fit)))

# Listing factoid: residual sums, PRESS over the used observations, and the
# first-order autocorrelation and Durbin-Watson of the weighted residuals.
ru <- r[used]; wu <- w[used]; e <- ru * sqrt(wu)
cat("== sum of residuals, sum of squared residuals, autocorrelation, Durbin-Watson\n")
f("factoid", c(sum(ru * wu), sum(wu * ru^2), sum(e[-1] * e[-length(e)]) / sum(e^2), sum(diff(e)^2) / sum(e^2)))
if (requireNamespace("lmtest", quietly = TRUE)) {
  # Unweighted fit of the same model: lmtest's statistic.
  fu <- lm(y ~ Xk - 1, na.action = na.omit)
  cat("== Durbin-Watson, unweighted (lmtest::dwtest)\n"); f("dw", lmtest::dwtest(fu)$statistic)
}

# End-to-end tests (tests/lmf/lmfcon_e2e_test.cc).
# TEST H=A E=A*B / HTYPE=1 ETYPE=1 and CONTRAST 'A1-A2' / E=A*B ETYPE=1:
# F from the sequential sums of squares of anova.
Af <- factor(A); Bf <- factor(B)
a1 <- anova(lm(terms(y ~ Af + Bf + Af:Bf + x, keep.order = TRUE), weights = w))
ssA <- a1["Af", "Sum Sq"]; ssAB <- a1["Af:Bf", "Sum Sq"]
FA <- (ssA / 3) / (ssAB / 1)
cat("== type I SS of A and A*B, TEST F and p\n"); f("test", c(ssA, ssAB, FA, pf(FA, 3, 1, lower.tail = FALSE)))
ssC <- (coef(g)[1])^2 / diag(ok[1, kept, drop = FALSE] %*% G %*% t(ok[1, kept, drop = FALSE]))
FC <- ssC / ssAB
cat("== CONTRAST A1-A2: SS, F and p against the model error, F and p against A*B\n")
f("contrast", c(ssC, ssC / s2, pf(ssC / s2, 1, fit$df.residual, lower.tail = FALSE), FC, pf(FC, 1, 1, lower.tail = FALSE)))
# Unweighted fit: prediction limits (CLI) and lmtest's Durbin-Watson.
fu <- lm(y ~ Xk - 1, na.action = na.exclude)
pu <- predict(fu, newdata = list(Xk = Xk), interval = "prediction", level = 0.95)
cat("== unweighted: CLI lower and upper\n"); f("lower", pu[, "lwr"]); f("upper", pu[, "upr"])
p80 <- predict(fu, newdata = list(Xk = Xk), interval = "prediction", level = 0.8)
cat("== unweighted, ALPHA=0.2: CLI lower and upper\n"); f("lower80", p80[, "lwr"]); f("upper80", p80[, "upr"])
if (requireNamespace("lmtest", quietly = TRUE)) {
  cat("== unweighted Durbin-Watson (lmtest::dwtest)\n"); f("dw", lmtest::dwtest(lm(y ~ Xk - 1))$statistic)
}

# Two dependents with different missing responses: two fits, the second
# updating the OUTPUT observations the first wrote.
A2 <- factor(c(1,1,1,1,2,2,2,2,3,3,3,3))
x2 <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4)
y1 <- c(10.2,12.5,NA,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8)
y2 <- c(3.1,2.8,4.4,3.9,5.2,2.2,NA,4.8,3.3,2.9,4.1,5.5)
cat("== two patterns: p1, p2, h1, h2\n")
for (yy in list(y1, y2)) {
  m <- lm(yy ~ A2 + x2, na.action = na.exclude)
  f("p", predict(m, newdata = data.frame(A2 = A2, x2 = x2)))
}
for (yy in list(y1, y2)) {
  m <- lm(yy ~ A2 + x2, na.action = na.exclude)
  X2 <- model.matrix(~ A2 + x2)
  f("h", rowSums((X2 %*% solve(crossprod(X2[!is.na(yy), ]))) * X2))
}

# The same two dependents in two BY groups: each group's second fit updates
# the group's own observations.
g <- rep(1:2, each = 6)
Ab <- factor(c(1,1,1,2,2,2,1,1,1,2,2,2))
cat("== BY groups: p1 then p2, group by group\n")
pb <- list(numeric(12), numeric(12))
for (k in 1:2) for (j in 1:2) {
  i <- g == k; yy <- list(y1, y2)[[j]]
  pb[[j]][i] <- predict(lm(yy[i] ~ Ab[i] + x2[i], na.action = na.exclude), newdata = data.frame())
}
f("p1", pb[[1]]); f("p2", pb[[2]])

# OUTPUT with ALPHA=0.1: 90% limits of the mean of the weighted fit.
cat("== LCLM at alpha 0.1\n"); f("lclm90", pr$fit - qt(0.95, fit$df.residual) * pr$se.fit)
