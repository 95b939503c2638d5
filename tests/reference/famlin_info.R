# Reference standard errors of EXPECTED and EMPIRICAL for the negative
# binomial, geometric and multinomial (cumulative logit) FAMLIN fits,
# checked by tests/famlin/famlin_proc_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_info.R > tests/famlin/famlin_info_ref.h
# Written out from their definitions at the maximum-likelihood estimates:
# - EXPECTED: the information with the regression block's expected weights
#   mu / (1 + k mu) (log link); the negative binomial's rows of ln k keep
#   their observed values (numDeriv Hessian of the log-likelihood); the
#   geometric one is glm's unscaled covariance; the cumulative model's is
#   sum f sum_l dp_l dp_l' / p_l.
# - EMPIRICAL: H^-1 B H^-1 with H the observed information (numDeriv, or
#   clm's analytic one) and B the sum over observations of f s s', s the
#   score of the regression parameters (the row of ln k is 0).
# Data: MASS's quine (negative binomial, geometric) and housing (sat by
# infl, type and cont with frequencies Freq), designs as in
# tests/reference/famlin_negbin.R and famlin_cumulative.R.
suppressMessages(library(MASS))
suppressMessages(library(numDeriv))
suppressMessages(library(ordinal))
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
spread <- function(se, aliased, lead = numeric(0)) {
  out <- lead; j <- 1
  for (a in aliased) {
    if (a) out <- c(out, 0) else { out <- c(out, se[j]); j <- j + 1 }
  }
  out
}
cat("// Printed by tests/reference/famlin_info.R; do not edit.\n#pragma once\n\nnamespace famlin_info_ref {\n\n")

# Negative binomial and geometric on quine.
q <- MASS::quine
X <- cbind(1, q$Eth == "A", q$Sex == "F", q$Age == "F0", q$Age == "F1", q$Age == "F2", q$Lrn == "AL")
aliased <- c(FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE)
y <- q$Days
ll <- function(b, theta) sum(dnbinom(y, size = theta, mu = exp(drop(X %*% b)), log = TRUE))
fit <- glm.nb(y ~ X - 1, control = glm.control(epsilon = 1e-15, maxit = 200))
b <- coef(fit); k <- 1 / fit$theta
p <- length(b)
joint <- function(par) ll(par[1:p], exp(-par[p + 1]))
H <- -hessian(joint, c(b, log(k)))
mu <- exp(drop(X %*% b))
He <- H
He[1:p, 1:p] <- crossprod(X, (mu / (1 + k * mu)) * X)
Ve <- solve(He)
u <- (y - mu) / (1 + k * mu)
B <- matrix(0, p + 1, p + 1)
B[1:p, 1:p] <- crossprod(X * u)
C <- solve(H)
Vr <- C %*% B %*% C
cat("// Negative binomial: the columns' standard errors, then the dispersion's.\n")
cat(sprintf("constexpr double kNegBinExpectedSe[] = {%s, %s};\n", num(spread(sqrt(diag(Ve))[1:p], aliased)),
            num(k * sqrt(Ve[p + 1, p + 1]))))
cat(sprintf("constexpr double kNegBinEmpiricalSe[] = {%s, %s};\n", num(spread(sqrt(diag(Vr))[1:p], aliased)),
            num(k * sqrt(Vr[p + 1, p + 1]))))
gfit <- glm(y ~ X - 1, family = negative.binomial(1), control = glm.control(epsilon = 1e-15, maxit = 200))
for (it in 1:30) gfit <- suppressWarnings(glm(y ~ X - 1, family = negative.binomial(1), start = coef(gfit),
                                              control = glm.control(epsilon = 1e-15, maxit = 1)))
gb <- coef(gfit)
gmu <- exp(drop(X %*% gb))
Hg <- -hessian(function(bb) ll(bb, 1), gb)
Cg <- solve(Hg)
ug <- (y - gmu) / (1 + gmu)
cat(sprintf("constexpr double kGeometricExpectedSe[] = {%s};\n",
            num(spread(sqrt(diag(summary(gfit)$cov.unscaled)), aliased))))
cat(sprintf("constexpr double kGeometricEmpiricalSe[] = {%s};\n",
            num(spread(sqrt(diag(Cg %*% crossprod(X * ug) %*% Cg)), aliased))))

# Cumulative logit on housing: P(Y <= j) = F(theta_j + x'b), b = -clm's.
h <- MASS::housing
sat <- as.integer(h$Sat)
infl <- as.character(h$Infl); type <- as.character(h$Type); cont <- as.character(h$Cont)
Xh <- 1 * cbind(infl == "High", infl == "Low", type == "Apartment", type == "Atrium", type == "Terrace", cont == "High")
aliasedh <- c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE)
f <- h$Freq
cfit <- clm(factor(sat, ordered = TRUE) ~ Xh, weights = f, link = "logit",
            control = clm.control(gradTol = 1e-12, maxIter = 200))
th <- cfit$alpha; bh <- -cfit$beta
qh <- 2 + length(bh)
Io <- solve(vcov(cfit))
# vcov is in (alpha, clm's beta): the slopes' signs turn.
S <- diag(c(1, 1, rep(-1, length(bh))))
Io <- S %*% Io %*% S
eta <- drop(Xh %*% bh)
Ie <- matrix(0, qh, qh); Bh <- matrix(0, qh, qh)
for (i in seq_along(sat)) {
  Fv <- c(0, plogis(th + eta[i]), 1)
  d <- c(0, dlogis(th + eta[i]), 0)
  for (l in 1:3) {
    pl <- Fv[l + 1] - Fv[l]
    dp <- numeric(qh)
    if (l < 3) dp[l] <- dp[l] + d[l + 1]
    if (l > 1) dp[l - 1] <- dp[l - 1] - d[l]
    dp[3:qh] <- (d[l + 1] - d[l]) * Xh[i, ]
    Ie <- Ie + f[i] * dp %o% dp / pl
    if (l == sat[i]) Bh <- Bh + f[i] * (dp / pl) %o% (dp / pl)
  }
}
Vce <- solve(Ie)
Co <- solve(Io)
Vcr <- Co %*% Bh %*% Co
cat("// Cumulative logit: Intercept1, Intercept2, then the columns.\n")
cat(sprintf("constexpr double kCumExpectedSe[] = {%s};\n", num(spread(sqrt(diag(Vce))[3:qh], aliasedh, sqrt(diag(Vce))[1:2]))))
cat(sprintf("constexpr double kCumEmpiricalSe[] = {%s};\n", num(spread(sqrt(diag(Vcr))[3:qh], aliasedh, sqrt(diag(Vcr))[1:2]))))
cat("\n}  // namespace famlin_info_ref\n")
