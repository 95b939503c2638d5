# Reference numbers for RANCURV's implicit parameters (a name the program
# reads that PARMS does not list, start value 1): the Orange trees' normal
# random intercept circ = b1 + b2*age + u + e, u ~ N(0, s2u) by tree,
# e ~ N(0, s2e), fitted by maximum likelihood with nlme::lme and
# lme4::lmer (REML = FALSE), and the negative log likelihood at the start
# b1 = 20, b2 = 0.1, s2u = 300, s2e = 1 written out from the marginal
# normal density (per tree V = s2e I + s2u J).
# Run from the repository root: Rscript tests/reference/rancurv_implicit.R
# Writes tests/rancurv/data/rancurv_implicit_ref.csv.
suppressPackageStartupMessages({ library(nlme); library(lme4) })
o <- read.csv("tests/rancurv/data/orange.csv")
names(o) <- c("tree", "age", "circ")
rows <- list()
add <- function(what, v) rows[[length(rows) + 1]] <<- data.frame(case = "implicit", quantity = what, value = sprintf("%.15g", v))

nll <- function(b1, b2, s2u, s2e) {
  tot <- 0
  for (t in split(o, o$tree)) {
    n <- nrow(t)
    V <- diag(s2e, n) + matrix(s2u, n, n)
    r <- t$circ - b1 - b2 * t$age
    tot <- tot + 0.5 * (n * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)))
  }
  tot
}
add("nll_start", nll(20, 0.1, 300, 1))

ctl <- lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14)
m <- lme(circ ~ age, random = ~ 1 | tree, data = o, method = "ML", control = ctl)
est <- c(fixef(m), as.numeric(getVarCov(m)), m$sigma^2)
m4 <- lmer(circ ~ age + (1 | tree), data = o, REML = FALSE,
           control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
est4 <- c(fixef(m4), as.data.frame(VarCorr(m4))$vcov)
stopifnot(max(abs(est - est4) / pmax(1, abs(est))) < 1e-6)
for (i in 1:4) add(paste0("est", i), est[i])
add("m2ll", -2 * as.numeric(logLik(m)))
stopifnot(abs(-2 * as.numeric(logLik(m)) - 2 * nll(est[1], est[2], est[3], est[4])) < 1e-8)
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_implicit_ref.csv", row.names = FALSE, quote = FALSE)
