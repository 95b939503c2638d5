# Reference values of SEMRA's start values, computed independently in R on
# the public data of tests/data/semra from the formulas of the start-value
# methods written out as matrix algebra (S the covariance matrix with
# divisor N - 1, R its correlation matrix):
#   latent rows from composites: a factor k with indicators I_k is the
#     standardised sum of the standardised indicators,
#       cor(x_j, f_k) = sum(R[j, I_k]) / sqrt(sum(R[I_k, I_k])),
#       cor(f_k, f_l) = sum(R[I_k, I_l]) / sqrt(sum(R[I_k, I_k]) sum(R[I_l, I_l])),
#     var(f_k) = 1, cov(x_j, f_k) = sd_j cor(x_j, f_k);
#   coefficients by two-stage least squares with the variables without an
#     equation as instruments Z: for the regressors W of an equation of y,
#       b = (S_wz S_zz^-1 S_zw)^-1 S_wz S_zz^-1 S_zy
#     (ordinary least squares b = S_ww^-1 S_wy when W lies in Z);
#   one coefficient shared by the equations y_i = b x_i: the least-squares
#     solution of the stacked normal equations S(x_i, x_i) b = S(y_i, x_i);
#   variances and covariances of the errors: a' C b with a, b the rows of
#     I - B of the two variables (the residual covariances), C the joint
#     covariance of manifest and latent variables.
# Written out, the parameters sorted by name:
#   start_cfa_x    the three-factor CFA of x1-x9 without start values
#   start_path_x   y1 = b1 x1 + b2 x2 + e1, y2 = b3 y1 + b4 x3 + e2 (pd)
#   start_eqb_x    y1 = b x1 + e1, y2 = b x2 + e2 (pd)
#   start_path_ml_x, start_path_ml_fhat  lavaan's ML estimates of the path
#                  model (likelihood "wishart", the exogenous covariances
#                  fixed at the sample) and F, chi-square, df
# Run from the repository root: Rscript tests/reference/semra_start.R
suppressMessages(library(lavaan))
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
by_name <- function(v) v[order(names(v), method = "radix")]

# ---- the CFA: latent rows from composites, loadings, residual variances ----
S <- cov(as.matrix(hs[, paste0("x", 1:9)]))
R <- cov2cor(S)
sd <- sqrt(diag(S))
I <- list(1:3, 4:6, 7:9)
C <- matrix(0, 12, 12)
C[1:9, 1:9] <- S
for (k in 1:3) {
  sk <- sum(R[I[[k]], I[[k]]])
  C[1:9, 9 + k] <- C[9 + k, 1:9] <- sd * rowSums(R[, I[[k]]]) / sqrt(sk)
  for (l in 1:3) C[9 + k, 9 + l] <- sum(R[I[[k]], I[[l]]]) / sqrt(sk * sum(R[I[[l]], I[[l]]]))
}
v <- c()
for (j in 1:9) {
  k <- (j - 1) %/% 3 + 1
  l <- C[j, 9 + k] / C[9 + k, 9 + k]
  v[paste0("l", j)] <- l
  a <- numeric(12); a[j] <- 1; a[9 + k] <- -l
  v[paste0("th", j)] <- drop(t(a) %*% C %*% a)
}
v["p21"] <- C[11, 10]; v["p31"] <- C[12, 10]; v["p32"] <- C[12, 11]
put("start_cfa_x", by_name(v))

# ---- a path model: OLS and 2SLS ---------------------------------------------
S <- cov(as.matrix(pd[, c("x1", "x2", "x3", "y1", "y2")]))
Z <- c("x1", "x2", "x3")
tsls <- function(y, w) {
  Szz <- S[Z, Z]; Swz <- S[w, Z, drop = FALSE]
  drop(solve(Swz %*% solve(Szz, t(Swz)), Swz %*% solve(Szz, S[Z, y])))
}
b12 <- tsls("y1", c("x1", "x2"))
stopifnot(max(abs(b12 - solve(S[c("x1", "x2"), c("x1", "x2")], S[c("x1", "x2"), "y1"]))) < 1e-12)
b34 <- tsls("y2", c("y1", "x3"))
a1 <- c(x1 = -b12[[1]], x2 = -b12[[2]], x3 = 0, y1 = 1, y2 = 0)
a2 <- c(x1 = 0, x2 = 0, x3 = -b34[[2]], y1 = -b34[[1]], y2 = 1)
v <- c(b1 = b12[[1]], b2 = b12[[2]], b3 = b34[[1]], b4 = b34[[2]],
       vd1 = drop(t(a1) %*% S %*% a1), vd2 = drop(t(a2) %*% S %*% a2))
put("start_path_x", by_name(v))
fit <- sem("y1 ~ b1*x1 + b2*x2\n y2 ~ b3*y1 + b4*x3\n y1 ~~ vd1*y1\n y2 ~~ vd2*y2",
           sample.cov = S, sample.nobs = nrow(pd), likelihood = "wishart", se = "none",
           control = list(rel.tol = 1e-14))
est <- coef(fit)[c("b1", "b2", "b3", "b4", "vd1", "vd2")]
put("start_path_ml_x", by_name(est))
put("start_path_ml_fhat", c(fitMeasures(fit, "chisq") / (nrow(pd) - 1), fitMeasures(fit, c("chisq", "df"))))

# ---- one coefficient in two equations ---------------------------------------
S <- cov(as.matrix(pd[, c("x1", "x2", "y1", "y2")]))
A <- c(S["x1", "x1"], S["x2", "x2"]); r <- c(S["y1", "x1"], S["y2", "x2"])
b <- sum(A * r) / sum(A * A)
v <- c(b = b, vd1 = S["y1", "y1"] - 2 * b * S["y1", "x1"] + b^2 * S["x1", "x1"],
       vd2 = S["y2", "y2"] - 2 * b * S["y2", "x2"] + b^2 * S["x2", "x2"])
put("start_eqb_x", by_name(v))

writeLines(out, "tests/data/semra/ref_start.txt")
