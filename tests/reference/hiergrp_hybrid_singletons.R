# Reference values of the HIERGRP test of HYBRID and HYBRID2 density linkage
# on preliminary clusters some of which hold a single observation
# (tests/hiergrp/hgrp_density_e2e_test.cc), written to
# tests/reference/hiergrp_hybrid_singletons_ref.json.
#   Rscript tests/reference/hiergrp_hybrid_singletons.R
#
# Preliminary cluster i: mean, frequency n_i and RMS standard deviation s_i,
# within sum of squares W_i = p s_i^2 (n_i - 1). Its inverse density is
# exp((p/2) ln(W_i/n_i) - ln n_i) when W_i > 0; a cluster with W_i = 0 (a
# single observation) has no density estimate: its inverse density is taken
# as infinite (density 0, _DENS_ missing). Neighbours by the Gabriel test on
# squared distances; edge weight exp((p/2) ln M - ln(n_i + n_j)) with
# M = (W_i + W_j + f d_ij^2) / (n_i + n_j), f = (n_i + n_j)/4 (HYBRID) or
# n_i n_j / (n_i + n_j) (HYBRID2). Single linkage by Kruskal's algorithm
# (ties in weight broken by the first slot). Heights are normalised by the
# largest density: _HEIGHT_ = 100 C / w with C the smallest finite inverse
# density; _DENS_ = 100 C / inverse density. A join is modal ('*') when both
# clusters hold at least two preliminary clusters (MODE=2, the default
# without K=) and the smallest inverse density in each is below the edge's
# weight.
suppressMessages(library(jsonlite))
H <- data.frame(x = c(0, 1.2, 0.4, 0.9, 5, 6.1, 5.5, 5.9, 12, 12.8, 11.6),
                y = c(0, 0.3, 1.4, 0.8, 5.2, 4.6, 6.3, 5.5, 0.5, 1.7, 1.1),
                f = c(5, 1, 4, 1, 6, 9, 1, 3, 7, 1, 5),
                s = c(0.6, 0, 0.5, 0, 0.7, 0.9, 0, 0.4, 0.8, 0, 0.6))
p <- 2
W <- p * H$s^2 * (H$f - 1)
D2 <- as.matrix(dist(H[, c("x", "y")]))^2
N <- nrow(H)
inv <- ifelse(W > 0, exp(p / 2 * log(W / H$f) - log(H$f)), Inf)
C <- min(inv[is.finite(inv)])

link <- function(hybrid) {
  edges <- NULL
  for (i in 2:N) for (j in 1:(i - 1)) {
    if (any(sapply(setdiff(1:N, c(i, j)), function(k) D2[i, k] + D2[j, k] < D2[i, j]))) next
    nn <- H$f[i] + H$f[j]
    f <- if (hybrid == 1) nn / 4 else H$f[i] * H$f[j] / nn
    M <- (W[i] + W[j] + f * D2[i, j]) / nn
    edges <- rbind(edges, data.frame(i = i, j = j, w = exp(p / 2 * log(M) - log(nn))))
  }
  edges <- edges[order(edges$w, edges$i), ]
  root <- 1:N
  find <- function(a) { while (root[a] != a) a <- root[a]; a }
  members <- lapply(1:N, function(i) i)
  mode <- inv
  joins <- list()
  for (e in seq_len(nrow(edges))) {
    a <- find(edges$i[e]); b <- find(edges$j[e])
    if (a == b) next
    w <- edges$w[e]
    modal <- length(members[[a]]) >= 2 && length(members[[b]]) >= 2 && mode[a] < w && mode[b] < w
    root[b] <- a
    members[[a]] <- sort(c(members[[a]], members[[b]]))
    mode[a] <- min(mode[a], mode[b])
    joins[[length(joins) + 1]] <- list(members = members[[a]], height = 100 * C / w, modal = modal)
  }
  joins
}

out <- list(data = unname(split(as.matrix(H), row(H))),
            dens = ifelse(is.finite(inv), 100 * C / inv, NA),
            hybrid = link(1), hybrid2 = link(2))
write_json(out, "tests/reference/hiergrp_hybrid_singletons_ref.json", digits = NA, auto_unbox = TRUE, na = "null",
           pretty = FALSE)
