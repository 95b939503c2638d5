# Reference values of the FAMLIN analyses after the fit (CONTRAST, ESTIMATE,
# LSMEANS, observation statistics) checked by
# tests/famlin/famlin_analysis_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_con.R > tests/famlin/famlin_con_ref.h
# Data: the shared FAMLIN data of tests/reference/famlin_proc.R. Both
# models use canonical links, so the procedure's observed information
# equals glm's expected information.
suppressMessages({library(multcomp); library(emmeans)})
x1 <- c(0.5, 1.2, -0.3, 2.1, 1.7, -1.1, 0.0, 0.9, 1.4, -0.6, 2.5, 0.3,
        -0.8, 1.1, 0.7, 1.9, -0.2, 0.4, 1.6, -1.4, 0.8, 2.2, -0.5, 1.0)
x2 <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4)
g  <- factor(rep(c(1, 2, 3), 8))
y  <- c(2, 5, 1, 9, 7, 0, 3, 4, 8, 1, 14, 3, 1, 6, 4, 11, 2, 3, 9, 0, 5, 12, 2, 4)
n  <- c(10, 12, 8, 15, 11, 9, 10, 12, 14, 7, 16, 9, 10, 13, 8, 15, 9, 10, 12, 8, 11, 14, 9, 10)
t  <- c(2, 3, 1, 4, 3, 1, 2, 2, 4, 1, 5, 2, 1, 3, 2, 4, 2, 2, 4, 1, 3, 5, 1, 2)
lt <- log(t)
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
row <- function(name, v) cat(sprintf("constexpr double %s[] = {%s};\n", name, num(v)))

cat("// Printed by tests/reference/famlin_con.R; do not edit.\n#pragma once\n\nnamespace famlin_con_ref {\n\n")

# Poisson rate model: y = x1 g, offset log t.
pois <- glm(y ~ x1 + g + offset(lt), family = poisson, control = ctl)
b <- coef(pois); V <- vcov(pois)
# Parameters in R's order: (Intercept), x1, g2, g3 (g1 is the reference);
# the procedure's: Intercept, x1, g1, g2, g3 (g3 aliased). L rows below are
# written in R's coding of the same functions.
wald1 <- function(L) { e <- sum(L * b); s <- sqrt(drop(t(L) %*% V %*% L)); c(e, s, (e / s)^2, pchisq((e / s)^2, 1, lower.tail = FALSE)) }
# ESTIMATE 'g1-g3' g 1 0 -1 / exp  ->  -g3 in R's coding.
e1 <- wald1(c(0, 0, 0, -1))
# ESTIMATE 'rate' intercept 1 x1 1 g 0 1 0 / exp -> (Intercept) + x1 + g2.
e2 <- wald1(c(1, 1, 1, 0))
gl <- glht(pois, linfct = rbind(c(1, 1, 1, 0)))
stopifnot(abs(coef(gl) - e2[1]) < 1e-12)
z <- qnorm(0.975)
row("kEstG13", c(e1, e1[1] - z * e1[2], e1[1] + z * e1[2]))
row("kEstRate", c(e2, e2[1] - z * e2[2], e2[1] + z * e2[2]))
# CONTRAST 'g' g 1 -1 0, g 1 0 -1: likelihood ratio and Wald, 2 df.
red <- glm(y ~ x1 + offset(lt), family = poisson, control = ctl)
lr <- deviance(red) - deviance(pois)
Lg <- rbind(c(0, 0, -1, 0), c(0, 0, 0, -1))
wg <- drop(t(Lg %*% b) %*% solve(Lg %*% V %*% t(Lg)) %*% (Lg %*% b))
# CONTRAST 'g12' g 1 -1 0 (levels 1 and 2 merged under the constraint).
g12 <- factor(ifelse(g == 3, "b", "a"))
lr12 <- deviance(glm(y ~ x1 + g12 + offset(lt), family = poisson, control = ctl)) - deviance(pois)
row("kConG", c(lr, pchisq(lr, 2, lower.tail = FALSE), wg, pchisq(wg, 2, lower.tail = FALSE)))
row("kConG12", c(lr12, pchisq(lr12, 1, lower.tail = FALSE)))
# The same 'g' contrast with DSCALE: the dispersion from the deviance, the
# chi-square scaled by it and the F statistic on (2, residual df).
disp <- deviance(pois) / df.residual(pois)
Fv <- lr / (2 * disp)
row("kConGScaled", c(lr / disp, pchisq(lr / disp, 2, lower.tail = FALSE), Fv,
                     pf(Fv, 2, df.residual(pois), lower.tail = FALSE), df.residual(pois)))
# LSMEANS g / diff cl: the linear predictor at the mean of x1, offset 0.
em <- emmeans(pois, ~ g, offset = 0)
s <- summary(em, infer = TRUE, level = 0.95)
row("kLsmEst", s$emmean); row("kLsmSe", s$SE); row("kLsmLower", s$asymp.LCL); row("kLsmUpper", s$asymp.UCL)
pw <- summary(pairs(em, adjust = "none"))
row("kDiffEst", pw$estimate); row("kDiffSe", pw$SE)
row("kDiffChi", (pw$estimate / pw$SE)^2)
# Observation statistics of the Poisson model.
pr <- predict(pois, type = "link", se.fit = TRUE)
row("kPoisXbeta", pr$fit); row("kPoisStd", pr$se.fit)
row("kPoisPred", fitted(pois))
row("kPoisLower", exp(pr$fit - z * pr$se.fit)); row("kPoisUpper", exp(pr$fit + z * pr$se.fit))
row("kPoisResraw", residuals(pois, "response")); row("kPoisReschi", residuals(pois, "pearson"))
row("kPoisResdev", residuals(pois, "deviance"))
row("kPoisStresdev", rstandard(pois, type = "deviance")); row("kPoisStreschi", rstandard(pois, type = "pearson"))
row("kPoisReslik", rstudent(pois))
row("kPoisHesswgt", fitted(pois))
row("kPoisLeverage", hatvalues(pois))

# Logistic model with events/trials: y/n = x1 x2.
bin <- glm(cbind(y, n - y) ~ x1 + x2, family = binomial, control = ctl)
lrx2 <- deviance(glm(cbind(y, n - y) ~ x1, family = binomial, control = ctl)) - deviance(bin)
row("kBinConX2", c(lrx2, pchisq(lrx2, 1, lower.tail = FALSE)))
pr <- predict(bin, type = "link", se.fit = TRUE)
row("kBinXbeta", pr$fit); row("kBinStd", pr$se.fit); row("kBinPred", fitted(bin))
row("kBinLower", plogis(pr$fit - z * pr$se.fit)); row("kBinUpper", plogis(pr$fit + z * pr$se.fit))
row("kBinResraw", n * residuals(bin, "response")); row("kBinReschi", residuals(bin, "pearson"))
row("kBinResdev", residuals(bin, "deviance"))
row("kBinStresdev", rstandard(bin, type = "deviance")); row("kBinStreschi", rstandard(bin, type = "pearson"))
row("kBinReslik", rstudent(bin))
row("kBinHesswgt", n * fitted(bin) * (1 - fitted(bin)))
# Normal model z = x1 g with the ML scale: the constrained fit estimates its
# own scale, so the likelihood-ratio statistic of 'g' is n log(RSS0 / RSS).
zz <- c(1.8, 3.1, 1.2, 5.6, 4.4, 0.7, 1.9, 2.6, 4.9, 1.1, 8.3, 2.0,
        0.9, 3.7, 2.4, 6.5, 1.5, 2.2, 5.1, 0.6, 3.0, 7.4, 1.3, 2.8)
nf <- lm(zz ~ x1 + g); nr <- lm(zz ~ x1)
lrn <- length(zz) * log(deviance(nr) / deviance(nf))
row("kConNormalG", c(lrn, pchisq(lrn, 2, lower.tail = FALSE)))
# LSMEANS g / cov corr: the covariance matrix of the LS-means.
row("kLsmCov", as.vector(vcov(em)))
# LSMEANS g with FREQ f: the model of the records replicated f times, whose
# LS-means take x1 at its mean over the replicated records.
f <- c(1, 1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 3, 1, 1, 1, 2, 1)
rep_i <- rep(seq_along(y), f)
dr <- data.frame(y = y[rep_i], x1 = x1[rep_i], g = g[rep_i], lt = lt[rep_i])
poisf <- glm(y ~ x1 + g + offset(lt), family = poisson, data = dr, control = ctl)
sf <- summary(emmeans(poisf, ~ g, offset = 0))
stopifnot(abs(attr(ref_grid(poisf), "grid")$x1[1] - weighted.mean(x1, f)) < 1e-12)
row("kLsmFreqEst", sf$emmean); row("kLsmFreqSe", sf$SE)

# Gamma model with the log link: the residuals depend on the estimates
# alone (the standard errors differ: the procedure's scale is the ML shape).
z <- c(1.8, 3.1, 1.2, 5.6, 4.4, 0.7, 1.9, 2.6, 4.9, 1.1, 8.3, 2.0,
       0.9, 3.7, 2.4, 6.5, 1.5, 2.2, 5.1, 0.6, 3.0, 7.4, 1.3, 2.8)
gam <- glm(z ~ x1 + x2, family = Gamma(link = "log"), control = ctl)
row("kGamPred", fitted(gam)); row("kGamResraw", residuals(gam, "response"))
row("kGamReschi", residuals(gam, "pearson")); row("kGamResdev", residuals(gam, "deviance"))
cat("\n}  // namespace famlin_con_ref\n")
