# Reference fits of the DOSRES procedure checked by
# tests/timefit/dosres_fit_e2e_test.cc. Run:
#   Rscript tests/reference/dosres_fit.R > tests/timefit/dosres_fit_ref.h
#
# Data: the public beetle mortality series (insects dead after five hours
# at eight doses of carbon disulphide) as events/trials, as one binary
# response per insect and as weighted binary counts; an ordinal
# response of four levels drawn here with a dose and a CLASS covariate;
# events/trials with a natural response (Abbott's formula
# P = C + (1 - C) F(eta)) and a control group at dose 0, drawn here.
#
# References: glm (probit, logit and cloglog links) with the observed
# information written out (glm's own covariance uses the expected
# information, which differs for the probit and cloglog links); MASS::polr
# and ordinal::clm for the ordinal model (clm's estimates and analytic
# covariance; polr's estimates agree to about 3e-8); the Abbott
# likelihood written below, maximised with optim and finished by Newton
# steps on numDeriv's gradient and the information written out (checked
# against numDeriv's Hessian). The procedure's model is P(level <= l) = F(eta +
# alpha_l), alpha_1 = 0: polr's cut points are b0 + alpha_l and its slopes
# the negated ones. The log-likelihood has no binomial coefficients.
suppressMessages({
  library(MASS)
  library(ordinal)
  library(numDeriv)
})
fmt <- function(v) formatC(v, digits = 17, format = "g")

dose <- c(1.6907, 1.7242, 1.7552, 1.7842, 1.8113, 1.8369, 1.8610, 1.8839)
n <- c(59, 60, 62, 56, 63, 59, 62, 60)
r <- c(6, 13, 18, 28, 52, 53, 61, 60)
beetle <- data.frame(dose, n, r)
rawdose <- signif(10^dose, 12)

here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "timefit_data.R"))

set.seed(4411)
adose <- c(0, 0, 1, 2, 4, 8, 16, 32)
an <- c(40, 40, 50, 50, 50, 50, 50, 50)
ap <- 0.15 + 0.85 * pnorm(-2.2 + 1.1 * log(pmax(adose, 1e-300)))
ap[adose == 0] <- 0.15
ar <- rbinom(length(an), an, ap)
abbott <- data.frame(dose = adose, n = an, r = ar)

cat("// Reference fits of tests/timefit/dosres_fit_e2e_test.cc, printed by\n")
cat("// tests/reference/dosres_fit.R (glm, MASS::polr, ordinal::clm and the\n")
cat("// natural-response likelihood written in R) on the data below.\n")
cat("#pragma once\n\n#include <string>\n#include <vector>\n\nnamespace dosres_fit_ref {\n\n")
dstring("kBeetle", lines_of("beetle", data.frame(dose = fmt(dose), n = n, r = r, raw = fmt(rawdose))))
ind <- data.frame(dose = rep(rep(dose, 2), c(r, n - r)), status = rep(c("d", "s"), c(sum(r), sum(n - r))))
dstring("kInsects", lines_of("insects", data.frame(dose = fmt(ind$dose), status = ind$status), "status"))
agg <- data.frame(dose = fmt(rep(dose, 2)), status = rep(c("d", "s"), each = 8), count = c(r, n - r))
dstring("kCounts", lines_of("counts", agg, "status"))
dstring("kOrdinal", lines_of("ord", data.frame(d = fmt(od), g = og, y = oy), "g"))
dstring("kAbbott", lines_of("abbott", abbott))
ains <- data.frame(dose = rep(rep(abbott$dose, 2), c(abbott$r, abbott$n - abbott$r)),
                   y = rep(c("a", "b"), c(sum(abbott$r), sum(abbott$n - abbott$r))))
dstring("kAbbottInsects", lines_of("ainsects", ains, "y"))
cat("struct Row {\n  const char* parameter;\n  double estimate, stdErr;\n};\n\n")
cat("struct Case {\n  const char* name;\n  const std::string* data;\n  const char* proc;        // PROC options\n")
cat("  const char* statements;  // the statements after PROC\n  std::vector<Row> rows;\n  double logLik;\n")
cat("  double seTol;  // relative tolerance of the standard errors\n};\n\n")
cat("inline const std::vector<Case> kCases = {\n")

emit <- function(name, data, proc, stmts, p, e, s, ll, seTol = 1e-8) {
  cat(sprintf("    {\"%s\", &%s, \"%s\", \"%s\",\n     {", name, data, proc, stmts))
  cat(paste(sprintf("{\"%s\", %s, %s}", p, fmt(e), fmt(s)), collapse = ",\n      "))
  cat(sprintf("},\n     %s, %s},\n", fmt(ll), formatC(seTol, format = "g")))
}

# The binomial log-likelihood of proportions with the link's F, and its
# observed information.
links <- list(probit = list(F = pnorm, f = dnorm, df = function(e) -e * dnorm(e)),
              logit = list(F = plogis, f = dlogis, df = function(e) dlogis(e) * (1 - 2 * plogis(e))),
              cloglog = list(F = function(e) -expm1(-exp(e)), f = function(e) exp(e - exp(e)),
                             df = function(e) exp(e - exp(e)) * (1 - exp(e))))
binomial_ref <- function(X, r, n, link) {
  L <- links[[link]]
  fit <- glm(cbind(r, n - r) ~ X - 1, family = binomial(link), control = glm.control(epsilon = 1e-15, maxit = 100))
  b <- coef(fit)
  # glm stops on the relative change of the deviance; single further
  # iterations take the estimates to the maximum to rounding.
  for (it in 1:10) fit <- suppressWarnings(glm(cbind(r, n - r) ~ X - 1, family = binomial(link), start = b,
                                               control = glm.control(epsilon = 1e-15, maxit = 1)))
  b <- coef(fit)
  eta <- drop(X %*% b)
  P <- L$F(eta)
  a <- r / P - (n - r) / (1 - P)
  d2 <- L$df(eta) * a - L$f(eta)^2 * (r / P^2 + (n - r) / (1 - P)^2)
  info <- -t(X) %*% (d2 * X)
  list(b = unname(b), se = sqrt(diag(solve(info))), ll = sum(r * log(P) + (n - r) * log1p(-P)))
}

names_of <- c(probit = "NORMAL", logit = "LOGISTIC", cloglog = "GOMPERTZ")
X <- cbind(1, dose)
for (link in names(links)) {
  ref <- binomial_ref(X, r, n, link)
  emit(paste0("beetle_", link), "kBeetle", "", sprintf("model r/n = dose / d=%s itprint;", names_of[[link]]),
       c("Intercept", "dose"), ref$b, ref$se, ref$ll)
  yb <- as.numeric(ind$status == "d")
  refb <- binomial_ref(cbind(1, ind$dose), yb, rep(1, length(yb)), link)
  emit(paste0("insects_", link), "kInsects", "", sprintf("class status; model status = dose / d=%s itprint;",
                                                            names_of[[link]]),
       c("Intercept", "dose"), refb$b, refb$se, refb$ll)
}
ref <- binomial_ref(cbind(1, log10(rawdose)), r, n, "probit")
emit("beetle_log10", "kBeetle", "log10", "model r/n = raw / itprint;", c("Intercept", "Log10(raw)"), ref$b, ref$se,
     ref$ll)
ref <- binomial_ref(X, r, n, "logit")
emit("counts_weighted", "kCounts", "", "class status; weight count; model status = dose / d=logistic itprint;",
     c("Intercept", "dose"), ref$b, ref$se, ref$ll)
emit("beetle_var", "kBeetle", "", "var dose n r;", c("Intercept", "dose"), binomial_ref(X, r, n, "probit")$b,
     binomial_ref(X, r, n, "probit")$se, binomial_ref(X, r, n, "probit")$ll)

# The ordinal response: P(y <= l) = F(b0 + alpha_l + b1 d + b2 [g = a]).
ordinal_data$yf <- factor(ordinal_data$y, levels = 1:4, ordered = TRUE)
ordinal_data$gf <- factor(ordinal_data$g, levels = c("b", "a"))
for (link in c("probit", "logistic", "cloglog")) {
  pf <- polr(yf ~ d + gf, data = ordinal_data, method = link, control = list(reltol = 1e-16, maxit = 10000))
  cf <- clm(yf ~ d + gf, data = ordinal_data, link = if (link == "logistic") "logit" else link,
            control = clm.control(gradTol = 1e-13, relTol = 1e-14, maxIter = 200))
  # clm's Newton iterations on analytic derivatives settle further than
  # polr's optim (they agree to about 3e-8): its estimates are printed.
  zeta <- cf$alpha
  est <- c(zeta[1], zeta[2] - zeta[1], zeta[3] - zeta[1], -cf$beta[["d"]], -cf$beta[["gfa"]], 0)
  message(sprintf("ordinal %s: polr and clm estimates differ by %g, log-likelihoods by %g", link,
                  max(abs(c(cf$alpha, cf$beta) - c(pf$zeta, coef(pf)))), logLik(pf)[1] - logLik(cf)[1]))
  # Covariance of (b0, alpha2, alpha3, b1, b2) from clm's (zeta1..3, beta):
  # b0 = zeta1, alpha_l = zeta_l - zeta1, b = -beta.
  V <- vcov(cf)
  J <- rbind(c(1, 0, 0, 0, 0), c(-1, 1, 0, 0, 0), c(-1, 0, 1, 0, 0), c(0, 0, 0, -1, 0), c(0, 0, 0, 0, -1))
  se <- sqrt(diag(J %*% V %*% t(J)))
  emit(paste0("ordinal_", link), "kOrdinal", "",
       sprintf("class g y; model y = d g / d=%s itprint;",
               c(probit = "NORMAL", logistic = "LOGISTIC", cloglog = "GOMPERTZ")[[link]]),
       c("Intercept", "Intercept2", "Intercept3", "d", "g", "g"), est, c(se, 0), logLik(cf)[1])
}

# Natural response (Abbott): P = C + (1 - C) Phi(b0 + b1 ln dose); the
# doses 0 form the control group, which enters the likelihood only when C
# is estimated.
dosed <- abbott$dose > 0
ab_nll <- function(par, C = NULL) {
  b <- par[1:2]
  cc <- if (is.null(C)) par[3] else C
  if (cc < 0 || cc >= 1) return(Inf)
  P <- cc + (1 - cc) * pnorm(b[1] + b[2] * log(abbott$dose[dosed]))
  ll <- sum(abbott$r[dosed] * log(P) + (abbott$n[dosed] - abbott$r[dosed]) * log1p(-P))
  if (is.null(C)) ll <- ll + sum(abbott$r[!dosed]) * log(cc) + sum(abbott$n[!dosed] - abbott$r[!dosed]) * log1p(-cc)
  -ll
}
# The observed information of the Abbott likelihood, written out:
# P = C + (1 - C) Phi(eta); with C estimated the control group adds
# r_c ln C + (n_c - r_c) ln(1 - C).
ab_info <- function(b, cc, estimateC) {
  x <- cbind(1, log(abbott$dose[dosed]))
  eta <- drop(x %*% b)
  rr <- abbott$r[dosed]
  nn <- abbott$n[dosed]
  P <- cc + (1 - cc) * pnorm(eta)
  lP <- rr / P - (nn - rr) / (1 - P)
  lPP <- -rr / P^2 - (nn - rr) / (1 - P)^2
  g <- cbind((1 - cc) * dnorm(eta) * x, 1 - pnorm(eta))
  H <- t(g) %*% (lPP * g)
  H[1:2, 1:2] <- H[1:2, 1:2] + t(x) %*% (lP * (-(1 - cc) * eta * dnorm(eta)) * x)
  H[1:2, 3] <- H[1:2, 3] + colSums(lP * (-dnorm(eta)) * x)
  H[3, 1:2] <- H[1:2, 3]
  rc <- sum(abbott$r[!dosed])
  nc <- sum(abbott$n[!dosed])
  H[3, 3] <- H[3, 3] - rc / cc^2 - (nc - rc) / (1 - cc)^2
  if (!estimateC) H <- H[1:2, 1:2]
  -H
}
newton_fit <- function(nll, start, estimateC, C = NULL) {
  o <- optim(start, nll, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  par <- o$par
  for (it in 1:8) {
    gr <- grad(nll, par, method.args = list(eps = 1e-4, d = 1e-4, r = 6))
    info <- ab_info(par[1:2], if (estimateC) par[3] else C, estimateC)
    par <- par - solve(info, gr)
  }
  info <- ab_info(par[1:2], if (estimateC) par[3] else C, estimateC)
  num <- hessian(nll, par, method.args = list(eps = 1e-4, d = 1e-3, r = 6))
  message(sprintf("Abbott: the written-out information and numDeriv's Hessian differ by %g",
                  max(abs(info / num - 1))))
  list(par = par, se = sqrt(diag(solve(info))), ll = -nll(par))
}
fx <- newton_fit(function(p) ab_nll(p, 0.15), c(-2, 1), FALSE, 0.15)
emit("abbott_fixed", "kAbbott", "c=0.15 log", "model r/n = dose / itprint;", c("Intercept", "Ln(dose)", "_C_"),
     c(fx$par, 0.15), c(fx$se, 0), fx$ll)
fo <- newton_fit(function(p) ab_nll(p), c(-2, 1, 0.1), TRUE)
emit("abbott_optc", "kAbbott", "optc log", "model r/n = dose / itprint;", c("Intercept", "Ln(dose)", "_C_"),
     fo$par, fo$se, fo$ll)
# The natural response of single binary responses (the Abbott insects):
# the doses 0 cannot take the log and are set aside (a class response has
# no control group), so C rests on the dosed insects alone.
ab_bin_nll <- function(par) {
  cc <- par[3]
  if (cc < 0 || cc >= 1) return(Inf)
  P <- cc + (1 - cc) * pnorm(par[1] + par[2] * log(abbott$dose[dosed]))
  -sum(abbott$r[dosed] * log(P) + (abbott$n[dosed] - abbott$r[dosed]) * log1p(-P))
}
abbott0 <- abbott
abbott$r[!dosed] <- 0
abbott$n[!dosed] <- 0
fb <- newton_fit(ab_bin_nll, c(-2, 1, 0.1), TRUE)
abbott <- abbott0
emit("abbott_insects_optc", "kAbbottInsects", "optc log", "class y; model y = dose / itprint;",
     c("Intercept", "Ln(dose)", "_C_"), fb$par, fb$se, fb$ll)
# An ordinal response with a natural response rate: the first level has
# P = C + (1 - C) F(eta), a later one (1 - C) times its share. Estimates by
# optim and Newton steps on numDeriv's derivatives in units of the standard
# errors; the Hessians from steps of 0.02 and 0.04 standard errors agree
# to about 1.5e-8, so its standard errors are compared at 1e-7.
ord_nll <- function(par) {
  cc <- par[6]
  if (cc < 0 || cc >= 1 || !(par[2] > 0) || !(par[3] > par[2])) return(Inf)
  eta <- par[1] + par[4] * ordinal_data$d + par[5] * (ordinal_data$g == "a")
  cum <- cbind(pnorm(eta), pnorm(eta + par[2]), pnorm(eta + par[3]), 1)
  P <- (1 - cc) * (cum[cbind(seq_along(eta), ordinal_data$y)] -
                     ifelse(ordinal_data$y > 1, cum[cbind(seq_along(eta), pmax(ordinal_data$y - 1, 1))], 0))
  P <- P + ifelse(ordinal_data$y == 1, cc, 0)
  -sum(log(P))
}
scaled_newton <- function(nll, start) {
  o <- optim(start, nll, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
  par <- o$par
  D <- sqrt(diag(solve(hessian(nll, par, method.args = list(eps = 1e-4, d = 1e-2, r = 4)))))
  for (it in 1:6) {
    fu <- function(u) nll(par + D * u)
    gu <- grad(fu, rep(0, length(par)), method.args = list(eps = 0.001, r = 6))
    Hu <- hessian(fu, rep(0, length(par)), method.args = list(eps = 0.02, r = 4))
    par <- par - D * solve(Hu, gu)
  }
  fu <- function(u) nll(par + D * u)
  Hu <- hessian(fu, rep(0, length(par)), method.args = list(eps = 0.02, r = 4))
  H2 <- hessian(fu, rep(0, length(par)), method.args = list(eps = 0.04, r = 4))
  se <- D * sqrt(diag(solve(Hu)))
  message(sprintf("ordinal OPTC: standard errors of two difference steps differ by %g",
                  max(abs(se / (D * sqrt(diag(solve(H2)))) - 1))))
  list(par = par, se = se, ll = -nll(par))
}
fo2 <- scaled_newton(ord_nll, c(0.8, 0.8, 1.6, -0.75, -0.2, 0.05))
emit("ordinal_optc", "kOrdinal", "optc", "class g y; model y = d g / itprint;",
     c("Intercept", "Intercept2", "Intercept3", "d", "g", "g", "_C_"),
     c(fo2$par[1:5], 0, fo2$par[6]), c(fo2$se[1:5], 0, fo2$se[6]), fo2$ll, 1e-7)
cat("};\n\n}  // namespace dosres_fit_ref\n")
