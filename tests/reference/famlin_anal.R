# Reference values of the FAMLIN analyses checked by
# tests/famlin/famlin_anal_e2e_test.cc: Type 1 (sequential likelihood-ratio)
# and Type 3 (likelihood-ratio and Wald) tests and profile-likelihood
# confidence limits. Run:
#   Rscript tests/reference/famlin_anal.R > tests/famlin/famlin_anal_ref.h
# Independent of the procedure's own route: Type 3 tests are computed in the
# sum-to-zero coding (a term's coefficients dropped from the model matrix for
# the likelihood ratio, their covariance block inverted for Wald), which
# states the same hypotheses as the procedure's estimable functions when no
# cell is empty; profile limits are roots (uniroot) of the likelihood-ratio
# statistic of glm fits with the parameter moved into the offset.
# Conventions: the scale of the normal distribution is the maximum-
# likelihood sigma, that of the gamma its maximum-likelihood shape; DSCALE
# divides likelihood-ratio statistics by deviance/df.

x1 <- c(0.5, 1.2, -0.3, 2.1, 1.7, -1.1, 0.0, 0.9, 1.4, -0.6, 2.5, 0.3,
        -0.8, 1.1, 0.7, 1.9, -0.2, 0.4, 1.6, -1.4, 0.8, 2.2, -0.5, 1.0)
x2 <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4)
x3 <- 2 * x2                        # aliased with x2
g  <- rep(c(1, 2, 3), 8)
h  <- ifelse(x2 > 4, 2, 1)          # every g x h cell holds observations
y  <- c(2, 5, 1, 9, 7, 0, 3, 4, 8, 1, 14, 3, 1, 6, 4, 11, 2, 3, 9, 0, 5, 12, 2, 4)
n  <- c(10, 12, 8, 15, 11, 9, 10, 12, 14, 7, 16, 9, 10, 13, 8, 15, 9, 10, 12, 8, 11, 14, 9, 10)
z  <- c(1.8, 3.1, 1.2, 5.6, 4.4, 0.7, 1.9, 2.6, 4.9, 1.1, 8.3, 2.0,
        0.9, 3.7, 2.4, 6.5, 1.5, 2.2, 5.1, 0.6, 3.0, 7.4, 1.3, 2.8)
N <- length(y)
G <- factor(g); H <- factor(h)
d <- data.frame(x1, x2, x3, G, H, y, n, z)

num <- function(v) paste(ifelse(is.na(v), "kNaN", formatC(v, digits = 17, format = "g")), collapse = ", ")
ctl <- glm.control(epsilon = 1e-14, maxit = 500)

# Log-likelihood of a fit with the procedure's constants: Poisson without
# lgamma(y + 1), binomial without the binomial coefficient, normal with the
# ML sigma, gamma with the ML shape (or at a given scale).
loglik <- function(fit, fam, scale = NA) {
  mu <- fitted(fit)
  if (fam == "poisson") return(sum(y * log(ifelse(mu > 0, mu, 1)) - mu))
  if (fam == "binomial") { p <- mu; return(sum(y * log(p) + (n - y) * log(1 - p))) }
  if (fam == "normal") {
    rss <- sum((z - mu)^2)
    s2 <- if (is.na(scale)) rss / N else scale^2
    return(-N / 2 * log(2 * pi * s2) - rss / (2 * s2))
  }
  if (fam %in% c("gamma", "gammalog")) {
    nu <- if (is.na(scale)) gshape(mu) else scale
    return(sum(dgamma(z, shape = nu, rate = nu / mu, log = TRUE)))
  }
}
gshape <- function(mu) {
  f <- function(nu) sum(dgamma(z, shape = nu, rate = nu / mu, log = TRUE))
  optimize(f, c(1e-3, 1e4), maximum = TRUE, tol = 1e-14)$maximum -> nu0
  # Newton polish on the score
  for (k in 1:50) {
    s1 <- sum(log(nu0 * z / mu) + 1 - z / mu - digamma(nu0))
    s2 <- N / nu0 - N * trigamma(nu0)
    nu0 <- nu0 - s1 / s2
  }
  nu0
}

# (X'WX)^-1 at the fit's working weights (the observed information for
# these canonical links).
unscaled <- function(f, X) solve(crossprod(X * sqrt(f$weights)))

famobj <- function(fam) switch(fam, poisson = poisson(), binomial = binomial(),
                               normal = gaussian(), gamma = Gamma(), gammalog = Gamma("log"))
resp <- function(fam) switch(fam, poisson = y, binomial = cbind(y, n - y), normal = z, z)

# glm.fit on the columns of X that are not linear combinations of earlier
# ones (the others get NA coefficients).
fitX <- function(X, fam, offset = rep(0, N), start = NULL) {
  qx <- qr(X, tol = 1e-9)
  cols <- sort(qx$pivot[seq_len(qx$rank)])
  f <- glm.fit(X[, cols, drop = FALSE], resp(fam), family = famobj(fam), offset = offset, control = ctl,
               start = start)
  b <- rep(NA_real_, ncol(X))
  b[cols] <- f$coefficients
  names(b) <- colnames(X)
  f$coefficients <- b
  class(f) <- c("glm", "lm")
  f
}

# Last-level reference coding: the last level of each factor is the
# reference (its column aliased), as in the procedure's parametrization.
contr.lastref <- function(n, contrasts = TRUE, sparse = FALSE)
  contr.treatment(n, base = if (is.numeric(n) && length(n) == 1L) n else length(n), contrasts = contrasts,
                  sparse = sparse)

# The model matrix of the procedure's parametrization (last level of a
# CLASS effect aliased) and of the sum-to-zero coding.
mm <- function(form, coding) {
  old <- options(contrasts = c(coding, "contr.poly"))
  on.exit(options(old))
  model.matrix(form, d)
}

# A case: the procedure's MODEL statement, the R model, the family, the
# scale ("ml", "dscale", "fixed").
cases <- list(
  list(name = "poisson_interaction", model = "model y = x1 g h g*h / dist=poisson type1 type3 lrci;",
       form = ~ x1 + G + H + G:H, fam = "poisson", scale = "fixed", wald = FALSE),
  list(name = "poisson_wald", model = "model y = x1 g h g*h / dist=poisson type3 wald;",
       form = ~ x1 + G + H + G:H, fam = "poisson", scale = "fixed", wald = TRUE),
  list(name = "binomial_trials", model = "model y/n = x1 g / type1 type3 lrci;",
       form = ~ x1 + G, fam = "binomial", scale = "fixed", wald = FALSE),
  list(name = "gamma_ml", model = "model z = x1 g / dist=gamma link=log type1 type3 lrci;",
       form = ~ x1 + G, fam = "gammalog", scale = "ml", wald = FALSE),
  list(name = "gamma_wald", model = "model z = x1 h / dist=gamma type3 wald;",
       form = ~ x1 + H, fam = "gamma", scale = "ml", wald = TRUE),
  list(name = "normal_ml", model = "model z = x1 g h g*h / type1 type3 lrci;",
       form = ~ x1 + G + H + G:H, fam = "normal", scale = "ml", wald = FALSE),
  list(name = "normal_dscale", model = "model z = x1 x2 g / dscale type1 type3 lrci;",
       form = ~ x1 + x2 + G, fam = "normal", scale = "dscale", wald = FALSE),
  list(name = "poisson_dscale", model = "model y = x1 g / dist=poisson dscale lrci;",
       form = ~ x1 + G, fam = "poisson", scale = "dscale", wald = FALSE),
  list(name = "poisson_slopes", model = "model y = x1 g x1*g / dist=poisson type3;",
       form = ~ x1 + G + x1:G, fam = "poisson", scale = "fixed", wald = FALSE),
  list(name = "poisson_aliased", model = "model y = x1 x2 x3 g / dist=poisson type1 type3 lrci;",
       form = ~ x1 + x2 + x3 + G, fam = "poisson", scale = "fixed", wald = FALSE))

cat("// Reference analyses of tests/famlin/famlin_anal_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_anal.R (R glm) on the data below.\n")
cat("#pragma once\n\n#include <limits>\n#include <vector>\n\nnamespace famlin_anal_ref {\n\n")
cat("constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();\n\n")
cat("// x1 x2 x3 g h y n z, one observation a line.\nconstexpr const char* kData =\n")
for (i in 1:N)
  cat(sprintf("    \"%s\\n\"\n", paste(trimws(formatC(c(x1[i], x2[i], x3[i], g[i], h[i], y[i], n[i], z[i]),
                                                 digits = 17, format = "g")), collapse = " ")))
cat("    ;\n\n")
cat("// One row of an analysis table: fit statistic (Type 1), DF, ChiSq,\n// ProbChiSq, and with DSCALE FValue and ProbF (NaN: blank or missing).\n")
cat("struct Row {\n  double stat, df, chiSq, probChiSq, fValue, probF;\n};\n\n")
cat("struct Case {\n  const char* name;\n  const char* model;\n  std::vector<Row> type1, type3;  // empty: not requested\n")
cat("  // LRCI limits of the estimate rows of estimated parameters (DF 1), the\n  // scale last when it is estimated\n  std::vector<double> lower, upper;\n};\n\n")
cat("inline const std::vector<Case> kCases = {\n")

q <- qchisq(0.95, 1)
for (cs in cases) {
  fam <- cs$fam
  X <- mm(cs$form, "contr.lastref")
  asg <- attr(X, "assign")
  full <- fitX(X, fam)
  keep <- !is.na(coef(full))
  dev <- function(f) f$deviance
  dfres <- N - sum(keep)
  disp <- if (cs$scale == "dscale") dev(full) / dfres else 1
  ll <- function(f) loglik(f, fam, if (cs$scale == "dscale") 1 else NA)
  llF <- ll(full)
  terms <- attr(terms(cs$form), "term.labels")
  cat(sprintf("    {\"%s\",\n     \"%s\",\n", cs$name, cs$model))
  # Type 1
  t1 <- grepl("type1", cs$model)
  cat("     {")
  if (t1) {
    prevLL <- NA; prevDf <- NA
    for (k in 0:length(terms)) {
      cols <- which(asg <= k)
      f <- fitX(X[, cols, drop = FALSE], fam)
      kk <- sum(!is.na(coef(f)))
      L <- ll(f)
      stat <- if (cs$scale == "ml") 2 * L else dev(f)
      if (k == 0) {
        row <- c(stat, NA, NA, NA, NA, NA)
      } else {
        ndf <- prevDf - (N - kk)
        chi <- max(0, 2 * (L - prevLL)) / disp
        p <- if (ndf > 0) pchisq(chi, ndf, lower.tail = FALSE) else NA
        fv <- if (ndf > 0) chi / ndf else NA
        pf <- if (ndf > 0) pf(fv, ndf, dfres, lower.tail = FALSE) else NA
        if (cs$scale != "dscale") { fv <- NA; pf <- NA }
        row <- c(stat, ndf, chi, p, fv, pf)
      }
      cat(sprintf("{%s}, ", num(row)))
      prevLL <- L; prevDf <- N - kk
    }
  }
  cat("},\n     {")
  # Type 3 in the sum-to-zero coding
  if (grepl("type3", cs$model)) {
    S <- mm(cs$form, "contr.sum")
    sasg <- attr(S, "assign")
    sf <- fitX(S, fam)
    llS <- ll(sf)
    for (k in seq_along(terms)) {
      cols <- which(sasg == k)
      if (cs$wald) {
        # covariance at the procedure's dispersion: 1, or 1 / ML shape
        phi <- switch(fam, poisson = 1, binomial = 1, gamma = 1 / gshape(fitted(sf)),
                      normal = sum((z - fitted(sf))^2) / N)
        V <- unscaled(sf, S) * phi
        b <- coef(sf)[cols]
        W <- drop(t(b) %*% solve(V[cols, cols], b))
        row <- c(NA, length(cols), W, pchisq(W, length(cols), lower.tail = FALSE), NA, NA)
      } else {
        r <- fitX(S[, -cols, drop = FALSE], fam)
        # the hypothesis' df: the rank the term adds to the others (0 for
        # a term that is a combination of other terms)
        k3 <- qr(S, tol = 1e-9)$rank - qr(S[, -cols, drop = FALSE], tol = 1e-9)$rank
        chi <- if (k3 > 0) max(0, 2 * (llS - ll(r))) / disp else 0
        fv <- NA; pf <- NA
        if (cs$scale == "dscale") {
          fv <- (dev(r) - dev(sf)) / (k3 * disp)
          pf <- pf(fv, k3, dfres, lower.tail = FALSE)
        }
        row <- c(NA, k3, chi, if (k3 > 0) pchisq(chi, k3, lower.tail = FALSE) else NA, fv, pf)
      }
      cat(sprintf("{%s}, ", num(row)))
    }
  }
  cat("},\n")
  # Profile-likelihood limits
  lo <- c(); up <- c()
  if (grepl("lrci", cs$model)) {
    llmax <- ll(full)
    for (j in seq_len(ncol(X))) {
      if (!keep[j]) next
      bj <- coef(full)[j]
      phi <- switch(fam, poisson = 1, binomial = 1, normal = sum((z - fitted(full))^2) / N,
                    1 / gshape(fitted(full)))
      sej <- sqrt(phi * unscaled(full, X[, keep, drop = FALSE])[sum(keep[1:j]), sum(keep[1:j])])
      sroot <- function(b) {
        others <- keep & seq_len(ncol(X)) != j
        f <- fitX(X[, others, drop = FALSE], fam, offset = b * X[, j], start = coef(full)[others])
        sign(b - bj) * sqrt(max(0, 2 * (llmax - ll(f)) / disp))
      }
      zq <- sqrt(q)
      a <- uniroot(function(b) sroot(b) + zq, c(bj - 2 * zq * sej, bj), tol = 1e-14)$root
      b <- uniroot(function(b) sroot(b) - zq, c(bj, bj + 2 * zq * sej), tol = 1e-14)$root
      lo <- c(lo, a); up <- c(up, b)
    }
    if (cs$scale == "ml") {
      mu <- fitted(full)
      if (fam == "normal") {
        rss <- sum((z - mu)^2); s <- sqrt(rss / N)
        lls <- function(sg) -N / 2 * log(2 * pi * sg^2) - rss / (2 * sg^2)
      } else {
        s <- gshape(mu)
        lls <- function(nu) sum(dgamma(z, shape = nu, rate = nu / mu, log = TRUE))
      }
      m0 <- lls(s)
      fr <- function(v) 2 * (m0 - lls(v)) - q
      lo <- c(lo, uniroot(fr, c(s / 20, s), tol = 1e-14)$root)
      up <- c(up, uniroot(fr, c(s, s * 20), tol = 1e-14)$root)
    }
  }
  cat(sprintf("     {%s},\n     {%s}},\n", num(lo), num(up)))
}
cat("};\n\n")

# Lagrange multiplier (score) statistics of parameters held fixed: the
# intercept under NOINT (R's Rao score test of adding it) and a fixed scale
# (score and observed information of the log-likelihood in sigma, or in the
# gamma shape, at the fitted means).
cat("// Lagrange multiplier statistics: the ChiSq of each row of the table.\n")
cat("struct LagrangeCase {\n  const char* name;\n  const char* model;\n  std::vector<double> chiSq;\n};\n\n")
cat("inline const std::vector<LagrangeCase> kLagrange = {\n")
f0 <- glm(y ~ x1 + x2 - 1, family = poisson(), data = d, control = ctl)
f1 <- glm(y ~ x1 + x2, family = poisson(), data = d, control = ctl)
rao <- anova(f0, f1, test = "Rao")$Rao[2]
cat(sprintf("    {\"poisson_noint\", \"model y = x1 x2 / dist=poisson noint;\", {%s}},\n", num(rao)))
fn <- fitX(mm(~ x1 + G, "contr.lastref"), "normal")
D <- sum((z - fitted(fn))^2); s0 <- 1
sc <- -N / s0 + D / s0^3; inf <- -N / s0^2 + 3 * D / s0^4
cat(sprintf("    {\"normal_noscale\", \"model z = x1 g / noscale;\", {%s}},\n", num(sc^2 / inf)))
fg <- fitX(mm(~ x1 + G, "contr.lastref"), "gamma")
mu <- fitted(fg); nu <- 2
sc <- sum(log(nu * z / mu) + 1 - z / mu - digamma(nu)); inf <- N * (trigamma(nu) - 1 / nu)
cat(sprintf("    {\"gamma_fixed\", \"model z = x1 g / dist=gamma noscale scale=2;\", {%s}},\n", num(sc^2 / inf)))
# The geometric distribution: the negative binomial with k = 1 held fixed;
# the score and the profile information of ln k (the coefficients' block
# eliminated) in closed form at the fitted means, theta = 1/k = 1.
Xg <- mm(~ x1 + G, "contr.lastref")
fgeo <- glm.fit(Xg, y, family = MASS::negative.binomial(1), control = ctl)
mu <- fgeo$fitted.values; th <- 1
Lt <- digamma(y + th) - digamma(th) + log(th) + 1 - log(th + mu) - (th + y) / (th + mu)
Ltt <- trigamma(y + th) - trigamma(th) + 1 / th - 2 / (th + mu) + (th + y) / (th + mu)^2
Ll <- -th * sum(Lt); Lll <- sum(th^2 * Ltt + th * Lt)
Lle <- -th * (y - mu) * mu / (th + mu)^2          # d2 / d lambda d eta
Lee <- -th * mu * (th + y) / (th + mu)^2          # d2 / d eta2
Lbb <- crossprod(Xg, Lee * Xg); Lbl <- crossprod(Xg, Lle)
sc <- Ll; inf <- -(Lll - drop(t(Lbl) %*% solve(Lbb, Lbl)))
cat(sprintf("    {\"geometric\", \"model y = x1 g / dist=geometric;\", {%s}},\n", num(sc^2 / inf)))
cat("};\n\n")

# Negative binomial (dispersion k = 1/theta by maximum likelihood, refitted
# in every model) on MASS's quine data: Type 1 and likelihood-ratio Type 3
# tests. The procedure's log-likelihood leaves out lgamma(y + 1).
suppressMessages(library(MASS))
qd <- MASS::quine
nbll <- function(f) as.numeric(logLik(f)) + sum(lgamma(qd$Days + 1))
nbfit <- function(form) glm.nb(form, data = qd, control = glm.control(epsilon = 1e-14, maxit = 200))
cat("// Negative binomial tests on the quine data of famlin_negbin_ref.h.\n")
cat("struct NegBinCase {\n  const char* model;\n  std::vector<Row> type1, type3;\n};\n\n")
cat("inline const NegBinCase kNegBin = {\n")
cat("    \"model days = eth sex lrn eth*sex / dist=negbin type1 type3;\",\n")
nbterms <- c("Eth", "Sex", "Lrn", "Eth:Sex")
cat("    {")
prev <- NA; prevDf <- NA
for (k in 0:length(nbterms)) {
  form <- as.formula(paste("Days ~", if (k == 0) "1" else paste(nbterms[1:k], collapse = " + ")))
  f <- nbfit(form)
  L <- nbll(f)
  dfk <- nrow(qd) - length(coef(f))
  row <- if (k == 0) c(2 * L, NA, NA, NA, NA, NA) else {
    chi <- max(0, 2 * (L - prev)); ndf <- prevDf - dfk
    c(2 * L, ndf, chi, pchisq(chi, ndf, lower.tail = FALSE), NA, NA)
  }
  cat(sprintf("{%s}, ", num(row)))
  prev <- L; prevDf <- dfk
}
cat("},\n    {")
old <- options(contrasts = c("contr.sum", "contr.poly"))
full <- nbfit(Days ~ Eth + Sex + Lrn + Eth:Sex)
S <- model.matrix(full)
sasg <- attr(S, "assign")
for (k in seq_along(nbterms)) {
  cols <- which(sasg == k)
  r <- glm.nb(qd$Days ~ S[, -c(1, cols)], control = glm.control(epsilon = 1e-14, maxit = 200))
  chi <- max(0, 2 * (nbll(full) - nbll(r)))
  cat(sprintf("{%s}, ", num(c(NA, length(cols), chi, pchisq(chi, length(cols), lower.tail = FALSE), NA, NA))))
}
options(old)
cat("}};\n\n")

# Profile-likelihood limits of a negative binomial model: each coefficient
# with the others and k refitted, and k itself (the coefficients refitted at
# k fixed).
cat("// LRCI limits of a negative binomial model (DF-1 rows, then k).\n")
cat("struct NegBinLimits {\n  const char* model;\n  std::vector<double> lower, upper;\n};\n\n")
zq <- sqrt(qchisq(0.95, 1))
lo <- c(); up <- c()
# The procedure's parametrization: the last level of each CLASS variable is
# the reference, so refit with those codings.
qd2 <- qd
qd2$Eth <- relevel(qd$Eth, ref = "N"); qd2$Sex <- relevel(qd$Sex, ref = "M"); qd2$Lrn <- relevel(qd$Lrn, ref = "SL")
f2 <- glm.nb(Days ~ Eth + Sex + Lrn, data = qd2, control = glm.control(epsilon = 1e-14, maxit = 200))
X2 <- model.matrix(f2)
ll2 <- as.numeric(logLik(f2)) + sum(lgamma(qd$Days + 1))
V2 <- vcov(f2)
for (j in 1:ncol(X2)) {
  bj <- coef(f2)[j]; sej <- sqrt(V2[j, j])
  sroot <- function(b) {
    r <- glm.nb(qd$Days ~ X2[, -j] - 1 + offset(b * X2[, j]), control = glm.control(epsilon = 1e-14, maxit = 200),
                init.theta = f2$theta)
    sign(b - bj) * sqrt(max(0, 2 * (ll2 - (as.numeric(logLik(r)) + sum(lgamma(qd$Days + 1))))))
  }
  lo <- c(lo, uniroot(function(b) sroot(b) + zq, c(bj - 2 * zq * sej, bj), tol = 1e-13)$root)
  up <- c(up, uniroot(function(b) sroot(b) - zq, c(bj, bj + 2 * zq * sej), tol = 1e-13)$root)
}
k0 <- 1 / f2$theta
llk <- function(k) {
  r <- glm(Days ~ Eth + Sex + Lrn, family = negative.binomial(1 / k), data = qd2,
           control = glm.control(epsilon = 1e-14, maxit = 200), start = coef(f2))
  mu <- fitted(r)
  sum(dnbinom(qd$Days, size = 1 / k, mu = mu, log = TRUE) + lgamma(qd$Days + 1))
}
fk <- function(k) 2 * (ll2 - llk(k)) - zq^2
lo <- c(lo, uniroot(fk, c(k0 / 5, k0), tol = 1e-13)$root)
up <- c(up, uniroot(fk, c(k0, k0 * 5), tol = 1e-13)$root)
cat(sprintf("inline const NegBinLimits kNegBinLimits = {\n    \"model days = eth sex lrn / dist=negbin lrci;\",\n    {%s},\n    {%s}};\n\n",
            num(lo), num(up)))

# The cumulative logit model on MASS's housing data (clm with frequency
# weights): the Type 1 column is the deviance -2 log-likelihood; Type 3 by
# likelihood ratios and by Wald statistics in the sum-to-zero coding.
suppressMessages(library(ordinal))
hs <- MASS::housing
hs$sat <- factor(as.integer(hs$Sat), ordered = TRUE)
hs$infl <- factor(as.character(hs$Infl)); hs$type <- factor(as.character(hs$Type))
hs$cont <- factor(as.character(hs$Cont))
cctl <- clm.control(gradTol = 1e-13, maxIter = 500)
cterms <- c("infl", "type", "cont", "infl:type")
cat("// Cumulative logit tests on the housing data of famlin_cumulative_ref.h.\n")
cat("inline const NegBinCase kCumulative = {\n")
cat("    \"model sat = infl type cont infl*type / dist=multinomial link=cumlogit type1 type3;\",\n    {")
prev <- NA; prevDf <- NA; Nf <- sum(hs$Freq)
for (k in 0:length(cterms)) {
  form <- as.formula(paste("sat ~", if (k == 0) "1" else paste(cterms[1:k], collapse = " + ")))
  f <- clm(form, weights = Freq, data = hs, control = cctl)
  L <- as.numeric(logLik(f))
  dfk <- Nf - length(coef(f))
  row <- if (k == 0) c(-2 * L, NA, NA, NA, NA, NA) else {
    chi <- max(0, 2 * (L - prev)); ndf <- prevDf - dfk
    c(-2 * L, ndf, chi, pchisq(chi, ndf, lower.tail = FALSE), NA, NA)
  }
  cat(sprintf("{%s}, ", num(row)))
  prev <- L; prevDf <- dfk
}
cat("},\n    {")
old <- options(contrasts = c("contr.sum", "contr.poly"))
S <- model.matrix(~ infl + type + cont + infl:type, hs)
sasg <- attr(S, "assign")
full <- clm(hs$sat ~ S[, -1], weights = hs$Freq, control = cctl)
for (k in seq_along(cterms)) {
  cols <- which(sasg == k)
  r <- clm(hs$sat ~ S[, -c(1, cols)], weights = hs$Freq, control = cctl)
  chi <- max(0, 2 * (as.numeric(logLik(full)) - as.numeric(logLik(r))))
  cat(sprintf("{%s}, ", num(c(NA, length(cols), chi, pchisq(chi, length(cols), lower.tail = FALSE), NA, NA))))
}
cat("}};\n\n")
cat("inline const NegBinCase kCumulativeWald = {\n")
cat("    \"model sat = infl type cont infl*type / dist=multinomial link=cumlogit type3 wald;\",\n    {},\n    {")
V <- vcov(full)
b <- coef(full)
for (k in seq_along(cterms)) {
  idx <- 2 + which(sasg[-1] == k)   # two thresholds come first
  W <- drop(t(b[idx]) %*% solve(V[idx, idx], b[idx]))
  cat(sprintf("{%s}, ", num(c(NA, length(idx), W, pchisq(W, length(idx), lower.tail = FALSE), NA, NA))))
}
cat("}};\n\n")
options(old)
cat("}  // namespace famlin_anal_ref\n")
