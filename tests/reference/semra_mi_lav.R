# lavaan's own modification indices, score tests, Wald tests and residuals
# at the exact optimum, on the public data of tests/data/semra and the CFA
# of x1-x9 (tests/semra/semra_forms.h). lavaan's estimates are taken to
# full precision by Newton steps on the fit function written out
# (semra_common.R); a lavaan object with start = those estimates and
# do.fit = FALSE (checked to hold them exactly) then evaluates at them.
# lavaan scales its modification indices and score tests by N, SEMRA by
# N - 1: those chi-squares are given here times (N-1)/N, the changes as
# they are. The Wald tests need no scaling: with likelihood = "wishart"
# lavaan's covariance of the estimates is already 2/(N-1) I^-1.
#   lavmi_cfa_ml_f_mi, _f_epc   modindices of the 18 cross loadings
#                               (row-major over x1-x9 and f1-f3)
#   lavmi_cfa_ml_u_mi, _u_epc   of the 36 error covariances (below the
#                               diagonal, by rows)
#   lavmi_bound_cfa             the CFA with th2 held at its bound 1.2:
#                               modindices of th2 (chi-square, change)
#   lavmi_eq_cfa                lavTestScore of each element of a shared
#                               parameter against the others of its group
#                               (x2 against x3 for the loading; x4, x5, x6
#                               each against the other two for the error
#                               variance): the univariate chi-square of
#                               releasing that element's constraint with
#                               the others kept, and lavaan's expected
#                               changes (epc = TRUE) of the element and of
#                               the others; per row
#   lavmi_wald_cfa              lavTestWald of the sets of the stepwise
#                               Wald test on the CFA with c41, c52, c43
#                               (the parameters dropped in order: c52,
#                               c43, c41): the chi-square of each set
#   lavmi_res_cfa_ml_raw        residuals(type = "raw"), packed by rows
#   lavmi_res_cfa_ml_vstd       residuals(type = "cor.bentler"),
#                               r / sqrt(s_ii s_jj)
#   lavmi_res_cfa_gls_norm      residuals(type = "normalized") of the GLS
#                               fit times sqrt((N-1)/N): lavaan divides by
#                               the normal-theory variance of the sample
#                               moments over N (checked: r / sqrt(V / N),
#                               V = s_ij^2 + s_ii s_jj), SEMRA by that
#                               over N - 1
#                               (equal definitions only under GLS, whose
#                               weight matrix is S; under ML SEMRA takes
#                               the variance from Sigma, lavaan from S)
#   lavmi_res_cfa_gls_asym      residuals(type = "standardized") of the GLS
#                               fit times sqrt((N-1)/N): r / sqrt(V / N -
#                               J C J'), C lavaan's covariance of the
#                               estimates (over N), against SEMRA's over
#                               N - 1 (the same split between ML
#                               definitions as for the normalized ones)
# Run from the repository root: Rscript tests/reference/semra_mi_lav.R
source("tests/reference/semra_common.R")

m <- models$cfa
s <- fit_setup(m)
S <- s$S
N <- s$N
sc <- (N - 1) / N
packed <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, 1:i]))

# lavaan's covariance of the estimates of fit at the parameters its model
# object holds (checked to give vcov() at lavaan's own estimates).
lav_vcov <- function(fit) {
  V <- lavaan:::lav_model_vcov(lavmodel = fit@Model, lavsamplestats = fit@SampleStats, lavoptions = fit@Options,
                               lavdata = fit@Data, lavpartable = fit@ParTable, lavcache = fit@Cache,
                               lavimplied = lavaan:::lav_model_implied(fit@Model), lavh1 = fit@h1)
  attr(V, "BOOT.COEF") <- NULL
  V
}
# A lavaan object of model text lav holding the estimates est (by label)
# without fitting, given lavaan's covariance of the estimates at them (a
# fit without iterations forms none).
lav_at <- function(lav, est, ...) {
  fit <- lavaan(lav, sample.cov = S, sample.nobs = N, ...)
  pt <- parTable(fit)
  free <- pt$free > 0
  pt$est[free] <- est[pt$label[free]]
  at <- lavaan(lav, sample.cov = S, sample.nobs = N, start = pt, do.fit = FALSE, se = "standard", ...)
  stopifnot(max(abs(coef(at) - est[names(coef(at))])) == 0)
  stopifnot(max(abs(lav_vcov(fit) - unclass(vcov(fit)))) < 1e-15)
  at@vcov$vcov <- lav_vcov(at)
  at
}
refined <- function(lav, fn, nm = NULL, ...) {
  fit <- lavaan(lav, sample.cov = S, sample.nobs = N, ...)
  stopifnot(lavInspect(fit, "converged"))
  if (is.null(nm)) nm <- names(coef(fit))
  f <- function(v) fn(setNames(v, nm))
  est <- refine(f, coef(fit)[nm])
  stopifnot(max(abs(grad(f, est))) < 1e-7)
  est
}

# ---- modification indices and residuals by ML ------------------------------
est <- refined(m$lav, s$fit_fn$ml, likelihood = "wishart")
at <- lav_at(m$lav, est, likelihood = "wishart")
mi <- modindices(at, sort. = FALSE, minimum.value = 0)
pick <- function(lhs, op, rhs) {
  r <- mi[mi$op == op & ((mi$lhs == lhs & mi$rhs == rhs) | (op == "~~" & mi$lhs == rhs & mi$rhs == lhs)), ]
  stopifnot(nrow(r) == 1)
  c(r$mi * sc, r$epc)
}
lf <- NULL
for (i in 1:9) for (j in 1:3) if (j != (i - 1) %/% 3 + 1) lf <- cbind(lf, pick(paste0("f", j), "=~", paste0("x", i)))
lu <- NULL
for (i in 2:9) for (j in 1:(i - 1)) lu <- cbind(lu, pick(paste0("x", i), "~~", paste0("x", j)))
put("lavmi_cfa_ml_f_mi", lf[1, ])
put("lavmi_cfa_ml_f_epc", lf[2, ])
put("lavmi_cfa_ml_u_mi", lu[1, ])
put("lavmi_cfa_ml_u_epc", lu[2, ])
Sig <- m$sigma(est)
stopifnot(max(abs(residuals(at, type = "raw")$cov - (S - Sig))) < 1e-13)
put("lavmi_res_cfa_ml_raw", packed(residuals(at, type = "raw")$cov))
put("lavmi_res_cfa_ml_vstd", packed(residuals(at, type = "cor.bentler")$cov))

# ---- the bound th2 >= 1.2 active: the index of releasing th2 ---------------
blav <- sub("x2 ~~ th2*x2", "x2 ~~ 1.2*x2", m$lav, fixed = TRUE)
bn <- setdiff(names(m$start), "th2")
best <- refined(blav, function(t) s$fit_fn$ml(c(t, th2 = 1.2)[names(m$start)]), bn, likelihood = "wishart")
at <- lav_at(blav, best, likelihood = "wishart")
mi <- modindices(at, sort. = FALSE, minimum.value = 0)
put("lavmi_bound_cfa", pick("x2", "~~", "x2"))

# ---- normalized residuals by GLS --------------------------------------------
est <- refined(m$lav, s$fit_fn$gls, estimator = "GLS")
at <- lav_at(m$lav, est, estimator = "GLS")
stopifnot(max(abs(residuals(at, type = "raw")$cov - (S - m$sigma(est)))) < 1e-13)
V <- outer(diag(S), diag(S)) + S^2
stopifnot(max(abs(residuals(at, type = "normalized")$cov - (S - m$sigma(est)) / sqrt(V / N))) < 1e-12)
put("lavmi_res_cfa_gls_norm", packed(residuals(at, type = "normalized")$cov) * sqrt((N - 1) / N))
put("lavmi_res_cfa_gls_asym", packed(residuals(at, type = "standardized")$cov) * sqrt((N - 1) / N))

# ---- score tests of the equality constraints --------------------------------
# The CFA with x2, x3 sharing a loading and x4, x5, x6 an error variance,
# refined with the shared parameters l23 and th456.
en <- c(setdiff(names(m$start), c("l2", "l3", "th4", "th5", "th6")), "l23", "th456")
esig <- function(t) {
  t <- as.list(t)
  m$sigma(unlist(c(t[setdiff(names(m$start), c("l2", "l3", "th4", "th5", "th6"))],
                   l2 = t$l23, l3 = t$l23, th4 = t$th456, th5 = t$th456, th6 = t$th456)))
}
fml <- function(Sig) sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - ncol(S)
elav <- sub("l2\\*x2 \\+ l3\\*x3", "l23*x2 + l23*x3", m$lav)
for (k in 4:6) elav <- sub(sprintf("x%d ~~ th%d\\*x%d", k, k, k), sprintf("x%d ~~ th456*x%d", k, k), elav)
eest <- refined(elav, function(t) fml(esig(t)), en, likelihood = "wishart")
# Each row: the labelled model with the element's constraint first, the
# others of its group kept equal among themselves.
clab <- sub("l23\\*x2 \\+ l23\\*x3", "a2*x2 + a3*x3", elav)
for (k in 4:6) clab <- sub(sprintf("x%d ~~ th456\\*x%d", k, k), sprintf("x%d ~~ b%d*x%d", k, k, k), clab)
full <- c(eest[setdiff(en, c("l23", "th456"))], a2 = eest[["l23"]], a3 = eest[["l23"]],
          b4 = eest[["th456"]], b5 = eest[["th456"]], b6 = eest[["th456"]])
rows <- list(list(c("a2 == a3"), "a2", "a3"),
             list(c("b4 == b5", "b5 == b6"), "b4", "b5"),
             list(c("b5 == b4", "b4 == b6"), "b5", "b4"),
             list(c("b6 == b4", "b4 == b5"), "b6", "b4"))
eq <- NULL
for (r in rows) {
  lav <- paste0(clab, "\n", paste(r[[1]], collapse = "\n"), "\n")
  if (r[[2]] == "a2") lav <- paste0(lav, "b4 == b5\nb4 == b6\n") else lav <- paste0(lav, "a2 == a3\n")
  at <- lav_at(lav, full, likelihood = "wishart")
  ts <- lavTestScore(at, release = 1, epc = TRUE)
  e <- ts$epc
  eq <- rbind(eq, c(ts$test$X2 * sc, e$epc[e$label == r[[2]]], e$epc[e$label == r[[3]]]))
}
message("score tests ", paste(format(eq[, 1]), collapse = " "))
put("lavmi_eq_cfa", t(eq))

# ---- the Wald tests of the stepwise sets -------------------------------------
wn <- cfa_wald_names
wsig <- cfa_wald_sigma
wlav <- cfa_wald_lav
west <- refined(wlav, function(t) fml(wsig(t)), wn, likelihood = "wishart")
at <- lav_at(wlav, west, likelihood = "wishart")
# (a fit without iterations keeps no parameter vector and has not
# converged: lavTestWald would read the parameters and their covariance as
# empty and refuse; the estimates are the optimum, their gradient checked
# above)
at@optim$x <- unname(coef(at))
at@optim$npar <- length(coef(at))
at@optim$converged <- TRUE
sets <- list("c52", c("c52", "c43"), c("c52", "c43", "c41"))
put("lavmi_wald_cfa", sapply(sets, function(v) lavTestWald(at, paste0(v, " == 0", collapse = "\n"))$stat))

writeLines(out, "tests/data/semra/ref_mi_lav.txt")
