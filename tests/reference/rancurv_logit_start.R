# Reference for the default quasi-Newton fit of a logistic random intercept
# (RANCURV test DefaultFitOfALogisticInterceptReachesTheOptimum):
#   Rscript tests/reference/rancurv_logit_start.R
# Writes tests/rancurv/data/logit_start.csv (250 subjects with 8 binary
# records each, logit p = -0.5 + 0.8 x + u, u ~ N(0, 1)) and
# tests/rancurv/data/rancurv_logit_start_ref.csv (case,quantity,value): the
# glmer fit at 5 adaptive quadrature points with tight tolerances, -2 log
# likelihood, the two coefficients and the intercepts' variance.
suppressMessages(library(lme4))
out <- "tests/rancurv/data"
set.seed(8)
ns <- 250; m <- 8
d <- data.frame(subj = rep(1:ns, each = m), x = round(rnorm(ns * m), 4))
u <- rnorm(ns)
d$y <- rbinom(ns * m, 1, plogis(-0.5 + 0.8 * d$x + u[d$subj]))
write.csv(d, file.path(out, "logit_start.csv"), row.names = FALSE)
ctl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-12,
                    optCtrl = list(rhobeg = 0.02, rhoend = 1e-12, maxfun = 1e5))
f <- glmer(y ~ x + (1 | subj), family = binomial, data = d, nAGQ = 5, control = ctl)
# The same optimum from another optimizer (the likelihood is flat: 1e-8 in
# -2 log likelihood is 1e-5 in the coefficients).
g <- glmer(y ~ x + (1 | subj), family = binomial, data = d, nAGQ = 5,
           control = glmerControl(optimizer = "Nelder_Mead", tolPwrss = 1e-12,
                                  optCtrl = list(FtolAbs = 1e-14, FtolRel = 1e-15, XtolRel = 1e-12, maxfun = 1e5)))
stopifnot(abs(logLik(f) - logLik(g)) < 1e-8, max(abs(fixef(f) - fixef(g))) < 1e-5)
v <- c(m2ll = -2 * as.numeric(logLik(f)), b0 = unname(fixef(f)[1]), b1 = unname(fixef(f)[2]),
       s2u = VarCorr(f)$subj[1])
write.csv(data.frame(case = "logit_start", quantity = names(v), value = sprintf("%.17g", v)),
          file.path(out, "rancurv_logit_start_ref.csv"), row.names = FALSE, quote = FALSE)
