# Reference V = Z G Z' + R of one subject (tests/remla/rmlvmat_test.cc),
# formed directly with matrix algebra.
# Case 1: RANDOM INTERCEPT t / TYPE=UN and REPEATED / TYPE=AR(1) without its
# own variance (R = AR(1) correlation + I, the residual term) in two R blocks
# of 2 and 3 observations, WEIGHT w dividing R by sqrt(w_i w_j).
# Case 2: no REPEATED statement, two VC blocks (A with 2 columns, B with 1):
# G diagonal and R = diag(1 / w).
t <- c(0, 2, 0, 1, 2)
w <- c(1.5, 0.5, 2, 1, 0.8)
Z <- cbind(1, t)
G <- matrix(c(1.5, 0.3, 0.3, 0.8), 2)
ar <- function(p) outer(p, p, function(a, b) 0.6^abs(a - b)) + diag(length(p))
R <- matrix(0, 5, 5)
R[1:2, 1:2] <- ar(t[1:2])
R[3:5, 3:5] <- ar(t[3:5])
R <- R / sqrt(outer(w, w))
out <- function(name, m) {
  cat(sprintf("const double %s[] = {\n", name))
  for (i in seq_len(nrow(m))) cat("  ", paste(sprintf("%.17g", m[i, ]), collapse = ", "), ",\n", sep = "")
  cat("};\n")
}
out("kV1", Z %*% G %*% t(Z) + R)
Z2 <- rbind(c(1, 0, 1), c(0, 1, 0), c(1, 0, 0), c(0, 1, 1), c(1, 0, 1))
out("kV2", Z2 %*% diag(c(0.9, 0.9, 0.4)) %*% t(Z2) + diag(1 / w))
