# Reference values of the dispersion checks of
# tests/famlin/famlin_dispersion_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_dispersion.R > tests/famlin/famlin_dispersion_ref.h
#
# 1. Subpopulations (AGGREGATE=) with DSCALE on MASS's housing data: the
#    two-level response sat = 1 (grouped glm, cbind(events, non-events))
#    and the cumulative logit model of sat (ordinal::clm). The dispersion
#    is the subpopulations' deviance over their df (17 and 40), which
#    divides every likelihood-ratio statistic (Type 1: sequential fits;
#    Type 3: each term dropped; a CONTRAST states a Type 3 hypothesis); the
#    F statistic is the statistic over its df, tested on those df. The
#    profile-likelihood limits are where the likelihood-ratio statistic
#    over the dispersion reaches the chi-square quantile: roots (uniroot)
#    of fits with the parameter held (in the offset; the cumulative
#    model's own likelihood maximised by nlminb over the others).
# 2. A response and weights in any units under a dispersion from the
#    deviance or the Pearson statistic: the normal, gamma and inverse
#    Gaussian (glm, log link, weights) models of z on x2 and g, their Type 1
#    (sequential) and Type 3 (drop1) tests: deviance differences over the
#    dispersion, F on the residual df.
# 3. The Lagrange statistic of a gamma shape held at 1 / (Pearson / df)
#    with weights in the thousands: the mean's estimates do not depend on
#    the shape, so the profile log-likelihood in the shape nu is the
#    log-likelihood at the estimates: score^2 / information in closed form
#    (digamma, trigamma).
suppressMessages(library(MASS))
suppressMessages(library(ordinal))

num <- function(v) paste(ifelse(is.na(v), "kNaN", formatC(v, digits = 17, format = "g")), collapse = ", ")
ctl <- glm.control(epsilon = 1e-15, maxit = 200)
q95 <- qchisq(0.95, 1)

cat("// Reference values of tests/famlin/famlin_dispersion_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_dispersion.R (glm, lm, ordinal::clm).\n")
cat("#pragma once\n\n#include <limits>\n#include <vector>\n\nnamespace famlin_dispersion_ref {\n\n")
cat("constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();\n\n")
cat("// One row of an analysis table: DF, ChiSq, ProbChiSq, FValue, ProbF.\n")
cat("struct Row {\n  double df, chiSq, probChiSq, fValue, probF;\n};\n\n")

# A row from a deviance difference dd on k df under the dispersion phi with
# den residual df.
row <- function(dd, k, phi, den) {
  chi <- dd / phi
  f <- chi / k
  c(k, chi, pchisq(chi, k, lower.tail = FALSE), f, pf(f, k, den, lower.tail = FALSE))
}
rows <- function(name, r) {
  cat(sprintf("inline const std::vector<Row> %s = {\n", name))
  for (x in r) cat(sprintf("    {%s},\n", num(x)))
  cat("};\n")
}

# ---------------------------------------------------------------------------
# 1. Subpopulations.
h <- MASS::housing
sat <- as.integer(h$Sat)
# The procedure's reference levels: the last in sorted order.
infl <- relevel(factor(as.character(h$Infl)), ref = "Medium")
type <- relevel(factor(as.character(h$Type)), ref = "Tower")
cont <- relevel(factor(as.character(h$Cont)), ref = "Low")
key <- paste(infl, type, cont)
ev <- tapply(h$Freq * (sat == 1), key, sum)
tot <- tapply(h$Freq, key, sum)
at <- match(names(ev), key)
g <- data.frame(ev = as.vector(ev), tot = as.vector(tot), infl = infl[at], type = type[at], cont = cont[at])
fb <- glm(cbind(ev, tot - ev) ~ infl + type + cont, binomial, g, control = ctl)
dfb <- df.residual(fb)
phib <- deviance(fb) / dfb
seq1 <- list(cbind(ev, tot - ev) ~ 1, cbind(ev, tot - ev) ~ infl, cbind(ev, tot - ev) ~ infl + type,
             cbind(ev, tot - ev) ~ infl + type + cont)
devs <- sapply(seq1, function(f) deviance(glm(f, binomial, g, control = ctl)))
ks <- c(2, 3, 1)
cat("// Subpopulations of the two-level response sat = 1 under DSCALE: the\n")
cat("// dispersion and its df, the Type 1 rows of infl, type, cont, the Type 3 rows\n")
cat("// (the CONTRAST of cont and of the three type differences state two of them).\n")
cat(sprintf("constexpr double kBinPhi = %s, kBinDf = %s;\n", num(phib), num(dfb)))
rows("kBinType1", lapply(1:3, function(i) row(devs[i] - devs[i + 1], ks[i], phib, dfb)))
d1 <- drop1(fb)
rows("kBinType3", lapply(1:3, function(i) row(d1$Deviance[i + 1] - deviance(fb), ks[i], phib, dfb)))
# Profile limits: the coefficient held in the offset.
X <- model.matrix(fb)
y2 <- cbind(g$ev, g$tot - g$ev)
blim <- t(sapply(seq_len(ncol(X)), function(j) {
  b <- coef(fb)[j]; se <- sqrt(vcov(fb)[j, j] * phib)
  dev0 <- deviance(fb)
  prof <- function(t) {
    f <- glm.fit(X[, -j, drop = FALSE], y2, family = binomial(), offset = t * X[, j], control = ctl)
    (f$deviance - dev0) / phib - q95
  }
  c(uniroot(prof, c(b - 5 * se, b), tol = 1e-13)$root, uniroot(prof, c(b, b + 5 * se), tol = 1e-13)$root)
}))
cat("// Their profile-likelihood limits under DSCALE: intercept, infl High, Low, type\n")
cat("// Apartment, Atrium, Terrace, cont High (lower, upper).\n")
cat(sprintf("constexpr double kBinLimits[][2] = {%s};\n",
            paste(apply(blim, 1, function(r) sprintf("{%s}", num(r))), collapse = ", ")))

# The cumulative logit model: the procedure's parameters are theta_j and
# -beta (logit P(Y <= j) = theta_j + x'b).
y <- factor(sat, ordered = TRUE)
hd <- data.frame(y, infl, type, cont, w = h$Freq)
cfit <- function(form) clm(form, weights = w, data = hd, link = "logit",
                           control = clm.control(gradTol = 1e-12, maxIter = 500))
cf <- cfit(y ~ infl + type + cont)
Xc <- model.matrix(~ infl + type + cont, hd)[, -1]
# Subpopulation deviance over levels (as in famlin_aggregate.R).
eta <- drop(Xc %*% cf$beta)
P <- cbind(plogis(cf$alpha[1] - eta), plogis(cf$alpha[2] - eta) - plogis(cf$alpha[1] - eta),
           1 - plogis(cf$alpha[2] - eta))
dev <- 0
for (k in unique(key)) {
  r <- which(key == k)
  n <- sapply(1:3, function(l) sum(h$Freq[r][sat[r] == l]))
  dev <- dev + 2 * sum(ifelse(n > 0, n * log(n / (sum(n) * P[r[1], ])), 0))
}
dfc <- 2 * length(unique(key)) - 8
phic <- dev / dfc
m2 <- function(f) -2 * f$logLik
cseq <- list(cfit(y ~ 1), cfit(y ~ infl), cfit(y ~ infl + type), cf)
cat("// The cumulative logit model of sat on the subpopulations under DSCALE: the\n")
cat("// dispersion and its df, Type 1 rows of infl, type, cont, Type 3 rows.\n")
cat(sprintf("constexpr double kCumPhi = %s, kCumDf = %s;\n", num(phic), num(dfc)))
rows("kCumType1", lapply(1:3, function(i) row(m2(cseq[[i]]) - m2(cseq[[i + 1]]), ks[i], phic, dfc)))
drops <- list(cfit(y ~ type + cont), cfit(y ~ infl + cont), cfit(y ~ infl + type))
rows("kCumType3", lapply(1:3, function(i) row(m2(drops[[i]]) - m2(cf), ks[i], phic, dfc)))
# Profile limits from the model's own log-likelihood over (theta1, theta2,
# b) in the procedure's signs.
W <- h$Freq
nll <- function(par) {
  th <- par[1:2]; b <- par[-(1:2)]
  if (th[2] <= th[1]) return(1e10)
  e <- drop(Xc %*% b)
  F1 <- plogis(th[1] + e); F2 <- plogis(th[2] + e)
  p <- ifelse(sat == 1, F1, ifelse(sat == 2, F2 - F1, 1 - F2))
  -sum(W * log(p))
}
hat <- c(cf$alpha, -cf$beta)
l0 <- nll(hat)
stopifnot(abs(l0 + cf$logLik) < 1e-8)
se <- sqrt(diag(vcov(cf))) * sqrt(phic)
clim <- t(sapply(seq_along(hat), function(j) {
  prof <- function(t) {
    f <- function(u) { p <- hat; p[j] <- t; p[-j] <- u; nll(p) }
    o <- nlminb(hat[-j], f, control = list(rel.tol = 1e-15, x.tol = 1e-15, eval.max = 5000, iter.max = 2000))
    2 * (o$objective - l0) / phic - q95
  }
  c(uniroot(prof, c(hat[j] - 5 * se[j], hat[j]), tol = 1e-12)$root,
    uniroot(prof, c(hat[j], hat[j] + 5 * se[j]), tol = 1e-12)$root)
}))
cat("// Its profile-likelihood limits under DSCALE: Intercept1, Intercept2, infl\n")
cat("// High, Low, type Apartment, Atrium, Terrace, cont High (lower, upper).\n")
cat(sprintf("constexpr double kCumLimits[][2] = {%s};\n\n",
            paste(apply(clim, 1, function(r) sprintf("{%s}", num(r))), collapse = ", ")))

# ---------------------------------------------------------------------------
# 2. A response and weights in any units.
x2 <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4)
gg <- rep(c(1, 2, 3), 8)
z  <- c(1.8, 3.1, 1.2, 5.6, 4.4, 0.7, 1.9, 2.6, 4.9, 1.1, 8.3, 2.0,
        0.9, 3.7, 2.4, 6.5, 1.5, 2.2, 5.1, 0.6, 3.0, 7.4, 1.3, 2.8)
w  <- 1 + seq_along(z) %% 3
G <- relevel(factor(gg), ref = "3")
du <- data.frame(x2, G, z, w)
cat("// x2 g z w, one observation a line (w = 1 + observation number mod 3).\n")
cat("constexpr const char* kUnitsData =\n")
for (i in seq_along(z))
  cat(sprintf("    \"%s\\n\"\n", paste(trimws(formatC(c(x2[i], gg[i], z[i], w[i]), digits = 17, format = "g")),
                                     collapse = " ")))
cat("    ;\n\n")
cat("struct UnitsCase {\n  const char* name;\n  const char* model;\n  std::vector<Row> type1, type3;  // x2, g\n};\n\n")
cat("inline const std::vector<UnitsCase> kUnitsCases = {\n")
ucases <- list(
  list(name = "normal_dscale", model = "model z = x2 g / dscale type1 type3;", fam = gaussian(), wt = FALSE,
       how = "deviance"),
  list(name = "normal_pscale", model = "model z = x2 g / scale=pearson type1 type3;", fam = gaussian(), wt = FALSE,
       how = "pearson"),
  list(name = "gamma_weighted_dscale", model = "model z = x2 g / dist=gamma link=log scale=deviance type1 type3;",
       fam = Gamma("log"), wt = TRUE, how = "deviance"),
  list(name = "gamma_weighted_pscale", model = "model z = x2 g / dist=gamma link=log pscale type1 type3;",
       fam = Gamma("log"), wt = TRUE, how = "pearson"),
  list(name = "igauss_dscale", model = "model z = x2 g / dist=igaussian link=log dscale type1 type3;",
       fam = inverse.gaussian("log"), wt = FALSE, how = "deviance"),
  list(name = "igauss_weighted_pscale", model = "model z = x2 g / dist=igaussian link=log pscale type1 type3;",
       fam = inverse.gaussian("log"), wt = TRUE, how = "pearson"))
for (cs in ucases) {
  wts <- if (cs$wt) w else rep(1, length(z))
  fit <- function(form) glm(form, cs$fam, du, weights = wts, control = ctl)
  full <- fit(z ~ x2 + G)
  dfr <- df.residual(full)
  phi <- if (cs$how == "deviance") deviance(full) / dfr else sum(residuals(full, "pearson")^2) / dfr
  f0 <- fit(z ~ 1); f1 <- fit(z ~ x2); fg <- fit(z ~ G)
  t1 <- list(row(deviance(f0) - deviance(f1), 1, phi, dfr), row(deviance(f1) - deviance(full), 2, phi, dfr))
  t3 <- list(row(deviance(fg) - deviance(full), 1, phi, dfr), row(deviance(f1) - deviance(full), 2, phi, dfr))
  if (cs$wt) cat(sprintf("    // %s with WEIGHT w.\n", cs$name))
  cat(sprintf("    {\"%s\",\n     \"%s\",\n     {", cs$name, cs$model))
  for (r in t1) cat(sprintf("{%s}, ", num(r)))
  cat("},\n     {")
  for (r in t3) cat(sprintf("{%s}, ", num(r)))
  cat("}},\n")
}
cat("};\n\n")

# ---------------------------------------------------------------------------
# 3. The Lagrange statistic of the gamma shape held at 1 / (Pearson / df),
#    weights w times 1000 (the statistic is free of the weights' units).
ga <- glm(z ~ x2 + G, Gamma("log"), du, weights = w * 1000, control = ctl)
mu <- fitted(ga)
wk <- w * 1000
nu <- 1 / (sum(residuals(ga, "pearson")^2) / df.residual(ga))
score <- sum(wk * (log(wk * nu * z / mu) + 1 - z / mu - digamma(wk * nu)))
info <- -sum(wk * (1 / nu - wk * trigamma(wk * nu)))
cat("// The gamma (log link) model of z on x2 and g with WEIGHT w * 1000 under\n")
cat("// PSCALE: the held shape and its Lagrange multiplier statistic.\n")
cat(sprintf("constexpr double kGammaHeldShape = %s;\n", num(nu)))
cat(sprintf("constexpr double kGammaLagrange = %s;\n\n", num(score^2 / info)))
cat("}  // namespace famlin_dispersion_ref\n")
