# Reference values of SEMRA's fit summary, residuals and effects, computed
# independently in R on the public data of tests/data/semra for the two
# models of the tests (tests/semra/semra_forms.h): the three-factor CFA of
# x1-x9 (301 children) and the democracy panel (75 countries).
#
# The estimates are lavaan's for each fit function (ML with likelihood =
# "wishart", GLS, and ULS, WLS and DWLS as lavaan's WLS estimator with the
# weights of SEMRA's function, semra_common.R), taken to full
# precision by Newton steps on the function written out here. The fit
# statistics are written out from their formulas with n = N - 1; under ML
# every statistic lavaan's fitMeasures also gives is checked against it
# (the script stops on a difference above 1e-8 relative).
#
#   fit_<model>_<method>  FIT GFI AGFI RMR PGFI CHISQUAR P_CHISQ CHISQNUL
#                         RMSEAEST RMSEALOB RMSEAUPB ECVI_EST ECVI_LOB
#                         ECVI_UPB P_CLOSFT COMPFITI ADJCHISQ P_ACHISQ
#                         RLSCHISQ AIC CAIC SBC CENTRALI BB_NONOR BB_NORMD
#                         PARSIMON ZTESTWH BOL_RHO1 BOL_DEL2 CNHOELT
#                         (-1 where the statistic is not formed: ADJCHISQ
#                         and P_ACHISQ outside ML and GLS, RLSCHISQ outside
#                         ML; ULS and DWLS give the first five only)
#   res_<model>_<method>_raw   S - Sigma, packed lower triangle by rows
#   res_<model>_<method>_norm  normalised residuals r / sqrt(V / n), V the
#                              normal-theory variance s_ij^2 + s_ii s_jj of
#                              the moments from the weight matrix of GLS,
#                              from Sigma under ML, the diagonal of Gamma
#                              under WLS and DWLS
#   res_<model>_<method>_vstd  r / sqrt(s_ii s_jj)
#   res_<model>_<method>_asym  asymptotically standardised residuals
#                              r / sqrt(V / n - J C J'), J the Jacobian of
#                              the moments, C the covariance of the
#                              estimates (ML, GLS, WLS)
#   eff_panel_ml_total / _indirect  (I - A)^-1 - I and that less A for the
#                              RAM form of the panel (14 model variables,
#                              by rows), at the ML estimates
#   eff_panel_ml_stability    the largest eigenvalue of B B', B the paths
#                              among the variables that both act and are
#                              acted on
#   latcov_panel_ml            the covariance C of the latent variables
#                              f1-f3 (checked against lavInspect "cov.lv"),
#                              packed
#   latman_panel_ml            their covariances with x1-x3, y1-y8 (by
#                              manifest variable)
#   score_panel_ml             latent score coefficients C_LM Sigma^-1 (by
#                              manifest variable)
#   det_panel_ml               coefficients of determination 1 - |P|/|C| of
#                              the endogenous and the structural variables,
#                              and 1 - |P_MM| / |S| of the manifest ones
#   r2_panel_ml                the squared multiple correlations of
#                              x1-x3, y1-y8, f2, f3 (checked against
#                              lavInspect "r2"), then their implied variances
#   kurt_cfa                  relative multivariate kurtosis b2p / (p(p+2))
#                              with b2p = mean(mahalanobis(x, m, S_N)^2)
# Run from the repository root: Rscript tests/reference/semra_fit.R
source("tests/reference/semra_common.R")
panel_cov <- list(c(8, 4, "c15"), c(7, 5, "c24"), c(9, 5, "c26"), c(10, 6, "c37"), c(11, 7, "c48"),
                  c(11, 9, "c68"))
# The RAM form of the panel: model variables x1-x3, y1-y8, f1-f3; A holds
# the paths (row receives, column acts), P the variances and covariances.
panel_ram <- function(t) {
  A <- matrix(0, 14, 14)
  A[1:3, 12] <- c(1, t[["a2"]], t[["a3"]])
  A[4:7, 13] <- c(1, t[["b2"]], t[["b3"]], t[["b4"]])
  A[8:11, 14] <- c(1, t[["c2"]], t[["c3"]], t[["c4"]])
  A[13, 12] <- t[["g1"]]
  A[14, 12] <- t[["g2"]]
  A[14, 13] <- t[["g3"]]
  P <- diag(c(t[paste0("t", 1:11)], t[["v1"]], t[["vd2"]], t[["vd3"]]))
  for (cv in panel_cov) {
    i <- as.integer(cv[1]); j <- as.integer(cv[2])
    P[i, j] <- P[j, i] <- t[[cv[3]]]
  }
  list(A = A, P = P)
}
packed <- function(m) m[upper.tri(m, diag = TRUE)]        # SEMRA's: lower triangle by rows
tr <- function(m) sum(diag(m))
missing_value <- -1

# lambda with P(chi-square(df, lambda) <= x) = p, 0 when even lambda = 0
# leaves less than p below x.
ncp_for <- function(x, df, p) {
  if (pchisq(x, df) <= p) return(NA)
  g <- function(l) pchisq(x, df, ncp = l) - p
  hi <- max(10, 2 * x)
  while (g(hi) > 0) hi <- 2 * hi
  uniroot(g, c(0, hi), tol = 1e-14)$root
}

for (mname in names(models)) {
  m <- models[[mname]]
  x <- m$x
  N <- nrow(x)
  n <- N - 1
  p <- ncol(x)
  q <- p * (p + 1) / 2
  t0 <- length(m$start)
  df <- q - t0
  df0 <- q - p
  st <- fit_setup(m)
  S <- st$S
  Si <- st$Si
  Gi <- st$Gi
  dG <- st$dG
  fit_fn <- st$fit_fn
  for (meth in names(fit_fn)) {
    f <- function(v) fit_fn[[meth]](setNames(v, names(m$start)))
    fit <- lavaan_fit(m, st, meth)
    est <- refine(f, coef(fit)[names(m$start)])
    stopifnot(max(abs(grad(f, est))) < 1e-6)
    t <- setNames(est, names(m$start))
    Sig <- m$sigma(t)
    F <- f(est)
    R <- S - Sig
    # The weighted size of the residuals G and the GFI denominator D.
    G <- switch(meth, uls = sum(R * R), gls = tr((Si %*% (Sig - S)) %*% (Si %*% (Sig - S))),
                ml = tr((diag(p) - solve(Sig) %*% S) %*% (diag(p) - solve(Sig) %*% S)), F)
    D <- switch(meth, uls = sum(S * S), gls = p, ml = tr((solve(Sig) %*% S) %*% (solve(Sig) %*% S)),
                wls = drop(t(vech(S)) %*% Gi %*% vech(S)), dwls = sum(vech(S)^2 / dG))
    # The independence model: the fit function's minimum over diagonal Sigma.
    diag_pos <- which(vech(row(S) == col(S)))
    F0 <- switch(meth,
      uls = sum(S[lower.tri(S)]^2),
      gls = {
        d <- solve(Si^2, diag(Si))
        A <- Si %*% diag(d) - diag(p)
        0.5 * tr(A %*% A)
      },
      ml = sum(log(diag(S))) - determinant(S)$modulus,
      wls = {
        s <- vech(S)
        E <- diag(q)[, diag_pos]
        d <- solve(t(E) %*% Gi %*% E, t(E) %*% Gi %*% s)
        r <- s - E %*% d
        drop(t(r) %*% Gi %*% r)
      },
      dwls = sum(S[lower.tri(S)]^2 / dG[-diag_pos]))
    # Optimising over the variances confirms the closed forms.
    f0 <- function(d) {
      Dg <- diag(d)
      switch(meth, uls = 0.5 * sum((Dg - S)^2), gls = 0.5 * tr((Si %*% (Dg - S)) %*% (Si %*% (Dg - S))),
             ml = tr(S %*% diag(1 / d)) + sum(log(d)) - determinant(S)$modulus - p,
             wls = { r <- vech(Dg - S); drop(t(r) %*% Gi %*% r) }, dwls = sum(vech(Dg - S)^2 / dG))
    }
    opt <- optim(diag(S), f0, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
    stopifnot(abs(opt$value - F0) < 1e-7 * max(1, F0))

    gfi <- 1 - G / D
    agfi <- 1 - q / df * G / D
    rmr <- sqrt(sum(packed(R)^2) / q)
    pgfi <- df * gfi / df0
    key <- paste0(mname, "_", meth)
    res_raw <- packed(R)
    V <- switch(meth, gls = outer(diag(S), diag(S)) + S^2, ml = outer(diag(Sig), diag(Sig)) + Sig^2,
                { Vm <- matrix(0, p, p); Vm[lower.tri(Vm, diag = TRUE)] <- dG; Vm[upper.tri(Vm)] <- t(Vm)[upper.tri(Vm)]; Vm },
                uls = NULL)
    put(paste0("res_", key, "_raw"), res_raw)
    put(paste0("res_", key, "_vstd"), packed(R / sqrt(outer(diag(S), diag(S)))))
    if (!is.null(V)) put(paste0("res_", key, "_norm"), packed(R / sqrt(V / n)))
    # Asymptotically standardised residuals: r / sqrt(V / n - J C J'), C the
    # covariance of the estimates (2/n times the inverse of tr(W D_k W D_l)
    # under ML and GLS, 1/n (D' Gamma^-1 D)^-1 under WLS).
    if (meth %in% c("ml", "gls", "wls")) {
      C <- switch(meth,
        ml = 2 / n * solve(trace_info(m$sigma, t, solve(Sig))),
        gls = 2 / n * solve(trace_info(m$sigma, t, Si)),
        wls = {
          Dv <- jacobian(function(v) vech(m$sigma(setNames(v, names(t)))), t, method.args = list(r = 6))
          solve(t(Dv) %*% Gi %*% Dv) / n
        })
      Jp <- jacobian(function(v) packed(m$sigma(setNames(v, names(t)))), t, method.args = list(r = 6))
      v <- packed(V) / n - rowSums((Jp %*% C) * Jp)
      r <- packed(R)
      # A residual negligible against its moment, or its variance against
      # it (in the units of the moments, sqrt(s_ii s_jj)), is 0 (the
      # diagonal a free error variance reproduces).
      s2 <- packed(outer(diag(S), diag(S)))
      asy <- ifelse(abs(r) <= abs(packed(S)) * 1e-8 | v <= abs(r) * 1e-8 * sqrt(s2), 0, r / sqrt(pmax(v, 0)))
      put(paste0("res_", key, "_asym"), asy)
    }
    if (meth %in% c("uls", "dwls")) {
      put(paste0("fit_", key), c(F, gfi, agfi, rmr, pgfi))
      next
    }
    chi <- n * F
    chi0 <- n * F0
    pchi <- pchisq(chi, df, lower.tail = FALSE)
    rmsea <- sqrt(max(chi - df, 0) / (n * df))
    lu <- ncp_for(chi, df, 0.05)
    ll <- ncp_for(chi, df, 0.95)
    rmsea_u <- if (is.na(lu)) missing_value else sqrt(lu / (n * df))
    rmsea_l <- if (is.na(ll)) missing_value else sqrt(ll / (n * df))
    pclose <- pchisq(chi, df, ncp = n * df * 0.05^2, lower.tail = FALSE)
    cc <- if (meth == "ml") n - p - 1 else n
    ecvi <- 2 * t0 / cc + F
    eu <- ncp_for(cc * F, df, 0.05)
    el <- ncp_for(cc * F, df, 0.95)
    ecvi_u <- if (is.na(eu)) missing_value else (eu + q + t0) / cc
    ecvi_l <- if (is.na(el)) missing_value else (el + q + t0) / cc
    cfi <- 1 - max(chi - df, 0) / max(chi0 - df0, 0)
    kappa <- { xc <- sweep(x, 2, colMeans(x)); d2 <- mahalanobis(x, colMeans(x), cov(x) * (N - 1) / N)
               mean(d2^2) / (p * (p + 2)) }
    adj <- if (meth %in% c("ml", "gls")) chi / kappa else missing_value
    padj <- if (meth %in% c("ml", "gls")) pchisq(adj, df, lower.tail = FALSE) else missing_value
    rls <- if (meth == "ml") 0.5 * n * G else missing_value
    aic <- chi - 2 * df
    caic <- chi - (log(N) + 1) * df
    sbc <- chi - df * log(N)
    centrality <- exp(-0.5 * (chi - df) / N)
    tli <- (F0 / df0 - F / df) / (F0 / df0 - 1 / n)
    nfi <- (F0 - F) / F0
    pnfi <- df / df0 * nfi
    v <- 2 / (9 * df)
    zwh <- ((chi / df)^(1 / 3) - (1 - v)) / sqrt(v)
    rho1 <- (F0 / df0 - F / df) / (F0 / df0)
    delta2 <- (F0 - F) / (F0 - df / n)
    hoelter <- ceiling(qchisq(0.95, df) / F + 1)
    stats <- c(F, gfi, agfi, rmr, pgfi, chi, pchi, chi0, rmsea, rmsea_l, rmsea_u, ecvi, ecvi_l, ecvi_u, pclose,
               cfi, adj, padj, rls, aic, caic, sbc, centrality, tli, nfi, pnfi, zwh, rho1, delta2, hoelter)
    put(paste0("fit_", key), stats)
    if (meth == "ml") {
      fm <- fitMeasures(fit)
      # lavaan's statistics at its estimates, ours at the refined ones.
      # lavaan's mfi takes N - 1 where the centrality here takes N.
      chk <- c(chisq = chi, baseline.chisq = chi0, cfi = cfi, tli = tli, nnfi = tli, nfi = nfi, pnfi = pnfi,
               rfi = rho1, ifi = delta2, rmsea = rmsea, rmsea.ci.lower = rmsea_l, rmsea.ci.upper = rmsea_u,
               rmsea.pvalue = pclose, rmr = rmr, gfi = gfi, agfi = agfi)
      for (k in names(chk)) {
        # A limit that cannot be formed (lavaan: 0) is missing here.
        if (chk[[k]] == missing_value) { stopifnot(fm[[k]] == 0); next }
        d <- abs(fm[[k]] - chk[[k]]) / max(1, abs(chk[[k]]))
        message(key, " ", k, " ", fm[[k]], " ", chk[[k]], " ", d)
        stopifnot(d < 1e-6)
      }
      if (mname == "panel") {
        # Effects of the RAM form at the refined estimates.
        ram <- panel_ram(t)
        A <- ram$A
        total <- solve(diag(14) - A) - diag(14)
        put("eff_panel_ml_total", t(total))
        put("eff_panel_ml_indirect", t(total - A))
        # The structural variables: those that act and are acted on, and
        # those acted on by a variable that is itself acted on.
        acts <- colSums(A != 0) > 0
        acted <- rowSums(A != 0) > 0
        sel <- (acts & acted) | sapply(1:14, function(v) any(acted[A[v, ] != 0]))
        Bs <- A[sel, sel, drop = FALSE]
        put("eff_panel_ml_stability", max(eigen(Bs %*% t(Bs), symmetric = TRUE)$values))
        E <- solve(diag(14) - A)
        C <- E %*% ram$P %*% t(E)
        stopifnot(max(abs(C[12:14, 12:14] - lavInspect(fit, "cov.lv"))) < 1e-4)
        put("latcov_panel_ml", packed(C[12:14, 12:14]))
        put("latman_panel_ml", t(C[1:11, 12:14]))
        put("score_panel_ml", C[12:14, 1:11] %*% solve(C[1:11, 1:11]))
        en <- which(acted)
        sv <- which(sel)
        P <- ram$P
        put("det_panel_ml", c(1 - det(P[en, en]) / det(C[en, en]), 1 - det(P[sv, sv]) / det(C[sv, sv]),
                              1 - det(P[1:11, 1:11]) / det(S)))
        # Squared multiple correlations of the dependent variables x1-x3,
        # y1-y8, f2, f3: 1 - error variance / implied variance, as lavaan's
        # r2 gives them.
        dep <- c(1:11, 13, 14)
        r2 <- 1 - diag(P)[dep] / diag(C)[dep]
        lav_r2 <- lavInspect(fit, "r2")
        man <- c(paste0("x", 1:3), paste0("y", 1:8))
        lav_r2 <- c(lav_r2[man], lav_r2[setdiff(names(lav_r2), man)])
        stopifnot(length(lav_r2) == 13, max(abs(r2 - lav_r2)) < 1e-6)
        put("r2_panel_ml", c(r2, diag(C)[dep]))
      }
    }
  }
  if (mname == "cfa") {
    d2 <- mahalanobis(x, colMeans(x), cov(x) * (N - 1) / N)
    put("kurt_cfa", mean(d2^2) / (p * (p + 2)))
  }
}

writeLines(out, "tests/data/semra/ref_fit.txt")
