# Reference values of SEMRA's standard errors, standardized estimates and
# effects taken from lavaan itself at the exact optimum, on the public data
# of tests/data/semra and the two models of the tests
# (tests/semra/semra_forms.h): the three-factor CFA of x1-x9 (301 children)
# and the democracy panel (75 countries).
#
# lavaan stops at its own convergence criterion, so its estimates are taken
# to full precision first by Newton steps on the fit function written out
# (semra_common.R); lavaan then evaluates at those estimates:
#   lav_<model>_<method>_x      the refined estimates, sorted by name
#   lav_<model>_<method>_se     lavaan's standard errors at them, from its
#                               covariance routine on its model object set
#                               to the refined estimates (checked to give
#                               vcov() exactly at lavaan's own estimates):
#                               ML with likelihood = "wishart", expected
#                               information; GLS; WLS with the weights
#                               Gamma^-1 (expected information)
#   lav_<model>_<method>_seobs  ML: the same with information = "observed";
#                               WLS (where lavaan offers the expected
#                               information only): 2/(N-1) H^-1, H the
#                               Hessian of our F = r' Gamma^-1 r taken from
#                               lavaan's Hessian of its own WLS function,
#                               divided by the ratio of the two functions
# At the refined ML estimates (a lavaan object with start = those
# estimates and do.fit = FALSE, checked to hold them exactly):
#   lav_std_<model>_resvar      standardizedSolution(type = "std.all") of the
#                               residual variance of every endogenous
#                               variable: (number, value), the variables
#                               numbered as the RAM form numbers them
#                               (manifest in VAR order, then the factors);
#                               one less lavInspect(, "r2") checked equal
#   lav_std_<model>_paths       std.all of the loadings and paths (row,
#                               column, value), and
#   lav_std_<model>_corr        of the covariances off the diagonal (row >
#                               column), each sorted by row and column
#   lav_<model>_cov_lv          lavInspect(, "cov.all") of the factors, packed
#                               by rows (lower triangle), the factors in the
#                               order of the model text (f1, f2, f3)
#   lav_<model>_cov_ov_lv       that of the manifest variables (rows, in VAR
#                               order) with the factors (columns)
#   lav_eff_panel_total         the total effect of every variable j on
#                               every variable i that j reaches (i, j,
#                               value), as a parameter defined with := by
#                               the sum over the directed paths of the
#                               products of their coefficients; and
#   lav_eff_panel_indirect      the same over the paths of two or more
#                               steps (checked against (I - A)^-1 - I - A)
# and, at the end, models with a bound or constraints active (lav_cfa_bound,
# lav_eq, lav_lincon, described there).
# Run from the repository root: Rscript tests/reference/semra_lavaan.R
source("tests/reference/semra_common.R")

# lavaan's covariance of the estimates with its model object set to est.
# The Jacobian of nonlinear equality constraints, which the fit keeps from
# its last iteration, is taken again at est (by numDeriv, as lavaan does).
lav_vcov_at <- function(fit, est) {
  M <- lavaan:::lav_model_set_parameters(fit@Model, x = est[names(coef(fit))])
  if (length(M@ceq.nonlinear.idx) > 0L) {
    J <- numDeriv::jacobian(M@ceq.function, x = unname(est[names(coef(fit))]))
    stopifnot(nrow(M@con.jac) == nrow(J), length(attr(M@con.jac, "cin.idx")) == 0L)
    for (a in c("ceq.idx", "cin.idx", "inactive.idx")) attr(J, a) <- attr(M@con.jac, a)
    M@con.jac <- J
  }
  V <- lavaan:::lav_model_vcov(lavmodel = M, lavsamplestats = fit@SampleStats, lavoptions = fit@Options,
                               lavdata = fit@Data, lavpartable = fit@ParTable, lavcache = fit@Cache,
                               lavimplied = lavaan:::lav_model_implied(M), lavh1 = fit@h1)
  dimnames(V) <- list(names(coef(fit)), names(coef(fit)))
  V
}

# A lavaan object of model text lav that holds the estimates est without
# fitting (the defined parameters and the standardized solution are then
# lavaan's at est).
lav_at <- function(lav, s, est, ...) {
  fit <- lavaan(lav, sample.cov = s$S, sample.nobs = s$N, likelihood = "wishart", ...)
  pt <- parTable(fit)
  free <- pt$free > 0
  pt$est[free] <- est[pt$label[free]]
  at <- lavaan(lav, sample.cov = s$S, sample.nobs = s$N, likelihood = "wishart", start = pt, do.fit = FALSE)
  stopifnot(max(abs(coef(at) - est[names(coef(at))])) == 0)
  at
}

for (mname in names(models)) {
  m <- models[[mname]]
  s <- fit_setup(m)
  N <- s$N
  for (cs in list(c("ml", "expected", "_se"), c("ml", "observed", "_seobs"), c("gls", "expected", "_se"),
                  c("gls", "observed", "_seobs"), c("wls", "expected", "_se"), c("wls", "observed", "_seobs"))) {
    meth <- cs[1]
    args <- list(m$lav, sample.cov = s$S, sample.nobs = s$N)
    fit <- if (meth == "ml") {
      do.call(lavaan, c(args, likelihood = "wishart", information = cs[2]))
    } else if (meth == "gls") {
      do.call(lavaan, c(args, estimator = "GLS"))
    } else {
      do.call(lavaan, c(args, list(estimator = "WLS", WLS.V = s$Gi, NACOV = s$Gamma)))
    }
    stopifnot(lavInspect(fit, "converged"))
    nm <- names(coef(fit))
    f <- function(v) s$fit_fn[[meth]](setNames(v, nm))
    est <- refine(f, coef(fit))
    stopifnot(max(abs(grad(f, est))) < 1e-7)
    stopifnot(max(abs(lav_vcov_at(fit, coef(fit)) - vcov(fit))) == 0)
    key <- paste0("lav_", mname, "_", meth)
    if (meth != "ml" && cs[2] == "observed") {
      M <- lavaan:::lav_model_set_parameters(fit@Model, x = est)
      H <- lavaan:::lav_model_hessian(lavmodel = M, lavsamplestats = fit@SampleStats, lavdata = fit@Data,
                                      lavoptions = fit@Options, lavcache = fit@Cache)
      ratio <- fit@optim$fx / f(coef(fit))
      V <- 2 / (N - 1) * solve(H / ratio)
      d <- max(abs(H / ratio - hessian(f, est))) / max(abs(H))
      message(key, " Hessian against numDeriv ", d)
      stopifnot(d < 1e-7)
    } else {
      V <- lav_vcov_at(fit, est)
      if (cs[2] == "expected") put(paste0(key, "_x"), by_name(est))
    }
    message(key, cs[3], " moved by ", max(abs(sqrt(diag(V)) / sqrt(diag(vcov(fit))) - 1)))
    put(paste0(key, cs[3]), by_name(setNames(sqrt(diag(V)), nm)))
  }

  # The standardized solution at the refined ML estimates.
  fit <- lavaan(m$lav, sample.cov = s$S, sample.nobs = s$N, likelihood = "wishart")
  f <- function(v) s$fit_fn$ml(setNames(v, names(coef(fit))))
  est <- refine(f, coef(fit))
  at <- lav_at(m$lav, s, est)
  ss <- standardizedSolution(at, type = "std.all", se = FALSE, zstat = FALSE, pvalue = FALSE, ci = FALSE)
  vars <- c(colnames(m$x), unique(ss$lhs[ss$op == "=~"]))
  pos <- function(v) match(v, vars)
  endo <- c(colnames(m$x), unique(ss$lhs[ss$op == "~"]))
  rv <- ss[ss$op == "~~" & ss$lhs == ss$rhs & ss$lhs %in% endo, ]
  rv <- cbind(pos(rv$lhs), rv$est.std)
  rv <- rv[order(rv[, 1]), , drop = FALSE]
  r2 <- lavInspect(at, "r2")
  stopifnot(max(abs(1 - rv[, 2] - r2[vars[rv[, 1]]])) < 1e-14)
  put(paste0("lav_std_", mname, "_resvar"), t(rv))
  paths <- rbind(
    with(ss[ss$op == "=~", ], cbind(pos(rhs), pos(lhs), est.std)),
    with(ss[ss$op == "~", ], cbind(pos(lhs), pos(rhs), est.std)))
  covs <- with(ss[ss$op == "~~" & ss$lhs != ss$rhs, ],
               cbind(pmax(pos(lhs), pos(rhs)), pmin(pos(lhs), pos(rhs)), est.std))
  put(paste0("lav_std_", mname, "_paths"), t(paths[order(paths[, 1], paths[, 2]), , drop = FALSE]))
  put(paste0("lav_std_", mname, "_corr"), t(covs[order(covs[, 1], covs[, 2]), , drop = FALSE]))

  # The moments of the latent variables: their covariances (packed by rows)
  # and their covariances with the manifest variables (one row per
  # manifest variable), from lavaan's implied covariances of all variables.
  all <- lavInspect(at, "cov.all")
  lv <- vars[-seq_len(ncol(m$x))]
  C <- all[lv, lv]
  put(paste0("lav_", mname, "_cov_lv"), unlist(lapply(seq_along(lv), function(i) C[i, 1:i])))
  put(paste0("lav_", mname, "_cov_ov_lv"), t(all[colnames(m$x), lv]))

  if (mname != "panel") next
  # The effects as parameters defined by the paths: the coefficient of
  # every arrow (its label, or 1 for a fixed loading), each directed path a
  # product, the total effect of j on i the sum over the paths from j to i,
  # the indirect effect the sum over those of two or more arrows.
  pt <- parTable(fit)
  arrows <- rbind(
    with(pt[pt$op == "=~", ], data.frame(to = pos(rhs), from = pos(lhs), coef = ifelse(label == "", "1", label))),
    with(pt[pt$op == "~", ], data.frame(to = pos(lhs), from = pos(rhs), coef = label)))
  walk <- function(from, trail, terms) {
    out <- list()
    for (k in which(arrows$from == from)) {
      t2 <- c(terms, arrows$coef[k])
      out[[length(out) + 1]] <- list(to = arrows$to[k], terms = t2)
      out <- c(out, walk(arrows$to[k], c(trail, arrows$to[k]), t2))
    }
    out
  }
  defs <- character(0)
  keys <- NULL
  for (j in seq_along(vars)) {
    ps <- walk(j, j, character(0))
    for (i in sort(unique(vapply(ps, `[[`, 0, "to")))) {
      mine <- Filter(function(p) p$to == i, ps)
      prod_of <- function(p) paste(p$terms, collapse = "*")
      defs <- c(defs, sprintf("tot_%d_%d := %s", i, j, paste(vapply(mine, prod_of, ""), collapse = " + ")))
      long <- Filter(function(p) length(p$terms) > 1, mine)
      ind <- if (length(long) > 0) paste(vapply(long, prod_of, ""), collapse = " + ") else "0"
      defs <- c(defs, sprintf("ind_%d_%d := %s", i, j, ind))
      keys <- rbind(keys, c(i, j))
    }
  }
  lav_def <- paste(m$lav, paste(defs, collapse = "\n"), sep = "\n")
  # (the defined parameters evaluated by lavaan's own function of them at
  # the estimates: the object keeps the values of the fit that gave it its
  # start)
  at_def <- lav_at(lav_def, s, est)
  pe <- parTable(at_def)
  pe$est <- lavaan:::lav_model_get_parameters(at_def@Model, type = "user", extra = TRUE)
  def <- setNames(pe$est[pe$op == ":="], pe$lhs[pe$op == ":="])
  total <- cbind(keys, def[sprintf("tot_%d_%d", keys[, 1], keys[, 2])])
  indirect <- cbind(keys, def[sprintf("ind_%d_%d", keys[, 1], keys[, 2])])
  # The same from the matrix of all arrows A: (I - A)^-1 - I and that less A.
  A <- matrix(0, length(vars), length(vars))
  cf <- c(coef(at), "1" = 1)
  A[cbind(arrows$to, arrows$from)] <- cf[arrows$coef]
  E <- solve(diag(length(vars)) - A) - diag(length(vars))
  stopifnot(max(abs(total[, 3] - E[keys])) < 1e-12, max(abs(indirect[, 3] - (E - A)[keys])) < 1e-12)
  stopifnot(sum(abs(E) > 1e-12) == nrow(keys))
  put("lav_eff_panel_total", t(total))
  put("lav_eff_panel_indirect", t(indirect))
}

# Models with a bound or constraints active, by ML (likelihood = "wishart"):
# lavaan's standard errors at the exact optimum of the model with the bound
# as a fixed value and the constraints as equalities. z are the independent
# parameters, full(z) lavaan's free parameters (named as coef(fit)), sig
# the implied covariance of those; S and p of sample_moments.
lav_at_optimum <- function(tag, fit, z, full, sig) {
  f <- function(v) {
    Sig <- sig(full(v))
    sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
  }
  z <- refine(f, z)
  stopifnot(max(abs(grad(f, z))) < 1e-8)
  # (exactly vcov() at lavaan's own estimates, but for the model with the
  # nonlinear constraint: 2.3e-8)
  d0 <- max(abs(lav_vcov_at(fit, coef(fit)) / vcov(fit) - 1))
  stopifnot(d0 < 1e-7)
  x <- full(z)
  se <- sqrt(diag(lav_vcov_at(fit, x)))
  message(tag, " moved by ",
          max(abs(se / sqrt(diag(vcov(fit)))[names(se)] - 1)))
  list(x = x, se = se)
}
two_factor_sigma <- function(t) {
  L <- matrix(0, 6, 2)
  L[1:3, 1] <- t[c("l1", "l2", "l3")]
  L[4:6, 2] <- t[c("l4", "l5", "l6")]
  Phi <- matrix(c(1, t[["p21"]], t[["p21"]], 1), 2, 2)
  L %*% Phi %*% t(L) + diag(t[paste0("th", 1:6)])
}
#   lav_cfa_bound_x, _se   the CFA with th2 held at its bound 1.2 (the
#                          other parameters, sorted by name)
m <- models$cfa
sample_moments(m$x)
fit <- lavaan(sub("x2 ~~ th2*x2", "x2 ~~ 1.2*x2", m$lav, fixed = TRUE), sample.cov = S, sample.nobs = N,
              likelihood = "wishart")
r <- lav_at_optimum("lav_cfa_bound", fit, coef(fit), identity, function(t) m$sigma(c(t, th2 = 1.2)))
put("lav_cfa_bound_x", by_name(r$x))
put("lav_cfa_bound_se", by_name(r$se))
#   lav_eq_se              two factors of x1-x6, x4 and x5 sharing the
#                          loading l4, the loading l6 = l1 * l2: the
#                          standard errors of l1-l4, p21, th1-th6 by name;
#   lav_eq_l6              l6 and its standard error
sample_moments(as.matrix(hs[, paste0("x", 1:6)]))
fit <- lavaan(eq_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
nm <- c("l1", "l2", "l3", "l4", "p21", paste0("th", 1:6))
r <- lav_at_optimum("lav_eq", fit, coef(fit)[nm], function(z) c(z, l6 = z[["l1"]] * z[["l2"]])[names(coef(fit))],
                    function(t) eq_sigma(t))
put("lav_eq_se", by_name(r$se[nm]))
put("lav_eq_l6", c(r$x[["l6"]], r$se[["l6"]]))
#   lav_lincon_se          two factors of x1-x6 with l2 = l3, l4 + l5 = 2
#                          and th1 held at 0.6: the standard errors of the
#                          others by name
fit <- lavaan(lincon_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
indep <- c("l1", "l2", "l4", "l6", "p21", paste0("th", 2:6))
r <- lav_at_optimum("lav_lincon", fit, coef(fit)[indep],
                    function(z) c(z, l3 = z[["l2"]], l5 = 2 - z[["l4"]])[names(coef(fit))],
                    function(t) two_factor_sigma(c(t, th1 = 0.6)))
put("lav_lincon_se", by_name(r$se))

writeLines(out, "tests/data/semra/ref_lavaan.txt")
