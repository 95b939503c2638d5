# Reference values of the maximum-likelihood, iterative-proportional-fitting,
# contrast and prediction tests (tests/tabfit/tbfmle_e2e_test.cc).
# Run: Rscript tests/reference/tabfit_ml.R ; prints C++ initialisers.
suppressMessages({library(MASS); library(nnet)})
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))
options(contrasts = c("contr.sum", "contr.poly"))

# ---- MASS::housing: satisfaction (1 low, 2 medium, 3 high) by influence,
# type and contact, coded 1, 2, ... in the order of the factors. The
# generalized logits of low and medium against high; sum-to-zero coding with
# the last level -1. multinom takes its first level as the reference, so
# high comes first; the coefficients by column are the parameters in the
# order of the fit (design column first, function second).
h <- housing
d <- data.frame(sat = factor(as.integer(h$Sat), levels = c(3, 1, 2)), infl = factor(as.integer(h$Infl)),
                type = factor(as.integer(h$Type)), cont = factor(as.integer(h$Cont)), w = h$Freq)
fit <- multinom(sat ~ infl + type + cont, data = d, weights = w, Hess = TRUE, reltol = 1e-15, abstol = 1e-20,
                maxit = 10000, trace = FALSE)
sat <- multinom(sat ~ infl * type * cont, data = d, weights = w, reltol = 1e-15, abstol = 1e-20,
                maxit = 10000, trace = FALSE)
b <- as.vector(coef(fit))
V <- solve(fit$Hessian)
# The Hessian of nnet orders the parameters row by row of coef(): reorder.
ord <- as.vector(matrix(seq_along(b), nrow = 2, byrow = TRUE))
V <- V[ord, ord]
cat("== housing: ML estimates, standard errors, likelihood ratio\n")
f("b", b); f("StdErr", sqrt(diag(V)))
f("LR, df", c(deviance(fit) - deviance(sat), 48 - 14))
wald <- function(k) { bk <- b[k]; as.numeric(t(bk) %*% solve(V[k, k]) %*% bk) }
f("Wald Intercept, infl, type, cont", c(wald(1:2), wald(3:6), wald(7:12), wald(13:14)))
# CONTRAST 'infl low vs medium' infl 1 -1: one row per logit.
L <- rbind(replace(numeric(14), c(3, 5), c(1, -1)), replace(numeric(14), c(4, 6), c(1, -1)))
Lb <- as.vector(L %*% b); LVL <- L %*% V %*% t(L)
f("contrast infl: chi-square (2 df)", as.numeric(t(Lb) %*% solve(LVL) %*% Lb))
# CONTRAST 'cont logit 1' @1 cont 1 / estimate=both: the first logit's cont parameter.
e <- b[13]; se <- sqrt(V[13, 13]); z <- qnorm(0.975)
f("estimate, stderr, chi-square, lower, upper; exp: estimate, stderr, lower, upper",
  c(e, se, (e / se)^2, e - z * se, e + z * se, exp(e), exp(e) * se, exp(e - z * se), exp(e + z * se)))
# Predicted probabilities of the first population (infl 1, type 1, cont 1)
# with delta-method standard errors from the covariance of its two logits.
x <- c(1, 1, 0, 1, 0, 0, 1)
X <- kronecker(t(x), diag(2))
eta <- as.vector(X %*% b); C <- X %*% V %*% t(X)
p <- c(exp(eta), 1) / (1 + sum(exp(eta)))
G <- rbind(p[1] * (c(1, 0) - p[1:2]), p[2] * (c(0, 1) - p[1:2]), p[3] * (c(0, 0) - p[1:2]))
f("population 1: predicted logits", eta); f("their standard errors", sqrt(diag(C)))
f("predicted probabilities", p); f("their standard errors", sqrt(diag(G %*% C %*% t(G))))
f("check against predict()", predict(fit, newdata = d[d$infl == 1 & d$type == 1 & d$cont == 1, ][1, ], type = "probs")[c(2, 3, 1)])

# ---- HairEyeColor: all two-way interactions by iterative proportional
# fitting against glm (poisson) and loglm (both tightly converged).
hec <- as.data.frame(HairEyeColor)
g <- glm(Freq ~ (Hair + Eye + Sex)^2, family = poisson, data = hec, control = glm.control(epsilon = 1e-12, maxit = 100))
ll <- loglm(~ Hair*Eye + Hair*Sex + Eye*Sex, HairEyeColor, eps = 1e-12, iter = 1000, fit = TRUE)
cat("== HairEyeColor, (Hair + Eye + Sex)^2\n")
f("fitted (cells in the order hair, eye, sex, sex fastest)", fitted(g)[order(hec$Hair, hec$Eye, hec$Sex)])
f("G2, Pearson, df (glm)", c(deviance(g), sum(residuals(g, type = "pearson")^2), df.residual(g)))
f("G2, Pearson, df (loglm)", c(ll$lrt, ll$pearson, ll$df))

# ---- Titanic with its structural zeros (no children among the crew: the
# four cells are left out) and sampling zeros (weight 0, ZERO=SAMPLING):
# all two-way interactions. glm on the 28 possible cells.
tt <- as.data.frame(Titanic)
tt <- tt[!(tt$Class == "Crew" & tt$Age == "Child"), ]
g <- glm(Freq ~ (Class + Sex + Age + Survived)^2, family = poisson, data = tt,
         control = glm.control(epsilon = 1e-12, maxit = 100))
cat("== Titanic without the crew's children, (Class + Sex + Age + Survived)^2\n")
f("fitted (class, sex, age, survived; survived fastest)", fitted(g)[order(tt$Class, tt$Sex, tt$Age, tt$Survived)])
f("G2, Pearson, df", c(deviance(g), sum(residuals(g, type = "pearson")^2), df.residual(g)))

# ---- MODEL sat = infl type cont / AVERAGED: the two generalized logits share
# every parameter, log(p1/p3) = log(p2/p3) = x'b, so p1 = p2 and the
# likelihood is that of the binomial of (low + medium) against high with
# logit x'b + log 2, times the constant 2^-(n1 + n2).
wide <- reshape(data.frame(sat = as.integer(h$Sat), infl = as.integer(h$Infl), type = as.integer(h$Type),
                           cont = as.integer(h$Cont), n = h$Freq),
                idvar = c("infl", "type", "cont"), timevar = "sat", direction = "wide")
wide[c("infl", "type", "cont")] <- lapply(wide[c("infl", "type", "cont")], factor)
fit <- glm(cbind(n.1 + n.2, n.3) ~ infl + type + cont, family = binomial, data = wide,
           control = glm.control(epsilon = 1e-14, maxit = 100))
b <- coef(fit); b[1] <- b[1] - log(2)
V <- vcov(fit)
# Likelihood ratio against the saturated multinomial over the 72 cells.
eta <- as.vector(model.matrix(fit) %*% b)
den <- 1 + 2 * exp(eta); m <- sapply(1:3, function(k) (wide$n.1 + wide$n.2 + wide$n.3) * (if (k < 3) exp(eta) else 1) / den)
obs <- cbind(wide$n.1, wide$n.2, wide$n.3)
G2 <- 2 * sum(ifelse(obs > 0, obs * log(obs / m), 0))
wald <- function(k) { bk <- b[k]; as.numeric(t(bk) %*% solve(V[k, k, drop = FALSE]) %*% bk) }
cat("== housing, AVERAGED: ML estimates, standard errors\n")
f("b", b); f("StdErr", sqrt(diag(V)))
f("Wald Intercept, infl, type, cont; LR (df 48 - 7)", c(wald(1), wald(2:3), wald(4:6), wald(7), G2))
