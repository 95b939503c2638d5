# Reference values of the response functions, their covariance matrices and
# the weighted-least-squares fits of tests/tabfit/tbfwls_e2e_test.cc.
# Everything is written out by hand: the cell probabilities of each
# population, the functions F and their Jacobian H = dF/dp, the delta-method
# covariance S = (H diag(p) H' - (Hp)(Hp)')/n of the multinomial, and the
# estimates b = (sum X'S^-1X)^-1 sum X'S^-1F with Cov(b) = (sum X'S^-1X)^-1,
# the Wald chi-squares b'V^-1b of parameter blocks and the residual
# chi-square sum F'S^-1F - b'sum X'S^-1F.
# Run: Rscript tests/reference/tabfit_wls.R ; prints C++ initialisers.
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))

# ---- The 2x3x3 table: populations g = x, y; responses a and b (3 levels
# each); the weight-0 observation of y at (a, b) = (2, 3) is skipped, so
# that cell is empty.
w <- rbind(x = c(10, 5, 3, 4, 8, 6, 2, 7, 9), y = c(6, 4, 5, 3, 7, 0, 1, 8, 9))
a <- rep(1:3, each = 3); b <- rep(1:3, 3)
ind <- function(v, l) as.numeric(v == l)

functions <- function(kind, p, n) {
  if (kind == "marginals") { H <- rbind(ind(a, 1), ind(a, 2), ind(b, 1), ind(b, 2)); return(list(F = H %*% p, H = H)) }
  if (kind == "means") { H <- rbind(a, b); return(list(F = H %*% p, H = H)) }
  if (kind == "joint") { H <- diag(9)[1:8, ]; return(list(F = H %*% p, H = H)) }
  if (kind == "expression") {
    # RESPONSE 1 -1 0 0, 0 0 1 -1 LOG <the four marginals>: log-ratios of
    # the first two levels of a and of b.
    B <- rbind(ind(a, 1), ind(a, 2), ind(b, 1), ind(b, 2))
    A <- rbind(c(1, -1, 0, 0), c(0, 0, 1, -1))
    mm <- as.vector(B %*% p)
    return(list(F = A %*% log(mm), H = A %*% (B / mm)))
  }
  M <- rbind(ind(a, 1), ind(a, 2), ind(a, 3), ind(b, 1), ind(b, 2), ind(b, 3))
  m <- as.vector(M %*% p)
  F <- c(); H <- NULL
  for (v in 0:1) {
    mv <- m[v * 3 + 1:3]; Mv <- M[v * 3 + 1:3, ]
    for (l in 1:2) {
      if (kind == "logits") { F <- c(F, log(mv[l] / mv[3])); h <- Mv[l, ] / mv[l] - Mv[3, ] / mv[3] }
      if (kind == "clogits") {
        cl <- sum(mv[1:l]); F <- c(F, log((1 - cl) / cl))
        h <- ifelse(colSums(Mv[1:l, , drop = FALSE]) > 0, 1 / cl, 1 / (cl - 1))
      }
      if (kind == "alogits") { F <- c(F, log(mv[l + 1] / mv[l])); h <- -Mv[l, ] / mv[l] + Mv[l + 1, ] / mv[l + 1] }
      H <- rbind(H, h)
    }
  }
  list(F = F, H = H)
}

cov_of <- function(H, p, n) {
  Hp <- H %*% p
  (H %*% diag(p) %*% t(H) - Hp %*% t(Hp)) / n
}

# Generalized logits against the last cell; a zero count becomes 0.5 (and
# the total grows by 0.5), the closed-form covariance of the logits.
glogits <- function(count) {
  count <- ifelse(count > 0, count, 0.5)
  n <- sum(count); p <- count / n; r <- length(p)
  F <- log(p[-r]) - log(p[r])
  S <- (diag(1 / p[-r]) + 1 / p[r]) / n
  list(F = F, S = S, n = n)
}

pk <- function(S) unlist(lapply(seq_len(nrow(S)), function(i) S[i, 1:i]))

wls <- function(Fs, Ss, Xs) {
  XSX <- 0; XSF <- 0; FSF <- 0
  for (i in seq_along(Fs)) {
    Si <- solve(Ss[[i]]); X <- Xs[[i]]; F <- Fs[[i]]
    XSX <- XSX + t(X) %*% Si %*% X; XSF <- XSF + t(X) %*% Si %*% F; FSF <- FSF + t(F) %*% Si %*% F
  }
  V <- solve(XSX); b <- V %*% XSF
  list(b = as.vector(b), V = V, Q = as.numeric(FSF - t(b) %*% XSF))
}
wald <- function(fit, k) { bk <- fit$b[k]; as.numeric(t(bk) %*% solve(fit$V[k, k, drop = FALSE]) %*% bk) }

cat("== functions and covariances per population (F, packed S)\n")
for (kind in c("marginals", "means", "logits", "clogits", "alogits", "joint", "expression")) {
  for (pop in 1:2) {
    n <- sum(w[pop, ]); p <- w[pop, ] / n
    fn <- functions(kind, p, n)
    f(paste(kind, pop, "F"), fn$F)
    f(paste(kind, pop, "S"), pk(cov_of(fn$H, p, n)))
  }
}
# JOINT with ADDCELL=0.5: every cell gets 0.5 (the empty one too).
for (pop in 1:2) {
  cnt <- w[pop, ] + 0.5; n <- sum(cnt); p <- cnt / n
  fn <- functions("joint", p, n)
  f(paste("joint addcell", pop, "F"), fn$F)
  f(paste("joint addcell", pop, "S"), pk(cov_of(fn$H, p, n)))
}
f("sample sizes", rowSums(w))
for (pop in 1:2) {
  gl <- glogits(w[pop, ])
  f(paste("glogits", pop, "F"), gl$F)
  f(paste("glogits", pop, "S"), pk(gl$S))
}

# MODEL a*b = g with MARGINALS: every function its own intercept and g
# parameter (parameter = design column x 4 + function); g coded 1 (x), -1 (y).
Fs <- list(); Ss <- list()
for (pop in 1:2) { n <- sum(w[pop, ]); p <- w[pop, ] / n; fn <- functions("marginals", p, n); Fs[[pop]] <- fn$F; Ss[[pop]] <- cov_of(fn$H, p, n) }
Xs <- list(kronecker(t(c(1, 1)), diag(4)), kronecker(t(c(1, -1)), diag(4)))
fit <- wls(Fs, Ss, Xs)
cat("== a*b = g, MARGINALS\n")
f("b", fit$b); f("CovB (packed)", pk(fit$V)); f("Wald Intercept, g", c(wald(fit, 1:4), wald(fit, 5:8)))

# MODEL a*b = _RESPONSE_ g with MARGINALS: shared columns: intercept,
# _RESPONSE_ (functions 1-3 against function 4), g.
R <- rbind(diag(3), -1)
Xs <- lapply(c(1, -1), function(gv) cbind(1, R, gv))
fit <- wls(Fs, Ss, Xs)
cat("== a*b = _RESPONSE_ g, MARGINALS\n")
f("b", fit$b); f("CovB (packed)", pk(fit$V))
f("Wald Intercept, _RESPONSE_, g; residual Q", c(wald(fit, 1), wald(fit, 2:4), wald(fit, 5), fit$Q))
f("p-values (1, 3, 1, 3 df)", pchisq(c(wald(fit, 1), wald(fit, 2:4), wald(fit, 5), fit$Q), c(1, 3, 1, 3), lower.tail = FALSE))

# ---- The dumping-syndrome data of the 1969 weighted-least-squares paper:
# 4 hospitals x 4 operations, severity none, slight, moderate. Generalized
# logits (none and slight against moderate) fitted with hospital and
# operation main effects: the closed form with S^-1 = n (diag(p) - p p').
dump <- rbind(c(23, 7, 2), c(23, 10, 5), c(20, 13, 5), c(24, 10, 6),
              c(18, 6, 1), c(18, 6, 2), c(13, 13, 2), c(9, 15, 2),
              c(8, 6, 3), c(12, 4, 4), c(11, 6, 2), c(7, 7, 4),
              c(12, 9, 1), c(15, 3, 2), c(14, 8, 3), c(13, 6, 4))
hosp <- rep(1:4, each = 4); oper <- rep(1:4, 4)
dev <- function(l, n) { v <- numeric(n - 1); if (l < n) v[l] <- 1 else v[] <- -1; v }
XSX <- 0; XSF <- 0; FSF <- 0
for (i in 1:16) {
  n <- sum(dump[i, ]); p <- dump[i, ] / n
  F <- log(p[1:2] / p[3])
  Sinv <- n * (diag(p[1:2]) - p[1:2] %*% t(p[1:2]))
  x <- c(1, dev(hosp[i], 4), dev(oper[i], 4))
  X <- kronecker(t(x), diag(2))
  XSX <- XSX + t(X) %*% Sinv %*% X; XSF <- XSF + t(X) %*% Sinv %*% F; FSF <- FSF + t(F) %*% Sinv %*% F
}
V <- solve(XSX); bh <- V %*% XSF
Q <- as.numeric(FSF - t(bh) %*% XSF)
cat("== dumping syndrome, generalized logits, hospital + operation\n")
f("b", bh); f("StdErr", sqrt(diag(V)))
wd <- function(k) as.numeric(t(bh[k]) %*% solve(V[k, k]) %*% bh[k])
f("Wald Intercept, hospital, operation; residual Q", c(wd(1:2), wd(3:8), wd(9:14), Q))

# ---- Functions read from a TYPE=EST data set (the marginals of population
# x with their covariance) and a design matrix given directly: a common
# value for the two a marginals and one for the two b marginals.
F <- c(0.33333333333333337, 0.33333333333333331, 0.29629629629629628, 0.37037037037037035)
n <- sum(w[1, ]); p <- w[1, ] / n
S <- cov_of(functions("marginals", p, n)$H, p, n)
X <- cbind(c(1, 1, 0, 0), c(0, 0, 1, 1))
fit <- wls(list(F), list(S), list(X))
cat("== functions read directly, design matrix\n")
f("b", fit$b); f("CovB (packed)", pk(fit$V)); f("Wald groups 1, 2; residual Q", c(wald(fit, 1), wald(fit, 2), fit$Q))

# ---- RESTRICT B5=0 on MODEL a*b = _RESPONSE_ g (MARGINALS): the g
# parameter held at 0 is the model without g.
Fs <- list(); Ss <- list()
for (pop in 1:2) { n <- sum(w[pop, ]); p <- w[pop, ] / n; fn <- functions("marginals", p, n); Fs[[pop]] <- fn$F; Ss[[pop]] <- cov_of(fn$H, p, n) }
Xs <- lapply(c(1, -1), function(gv) cbind(1, rbind(diag(3), -1)))
fit <- wls(Fs, Ss, Xs)
cat("== RESTRICT B5=0\n")
f("b", fit$b); f("StdErr", sqrt(diag(fit$V))); f("residual Q", fit$Q)

# ---- Repeated measures: four binary responses r1..r4 at (side, time) = (1,1),
# (1,2), (2,1), (2,2) of one population, their four marginal probabilities
# P(r = 1), and two response designs: REPEATED SIDE 2, TIME 2 /
# _RESPONSE_ = SIDE TIME (deviation coding of each factor), and
# _RESPONSE_ = SIDE TIME(SIDE=1) (the time effect within side 1 only),
# both with PROFILE=(1 1, 1 2, 2 1, 2 2).
counts <- c(12, 7, 5, 9, 6, 8, 4, 11, 9, 5, 6, 8, 7, 10, 5, 13)   # r1 slowest, 1 before 2
cells <- expand.grid(r4 = 1:2, r3 = 1:2, r2 = 1:2, r1 = 1:2)[, 4:1]
n <- sum(counts); p <- counts / n
H <- t(sapply(1:4, function(k) as.numeric(cells[[k]] == 1)))
F <- H %*% p; S <- cov_of(H, p, n)
side <- c(1, 1, -1, -1); time <- c(1, -1, 1, -1)
cat("== repeated measures\n")
for (design in list(cbind(1, side, time), cbind(1, side, time * (side == 1)))) {
  fit <- wls(list(F), list(S), list(design))
  f("b", fit$b); f("StdErr", sqrt(diag(fit$V)))
  f("Wald Intercept, side, time; residual Q", c(wald(fit, 1), wald(fit, 2), wald(fit, 3), fit$Q))
}

# ---- MODEL a*b = g / AVERAGED with MARGINALS: the design columns are shared
# by the four functions of a population: one intercept and one g parameter,
# every function row of population x is (1, 1) and of y (1, -1).
Fs <- list(); Ss <- list()
for (pop in 1:2) { n <- sum(w[pop, ]); p <- w[pop, ] / n; fn <- functions("marginals", p, n); Fs[[pop]] <- fn$F; Ss[[pop]] <- cov_of(fn$H, p, n) }
Xs <- lapply(c(1, -1), function(gv) cbind(rep(1, 4), rep(gv, 4)))
fit <- wls(Fs, Ss, Xs)
cat("== a*b = g / AVERAGED, MARGINALS\n")
f("b", fit$b); f("CovB (packed)", pk(fit$V))
f("Wald Intercept, g; residual Q (6 df)", c(wald(fit, 1), wald(fit, 2), fit$Q))
f("p-values", pchisq(c(wald(fit, 1), wald(fit, 2), fit$Q), c(1, 1, 6), lower.tail = FALSE))
