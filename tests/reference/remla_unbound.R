# An unstructured G whose REML optimum lies where G is not positive
# definite, and an ordinary random intercept and slope.
#
# Case 1 (random intercept and slope, 8 subjects, TYPE=UN): the REML
# objective is that of V = Z G Z' + s2 I with G itself, which only V need
# keep positive definite; the diagonal of G is bounded below by 0. It is
# minimised here over (g11, g21, s2) with g22 held at its bound 0 (nlminb
# on the profiled ratios, polished by Newton steps with numDeriv), and the bound is shown active: d(-2RLL)/d g22 > 0 there.
# Case 2 (the same data, TYPE=FA0(2), G = L L'): lmer's fit, whose G is
# positive semi-definite by construction (correlation 1 here).
# Case 3 (lme4's sleepstudy, TYPE=UN): lmer's fit, an interior optimum.
# Prints the fixtures of tests/remla/data/remla_unbound_ref.inc.
suppressPackageStartupMessages({library(lme4); library(numDeriv)})
d <- data.frame(
  subj = c(1,1,1,2,2,2,2,3,3,4,4,4,5,5,5,5,5,6,6,6,6,7,7,7,7,8,8),
  g = c("A","A","A","B","B","B","B","A","A","B","B","B","A","A","A","A","A","B","B","B","B","A","A","A","A","B","B"),
  t = c(0,2,3,0,2,3,4,2,3,2,3,4,0,1,2,3,4,0,2,3,4,0,1,2,3,0,2),
  y = c(10.106,12.545,13.530,10.438,12.240,13.717,15.369,12.446,13.301,11.227,11.251,12.859,10.264,10.194,
        11.508,14.273,14.369,10.416,13.026,13.420,14.508,8.970,9.728,9.966,12.292,10.401,12.589))
d$subj <- factor(d$subj)
d$g <- factor(d$g, levels = c("B", "A"))  # the last level is the reference, as in the fit
X <- model.matrix(~ g * t, d); y <- d$y; n <- nrow(d); p <- ncol(X)
Zs <- lapply(levels(d$subj), function(s) { i <- which(d$subj == s); list(i = i, Z = cbind(1, d$t[i])) })
Vof <- function(G, s2) { V <- diag(s2, n); for (z in Zs) V[z$i, z$i] <- V[z$i, z$i] + z$Z %*% G %*% t(z$Z); V }
m2 <- function(th) {  # th = g11, g21, g22, s2
  V <- Vof(matrix(c(th[1], th[2], th[2], th[3]), 2), th[4])
  ch <- tryCatch(chol(V), error = function(e) NULL); if (is.null(ch)) return(Inf)
  Vi <- chol2inv(ch); A <- crossprod(X, Vi %*% X); b <- solve(A, crossprod(X, Vi %*% y)); r <- y - X %*% b
  as.numeric(2 * sum(log(diag(ch))) + determinant(A)$modulus + crossprod(r, Vi %*% r) + (n - p) * log(2 * pi))
}
beta_at <- function(th) { V <- Vof(matrix(c(th[1], th[2], th[2], th[3]), 2), th[4]); Vi <- solve(V)
  as.numeric(solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% y))) }
se_at <- function(th) { V <- Vof(matrix(c(th[1], th[2], th[2], th[3]), 2), th[4]); Vi <- solve(V)
  sqrt(diag(solve(crossprod(X, Vi %*% X)))) }
# Profiled in s2: ratios a = (g11, g21) / s2 with g22 = 0.
prof <- function(a) {
  H <- Vof(matrix(c(a[1], a[2], a[2], 0), 2), 1)
  ch <- tryCatch(chol(H), error = function(e) NULL); if (is.null(ch)) return(list(val = Inf))
  Hi <- chol2inv(ch); A <- crossprod(X, Hi %*% X); b <- solve(A, crossprod(X, Hi %*% y)); r <- y - X %*% b
  s2 <- as.numeric(crossprod(r, Hi %*% r)) / (n - p)
  list(val = (n - p) * log(s2) + 2 * sum(log(diag(ch))) + as.numeric(determinant(A)$modulus) + (n - p) * (1 + log(2 * pi)),
       s2 = s2)
}
f <- function(a) prof(a)$val
o <- nlminb(c(0.5, 0.5), f, control = list(rel.tol = 1e-15, x.tol = 1e-15, eval.max = 1e4, iter.max = 1e4))
a <- o$par
md <- list(d = 1e-3, r = 6)  # small steps: V stays positive definite
for (k in 1:5) { gr <- grad(f, a, method.args = md); if (max(abs(gr)) < 1e-10) break; a <- a - solve(hessian(f, a, method.args = md), gr) }
s2 <- prof(a)$s2
th1 <- c(a[1] * s2, a[2] * s2, 0, s2)
stopifnot(max(abs(grad(f, a, method.args = md))) < 1e-8)
dg22 <- grad(function(v) m2(c(th1[1:2], v, th1[4])), 0, method.args = list(d = 1e-4, r = 6), side = 1)
stopifnot(dg22 > 0)  # the bound g22 >= 0 is active
# lmer on the same data (G positive semi-definite), and on sleepstudy.
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
fm <- lmer(y ~ g * t + (t | subj), d, REML = TRUE, control = ctl)
vc <- as.data.frame(VarCorr(fm))
th2 <- c(vc$vcov[1], vc$vcov[3], vc$vcov[2], vc$vcov[4])
data(sleepstudy, package = "lme4")
fs <- lmer(Reaction ~ Days + (Days | Subject), sleepstudy, REML = TRUE, control = ctl)
vs <- as.data.frame(VarCorr(fs))
th3 <- c(vs$vcov[1], vs$vcov[3], vs$vcov[2], vs$vcov[4])
num <- function(v) paste(sprintf("%.15g", v), collapse = ", ")
cat("// From tests/reference/remla_unbound.R: -2 res log likelihood, G (g11, g21, g22),\n")
cat("// residual variance, fixed effects and their standard errors.\n")
out <- function(name, m, th, b, se) cat(sprintf("const RefUn %s = {%.15g, {%s}, %.15g, {%s}, {%s}};\n", name, m,
                                                num(th[1:3]), th[4], num(b), num(se)))
out("kUnIndefinite", m2(th1), th1, beta_at(th1), se_at(th1))
out("kUnLmer", -2 * as.numeric(logLik(fm)), th2, as.numeric(fixef(fm)), sqrt(diag(as.matrix(vcov(fm)))))
out("kSleepLmer", -2 * as.numeric(logLik(fs)), th3, as.numeric(fixef(fs)), sqrt(diag(as.matrix(vcov(fs)))))
cat(sprintf("// d(-2RLL)/d g22 at the first optimum: %.6g\n", dg22))
