# Reference values of the optimizer's runs in other units (tests/nlp/
# nlp_proc_e2e_test.cc): the ability covariances of examples/semra_cfa.qor
# (six tests of 112 children, two correlated factors with unit variances)
# fitted by ML, F = tr(S Sigma^-1) + ln|Sigma| - ln|S| - p, chi-square
# (N - 1) F, without constraints and with each of
#   equal    l2 = l3
#   lincon   l4 - l5 >= 9.5   (active)
#   bound    l4 <= 10         (active)
#   nlincon  l4 l5 >= 20      (active)
# The unconstrained fit is lavaan's (likelihood = "wishart") taken to full
# precision by Newton steps on F; a constrained one is F minimized by
# nlminb with its active constraint substituted, then Newton steps, the
# Karush-Kuhn-Tucker conditions checked (grad F = lambda grad c, lambda >
# 0 for c >= 0), and lavaan's fit with the constraint checked against it.
# Keys: <case>_chisq, <case>_x (l1-l7, phi, th1-th6).
# Run from the repository root: Rscript tests/reference/nlp_units.R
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
f_ml <- function(t) {
  Sig <- sigma(t)
  if (any(eigen(Sig, symmetric = TRUE, only.values = TRUE)$values <= 0)) return(Inf)
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus[1] - determinant(S)$modulus[1] - p
}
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
put("none_chisq", (N - 1) * f_ml(x))
put("none_x", x)

# lavaan's fit with the constraint (lavaan's own constrained optimizer).
lavaan_chisq <- function(constraint) {
  fc <- cfa(paste0(model, "\n ", constraint), sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
  stopifnot(lavInspect(fc, "converged"))
  fitMeasures(fc, "chisq")[[1]]
}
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
# The equality l2 = l3 substituted, Newton steps from lavaan's estimates.
fe <- cfa(paste0(model, "\n l2 == l3"), sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
eq_full <- function(u) { t <- numeric(14); t[-3] <- u; t[3] <- t[2]; t }
ue <- newton(function(u) f_ml(eq_full(u)), coef(fe)[nm][-3])
stopifnot(max(abs(numDeriv::grad(function(u) f_ml(eq_full(u)), ue))) < 1e-9)
put("equal_x", eq_full(ue))
put("equal_chisq", (N - 1) * f_ml(eq_full(ue)))
stopifnot(abs(fitMeasures(fe, "chisq")[[1]] - (N - 1) * f_ml(eq_full(ue))) < 1e-6)
# Each inequality is violated at the unconstrained optimum.
stopifnot(x[4] - x[5] < 9.5, x[4] > 10, x[4] * x[5] < 20)
kkt_fit("lincon", function(u) { t <- numeric(14); t[-5] <- u; t[5] <- t[4] - 9.5; t }, x[-5],
        function(t) t[4] - t[5] - 9.5)
kkt_fit("bound", function(u) { t <- numeric(14); t[-4] <- u; t[4] <- 10; t }, x[-4],
        function(t) 10 - t[4])
kkt_fit("nlincon", function(u) { t <- numeric(14); t[-5] <- u; t[5] <- 20 / t[4]; t }, x[-5],
        function(t) t[4] * t[5] - 20)
# lavaan's constrained fits agree.
chisq_of <- function(key) as.numeric(strsplit(grep(paste0("^", key, "_chisq "), out, value = TRUE), " ")[[1]][2])
stopifnot(abs(lavaan_chisq("l4 - l5 > 9.5") - chisq_of("lincon")) < 1e-5,
          abs(lavaan_chisq("l4 < 10") - chisq_of("bound")) < 1e-5,
          abs(lavaan_chisq("l4*l5 > 20") - chisq_of("nlincon")) < 1e-5)
writeLines(out, "tests/data/nlp/units_ref.txt")
