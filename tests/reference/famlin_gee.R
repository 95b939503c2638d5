# Reference values of the REPEATED (GEE) fits checked by
# tests/famlin/famlin_gee_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_gee.R > tests/famlin/famlin_gee_ref.h
#
# The generalized estimating equations are written out here from their
# definitions: Pearson residuals r = sqrt(w t) (y - mu) / sqrt(V(mu)) and
# derivative rows D = sqrt(w t) (dmu/deta) / sqrt(V(mu)) x; the scale
# phi = sum r^2 / (N - p); the moment estimators of the working correlation
# with the pair counts less p (exchangeable, AR(1), m-dependent,
# unstructured), or a fixed matrix; Fisher scoring
# beta += (sum D'R^-1 D)^-1 sum D'R^-1 r alternating with the moment step
# until the fixed point; the model-based covariance phi I^-1 and the
# empirical one I^-1 (sum u u') I^-1 with u = D'R^-1 r of each cluster.
# geepack's geeglm gives the same estimates and empirical errors for the
# independent structure (checked below, printed as a comment); its moment
# estimators of the other structures leave out the p correction, and its
# fixed structure aborts R on clusters of unequal sizes.
suppressMessages(library(geepack))

set.seed(20261213)
S <- 24                                   # subjects
visits <- 4
d <- expand.grid(visit = 1:visits, id = 1:S)
d <- d[, c("id", "visit")]
d$x <- round(rnorm(nrow(d)), 2)
d$trt <- rep(rep(0:1, length.out = S), each = visits)
u <- rep(rnorm(S, sd = 0.5), each = visits)
eta <- 0.3 + 0.4 * d$x - 0.5 * d$trt + u
d$yc <- round(1 + 0.8 * d$x + 0.6 * d$trt + u + rnorm(nrow(d), sd = 0.7), 2)
d$yp <- rpois(nrow(d), exp(0.2 + 0.3 * d$x + 0.2 * d$trt + u))
d$yb <- rbinom(nrow(d), 1, plogis(eta))
d$nt <- sample(3:8, nrow(d), replace = TRUE)
d$ye <- rbinom(nrow(d), d$nt, plogis(eta - 0.3))
# Unequal cluster sizes: some visits are absent, and some are present with
# a missing response (they keep their place among the positions when no
# WITHINSUBJECT= effect orders the visits).
absent <- c(3, 8, 13, 14, 30, 47, 51, 52, 53, 70, 88)
d <- d[-absent, ]
missing <- c(5, 21, 40, 66)
d$yc[missing] <- NA; d$yp[missing] <- NA; d$yb[missing] <- NA; d$ye[missing] <- NA
# The data set lists visit 1 of every subject, then visit 2 and so on, so
# that the clusters must be gathered.
d <- d[order(d$visit, d$id), ]
rownames(d) <- NULL
d$half <- 1 + (d$visit > 2)               # SUBCLUST groups: visits 1-2 and 3-4

gee_ref <- function(formula, data, family, corstr, order = 1, fixed = NULL, within = TRUE, trials = NULL,
                    tol = 1e-14, held = integer(0), v6 = FALSE, Lc = NULL, sscp = FALSE) {
  ok <- !is.na(data[[all.vars(formula)[1]]])
  # Positions: the visit (WITHINSUBJECT=), or the rank in the subject's
  # observations in data order counting those with a missing response.
  pos <- if (within) data$visit - 1 else ave(seq_len(nrow(data)), data$id, FUN = seq_along) - 1
  n <- if (within) visits else max(table(data$id))
  dd <- data[ok, ]
  pos <- pos[ok]
  X <- model.matrix(formula, dd)
  y <- model.response(model.frame(formula, dd))
  tr <- if (is.null(trials)) rep(1, nrow(dd)) else dd[[trials]]
  if (!is.null(trials)) y <- y / tr
  start <- glm.fit(X, y, weights = tr, family = family, control = glm.control(epsilon = 1e-15, maxit = 100))$coefficients
  p <- ncol(X)
  cl <- split(seq_len(nrow(dd)), dd$id)
  cl <- cl[sapply(cl, length) > 0]
  parts <- function(beta) {
    eta <- drop(X %*% beta)
    mu <- family$linkinv(eta)
    sv <- sqrt(family$variance(mu))
    s <- sqrt(tr)
    list(r = s * (y - mu) / sv, D = (s * family$mu.eta(eta) / sv) * X)
  }
  lagsum <- function(beta, l) {
    r <- parts(beta)$r
    s <- 0; cnt <- 0
    for (i in cl) {
      e <- rep(0, n); pr <- rep(0, n)
      e[pos[i] + 1] <- r[i]; pr[pos[i] + 1] <- 1
      if (l < n) {
        s <- s + sum(e[1:(n - l)] * e[(1 + l):n])
        cnt <- cnt + sum(pr[1:(n - l)] * pr[(1 + l):n])
      }
    }
    c(s, cnt)
  }
  corr <- function(beta) {
    r <- parts(beta)$r
    N <- length(r)
    Qp <- sum(r^2) / (N - p)
    R <- diag(n)
    if (corstr == "exch" && v6) {
      # V6CORR: each cluster's mean cross product and mean square.
      s0 <- 0; K2 <- 0; Qv <- 0
      for (i in cl) {
        m <- length(i)
        Qv <- Qv + sum(r[i]^2) / m
        if (m > 1) {
          s0 <- s0 + (sum(r[i])^2 - sum(r[i]^2)) / 2 / (m * (m - 1) / 2)
          K2 <- K2 + 1
        }
      }
      a <- (s0 / K2) / (Qv / length(cl))
      a <- min(max(a, -1 / (n - 1) + 1.1102230246251565e-13 + 1e-4), 0.9999)
      R[] <- a; diag(R) <- 1
    } else if (corstr == "exch") {
      s0 <- 0; C0 <- 0
      for (i in cl) {
        m <- length(i)
        s0 <- s0 + (sum(r[i])^2 - sum(r[i]^2)) / 2
        C0 <- C0 + m * (m - 1) / 2
      }
      a <- s0 / (C0 - p) / Qp
      a <- min(max(a, -1 / (n - 1) + 1.1102230246251565e-13 + 1e-4), 0.9999)
      R[] <- a; diag(R) <- 1
    } else if (corstr == "ar1") {
      sc <- lagsum(beta, 1)
      a <- sc[1] / (sc[2] - p) / Qp
      a <- min(max(a, -0.9999), 0.9999)
      R <- a^abs(outer(1:n, 1:n, "-"))
    } else if (corstr == "mdep") {
      cs <- sapply(0:order, function(l) { sc <- lagsum(beta, l); sc[1] / (sc[2] - p) })
      R <- outer(1:n, 1:n, function(j, k) { l <- abs(j - k); ifelse(l <= order, cs[pmin(l, order) + 1], 0) }) / cs[1]
    } else if (corstr == "un") {
      A <- matrix(0, n, n); C <- matrix(0, n, n)
      for (i in cl) {
        e <- rep(0, n); pr <- rep(0, n)
        e[pos[i] + 1] <- r[i]; pr[pos[i] + 1] <- 1
        A <- A + e %o% e; C <- C + pr %o% pr
      }
      stopifnot(all(C > p))
      if (sscp) {
        # SSCP: the raw cross products over the pair counts, a working
        # covariance (not scaled, not bounded, its diagonal kept).
        R <- A / (C - p)
      } else {
        R <- A / ((C - p) * Qp)
        R <- pmin(pmax(R, -0.9999), 0.9999)
        diag(R) <- 1
      }
    } else if (corstr == "fixed") {
      R <- fixed
    }
    stopifnot(min(eigen(R, symmetric = TRUE, only.values = TRUE)$values) > 0)
    R
  }
  sums <- function(beta, R) {
    pa <- parts(beta)
    I <- matrix(0, p, p); s <- rep(0, p); M <- matrix(0, p, p)
    for (i in cl) {
      Ri <- R[pos[i] + 1, pos[i] + 1, drop = FALSE]
      Di <- pa$D[i, , drop = FALSE]
      W <- solve(Ri)
      u <- drop(t(Di) %*% W %*% pa$r[i])
      I <- I + t(Di) %*% W %*% Di
      s <- s + u
      M <- M + u %o% u
    }
    list(I = I, s = s, M = M, r = pa$r)
  }
  # Parameters in `held` stay at 0 (the constrained fit of a score test);
  # the moment estimators keep the full model's p.
  # With the rows Lc the fit is held to Lc beta = 0: it moves in the null
  # space N of Lc, from the start projected onto it.
  free <- setdiff(seq_len(p), held)
  beta <- start
  beta[held] <- 0
  if (!is.null(Lc)) {
    N <- MASS::Null(t(Lc))
    beta <- drop(N %*% solve(crossprod(N), crossprod(N, start)))
  }
  for (it in 1:500) {
    R <- corr(beta)
    sm <- sums(beta, R)
    delta <- rep(0, p)
    if (is.null(Lc)) delta[free] <- drop(solve(sm$I[free, free, drop = FALSE], sm$s[free]))
    else delta <- drop(N %*% solve(t(N) %*% sm$I %*% N, t(N) %*% sm$s))
    beta <- beta + delta
    if (max(abs(delta) / pmax(abs(beta), 1e-3)) < tol) break
  }
  R <- corr(beta)
  sm <- sums(beta, R)
  phi <- if (v6) mean(sapply(cl, function(i) mean(sm$r[i]^2))) else sum(sm$r^2) / (length(sm$r) - p)
  V0 <- solve(sm$I)
  VE <- V0 %*% sm$M %*% V0
  # SSCP: R is a covariance, so the model-based covariance is V0 itself.
  list(beta = beta, seModel = sqrt((if (sscp) 1 else phi) * diag(V0)), seEmp = sqrt(diag(VE)), phi = phi, R = R,
       n = n, clusters = length(cl), X = X, dd = dd, pos = pos, V0 = V0, VE = VE, score = sm$s)
}

# Type 3 statistics of the effects whose columns are cols (a list): the
# generalized score statistic x' L'(L VE L')^-1 L x with x = V0 g at the fit
# constrained to L beta = 0 (L selecting the effect's columns), or the Wald
# statistic b' L'(L VE L')^-1 L b at the full fit.
type3_ref <- function(cs, cols, wald) {
  args <- list(cs$f, d, cs$fam, cs$corstr, order = if (is.null(cs$order)) 1 else cs$order,
               within = if (is.null(cs$within)) TRUE else cs$within)
  full <- do.call(gee_ref, args)
  t(sapply(cols, function(J) {
    if (wald) {
      b <- full$beta[J]
      return(c(length(J), drop(t(b) %*% solve(full$VE[J, J, drop = FALSE]) %*% b)))
    }
    r <- do.call(gee_ref, c(args, list(held = J)))
    x <- drop(r$V0 %*% r$score)[J]
    c(qr(r$VE[J, J, drop = FALSE])$rank, drop(t(x) %*% solve(r$VE[J, J, drop = FALSE]) %*% x))
  }))
}

# The ML and REML working covariances: an EM step per iteration. Given the
# observed positions o of a cluster, e~ = X' e_o with X = R_oo^-1 R_o. is
# the conditional mean of the residual vector and R - R_.o X its
# conditional covariance; the new covariance is the mean over clusters of
# e~ e~' + R - R_.o X (REML adds D~ I^-1 D~' with D~ = X' D_o, from the
# second iteration on), its diagonal set to phi. The model-based
# covariance is I^-1 without a scale.
gee_ml <- function(formula, data, family, reml, tol = 1e-13) {
  ok <- !is.na(data[[all.vars(formula)[1]]])
  dd <- data[ok, ]
  pos <- dd$visit - 1
  n <- visits
  X <- model.matrix(formula, dd)
  y <- model.response(model.frame(formula, dd))
  beta <- glm.fit(X, y, family = family, control = glm.control(epsilon = 1e-15, maxit = 100))$coefficients
  p <- ncol(X)
  cl <- split(seq_len(nrow(dd)), dd$id)
  parts <- function(beta) {
    eta <- drop(X %*% beta)
    mu <- family$linkinv(eta)
    sv <- sqrt(family$variance(mu))
    list(r = (y - mu) / sv, D = (family$mu.eta(eta) / sv) * X)
  }
  sums <- function(beta, R) {
    pa <- parts(beta)
    I <- matrix(0, p, p); s <- rep(0, p); M <- matrix(0, p, p)
    for (i in cl) {
      o <- pos[i] + 1
      W <- solve(R[o, o, drop = FALSE])
      Di <- pa$D[i, , drop = FALSE]
      u <- drop(t(Di) %*% W %*% pa$r[i])
      I <- I + t(Di) %*% W %*% Di; s <- s + u; M <- M + u %o% u
    }
    list(I = I, s = s, M = M)
  }
  R <- diag(n); Hinv <- diag(p); K <- length(cl)
  for (it in 1:2000) {
    pa <- parts(beta)
    phi <- sum(pa$r^2) / (length(pa$r) - p)
    A <- matrix(0, n, n)
    for (i in cl) {
      o <- pos[i] + 1
      Xo <- solve(R[o, o, drop = FALSE], R[o, , drop = FALSE])
      et <- drop(t(Xo) %*% pa$r[i])
      A <- A + et %o% et - R[, o, drop = FALSE] %*% Xo
      if (reml && it > 1) {
        Dt <- t(Xo) %*% pa$D[i, , drop = FALSE]
        A <- A + Dt %*% Hinv %*% t(Dt)
      }
    }
    Tn <- A / K + R
    conv <- max(abs(Tn - R)[row(Tn) != col(Tn)])
    diag(Tn) <- phi
    stopifnot(min(eigen(Tn, symmetric = TRUE, only.values = TRUE)$values) > 0)
    R <- Tn
    sm <- sums(beta, R)
    Hinv <- solve(sm$I)
    delta <- drop(Hinv %*% sm$s)
    beta <- beta + delta
    if (max(abs(delta) / pmax(abs(beta), 1e-3)) < tol && conv < 1e-12) break
  }
  sm <- sums(beta, R)
  V0 <- solve(sm$I)
  r <- parts(beta)$r
  list(beta = beta, seModel = sqrt(diag(V0)), seEmp = sqrt(diag(V0 %*% sm$M %*% V0)), R = R, clusters = K, n = n,
       scale = sqrt(sum(r^2) / (length(r) - p)))
}

# Alternating logistic regressions (LOGOR=): the log odds ratio of a pair
# of binary responses is z'alpha (EXCH: one alpha; FULLCLUST: one per pair of
# positions). The joint success probability p11 solves the odds ratio
# equation; the working correlation of a pair is (p11 - mj mk) /
# sqrt(mj (1 - mj) mk (1 - mk)). Each iteration takes one scoring step for
# alpha (the first response of every pair regressed on the second by a
# logistic model with offset log(p10/p00)), then one for beta. The empirical
# covariance of (beta, alpha) is B M B' with B the inverse of the
# block-triangular joint information; the alpha side uses both orders of
# every pair there.
# ZREP gives the design row of every pair of positions (zrep, one row per
# pair in the order (1,2), (1,3), ..., (n-1,n)); ZFULL gives those rows for
# every cluster (zfull, a list by subject).
# held: regression parameters held at 0 (the fit of a Type 3 score test).
alr_ref <- function(formula, data, structure, tol = 1e-13, zrep = NULL, zfull = NULL, held = integer(0)) {
  dd <- data[!is.na(data$yb), ]
  pos <- dd$visit - 1
  n <- visits
  X <- model.matrix(formula, dd)
  y <- dd$yb
  p <- ncol(X)
  beta <- glm.fit(X, y, family = binomial(), control = glm.control(epsilon = 1e-15, maxit = 100))$coefficients
  beta[held] <- 0
  free <- setdiff(seq_len(p), held)
  sub <- dd$half - 1
  lor <- dd$trt
  nA <- switch(structure, exch = 1, fullclust = n * (n - 1) / 2, nest1 = 2, nestk = 3, logorvar = 2,
               zrep = ncol(zrep), zfull = ncol(zfull[[1]]))
  alpha <- rep(0.01, nA)
  cl <- split(seq_len(nrow(dd)), dd$id)
  # Design row of the pair of observations u, v (u first in the cluster).
  zrow <- function(u, v) {
    z <- rep(0, nA)
    a <- pos[u]; b <- pos[v]
    if (structure == "exch") z[1] <- 1
    else if (structure == "fullclust") z[a * (n - 1) - a * (a + 1) / 2 + b] <- 1
    else if (structure == "nest1") z[if (sub[u] == sub[v]) 1 else 2] <- 1
    else if (structure == "nestk") {
      lo <- min(sub[u], sub[v]); hi <- max(sub[u], sub[v])
      z[1 + if (lo == hi) hi else (2 - 1) * (lo + 1) - lo * (lo + 1) / 2 + hi] <- 1
    } else if (structure == "zrep") z <- zrep[a * (n - 1) - a * (a + 1) / 2 + b, ]
    else if (structure == "zfull") z <- zfull[[as.character(dd$id[u])]][a * (n - 1) - a * (a + 1) / 2 + b, ]
    else z[lor[v] + 1] <- 1
    z
  }
  joint <- function(mj, mk, g) {
    psi <- exp(g)
    a <- 1 + (mj + mk) * (psi - 1)
    d <- a^2 - 4 * psi * (psi - 1) * mj * mk
    list(psi = psi, a = a, d = d, p11 = (a - sqrt(d)) / (2 * (psi - 1)))
  }
  dp11 <- function(jt, mj, mk, z) {
    da <- (mj + mk) * jt$psi * z
    dd <- 2 * jt$a * da - 4 * mj * mk * jt$psi * z * (2 * jt$psi - 1)
    N <- jt$a - sqrt(jt$d); D <- 2 * (jt$psi - 1)
    ((da - dd / (2 * sqrt(jt$d))) * D - N * 2 * jt$psi * z) / D^2
  }
  # The pair's terms with j the regressed response: l, zeta.
  pair <- function(mj, mk, yj, yk, z) {
    g <- sum(z * alpha)
    jt <- joint(mj, mk, g)
    p00 <- 1 - mj - mk + jt$p11; p10 <- mj - jt$p11
    zeta <- 1 / (1 + exp(-(log(p10 / p00) + yk * g)))
    l <- (mk - 1) * dp11(jt, mj, mk, z) / (p10 * p00) + yk * z
    list(l = l, zeta = zeta, jt = jt, p00 = p00, p10 = p10)
  }
  corr <- function(mu, i) {
    m <- length(i)
    R <- diag(m)
    for (j in seq_len(m)) for (k in seq_len(m)) if (j < k) {
      jt <- joint(mu[j], mu[k], sum(zrow(i[j], i[k]) * alpha))
      R[j, k] <- R[k, j] <- (jt$p11 - mu[j] * mu[k]) / sqrt(mu[j] * (1 - mu[j]) * mu[k] * (1 - mu[k]))
    }
    R
  }
  for (it in 1:500) {
    mu <- plogis(drop(X %*% beta))
    U <- rep(0, nA); H <- matrix(0, nA, nA)
    for (i in cl) if (length(i) > 1) for (j in 1:(length(i) - 1)) for (k in (j + 1):length(i)) {
      a <- i[j]; b <- i[k]
      pp <- pair(mu[a], mu[b], y[a], y[b], zrow(a, b))
      U <- U + pp$l * (y[a] - pp$zeta)
      H <- H + pp$zeta * (1 - pp$zeta) * pp$l %o% pp$l
    }
    dalpha <- drop(solve(H, U))
    alpha <- alpha + dalpha
    I <- matrix(0, p, p); s <- rep(0, p)
    for (i in cl) {
      W <- solve(corr(mu[i], i))
      sv <- sqrt(mu[i] * (1 - mu[i]))
      Di <- (sv) * X[i, , drop = FALSE]
      ri <- (y[i] - mu[i]) / sv
      I <- I + t(Di) %*% W %*% Di
      s <- s + drop(t(Di) %*% W %*% ri)
    }
    delta <- rep(0, p)
    delta[free] <- drop(solve(I[free, free, drop = FALSE], s[free]))
    beta <- beta + delta
    if (max(abs(c(delta, dalpha)) / pmax(abs(c(beta, alpha)), 1e-3)) < tol) break
  }
  mu <- plogis(drop(X %*% beta))
  d <- p + nA
  I <- matrix(0, p, p); M <- matrix(0, d, d); Ha <- matrix(0, nA, nA); Ca <- matrix(0, nA, p); g <- rep(0, p)
  for (i in cl) {
    W <- solve(corr(mu[i], i))
    sv <- sqrt(mu[i] * (1 - mu[i]))
    Di <- sv * X[i, , drop = FALSE]
    I <- I + t(Di) %*% W %*% Di
    ub <- drop(t(Di) %*% W %*% ((y[i] - mu[i]) / sv))
    g <- g + ub
    ua <- rep(0, nA)
    if (length(i) > 1) for (j0 in 1:(length(i) - 1)) for (k0 in (j0 + 1):length(i)) for (ord in 1:2) {
      a <- if (ord == 1) i[j0] else i[k0]
      b <- if (ord == 1) i[k0] else i[j0]
      z <- zrow(i[j0], i[k0])
      pp <- pair(mu[a], mu[b], y[a], y[b], z)
      ua <- ua + pp$l * (y[a] - pp$zeta)
      Ha <- Ha + pp$zeta * (1 - pp$zeta) * pp$l %o% pp$l
      dj <- mu[a] * (1 - mu[a]) * X[a, ]; dk <- mu[b] * (1 - mu[b]) * X[b, ]
      jt <- pp$jt
      dP <- dj * mu[b] + dk * mu[a]; dA <- (dj + dk) * (jt$psi - 1)
      d11 <- (dA - (2 * jt$a * dA - 4 * jt$psi * (jt$psi - 1) * dP) / (2 * sqrt(jt$d))) / (2 * (jt$psi - 1))
      term <- ((dj - d11) * (1 - mu[b]) + (mu[a] - jt$p11) * dk) / (pp$p10 * pp$p00)
      Ca <- Ca + (pp$l * pp$zeta * (1 - pp$zeta)) %o% term
    }
    u <- c(ub, ua)
    M <- M + u %o% u
  }
  V0 <- solve(I)
  Hi <- solve(Ha)
  B <- rbind(cbind(V0, matrix(0, p, nA)), cbind(-Hi %*% Ca %*% V0, Hi))
  VE <- B %*% M %*% t(B)
  list(beta = beta, alpha = alpha, seEmp = sqrt(diag(VE))[1:p], alphaSe = sqrt(diag(VE))[(p + 1):d],
       seModel = sqrt(diag(V0)), VE = VE, V0 = V0, score = g)
}

num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
fix4 <- matrix(c(1, 0.5, 0.25, 0.1,
                 0.5, 1, 0.5, 0.25,
                 0.25, 0.5, 1, 0.5,
                 0.1, 0.25, 0.5, 1), 4, 4)
cases <- list(
  list(name = "PoissonExchangeable", model = "model yp = x trt / dist=poisson",
       rep = "repeated subject=id / type=exch corrw modelse",
       f = yp ~ x + I(trt == 0), fam = poisson(), corstr = "exch", within = FALSE),
  list(name = "BinomialAr", model = "model yb = x trt / dist=binomial",
       rep = "repeated subject=id / within=visit type=ar(1) corrw modelse",
       f = yb ~ x + I(trt == 0), fam = binomial(), corstr = "ar1"),
  list(name = "NormalUnstructured", model = "model yc = x trt",
       rep = "repeated subject=id / withinsubject=visit type=un corrw modelse",
       f = yc ~ x + I(trt == 0), fam = gaussian(), corstr = "un"),
  list(name = "PoissonMdep", model = "model yp = x trt / dist=poisson",
       rep = "repeated subject=id / within=visit type=mdep(2) corrw modelse",
       f = yp ~ x + I(trt == 0), fam = poisson(), corstr = "mdep", order = 2),
  list(name = "BinomialIndependent", model = "model yb = x trt / dist=binomial",
       rep = "repeated subject=id / corrw modelse",
       f = yb ~ x + I(trt == 0), fam = binomial(), corstr = "ind", within = FALSE),
  list(name = "NormalFixed", model = "model yc = x trt",
       rep = paste("repeated subject=id / within=visit corrw modelse type=fixed(", paste(fix4, collapse = " "), ")"),
       f = yc ~ x + I(trt == 0), fam = gaussian(), corstr = "fixed", fixed = fix4),
  list(name = "EventsTrialsExchangeable", model = "model ye/nt = x trt",
       rep = "repeated subject=id / within=visit type=cs corrw modelse",
       f = ye ~ x + I(trt == 0), fam = binomial(), corstr = "exch", trials = "nt"),
  list(name = "PoissonExchangeableV6", model = "model yp = x trt / dist=poisson",
       rep = "repeated subject=id / within=visit type=exch v6corr corrw modelse",
       f = yp ~ x + I(trt == 0), fam = poisson(), corstr = "exch", v6 = TRUE),
  list(name = "NormalUnstructuredSscp", model = "model yc = x trt",
       rep = "repeated subject=id / withinsubject=visit type=un sscp corrw modelse",
       f = yc ~ x + I(trt == 0), fam = gaussian(), corstr = "un", sscp = TRUE)
)

cat("// Reference GEE fits of tests/famlin/famlin_gee_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_gee.R on the data below.\n")
cat("#pragma once\n\n#include <cmath>\n#include <vector>\n\nnamespace famlin_gee_ref {\n\n")
cat("// id visit x trt yc yp yb nt ye half, one observation a line.\n")
cat("constexpr const char* kData =\n")
fmt <- function(v) ifelse(is.na(v), ".", trimws(formatC(v, digits = 17, format = "g")))
for (i in seq_len(nrow(d)))
  cat(sprintf("    \"%s\\n\"\n", paste(fmt(unlist(d[i, c("id", "visit", "x", "trt", "yc", "yp", "yb", "nt", "ye", "half")])),
                                   collapse = " ")))
cat("    ;\n\n")
cat("struct Case {\n  const char* name;\n  const char* model;     // the MODEL statement\n")
cat("  const char* repeated;  // the REPEATED statement\n  int n, clusters;\n")
cat("  // Design columns: intercept, x, trt=0, trt=1 (aliased, 0).\n")
cat("  std::vector<double> beta, seEmp, seModel;\n  double scale;\n  std::vector<double> R;  // n x n by rows\n};\n\n")
cat("inline const std::vector<Case> kCases = {\n")
for (cs in cases) {
  r <- gee_ref(cs$f, d, cs$fam, cs$corstr, order = if (is.null(cs$order)) 1 else cs$order, fixed = cs$fixed,
               within = if (is.null(cs$within)) TRUE else cs$within, trials = cs$trials, v6 = isTRUE(cs$v6),
               sscp = isTRUE(cs$sscp))
  if (cs$corstr == "ind") {
    # geeglm agrees where its estimators are the same.
    o <- order(r$dd$id, r$pos)
    gd <- r$dd[o, ]
    gd$wave <- r$pos[o] + 1
    g <- geeglm(cs$f, id = id, data = gd, family = cs$fam, corstr = if (cs$corstr == "ind") "independence" else "fixed",
                zcor = if (cs$corstr == "fixed") fixed2Zcor(cs$fixed, gd$id, gd$wave) else NULL,
                waves = wave, std.err = "san.se")
    cat(sprintf("  // geeglm: max |beta diff| %.2g, max |robust se diff| %.2g\n",
                max(abs(coef(g) - r$beta)), max(abs(sqrt(diag(g$geese$vbeta)) - r$seEmp))))
  }
  cat(sprintf("  {\"%s\", \"%s;\", \"%s;\", %d, %d,\n", cs$name, cs$model, cs$rep, r$n, r$clusters))
  cat(sprintf("   {%s, 0},\n   {%s, 0},\n   {%s, 0},\n   %s,\n   {%s}},\n", num(r$beta), num(r$seEmp), num(r$seModel),
              num(sqrt(r$phi)), num(t(r$R))))
}
for (reml in c(FALSE, TRUE)) {
  r <- gee_ml(yc ~ x + I(trt == 0), d, gaussian(), reml)
  nm <- if (reml) "NormalReml" else "NormalMl"
  cat(sprintf("  {\"%s\", \"model yc = x trt;\", \"repeated subject=id / within=visit type=%s convr=1e-10 corrw modelse;\", %d, %d,\n",
              nm, if (reml) "reml" else "ml", r$n, r$clusters))
  cat(sprintf("   {%s, 0},\n   {%s, 0},\n   {%s, 0},\n   %s,\n   {%s}},\n", num(r$beta), num(r$seEmp), num(r$seModel),
              num(r$scale), num(t(r$R))))
}
cat("};\n\n")
# The unstructured working correlation of every cluster written twice (its
# records under a second subject): what FREQ 2 on every record states.
twice <- rbind(d, transform(d, id = id + 1000))
r <- gee_ref(yc ~ x + I(trt == 0), twice, gaussian(), "un")
cat("// The NormalUnstructured fit with every cluster written twice (FREQ 2).\n")
cat(sprintf("inline const Case kUnstructuredTwice = {\"UnstructuredTwice\", \"model yc = x trt;\", \"%s\", %d, %d,\n",
            "repeated subject=id / withinsubject=visit type=un corrw modelse;", r$n, r$clusters))
cat(sprintf("   {%s, 0},\n   {%s, 0},\n   {%s, 0},\n   %s,\n   {%s}};\n\n", num(r$beta), num(r$seEmp), num(r$seModel),
            num(sqrt(r$phi)), num(t(r$R))))

# Type 3: x, trt and the 4-level visit of a Poisson model with exchangeable
# working correlation (score statistics), and of a binomial model with
# independent working correlation (Wald statistics, which anova.geeglm
# gives too).
t3 <- list(f = yp ~ x + I(trt == 0) + factor(visit, levels = c(4, 1, 2, 3)), fam = poisson(), corstr = "exch")
t3cols <- list(2, 3, 4:6)
sc <- type3_ref(t3, t3cols, FALSE)
t3w <- list(f = yb ~ x + I(trt == 0) + factor(visit, levels = c(4, 1, 2, 3)), fam = binomial(), corstr = "ind")
wa <- type3_ref(t3w, t3cols, TRUE)
dd <- d[!is.na(d$yb), ]
dd <- dd[order(dd$id, dd$visit), ]
gw <- geeglm(t3w$f, id = id, data = dd, family = binomial(), corstr = "independence")
gr <- geeglm(yb ~ x + I(trt == 0), id = id, data = dd, family = binomial(), corstr = "independence")
cat(sprintf("// anova.geeglm Wald statistic of visit: %.12g (here %.12g)\n", anova(gw, gr)$X2, wa[3, 2]))
# The same model's Type 3 rows under MODEL EMPIRICAL: geepack's anova of the
# model against the model without each effect (Wald statistics with the
# robust covariance).
drop1_wald <- sapply(list(yb ~ I(trt == 0) + factor(visit, levels = c(4, 1, 2, 3)),
                          yb ~ x + factor(visit, levels = c(4, 1, 2, 3)),
                          yb ~ x + I(trt == 0)), function(f0) {
  g0 <- geeglm(f0, id = id, data = dd, family = binomial(), corstr = "independence")
  a <- anova(gw, g0)
  c(a$Df, a$X2)
})
cat("// Type 3 rows (x, trt, visit): degrees of freedom and chi-square.\n")
cat("struct Type3Case {\n  const char* model;\n  const char* repeated;\n  std::vector<double> df, chisq;\n};\n")
cat("inline const std::vector<Type3Case> kType3 = {\n")
cat(sprintf("  {\"model yp = x trt visit / dist=poisson type3;\", \"repeated subject=id / within=visit type=exch;\",\n   {%s},\n   {%s}},\n",
            num(sc[, 1]), num(sc[, 2])))
cat(sprintf("  {\"model yb = x trt visit / dist=binomial type3 wald;\", \"repeated subject=id / within=visit;\",\n   {%s},\n   {%s}},\n",
            num(wa[, 1]), num(wa[, 2])))
cat(sprintf("  {\"model yb = x trt visit / dist=binomial type3 empirical;\", \"repeated subject=id / within=visit;\",\n   {%s},\n   {%s}},\n",
            num(drop1_wald[1, ]), num(drop1_wald[2, ])))
# Effects contained in interactions: x within x*trt, trt and visit within
# trt*visit. Every trt-by-visit cell has observations, so the Type 3
# hypothesis of each effect is its sum-to-zero coefficients: trt and visit
# averaged with equal weights over the other factor's levels (at x = 0),
# the slope of x averaged over the trt levels. Score and Wald statistics.
op <- options(contrasts = c("contr.sum", "contr.poly"))
d$ftrt <- factor(d$trt)
d$fvis <- factor(d$visit)
stopifnot(all(table(d$ftrt[!is.na(d$yp)], d$fvis[!is.na(d$yp)]) > 0))
t3i <- list(f = yp ~ x + ftrt + fvis + x:ftrt + ftrt:fvis, fam = poisson(), corstr = "exch")
icols <- list(2, 3, 4:6, 7, 8:10)
sci <- type3_ref(t3i, icols, FALSE)
wai <- type3_ref(t3i, icols, TRUE)
options(op)
for (w in c(FALSE, TRUE)) {
  v <- if (w) wai else sci
  cat(sprintf("  {\"model yp = x trt visit x*trt trt*visit / dist=poisson type3%s;\", \"repeated subject=id / within=visit type=exch;\",\n   {%s},\n   {%s}},\n",
              if (w) " wald" else "", num(v[, 1]), num(v[, 2])))
}
cat("};\n\n")

# LOGOR=EXCH and LOGOR=FULLCLUST on the binary response with WITHINSUBJECT=.
cat("struct LogOrCase {\n  const char* repeated;\n  std::vector<double> beta, seEmp, seModel, alpha, alphaSe;\n};\n")
cat("inline const std::vector<LogOrCase> kLogOr = {\n")
for (st in c("exch", "fullclust", "nest1", "nestk", "logorvar")) {
  r <- alr_ref(yb ~ x + I(trt == 0), d, st)
  opt <- switch(st, nest1 = "nest1 subclust=half", nestk = "nestk subclust=half", logorvar = "logorvar(trt)", st)
  cat(sprintf("  {\"repeated subject=id / within=visit logor=%s;\",\n   {%s, 0},\n   {%s, 0},\n   {%s, 0},\n   {%s},\n   {%s}},\n",
              opt, num(r$beta), num(r$seEmp), num(r$seModel), num(r$alpha), num(r$alphaSe)))
}
cat("};\n\n")

# LOGOR=ZREP and ZFULL. ZREP rows (1, lag) for every pair of visits, given
# in the statement and in a ZDATA= set, both in a shuffled order that the
# pair of positions (YPAIR=) sorts; ZFULL rows (1, lag 1 x (1 + trt)) for
# every pair of every subject, shuffled, sorted by subject and pair.
pairs <- t(combn(visits, 2))
zr <- cbind(1, pairs[, 2] - pairs[, 1])
shuffle <- sample(nrow(pairs))
subjects <- sort(unique(d$id))
zf <- lapply(subjects, function(i) cbind(1, (pairs[, 2] - pairs[, 1] == 1) * (1 + d$trt[d$id == i][1])))
names(zf) <- subjects
zfl <- do.call(rbind, lapply(subjects, function(i) cbind(i, pairs, zf[[as.character(i)]])))
zfl <- zfl[sample(nrow(zfl)), ]
rowtext <- function(m) paste(sprintf("    \"%s\\n\"\n", apply(m, 1, paste, collapse = " ")), collapse = "")
cat("// ZDATA= sets: v1 v2 z1 z2 (ZREP) and id v1 v2 z1 z2 (ZFULL), one record a line.\n")
cat("constexpr const char* kZrepData =\n", rowtext(cbind(pairs, zr)[shuffle, ]), "    ;\n", sep = "")
cat("constexpr const char* kZfullData =\n", rowtext(zfl), "    ;\n", sep = "")
cat("// z1 z2 in pair order, without the pair (ZDATA= without YPAIR=).\n")
cat("constexpr const char* kZrepOrdered =\n", rowtext(zr), "    ;\n", sep = "")
zrepStmt <- paste(sprintf("(%d %d) %g %g", pairs[shuffle, 1], pairs[shuffle, 2], zr[shuffle, 1], zr[shuffle, 2]),
                  collapse = ", ")
cat("inline const std::vector<LogOrCase> kLogOrZ = {\n")
zcases <- list(
  list(rep = sprintf("repeated subject=id / within=visit logor=zrep(%s);", zrepStmt), st = "zrep"),
  list(rep = "repeated subject=id / within=visit logor=zrep zdata=zr zrow=(z1 z2) ypair=(v1 v2);", st = "zrep"),
  list(rep = "repeated subject=id / within=visit logor=zrep zdata=zo zrow=(z1 z2);", st = "zrep"),
  list(rep = "repeated subject=id / within=visit logor=zfull zdata=zf zrow=(z1 z2) ypair=(v1 v2);", st = "zfull"))
zfits <- list()
for (zc in zcases) {
  r <- alr_ref(yb ~ x + I(trt == 0), d, zc$st, zrep = zr, zfull = zf)
  zfits[[length(zfits) + 1]] <- r
  cat(sprintf("  {\"%s\",\n   {%s, 0},\n   {%s, 0},\n   {%s, 0},\n   {%s},\n   {%s}},\n",
              zc$rep, num(r$beta), num(r$seEmp), num(r$seModel), num(r$alpha), num(r$alphaSe)))
}
cat("};\n\n")
# Type 3 score statistics of the log odds ratio model (EXCH): at the fit
# with the effect's parameters held at 0, x = (V0 g) of those parameters
# and x' (VE of those parameters)^-1 x, VE the regression block of B M B'.
cat("// LOGOR=EXCH Type 3 score statistics of x and trt.\n")
cat("inline const std::vector<double> kLogOrType3 = {")
sc3 <- sapply(2:3, function(k) {
  r <- alr_ref(yb ~ x + I(trt == 0), d, "exch", held = k)
  x <- (r$V0 %*% r$score)[k]
  x^2 / r$VE[k, k]
})
cat(num(sc3), "};\n\n")

# ECOVB of the log odds ratio model: the empirical covariance of (beta,
# alpha), B M B', by rows (intercept, x, trt=0, then the log odds ratios).
cat("struct LogOrCov {\n  const char* repeated;\n  std::vector<double> cov;\n};\n")
cat("inline const std::vector<LogOrCov> kLogOrCov = {\n")
re <- alr_ref(yb ~ x + I(trt == 0), d, "exch")
cat(sprintf("  {\"repeated subject=id / within=visit logor=exch;\",\n   {%s}},\n", num(t(re$VE))))
cat(sprintf("  {\"%s\",\n   {%s}},\n", zcases[[1]]$rep, num(t(zfits[[1]]$VE))))
cat("};\n\n")

# CONTRAST statements on the Type 3 models: the generalized score statistic
# x' (L VE L')^-1 x with x = L V0 g at the fit constrained to L beta = 0
# (only L's independent rows), or the Wald statistic b' L'(L VE L')^-1 L b
# at the full fit. Columns: intercept, x, trt=0, visit 1, 2, 3 (visit 4 and
# trt=1 are aliased, 0).
contrast_ref <- function(cs, L, wald) {
  args <- list(cs$f, d, cs$fam, cs$corstr)
  full <- do.call(gee_ref, args)
  q <- qr(t(L))
  Li <- L[sort(q$pivot[seq_len(q$rank)]), , drop = FALSE]
  if (wald) {
    b <- Li %*% full$beta
    return(c(q$rank, drop(t(b) %*% solve(Li %*% full$VE %*% t(Li)) %*% b)))
  }
  r <- do.call(gee_ref, c(args, list(Lc = Li)))
  x <- Li %*% r$V0 %*% r$score
  c(q$rank, drop(t(x) %*% solve(Li %*% r$VE %*% t(Li)) %*% x))
}
cons <- list(
  list(stmt = "contrast 'v1-v2' visit 1 -1 0 0", L = rbind(c(0, 0, 0, 1, -1, 0))),
  list(stmt = "contrast 'x, v3-v4' x 1, visit 0 0 1 -1", L = rbind(c(0, 1, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 1))),
  list(stmt = "contrast 'x+v1, dep' x 1 visit 1 0 0 -1, x 2 visit 2 0 0 -2, trt 1 -1",
       L = rbind(c(0, 1, 0, 1, 0, 0), c(0, 2, 0, 2, 0, 0), c(0, 0, 1, 0, 0, 0))),
  # The intercept's coefficient spreads evenly over the levels of visit,
  # which the row leaves out.
  list(stmt = "contrast 'int+trt' intercept 1 trt 1 0", L = rbind(c(1, 0, 1, 0.25, 0.25, 0.25)))
)
# geeglm's sandwich under independence gives the same Wald statistics.
Lw <- rbind(c(0, 1, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 1))
cat(sprintf("// geeglm Wald statistic of 'x, v3-v4': %.12g (here %.12g)\n",
            drop(t(Lw %*% coef(gw)) %*% solve(Lw %*% gw$geese$vbeta %*% t(Lw)) %*% (Lw %*% coef(gw))),
            contrast_ref(t3w, Lw, TRUE)[2]))
cat("// CONTRAST rows: the statement, then DF and chi-square of the score test\n")
cat("// (Poisson, exchangeable) and of the Wald test (binomial, independent).\n")
cat("struct ContrastCase {\n  const char* statement;\n  int scoreDf;\n  double score;\n  int waldDf;\n  double wald;\n};\n")
cat("inline const std::vector<ContrastCase> kContrasts = {\n")
for (cn in cons) {
  s <- contrast_ref(t3, cn$L, FALSE)
  w <- contrast_ref(t3w, cn$L, TRUE)
  cat(sprintf("  {\"%s\", %d, %s, %d, %s},\n", cn$stmt, s[1], num(s[2]), w[1], num(w[2])))
}
cat("};\n\n")

# ESTIMATE and LSMEANS after REPEATED on the Poisson Type 3 model
# (exchangeable): L b with the standard error sqrt(L VE L') from the GEE
# estimates and their empirical covariance, chi-square (L b)^2 / L VE L'.
# The LS-means of trt average the visits and take x at its mean over the
# observations used. Columns: intercept, x, trt=0, visit 1, 2, 3.
full <- do.call(gee_ref, list(t3$f, d, t3$fam, t3$corstr))
xbar <- mean(full$dd$x)
ests <- list(
  list(stmt = "estimate 'x' x 1", L = c(0, 1, 0, 0, 0, 0)),
  list(stmt = "estimate 'v1-v2' visit 1 -1 0 0", L = c(0, 0, 0, 1, -1, 0)),
  list(stmt = "estimate 'int+trt0' intercept 1 trt 1 0", L = c(1, 0, 1, 0.25, 0.25, 0.25)),
  list(stmt = "lsmeans trt", L = c(1, xbar, 1, 0.25, 0.25, 0.25)),
  list(stmt = "lsmeans trt", L = c(1, xbar, 0, 0.25, 0.25, 0.25)),
  list(stmt = "lsmeans trt / diff", L = c(0, 0, 1, 0, 0, 0)))
cat("// ESTIMATE rows and the LS-means of trt (0, 1, difference) after REPEATED:\n")
cat("// estimate, standard error, chi-square.\n")
cat("struct EstimateCase {\n  const char* statement;\n  double estimate, se, chisq;\n};\n")
cat("inline const std::vector<EstimateCase> kEstimates = {\n")
for (e in ests) {
  est <- sum(e$L * full$beta)
  v <- drop(t(e$L) %*% full$VE %*% e$L)
  cat(sprintf("  {\"%s\", %s, %s, %s},\n", e$stmt, num(est), num(sqrt(v)), num(est^2 / v)))
}
cat("};\n\n")

# Observation statistics after REPEATED (MODEL OBSTATS), every observation
# of the data set in input order: the linear predictor x'b with its
# standard error sqrt(x' VE x) from the empirical covariance, the mean and
# its limits g^-1(eta -+ z se), the raw residual (observed less predicted
# proportion for events/trials) and the Pearson residual
# (y - n mu) / sqrt(n V(mu)); residuals are missing where the response is.
numna <- function(v) paste(ifelse(is.na(v), "NAN", formatC(v, digits = 17, format = "g")), collapse = ", ")
cat("struct ObsCase {\n  int index;  // into kCases\n  std::vector<double> xbeta, se, pred, lower, upper, resraw, reschi;\n};\n")
cat("inline const std::vector<ObsCase> kObs = {\n")
for (k in c(1, 7)) {
  cs <- cases[[k]]
  r <- gee_ref(cs$f, d, cs$fam, cs$corstr, within = if (is.null(cs$within)) TRUE else cs$within, trials = cs$trials)
  X <- cbind(1, d$x, d$trt == 0)
  eta <- drop(X %*% r$beta)
  se <- sqrt(rowSums((X %*% r$VE) * X))
  z <- qnorm(0.975)
  mu <- cs$fam$linkinv(eta)
  lo <- cs$fam$linkinv(eta - z * se); up <- cs$fam$linkinv(eta + z * se)
  y <- d[[all.vars(cs$f)[1]]]
  n <- if (is.null(cs$trials)) 1 else d[[cs$trials]]
  resraw <- y / n - mu
  reschi <- (y - n * mu) / sqrt(n * cs$fam$variance(mu))
  cat(sprintf("  {%d,\n   {%s},\n   {%s},\n   {%s},\n   {%s},\n   {%s},\n   {%s},\n   {%s}},\n", k - 1, numna(eta), numna(se),
              numna(mu), numna(lo), numna(up), numna(resraw), numna(reschi)))
}
cat("};\n\n")

# The multinomial response of a cumulative-link model, P(Y <= j) =
# F(theta_j + x'beta), under the independent working structure: each
# observation gives the residuals I(Y = j) - p_j and the derivative rows
# dp_j/d(theta, beta) of its first L - 1 levels, weighted by the inverse of
# their multinomial covariance V = diag(p) - p p'; Fisher scoring on
# sum D'V^-1 r, the model-based covariance A^-1 with A = sum D'V^-1 D and
# the empirical A^-1 M A^-1 with M the crossproducts of the clusters' sums
# of D'V^-1 r. The estimates are then those of maximum likelihood (checked
# against ordinal::clm below). geepack's ordgee, whose independence
# structure also treats the indicators of one observation as uncorrelated,
# agrees with these equations for two levels only: that case is checked
# against ordgee (its intercept and slopes model P(Y > 1), hence the signs).
set.seed(20261214)
o <- expand.grid(visit = 1:visits, id = 1:30)[, c("id", "visit")]
o$x <- round(rnorm(nrow(o)), 2)
o$trt <- rep(rep(0:1, length.out = 30), each = visits)
lat <- 0.6 * o$x - 0.5 * o$trt + rep(rnorm(30, sd = 0.8), each = visits) + rlogis(nrow(o))
o$yo <- as.integer(cut(lat, c(-Inf, -1, 0.3, 1.5, Inf)))
o$y2 <- 1 + (lat > 0.2)
o <- o[-c(3, 8, 13, 14, 30, 47, 70, 71), ]
o$yo[c(5, 40)] <- NA
o$y2[c(5, 40)] <- NA
o$w <- round(runif(nrow(o), 0.5, 2), 2)    # WEIGHT: residuals and rows times sqrt(w)
o$f <- 1 + o$id %% 3                        # FREQ, constant in a subject: the cluster counts f times
cum_gee <- function(yname, tol = 1e-14, Lc = NULL, weighted = FALSE, freq = FALSE, probit = FALSE) {
  pF <- if (probit) pnorm else plogis
  dF <- if (probit) dnorm else dlogis
  oo <- o[!is.na(o[[yname]]), ]
  wt <- if (weighted) oo$w else rep(1, nrow(oo))
  fr <- if (freq) oo$f else rep(1, nrow(oo))
  y <- oo[[yname]]
  L <- max(y); m <- L - 1
  X <- cbind(oo$x, oo$trt == 0)
  q <- m + ncol(X)
  par <- c(qlogis(cumsum(table(y))[1:m] / length(y)), rep(0, ncol(X)))
  obs <- function(par, i) {
    eta <- sum(X[i, ] * par[(m + 1):q])
    Fc <- pF(par[1:m] + eta); fd <- dF(par[1:m] + eta)
    p <- diff(c(0, Fc, 1))
    D <- matrix(0, m, q)
    for (j in 1:m) {
      D[j, j] <- fd[j]
      if (j > 1) D[j, j - 1] <- -fd[j - 1]
      D[j, (m + 1):q] <- (fd[j] - if (j > 1) fd[j - 1] else 0) * X[i, ]
    }
    V <- diag(p[1:m], m) - p[1:m] %o% p[1:m]
    list(r = sqrt(wt[i]) * ((y[i] == 1:m) - p[1:m]), D = sqrt(wt[i]) * D, Vi = solve(V))
  }
  sums <- function(par) {
    A <- matrix(0, q, q); s <- rep(0, q); M <- matrix(0, q, q)
    for (cl in split(seq_along(y), oo$id)) {
      u <- rep(0, q)
      fc <- fr[cl[1]]
      for (i in cl) {
        b <- obs(par, i)
        A <- A + fc * t(b$D) %*% b$Vi %*% b$D
        u <- u + drop(t(b$D) %*% b$Vi %*% b$r)
      }
      s <- s + fc * u
      M <- M + fc * u %o% u
    }
    list(A = A, s = s, M = M)
  }
  # A fit constrained to Lc par = 0 moves within the null space N of Lc.
  N <- if (is.null(Lc)) diag(q) else qr.Q(qr(t(Lc)), complete = TRUE)[, -seq_len(nrow(Lc)), drop = FALSE]
  par <- drop(N %*% t(N) %*% par)
  for (it in 1:200) {
    sm <- sums(par)
    delta <- drop(N %*% solve(t(N) %*% sm$A %*% N, t(N) %*% sm$s))
    par <- par + delta
    if (max(abs(delta)) < tol) break
  }
  sm <- sums(par)
  V0 <- solve(sm$A)
  VE <- V0 %*% sm$M %*% V0
  list(par = par, seModel = sqrt(diag(V0)), seEmp = sqrt(diag(VE)), m = m, V0 = V0, VE = VE, s = sm$s)
}
# Generalized score statistic of Lc par = 0 (x' (Lc VE Lc')^-1 x with
# x = Lc V0 s at the constrained fit) and the Wald statistic at the full fit.
cum_tests <- function(yname, Lc) {
  r <- cum_gee(yname, Lc = Lc)
  x <- Lc %*% r$V0 %*% r$s
  f <- cum_gee(yname)
  b <- Lc %*% f$par
  c(drop(t(x) %*% solve(Lc %*% r$VE %*% t(Lc)) %*% x), drop(t(b) %*% solve(Lc %*% f$VE %*% t(Lc)) %*% b))
}
num0 <- function(v, m) num(c(v[1:m], v[(m + 1):length(v)], 0))
cat("// id visit x trt yo y2 w f: a 4-level and a 2-level ordinal response, a weight, a frequency.\n")
cat("constexpr const char* kOrdData =\n")
cat(sprintf("    \"%s\\n\"\n", apply(format(o, digits = 17, trim = TRUE), 1, function(r) gsub("NA", ".", paste(r, collapse = " ")))), sep = "")
cat("    ;\n")
cat("// Parameters: the intercepts, then x, trt=0, trt=1 (aliased, 0).\n")
cat("struct CumCase {\n  const char* response;\n  const char* statement;  // a WEIGHT or FREQ statement, or empty\n  const char* link;\n  std::vector<double> beta, seEmp, seModel;\n};\n")
cat("inline const std::vector<CumCase> kCum = {\n")
r4 <- cum_gee("yo")
oo <- o[!is.na(o$yo), ]
cf <- ordinal::clm(ordered(yo) ~ x + I(trt == 0), data = oo, control = ordinal::clm.control(gradTol = 1e-12))
cat(sprintf("  // ordinal::clm estimates: %s\n", paste(formatC(c(cf$alpha, -cf$beta), digits = 10, format = "g"), collapse = ", ")))
cat(sprintf("  {\"yo\", \"\", \"cumlogit\",\n   {%s},\n   {%s},\n   {%s}},\n", num0(r4$par, 3), num0(r4$seEmp, 3), num0(r4$seModel, 3)))
rw <- cum_gee("yo", weighted = TRUE)
cat(sprintf("  {\"yo\", \"weight w;\", \"cumlogit\",\n   {%s},\n   {%s},\n   {%s}},\n", num0(rw$par, 3), num0(rw$seEmp, 3), num0(rw$seModel, 3)))
rf <- cum_gee("yo", freq = TRUE)
cat(sprintf("  {\"yo\", \"freq f;\", \"cumlogit\",\n   {%s},\n   {%s},\n   {%s}},\n", num0(rf$par, 3), num0(rf$seEmp, 3), num0(rf$seModel, 3)))
rp <- cum_gee("yo", probit = TRUE)
cat(sprintf("  {\"yo\", \"\", \"cumprobit\",\n   {%s},\n   {%s},\n   {%s}},\n", num0(rp$par, 3), num0(rp$seEmp, 3), num0(rp$seModel, 3)))
r2 <- cum_gee("y2")
oo <- o[!is.na(o$y2), ]
og <- ordgee(ordered(y2) ~ x + I(trt == 0), id = id, data = oo, corstr = "independence", mean.link = "logit",
             control = geese.control(epsilon = 1e-12, maxit = 200))
ogs <- summary(og)$mean
cat(sprintf("  // these equations: %s (errors %s)\n", paste(formatC(r2$par, digits = 10, format = "g"), collapse = ", "),
            paste(formatC(r2$seEmp, digits = 10, format = "g"), collapse = ", ")))
cat(sprintf("  {\"y2\", \"\", \"cumlogit\",\n   {%s},\n   {%s},\n   {%s}},\n", num0(-ogs$estimate, 1), num0(ogs$san.se, 1),
            num0(r2$seModel, 1)))
cat("};\n\n")
# Type 3 (x, trt) and CONTRAST 'x+trt' x 1 trt 1 -1 on the 4-level response:
# score and Wald chi-squares, one degree of freedom each.
cat("struct CumTestCase {\n  const char* name;\n  double score, wald;\n};\n")
cat("inline const std::vector<CumTestCase> kCumTests = {\n")
for (tc in list(list("x", c(0, 0, 0, 1, 0)), list("trt", c(0, 0, 0, 0, 1)), list("x+trt", c(0, 0, 0, 1, 1)))) {
  st <- cum_tests("yo", rbind(tc[[2]]))
  cat(sprintf("  {\"%s\", %s, %s},\n", tc[[1]], num(st[1]), num(st[2])))
}
cat("};\n\n}  // namespace famlin_gee_ref\n")
