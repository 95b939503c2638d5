# Reference values of the far covariate without an intercept in
# tests/famlin/famlin_paths_e2e_test.cc: a normal response on a covariate x
# and a CLASS variable g without an intercept (y = x g / noint), x given as
# years (x + 2000) and as map coordinates (x + 1e6). The LS-means of g (at
# the mean of x) and their standard errors, with the scale estimated by
# maximum likelihood (sigma^2 = D / n), and the likelihood-ratio Type 3
# statistics: x's does not move with the shift, g's (every level's line at
# x = 0 through 0) does. The fits are made with x as it is, moved by the
# shift where a hypothesis needs it.
# Run:
#   Rscript tests/reference/famlin_noint_far.R > tests/famlin/famlin_noint_far_ref.h
set.seed(9)
d <- expand.grid(rep = 1:4, x = 1:5, g = 1:3)
d$y <- round(exp(0.5 + 0.1 * d$x + 0.2 * d$g) * rgamma(nrow(d), 4, 4), 4)
d$gf <- factor(d$g)
n <- nrow(d)
full <- glm(y ~ x + gf - 1, gaussian, d)
D <- deviance(full)
V <- vcov(full) * df.residual(full) / n
X0 <- cbind(mean(d$x), diag(3))
est <- as.vector(X0 %*% coef(full))
se <- sqrt(diag(X0 %*% V %*% t(X0)))
lr <- function(reduced) n * log(deviance(reduced) / D)
chiX <- lr(glm(y ~ gf - 1, gaussian, d))
chiG <- sapply(c(2000, 1e6), function(s) { d$xs <- d$x + s; lr(glm(y ~ xs - 1, gaussian, d)) })
num <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(v) paste(sapply(v, num), collapse = ", ")
cat("// Reference values of tests/famlin/famlin_paths_e2e_test.cc (far covariate\n")
cat("// without an intercept), printed by tests/reference/famlin_noint_far.R (glm).\n")
cat("#pragma once\n\nnamespace famlin_noint_far_ref {\n\n// g x y\n")
cat(sprintf("constexpr char kData[] = \"%s\";\n", paste(sprintf("%d %d %.4f", d$g, d$x, d$y), collapse = "\\n")))
cat(sprintf("constexpr double kLsMean[3] = {%s};\n", vec(est)))
cat(sprintf("constexpr double kLsMeanSe[3] = {%s};\n", vec(se)))
cat(sprintf("constexpr double kChiSqX = %s;\n", num(chiX)))
cat(sprintf("constexpr double kChiSqG[2] = {%s};  // x + 2000, x + 1e6\n\n", vec(chiG)))
cat("}  // namespace famlin_noint_far_ref\n")
