# Reference values of the TIMEFIT and DOSRES tables checked by
# tests/timefit/timefit_tables_e2e_test.cc. Run:
#   Rscript tests/reference/timefit_tables.R > tests/timefit/timefit_tables_ref.h
#
# The data are those of tests/reference/timefit_fit.R and
# tests/reference/dosres_fit.R (tests/reference/timefit_data.R), and
# the test takes their DATA steps from the headers those scripts print.
#
# - Type III Wald tests: car::Anova(type = 3, test.statistic = "Wald") on
#   survreg fits with sum-to-zero contrasts; for the ordinal DOSRES model
#   the Wald statistics of ordinal::clm's estimates and covariance.
# - Goodness of fit of the beetle series: Pearson chi-square
#   sum(residuals(glm, "pearson")^2) and deviance(glm) with 8 - 2 degrees
#   of freedom; under heterogeneity (Pearson p below HPROB=) the covariance
#   is multiplied by X^2 / df and the critical value becomes the 95 % t
#   value of the procedure's rational approximation in df (written out
#   below; within 3.1e-5 of qt, which is printed to stderr for the record).
# - CovB and CorrB against survreg's vcov; the Lagrange statistics of
#   parameters held fixed as g^2 [I^-1]_ii at the restricted fit, with the
#   Weibull log-likelihood's derivatives written out.
# - Tolerance distribution: mu = -b0 / b1, sigma = 1 / |b1| and their
#   covariance by the delta method from the observed information of the
#   binomial likelihood (written out: glm's vcov uses the expected
#   information, which differs for the probit link); the Fieller limits of
#   the dose at each of the 35 probabilities from that covariance.
suppressMessages({
  library(survival)
  library(car)
  library(ordinal)
})
fmt <- function(v) ifelse(is.na(v), "kMiss", formatC(v, digits = 17, format = "g"))
ctl <- survreg.control(rel.tolerance = 1e-14, toler.chol = 1e-15, maxiter = 500)
options(contrasts = c("contr.sum", "contr.poly"))

here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "timefit_data.R"))

cat("// Reference values of tests/timefit/timefit_tables_e2e_test.cc, printed by\n")
cat("// tests/reference/timefit_tables.R (car::Anova on survreg, ordinal::clm,\n")
cat("// glm with the observed information and Fieller limits written out).\n")
cat("#pragma once\n\n#include <string>\n#include <vector>\n\nnamespace timefit_tables_ref {\n\n")
cat("constexpr double kMiss = -1;  // a missing cell\n\n")

# Type III.
cat("struct Type3Row {\n  const char* effect;\n  int df;\n  double chiSq, prob;\n};\n\n")
cat("struct Type3Case {\n  const char* name;\n  const char* proc;        // the procedure\n")
cat("  const char* data;        // the DATA step's header constant\n  const char* statements;\n")
cat("  std::vector<Type3Row> rows;\n};\n\n")
cat("inline const std::vector<Type3Case> kType3 = {\n")
type3 <- function(name, proc, data, stmts, effects, tab) {
  cat(sprintf("    {\"%s\", \"%s\", \"%s\", \"%s\",\n     {", name, proc, data, stmts))
  cat(paste(sprintf("{\"%s\", %d, %s, %s}", effects, tab$df, fmt(tab$chi), fmt(tab$p)), collapse = ",\n      "))
  cat("}},\n")
}
anova_rows <- function(f, terms) {
  a <- Anova(f, type = 3, test.statistic = "Wald")
  data.frame(df = a[terms, "Df"], chi = a[terms, "Chisq"], p = a[terms, "Pr(>Chisq)"])
}
cap$v <- factor(cap$voltage)
cap$tf <- factor(cap$temperature)
f <- survreg(Surv(time, status) ~ temperature + v, data = cap, weights = w, dist = "weibull", control = ctl)
type3("capacitor_weibull", "timefit", "kCapacitor",
      "class voltage; weight w; model time*status(0) = temperature voltage / d=WEIBULL;",
      c("temperature", "voltage"), anova_rows(f, c("temperature", "v")))
f <- survreg(Surv(time, status) ~ tf * v, data = cap, weights = w, dist = "weibull", control = ctl)
type3("capacitor_interaction", "timefit", "kCapacitor",
      "class temperature voltage; weight w; model time*status(0) = temperature voltage temperature*voltage;",
      c("temperature", "voltage", "temperature*voltage"), anova_rows(f, c("tf", "v", "tf:v")))
insp_data$gf <- factor(insp_data$g)
f <- survreg(Surv(lower, upper, type = "interval2") ~ x + gf + offset(o), data = insp_data, weights = w,
             dist = "lognormal", control = ctl)
type3("inspection_lognormal", "timefit", "kInspection",
      "class g; weight w; model (lower, upper) = x g / offset=o d=LOGNORMAL;",
      c("x", "g"), anova_rows(f, c("x", "gf")))

ord <- data.frame(d = od, gf = factor(og, levels = c("b", "a")), y = factor(oy, ordered = TRUE))
cf <- clm(y ~ d + gf, data = ord, link = "logit", control = clm.control(gradTol = 1e-13, relTol = 1e-14, maxIter = 200))
V <- vcov(cf)
bt <- coef(cf)
chi <- c(bt[["d"]]^2 / V["d", "d"], bt[["gf1"]]^2 / V["gf1", "gf1"])
type3("ordinal_logistic", "dosres", "kOrdinal", "class g y; model y = d g / d=LOGISTIC;", c("d", "g"),
      data.frame(df = c(1L, 1L), chi = chi, p = pchisq(chi, 1, lower.tail = FALSE)))
cat("};\n\n")

# Beetle series: the binomial fit with its observed information.
dose <- c(1.6907, 1.7242, 1.7552, 1.7842, 1.8113, 1.8369, 1.8610, 1.8839)
nn <- c(59, 60, 62, 56, 63, 59, 62, 60)
rr <- c(6, 13, 18, 28, 52, 53, 61, 60)
links <- list(probit = list(F = pnorm, f = dnorm, df = function(e) -e * dnorm(e), q = qnorm),
              logit = list(F = plogis, f = dlogis, df = function(e) dlogis(e) * (1 - 2 * plogis(e)), q = qlogis),
              # D=GOMPERTZ: P = 1 - exp(-exp(eta)), so the dose of probability p
              # has eta = log(-log(1 - p)).
              cloglog = list(F = function(e) -expm1(-exp(e)), f = function(e) exp(e - exp(e)),
                             df = function(e) exp(e - exp(e)) * (1 - exp(e)), q = function(p) log(-log1p(-p))))
binomial_fit <- function(x, link) {
  L <- links[[link]]
  X <- cbind(1, x)
  fit <- glm(cbind(rr, nn - rr) ~ X - 1, family = binomial(link), control = glm.control(epsilon = 1e-15, maxit = 100))
  for (it in 1:10) fit <- suppressWarnings(glm(cbind(rr, nn - rr) ~ X - 1, family = binomial(link), start = coef(fit),
                                               control = glm.control(epsilon = 1e-15, maxit = 1)))
  b <- unname(coef(fit))
  eta <- drop(X %*% b)
  P <- L$F(eta)
  a <- rr / P - (nn - rr) / (1 - P)
  d2 <- L$df(eta) * a - L$f(eta)^2 * (rr / P^2 + (nn - rr) / (1 - P)^2)
  list(fit = fit, b = b, V = solve(-t(X) %*% (d2 * X)), L = L)
}
# The procedure's 95 % two-sided t value for df >= 4.
tvalue <- function(df) (df * 1.96 + 0.60033 + 0.9591 / df) / (df - 0.90259 + 0.11588 / df)

cat("struct GofCase {\n  const char* name;\n  const char* data;\n  const char* statements;\n")
cat("  double pearson, deviance;\n  int df;\n  double pearsonProb, devianceProb;\n")
cat("  bool heterogeneity;\n  double factor, critical;  // heterogeneity factor and t value\n")
cat("  std::vector<double> stdErr;  // after the heterogeneity scaling\n};\n\n")
cat("inline const std::vector<GofCase> kGof = {\n")
gof <- function(name, data, stmts, link, hprob) {
  ref <- binomial_fit(dose, link)
  X2 <- sum(residuals(ref$fit, "pearson")^2)
  D <- deviance(ref$fit)
  df <- length(dose) - 2
  pX <- pchisq(X2, df, lower.tail = FALSE)
  het <- pX < hprob
  h <- if (het) X2 / df else 1
  cat(sprintf("    {\"%s\", \"%s\", \"%s\", %s, %s, %d, %s, %s, %s, %s, %s, {%s}},\n", name, data, stmts, fmt(X2), fmt(D),
              df, fmt(pX), fmt(pchisq(D, df, lower.tail = FALSE)), if (het) "true" else "false", fmt(h),
              fmt(if (het) tvalue(df) else qnorm(0.975)), paste(fmt(sqrt(h * diag(ref$V))), collapse = ", ")))
  if (het) message(sprintf("%s: procedure t %.10g, qt %.10g", name, tvalue(df), qt(0.975, df)))
}
gof("beetle_probit", "kBeetle", "model r/n = dose / d=NORMAL lackfit;", "probit", 0.1)
gof("beetle_probit_het", "kBeetle", "model r/n = dose / d=NORMAL lackfit hprob=0.2;", "probit", 0.2)
gof("beetle_logit", "kBeetle", "model r/n = dose / d=LOGISTIC lackfit;", "logit", 0.1)
gof("insects_aggregate", "kInsects", "class status; model status = dose / d=NORMAL lackfit aggregate;", "probit", 0.1)
cat("};\n\n")

# Tolerance distribution and dose tables.
cat("struct DoseRow {\n  double prob, dose, lower, upper;\n};\n\n")
cat("struct ProbitCase {\n  const char* name;\n  const char* data;\n  const char* proc;\n  const char* statements;\n")
cat("  double mu, sigma;\n  std::vector<double> covTolerance;  // mu, sigma: by rows\n")
cat("  const char* table;  // the first dose table\n  std::vector<DoseRow> rows;\n")
cat("  std::vector<DoseRow> backRows;  // the ProbitAnalysis table after a log dose\n};\n\n")
cat("inline const std::vector<ProbitCase> kProbit = {\n")
probs <- c(seq(0.01, 0.10, by = 0.01), seq(0.15, 0.90, by = 0.05), seq(0.91, 0.99, by = 0.01))
fieller <- function(b, V, t, q) {
  c0 <- b[1]
  bk <- b[2]
  x <- (q - c0) / bk
  A <- bk^2 - t^2 * V[2, 2]
  B <- 2 * bk * (c0 - q) - 2 * t^2 * V[1, 2]
  C <- (c0 - q)^2 - t^2 * V[1, 1]
  disc <- B^2 - 4 * A * C
  if (A > 0 && disc >= 0) {
    lim <- sort((-B + c(-1, 1) * sqrt(disc)) / (2 * A))
  } else {
    lim <- c(NA, NA)
  }
  c(x, lim)
}
probit <- function(name, data, procOpts, stmts, x, link, het, table, back = NULL) {
  ref <- binomial_fit(x, link)
  b <- ref$b
  V <- ref$V
  t <- qnorm(0.975)
  if (het) {
    X2 <- sum(residuals(ref$fit, "pearson")^2)
    V <- V * X2 / 6
    t <- tvalue(6)
  }
  mu <- -b[1] / b[2]
  sigma <- 1 / abs(b[2])
  J <- rbind(c(-1 / b[2], b[1] / b[2]^2), c(0, -sign(b[2]) / b[2]^2))
  CT <- J %*% V %*% t(J)
  cat(sprintf("    {\"%s\", \"%s\", \"%s\", \"%s\", %s, %s, {%s}, \"%s\",\n     {", name, data, procOpts, stmts, fmt(mu),
              fmt(sigma), paste(fmt(c(CT)), collapse = ", "), table))
  rows <- t(sapply(probs, function(p) fieller(b, V, t, ref$L$q(p))))
  cat(paste(sprintf("{%s, %s, %s, %s}", fmt(probs), fmt(rows[, 1]), fmt(rows[, 2]), fmt(rows[, 3])),
            collapse = ",\n      "))
  cat("},\n     {")
  if (!is.null(back)) cat(paste(sprintf("{%s, %s, %s, %s}", fmt(probs), fmt(back^rows[, 1]), fmt(back^rows[, 2]),
                                        fmt(back^rows[, 3])), collapse = ",\n      "))
  cat("}},\n")
}
probit("beetle_probit", "kBeetle", "", "model r/n = dose / d=NORMAL inversecl;", dose, "probit", FALSE, "ProbitAnalysis")
probit("beetle_probit_het", "kBeetle", "", "model r/n = dose / d=NORMAL lackfit hprob=0.2 inversecl;", dose, "probit",
       TRUE, "ProbitAnalysis")
probit("beetle_log10", "kBeetle", "log10", "model r/n = raw / d=LOGISTIC inversecl;", dose, "logit", FALSE,
       "LogProbitAnalysis", back = 10)
probit("beetle_gompertz", "kBeetle", "", "model r/n = dose / d=GOMPERTZ inversecl;", dose, "cloglog", FALSE,
       "ProbitAnalysis")
cat("};\n\n")

# Covariance and correlation of the estimates, the scale in its own units:
# from survreg's vcov of (beta, log sigma), Cov(b, sigma) = sigma Cov(b,
# log sigma) and Var(sigma) = sigma^2 Var(log sigma). The parameters in
# the order of the tables: Intercept, temperature, voltage 200, 250, 300,
# Scale.
options(contrasts = c("contr.treatment", "contr.poly"))
cap$vt <- factor(cap$voltage, levels = c(350, 200, 250, 300))
f <- survreg(Surv(time, status) ~ temperature + vt, data = cap, weights = w, dist = "weibull", control = ctl)
J <- diag(c(1, 1, 1, 1, 1, f$scale))
CB <- J %*% vcov(f) %*% J
cat("// CovB and CorrB of the capacitor Weibull fit, by rows, and the inverse\n")
cat("// of CovB (the Hessian of minus the log-likelihood at the estimates).\n")
cat(sprintf("inline const std::vector<double> kCovB = {%s};\n", paste(fmt(c(CB)), collapse = ", ")))
cat(sprintf("inline const std::vector<double> kCorrB = {%s};\n", paste(fmt(c(cov2cor(CB))), collapse = ", ")))
cat(sprintf("inline const std::vector<double> kHessian = {%s};\n\n", paste(fmt(c(solve(CB))), collapse = ", ")))
cat("// The counts of the ordinal response's levels 1 to 4.\n")
cat(sprintf("inline const std::vector<double> kOrdinalCounts = {%s};\n\n", paste(as.vector(table(oy)), collapse = ", ")))

# Lagrange (score) statistics of parameters held fixed: g^2 [I^-1]_ii at
# the restricted estimates, from the Weibull log-likelihood of the log
# lifetimes written out in (beta, sigma) with its gradient and Hessian
# written out too. Motors: the scale held at 0.5, and the intercept held
# at 16.
motors <- MASS::motors
y <- log(motors$time)
d <- motors$cens
X <- cbind(1, motors$temp)
ev_derivs <- function(beta, sigma) {
  eta <- drop(X %*% beta)
  z <- (y - eta) / sigma
  ez <- exp(z)
  # l_i = d (z - log sigma) - e^z; derivatives in (eta, sigma) through z.
  lz <- d - ez
  lzz <- -ez
  zeta <- -1 / sigma
  zs <- -z / sigma
  g <- c(colSums(lz * zeta * X), sum(lz * zs - d / sigma))
  H <- matrix(0, 3, 3)
  H[1:2, 1:2] <- t(X) %*% ((lzz * zeta^2) * X)
  # d2z / (d eta d sigma) = 1 / sigma^2; d2z / d sigma^2 = 2 z / sigma^2.
  H[1:2, 3] <- colSums((lzz * zeta * zs + lz / sigma^2) * X)
  H[3, 1:2] <- H[1:2, 3]
  H[3, 3] <- sum(lzz * zs^2 + lz * 2 * z / sigma^2 + d / sigma^2)
  list(g = g, H = H)
}
score <- function(beta, sigma, i) {
  dd <- ev_derivs(beta, sigma)
  dd$g[i]^2 * solve(-dd$H)[i, i]
}
fs <- survreg(Surv(time, cens) ~ temp, data = motors, dist = "weibull", scale = 0.5, control = ctl)
fi <- survreg(Surv(time, cens) ~ temp - 1 + offset(rep(16, nrow(motors))), data = motors, dist = "weibull",
              control = ctl)
cat("struct LagrangeCase {\n  const char* statements;\n  const char* name;\n  double chiSq, prob;\n};\n\n")
cat("inline const std::vector<LagrangeCase> kLagrange = {\n")
ls <- score(coef(fs), 0.5, 3)
li <- score(c(16, coef(fi)[["temp"]]), fi$scale, 1)
cat(sprintf("    {\"model time*cens(0) = temp / noscale scale=0.5;\", \"Scale\", %s, %s},\n", fmt(ls),
            fmt(pchisq(ls, 1, lower.tail = FALSE))))
cat(sprintf("    {\"model time*cens(0) = temp / noint intercept=16;\", \"Intercept\", %s, %s},\n", fmt(li),
            fmt(pchisq(li, 1, lower.tail = FALSE))))
cat("};\n\n")

# OUTPUT: predicted quantiles with standard errors from predict(survreg,
# type = "quantile", se.fit = TRUE), the linear predictor, the Weibull
# distribution function at the lifetime, z and -log(1 - F); per motor two
# rows (p = 0.1, 0.5). DOSRES: glm's predicted probabilities and the
# standard errors of its linear predictor (logit: observed and expected
# information agree). The ordinal model: clm's cumulative probabilities of
# the first three levels for the first five subjects.
fw <- survreg(Surv(time, cens) ~ temp, data = motors, dist = "weibull", control = ctl)
pq <- predict(fw, type = "quantile", p = c(0.1, 0.5), se.fit = TRUE)
lp <- predict(fw, type = "lp")
z <- (log(motors$time) - lp) / fw$scale
Fz <- -expm1(-exp(z))
rows <- character(0)
for (i in seq_len(nrow(motors))) for (k in 1:2)
  rows <- c(rows, sprintf("{%s, %s, %s, %s, %s, %s, %s, %s}", c(0.1, 0.5)[k], fmt(pq$fit[i, k]), fmt(pq$se.fit[i, k]),
                          fmt(lp[i]), fmt(Fz[i]), fmt(z[i]), fmt(-log1p(-Fz[i])), 1 - motors$cens[i]))
cat("// Motors, Weibull: _PROB_, quantile, its standard error, linear predictor,\n")
cat("// distribution function, standardized and Cox-Snell residuals, censoring code.\n")
cat(sprintf("inline const std::vector<std::vector<double>> kOutputWeibull = {\n    %s};\n\n",
            paste(rows, collapse = ",\n    ")))
fl <- glm(cbind(rr, nn - rr) ~ dose, family = binomial("logit"), control = glm.control(epsilon = 1e-15, maxit = 100))
for (it in 1:5) fl <- suppressWarnings(glm(cbind(rr, nn - rr) ~ dose, family = binomial("logit"), start = coef(fl),
                                           control = glm.control(epsilon = 1e-15, maxit = 1)))
pl <- predict(fl, type = "link", se.fit = TRUE)
cat("// Beetles, logit: predicted probability, standard error of the linear predictor, linear predictor.\n")
cat(sprintf("inline const std::vector<std::vector<double>> kOutputLogit = {\n    %s};\n\n",
            paste(sprintf("{%s, %s, %s}", fmt(plogis(pl$fit)), fmt(pl$se.fit), fmt(pl$fit)), collapse = ",\n    ")))
eta <- cf$beta[["d"]] * ord$d + cf$beta[["gf1"]] * ifelse(ord$gf == "b", 1, -1)

orows <- character(0)
for (i in 1:5) for (j in 1:3)
  orows <- c(orows, sprintf("{%d, %s}", j, fmt(plogis(cf$alpha[[j]] - eta[i]))))
cat("// Ordinal, logistic: level and cumulative probability of the first five subjects.\n")
cat(sprintf("inline const std::vector<std::vector<double>> kOutputOrdinal = {\n    %s};\n\n",
            paste(orows, collapse = ",\n    ")))
cat("}  // namespace timefit_tables_ref\n")
