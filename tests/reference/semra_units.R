# Reference values of SEMRA's fits of the ability covariances of
# examples/semra_cfa.qor (six tests of 112 children, two correlated factors
# with unit variances), for the tests of the units of measurement, NODIAG,
# bounds, an active nonlinear constraint, start values in MATRIX and a
# program variable from INEST= (tests/semra/semra_estimation_e2e_test.cc,
# semra_results_e2e_test.cc, semra_models_e2e_test.cc). The fit functions
# are written out:
#   ML   F = tr(S Sigma^-1) + ln|Sigma| - ln|S| - p, chi-square (N - 1) F
#   ULS  F = 0.5 sum_ij (S - Sigma)_ij^2; NODIAG leaves the diagonal out
# Keys (parameters in the order l1-l7, phi, th1-th6):
#   units_ml_x, units_ml_se  lavaan's ML estimates (likelihood = "wishart")
#                            taken to full precision by Newton steps on F,
#                            and its standard errors there (expected
#                            information); for the covariances times c the
#                            loadings scale by sqrt(c), the error variances
#                            by c, phi stays
#   units_ml_chisq           the chi-square and its degrees of freedom
#   nodiag_uls_f, _x         the ULS fit without the diagonal: F at nlminb's
#                            minimum from two starts, l1-l7 and phi
#   bound_chisq, bound_x     ML with th3 <= 30 and phi >= 0.5 by nlminb
#                            (box constraints): the chi-square, the estimates
#   nlc_chisq                ML with l4 l5 >= 20 in lavaan: chi-square and df
#   nlc_phi2_x, _chisq       ML with phi^2 >= 0.36 (active at phi = 0.6) and
#   nlc_l45_x, _chisq        with l4 l5 >= 20 (active): F minimized by
#                            nlminb with the active constraint substituted
#                            (phi = 0.6, l5 = 20 / l4), Newton steps to full
#                            precision, the Karush-Kuhn-Tucker conditions
#                            checked (grad F = lambda grad c, lambda > 0)
#   units_res_raw, _norm,    the residuals of the ML fit, S - Sigma (packed
#   units_res_asym           lower triangle by rows), normalized
#                            r / sqrt(V / n) with V = s_ij^2 + s_ii s_jj of
#                            Sigma, and asymptotically standardized
#                            r / sqrt(V / n - J C J') with J the Jacobian of
#                            the moments and C = 2/n I^-1 the covariance of
#                            the estimates (I = tr(W D_k W D_l), W the
#                            inverse of Sigma); a residual negligible
#                            against its moment (1e-8) or whose variance is
#                            negligible against it (1e-8 |r| sqrt(s_ii s_jj))
#                            is 0
#   uls_f, uls_gfi           ULS: F = 0.5 sum (S - Sigma)^2 at nlminb's
#                            minimum (Newton steps), and GFI = 1 - F / F(0)
#   matrix_start_x, _chisq   ML, one factor of general, picture, blocks and
#                            maze, the loading of general fixed at 1: l2,
#                            l3, l4, u1-u4 (unique variances), vf (the
#                            factor's variance), by name; the chi-square and
#                            its degrees of freedom
#   inest_prog_x, _chisq     ML, the two-factor model with the loading of
#                            blocks 5 times that of picture (l4 = zz l3 / 10,
#                            zz = 50): l1-l3, l5-l7, phi, th1-th6; the
#                            chi-square and its degrees of freedom
#   eq_score                 examples/semra_equal.qor (picture and maze
#                            with one loading and one error variance):
#                            lavTestScore of each equality at the optimum
#                            (F written out, Newton steps), the chi-square
#                            times (N - 1) / N (SEMRA's scale) and the
#                            expected changes of the two elements, by row
#   cosan_orth_chisq         ML, two uncorrelated factors with unit variances
#                            (general loading on both), the unique variances
#                            free (COSAN's F I F' + U^-1): the chi-square and
#                            its degrees of freedom
#   partial_general_cov      the covariances of the other five tests with
#                            general partialled out (divisor N - 2), packed
#                            lower triangle by rows
# Run from the repository root: Rscript tests/reference/semra_units.R
suppressMessages({
  library(lavaan)
  library(numDeriv)
})
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))

vars <- c("general", "picture", "blocks", "maze", "reading", "vocab")
S <- matrix(c(24.641, 5.991, 33.520, 6.023, 20.755, 29.701,
              5.991, 6.700, 18.137, 1.782, 4.936, 7.204,
              33.520, 18.137, 149.831, 19.424, 31.430, 50.753,
              6.023, 1.782, 19.424, 12.711, 4.757, 9.075,
              20.755, 4.936, 31.430, 4.757, 52.604, 66.762,
              29.701, 7.204, 50.753, 9.075, 66.762, 135.292), 6, 6, dimnames = list(vars, vars))
N <- 112
p <- 6
nm <- c(paste0("l", 1:7), "phi", paste0("th", 1:6))
sigma <- function(t) {
  L <- matrix(0, 6, 2)
  L[1, ] <- t[1:2]
  L[2:4, 1] <- t[3:5]
  L[5:6, 2] <- t[6:7]
  Phi <- matrix(c(1, t[8], t[8], 1), 2)
  L %*% Phi %*% t(L) + diag(t[9:14])
}
# F of the implied covariance sig against the moments Sm.
ml_of <- function(sig, Sm) function(t) {
  Sig <- sig(t)
  if (any(eigen(Sig, symmetric = TRUE, only.values = TRUE)$values <= 0)) return(Inf)
  sum(diag(Sm %*% solve(Sig))) + determinant(Sig)$modulus[1] - determinant(Sm)$modulus[1] - nrow(Sm)
}
f_ml <- ml_of(sigma, S)
newton <- function(f, t) {
  for (k in 1:20) t <- t - solve(numDeriv::hessian(f, t), numDeriv::grad(f, t))
  t
}

model <- "fspat =~ l1*general + l3*picture + l4*blocks + l5*maze
 fverb =~ l2*general + l6*reading + l7*vocab
 fspat ~~ 1*fspat
 fverb ~~ 1*fverb
 fspat ~~ phi*fverb
 general ~~ th1*general
 picture ~~ th2*picture
 blocks ~~ th3*blocks
 maze ~~ th4*maze
 reading ~~ th5*reading
 vocab ~~ th6*vocab"
fit <- cfa(model, sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
x <- newton(f_ml, coef(fit)[nm])
stopifnot(max(abs(numDeriv::grad(f_ml, x))) < 1e-9)
# lavaan's standard errors at the refined estimates.
pt <- parTable(fit)
pt$start <- pt$est
pt$start[pt$free > 0] <- pt$est[pt$free > 0] <- x[pt$label[pt$free > 0]]
at <- cfa(pt, sample.cov = S, sample.nobs = N, likelihood = "wishart", optim.method = "none")
stopifnot(max(abs(coef(at)[nm] - x)) < 1e-12)
se <- sqrt(diag(vcov(at)))[nm]
put("units_ml_x", x)
put("units_ml_se", se)
put("units_ml_chisq", c((N - 1) * f_ml(x), 21 - 14))

# ULS without the diagonal: the loadings and phi alone move F.
f_nodiag <- function(t8) {
  R <- S - sigma(c(t8, rep(0, 6)))
  diag(R) <- 0
  0.5 * sum(R * R)
}
best <- NULL
for (start in list(c(x[1:8]), c(rep(1, 7), 0.3))) {
  r <- nlminb(start, f_nodiag, gradient = function(t) numDeriv::grad(f_nodiag, t),
              control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-15))
  if (is.null(best) || r$objective < best$objective) best <- r
}
xn <- newton(f_nodiag, best$par)
put("nodiag_uls_f", f_nodiag(xn))
put("nodiag_uls_x", xn)

# ML with th3 <= 30 and phi >= 0.5.
lo <- c(rep(-Inf, 7), 0.5, rep(-Inf, 6))
hi <- c(rep(Inf, 10), 30, rep(Inf, 3))
r <- nlminb(x, f_ml, gradient = function(t) numDeriv::grad(f_ml, t), lower = lo, upper = hi,
            control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-15))
free <- c(1:7, 9, 10, 12:14)
xb <- r$par
xb[free] <- newton(function(u) { t <- xb; t[free] <- u; f_ml(t) }, xb[free])
stopifnot(xb[8] == 0.5, xb[11] == 30)
put("bound_chisq", (N - 1) * f_ml(xb))
put("bound_x", xb)

# ML with the nonlinear inequality l4 l5 >= 20 (active: 18 at the optimum).
fc <- cfa(paste0(model, "\n l4*l5 > 20"), sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
stopifnot(lavInspect(fc, "converged"), abs(coef(fc)[["l4"]] * coef(fc)[["l5"]] - 20) < 1e-6)
put("nlc_chisq", c(fitMeasures(fc, "chisq"), fitMeasures(fc, "df")))

# Constrained optima with the active constraint substituted; c is the
# constraint function (c >= 0), checked for its multiplier's sign.
kkt_fit <- function(key, full, u0, cfun) {
  f <- function(u) f_ml(full(u))
  r <- nlminb(u0, f, gradient = function(u) numDeriv::grad(f, u),
              control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-15))
  u <- newton(f, r$par)
  t <- full(u)
  g <- numDeriv::grad(f_ml, t)
  a <- numDeriv::grad(cfun, t)
  lambda <- sum(g * a) / sum(a * a)
  stopifnot(max(abs(numDeriv::grad(f, u))) < 1e-9, max(abs(g - lambda * a)) < 1e-7, lambda > 1e-4,
            abs(cfun(t)) < 1e-12)
  put(paste0(key, "_x"), t)
  put(paste0(key, "_chisq"), (N - 1) * f_ml(t))
}
# phi^2 >= 0.36: the unconstrained phi lies inside (-0.6, 0.6); of the
# two boundaries 0.6 has the smaller F.
stopifnot(abs(x[8]) < 0.6)
f_at_phi <- function(ph) {
  full <- function(u) { t <- numeric(14); t[-8] <- u; t[8] <- ph; t }
  nlminb(x[-8], function(u) f_ml(full(u)))$objective
}
stopifnot(f_at_phi(0.6) < f_at_phi(-0.6))
kkt_fit("nlc_phi2", function(u) { t <- numeric(14); t[-8] <- u; t[8] <- 0.6; t }, x[-8],
        function(t) t[8]^2 - 0.36)
kkt_fit("nlc_l45", function(u) { t <- numeric(14); t[-5] <- u; t[5] <- 20 / t[4]; t }, x[-5],
        function(t) t[4] * t[5] - 20)

# The equal loadings and error variances of picture and maze: the full
# parameter vector from the 12 free ones (l1 l2 lpm l4 l6 l7 phi th1 thpm
# th3 th5 th6), F written out, Newton steps from lavaan's estimates.
eq_full <- function(u) c(u[1:2], u[3], u[4], u[3], u[5:6], u[7], u[8:9], u[10], u[9], u[11:12])
f_eq <- function(u) f_ml(eq_full(u))
eq_lav <- "fspat =~ l1*general + a2*picture + l4*blocks + a4*maze
 fverb =~ l2*general + l6*reading + l7*vocab
 fspat ~~ 1*fspat
 fverb ~~ 1*fverb
 fspat ~~ phi*fverb
 general ~~ th1*general
 picture ~~ b2*picture
 blocks ~~ th3*blocks
 maze ~~ b4*maze
 reading ~~ th5*reading
 vocab ~~ th6*vocab
 a2 == a4
 b2 == b4"
fe <- cfa(eq_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
ce <- coef(fe)
ue <- newton(f_eq, c(ce[["l1"]], ce[["l2"]], ce[["a2"]], ce[["l4"]], ce[["l6"]], ce[["l7"]], ce[["phi"]],
                     ce[["th1"]], ce[["b2"]], ce[["th3"]], ce[["th5"]], ce[["th6"]]))
stopifnot(max(abs(numDeriv::grad(f_eq, ue))) < 1e-9)
xe <- setNames(eq_full(ue), nm)
pe <- parTable(fe)
lab <- c(l1 = "l1", l2 = "l2", a2 = "l3", l4 = "l4", a4 = "l5", l6 = "l6", l7 = "l7", phi = "phi",
         th1 = "th1", b2 = "th2", th3 = "th3", b4 = "th4", th5 = "th5", th6 = "th6")
free <- pe$free > 0
pe$start[free] <- pe$est[free] <- xe[lab[pe$label[free]]]
ae <- cfa(pe, sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE, optim.method = "none")
score <- NULL
for (k in 1:2) {
  ts <- lavTestScore(ae, release = k, epc = TRUE)
  e <- ts$epc
  two <- if (k == 1) c("a2", "a4") else c("b2", "b4")
  score <- c(score, ts$test$X2 * (N - 1) / N, e$epc[e$label == two[1]], e$epc[e$label == two[2]])
}
put("eq_score", score)

# The residuals of the ML fit.
packed <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, 1:i]))
Sig <- sigma(x)
n <- N - 1
R <- S - Sig
V <- outer(diag(Sig), diag(Sig)) + Sig^2
W <- solve(Sig)
D <- numDeriv::jacobian(function(v) as.vector(sigma(v)), x, method.args = list(r = 6))
Dk <- lapply(seq_along(x), function(k) matrix(D[, k], p, p))
info <- outer(seq_along(x), seq_along(x), Vectorize(function(k, l) sum(diag(W %*% Dk[[k]] %*% W %*% Dk[[l]]))))
C <- 2 / n * solve(info)
J <- sapply(Dk, packed)
v_asym <- packed(V) / n - rowSums((J %*% C) * J)
r <- packed(R)
s2 <- packed(outer(diag(S), diag(S)))
z <- function(v) ifelse(abs(r) <= abs(packed(S)) * 1e-8 | v <= abs(r) * 1e-8 * sqrt(s2), 0, r / sqrt(pmax(v, 0)))
stopifnot(all(v_asym > 1e-12 * s2 | z(v_asym) == 0))
put("units_res_raw", r)
put("units_res_norm", z(packed(V) / n))
put("units_res_asym", z(v_asym))

# ULS.
f_uls <- function(t) 0.5 * sum((S - sigma(t))^2)
ru <- nlminb(x, f_uls, gradient = function(t) numDeriv::grad(f_uls, t),
             control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-15))
xu <- newton(f_uls, ru$par)
stopifnot(max(abs(numDeriv::grad(f_uls, xu))) < 1e-8)
put("uls_f", f_uls(xu))
put("uls_gfi", 1 - f_uls(xu) / (0.5 * sum(S^2)))

# One factor, the first loading fixed at 1.
S4 <- S[1:4, 1:4]
one <- function(t) c(1, t[1:3]) %*% t(c(1, t[1:3])) * t[8] + diag(t[4:7])
fs <- cfa("f =~ 1*general + l2*picture + l3*blocks + l4*maze
 f ~~ vf*f
 general ~~ u1*general
 picture ~~ u2*picture
 blocks ~~ u3*blocks
 maze ~~ u4*maze", sample.cov = S4, sample.nobs = N, likelihood = "wishart")
nm <- c("l2", "l3", "l4", "u1", "u2", "u3", "u4", "vf")
f1 <- ml_of(one, S4)
xs1 <- newton(f1, coef(fs)[nm])
stopifnot(max(abs(numDeriv::grad(f1, xs1))) < 1e-9)
put("matrix_start_x", xs1)
put("matrix_start_chisq", c((N - 1) * f1(xs1), 10 - 8))

# Two factors, l4 = 5 l3.
two <- function(t) {
  L <- matrix(0, 6, 2)
  L[1, ] <- t[1:2]
  L[2:4, 1] <- c(t[3], 5 * t[3], t[4])
  L[5:6, 2] <- t[5:6]
  L %*% matrix(c(1, t[7], t[7], 1), 2) %*% t(L) + diag(t[8:13])
}
fs <- cfa("fspat =~ l1*general + l3*picture + l4*blocks + l5*maze
 fverb =~ l2*general + l6*reading + l7*vocab
 fspat ~~ 1*fspat
 fverb ~~ 1*fverb
 fspat ~~ phi*fverb
 general ~~ th1*general
 picture ~~ th2*picture
 blocks ~~ th3*blocks
 maze ~~ th4*maze
 reading ~~ th5*reading
 vocab ~~ th6*vocab
 l4 == 5*l3", sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
nm <- c("l1", "l2", "l3", "l5", "l6", "l7", "phi", paste0("th", 1:6))
f2 <- ml_of(two, S)
xs2 <- newton(f2, coef(fs)[nm])
stopifnot(max(abs(numDeriv::grad(f2, xs2))) < 1e-9)
put("inest_prog_x", xs2)
put("inest_prog_chisq", c((N - 1) * f2(xs2), 21 - 13))

# Two uncorrelated factors, general on both: COSAN's F I F' + U^-1 with a
# diagonal U in the inverse form is this model with the unique variances
# 1 / u.
orth <- cfa("fspat =~ general + picture + blocks + maze
 fverb =~ general + reading + vocab", sample.cov = S, sample.nobs = N, likelihood = "wishart",
            std.lv = TRUE, orthogonal = TRUE)
put("cosan_orth_chisq", c(fitMeasures(orth, "chisq"), fitMeasures(orth, "df")))

# PARTIAL general: the partial covariances of the other five tests, packed
# lower triangle by rows, with the divisor N - 2 for the variable swept out.
Sp <- (S[-1, -1] - S[-1, 1] %o% S[1, -1] / S[1, 1]) * (N - 1) / (N - 2)
put("partial_general_cov", Sp[lower.tri(Sp, diag = TRUE)][order(row(Sp)[lower.tri(Sp, diag = TRUE)])])

writeLines(out, "tests/data/semra/ref_units.txt")
