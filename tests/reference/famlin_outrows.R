# Reference values of tests/famlin/famlin_outrows_e2e_test.cc: the
# observation statistics of records whose response is missing, from the
# fit of the others. Run:
#   Rscript tests/reference/famlin_outrows.R > tests/famlin/famlin_outrows_ref.h
# A two-level response (its first ordered level, "a" or 0, the event) by
# glm, its independence GEE by geepack::geeglm (the limits from the
# empirical covariance), and a three-level ordinal response by ordinal::clm
# (the procedure's linear predictors are theta_j + x b with b = -clm's
# beta). Per record with a missing response: the linear predictor, its
# standard error, the predicted probability and the 95% limits
# F(xb -/+ z se).
suppressMessages(library(geepack))
suppressMessages(library(ordinal))
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
d <- data.frame(
  id = rep(1:8, each = 2),
  x = c(0.5, 1.2, -0.3, 2.1, 1.7, -1.1, 0.0, 0.9, 1.4, -0.6, 2.5, 0.3, -0.8, 1.1, 0.7, 1.9),
  yc = c("a", "b", "a", NA, "b", "a", "b", "a", "b", NA, "a", "b", "a", "b", "a", "b"),
  y3 = c(1, 2, 1, NA, 3, 1, 2, 1, 3, NA, 2, 3, 1, 2, 2, 3))
miss <- which(is.na(d$yc))
d$ev <- as.numeric(d$yc == "a")
z <- qnorm(0.975)
lim <- function(xb, se) rbind(xb, se, plogis(xb), plogis(xb - z * se), plogis(xb + z * se))
g <- glm(ev ~ x, binomial, d, control = glm.control(epsilon = 1e-15, maxit = 100))
X <- cbind(1, d$x[miss])
xb <- drop(X %*% coef(g))
se <- sqrt(rowSums((X %*% vcov(g)) * X))
cat("// Reference values of tests/famlin/famlin_outrows_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_outrows.R (glm, geepack::geeglm, ordinal::clm).\n")
cat("#pragma once\n\nnamespace famlin_outrows_ref {\n\n")
cat("// id x yc yn y3 (yn: 0 for a, 1 for b; records 4 and 10 have no response).\n")
cat("constexpr const char* kData =\n")
for (i in seq_len(nrow(d)))
  cat(sprintf("    \"%d %s %s %s %s\\n\"\n", d$id[i], trimws(formatC(d$x[i], digits = 17, format = "g")),
              ifelse(is.na(d$yc[i]), ".", d$yc[i]), ifelse(is.na(d$yc[i]), ".", 1 - d$ev[i]),
              ifelse(is.na(d$y3[i]), ".", d$y3[i])))
cat("    ;\n\n")
cat("// Per record without a response (4, 10): Xbeta, Std, Pred, Lower, Upper.\n")
out <- function(name, m) cat(sprintf("constexpr double %s[2][5] = {{%s}, {%s}};\n", name, num(m[, 1]), num(m[, 2])))
out("kBinary", lim(xb, se))
gg <- geeglm(ev ~ x, binomial, d[-miss, ], id = id, corstr = "independence",
             control = geese.control(epsilon = 1e-14, maxit = 100))
V <- vcov(gg)
out("kBinaryGee", lim(drop(X %*% coef(gg)), sqrt(rowSums((X %*% V) * X))))
cf <- clm(factor(y3, ordered = TRUE) ~ x, data = d, link = "logit", control = clm.control(gradTol = 1e-12))
Vc <- vcov(cf)
for (j in 1:2) {
  # theta_j - x beta: coefficient rows (e_j, -x).
  L <- cbind(if (j == 1) 1 else 0, if (j == 2) 1 else 0, -d$x[miss])
  xbj <- drop(L %*% c(cf$alpha, cf$beta))
  sej <- sqrt(rowSums((L %*% Vc) * L))
  out(sprintf("kOrdinal%d", j), lim(xbj, sej))
}
cat("\n}  // namespace famlin_outrows_ref\n")
