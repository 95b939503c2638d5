# Reference values of SEMRA's model statements and inputs on the ability
# covariances of examples/semra_cfa.qor (six tests of 112 children), for
# tests/semra/semra_models_e2e_test.cc. Each fit is lavaan's ML fit
# (likelihood = "wishart") taken to full precision by Newton steps on the
# fit function written out, F = tr(S Sigma^-1) + ln|Sigma| - ln|S| - p.
#
#   matrix_start_x, _chisq   one factor of general, picture, blocks and maze,
#                            the loading of general fixed at 1: l2, l3, l4,
#                            u1-u4 (unique variances), vf (the factor's
#                            variance), by name; the chi-square (N - 1) F and
#                            its degrees of freedom
#   inest_prog_x, _chisq     the two-factor model of the units tests with the
#                            loading of blocks 5 times that of picture
#                            (l4 = zz l3 / 10, zz = 50): l1-l3, l5-l7, phi,
#                            th1-th6; the chi-square and its degrees of
#                            freedom
# Run from the repository root: Rscript tests/reference/semra_statements.R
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
f_ml <- function(sigma, S) function(t) {
  Sig <- sigma(t)
  if (any(eigen(Sig, symmetric = TRUE, only.values = TRUE)$values <= 0)) return(Inf)
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus[1] - determinant(S)$modulus[1] - nrow(S)
}
newton <- function(f, t) {
  for (k in 1:20) t <- t - solve(hessian(f, t), grad(f, t))
  stopifnot(max(abs(grad(f, t))) < 1e-9)
  t
}

# One factor, the first loading fixed at 1.
S4 <- S[1:4, 1:4]
one <- function(t) c(1, t[1:3]) %*% t(c(1, t[1:3])) * t[8] + diag(t[4:7])
fit <- cfa("f =~ 1*general + l2*picture + l3*blocks + l4*maze
 f ~~ vf*f
 general ~~ u1*general
 picture ~~ u2*picture
 blocks ~~ u3*blocks
 maze ~~ u4*maze", sample.cov = S4, sample.nobs = N, likelihood = "wishart")
nm <- c("l2", "l3", "l4", "u1", "u2", "u3", "u4", "vf")
f1 <- f_ml(one, S4)
x1 <- newton(f1, coef(fit)[nm])
put("matrix_start_x", x1)
put("matrix_start_chisq", c((N - 1) * f1(x1), 10 - 8))

# Two factors, l4 = 5 l3.
two <- function(t) {
  L <- matrix(0, 6, 2)
  L[1, ] <- t[1:2]
  L[2:4, 1] <- c(t[3], 5 * t[3], t[4])
  L[5:6, 2] <- t[5:6]
  L %*% matrix(c(1, t[7], t[7], 1), 2) %*% t(L) + diag(t[8:13])
}
fit <- cfa("fspat =~ l1*general + l3*picture + l4*blocks + l5*maze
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
f2 <- f_ml(two, S)
x2 <- newton(f2, coef(fit)[nm])
put("inest_prog_x", x2)
put("inest_prog_chisq", c((N - 1) * f2(x2), 21 - 13))

writeLines(out, "tests/data/semra/ref_statements.txt")
