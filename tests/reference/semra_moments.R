# Reference values of SEMRA's moment step, computed independently in R on
# the public data of tests/data/semra: the ability scores x1-x9 of 301
# children (hs.csv) and the panel indicators of democracy and
# industrialisation of 75 countries (pd.csv), with cov.wt, solve,
# determinant, lavaan's asymptotic covariance of the moments (the matrix
# lavInspect(fit, "gamma") shows) and its WLS and DWLS weights
# (lavInspect(fit, "wls.v")), and formulas written out below.
#
# Every matrix over the variables is written packed as SEMRA keeps it: the
# lower triangle by rows, (1,1) (2,1) (2,2) (3,1) ...; a matrix over the
# distinct moments (Gamma and its inverse) is packed the same way over the
# moments in that order.
# Run from the repository root: Rscript tests/reference/semra_moments.R
suppressMessages(library(lavaan))
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))

# Packed lower triangle by rows of a symmetric matrix.
pack <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, 1:i]))
# The moments in SEMRA's order, as positions in lavaan's vech order (by
# columns of the lower triangle).
moment_order <- function(p) {
  vech_index <- matrix(0, p, p)
  k <- 0
  for (j in 1:p) for (i in j:p) { k <- k + 1; vech_index[i, j] <- k }
  unlist(lapply(1:p, function(i) vech_index[i, 1:i]))
}
reorder_gamma <- function(g, p) { o <- moment_order(p); g[o, o] }

# ---- moments of x1-x9 ----------------------------------------------------
x <- as.matrix(hs[, paste0("x", 1:9)])
n <- nrow(x); p <- ncol(x)
S <- cov.wt(x)$cov                       # divisor N - 1 (VARDEF=DF)
R <- cov2cor(S)
put("hs9_n", n)
put("hs9_mean", colMeans(x))
put("hs9_sd", sqrt(diag(S)))
put("hs9_cov", pack(S))
put("hs9_corr", pack(R))
put("hs9_cov_inverse", pack(solve(S)))
put("hs9_corr_inverse", pack(solve(R)))
put("hs9_logdet_cov", determinant(S)$modulus)
put("hs9_logdet_corr", determinant(R)$modulus)
put("hs9_cov_n", pack(cov.wt(x, method = "ML")$cov))   # VARDEF=N
# Skewness and kurtosis: unbiased (G1, G2) and biased (g1, g2, BIASKUR).
d <- sweep(x, 2, colMeans(x))
m2 <- colSums(d^2) / n; m3 <- colSums(d^3) / n; m4 <- colSums(d^4) / n
g1 <- m3 / m2^1.5; g2 <- m4 / m2^2 - 3
G1 <- g1 * sqrt(n * (n - 1)) / (n - 2)
G2 <- ((n + 1) * g2 + 6) * (n - 1) / ((n - 2) * (n - 3))
put("hs9_skew", G1); put("hs9_kurt", G2)
put("hs9_skew_biased", g1); put("hs9_kurt_biased", g2)
# Mardia's multivariate kurtosis with the biased covariance matrix.
Sb <- cov.wt(x, method = "ML")$cov
q2 <- rowSums((d %*% solve(Sb)) * d)
b2p <- mean(q2^2); e <- p * (p + 2)
put("hs9_mardia", b2p - e)
put("hs9_mardia_relative", b2p / e)
put("hs9_mardia_normal", (b2p - e) / sqrt(8 * e / n))
contrib <- sort(q2^2, decreasing = TRUE)[1:5]
put("hs9_mardia_top", (contrib - e) / sqrt(8 * e / n))
put("hs9_mardia_top_obs", order(q2^2, decreasing = TRUE)[1:5])
put("hs9_mean_scaled", sum(G2) / (3 * p))
put("hs9_adj_mean_scaled", sum(pmax(G2, -6 / (p + 2))) / (3 * p))

# ---- WEIGHT= sex and FREQ= grade ------------------------------------------
w <- hs$sex
mw <- colSums(w * x) / sum(w)
dw <- sweep(x, 2, mw)
put("hs9w_mean", mw)
put("hs9w_cov", pack(crossprod(dw * sqrt(w)) / (n - 1)))            # VARDEF=DF: N - 1
put("hs9w_cov_wdf", pack(crossprod(dw * sqrt(w)) / (sum(w) - 1)))   # VARDEF=WDF
put("hs9w_sumwgt", sum(w))
keep <- !is.na(hs$grade)
f <- hs$grade[keep]; xf <- x[keep, ]
mf <- colSums(f * xf) / sum(f)
df <- sweep(xf, 2, mf)
put("hs9f_n", sum(f))
put("hs9f_mean", mf)
put("hs9f_cov", pack(crossprod(df * sqrt(f)) / (sum(f) - 1)))

# ---- PARTIAL x7 x8 of x1-x6 -------------------------------------------------
S8 <- cov.wt(x[, 1:8])$cov
a <- 1:6; b <- 7:8
Sp <- (S8[a, a] - S8[a, b] %*% solve(S8[b, b]) %*% S8[b, a]) * (n - 1) / (n - 1 - 2)
put("hs6p_cov", pack(Sp))
put("hs6p_corr", pack(cov2cor(Sp)))
put("hs6p_logdet_cov", determinant(Sp)$modulus)

# ---- uncorrected moments of x1-x3 (UCOV: divisor N) -------------------------
x3 <- x[, 1:3]
U <- crossprod(x3) / n
put("hs3u_cov", pack(U))
put("hs3u_corr", pack(cov2cor(U)))

# ---- BY DESCENDING school: the groups school = 1, then school = 0 ----------
for (g in c(1, 0)) {
  xg <- x[hs$school == g, 1:3]
  put(paste0("hs3_by", g, "_cov"), pack(cov.wt(xg)$cov))
  put(paste0("hs3_by", g, "_gamma"),
      pack(reorder_gamma(lavaan:::lav_samplestats_Gamma(xg, meanstructure = FALSE), 3)))
}

# ---- AUGMENT with UCOV: the moments of x1, x2 and the constant 1 about
# zero; the intercept takes one degree of freedom (VARDEF=DF: N - 1)
put("hs2_augment", pack(crossprod(cbind(x[, 1:2], 1)) / (n - 1)))

# ---- asymptotic covariance of the moments of x1-x4 --------------------------
y <- x[, 1:4]
q <- 4
model <- "f =~ x1 + x2 + x3 + x4"
fit <- cfa(model, data = hs, estimator = "WLS")
gam <- lavInspect(fit, "gamma")        # biased distribution-free estimate
put("hs4_gamma_biased", pack(reorder_gamma(gam, q)))
put("hs4_wlsv", pack(reorder_gamma(lavInspect(fit, "wls.v"), q)))
gam_u <- lavaan:::lav_samplestats_Gamma(y, meanstructure = FALSE, unbiased = TRUE)
put("hs4_gamma_unbiased", pack(reorder_gamma(gam_u, q)))
fitd <- cfa(model, data = hs, estimator = "DWLS")
put("hs4_dwls_wlsv_diag", diag(reorder_gamma(lavInspect(fitd, "wls.v"), q)))
# The asymptotic covariance of the correlations, written out from the
# standardised fourth moments rho_ijkl = E(z_i z_j z_k z_l), z the
# variables standardised with the biased standard deviations.
z <- scale(y, scale = sqrt(colMeans(sweep(y, 2, colMeans(y))^2)))
rho <- function(i, j, k, l) mean(z[, i] * z[, j] * z[, k] * z[, l])
Rr <- cor(y)
pairs <- do.call(rbind, lapply(1:q, function(i) cbind(i, 1:i)))
G <- matrix(0, nrow(pairs), nrow(pairs))
for (s in seq_len(nrow(pairs))) for (t in seq_len(nrow(pairs))) {
  i <- pairs[s, 1]; j <- pairs[s, 2]; k <- pairs[t, 1]; l <- pairs[t, 2]
  G[s, t] <- rho(i, j, k, l) - 0.5 * Rr[i, j] * (rho(i, i, k, l) + rho(j, j, k, l)) -
    0.5 * Rr[k, l] * (rho(k, k, i, j) + rho(l, l, i, j)) +
    0.25 * Rr[i, j] * Rr[k, l] * (rho(i, i, k, k) + rho(i, i, l, l) + rho(j, j, k, k) + rho(j, j, l, l))
}
put("hs4_gamma_corr", pack(G))
# The same four variables' correlation Gamma checked by the delta method
# against lavaan's covariance Gamma: the correlations r = D^-1/2 s D^-1/2
# have Jacobian J, and J Gamma J' is their asymptotic covariance.
sb <- cov.wt(y, method = "ML")$cov
J <- matrix(0, nrow(pairs), nrow(pairs))
for (s in seq_len(nrow(pairs))) {
  i <- pairs[s, 1]; j <- pairs[s, 2]
  for (t in seq_len(nrow(pairs))) {
    k <- pairs[t, 1]; l <- pairs[t, 2]
    if (i == j) next
    if (k == i && l == j) J[s, t] <- 1 / sqrt(sb[i, i] * sb[j, j])
    if (k == i && l == i) J[s, t] <- -0.5 * sb[i, j] / sqrt(sb[j, j]) / sb[i, i]^1.5
    if (k == j && l == j) J[s, t] <- -0.5 * sb[i, j] / sqrt(sb[i, i]) / sb[j, j]^1.5
  }
}
gb <- reorder_gamma(gam, q)
delta <- J %*% gb %*% t(J)
off <- pairs[, 1] != pairs[, 2]
stopifnot(max(abs(delta[off, off] - G[off, off])) < 1e-12)
put("hs4_kappa_ls", {
  s <- cov.wt(y, method = "ML")$cov
  A <- 0; B <- 0; C <- 0
  for (i in 1:q) for (j in 1:i) for (k in 1:j) for (l in 1:k) {
    d0 <- s[i, j] * s[k, l] + s[i, k] * s[j, l] + s[i, l] * s[j, k]
    m <- mean((y[, i] - mean(y[, i])) * (y[, j] - mean(y[, j])) * (y[, k] - mean(y[, k])) * (y[, l] - mean(y[, l])))
    A <- A + m / d0; B <- B + d0^2; C <- C + m * d0
  }
  c(24 * A / (q * (q + 1) * (q + 2) * (q + 3)) - 1, C / B - 1)
})

# ---- PD: x1-x3 y1-y4, the unbiased Gamma and the GLS weights ----------------
v <- as.matrix(pd[, c("x1", "x2", "x3", "y1", "y2", "y3", "y4")])
pv <- ncol(v)
put("pd7_gamma_unbiased", pack(reorder_gamma(lavaan:::lav_samplestats_Gamma(v, meanstructure = FALSE, unbiased = TRUE), pv)))
put("pd7_gamma_biased", pack(reorder_gamma(lavaan:::lav_samplestats_Gamma(v, meanstructure = FALSE), pv)))
Sv <- cov.wt(v)$cov
put("pd7_cov_inverse", pack(solve(Sv)))
put("pd7_corr_inverse", pack(solve(cov2cor(Sv))))
put("pd7_logdet_cov", determinant(Sv)$modulus)

# ---- a covariance-matrix input: the six ability tests (n = 112) ------------
ac <- ability.cov$cov
# The matrix as a TYPE=COV data set (tests/data/semra/ability.csv): COV rows
# by _NAME_, then the N row; and its correlations without STD rows.
matrix_rows <- function(type, m) paste(type, rownames(m), apply(m, 1, function(r) paste(sprintf("%.17g", r), collapse = ",")), sep = ",")
header <- paste(c("_TYPE_", "_NAME_", colnames(ac)), collapse = ",")
writeLines(c(header, matrix_rows("COV", ac), paste0("N,,", paste(rep(ability.cov$n.obs, 6), collapse = ","))),
           "tests/data/semra/ability.csv")
writeLines(c(header, matrix_rows("CORR", cov2cor(ac)), paste0("N,,", paste(rep(ability.cov$n.obs, 6), collapse = ","))),
           "tests/data/semra/ability_corr.csv")
put("ability_cov", pack(ac))
put("ability_corr", pack(cov2cor(ac)))
put("ability_logdet_cov", determinant(ac)$modulus)
put("ability_logdet_corr", determinant(cov2cor(ac))$modulus)
put("ability_cov_inverse", pack(solve(ac)))

writeLines(out, "tests/data/semra/ref_moments.txt")
