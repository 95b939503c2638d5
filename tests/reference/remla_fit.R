# Reference values of the REMLA fit tests (tests/remla/rmlfit_e2e_test.cc):
# REML and ML estimates of the covariance parameters and the -2 (restricted)
# log likelihood, from a direct computation in base R (V of every subject
# built from the parameters, the likelihood minimised by nlminb and
# polished by Newton steps on numerical derivatives), each checked against
# nlme (lme, gls) or lme4 (lmer) on the same data. Also the MIVQUE0 closed
# form of a balanced one-way random model.
#
# Writes tests/remla/data/remla_fit_ref.inc (the data as text, the
# cases and their values). Run from the repository root:
#   Rscript tests/reference/remla_fit.R
suppressPackageStartupMessages({ library(nlme); library(lme4); library(numDeriv) })

o <- as.data.frame(Orthodont)
o$s <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
o$sex <- ifelse(o$Sex == "Male", "M", "F")
o <- o[order(o$s, o$age), ]
rows <- function(d) paste0("    \"", apply(d, 1, function(r) paste(trimws(r), collapse = " ")), "\\n\"")
orthRows <- rows(data.frame(o$s, o$sex, o$age, o$age, o$distance))
sl <- as.data.frame(sleepstudy)
sl$s <- as.integer(factor(as.character(sl$Subject)))
sleepRows <- rows(data.frame(sl$s, sl$Days, sprintf("%.4f", sl$Reaction)))

source("tests/reference/remla_lik.R")

fit <- function(start, lower, upper, ...) {
  f <- function(t) m2ll(t, ...)
  r <- nlminb(start, f, lower = lower, upper = upper,
              control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 5000, iter.max = 2000))
  th <- r$par
  # Newton polish on numerical derivatives over the parameters not at a bound.
  free <- th > lower + 1e-6 & th < upper - 1e-6
  th[!free] <- pmax(lower[!free], pmin(upper[!free], round(th[!free], 6)))
  ff <- function(u) { v <- th; v[free] <- u; f(v) }
  for (k in 1:6) {
    g <- grad(ff, th[free]); H <- hessian(ff, th[free])
    step <- tryCatch(solve(H, g), error = function(e) NULL)
    if (is.null(step)) stop("singular Hessian at the optimum")
    th[free] <- th[free] - step
  }
  list(theta = th, m2 = f(th))
}

cases <- list()
add <- function(name, statements, data, r, check) {
  cat(sprintf("%-22s m2ll %.10f  package %.10f\n", name, r$m2, check), file = stderr())
  stopifnot(abs(r$m2 - check) < 1e-4 * abs(check))
  cases[[length(cases) + 1]] <<- list(name = name, statements = statements, data = data, theta = r$theta, m2 = r$m2)
}

y <- o$distance; X <- cbind(1, o$age); subj <- o$s
t4 <- function(i) match(o$age[i], c(8, 10, 12, 14))
ri <- function(th, i) th[1] * matrix(1, length(i), length(i)) + diag(th[2], length(i))
for (ml in c(FALSE, TRUE)) {
  meth <- if (ml) " method=ml" else ""
  r <- fit(c(1, 1), c(0, 1e-8), c(Inf, Inf), y = y, X = X, subj = subj, vfun = ri, reml = !ml)
  m <- lme(distance ~ age, random = ~ 1 | Subject, data = o, method = if (ml) "ML" else "REML")
  add(paste0("orth_ri", if (ml) "_ml" else ""), paste0(meth, "|class s; model y = age; random intercept / subject=s;"),
      "orth", r, -2 * as.numeric(logLik(m)))
}

# NOPROFILE: the residual variance is an ordinary parameter (the procedure
# adds a REPEATED statement of its own); the same estimates.
r <- fit(c(1, 1), c(0, 1e-8), c(Inf, Inf), y = y, X = X, subj = subj, vfun = ri, reml = TRUE)
add("orth_ri_noprofile", " noprofile|class s; model y = age; random intercept / subject=s;", "orth", r,
    -2 * as.numeric(logLik(lme(distance ~ age, random = ~ 1 | Subject, data = o))))

# Random intercept and slope with an unstructured G (sleepstudy).
ys <- sl$Reaction; Xs <- cbind(1, sl$Days); ss <- sl$s
rs <- function(th, i) {
  Z <- cbind(1, sl$Days[i]); G <- matrix(c(th[1], th[2], th[2], th[3]), 2)
  Z %*% G %*% t(Z) + diag(th[4], length(i))
}
for (ml in c(FALSE, TRUE)) {
  meth <- if (ml) " method=ml" else ""
  m <- lmer(Reaction ~ Days + (Days | Subject), data = sl, REML = !ml)
  vc <- as.data.frame(VarCorr(m))
  st <- c(vc$vcov[1], vc$vcov[3], vc$vcov[2], vc$vcov[4])
  r <- fit(st, c(0, -Inf, 0, 1e-8), rep(Inf, 4), y = ys, X = Xs, subj = ss, vfun = rs, reml = !ml)
  add(paste0("sleep_un", if (ml) "_ml" else ""),
      paste0(meth, "|class s; model y = days; random intercept days / subject=s type=un;"), "sleep", r,
      -2 * as.numeric(logLik(m)))
}

# Repeated measures on the Orthodont data (R block per child, t = age as a class).
struct <- list(
  cs = list(v = function(th, i) th[1] * matrix(1, length(i), length(i)) + diag(th[2], length(i)),
            start = c(1, 2), lower = c(-Inf, 1e-8), upper = c(Inf, Inf),
            nlme = function(ml) gls(distance ~ age, correlation = corCompSymm(form = ~ 1 | Subject), data = o,
                                    method = if (ml) "ML" else "REML")),
  "ar(1)" = list(v = function(th, i) th[2] * th[1]^abs(outer(t4(i), t4(i), "-")),
                 start = c(0.5, 5), lower = c(-0.999, 1e-8), upper = c(0.999, Inf),
                 nlme = function(ml) gls(distance ~ age, correlation = corAR1(form = ~ 1 | Subject), data = o,
                                         method = if (ml) "ML" else "REML")),
  toep = list(v = function(th, i) { a <- t4(i); matrix(c(th[4], th[1:3])[abs(outer(a, a, "-")) + 1], length(a)) },
              start = c(3, 3, 3, 5), lower = c(-Inf, -Inf, -Inf, 1e-8), upper = rep(Inf, 4),
              nlme = NULL),
  un = list(v = function(th, i) { M <- matrix(0, 4, 4); M[upper.tri(M, TRUE)] <- th; M <- M + t(M) - diag(diag(M))
                                  M[t4(i), t4(i)] },
            start = c(5, 3, 5, 3, 3, 5, 3, 3, 3, 5), lower = rep(-Inf, 10), upper = rep(Inf, 10),
            nlme = function(ml) gls(distance ~ age, correlation = corSymm(form = ~ 1 | Subject),
                                    weights = varIdent(form = ~ 1 | age), data = o, method = if (ml) "ML" else "REML")),
  "arh(1)" = list(v = function(th, i) { a <- t4(i); sd <- sqrt(th[a]); outer(sd, sd) * th[5]^abs(outer(a, a, "-")) },
                  start = c(5, 5, 5, 5, 0.5), lower = c(rep(1e-8, 4), -0.999), upper = c(rep(Inf, 4), 0.999),
                  nlme = function(ml) gls(distance ~ age, correlation = corAR1(form = ~ 1 | Subject),
                                          weights = varIdent(form = ~ 1 | age), data = o, method = if (ml) "ML" else "REML")),
  csh = list(v = function(th, i) { a <- t4(i); sd <- sqrt(th[a]); C <- matrix(th[5], length(a), length(a)); diag(C) <- 1
                                   outer(sd, sd) * C },
             start = c(5, 5, 5, 5, 0.5), lower = c(rep(1e-8, 4), -0.999), upper = c(rep(Inf, 4), 0.999),
             nlme = function(ml) gls(distance ~ age, correlation = corCompSymm(form = ~ 1 | Subject),
                                     weights = varIdent(form = ~ 1 | age), data = o, method = if (ml) "ML" else "REML")))
# UN as packed rows of the lower triangle: UN(1,1) UN(2,1) UN(2,2) UN(3,1) ...
unpack <- function(th) { M <- matrix(0, 4, 4); k <- 1
  for (i in 1:4) for (j in 1:i) { M[i, j] <- th[k]; M[j, i] <- th[k]; k <- k + 1 }; M }
struct$un$v <- function(th, i) unpack(th)[t4(i), t4(i)]
for (nm in names(struct)) for (ml in c(FALSE, TRUE)) {
  S <- struct[[nm]]
  r <- fit(S$start, S$lower, S$upper, y = y, X = X, subj = subj, vfun = S$v, reml = !ml)
  check <- if (is.null(S$nlme)) r$m2 else -2 * as.numeric(logLik(S$nlme(ml)))
  add(paste0("orth_", gsub("[()]", "", nm), if (ml) "_ml" else ""),
      paste0(if (ml) " method=ml" else "", "|class s t; model y = age; repeated t / subject=s type=", nm, ";"),
      "orth", r, check)
}

# A heterogeneous residual by sex (GROUP=): gls with varIdent by sex.
sexv <- function(th, i) diag(ifelse(o$sex[i] == "F", th[1], th[2]), length(i))
for (ml in c(FALSE, TRUE)) {
  r <- fit(c(5, 5), c(1e-8, 1e-8), c(Inf, Inf), y = y, X = X, subj = subj, vfun = sexv, reml = !ml)
  m <- gls(distance ~ age, weights = varIdent(form = ~ 1 | Sex), data = o, method = if (ml) "ML" else "REML")
  add(paste0("orth_group", if (ml) "_ml" else ""),
      paste0(if (ml) " method=ml" else "", "|class s sex; model y = age; repeated / subject=s group=sex;"), "orth", r,
      -2 * as.numeric(logLik(m)))
}

# SP(EXP) in the age coordinate: gls with corExp.
spexp <- function(th, i) th[2] * exp(-abs(outer(o$age[i], o$age[i], "-")) / th[1])
for (ml in c(FALSE, TRUE)) {
  r <- fit(c(3, 5), c(1e-6, 1e-8), c(Inf, Inf), y = y, X = X, subj = subj, vfun = spexp, reml = !ml)
  m <- gls(distance ~ age, correlation = corExp(form = ~ age | Subject), data = o, method = if (ml) "ML" else "REML")
  add(paste0("orth_spexp", if (ml) "_ml" else ""),
      paste0(if (ml) " method=ml" else "", "|class s; model y = age; repeated / subject=s type=sp(exp)(age);"), "orth",
      r, -2 * as.numeric(logLik(m)))
}

# RANDOM and REPEATED together: a random intercept with AR(1) within the child.
riar <- function(th, i) { a <- t4(i); th[1] + th[3] * th[2]^abs(outer(a, a, "-")) }
for (ml in c(FALSE, TRUE)) {
  r <- fit(c(4, 0.1, 2), c(0, -0.999, 1e-8), c(Inf, 0.999, Inf), y = y, X = X, subj = subj, vfun = riar, reml = !ml)
  m <- lme(distance ~ age, random = ~ 1 | Subject, correlation = corAR1(), data = o, method = if (ml) "ML" else "REML")
  add(paste0("orth_ri_ar1", if (ml) "_ml" else ""),
      paste0(if (ml) " method=ml" else "",
             "|class s t; model y = age; random intercept / subject=s; repeated t / subject=s type=ar(1);"), "orth", r,
      -2 * as.numeric(logLik(m)))
}

# Crossed random effects without SUBJECT=: children and ages (one subject
# holding every column).
Zs <- model.matrix(~ factor(o$s) - 1); Zt <- model.matrix(~ factor(o$age) - 1)
crossed <- function(th, i) th[1] * tcrossprod(Zs[i, ]) + th[2] * tcrossprod(Zt[i, ]) + diag(th[3], length(i))
one <- rep(1, nrow(o))
for (ml in c(FALSE, TRUE)) {
  r <- fit(c(4, 1, 2), c(0, 0, 1e-8), rep(Inf, 3), y = y, X = X, subj = one, vfun = crossed, reml = !ml)
  m <- lmer(distance ~ age + (1 | Subject) + (1 | factor(age)), data = o, REML = !ml)
  add(paste0("orth_crossed", if (ml) "_ml" else ""),
      paste0(if (ml) " method=ml" else "", "|class s t; model y = age; random s t;"), "orth", r,
      -2 * as.numeric(logLik(m)))
}

# WEIGHT age: Var(e) = sigma^2 / age (nlme: varFixed(~ 1/age)).
o$v <- 1 / o$age
riw <- function(th, i) th[1] + diag(th[2] / o$age[i], length(i))
arw <- function(th, i) { a <- t4(i); sd <- 1 / sqrt(o$age[i]); th[2] * outer(sd, sd) * th[1]^abs(outer(a, a, "-")) }
r <- fit(c(4, 20), c(0, 1e-8), c(Inf, Inf), y = y, X = X, subj = subj, vfun = riw, reml = TRUE)
m <- lme(distance ~ age, random = ~ 1 | Subject, weights = varFixed(~ v), data = o)
add("orth_ri_weight", "|class s; model y = age; random intercept / subject=s; weight age;", "orth", r,
    -2 * as.numeric(logLik(m)))
r <- fit(c(0.5, 50), c(-0.999, 1e-8), c(0.999, Inf), y = y, X = X, subj = subj, vfun = arw, reml = TRUE)
m <- gls(distance ~ age, correlation = corAR1(form = ~ 1 | Subject), weights = varFixed(~ v), data = o)
add("orth_ar1_weight", "|class s t; model y = age; repeated t / subject=s type=ar(1); weight age;", "orth", r,
    -2 * as.numeric(logLik(m)))

# MIVQUE0 of a balanced one-way random model: the ANOVA estimators.
set.seed(27)
a <- 6; nrep <- 5
ow <- data.frame(g = rep(1:a, each = nrep))
ow$y <- 10 + rep(rnorm(a, sd = 2), each = nrep) + rnorm(a * nrep)
onewayRows <- rows(data.frame(ow$g, sprintf("%.10f", ow$y)))
ow$y <- as.numeric(sprintf("%.10f", ow$y))
av <- anova(lm(y ~ factor(g), data = ow))
mse <- av[2, 3]; msa <- av[1, 3]
mivque <- c((msa - mse) / nrep, mse)
# The same from the MIVQUE0 equations: sum_j tr(Q V_i Q V_j) th_j = y'Q V_i Q y, V = I.
Xo <- matrix(1, a * nrep, 1); Q <- diag(a * nrep) - Xo %*% solve(crossprod(Xo)) %*% t(Xo)
Za <- model.matrix(~ factor(g) - 1, ow); Vs <- list(Za %*% t(Za), diag(a * nrep))
A <- outer(1:2, 1:2, Vectorize(function(i, j) sum(diag(Q %*% Vs[[i]] %*% Q %*% Vs[[j]]))))
b <- sapply(1:2, function(i) as.numeric(t(ow$y) %*% Q %*% Vs[[i]] %*% Q %*% ow$y))
stopifnot(max(abs(solve(A, b) - mivque)) < 1e-10)

fmt <- function(v) paste(sprintf("%.15g", v), collapse = ", ")
out <- c("// Generated by tests/reference/remla_fit.R; do not edit.",
         "// name, data, PROC options|statements, -2 (res) log likelihood, parameters.")
out <- c(out, "const char kOrthRows[] =", orthRows, ";", "const char kSleepRows[] =", sleepRows, ";",
         "const char kOneWayRows[] =", onewayRows, ";")
out <- c(out, "const RefFit kRefFits[] = {")
for (cs in cases) {
  parts <- strsplit(cs$statements, "|", fixed = TRUE)[[1]]
  out <- c(out, sprintf("    {\"%s\", \"%s\", \"%s\", \"%s\", %.15g, {%s}},", cs$name, cs$data, parts[1], parts[2],
                        cs$m2, fmt(cs$theta)))
}
out <- c(out, "};", sprintf("const double kOneWayMivque[] = {%s};", fmt(mivque)))
writeLines(out, "tests/remla/data/remla_fit_ref.inc")
