# Reference implied covariance matrices of the SEMRA model tests, written
# out in R from the model matrices at fixed parameter values (the same
# values the tests give as start values), and checked against lavaan's own
# implied covariance of the same model with every parameter fixed.
#
#  - cfa3: three correlated factors with three indicators each (x1-x9),
#    factor variances fixed at 1: Sigma = L Phi L' + Theta.
#  - panel: one exogenous factor (x1-x3), two endogenous factors regressed
#    on it and on each other (y1-y4, y5-y8), six correlated errors:
#    Sigma = L (I - B)^-1 Psi (I - B)^-T L' + Theta.
#
# Every matrix is written packed as SEMRA keeps it: the lower triangle by
# rows. Run from the repository root: Rscript tests/reference/semra_models.R
suppressMessages(library(lavaan))
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
pack <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, 1:i]))

# ---- cfa3 ------------------------------------------------------------------
l <- c(0.9, 0.5, 0.65, 1.0, 1.1, 0.92, 0.6, 0.73, 0.67)
th <- c(0.55, 1.13, 0.84, 0.37, 0.45, 0.36, 0.8, 0.49, 0.57)
L <- matrix(0, 9, 3)
for (k in 1:9) L[k, (k - 1) %/% 3 + 1] <- l[k]
Phi <- matrix(c(1, 0.46, 0.47, 0.46, 1, 0.28, 0.47, 0.28, 1), 3, 3)
S_cfa <- L %*% Phi %*% t(L) + diag(th)
lav_cfa <- paste0(
  "f1 =~ ", l[1], "*x1 + ", l[2], "*x2 + ", l[3], "*x3\n",
  "f2 =~ ", l[4], "*x4 + ", l[5], "*x5 + ", l[6], "*x6\n",
  "f3 =~ ", l[7], "*x7 + ", l[8], "*x8 + ", l[9], "*x9\n",
  "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f3 ~~ 1*f3\n",
  "f1 ~~ 0.46*f2\n f1 ~~ 0.47*f3\n f2 ~~ 0.28*f3\n",
  paste0("x", 1:9, " ~~ ", th, "*x", 1:9, collapse = "\n"))
dimnames(S_cfa) <- list(paste0("x", 1:9), paste0("x", 1:9))
fit <- lavaan(lav_cfa, sample.cov = S_cfa, sample.nobs = 100, do.fit = FALSE, sample.cov.rescale = FALSE)
stopifnot(max(abs(lavInspect(fit, "implied")$cov - S_cfa)) < 1e-14)
put("cfa3_sigma", pack(S_cfa))

# ---- panel -----------------------------------------------------------------
vn <- c(paste0("x", 1:3), paste0("y", 1:8))
L <- matrix(0, 11, 3, dimnames = list(vn, NULL))
L[1:3, 1] <- c(1, 2.18, 1.82)
L[4:7, 2] <- c(1, 1.19, 1.17, 1.25)
L[8:11, 3] <- c(1, 1.19, 1.28, 1.27)
B <- matrix(0, 3, 3)
B[2, 1] <- 1.48
B[3, 1] <- 0.57
B[3, 2] <- 0.84
Psi <- diag(c(0.45, 3.87, 0.11))
Theta <- diag(c(0.08, 0.12, 0.47, 1.89, 7.37, 5.07, 3.15, 2.35, 4.95, 3.43, 3.25))
dimnames(Theta) <- list(vn, vn)
Theta["y5", "y1"] <- Theta["y1", "y5"] <- 0.62
Theta["y4", "y2"] <- Theta["y2", "y4"] <- 1.31
Theta["y6", "y2"] <- Theta["y2", "y6"] <- 2.15
Theta["y7", "y3"] <- Theta["y3", "y7"] <- 0.80
Theta["y8", "y4"] <- Theta["y4", "y8"] <- 0.35
Theta["y8", "y6"] <- Theta["y6", "y8"] <- 1.36
IB <- solve(diag(3) - B)
S_panel <- L %*% IB %*% Psi %*% t(IB) %*% t(L) + Theta
lav_panel <- "
  ind60 =~ 1*x1 + 2.18*x2 + 1.82*x3
  dem60 =~ 1*y1 + 1.19*y2 + 1.17*y3 + 1.25*y4
  dem65 =~ 1*y5 + 1.19*y6 + 1.28*y7 + 1.27*y8
  dem60 ~ 1.48*ind60
  dem65 ~ 0.57*ind60 + 0.84*dem60
  ind60 ~~ 0.45*ind60
  dem60 ~~ 3.87*dem60
  dem65 ~~ 0.11*dem65
  x1 ~~ 0.08*x1
  x2 ~~ 0.12*x2
  x3 ~~ 0.47*x3
  y1 ~~ 1.89*y1
  y2 ~~ 7.37*y2
  y3 ~~ 5.07*y3
  y4 ~~ 3.15*y4
  y5 ~~ 2.35*y5
  y6 ~~ 4.95*y6
  y7 ~~ 3.43*y7
  y8 ~~ 3.25*y8
  y1 ~~ 0.62*y5
  y2 ~~ 1.31*y4
  y2 ~~ 2.15*y6
  y3 ~~ 0.80*y7
  y4 ~~ 0.35*y8
  y6 ~~ 1.36*y8
"
dimnames(S_panel) <- list(vn, vn)
fit <- lavaan(lav_panel, sample.cov = S_panel, sample.nobs = 100, do.fit = FALSE, sample.cov.rescale = FALSE)
imp <- lavInspect(fit, "implied")$cov[vn, vn]
stopifnot(max(abs(imp - S_panel)) < 1e-12)
put("panel_sigma", pack(S_panel))

writeLines(out, "tests/data/semra/ref_models.txt")
