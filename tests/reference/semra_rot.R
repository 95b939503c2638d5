# Reference values of SEMRA's FACTOR rotations (tests/data/semra/ref_rot.txt):
# the exploratory three-factor ML model of the ability scores x1-x9 fitted
# to their correlation matrix by factanal (tight optimizer tolerances), its
# uniquenesses, and the unrotated loadings rotated by GPArotation (orthogonal
# Crawford-Ferguson with kappa = gamma / p is the orthomax of gamma:
# quartimax 0, varimax 1, equamax m/2, parsimax p(m-1)/(p+m-2)), varimax
# with Kaiser's row normalisation, and the principal axes of L'L. The test
# matches columns up to sign and order. Loadings are written variable by
# variable (rows of the p x m matrix).
# Run from the repository root: Rscript tests/reference/semra_rot.R
suppressMessages(library(GPArotation))
hs <- read.csv("tests/data/semra/hs.csv")
X <- as.matrix(hs[, paste0("x", 1:9)])
R <- cor(X)
p <- 9; m <- 3
fa <- factanal(covmat = R, factors = m, n.obs = nrow(X), rotation = "none",
               control = list(nstart = 1, lower = 1e-4, opt = list(factr = 1, pgtol = 0, maxit = 10000)))
L <- unclass(fa$loadings)
# The ML fit function at the solution, from its definition.
Sig <- L %*% t(L) + diag(fa$uniquenesses)
f <- log(det(Sig)) + sum(diag(R %*% solve(Sig))) - log(det(R)) - p
out <- file("tests/data/semra/ref_rot.txt", "w")
w <- function(key, v) writeLines(paste(key, paste(sprintf("%.17g", v), collapse = " ")), out)
w("rot_unique", fa$uniquenesses)
w("rot_fhat", f)
w("rot_sigma", Sig[lower.tri(Sig, diag = TRUE)])
orth <- function(g) cfT(L, kappa = g / p, eps = 1e-7, maxit = 100000, normalize = FALSE)$loadings
# Each rotation's loadings and the factor score coefficients of its
# factors, Sigma^-1 L* (orthogonal rotations of uncorrelated factors).
rotated <- function(key, Lr) {
  w(key, t(Lr))
  w(paste0(key, "_score"), t(solve(Sig) %*% Lr))
}
rotated("rot_quartimax", orth(0))
rotated("rot_varimax", orth(1))
rotated("rot_equamax", orth(m / 2))
rotated("rot_parsimax", orth(p * (m - 1) / (p + m - 2)))
rotated("rot_varimax_norm", Varimax(L, normalize = TRUE, eps = 1e-7, maxit = 100000)$loadings)
# stats::varimax (planar rotations, as tight as double precision allows).
w("rot_varimax_stats", t(unclass(varimax(L, normalize = FALSE, eps = 1e-15)$loadings)))
w("rot_varimax_norm_stats", t(unclass(varimax(L, normalize = TRUE, eps = 1e-15)$loadings)))
V <- eigen(crossprod(L), symmetric = TRUE)$vectors
rotated("rot_principal", L %*% V)
w("rot_principal_ss", colSums((L %*% V)^2))
# Factor score coefficients W = Sigma^-1 L times L': the same for every
# orientation of the loadings (P = I).
W <- solve(Sig) %*% L
w("rot_score_proj", t(W %*% t(L)))  # row by row
close(out)
