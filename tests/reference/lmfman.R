# Reference values of the MANOVA and REPEATED tests (tests/lmf/lmfman_test.cc,
# tests/lmf/lmfrep_test.cc). Run: Rscript tests/reference/lmfman.R
# Prints C++ initialisers; the tests carry them as fixtures.
suppressMessages(library(car))
suppressMessages(library(MASS))
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))
packed <- function(A) unlist(lapply(seq_len(nrow(A)), function(i) A[i, seq_len(i)]))

# ---------------------------------------------------------------- iris
cat("== iris: one-way MANOVA of the four measurements on Species\n")
Y <- as.matrix(iris[, 1:4])
fit <- lm(Y ~ Species, data = iris)
E <- crossprod(resid(fit))
H <- crossprod(scale(fitted(fit), scale = FALSE))
f("E packed", packed(E)); f("H packed", packed(H))
for (test in c("Wilks", "Pillai", "Roy")) {
  s <- summary(manova(Y ~ Species, data = iris), test = test)$stats[1, ]
  f(paste(test, "value F numDF denDF p"), s[2:6])
}
# Hotelling-Lawley trace with McKeon's F, written out independently.
theta <- eigen(solve(H + E, H))$values
U <- sum(theta / (1 - theta)); p <- 4; q <- 2; v <- 147
a <- v - p; b <- (v - p + q - 1) * (v - 1) / (a * (a - 3))
ddf <- 4 + (p * q + 2) / (b - 1); cc <- (ddf - 2) / (v - p - 1)
Fhl <- (U / cc) * ddf / (p * q)
f("HL value F numDF denDF p (McKeon)", c(U, Fhl, p * q, ddf, pf(Fhl, p * q, ddf, lower.tail = FALSE)))
f("roots theta", theta)
# Canonical analysis: correlations, likelihood-ratio tests (Rao's F), raw
# coefficients normalised so that v'(E/v)v = 1 (MASS::lda scaling).
rho <- sqrt(theta[1:2])
f("canonical correlations", rho)
for (i in 1:2) {
  lr <- prod(1 - theta[i:2]); pp <- p - i + 1; qq <- q - i + 1
  t <- sqrt((pp^2 * qq^2 - 4) / (pp^2 + qq^2 - 5)); if (pp^2 + qq^2 - 5 <= 0) t <- 1
  df1 <- pp * qq; df2 <- (v - (pp - qq + 1) / 2) * t - (pp * qq - 2) / 2
  Fr <- (lr^(-1 / t) - 1) * df2 / df1
  f(sprintf("LR test %d: ratio F numDF denDF p", i), c(lr, Fr, df1, df2, pf(Fr, df1, df2, lower.tail = FALSE)))
}
sc <- lda(Species ~ ., data = iris)$scaling
f("lda scaling, column 1 then 2", c(sc[, 1], sc[, 2]))
Tc <- cov(Y)
z <- Y %*% sc
f("total structure (corr of variables with LD1, LD2)", c(cor(Y, z[, 1]), cor(Y, z[, 2])))
# Within structure: correlations under E; between: under H.
st <- function(S, w) (S %*% w) / sqrt(diag(S) * drop(t(w) %*% S %*% w))
f("within structure", c(st(E, sc[, 1]), st(E, sc[, 2])))
f("between structure", c(st(H, sc[, 1]), st(H, sc[, 2])))
f("standardized coefficients", c(sc[, 1] * sqrt(diag(Tc)), sc[, 2] * sqrt(diag(Tc))))
# Partial correlations of the residuals and their p-values (t on eDF - 1).
R <- cov2cor(E); df <- v - 1
P <- 2 * pt(-abs(R * sqrt(df / (1 - R^2))), df)
f("partial correlations packed", packed(R)); f("their p-values packed", packed(P))

# ---------------------------------------------------------------- M=
cat("== iris with M = (1 -1 0 0, 0 1 -1 0)\n")
M <- rbind(c(1, -1, 0, 0), c(0, 1, -1, 0))
Z <- Y %*% t(M)
f("M E M' packed", packed(M %*% E %*% t(M)))
for (test in c("Wilks", "Pillai", "Roy")) {
  s <- summary(manova(Z ~ iris$Species), test = test)$stats[1, ]
  f(paste("M=", test), s[2:6])
}

# ---------------------------------------------------------------- REPEATED
ok <- carData::OBrienKaiser
cat("== OBrienKaiser, one within factor (pre.1 .. pre.5, POLYNOMIAL), between treatment\n")
Yp <- as.matrix(ok[, c("pre.1", "pre.2", "pre.3", "pre.4", "pre.5")])
fit1 <- lm(Yp ~ treatment, data = ok, contrasts = list(treatment = contr.sum))
E1 <- crossprod(resid(fit1)); f("E packed", packed(E1))
Mp <- t(contr.poly(5)); f("polynomial rows", t(Mp))
a1 <- Anova(fit1, idata = data.frame(hour = factor(1:5)), idesign = ~hour, type = 3)
s1 <- summary(a1, multivariate = TRUE)
# Type III hypothesis SSCP of the intercept and of treatment (sum-to-zero coding).
X1 <- model.matrix(fit1); B1 <- coef(fit1); G1 <- solve(crossprod(X1))
hyp <- function(L) { LB <- L %*% B1; t(LB) %*% solve(L %*% G1 %*% t(L), LB) }
f("H intercept packed", packed(hyp(rbind(c(1, 0, 0)))))
f("H treatment packed", packed(hyp(rbind(c(0, 1, 0), c(0, 0, 1)))))
# car's multivariate criteria (Wilks, Pillai, Roy) of a term: value, F, numDF, denDF, p.
mvt <- function(m) {
  eig <- Re(eigen(solve(m$SSPE, m$SSPH))$values)
  unlist(lapply(c("Wilks", "Pillai", "Roy"), function(k) {
    r <- get(k, asNamespace("car"))(eig, m$df, m$df.residual)
    c(r, pf(r[2], r[3], r[4], lower.tail = FALSE))
  }))
}
for (term in c("hour", "treatment:hour")) f(paste(term, "Wilks, Pillai, Roy"), mvt(s1$multivariate.tests[[term]]))
print(s1$univariate.tests); print(s1$pval.adjustments); print(s1$sphericity.tests)
uni <- s1$univariate.tests
f("univariate SS: hour, treatment:hour, error", c(uni["hour", "Sum Sq"], uni["treatment:hour", "Sum Sq"], uni["hour", "Error SS"]))
f("F and p: hour, treatment:hour", c(uni["hour", "F value"], uni["hour", "Pr(>F)"], uni["treatment:hour", "F value"], uni["treatment:hour", "Pr(>F)"]))
gg <- s1$pval.adjustments["hour", "GG eps"]
f("GG epsilon and adjusted p (hour, treatment:hour)", c(gg, s1$pval.adjustments[, "Pr(>F[GG])"]))
# Huynh-Feldt as the procedure defines it: N = error df + between df (16 subjects).
nu <- 13; pdim <- 4; N <- 16
hf <- (N * pdim * gg - 2) / (pdim * (nu - pdim * gg)); hfl <- min(1, max(0, hf))
pH <- pf(uni[c("hour", "treatment:hour"), "F value"], hfl * c(4, 8), hfl * 4 * nu, lower.tail = FALSE)
f("HF raw, HF p (hour, treatment:hour)", c(hf, pH))
# Mauchly on the orthonormal components: W from mauchly.test; the chi-square
# of the first-order approximation.
O <- Mp / sqrt(rowSums(Mp^2))
S <- O %*% E1 %*% t(O)
W <- mauchly.test(fit1, X = ~1)$statistic
chi <- -(1 - (2 * pdim^2 + pdim + 2) / (6 * pdim * nu)) * nu * log(W)
f("Mauchly W, chi-square, df, p (orthonormal)", c(W, chi, pdim * (pdim + 1) / 2 - 1, pchisq(chi, pdim * (pdim + 1) / 2 - 1, lower.tail = FALSE)))

cat("== OBrienKaiser, two within factors phase (3) x hour (5), between treatment\n")
Y2 <- as.matrix(ok[, 3:17])
fit2 <- lm(Y2 ~ treatment, data = ok, contrasts = list(treatment = contr.sum))
idata <- data.frame(phase = factor(rep(1:3, each = 5)), hour = factor(rep(1:5, 3)))
a2 <- Anova(fit2, idata = idata, idesign = ~phase * hour, type = 3)
s2 <- summary(a2, multivariate = TRUE)
print(s2$univariate.tests); print(s2$pval.adjustments); print(s2$sphericity.tests)
for (term in c("phase", "treatment:phase", "hour", "phase:hour", "treatment:phase:hour"))
  f(paste(term, "Wilks, Pillai, Roy"), mvt(s2$multivariate.tests[[term]]))
u2 <- s2$univariate.tests
f("SS phase, treatment:phase, error(phase), hour, phase:hour, treatment:phase:hour, error(phase*hour)",
  c(u2["phase", "Sum Sq"], u2["treatment:phase", "Sum Sq"], u2["phase", "Error SS"], u2["hour", "Sum Sq"],
    u2["phase:hour", "Sum Sq"], u2["treatment:phase:hour", "Sum Sq"], u2["phase:hour", "Error SS"]))
pa <- s2$pval.adjustments
f("GG eps phase, hour, phase:hour", pa[c("phase", "hour", "phase:hour"), "GG eps"])
f("GG p phase, treatment:phase, phase:hour", pa[c("phase", "treatment:phase", "phase:hour"), "Pr(>F[GG])"])
sph <- s2$sphericity.tests
f("Mauchly W phase, hour, phase:hour", sph[c("phase", "hour", "phase:hour"), "Test statistic"])
# Huynh-Feldt by the procedure's formula (N = 16 subjects, nu = 13) and its p-values.
hfp <- function(term, q, p) {
  gg <- pa[term, "GG eps"]; hf <- (16 * p * gg - 2) / (p * (13 - p * gg)); hfl <- min(1, max(0, hf))
  c(hf, pf(u2[term, "F value"], hfl * q * p, hfl * p * 13, lower.tail = FALSE))
}
f("HF raw and p: phase, hour, phase:hour", c(hfp("phase", 1, 2), hfp("hour", 1, 4), hfp("phase:hour", 1, 8)))
f("F phase, hour, phase:hour", u2[c("phase", "hour", "phase:hour"), "F value"])

cat("== data of the end-to-end programs\n")
cat("  // iris: the four measurements and the species number\n")
write.table(cbind(iris[, 1:4], as.integer(iris$Species)), row.names = FALSE, col.names = FALSE)
cat("  // OBrienKaiser: treatment and gender numbers, pre, post and fup 1..5\n")
write.table(cbind(as.integer(ok$treatment), as.integer(ok$gender), ok[, 3:17]), row.names = FALSE, col.names = FALSE)
cat("== repeated-measures means\n")
f("pre.1 .. pre.5: mean then sd", c(colMeans(Yp), apply(Yp, 2, sd)))
f("phase pooled over hour (80 values each): mean then sd",
  c(sapply(0:2, function(k) mean(Y2[, 5 * k + 1:5])), sapply(0:2, function(k) sd(c(Y2[, 5 * k + 1:5])))))
cat("== SUMMARY tables\n")
a <- anova(lm(I(Sepal.Length - Sepal.Width) ~ Species, data = iris))
f("iris sl - sw on species: SS species, SS error, F", c(a[1, "Sum Sq"], a[2, "Sum Sq"], a[1, "F value"]))
z <- drop(Yp %*% Mp[2, ])
a <- Anova(lm(z ~ treatment, data = ok, contrasts = list(treatment = contr.sum)), type = 3)
f("quadratic contrast of pre: SS intercept, SS treatment, SS error", c(a["(Intercept)", "Sum Sq"], a["treatment", "Sum Sq"], a["Residuals", "Sum Sq"]))
cat("== TEST h=treatment e=treatment*gender with REPEATED hour\n")
Y <- as.matrix(ok[, 3:7])
fit3 <- lm(Y ~ treatment * gender, data = ok, contrasts = list(treatment = contr.sum, gender = contr.sum))
u3 <- summary(Anova(fit3, idata = data.frame(hour = factor(1:5)), idesign = ~hour, type = 3), multivariate = FALSE)$univariate.tests
Fb <- (u3["treatment", "Sum Sq"] / 2) / (u3["treatment:gender", "Sum Sq"] / 2)
Fw <- (u3["treatment:hour", "Sum Sq"] / 8) / (u3["treatment:gender:hour", "Sum Sq"] / 8)
f("F and p between (2, 2 df), within (8, 8 df)", c(Fb, pf(Fb, 2, 2, lower.tail = FALSE), Fw, pf(Fw, 8, 8, lower.tail = FALSE)))
cat("== CONTRAST species 1 vs 2 under MANOVA\n")
lh <- linearHypothesis(lm(as.matrix(iris[, 1:4]) ~ Species, data = iris), "Speciesversicolor = 0")
f("contrast Wilks, Pillai, Roy", mvt(list(SSPE = lh$SSPE, SSPH = lh$SSPH, df = lh$df, df.residual = lh$df.residual)))
cat("== SUMMARY of MANOVA: CONTRAST control vs B of pre.2 against treatment:gender\n")
fit4 <- lm(pre.2 ~ treatment * gender, data = ok, contrasts = list(treatment = contr.sum, gender = contr.sum))
ss4 <- linearHypothesis(fit4, rbind(c(0, 2, 1, 0, 0, 0)))[2, "Sum of Sq"]
F4 <- ss4 / (Anova(fit4, type = 3)["treatment:gender", "Sum Sq"] / 2)
f("SS, F, p", c(ss4, F4, pf(F4, 1, 2, lower.tail = FALSE)))
