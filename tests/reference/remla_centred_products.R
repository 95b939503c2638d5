# Reference values of the REMLA test of products of covariates far from 0
# (tests/remla/rmlcentred_e2e_test.cc): MODEL y = g x z x*z and MODEL y = x
# x*x with a random intercept per subject, x and z = t + s^2 / 4 both
# shifted by 0, 2000 and 1e6.
#
# The same data as tests/reference/remla_centred.R. lmer fits the models on
# xc and zc, x and z about their means (the same models: the shift changes
# the parameters only). With x + K = xc + cx and z + K = zc + cz the
# parameters as given of y = g x z x*z are: the intercept b0 - b2 cx - b3 cz
# + b4 cx cz, g a b1, x b2 - b4 cz, z b3 - b4 cx, x*z b4 (lmer's
# (Intercept), g1, xc, zc, xc:zc); of y = x x*x: b0 - b1 cx + b2 cx^2,
# b1 - 2 b2 cx, b2. The Type 3 tests of x and z are those of their
# coefficients (the slope where the other factor is 0); the Type 1 tests,
# in the model's order, are the same at every shift (each span the same).
# The containment df: 38 and 40 (the intercept 5). Then the method of
# moments' Type 2 sums of squares of x and z beside x*z and x*x. The LS-means of g take
# x and z at their means and x*z at the mean of its column.
#
# Writes tests/remla/data/remla_centred_products_ref.inc. Run from the
# repository root:
#   Rscript tests/reference/remla_centred_products.R
suppressMessages(library(lme4))
d <- read.table(text = "
1 a 1 17.5 8.93  1 a 2 13.9 9.17  1 a 3 3.5 6.15  1 a 4 7.1 7.84  
1 b 1 13.9 8.68  1 b 2 0.6 6.54  1 b 3 11.7 8.26  1 b 4 21.5 10.02  
2 a 1 6.3 9.81  2 a 2 14.5 10.73  2 a 3 0.1 6.98  2 a 4 17.3 12.47  
2 b 1 5.8 7.78  2 b 2 21.2 13.24  2 b 3 3.8 7.37  2 b 4 8.9 10.95  
3 a 1 13.6 11.17  3 a 2 0.0 7.96  3 a 3 7.9 9.90  3 a 4 0.4 8.60  
3 b 1 8.5 8.27  3 b 2 8.6 9.46  3 b 3 5.8 7.58  3 b 4 1.5 8.11  
4 a 1 10.3 7.41  4 a 2 4.6 7.00  4 a 3 10.3 6.74  4 a 4 3.5 6.10  
4 b 1 0.1 5.20  4 b 2 15.0 8.42  4 b 3 22.8 10.46  4 b 4 4.4 6.60  
5 a 1 18.3 10.08  5 a 2 0.4 6.82  5 a 3 14.7 7.93  5 a 4 10.6 8.78  
5 b 1 5.3 5.66  5 b 2 11.9 10.07  5 b 3 18.9 9.50  5 b 4 11.2 8.99  
6 a 1 9.3 10.15  6 a 2 21.9 12.66  6 a 3 10.9 10.93  6 a 4 11.0 9.69  
6 b 1 2.0 7.93  6 b 2 0.9 6.91  6 b 3 23.2 14.37  6 b 4 7.4 9.77  ")
v <- as.vector(t(as.matrix(d)))
d <- data.frame(s = factor(v[c(TRUE, FALSE, FALSE, FALSE, FALSE)]), g = factor(v[c(FALSE, TRUE, FALSE, FALSE, FALSE)]),
                t = as.numeric(v[c(FALSE, FALSE, TRUE, FALSE, FALSE)]), x = as.numeric(v[c(FALSE, FALSE, FALSE, TRUE, FALSE)]),
                y = as.numeric(v[c(FALSE, FALSE, FALSE, FALSE, TRUE)]))
d$z <- d$t + 0.25 * as.numeric(as.character(d$s))^2
contrasts(d$g) <- contr.treatment(2, base = 2)
mx <- mean(d$x); mz <- mean(d$z)
d$xc <- d$x - mx; d$zc <- d$z - mz
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12))
fz <- lmer(y ~ g + xc * zc + (1 | s), data = d, REML = TRUE, control = ctl)
fx <- lmer(y ~ xc + I(xc^2) + (1 | s), data = d, REML = TRUE, control = ctl)
one <- function(fit, L, df) { b <- fixef(fit); C <- as.matrix(vcov(fit)); c(sum(L * b), sqrt(drop(L %*% C %*% L)), df) }
wald <- function(fit, L, df) {
  b <- fixef(fit); C <- as.matrix(vcov(fit)); L <- rbind(L); e <- L %*% b
  Fv <- drop(t(e) %*% solve(L %*% C %*% t(L), e)) / nrow(L)
  c(nrow(L), df, Fv, pf(Fv, nrow(L), df, lower.tail = FALSE))
}
# Type 1 from the fit's V: the reductions of the generalized sum of squares.
type1 <- function(fit, bases, df) {
  vc <- as.data.frame(VarCorr(fit))$vcov
  Z <- as.matrix(getME(fit, "Z"))
  W <- solve(vc[1] * Z %*% t(Z) + vc[2] * diag(nrow(d)))
  y <- d$y
  rss <- function(B) drop(t(y) %*% W %*% y - t(y) %*% W %*% B %*% solve(t(B) %*% W %*% B, t(B) %*% W %*% y))
  r <- sapply(bases, rss)
  unlist(lapply(seq_len(length(r) - 1), function(k) {
    Fv <- r[k] - r[k + 1]
    c(1, df, Fv, pf(Fv, 1, df, lower.tail = FALSE))
  }))
}
one1 <- rep(1, nrow(d)); ga <- as.numeric(d$g == "a")
t1z <- type1(fz, list(cbind(one1), cbind(one1, ga), cbind(one1, ga, d$xc), cbind(one1, ga, d$xc, d$zc),
                      cbind(one1, ga, d$xc, d$zc, d$xc * d$zc)), 38)
t1x <- type1(fx, list(cbind(one1), cbind(one1, d$xc), cbind(one1, d$xc, d$xc^2)), 40)
# The LS-means take x*z at the mean of its column: mean(xc zc) + cx cz.
mxz <- mean(d$xc * d$zc)
out <- c()
for (K in c(0, 2000, 1e6)) {
  cx <- mx + K; cz <- mz + K
  Li <- c(1, 0, -cx, -cz, cx * cz); Lx <- c(0, 0, 1, 0, -cz); Lz <- c(0, 0, 0, 1, -cx); Lxz <- c(0, 0, 0, 0, 1)
  out <- c(out, t1z, wald(fz, c(0, 1, 0, 0, 0), 38), wald(fz, Lx, 38), wald(fz, Lz, 38), wald(fz, Lxz, 38))
  out <- c(out, one(fz, Li, 5), one(fz, c(0, 1, 0, 0, 0), 38), one(fz, Lx, 38), one(fz, Lz, 38), one(fz, Lxz, 38))
  out <- c(out, one(fz, Lxz, 38), one(fz, c(0, 0, 1, 0, 5 - mz), 38), one(fz, c(1, 1, 0, 0, mxz), 38), one(fz, c(1, 0, 0, 0, mxz), 38))
  Mi <- c(1, -cx, cx^2); Mx <- c(0, 1, -2 * cx); Mxx <- c(0, 0, 1)
  out <- c(out, t1x, wald(fx, Mx, 40), wald(fx, Mxx, 40), one(fx, Mi, 5), one(fx, Mx, 40), one(fx, Mxx, 40))
}
# METHOD=TYPE2 of y = g x z x*z x*x with random s: the sums of squares of x
# and z adjusted for every other column (s fixed), each span in a basis the
# shift keeps, at shifts 0 and 2000.
rssq <- function(B) sum(qr.resid(qr(B), d$y)^2)
S <- model.matrix(~ s, d)[, -1]
mom <- c()
for (K in c(0, 2000)) {
  cx <- mx + K; cz <- mz + K
  full <- cbind(one1, ga, d$xc, d$zc, d$xc * d$zc, d$xc^2, S)
  nox <- cbind(one1, ga, d$zc, S, d$xc * d$zc / cz + d$xc, d$xc^2 / (2 * cx) + d$xc)
  noz <- cbind(one1, ga, d$xc, S, d$xc * d$zc / cx + d$zc, d$xc^2)
  mom <- c(mom, rssq(nox) - rssq(full), rssq(noz) - rssq(full))
}
fmt <- function(v) paste(sprintf("%.12g", v), collapse = ", ")
writeLines(c("// Generated by tests/reference/remla_centred_products.R; do not edit.",
             "// y = g x z x*z, then y = x x*x: -2 res log likelihood, Var(s), residual variance, the first 4",
             "// conditional predictions.",
             sprintf("const double kProductFit[] = {%s};",
                     fmt(c(REMLcrit(fz), as.data.frame(VarCorr(fz))$vcov, fitted(fz)[1:4],
                           REMLcrit(fx), as.data.frame(VarCorr(fx))$vcov, fitted(fx)[1:4]))),
             "// Per shift (0, 2000, 1e6), y = g x z x*z: the Type 1 and Type 3 tests of g, x, z, x*z (NumDF, DenDF,",
             "// F, p); the solution of the intercept, g a, x, z, x*z, the ESTIMATEs of x*z and of the slope of x at",
             "// z = 5, the LS-means of g a and b (estimate, standard error, df); y = x x*x: the Type 1 and 3 tests",
             "// of x and x*x and the solution of the intercept, x and x*x.",
             sprintf("const double kProduct[] = {%s};", fmt(out)),
             "// METHOD=TYPE2, y = g x z x*z x*x, random s: the sums of squares of x and z at shifts 0 and 2000.",
             sprintf("const double kProductMoments[] = {%s};", fmt(mom))),
           "tests/remla/data/remla_centred_products_ref.inc")
