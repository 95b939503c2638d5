# References for RANCURV's MCMC statement. Run from the repository root:
#   Rscript tests/reference/rancurv_mcmc.R
# Writes tests/rancurv/data/mcmc_small.csv, mcmc_conj.csv (data),
# mcmc_chain_<case>.csv (chains) and mcmc_conj_ref.csv (exact posterior).
#
# 1. Chains written out. Model y = b0 + b1 x + u + e, e ~ N(0, s2e),
#    u ~ N(0, s2u) by subject g, parameters (b0, b1, s2e, s2u) started at
#    fixed values, proposal covariance P given (as COVDATA=, its variables
#    stored in the order s2e, b0, s2u, b1, each observation the row of its
#    variable). The generator: seed * 397204094 mod 2^31 - 1 (split
#    multiplication, exact in double precision), uniform = seed / (2^31 - 1),
#    a normal deviate the cosine half of Box-Muller from two uniforms.
#    Random-walk Metropolis on the marginal log likelihood (dmvnorm per
#    subject) or, with NOINTEGRATE, on the joint log density; joint steps
#    x + L z (L = chol(P), scale 1 with a given P), or one parameter at a
#    time with sd L_ii; then each subject's u with sd 2.4 / sqrt(H_s), H_s
#    the negative second derivative of its log posterior at the empirical
#    Bayes mode; acceptance when d >= 0 or log(uniform) <= d; adaptation
#    every ADJINCR iterations during the first ADJSCALE: factor
#    g(r) = 12 r - 2 (r > 1/4) or 3.6 r + 0.1, sds times sqrt(g), joint P
#    from the states since the last adaptation.
# 2. The conjugate case: known variances (s2e = 0.5, s2u = 0.8), flat prior
#    on (b0, b1): the posterior of (b0, b1, u) is normal with precision
#    C = [X'X/s2e, X'Z/s2e; Z'X/s2e, Z'Z/s2e + I/s2u] and mean
#    C^-1 [X'y; Z'y] / s2e (the mixed-model equations).
out <- "tests/rancurv/data"
M <- 2147483647
mulmod <- function(a, s) { hi <- a %/% 65536; lo <- a %% 65536; ((hi * s) %% M * 65536 + lo * s) %% M }
gen <- new.env()
uni <- function() { gen$seed <- mulmod(397204094, gen$seed); gen$seed / M }
nor <- function() { u1 <- uni(); u2 <- uni(); sqrt(-2 * log(u1)) * cos(6.283185307179586 * u2) }
FAIL <- -1e20

# ---- data ------------------------------------------------------------------
small <- data.frame(g = rep(1:5, each = 4), x = rep(0:3, 5))
small$y <- c(1.2, 2.1, 2.9, 4.2, 0.3, 1.4, 2.2, 2.8, 1.9, 2.8, 4.1, 4.6,
             0.8, 1.6, 2.7, 3.9, 1.1, 1.7, 3.3, 3.8)
write.csv(small, file.path(out, "mcmc_small.csv"), row.names = FALSE)

# ---- 1. chains -------------------------------------------------------------
P <- matrix(c(0.040, -0.010, 0.002, 0.001,
              -0.010, 0.006, 0.000, -0.001,
              0.002, 0.000, 0.010, 0.002,
              0.001, -0.001, 0.002, 0.050), 4, 4)  # order b0, b1, s2e, s2u
cov_order <- c(3, 1, 4, 2)                          # s2e, b0, s2u, b1
covds <- as.data.frame(P[cov_order, cov_order]); names(covds) <- c("s2e", "b0", "s2u", "b1")
write.csv(covds, file.path(out, "mcmc_cov.csv"), row.names = FALSE)
x0 <- c(1, 0.9, 0.3, 0.6)
subj <- split(small, small$g)
S <- length(subj)

sub_lp <- function(th, s, u) {
  d <- subj[[s]]
  if (th[3] < 1.110223024625157e-12 || th[4] <= 0) return(FAIL)
  sum(dnorm(d$y, th[1] + th[2] * d$x + u, sqrt(th[3]), log = TRUE)) + dnorm(u, 0, sqrt(th[4]), log = TRUE)
}
marg <- function(th) {
  if (th[3] < 1.110223024625157e-12 || th[4] <= 0) return(FAIL)
  tot <- 0
  for (d in subj) {
    k <- nrow(d); V <- th[3] * diag(k) + th[4]
    r <- d$y - th[1] - th[2] * d$x
    tot <- tot - 0.5 * (k * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)))
  }
  tot
}
eb <- function(th) sapply(subj, function(d) {
  H <- nrow(d) / th[3] + 1 / th[4]; sum(d$y - th[1] - th[2] * d$x) / th[3] / H })
hsd <- function(th) sapply(subj, function(d) 1 / sqrt(nrow(d) / th[3] + 1 / th[4]))
# The lower Cholesky factor row by row; a pivot at or below
# 1.110223024625157e-12 |P_ii| leaves a zero column (a direction that
# does not move).
cholrow <- function(P) {
  n <- nrow(P); L <- matrix(0, n, n)
  for (i in 1:n) {
    if (i > 1) for (j in 1:(i - 1)) L[i, j] <- if (L[j, j] == 0) 0 else (P[i, j] - sum(L[i, seq_len(j - 1)] * L[j, seq_len(j - 1)])) / L[j, j]
    d <- P[i, i] - sum(L[i, seq_len(i - 1)]^2)
    tol <- if (P[i, i] != 0) 1.110223024625157e-12 * abs(P[i, i]) else 1.110223024625157e-12
    L[i, i] <- if (d > tol) sqrt(d) else 0
  }
  L
}
gfac <- function(r) if (r > 0.25) 12 * r - 2 else 3.6 * r + 0.1

chain <- function(seed, nsamp, nburn, adjscale = 0, adjincr = 0, single = FALSE, noint = FALSE) {
  gen$seed <- seed
  n <- 4; x <- x0
  L <- cholrow(P); sig <- diag(L)
  u <- eb(x); fac <- 2.4 * hsd(x)
  ell <- sapply(1:S, function(s) sub_lp(x, s, u[s]))
  obj <- if (noint) sum(ell) else marg(x)
  nc <- if (single) n else 1
  acc <- rep(0, nc); accl <- acc; racc <- rep(0, S); raccl <- racc
  sx <- rep(0, n); sxx <- matrix(0, n, n)
  rows <- list(); viol <- 0
  t0 <- 0; adc <- 1; smp <- 0
  rec <- function() rows[[length(rows) + 1]] <<- c(x, u, obj, smp)
  if (nburn == 0) {
    smp <- 1; rec(); acc[] <- 1; racc[] <- 1
    if (adjscale > 0 && !single) { sx <- sx + x; sxx <- sxx + x %o% x }
    adc <- 2; t0 <- 1
  }
  # With NOINTEGRATE the subjects' log posteriors at the proposal replace
  # theirs when it is accepted.
  ell_new <- ell
  lp <- function(th) {
    if (!noint) return(marg(th))
    ell_new <<- sapply(1:S, function(s) sub_lp(th, s, u[s]))
    if (any(ell_new <= FAIL)) FAIL else sum(ell_new)
  }
  acc_rule <- function(old, new) {
    if (!(new > FAIL)) return(FALSE)
    d <- new - old
    if (d >= 0) TRUE else log(uni()) <= d
  }
  if (t0 <= nsamp + nburn - 1) for (t in t0:(nsamp + nburn - 1)) {
    if (t < adjscale) {
      if (adc == adjincr) {
        if (single) sig <- sig * sqrt(sapply((acc - accl) / adc, gfac))
        else {
          Pn <- sqrt(gfac((acc[1] - accl[1]) / adc)) * (sxx - sx %o% sx / adjincr) / adjincr
          L <- cholrow(Pn); sx[] <- 0; sxx[] <- 0
        }
        fac <- fac * sqrt(sapply((racc - raccl) / adc, gfac))
        accl <- acc; raccl <- racc; adc <- 1
      } else adc <- adc + 1
    }
    if (t == nburn) { accl <- accl - acc; acc[] <- 0; raccl <- raccl - racc; racc[] <- 0; viol <- 0 }
    moved <- FALSE
    for (c in 1:nc) {
      xs <- x
      if (single) x[c] <- x[c] + sig[c] * nor()
      else { z <- sapply(1:n, function(i) nor()); x <- x + as.numeric(L %*% z) }
      new <- lp(x)
      if (acc_rule(obj, new)) { obj <- new; acc[c] <- acc[c] + 1; moved <- TRUE; if (noint) ell <- ell_new } else x <- xs
      if (!single && t < adjscale) { sx <- sx + x; sxx <- sxx + x %o% x }
    }
    for (s in 1:S) {
      if (!noint && moved) ell[s] <- sub_lp(x, s, u[s])
      cand <- u[s] + fac[s] * nor()
      new <- sub_lp(x, s, cand)
      if (acc_rule(ell[s], new)) {
        if (noint) obj <- obj + (new - ell[s])
        u[s] <- cand; ell[s] <- new; racc[s] <- racc[s] + 1
      }
    }
    if (t >= nburn) { smp <- smp + 1; rec() }
  }
  m <- do.call(rbind, rows)
  colnames(m) <- c("b0", "b1", "s2e", "s2u", paste0("u_", 1:S), "LogPost", "Sample")
  list(chain = m, rates = c(Boundary = (nsamp - viol) / nsamp, if (single) setNames(acc / nsamp, c("b0", "b1", "s2e", "s2u")) else c(Sampling = acc / nsamp), Random = sum(racc) / (nsamp * S)))
}
cases <- list(
  joint = list(seed = 12345, nsamp = 20, nburn = 3),
  adapt = list(seed = 777, nsamp = 10, nburn = 40, adjscale = 40, adjincr = 10),
  single = list(seed = 2024, nsamp = 15, nburn = 0, adjscale = 20, adjincr = 5, single = TRUE, noint = TRUE))
for (nm in names(cases)) {
  r <- do.call(chain, cases[[nm]])
  write.csv(as.data.frame(apply(r$chain, 2, function(v) sprintf("%.17g", v))), file.path(out, paste0("mcmc_chain_", nm, ".csv")), row.names = FALSE, quote = FALSE)
  write.csv(data.frame(name = names(r$rates), value = sprintf("%.17g", r$rates)), file.path(out, paste0("mcmc_rates_", nm, ".csv")), row.names = FALSE, quote = FALSE)
}

# ---- 2. the conjugate case -----------------------------------------------------
set.seed(61)
conj <- data.frame(g = rep(1:8, each = 4), x = rep(c(-1.5, -0.5, 0.5, 1.5), 8))
ug <- rnorm(8, 0, sqrt(0.8))
conj$y <- round(2 + 0.7 * conj$x + ug[conj$g] + rnorm(32, 0, sqrt(0.5)), 2)
write.csv(conj, file.path(out, "mcmc_conj.csv"), row.names = FALSE)
X <- cbind(1, conj$x); Z <- outer(conj$g, 1:8, "==") * 1
C <- rbind(cbind(crossprod(X) / 0.5, crossprod(X, Z) / 0.5), cbind(crossprod(Z, X) / 0.5, crossprod(Z) / 0.5 + diag(8) / 0.8))
V <- solve(C); mu <- V %*% c(crossprod(X, conj$y), crossprod(Z, conj$y)) / 0.5
nm <- c("b0", "b1", paste0("u_", 1:8))
write.csv(data.frame(name = nm, mean = sprintf("%.17g", mu), var = sprintf("%.17g", diag(V))),
          file.path(out, "mcmc_conj_ref.csv"), row.names = FALSE, quote = FALSE)
