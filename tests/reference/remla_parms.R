# Reference values of the PARMS tests (tests/remla/rmlparms_e2e_test.cc):
# the -2 (restricted) log likelihood of a random-intercept model at fixed
# covariance parameters, profiled over the residual variance (the grid of
# a profiled fit) and not profiled (NOPROFILE), with the residual variance
# the profiled evaluation leaves; fits with a parameter held or bounded.
#
# The likelihood is written out directly (V of every subject from the
# parameters) and checked against lme4's deviance function at the same
# point (profiled over the residual variance) and against nlme's lme.
#
# Writes tests/remla/data/remla_parms_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_parms.R
suppressPackageStartupMessages({ library(nlme); library(lme4); library(numDeriv) })

o <- as.data.frame(Orthodont)
o$s <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
o <- o[o$s <= 10, ]
o <- o[order(o$s, o$age), ]
y <- o$distance; X <- cbind(1, o$age); subj <- o$s; n <- length(y); p <- 2

# Pieces of the likelihood at V = sb J + se I per subject.
pieces <- function(sb, se) {
  xvx <- matrix(0, p, p); xvy <- rep(0, p); yvy <- 0; ld <- 0
  for (g in unique(subj)) {
    i <- which(subj == g)
    V <- sb * matrix(1, length(i), length(i)) + diag(se, length(i))
    R <- chol(V)
    ld <- ld + 2 * sum(log(diag(R)))
    Xi <- backsolve(R, X[i, , drop = FALSE], transpose = TRUE)
    yi <- backsolve(R, y[i], transpose = TRUE)
    xvx <- xvx + crossprod(Xi); xvy <- xvy + crossprod(Xi, yi); yvy <- yvy + sum(yi^2)
  }
  b <- solve(xvx, xvy)
  list(ld = ld, q = yvy - sum(xvy * b), ldx = as.numeric(determinant(xvx)$modulus))
}
m2 <- function(sb, se, reml) {
  k <- pieces(sb, se)
  if (reml) k$ld + k$q + k$ldx + (n - p) * log(2 * pi) else k$ld + k$q + n * log(2 * pi)
}
# Profiled over the residual variance at the ratio r = sb / se.
profiled <- function(r, reml) {
  k <- pieces(r, 1)
  s2 <- k$q / (if (reml) n - p else n)
  list(m2 = m2(r * s2, s2, reml), s2 = s2)
}

# lme4's deviance function takes theta = sqrt(ratio) and profiles sigma.
dev <- list(reml = lmer(distance ~ age + (1 | s), data = o, REML = TRUE, devFunOnly = TRUE),
            ml = lmer(distance ~ age + (1 | s), data = o, REML = FALSE, devFunOnly = TRUE))

gridCase <- function(name, options, parms, reml, profile, sb, se) {
  rows <- list()
  for (a in sb) for (b in se) {
    if (profile) {
      pr <- profiled(a / b, reml)
      chk <- (if (reml) dev$reml else dev$ml)(sqrt(a / b))
      stopifnot(abs(pr$m2 - chk) < 1e-7 * abs(chk))
      rows[[length(rows) + 1]] <- c(a, b, pr$s2, pr$m2)
    } else {
      rows[[length(rows) + 1]] <- c(a, b, b, m2(a, b, reml))
    }
  }
  list(name = name, options = options, statements = parms, rows = rows)
}

# nlme at its own REML optimum agrees with the direct likelihood there.
m <- lme(distance ~ age, random = ~ 1 | s, data = o)
vc <- as.numeric(VarCorr(m)[, 1])
stopifnot(abs(m2(vc[1], vc[2], TRUE) + 2 * as.numeric(logLik(m))) < 1e-6)

grids <- list(
  gridCase("grid_reml", "", "parms (2 4) (1 2 3);", TRUE, TRUE, c(2, 4), c(1, 2, 3)),
  gridCase("grid_ml", " method=ml", "parms (2 4) (1 2 3);", FALSE, TRUE, c(2, 4), c(1, 2, 3)),
  gridCase("grid_noprofile", "", "parms (2 4) (1 2 3) / noprofile;", TRUE, FALSE, c(2, 4), c(1, 2, 3)),
  gridCase("grid_point", "", "parms (3) (2);", TRUE, TRUE, 3, 2))

# Fits from a start: NOITER keeps the best point (its ratio, with the
# residual variance the profiled evaluation gives); HOLD=1 keeps the first
# parameter and fits the residual variance; UPPERB= binds the first.
fits <- list()
pr <- profiled(1.5, TRUE)
fits[[1]] <- list(name = "noiter", statements = "parms (3) (2) / noiter;", est = c(1.5 * pr$s2, pr$s2), m2 = pr$m2)
one <- function(sb) { r <- optimize(function(se) m2(sb, se, TRUE), c(0.01, 50), tol = 1e-12)
  list(est = c(sb, r$minimum), m2 = r$objective) }
h <- one(3)
fits[[2]] <- list(name = "hold", statements = "parms (3) (2) / hold=1;", est = h$est, m2 = h$m2)
stopifnot(vc[1] > 2)
u <- one(2)
fits[[3]] <- list(name = "upperb", statements = "parms / upperb=2;", est = u$est, m2 = u$m2)
# OLS: the fit starts from the default values instead of MIVQUE0 and
# reaches the REML estimates.
f2 <- function(t) m2(t[1], t[2], TRUE)
th <- nlminb(vc, f2, control = list(rel.tol = 1e-15))$par
for (k in 1:6) th <- th - solve(hessian(f2, th), grad(f2, th))
fits[[5]] <- list(name = "ols", statements = "parms / ols;", est = th, m2 = f2(th))
fits[[4]] <- list(name = "lowerb_upperb", statements = "parms (3) (2) / lowerb=3 upperb=3;", est = h$est, m2 = h$m2)

# LOGDETH: ln det of the Hessian of the -2 res log likelihood (not
# profiled) in the parameters of the fit, the ratio sb / se and se, by
# numerical differentiation.
logdeth <- list()
for (a in c(2, 4)) for (b in c(1, 3)) {
  H <- hessian(function(t) m2(t[1] * t[2], t[2], TRUE), c(a / b, b))
  logdeth[[length(logdeth) + 1]] <- c(a, b, as.numeric(determinant(H)$modulus))
}

num <- function(x) sprintf("%.17g", x)
out <- c("// Generated by tests/reference/remla_parms.R; do not edit.",
         "// The data (s age y), then the grid cases (CovP1, CovP2, Variance, -2 log likelihood",
         "// per point) and the fits (estimates, -2 res log likelihood).",
         "const char kParmsRows[] =",
         paste0("    \"", paste(sprintf("%d %d %.1f", o$s, o$age, o$distance), collapse = "\\n"), "\\n\";"),
         "const GridCase kGridCases[] = {")
for (g in grids)
  out <- c(out, sprintf("    {\"%s\", \"%s\", \"%s\",\n     {%s}},", g$name, g$options, g$statements,
                        paste(sapply(g$rows, function(r) sprintf("{%s}", paste(sapply(r, num), collapse = ", "))),
                              collapse = ",\n      ")))
out <- c(out, "};", "const FitCase kFitCases[] = {")
for (f in fits)
  out <- c(out, sprintf("    {\"%s\", \"%s\", {%s}, %s},", f$name, f$statements, paste(sapply(f$est, num), collapse = ", "),
                        num(f$m2)))
out <- c(out, "};", "// parms (2 4) (1 3) / logdeth: CovP1, CovP2, LogDetH.", "const std::vector<double> kLogDetH[] = {",
         paste0("    {", sapply(logdeth, function(r) paste(sapply(r, num), collapse = ", ")), "},"), "};")
writeLines(out, "tests/remla/data/remla_parms_ref.inc")
