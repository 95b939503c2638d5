# Reference values of the HIERGRP test of more variables than rows
# (tests/hiergrp/hgrp_wide_e2e_test.cc), written to
# tests/reference/hiergrp_wide_ref.json.
#   Rscript tests/reference/hiergrp_wide.R
#
# Six rows of 40 variables (values rounded to 4 decimals so that the program
# text holds them exactly) and a frequency per row. Expected:
#   eigen(cov(X))$values, all 40 (the last 35 are zero: rank at most 5);
#   with the frequencies f, the eigenvalues of
#     sum_i f_i (x_i - m)(x_i - m)' / (sum f - 1),  m = sum_i f_i x_i / sum f;
#   with STANDARD, eigen(cor(X))$values;
#   Ward's joins: hclust(dist(X)^2, "ward.D") with heights / 2 (the between
#   sum of squares), as in tests/reference/hiergrp.R.
suppressMessages(library(jsonlite))
set.seed(20261216)
n <- 6; p <- 40
X <- round(matrix(rnorm(n * p), n) + outer(c(0, 0, 3, 3, 6, 6), rep(1, p)), 4)
f <- c(1, 2, 1, 3, 1, 2)
m <- colSums(f * X) / sum(f)
C <- crossprod(sqrt(f) * sweep(X, 2, m)) / (sum(f) - 1)
h <- hclust(dist(X)^2, "ward.D")
members <- vector("list", nrow(h$merge))
for (k in seq_len(nrow(h$merge))) {
  side <- function(v) if (v < 0) -v else members[[v]]
  members[[k]] <- sort(c(side(h$merge[k, 1]), side(h$merge[k, 2])))
}
ward <- lapply(seq_along(members), function(k) list(members = members[[k]], height = h$height[k] / 2))
clip <- function(v) ifelse(abs(v) < 1e-12 * max(abs(v)), 0, v)
ref <- list(data = X, freq = f,
            eigen_cov = clip(eigen(cov(X), symmetric = TRUE)$values),
            eigen_freq = clip(eigen(C, symmetric = TRUE)$values),
            eigen_cor = clip(eigen(cor(X), symmetric = TRUE)$values),
            ward = ward)
writeLines(toJSON(ref, digits = NA, auto_unbox = TRUE, matrix = "rowmajor"),
           "tests/reference/hiergrp_wide_ref.json")
