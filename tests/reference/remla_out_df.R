# Reference values of the per-row degrees of freedom of the random-effect
# solutions (SolutionR) and of the conditional predictions (OUTP=) under
# DDFM=SATTERTHWAITE and DDFM=KENWARDROGER, for tests/remla/rmlout_e2e_test.cc.
#
# Fixtures as in remla_out.R: (1) a random intercept per child on the
# orthodontic growth data of nlme (all 108 rows for SolutionR; the second
# visit of child 2 missing for OUTP=); (2) the oats split-plot of nlme with
# three sub-plots removed (random block and block x variety); (3) AR(1)
# over the visits of each child with the missing visit kriged; (4) a random
# intercept and AR(1) together; (5) compound symmetry with the missing visit
# kriged under Kenward-Roger. Last, the mixed-model equations (MMEq,
# MMEqSol) of five children.
#
# Each REML fit is as in remla_out.R (nlminb polished by Newton steps). With
# theta the natural covariance parameters (variances, correlation, residual
# variance last):
#   C(theta), the covariance of [b; u - u~] (the inverse of the mixed-model
#   equations times the residual variance, or for a kriged response the
#   explicit linear predictor);
#   a row L = [x' z'] (a solution: L = [0 e_j']) has variance L C L' and
#   Satterthwaite df 2 (L C L')^2 / (g' W g), g the gradient of L C L' in
#   theta by numDeriv, W = 2 H^-1 with H the numerical Hessian of the
#   -2 res log likelihood (the observed information, as the module uses);
#   under Kenward-Roger the fixed-effect covariance C_b is replaced by the
#   adjusted Phi = C_b + 2 C_b Lambda C_b, Lambda = sum_ij W_ij (Q_ij -
#   P_i C_b P_j) (P_i = X'V^-1 V_i V^-1 X, Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X;
#   all four structures here are linear in their variances, and the AR(1)
#   case is not run under Kenward-Roger): a prediction x'b + v'V^-1 (y - X b)
#   with d = X'V^-1 v - x has variance
#     v_mm - v'V^-1 v + d' Phi d,
#   and its df is 2 var^2 / (g' W g) with g_i the derivative of v_mm -
#   v'V^-1 v + d'C_b d in theta_i plus 2 (dd/dtheta_i)' (Phi - C_b) d (the
#   adjusted covariance taking C_b's place where it multiplies d). The
#   solutions keep their unadjusted prediction-error variances, whose df is
#   the Satterthwaite one.
# Every df is clamped to [1, the bound]: N - rank X for predictions, the
# REML count N - rank X for the solutions (it does not bind here).
#
# Writes tests/remla/data/remla_out_df_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_out_df.R
suppressPackageStartupMessages({ library(nlme); library(numDeriv) })

ind <- function(f) sapply(sort(unique(f)), function(l) as.numeric(f == l))
ginv_sweep <- function(A) {
  p <- ncol(A); d <- diag(A); S <- A; ok <- rep(FALSE, p)
  for (k in 1:p) {
    if (abs(S[k, k]) <= 1e-9 * abs(d[k])) { S[k, ] <- 0; S[, k] <- 0; next }
    ok[k] <- TRUE
    piv <- S[k, k]; r <- S[k, ]
    S <- S - outer(r, r) / piv
    S[k, ] <- r / piv; S[, k] <- r / piv; S[k, k] <- -1 / piv
  }
  -S * outer(ok, ok)
}
num <- function(v) paste(ifelse(is.na(v), "NAN", sprintf("%.15g", v)), collapse = ", ")
emit <- function(name, m) c(sprintf("const double %s[][%d] = {", name, ncol(m)), paste0("    {", apply(m, 1, num), "},"), "};")

# A REML fit of y = X b + e with V(theta) (n x n) and its derivatives
# dV(theta) (a list, one matrix per parameter).
fit <- function(X, y, Vof, dVof, start, lower, upper = Inf) {
  m2 <- function(t) {
    if (any(t <= lower) || any(t >= upper)) return(1e10)
    V <- Vof(t); R <- chol(V); Vi <- chol2inv(R)
    A <- crossprod(X, Vi %*% X); G <- ginv_sweep(A)
    b <- G %*% crossprod(X, Vi %*% y); r <- y - X %*% b
    keep <- diag(G) != 0
    2 * sum(log(diag(R))) + as.numeric(determinant(A[keep, keep])$modulus) + sum(r * (Vi %*% r)) +
      (length(y) - qr(X)$rank) * log(2 * pi)
  }
  th <- nlminb(start, m2, lower = lower + 1e-8, upper = upper - 1e-8, control = list(rel.tol = 1e-15, x.tol = 1e-14))$par
  for (k in 1:6) th <- th - solve(hessian(m2, th), grad(m2, th))
  W <- 2 * solve(hessian(m2, th))
  V <- Vof(th); Vi <- solve(V); C <- ginv_sweep(crossprod(X, Vi %*% X))
  dV <- dVof(th)
  P <- lapply(dV, function(D) t(X) %*% Vi %*% D %*% Vi %*% X)
  Lam <- 0
  for (i in seq_along(dV)) for (j in seq_along(dV))
    Lam <- Lam + W[i, j] * (t(X) %*% Vi %*% dV[[i]] %*% Vi %*% dV[[j]] %*% Vi %*% X - P[[i]] %*% C %*% P[[j]])
  list(theta = th, W = W, C = C, Phi = C + 2 * C %*% Lam %*% C, b = C %*% crossprod(X, Vi %*% y),
       bound = length(y) - qr(X)$rank)
}

# Predictions of targets given by their covariance with the observed y
# (v(theta): n x m, one column per target) and variances (vmm(theta): m)
# and fixed rows x (m x p): variance and df under Satterthwaite
# (kr = FALSE) or Kenward-Roger.
targets <- function(f, X, Vof, vof, vmmof, x, kr, y) {
  parts <- function(t) {
    Vi <- solve(Vof(t)); C <- ginv_sweep(crossprod(X, Vi %*% X))
    v <- vof(t); a <- Vi %*% v
    d <- t(crossprod(X, a)) - x
    list(h = vmmof(t) - colSums(v * a), d = d, C = C, a = a)
  }
  quad <- function(d, M) rowSums((d %*% M) * d)
  vr <- function(t) { q <- parts(t); q$h + quad(q$d, q$C) }
  at <- parts(f$theta)
  J <- jacobian(vr, f$theta)
  var <- vr(f$theta)
  if (kr) {
    D <- f$Phi - at$C
    Jd <- jacobian(function(t) as.vector(parts(t)$d), f$theta)
    m <- nrow(x); p <- ncol(x)
    for (i in seq_along(f$theta)) {
      dd <- matrix(Jd[, i], m, p)
      J[, i] <- J[, i] + 2 * rowSums((dd %*% D) * at$d)
    }
    var <- at$h + quad(at$d, f$Phi)
  }
  df <- pmin(pmax(2 * var^2 / rowSums((J %*% f$W) * J), 1), f$bound)
  pred <- as.vector(x %*% f$b + t(at$a) %*% (y - X %*% f$b))
  se <- sqrt(var); q <- qt(0.975, df)
  # Standard error, df, lower and upper 95% limits.
  cbind(se, df, pred - q * se, pred + q * se)
}
lines <- "// Generated by tests/reference/remla_out_df.R: do not edit."

# (1) Random intercept per child.
o <- as.data.frame(Orthodont)
o$s <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
o$sex <- ifelse(o$Sex == "Male", 1, 2)
o$t <- (o$age - 6) / 2
o <- o[order(o$s, o$t), ]
Xs <- ind(o$sex); Xt <- ind(o$t)
X1 <- cbind(1, Xs, Xt, do.call(cbind, lapply(1:2, function(i) Xs[, i] * Xt)))
Zc <- ind(o$s)
vc_fit <- function(X, Zs, y, start) {
  n <- length(y)
  Vof <- function(t) Reduce(`+`, Map(function(Z, v) v * tcrossprod(Z), Zs, t[seq_along(Zs)])) + t[length(t)] * diag(n)
  dVof <- function(t) c(lapply(Zs, tcrossprod), list(diag(n)))
  list(f = fit(X, y, Vof, dVof, start, rep(0, length(start))), Vof = Vof)
}
# The random-effect solutions: target u_j, covariance with y G Z'.
solutions <- function(ft, X, Zs, kr, y) {
  Z <- do.call(cbind, Zs)
  Gof <- function(t) diag(unlist(Map(function(Z, v) rep(v, ncol(Z)), Zs, t[seq_along(Zs)])), ncol(Z))
  targets(ft$f, X, ft$Vof, function(t) Z %*% Gof(t), function(t) diag(Gof(t)), matrix(0, ncol(Z), ncol(X)), kr, y)
}
# The conditional predictions x'b + z'u of the rows of [X Z] from the
# observed rows ok.
conditional <- function(ft, X, Zs, ok, kr, y) {
  Z <- do.call(cbind, Zs)
  Gof <- function(t) diag(unlist(Map(function(Z, v) rep(v, ncol(Z)), Zs, t[seq_along(Zs)])), ncol(Z))
  targets(ft$f, X[ok, ], ft$Vof, function(t) Z[ok, ] %*% Gof(t) %*% t(Z), function(t) rowSums((Z %*% Gof(t)) * Z), X, kr, y[ok])
}
r1 <- vc_fit(X1, list(Zc), o$distance, c(3, 2))
s1 <- solutions(r1, X1, list(Zc), FALSE, o$distance)
lines <- c(lines, "// Random intercept: SolutionR under Satterthwaite (StdErrPred, DF, Lower, Upper).",
           emit("kGrowthRSatt", s1))
miss <- which(o$s == 2 & o$t == 2)
ok <- seq_len(nrow(o)) != miss
r1m <- vc_fit(X1[ok, ], list(Zc[ok, ]), o$distance[ok], c(3, 2))
for (kr in c(FALSE, TRUE)) {
  c1 <- conditional(r1m, X1, list(Zc), ok, kr, o$distance)
  lines <- c(lines, sprintf("// Random intercept, visit %d missing: OUTP under %s (StdErrPred, DF, Lower, Upper).", miss,
                            if (kr) "Kenward-Roger" else "Satterthwaite"),
             emit(if (kr) "kRiOutpKr" else "kRiOutpSatt", c1))
}
# NEWOBS: the missing visit as a new observation z'u + e, its variance with
# the residual variance and its derivative (Satterthwaite).
cn <- targets(r1m$f, X1[ok, ], r1m$Vof, function(t) t[1] * Zc[ok, ] %*% t(Zc),
              function(t) t[1] + ifelse(seq_len(nrow(o)) == miss, t[2], 0), X1, FALSE, o$distance[ok])
lines <- c(lines, "// Random intercept, NEWOBS under Satterthwaite: the missing visit (StdErrPred, DF, Lower, Upper).",
           sprintf("const double kRiNewObsSatt[4] = {%s};", num(cn[miss, ])))

# (2) Split-plot.
a <- as.data.frame(Oats)
a$block <- as.integer(factor(as.character(a$Block), levels = c("I", "II", "III", "IV", "V", "VI")))
a$variety <- as.integer(a$Variety)
a$nitro <- as.integer(round(a$nitro * 5)) + 1
a <- a[order(a$block, a$variety, a$nitro), ]
a <- a[-c(5, 30, 61), ]
Xv <- ind(a$variety); Xn <- ind(a$nitro)
X2 <- cbind(1, Xv, Xn, do.call(cbind, lapply(1:3, function(i) Xv[, i] * Xn)))
Zb <- ind(a$block)
Zbv <- ind(a$block * 10 + a$variety)
r2 <- vc_fit(X2, list(Zb, Zbv), a$yield, c(200, 100, 150))
s2 <- solutions(r2, X2, list(Zb, Zbv), FALSE, a$yield)
# The random columns per block: the intercept, then variety 1 to 3.
ord <- as.vector(rbind(1:6, matrix(6 + 1:18, 3)))
lines <- c(lines, "// Split-plot: SolutionR under Satterthwaite (StdErrPred, DF, Lower, Upper).",
           emit("kOatsRSatt", s2[ord, ]))
for (kr in c(FALSE, TRUE)) {
  c2 <- conditional(r2, X2, list(Zb, Zbv), rep(TRUE, nrow(a)), kr, a$yield)
  lines <- c(lines, sprintf("// Split-plot: OUTP under %s (StdErrPred, DF, Lower, Upper).", if (kr) "Kenward-Roger" else "Satterthwaite"),
             emit(if (kr) "kOatsOutpKr" else "kOatsOutpSatt", c2))
}

# (3) AR(1) over the visits of each child, the missing visit kriged, and
# (4) a random intercept with AR(1): Satterthwaite df of every OUTP row
# (observed rows: z'u with u the random intercept, or x'b alone; the
# missing visit: its own response, covariance with y the row of V).
lagm <- function() { D <- matrix(0, nrow(o), nrow(o)); for (k in unique(o$s)) { i <- which(o$s == k); D[i, i] <- abs(outer(o$t[i], o$t[i], "-")) }; D }
Dl <- lagm()
blk <- outer(o$s, o$s, "==")
ar <- function(rho, s2) ifelse(blk, s2 * rho^Dl, 0)
dar <- function(rho, s2) list(ifelse(blk & Dl > 0, s2 * Dl * rho^pmax(Dl - 1, 0), 0), ifelse(blk, rho^Dl, 0))
# t = (rho, sigma^2) or (random-intercept variance, rho, sigma^2).
for (withRi in c(FALSE, TRUE)) {
  Vall <- function(t) if (withRi) t[1] * tcrossprod(Zc) + ar(t[2], t[3]) else ar(t[1], t[2])
  dVall <- function(t) if (withRi) c(list(tcrossprod(Zc)), dar(t[2], t[3])) else dar(t[1], t[2])
  f <- fit(X1[ok, ], o$distance[ok], function(t) Vall(t)[ok, ok], function(t) lapply(dVall(t), function(D) D[ok, ok]),
           if (withRi) c(3, 0.1, 2) else c(0.5, 5), if (withRi) c(0, -1, 0) else c(-1, 0), if (withRi) c(Inf, 1, Inf) else c(1, Inf))
  # Observed rows: the random intercept's part (none without it); the
  # missing row: its own V row.
  vof <- function(t) {
    v <- if (withRi) t[1] * tcrossprod(Zc)[ok, ] else matrix(0, sum(ok), nrow(o))
    v[, miss] <- Vall(t)[ok, miss]
    v
  }
  vmmof <- function(t) { v <- if (withRi) rep(t[1], nrow(o)) else rep(0, nrow(o)); v[miss] <- Vall(t)[miss, miss]; v }
  c3 <- targets(f, X1[ok, ], function(t) Vall(t)[ok, ok], vof, vmmof, X1, FALSE, o$distance[ok])
  lines <- c(lines, sprintf("// %s, visit %d missing: OUTP under Satterthwaite (StdErrPred, DF, Lower, Upper).",
                            if (withRi) "Random intercept and AR(1)" else "AR(1)", miss),
             emit(if (withRi) "kRiArOutpSatt" else "kArOutpSatt", c3))
}

# (5) REPEATED / TYPE=CS over the visits of each child (V = c J + s2 I),
# the missing visit kriged, under Kenward-Roger: every row's variance with
# the adjusted Phi and its df as above; the kriged row's variance also gets
# the correction 2 sum_kl W_kl q_k' P q_l with P = V_oo^-1 - V_oo^-1 X_o Phi
# X_o'V_oo^-1 and q_k = dv_mo/dtheta_k - dV_oo/dtheta_k (P v_mo + V_oo^-1
# X_o Phi x_m), over the observed visits o of the same child, which does not
# enter its df.
Vcs <- function(t) t[1] * tcrossprod(Zc) + t[2] * diag(nrow(o))
dVcs <- function(t) list(tcrossprod(Zc), diag(nrow(o)))
fc <- fit(X1[ok, ], o$distance[ok], function(t) Vcs(t)[ok, ok], function(t) lapply(dVcs(t), function(D) D[ok, ok]),
          c(3, 2), c(0, 0))
vofc <- function(t) { v <- matrix(0, sum(ok), nrow(o)); v[, miss] <- Vcs(t)[ok, miss]; v }
vmmofc <- function(t) { v <- rep(0, nrow(o)); v[miss] <- Vcs(t)[miss, miss]; v }
c5 <- targets(fc, X1[ok, ], function(t) Vcs(t)[ok, ok], vofc, vmmofc, X1, TRUE, o$distance[ok])
oc <- which(ok & o$s == o$s[miss])
Vo <- Vcs(fc$theta)[oc, oc]; Vio <- solve(Vo); Xo <- X1[oc, ]; xm <- X1[miss, ]; vmo <- Vcs(fc$theta)[oc, miss]
Pk <- Vio - Vio %*% Xo %*% fc$Phi %*% t(Xo) %*% Vio
wk <- Pk %*% vmo + Vio %*% Xo %*% fc$Phi %*% xm
qk <- lapply(dVcs(fc$theta), function(D) D[oc, miss] - D[oc, oc] %*% wk)
corr <- 0
for (k in 1:2) for (l in 1:2) corr <- corr + fc$W[k, l] * as.numeric(t(qk[[k]]) %*% Pk %*% qk[[l]])
corr <- 2 * corr
pm <- sum(xm * fc$b) + sum((Vio %*% vmo) * (o$distance[oc] - Xo %*% fc$b))
se <- sqrt(c5[miss, 1]^2 + corr); qm <- qt(0.975, c5[miss, 2])
c5[miss, ] <- c(se, c5[miss, 2], pm - qm * se, pm + qm * se)
lines <- c(lines, sprintf("// REPEATED TYPE=CS, visit %d missing: OUTP under Kenward-Roger (StdErrPred, DF, Lower, Upper).", miss),
           emit("kCsOutpKr", c5))
# Its predictions and residuals (columns 1 and 6 of a row as in remla_out.R).
pc5 <- as.vector(X1 %*% fc$b); pc5[miss] <- pm
lines <- c(lines, emit("kCsOutpPred", cbind(pc5, NA, NA, NA, NA, ifelse(ok, o$distance - pc5, NA))))

# The mixed-model equations (MMEq, MMEqSol) of a random intercept per child
# on five children of the growth data (1, 2, 3, 17 and 18; y = sex t):
# with R = s2 I and G = g I (one column per child),
#   MMEq = [X'X/s2, X'Z g/s2; g Z'X/s2, g^2 Z'Z/s2 + g I] beside
#          [X'y/s2; g Z'y/s2] (the equations scaled by T = diag(I, G));
#   MMEqSol = s2 [X'X, X'Z; Z'X, Z'Z + s2/g I]^- (sweeping in order) beside
#          the solution [b; u].
# The same children with REPEATED / TYPE=CS (the same V, no random effects):
#   MMEq = X'V^-1X beside X'V^-1y, MMEqSol = (X'V^-1X)^- beside b.
sub <- o[o$s %in% c(1, 2, 3, 17, 18), ]
Xq <- cbind(1, ind(sub$sex), ind(sub$t)); Zq <- ind(sub$s); yq <- sub$distance
rq <- vc_fit(Xq, list(Zq), yq, c(3, 2))
g <- rq$f$theta[1]; s2 <- rq$f$theta[2]
mmeq <- rbind(cbind(crossprod(Xq) / s2, crossprod(Xq, Zq) * g / s2, crossprod(Xq, yq) / s2),
              cbind(g * crossprod(Zq, Xq) / s2, g^2 * crossprod(Zq) / s2 + g * diag(5), g * crossprod(Zq, yq) / s2))
M <- ginv_sweep(rbind(cbind(crossprod(Xq), crossprod(Xq, Zq)), cbind(crossprod(Zq, Xq), crossprod(Zq) + s2 / g * diag(5)))) * s2
sol <- M %*% c(crossprod(Xq, yq), crossprod(Zq, yq)) / s2
stopifnot(max(abs(sol[1:ncol(Xq)] - rq$f$b)) < 1e-9)
Vq <- rq$Vof(rq$f$theta); Viq <- solve(Vq)
lines <- c(lines, "const char kFiveRows[] =", paste0("    \"", sub$s, " ", sub$sex, " ", sub$t, " ", sub$distance, "\\n\""), "    ;",
           "// Five children, random intercept: MMEq, MMEqSol.", emit("kFiveMmeq", mmeq), emit("kFiveMmeqSol", cbind(M, sol)),
           "// Five children, REPEATED TYPE=CS: MMEq, MMEqSol.",
           emit("kFiveCsMmeq", cbind(crossprod(Xq, Viq %*% Xq), crossprod(Xq, Viq %*% yq))),
           emit("kFiveCsMmeqSol", cbind(rq$f$C, rq$f$b)))
# The same children with a random intercept and AR(1) over the visits
# (R = s2 AR(1) per child, G = g I):
#   MMEq = [X'R^-1X, X'R^-1Z g; g Z'R^-1X, g^2 Z'R^-1Z + g I] beside
#          [X'R^-1y; g Z'R^-1y];
#   MMEqSol = [X'R^-1X, X'R^-1Z; Z'R^-1X, Z'R^-1Z + I/g]^- beside [b; u].
lag5 <- abs(outer(sub$t, sub$t, "-")); blk5 <- outer(sub$s, sub$s, "==")
Rof <- function(t) ifelse(blk5, t[3] * t[2]^lag5, 0)
V5 <- function(t) t[1] * tcrossprod(Zq) + Rof(t)
dV5 <- function(t) list(tcrossprod(Zq), ifelse(blk5 & lag5 > 0, t[3] * lag5 * t[2]^pmax(lag5 - 1, 0), 0), ifelse(blk5, t[2]^lag5, 0))
f5 <- fit(Xq, yq, V5, dV5, c(3, 0.2, 2), c(0, -1, 0), c(Inf, 1, Inf))
g <- f5$theta[1]; Ri <- solve(Rof(f5$theta))
mmeq5 <- rbind(cbind(t(Xq) %*% Ri %*% Xq, g * t(Xq) %*% Ri %*% Zq, t(Xq) %*% Ri %*% yq),
               cbind(g * t(Zq) %*% Ri %*% Xq, g^2 * t(Zq) %*% Ri %*% Zq + g * diag(5), g * t(Zq) %*% Ri %*% yq))
M5 <- ginv_sweep(rbind(cbind(t(Xq) %*% Ri %*% Xq, t(Xq) %*% Ri %*% Zq), cbind(t(Zq) %*% Ri %*% Xq, t(Zq) %*% Ri %*% Zq + diag(5) / g)))
sol5 <- M5 %*% c(t(Xq) %*% Ri %*% yq, t(Zq) %*% Ri %*% yq)
stopifnot(max(abs(sol5[1:ncol(Xq)] - f5$b)) < 1e-9)
lines <- c(lines, "// Five children, random intercept and AR(1): MMEq, MMEqSol.", emit("kFiveArMmeq", mmeq5),
           emit("kFiveArMmeqSol", cbind(M5, sol5)))
writeLines(lines, "tests/remla/data/remla_out_df_ref.inc")
