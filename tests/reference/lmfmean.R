# Reference values of tests/lmf/lmfmean_test.cc: level means and standard
# deviations, critical values of the multiple-comparison methods, step-down
# ranges and line groupings, the tests of equal variances and Welch's test,
# and the Waller-Duncan critical value. Run: Rscript tests/reference/lmfmean.R
suppressMessages({library(car); library(mvtnorm); library(Hmisc)})
options(digits = 17)
p <- function(name, x) cat(name, "=", paste(format(x, digits = 17), collapse = ", "), "\n")

# One-way fixture: four levels of unequal size.
a <- c(rep(1, 5), rep(2, 7), rep(3, 4), rep(4, 6))
y <- c(12.1, 13.4, 11.8, 12.9, 14.0, 15.2, 16.8, 14.1, 17.5, 15.9, 16.3, 18.0,
       11.0, 10.2, 12.5, 11.7, 14.8, 13.1, 16.9, 12.2, 15.5, 17.4)
f <- c(1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 3, 1, 1, 2, 1)
w <- c(1.5, 0.5, 2, 1, 1, 0.8, 1.2, 1, 2.5, 1, 0.7, 1, 1.3, 0.9, 1, 1.1, 1, 1, 2, 0.6, 1.4, 1)
g <- factor(a)
n <- as.vector(table(g)); k <- 4
p("mean", tapply(y, g, mean)); p("sd", tapply(y, g, sd))
fit <- lm(y ~ g); df <- fit$df.residual; mse <- sum(resid(fit)^2) / df
p("df", df); p("mse", mse)
Fa <- anova(fit)[1, "F value"]; p("F", Fa)

# FREQ and WEIGHT: weighted means; sd from the weighted corrected SS over
# the frequency count less one.
wt <- f * w
wm <- tapply(y * wt, g, sum) / tapply(wt, g, sum)
cnt <- tapply(f, g, sum)
css <- tapply(seq_along(y), g, function(i) sum(wt[i] * (y[i] - wm[as.character(a[i[1]])])^2))
p("wmean", wm); p("wsd", sqrt(css / (cnt - 1))); p("wcount", cnt); p("wsum", tapply(wt, g, sum))

# Critical values, alpha 0.05, pairwise (m = 6) and for means (m = 4).
al <- 0.05; m <- k * (k - 1) / 2
p("T", qt(1 - al / 2, df))
p("Bon pairs", qt(1 - al / (2 * m), df)); p("Bon means", qt(1 - al / (2 * k), df))
p("Sidak pairs", qt(1 - (1 - (1 - al)^(1 / m)) / 2, df))
p("Scheffe pairs", sqrt(qf(1 - al, k - 1, df))); p("Scheffe means", sqrt(qf(1 - al, k, df)))
p("Tukey", qtukey(1 - al, k, df))
# Studentized maximum modulus of m: P(max |Z_i| / s <= x) = 1 - alpha, exactly.
smm <- function(m, df) {
  pr <- function(x) integrate(function(s) (2 * pnorm(x * s) - 1)^m * dchisq(s^2 * df, df) * 2 * s * df,
                              0, Inf, rel.tol = 1e-12)$value
  uniroot(function(x) pr(x) - (1 - al), c(1, 10), tol = 1e-12)$root
}
p("SMM pairs", smm(m, df)); p("SMM means", smm(k, df))
# Dunnett against level 1 (size 5): correlations lambda_i lambda_j.
lam <- sqrt(n[-1] / (n[1] + n[-1])); R <- outer(lam, lam); diag(R) <- 1
set.seed(1)
gb <- GenzBretz(maxpts = 2e6, abseps = 1e-7, releps = 0)
p("Dunnett2", qmvt(1 - al, tail = "both.tails", corr = R, df = df, algorithm = gb)$quantile)
p("Dunnett1", qmvt(1 - al, tail = "lower.tail", corr = R, df = df, algorithm = gb)$quantile)

# Step-down ranges over the harmonic mean size and the line groupings.
nh <- k / sum(1 / n); se <- sqrt(mse / nh)
ar <- function(r) if (r < k - 1) 1 - (1 - al)^(r / k) else al
duncan <- sapply(2:k, function(r) qtukey((1 - al)^(r - 1), r, df) * se)
snk <- sapply(2:k, function(r) qtukey(1 - al, r, df) * se)
regwq <- cummax(sapply(2:k, function(r) qtukey(1 - ar(r), r, df) * se))
regwf <- sapply(2:k, function(r) qf(1 - ar(r), r - 1, df))
p("nh", nh); p("Duncan", duncan); p("SNK", snk); p("REGWQ", regwq); p("REGWF", regwf)
ms <- sort(tapply(y, g, mean), decreasing = TRUE)
# reach[i]: the last j (0-based) of the longest stretch from i not
# significant, or the previous value when the stretch adds nothing.
reach <- function(same) {
  last <- 0; out <- integer(k)
  for (i in 1:k) {
    j <- k
    while (j > max(i, last + 1)) { if (same(i, j)) { last <- j - 1; break }; j <- j - 1 }
    out[i] <- last
  }
  out
}
p("sorted means", ms)
p("reach Duncan", reach(function(i, j) ms[i] - ms[j] <= duncan[j - i]))
p("reach SNK", reach(function(i, j) ms[i] - ms[j] <= snk[j - i]))
p("reach REGWQ", reach(function(i, j) ms[i] - ms[j] <= regwq[j - i]))
p("reach REGWF", reach(function(i, j) { x <- ms[i:j]; sum((x - mean(x))^2) * nh <= (j - i) * mse * regwf[j - i] }))
msd <- qtukey(1 - al, k, df) / sqrt(2) * sqrt(2 * mse / nh)
p("reach Tukey", reach(function(i, j) ms[i] - ms[j] <= msd))

# Tests of equal variances and Welch's test.
dev <- y - ave(y, g)
aov_of <- function(z) { t <- anova(lm(z ~ g)); c(t[1, "Sum Sq"], t[2, "Sum Sq"], t[1, "F value"], t[1, "Pr(>F)"]) }
p("Levene abs", aov_of(abs(dev)))
lt <- leveneTest(y, g, center = mean); p("car levene mean", c(lt[1, "F value"], lt[1, "Pr(>F)"]))
p("Levene square", aov_of(dev^2))
lt <- leveneTest(y, g, center = median); p("car levene median", c(lt[1, "F value"], lt[1, "Pr(>F)"]))
p("BF", aov_of(abs(y - ave(y, g, FUN = median))))
nn <- ave(y, g, FUN = length); s2 <- ave(y, g, FUN = var); W <- 0.5
p("OBrien", aov_of(((nn + W - 2) * nn * dev^2 - W * (nn - 1) * s2) / ((nn - 1) * (nn - 2))))
hd <- ave(y, g, FUN = function(x) hdquantile(x, 0.5))
p("HD medians", tapply(hd, g, mean)); p("HD", aov_of(abs(y - hd)))
bt <- bartlett.test(y, g); p("Bartlett", c(bt$statistic, bt$parameter, bt$p.value))
wl <- oneway.test(y ~ g, var.equal = FALSE); p("Welch", c(wl$statistic, wl$parameter, wl$p.value))

# Two-way fixture: cell and margin means and standard deviations.
A <- c(1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3)
B <- c(1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 2, 2)
Y <- c(10.2, 12.5, 9.8, 14.1, 15.3, 11.7, 13.0, 15.2, 10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9)
p("AB mean", tapply(Y, list(B, A), mean)); p("AB sd", tapply(Y, list(B, A), sd))
f2 <- lm(Y ~ factor(A) + factor(B)); p("two-way df", f2$df.residual); p("two-way mse", sum(resid(f2)^2) / f2$df.residual)
p("two-way Tukey A", qtukey(0.95, 3, f2$df.residual))

# Waller-Duncan: t with K(t) = 100 by the ratio of two integrals.
K <- function(t, q, f, F) {
  S <- q + f; A <- (q + 3) / 2; B <- (q + f - 1) / 2
  E1 <- -A * log(2) - B * log(f + q * F / 2)  # common scale, cancels in the ratio
  part <- function(x, first) {
    E <- -A * log1p(x) - B * log(f + q * F / (1 + x)) - E1
    z <- t * sqrt(x * S / ((1 + x) * f + q * F))
    P <- pt(abs(z), S, lower.tail = FALSE); D <- dt(z, S)
    G <- (z^2 + S) / (S - 1) * D - z * P
    sqrt(x) * exp(E) * (if (first) z + G else G)
  }
  integrate(part, 0, Inf, first = TRUE, rel.tol = 1e-10, subdivisions = 1000)$value / integrate(part, 0, Inf, first = FALSE, rel.tol = 1e-10, subdivisions = 1000)$value
}
wd <- function(kr, F, q, f) uniroot(function(t) K(t, q, f, F) - kr, c(0.5, 10), tol = 1e-12)$root
p("Waller oneway", wd(100, Fa, k - 1, df))
p("Waller q4 f20 F3", wd(100, 3, 4, 20))
p("Waller q2 f10 F10", wd(50, 10, 2, 10))
p("Waller q4 f1e6 F3", wd(100, 3, 4, 1e6))

# Through the procedure: first pair of the sorted levels (2 - 4) for every
# method, each level against control 1 for Dunnett, and limits for means.
mu <- tapply(y, g, mean)
se24 <- sqrt(mse * (1 / 7 + 1 / 6))
cv <- c(T = qt(0.975, df), Tukey = qtukey(0.95, k, df) / sqrt(2), SMM = smm(m, df),
        Sidak = qt(1 - (1 - 0.95^(1 / m)) / 2, df), Bon = qt(1 - 0.05 / (2 * m), df),
        Scheffe = sqrt((k - 1) * qf(0.95, k - 1, df)))
p("pair 2-4 lower", mu[2] - mu[4] - cv * se24); p("pair 2-4 methods", names(cv))
p("Gabriel 2-4 lower", mu[2] - mu[4] - smm(m, df) * sqrt(mse) * (1 / sqrt(14) + 1 / sqrt(12)))
d2 <- qmvt(0.95, tail = "both.tails", corr = R, df = df, algorithm = gb)$quantile
d1 <- qmvt(0.95, tail = "lower.tail", corr = R, df = df, algorithm = gb)$quantile
p("Dunnett vs 1 lower", (mu[-1] - mu[1]) - d2 * sqrt(mse * (1 / n[-1] + 1 / 5)))
p("DunnettU vs 1 lower", (mu[-1] - mu[1]) - d1 * sqrt(mse * (1 / n[-1] + 1 / 5)))
p("CLM T lower", mu - qt(0.975, df) * sqrt(mse / n))
p("CLM Bon lower", mu - qt(1 - 0.05 / (2 * k), df) * sqrt(mse / n))
# Two-way: Tukey-Kramer limits of A with the two-way error.
mA <- tapply(Y, A, mean); nA <- as.vector(table(A)); mse2 <- sum(resid(f2)^2) / f2$df.residual
q2 <- qtukey(0.95, 3, f2$df.residual) / sqrt(2)
p("two-way A means", mA)
p("two-way Tukey 1-2 3-2 3-1", c(mA[1] - mA[2], mA[3] - mA[2], mA[3] - mA[1]))
p("two-way Tukey halfwidths", q2 * sqrt(mse2 * c(1 / 5 + 1 / 6, 1 / 5 + 1 / 6, 1 / 5 + 1 / 5)))

# FREQ: the tests of equal variances equal those of the data with each
# observation repeated by its frequency.
yy <- rep(y, f); gg <- rep(g, f)
dd <- yy - ave(yy, gg)
p("freq Levene abs F", anova(lm(abs(dd) ~ gg))[1, "F value"])
p("freq BF F", leveneTest(yy, gg, center = median)[1, "F value"])
hd2 <- ave(yy, gg, FUN = function(x) hdquantile(x, 0.5))
p("freq HD F", anova(lm(abs(yy - hd2) ~ gg))[1, "F value"])
p("freq Bartlett", bartlett.test(yy, gg)$statistic)
# Welch of two levels: means 10 and 12, sds 1 and 2, five each.
p("Welch two levels p", pf(4, 1, 3 / 0.51, lower.tail = FALSE))

# BY groups: Levene (squared deviations) and Welch within each group.
G <- rep(1:2, each = 8); A2 <- rep(rep(1:2, each = 4), 2)
Y2 <- c(12.1, 13.4, 11.8, 12.9, 15.2, 16.8, 14.1, 17.5, 11.0, 10.2, 12.5, 11.7, 14.8, 13.1, 16.9, 12.2)
for (gr in 1:2) {
  yy <- Y2[G == gr]; aa <- factor(A2[G == gr]); dv <- yy - ave(yy, aa)
  p(paste("BY", gr, "Levene F, Welch F, Welch df"),
    c(anova(lm(dv^2 ~ aa))[1, "F value"], oneway.test(yy ~ aa)$statistic, oneway.test(yy ~ aa)$parameter[2]))
}

# Two-way: E=B ETYPE=1, the T limits of A over B's Type I mean square on
# 1 df; the covariate x's level means and standard deviations.
X <- c(2.1, 3.4, 1.7, 4.2, 5.0, 2.8, 3.3, 4.1, 1.9, 2.6, 3.8, 4.4, 2.2, 3.1, 5.3, 1.5)
ssB <- anova(lm(Y ~ factor(A) + factor(B)))["factor(B)", "Sum Sq"]
p("E=B SS, 3 - 1 lower", c(ssB, mA[3] - mA[1] - qt(0.975, 1) * sqrt(ssB * (1 / 5 + 1 / 5))))
p("x by A mean, sd", c(tapply(X, A, mean), tapply(X, A, sd)))
