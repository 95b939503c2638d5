# Reference values of SEMRA's predetermined moments for a one-factor model
# of x1-x4 of the ability scores in which x1 has the fixed loading 0.8 and
# the fixed error variance 0.36, so that its implied variance 0.8^2 + 0.36 = 1
# depends on no parameter:
#   predet_corr   the ML fit of the correlations: the chi-square (N - 1) F
#                 at the optimum, its degrees of freedom (10 moments, 6
#                 parameters, and the predetermined unit diagonal, which
#                 carries no information) and its p-value
#   predet_cov    the analysed covariances: the squared difference of the
#                 predetermined variance 1 from the sample variance of x1
# Run from the repository root: Rscript tests/reference/semra_predet.R
hs <- read.csv("tests/data/semra/hs.csv")
x <- as.matrix(hs[, paste0("x", 1:4)])
N <- nrow(x)
R <- cor(x)
S <- cov(x)
sigma <- function(t) {
  l <- c(0.8, t[1:3])
  l %*% t(l) + diag(c(0.36, t[4:6]))
}
f_ml <- function(t, S) {
  s <- sigma(t)
  ev <- eigen(s, symmetric = TRUE, only.values = TRUE)$values
  if (any(ev <= 0)) return(1e10)
  log(det(s)) + sum(diag(S %*% solve(s))) - log(det(S)) - nrow(S)
}
fit <- optim(c(0.5, 0.5, 0.5, 0.5, 0.5, 0.5), f_ml, S = R, method = "BFGS",
             control = list(reltol = 1e-16, maxit = 10000))
# Newton steps on the numerical gradient and Hessian polish the optimum.
suppressMessages(library(numDeriv))
t <- fit$par
for (k in 1:5) t <- t - solve(hessian(f_ml, t, S = R), grad(f_ml, t, S = R))
stopifnot(max(abs(grad(f_ml, t, S = R))) < 1e-9)
chi <- (N - 1) * f_ml(t, R)
df <- 10 - 6 - 1
out <- c(paste("predet_corr", sprintf("%.17g", chi), df, sprintf("%.17g", pchisq(chi, df, lower.tail = FALSE))),
         paste("predet_cov", sprintf("%.17g", (1 - S[1, 1])^2)))
writeLines(out, "tests/data/semra/ref_predet.txt")
