# Reference values for the adjusted multiple comparisons of LS-means
# (tests/classlib/zmclsm_test.cc). Run: Rscript tests/reference/multcomp.R
# Prints, per fixture, the inputs the test hands to zmclsm (means, the
# unscaled covariance of the means, root MSE, error df) and the critical
# values and adjusted p-values of every adjustment, from emmeans (Tukey,
# Bonferroni, Sidak, Scheffe, none), multcomp/mvtnorm (Dunnett two- and
# one-sided, studentized maximum modulus) and closed forms.
suppressMessages({library(emmeans); library(multcomp); library(mvtnorm)})
options(digits = 12)
set.seed(20261213)
alpha <- 0.05
gb <- GenzBretz(maxpts = 2e6, abseps = 1e-7, releps = 0)

fmt <- function(x) paste(sprintf("%.10g", x), collapse = ", ")

# Exact max-|t| (two-sided) or max-t (one-sided) quantile and tail for
# correlation R with df degrees of freedom.
qmax <- function(R, df, two) {
  set.seed(1)
  qmvt(1 - alpha, tail = if (two) "both.tails" else "lower.tail", corr = R, df = df,
       algorithm = gb)$quantile
}
pmax_ <- function(t, R, df, two) {
  set.seed(1)
  m <- nrow(R)
  lo <- if (two) rep(-abs(t), m) else rep(-Inf, m)
  hi <- if (two) rep(abs(t), m) else rep(t, m)
  1 - as.numeric(pmvt(lower = lo, upper = hi, corr = R, df = df, algorithm = gb))
}

fixture <- function(name, n, y, control = 1) {
  g <- factor(rep(seq_along(n), n))
  fit <- lm(y ~ g)
  em <- emmeans(fit, ~ g)
  k <- length(n)
  df <- fit$df.residual
  mse <- sum(resid(fit)^2) / df
  V <- vcov(em) / mse                       # unscaled covariance of the means
  means <- summary(em)$emmean
  cat(sprintf("== %s\n", name))
  cat(sprintf("means = {%s}\n", fmt(means)))
  cat(sprintf("covdiag = {%s}\n", fmt(diag(V))))
  cat(sprintf("scale = %.12g  df = %d\n", sqrt(mse), df))

  # All pairs, in the order (0,1), (0,2), ..., (1,2), ...
  m <- k * (k - 1) / 2
  pw <- function(adj) summary(pairs(em, adjust = adj, reverse = FALSE), infer = c(TRUE, TRUE),
                              level = 1 - alpha)
  crit <- function(s) unname((s$upper.CL - s$estimate) / s$SE)[1]
  tuk <- pw("tukey"); bon <- pw("bonferroni"); sid <- pw("sidak"); sch <- pw("scheffe")
  non <- pw("none")
  t <- abs(non$t.ratio)
  cat(sprintf("all.t = {%s}\n", fmt(t)))
  cat(sprintf("all.q tukey=%.10g bon=%.10g sidak=%.10g scheffe=%.10g t=%.10g smm=%.10g\n",
              crit(tuk), crit(bon), crit(sid), crit(sch), crit(non),
              qmax(diag(m), df, TRUE)))
  cat(sprintf("all.p.tukey = {%s}\n", fmt(tuk$p.value)))
  cat(sprintf("all.p.bon = {%s}\n", fmt(bon$p.value)))
  cat(sprintf("all.p.sidak = {%s}\n", fmt(sid$p.value)))
  cat(sprintf("all.p.scheffe = {%s}\n", fmt(sch$p.value)))
  cat(sprintf("all.p.t = {%s}\n", fmt(non$p.value)))
  cat(sprintf("all.p.smm = {%s}\n", fmt(sapply(t, pmax_, R = diag(m), df = df, two = TRUE))))

  # Control (the first mean) against the others: Dunnett by multcomp (exact,
  # mvtnorm), two-sided and one-sided upper (treatment above control).
  K <- contrMat(table(g), type = "Dunnett")          # mean i - control
  lamR <- cov2cor(K %*% V %*% t(K))
  d2 <- glht(fit, linfct = mcp(g = "Dunnett"))
  s2 <- summary(d2, test = adjusted("single-step"))
  tc <- as.numeric(s2$test$tstat)                    # (mean_i - control)/se
  cat(sprintf("ctl.t = {%s}\n", fmt(tc)))
  q2 <- qmax(lamR, df, TRUE); q1 <- qmax(lamR, df, FALSE)
  cat(sprintf("ctl.q dunnett2=%.10g dunnett1=%.10g\n", q2, q1))
  cat(sprintf("ctl.p.dunnett2 = {%s}\n", fmt(sapply(tc, pmax_, R = lamR, df = df, two = TRUE))))
  cat(sprintf("ctl.p.dunnett2.multcomp = {%s}\n", fmt(as.numeric(s2$test$pvalues))))
  cat(sprintf("ctl.p.dunnett1 = {%s}\n", fmt(sapply(tc, pmax_, R = lamR, df = df, two = FALSE))))
  d1 <- summary(glht(fit, linfct = mcp(g = "Dunnett"), alternative = "greater"))
  cat(sprintf("ctl.p.dunnett1.multcomp = {%s}\n", fmt(as.numeric(d1$test$pvalues))))
  # Closed forms of the control comparisons with m = k - 1.
  mc <- k - 1
  cat(sprintf("ctl.q bon2=%.10g bon1=%.10g sidak2=%.10g sidak1=%.10g t1=%.10g\n",
              qt(1 - alpha / (2 * mc), df), qt(1 - alpha / mc, df),
              qt(1 - (1 - (1 - alpha)^(1 / mc)) / 2, df), qt((1 - alpha)^(1 / mc), df),
              qt(1 - alpha, df)))
  cat(sprintf("ctl.p.bon1 = {%s}\n", fmt(pmin(1, mc * pt(tc, df, lower.tail = FALSE)))))
  cat(sprintf("ctl.p.sidak1 = {%s}\n", fmt(1 - (pt(tc, df))^mc)))
}

fixture("balanced",
        n = c(5, 5, 5, 5),
        y = c(10.1, 11.3, 9.8, 10.6, 11.0,
              12.4, 11.9, 13.1, 12.2, 12.8,
              10.9, 11.6, 10.2, 11.1, 11.4,
              13.5, 12.7, 14.0, 13.2, 12.9))
fixture("unbalanced",
        n = c(4, 6, 5, 8),
        y = c(10.1, 11.3, 9.8, 10.6,
              12.4, 11.9, 13.1, 12.2, 12.8, 11.7,
              10.9, 11.6, 10.2, 11.1, 11.4,
              13.5, 12.7, 14.0, 13.2, 12.9, 13.8, 12.6, 13.3))

# Correlated means: one-way with a covariate. The control comparisons then
# have no exact product correlation; the factor-analytic approximation is
# compared with the exact quantile.
local({
  n <- c(5, 6, 4, 7)
  g <- factor(rep(1:4, n))
  x <- c(3.1, 4.2, 2.8, 5.0, 3.9,  2.2, 3.3, 4.8, 5.9, 3.6, 4.1,
         6.3, 5.2, 4.4, 5.8,  2.9, 3.5, 4.6, 5.1, 3.0, 4.9, 5.5)
  y <- 10 + as.numeric(g) * 0.7 + 0.9 * x + c(0.3, -0.2, 0.5, -0.6, 0.1, 0.4, -0.3, 0.2, -0.1,
       0.6, -0.4, 0.3, -0.5, 0.2, 0.1, -0.2, 0.4, -0.3, 0.5, -0.1, 0.2, -0.4)
  fit <- lm(y ~ g + x)
  em <- emmeans(fit, ~ g)
  df <- fit$df.residual
  mse <- sum(resid(fit)^2) / df
  V <- vcov(em) / mse
  K <- contrMat(table(g), type = "Dunnett")
  R <- cov2cor(K %*% V %*% t(K))
  cat("== correlated\n")
  cat(sprintf("means = {%s}\n", fmt(summary(em)$emmean)))
  cat(sprintf("covpacked = {%s}\n", fmt(V[lower.tri(V, diag = TRUE) & TRUE][order(
    row(V)[lower.tri(V, diag = TRUE)], col(V)[lower.tri(V, diag = TRUE)])])))
  cat(sprintf("scale = %.12g  df = %d\n", sqrt(mse), df))
  cat(sprintf("ctl.q exact2=%.10g exact1=%.10g\n", qmax(R, df, TRUE), qmax(R, df, FALSE)))
  m <- 6
  P <- matrix(0, 6, 4); r <- 1
  for (i in 1:3) for (j in (i + 1):4) { P[r, i] <- 1; P[r, j] <- -1; r <- r + 1 }
  cat(sprintf("all.q exact=%.10g tukeykramer=%.10g\n",
              qmax(cov2cor(P %*% V %*% t(P)), df, TRUE), qtukey(1 - alpha, 4, df) / sqrt(2)))
})

# Closed forms of single quantiles: t with 10 df two- and one-sided, and the
# Bonferroni level for five comparisons (the 0.995 quantile).
cat("== edge\n")
cat(sprintf("t2=%.10g t1=%.10g bon5=%.10g\n", qt(0.975, 10), qt(0.95, 10), qt(0.995, 10)))
