# Reference values for tests/remla/rmlrpath_e2e_test.cc: REML fits of
# models with a RANDOM and a REPEATED statement, y = b0 + b1 t.
#   (a) a random intercept per subject with AR(1) errors within the subject
#       (10 subjects, 6 visits): nlme::lme(random = ~ 1 | s,
#       correlation = corAR1(form = ~ t | s));
#   (b) a random clinic effect (8 clinics, not a SUBJECT= effect) with AR(1)
#       errors within each of 60 subjects (6 visits each, every subject in
#       one clinic): lme(random = ~ 1 | c, correlation = corAR1(form = ~ t | c/s)).
# The data are simulated here (seed 4711). Each fit is checked against lme,
# then polished by minimising the -2 res log likelihood written out, V by
# subject (a) or by clinic (b), (n - p) log(2 pi) + log|V| + log|X'V^-1X| +
# r'V^-1 r, with nlminb and Newton steps on numerical derivatives, in the
# parameters (intercept or clinic variance, rho, residual variance).
# Reported: -2 res log likelihood, the parameters and their standard errors
# (W = 2 H^-1, H the numerical Hessian), the fixed effects with their
# standard errors, and for t the F statistic and the Kenward-Roger df (from
# P_i = X'V^-1 V_i V^-1 X and Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X, without
# second derivatives of V).
#
# Writes tests/remla/data/remla_rpath_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_rpath.R
suppressPackageStartupMessages({ library(nlme); library(numDeriv) })
set.seed(4711)

simulate <- function(nc, ns, nt, sc, rho, se) {
  d <- NULL
  ce <- rnorm(nc, 0, sc)
  for (s in 1:ns) {
    c <- ((s - 1) %% nc) + 1
    e <- as.numeric(arima.sim(list(ar = rho), nt, sd = se * sqrt(1 - rho^2)))
    d <- rbind(d, data.frame(c = c, s = s, t = 1:nt, y = round(10 + 0.4 * (1:nt) + ce[c] + e, 2)))
  }
  d
}
a <- simulate(10, 10, 6, 1.5, 0.5, 1.2)   # (a): the clinic is the subject
a$c <- NULL
b <- simulate(8, 60, 6, 1.0, 0.6, 1.5)

# The REML pieces with V by group (a list of observation indices), V_g and
# its derivatives from the parameters.
reml <- function(d, groups, Vf, dVf) {
  X <- cbind(1, d$t); y <- d$y; n <- nrow(d); p <- 2
  m2 <- function(th) {
    ld <- 0; A <- 0; xy <- 0; yy <- 0
    for (i in groups) {
      V <- Vf(th, i); ch <- tryCatch(chol(V), error = function(e) NULL)
      if (is.null(ch)) return(1e10)
      Vi <- chol2inv(ch); ld <- ld + 2 * sum(log(diag(ch)))
      A <- A + t(X[i, ]) %*% Vi %*% X[i, ]; xy <- xy + t(X[i, ]) %*% Vi %*% y[i]; yy <- yy + sum(y[i] * (Vi %*% y[i]))
    }
    (n - p) * log(2 * pi) + ld + as.numeric(determinant(A)$modulus) + yy - as.numeric(t(xy) %*% solve(A, xy))
  }
  results <- function(th) {
    Vi <- lapply(groups, function(i) solve(Vf(th, i)))
    A <- Reduce(`+`, Map(function(i, W) t(X[i, ]) %*% W %*% X[i, ], groups, Vi))
    C <- solve(A)
    b <- C %*% Reduce(`+`, Map(function(i, W) t(X[i, ]) %*% W %*% y[i], groups, Vi))
    W <- 2 * solve(hessian(m2, th))
    dV <- lapply(groups, function(i) dVf(th, i))
    k <- length(th)
    P <- lapply(1:k, function(u) Reduce(`+`, Map(function(i, Wi, D) t(X[i, ]) %*% Wi %*% D[[u]] %*% Wi %*% X[i, ],
                                                  groups, Vi, dV)))
    Q <- lapply(1:k, function(u) lapply(1:k, function(v) Reduce(`+`, Map(function(i, Wi, D)
      t(X[i, ]) %*% Wi %*% D[[u]] %*% Wi %*% D[[v]] %*% Wi %*% X[i, ], groups, Vi, dV))))
    dC <- lapply(P, function(Pi) -C %*% Pi %*% C)
    Lam <- 0
    for (u in 1:k) for (v in 1:k) Lam <- Lam + W[u, v] * (Q[[u]][[v]] - P[[u]] %*% C %*% P[[v]])
    # Kenward-Roger for L = (0 1), one row.
    L <- matrix(c(0, 1), 1); l <- 1
    M <- L %*% C %*% t(L); Theta <- t(L) %*% solve(M, L)
    A1 <- A2 <- 0
    for (u in 1:k) for (v in 1:k) {
      ui <- Theta %*% dC[[u]]; uj <- Theta %*% dC[[v]]
      A1 <- A1 + W[u, v] * sum(diag(ui)) * sum(diag(uj)); A2 <- A2 + W[u, v] * sum(ui * t(uj))
    }
    B <- (A1 + 6 * A2) / (2 * l); g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
    D <- 3 * l + 2 * (1 - g); c1 <- g / D; c2 <- (l - g) / D; c3 <- (l + 2 - g) / D
    Es <- 1 / (1 - A2 / l); Vs <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
    rho <- Vs / (2 * Es^2); m <- 4 + (l + 2) / (l * rho - 1)
    list(m2 = m2(th), th = th, se = sqrt(diag(W)), b = as.numeric(b), seb = sqrt(diag(C)),
         F = as.numeric(b[2]^2 / C[2, 2]), kr = m)
  }
  list(m2 = m2, results = results)
}
ar <- function(rho, t) rho^abs(outer(t, t, "-"))
dar <- function(rho, t) { h <- abs(outer(t, t, "-")); h * rho^pmax(h - 1, 0) }
polish <- function(r, start) {
  th <- nlminb(start, r$m2, lower = c(1e-8, -0.999, 1e-8), upper = c(Inf, 0.999, Inf),
               control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 5000, iter.max = 2000))$par
  for (k in 1:6) th <- th - solve(hessian(r$m2, th), grad(r$m2, th))
  th
}

# (a) V of a subject: s_b^2 J + s^2 AR(rho).
ga <- split(seq_len(nrow(a)), a$s)
ra <- reml(a, ga, function(th, i) th[1] + th[3] * ar(th[2], a$t[i]),
           function(th, i) list(matrix(1, length(i), length(i)), th[3] * dar(th[2], a$t[i]), ar(th[2], a$t[i])))
la <- lme(y ~ t, a, random = ~ 1 | s, correlation = corAR1(form = ~ t | s), method = "REML")
sa <- c(as.numeric(getVarCov(la)), coef(la$modelStruct$corStruct, unconstrained = FALSE), la$sigma^2)
resa <- ra$results(polish(ra, sa))
stopifnot(abs(resa$m2 + 2 * as.numeric(logLik(la))) < 1e-4, max(abs(resa$th - sa) / abs(sa)) < 1e-3)

# (b) V of a clinic: s_c^2 J + s^2 AR(rho) within each of its subjects.
gb <- split(seq_len(nrow(b)), b$c)
blockar <- function(rho, i, f) {
  V <- matrix(0, length(i), length(i))
  for (s in unique(b$s[i])) { j <- which(b$s[i] == s); V[j, j] <- f(rho, b$t[i][j]) }
  V
}
rb <- reml(b, gb, function(th, i) th[1] + th[3] * blockar(th[2], i, ar),
           function(th, i) list(matrix(1, length(i), length(i)), th[3] * blockar(th[2], i, dar), blockar(th[2], i, ar)))
lb <- lme(y ~ t, b, random = ~ 1 | c, correlation = corAR1(form = ~ t | c / s), method = "REML")
sb <- c(as.numeric(getVarCov(lb)), coef(lb$modelStruct$corStruct, unconstrained = FALSE), lb$sigma^2)
resb <- rb$results(polish(rb, sb))
stopifnot(abs(resb$m2 + 2 * as.numeric(logLik(lb))) < 1e-4, max(abs(resb$th - sb) / abs(sb)) < 1e-3)

rows <- function(d, cols) paste0("    \"", do.call(paste, d[cols]), "\\n\"")
out <- function(name, r) c(
  sprintf("constexpr RpathRef %s = {%.15g,", name, r$m2),
  sprintf("    {%.15g, %.15g, %.15g}, {%.15g, %.15g, %.15g},", r$th[1], r$th[2], r$th[3], r$se[1], r$se[2], r$se[3]),
  sprintf("    {%.15g, %.15g}, {%.15g, %.15g}, %.15g, %.15g};", r$b[1], r$b[2], r$seb[1], r$seb[2], r$F, r$kr))
writeLines(c("// Generated by tests/reference/remla_rpath.R; do not edit.",
             "// (a) s t y: a random intercept per subject, AR(1) within the subject.",
             "const char kSubjectRows[] =", rows(a, c("s", "t", "y")), "    ;",
             "// (b) c s t y: a random clinic effect, AR(1) within each subject.",
             "const char kClinicRows[] =", rows(b, c("c", "s", "t", "y")), "    ;",
             "// -2 res log likelihood; variance, AR(1), residual and their standard errors;",
             "// intercept and slope with their standard errors; F of t; its Kenward-Roger df.",
             out("kSubjectRef", resa), out("kClinicRef", resb)),
           "tests/remla/data/remla_rpath_ref.inc")
