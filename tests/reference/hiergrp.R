# Reference values of the HIERGRP end-to-end tests (tests/hiergrp/hgrp_e2e_test.cc),
# written to tests/reference/hiergrp_ref.json.
#   Rscript tests/reference/hiergrp.R
#
# Data: 30 tie-free points in 3 dimensions (three groups), values rounded to
# 4 decimals so that the program text holds them exactly.
#
# Squared-distance conventions of the procedure, with NONORM (heights not
# normalised):
#   SINGLE, COMPLETE, MCQUITTY   hclust(dist(X), m)$height
#   FLEXIBLE (BETA=b)            as.hclust(agnes(dist(X), method="flexible", par.method=(1-b)/2))
#   AVERAGE                      sqrt(hclust(dist(X)^2, "average")$height)
#   CENTROID, MEDIAN             sqrt(hclust(dist(X)^2, m)$height)
#   WARD                         hclust(dist(X)^2, "ward.D")$height / 2   (the between sum of squares)
# Each join is compared by the set of observations of the new cluster and its
# height; fastcluster::hclust must give the same joins as stats::hclust.
# Statistics of the Ward tree: R-squared, semipartial R-squared, pseudo F and
# t-squared, RMS standard deviation from the within sums of squares of the
# cutree partitions; the cubic clustering criterion from its published
# formula on the singular values sqrt(eigen(cov(X))$values).
suppressMessages({library(fastcluster); library(cluster); library(jsonlite)})
stats_hclust <- stats::hclust

set.seed(20261213)
X <- rbind(matrix(rnorm(30, 0, 1), 10), matrix(rnorm(30, 4, 1.3), 10), matrix(rnorm(30, c(8, 0, 3), 0.8), 10, byrow=TRUE))
X <- round(X, 4)
colnames(X) <- c("x", "y", "z")
n <- nrow(X); p <- ncol(X)
D <- dist(X)

# The joins of an hclust object: members (sorted, 1-based) and height per step.
joins <- function(h, height = h$height) {
  members <- vector("list", nrow(h$merge))
  for (k in seq_len(nrow(h$merge))) {
    side <- function(m) if (m < 0) -m else members[[m]]
    members[[k]] <- sort(c(side(h$merge[k, 1]), side(h$merge[k, 2])))
  }
  lapply(seq_along(members), function(k) list(members = members[[k]], height = height[k]))
}
same_joins <- function(a, b) {
  stopifnot(length(a) == length(b))
  for (k in seq_along(a)) {
    stopifnot(identical(a[[k]]$members, b[[k]]$members))
    stopifnot(abs(a[[k]]$height - b[[k]]$height) <= 1e-10 * max(1, abs(a[[k]]$height)))
  }
}

methods <- list()
add <- function(name, stat, fast, scale = identity) {
  j <- joins(stat, scale(stat$height))
  if (!is.null(fast)) same_joins(j, joins(fast, scale(fast$height)))
  methods[[name]] <<- j
}
add("SINGLE", stats_hclust(D, "single"), fastcluster::hclust(D, "single"))
add("COMPLETE", stats_hclust(D, "complete"), fastcluster::hclust(D, "complete"))
add("MCQUITTY", stats_hclust(D, "mcquitty"), fastcluster::hclust(D, "mcquitty"))
add("AVERAGE", stats_hclust(D^2, "average"), fastcluster::hclust(D^2, "average"), sqrt)
add("CENTROID", stats_hclust(D^2, "centroid"), fastcluster::hclust(D^2, "centroid"), sqrt)
add("MEDIAN", stats_hclust(D^2, "median"), fastcluster::hclust(D^2, "median"), sqrt)
add("WARD", stats_hclust(D^2, "ward.D"), fastcluster::hclust(D^2, "ward.D"), function(h) h / 2)
beta <- -0.5
add("FLEXIBLE", as.hclust(agnes(D, diss = TRUE, method = "flexible", par.method = (1 - beta) / 2)), NULL)

# Statistics of the Ward tree at every number of clusters.
ward <- stats_hclust(D^2, "ward.D")
wss <- function(g) sum(sapply(split(seq_len(n), g), function(i) sum(scale(X[i, , drop = FALSE], scale = FALSE)^2)))
total <- wss(rep(1, n))
sv <- sqrt(eigen(cov(X), symmetric = TRUE)$values)
ccc <- function(q, rsq) {
  if (q > n / 5) return(c(NA, NA))
  if (q == 1) { e <- 1; ps <- 0 } else {
    ps <- max(1, sum(sv[seq_len(min(q - 1, p))] > sv[1] * 1e-6))
    repeat {
      cc <- (prod(sv[1:ps]) / q)^(1 / ps)
      u <- sv / cc
      if (all(u[1:ps] >= 1)) break
      ps <- ps - 1
    }
    e <- ((n - q)^2 / n) * (1 + 4 / n) *
      (sum(1 / (n + u[1:ps])) + if (ps < p) sum(u[(ps + 1):p]^2 / (n + u[(ps + 1):p])) else 0) / sum(u^2)
  }
  ersq <- 1 - e
  crit <- sqrt(n * ps / 2) * log(e / (1 - rsq)) / (0.001 + ersq)^1.2
  c(ersq, crit)
}
steps <- list()
prevW <- 0
for (k in seq_len(n - 1)) {
  q <- n - k
  g <- cutree(ward, q)
  W <- wss(g)
  B <- W - prevW
  m <- methods$WARD[[k]]$members
  nm <- length(m)
  Wm <- sum(scale(X[m, , drop = FALSE], scale = FALSE)^2)
  parts <- Wm - B
  cc <- ccc(q, 1 - W / total)
  steps[[k]] <- list(ncl = q, rsq = 1 - W / total, sprsq = B / total,
                     psf = if (q > 1) ((total - W) / (q - 1)) / (W / (n - q)) else NA,
                     pst2 = if (nm > 2 && parts > 0) B / (parts / (nm - 2)) else NA,
                     rmsstd = sqrt(Wm / (p * (nm - 1))), ersq = cc[1], ccc = cc[2])
  prevW <- W
}

# Simple statistics and eigenvalues.
skew <- function(x) { m <- length(x); s <- sd(x); m / ((m - 1) * (m - 2)) * sum((x - mean(x))^3) / s^3 }
kurt <- function(x) { m <- length(x); s <- sd(x)
  m * (m + 1) / ((m - 1) * (m - 2) * (m - 3)) * sum((x - mean(x))^4) / s^4 - 3 * (m - 1)^2 / ((m - 2) * (m - 3)) }
simple <- lapply(1:p, function(j) list(mean = mean(X[, j]), sd = sd(X[, j]), skewness = skew(X[, j]),
                                       kurtosis = kurt(X[, j]),
                                       bimodality = (skew(X[, j])^2 + 1) / (kurt(X[, j]) + 3 * (n - 1)^2 / ((n - 2) * (n - 3)))))

# Density linkage (METHOD=DENSITY K=4 NONORM) on 24 points in 2 dimensions:
# the kth-nearest-neighbour density f_i = b_i / (N pi r_i^2), r_i the
# distance to the Kth nearest point counting the point itself, b_i the
# number of points within r_i; edges from each point to those points, of
# weight (1/f_i + 1/f_j) / 2; single linkage by Kruskal's algorithm on these
# edges. _HEIGHT_ is the density 1/weight of each join.
set.seed(7)
Y <- round(rbind(matrix(rnorm(16, 0, 0.6), 8), matrix(rnorm(16, 5, 0.6), 8), matrix(rnorm(16, c(0, 6), 0.5), 8, byrow = TRUE)), 4)
K <- 4
N <- nrow(Y)
DY <- as.matrix(dist(Y))
r <- apply(DY, 1, function(d) sort(d)[K])
b <- sapply(1:N, function(i) sum(DY[i, ] <= r[i]))
f <- b / (N * pi * r^2)
edges <- do.call(rbind, lapply(1:N, function(i) {
  j <- setdiff(which(DY[i, ] <= r[i]), i)
  data.frame(i = i, j = j, w = (1 / f[i] + 1 / f[j]) / 2)
}))
# Single linkage by Kruskal's algorithm on edges (i, j, w): the members and
# the height 1/w of each join, lightest edge first.
kruskal <- function(edges, N) {
  edges <- edges[order(edges$w, edges$i), ]
  root <- 1:N
  find <- function(a) { while (root[a] != a) a <- root[a]; a }
  members <- lapply(1:N, function(i) i)
  joins <- list()
  for (e in seq_len(nrow(edges))) {
    a <- find(edges$i[e]); bb <- find(edges$j[e])
    if (a == bb) next
    root[bb] <- a
    members[[a]] <- sort(c(members[[a]], members[[bb]]))
    joins[[length(joins) + 1]] <- list(members = members[[a]], height = 1 / edges$w[e])
  }
  joins
}
djoins <- kruskal(edges, N)

# EML (PENALTY=2) on the 30 points by brute force: at each step the pair of
# clusters with the smallest criterion ln(E/W + 1) p N - penalty ((a+b) ln(a+b)
# - a ln a - b ln b), E = a b s / (a + b) the increase of the within sum of
# squares W (s itself while W is 0); the log-likelihood after each join is
# penalty L - p N ln(W / p) with L the sum of n ln n over the clusters.
eml <- function(X, penalty = 2) {
  n <- nrow(X); p <- ncol(X)
  cl <- lapply(1:n, function(i) i)
  W <- 0
  res <- list()
  while (length(cl) > 1) {
    best <- Inf
    for (a in 1:(length(cl) - 1)) for (b in (a + 1):length(cl)) {
      ia <- cl[[a]]; ib <- cl[[b]]; na <- length(ia); nb <- length(ib)
      s <- sum((colMeans(X[ia, , drop = FALSE]) - colMeans(X[ib, , drop = FALSE]))^2)
      crit <- if (W > 0) log(na * nb * s / (na + nb) / W + 1) * p * n -
        penalty * ((na + nb) * log(na + nb) - na * log(na) - nb * log(nb)) else s
      if (crit < best) { best <- crit; pick <- c(a, b); E <- na * nb * s / (na + nb) }
    }
    W <- W + E
    merged <- sort(c(cl[[pick[1]]], cl[[pick[2]]]))
    cl <- c(cl[-pick], list(merged))
    L <- sum(sapply(cl, function(m) length(m) * log(length(m))))
    res[[length(res) + 1]] <- list(members = merged, loglik = penalty * L - p * n * log(W / p))
  }
  res
}
eml_joins <- eml(X)

# HYBRID density linkage of eight preliminary clusters given by their means,
# frequencies and RMS standard deviations: within sums of squares
# W = p v^2 (n - 1), densities exp((p/2) ln(W/n) - ln n), neighbours by the
# Gabriel test on squared distances, edge weights exp((p/2) ln(M) - ln(n_i +
# n_j)) with M = (W_i + W_j + (n_i + n_j)/4 d_ij) / (n_i + n_j), single
# linkage by Kruskal's algorithm; _HEIGHT_ (NONORM) is 1/weight.
H <- data.frame(x = c(0, 1.2, 0.4, 5, 6.1, 5.5, 12, 12.8), y = c(0, 0.3, 1.4, 5.2, 4.6, 6.3, 0.5, 1.7),
                f = c(5, 8, 4, 6, 9, 3, 7, 5), s = c(0.6, 0.8, 0.5, 0.7, 0.9, 0.4, 0.8, 0.6))
hp <- 2
Wh <- hp * H$s^2 * (H$f - 1)
D2 <- as.matrix(dist(H[, c("x", "y")]))^2
nh <- nrow(H)
hedges <- NULL
for (i in 2:nh) for (j in 1:(i - 1)) {
  if (any(sapply(setdiff(1:nh, c(i, j)), function(k) D2[i, k] + D2[j, k] < D2[i, j]))) next
  nn <- H$f[i] + H$f[j]
  M <- (Wh[i] + Wh[j] + nn / 4 * D2[i, j]) / nn
  hedges <- rbind(hedges, data.frame(i = i, j = j, w = exp(hp / 2 * log(M) - log(nn))))
}
hjoins <- kruskal(hedges, nh)

out <- list(data = unname(split(X, row(X))), beta = beta, methods = methods, ward_stats = steps,
            eigen_cov = eigen(cov(X))$values, eigen_cor = eigen(cor(X))$values, simple = simple,
            density_data = unname(split(Y, row(Y))), density_k = K, density_joins = djoins,
            eml_joins = eml_joins, hybrid_data = unname(split(as.matrix(H), row(H))), hybrid_joins = hjoins)
write_json(out, "tests/reference/hiergrp_ref.json", digits = NA, auto_unbox = TRUE, na = "null", pretty = FALSE)
