# Reference values of the multiplier of an active nonlinear constraint,
# computed in R on the ability scores of tests/data/semra (x1-x9, 301
# children): three correlated factors of three indicators, factor variances
# 1, ML with likelihood = "wishart" (F = tr(S Sigma^-1) + log|Sigma|
# - log|S| - 9, S the covariance with divisor N - 1), the loading l7
# computed as 2 l6 and the nonlinear inequality c1 = l1 - l2 - 1 >= 0,
# which is active at the optimum.
# lavaan fits the model with the constraints; the solution is then taken to
# full precision by Newton steps on F with l2 = l1 - 1 substituted, and the
# Karush-Kuhn-Tucker conditions give the multiplier: the gradient of F in
# the 20 independent parameters equals lambda times the gradient of c1,
# lambda >= 0.
#   nlc_x        the estimates, the independent parameters sorted by name
#   nlc_fhat     F at the estimates and the chi-square (N - 1) F
#   nlc_lambda   the multiplier of c1 (on F's scale) and the KKT residual
#   nlc_se       lavaan's standard errors of l1, l2, l3 (the active
#                inequality taken as an equality)
# Run from the repository root: Rscript tests/reference/nlp_nlc_multiplier.R
suppressMessages({
  library(lavaan)
  library(numDeriv)
})
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
x <- as.matrix(hs[, paste0("x", 1:9)])
N <- nrow(x)
S <- cov(x)
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
pn <- c(paste0("l", c(1:6, 8:9)), "p21", "p31", "p32", paste0("th", 1:9))
sigma <- function(t) {
  L <- matrix(0, 9, 3)
  L[1:3, 1] <- t[c("l1", "l2", "l3")]
  L[4:6, 2] <- t[c("l4", "l5", "l6")]
  L[7:9, 3] <- c(2 * t[["l6"]], t[["l8"]], t[["l9"]])
  Phi <- diag(3)
  Phi[2, 1] <- Phi[1, 2] <- t[["p21"]]
  Phi[3, 1] <- Phi[1, 3] <- t[["p31"]]
  Phi[3, 2] <- Phi[2, 3] <- t[["p32"]]
  L %*% Phi %*% t(L) + diag(t[paste0("th", 1:9)])
}
F <- function(v) {
  Sig <- sigma(setNames(v, pn))
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus[[1]] - determinant(S)$modulus[[1]] - 9
}
model <- paste0("f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l5*x5 + l6*x6\n",
                "f3 =~ l7*x7 + l8*x8 + l9*x9\n f1 ~~ p21*f2\n f1 ~~ p31*f3\n f2 ~~ p32*f3\n",
                paste0("x", 1:9, " ~~ th", 1:9, "*x", 1:9, collapse = "\n"), "\n",
                "l7 == 2*l6\n l1 - l2 - 1 > 0\n")
fit <- sem(model, sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
stopifnot(lavInspect(fit, "converged"))
lav <- coef(fit)[pn]
free <- setdiff(pn, "l2")
full <- function(u) { t <- c(u, l2 = u[["l1"]] - 1); t[pn] }
f <- function(u) F(full(setNames(u, free)))
u <- lav[free]
for (it in 1:6) u <- u - solve(hessian(f, u), grad(f, u))
est <- full(setNames(u, free))
g <- grad(F, est)
a <- c(1, -1, rep(0, length(pn) - 2))   # the gradient of c1 = l1 - l2 - 1
lambda <- sum(a * g) / sum(a * a)
res <- max(abs(g - lambda * a))
message("reduced gradient ", max(abs(grad(f, u))), ", KKT residual ", res, ", multiplier ", lambda,
        ", lavaan off by ", max(abs(est - lav)))
stopifnot(max(abs(grad(f, u))) < 1e-8, res < 1e-7, lambda > 1e-5, max(abs(est - lav)) < 1e-3)
pe <- parameterEstimates(fit)
put("nlc_x", est[order(names(est), method = "radix")])
put("nlc_fhat", c(F(est), (N - 1) * F(est)))
put("nlc_lambda", c(lambda, res))
put("nlc_se", pe$se[match(c("l1", "l2", "l3"), pe$label)])
writeLines(out, "tests/data/semra/ref_nlc_multiplier.txt")
