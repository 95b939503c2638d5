# Reference values of the REMLA test of SP(LIN) and SP(LINL) G blocks whose
# slope's optimum is 0 (tests/remla/rmlbound_e2e_test.cc).
#
# Data: 8 subjects measured at times 1-4, three treatments and a covariate
# x (the data of tools/units/remla_fitopts.qor). With a G block of
# SP(LIN)(t) or SP(LINL)(t) (correlation max(1 - rho d, 0), max(1 - rho ln d,
# 0)) the slope's optimum is on its bound 0, where every time correlates
# fully: G = sigma2 J, the random intercept model. Its REML fit by lme4's
# lmer; the written-out restricted likelihood of each structure, minimised by
# nlminb with rho >= 0 from several starts, reaches the same point with
# rho = 0 (checked below).
#
# Writes tests/remla/data/remla_linslope_ref.inc. Run from the repository
# root:  Rscript tests/reference/remla_linslope.R
suppressPackageStartupMessages(library(lme4))
source("tests/reference/remla_lik.R")

rows <- "1 b 1 0.80 4.596
1 b 2 1.96 5.132
1 b 3 3.05 6.404
1 b 4 4.20 6.812
2 c 1 0.97 4.434
2 c 2 1.66 4.862
2 c 3 2.89 5.462
2 c 4 3.97 6.290
3 a 1 1.27 3.015
3 a 2 2.38 3.268
3 a 3 3.17 4.616
3 a 4 4.16 4.962
4 b 1 0.85 3.597
4 b 2 1.83 4.467
4 b 3 2.76 5.698
4 b 4 4.30 5.544
5 c 1 0.85 4.181
5 c 2 1.92 5.267
5 c 3 2.98 5.770
5 c 4 3.93 6.105
6 a 1 0.68 2.958
6 a 2 1.98 3.297
6 a 3 2.90 3.655
6 a 4 4.37 5.489
7 b 1 1.25 5.304
7 b 2 2.26 5.166
7 b 3 3.07 6.410
7 b 4 3.97 6.676
8 c 1 0.74 4.258
8 c 2 1.87 5.663
8 c 3 3.25 5.808
8 c 4 3.92 6.419"
d <- read.table(text = rows, col.names = c("s", "trt", "t", "x", "y"))
d$trt <- factor(d$trt)

m <- lmer(y ~ trt + x + (1 | s), data = d, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-2, rhoend = 1e-12)))
vc <- as.data.frame(VarCorr(m))
ref <- c(REMLcrit(m), vc$vcov[1], vc$vcov[2])

X <- model.matrix(~ trt + x, d)
for (kind in c("lin", "linl")) {
  corr <- function(rho, dd) {
    r <- if (kind == "lin") 1 - rho * dd else 1 - rho * log(dd)
    ifelse(dd == 0, 1, pmax(r, 0))
  }
  vfun <- function(th, i) {
    dd <- abs(outer(d$t[i], d$t[i], "-"))
    th[1] * corr(th[2], dd) + th[3] * diag(length(i))
  }
  best <- Inf
  for (rho in c(0, 0.01, 0.1, 0.3))
    for (v in c(0.02, 0.1)) {
      o <- nlminb(c(v, rho, 0.1), function(th) m2ll(th, d$y, X, d$s, vfun, TRUE),
                  lower = c(0, 0, 1e-8), control = list(rel.tol = 1e-14, eval.max = 5000, iter.max = 2000))
      if (o$objective < best) { best <- o$objective; par <- o$par }
    }
  stopifnot(abs(best - ref[1]) < 1e-7, par[2] < 1e-6)
}

fmt <- function(v) paste(sprintf("%.12g", v), collapse = ", ")
cat("// Written by tests/reference/remla_linslope.R: lmer's REML fit of the random\n",
    "// intercept: -2 res log likelihood, Var(s), residual variance.\n",
    "const double kLinSlopeZero[] = {", fmt(ref), "};\n",
    file = "tests/remla/data/remla_linslope_ref.inc", sep = "")
