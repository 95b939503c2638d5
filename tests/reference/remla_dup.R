# Reference of the REMLA test of effects named twice in one list
# (tests/remla/rmlfit_e2e_test.cc, RepeatedEffectsCountOnce): the orthodontic
# data of remla_fit.R, y ~ age * sex with a random intercept of each subject,
# fitted once by lmer (REML) and by lmerTest for the Type 3 F values
# (containment df do not change F). Prints the numbers the test holds.
# Run from the repository root: Rscript tests/reference/remla_dup.R
suppressPackageStartupMessages({ library(lme4); library(lmerTest) })
rows <- regmatches(readLines("tests/remla/data/remla_fit_ref.inc"),
                   regexpr("^    \"[0-9]+ [MF] [0-9]+ [0-9]+ [0-9.]+\\\\n\"", readLines("tests/remla/data/remla_fit_ref.inc")))
o <- read.table(text = gsub("^    \"|\\\\n\"$", "", rows), col.names = c("s", "sex", "age", "t", "y"))
o$s <- factor(o$s)
# Treatment coding: the 0/1 columns of the less-than-full-rank coding span
# the same space with the same determinant of X'V^-1 X as REMLA's.
m <- lmer(y ~ age * sex + (1 | s), data = o, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
vc <- as.data.frame(VarCorr(m))
cat(sprintf("-2 res log likelihood %.15g\n", -2 * as.numeric(logLik(m)) ))
cat(sprintf("intercept variance %.15g, residual %.15g\n", vc$vcov[1], vc$vcov[2]))
a <- anova(m, type = 3)
cat(sprintf("F %s %.15g\n", rownames(a), a[["F value"]]), sep = "")
