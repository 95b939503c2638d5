# Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc: the data of
# lmf_far_covariates.R (g x dt y) with x moved by 1e8 and 1e9, weights
# w = 1 + (record number - 1) mod 3, in y = dt g x g*x. The Type III test of
# g compares the levels at x = 0, far from the data: its sum of squares is
# formed here from a fit of x as it is, by the hypothesis L b = 0 with L
# taking the intercepts at x = 0 (the level's intercept minus the shift
# times its slope): SS = (L b)' (L (X'WX)^-1 L')^-1 (L b).
# Run:
#   Rscript tests/reference/lmf_far_type3.R > tests/lmf/lmf_far_type3_ref.h
v <- scan(text = "1 16.2 77 72.39 2 41.1 48 114.34 3 18.3 29 95.74 1 4.3 214 62.26 2 3.5 46 64.07 3 28.3 114 109.86
1 31.5 298 98.69 2 19.8 113 85.91 3 2.3 68 69.31 1 5.9 157 66.44 2 28.0 349 105.05 3 31.9 190 122.08
1 4.9 364 68.67 2 10.3 348 80.68 3 26.6 397 111.29 1 22.7 153 86.55 2 12.4 92 76.77 3 28.7 268 111.14
1 24.8 175 83.87 2 49.0 60 120.65 3 25.6 84 105.70 1 24.4 20 78.48 2 48.1 39 122.83 3 43.8 160 129.58", quiet = TRUE)
m <- matrix(v, ncol = 4, byrow = TRUE)
d <- data.frame(g = factor(m[, 1]), x = m[, 2], dt = factor(m[, 3] > 150), y = m[, 4])
d$w <- 1 + (seq_len(nrow(d)) - 1) %% 3
ss3g <- function(shift, weighted) {
  f <- lm(y ~ 0 + g + g:x + dt, d, weights = if (weighted) w else NULL)
  b <- coef(f)
  V <- vcov(f) / summary(f)$sigma^2
  a <- match(c("g1", "g2", "g3"), names(b))
  s <- match(c("g1:x", "g2:x", "g3:x"), names(b))
  L <- matrix(0, 2, length(b))
  for (k in 1:2) {
    L[k, a[k]] <- 1
    L[k, a[3]] <- -1
    L[k, s[k]] <- -shift
    L[k, s[3]] <- shift
  }
  lb <- L %*% b
  as.numeric(t(lb) %*% solve(L %*% V %*% t(L), lb))
}
num <- function(v) formatC(v, digits = 17, format = "g")
cat("// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc, printed by\n")
cat("// tests/reference/lmf_far_type3.R (lm).\n#pragma once\n\nnamespace lmf_far_type3_ref {\n\n")
cat("// Type III sum of squares of g in y = dt g x g*x at x + 1e8 and x + 1e9:\n")
cat("// without weights, then with WEIGHT w.\n")
cat(sprintf("constexpr double kTypeIIIg[2][2] = {{%s, %s}, {%s, %s}};\n\n", num(ss3g(1e8, FALSE)), num(ss3g(1e9, FALSE)),
            num(ss3g(1e8, TRUE)), num(ss3g(1e9, TRUE))))
cat("}  // namespace lmf_far_type3_ref\n")
