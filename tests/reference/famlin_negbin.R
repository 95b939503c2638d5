# Reference values of the negative binomial and geometric FAMLIN fits
# checked by tests/famlin/famlin_proc_e2e_test.cc, on MASS's quine data.
# Run:
#   Rscript tests/reference/famlin_negbin.R > tests/famlin/famlin_negbin_ref.h
# The procedure's dispersion is k = 1/theta; its log-likelihood leaves out
# lgamma(y+1). Standard errors: numDeriv Hessian of the log-likelihood over
# the regression parameters and ln k together when k is estimated, over the
# regression parameters alone when it is fixed; the dispersion's standard
# error is k times that of ln k. The design is that of the CLASS variables
# eth, sex, age and lrn with their last levels aliased.
suppressMessages(library(MASS))
suppressMessages(library(numDeriv))

q <- MASS::quine
N <- nrow(q)
X <- cbind(1, q$Eth == "A", q$Sex == "F", q$Age == "F0", q$Age == "F1", q$Age == "F2", q$Lrn == "AL")
aliased <- c(FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE)
y <- q$Days
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
ctl <- glm.control(epsilon = 1e-15, maxit = 200)
# glm stops on a relative change of the deviance, which pins the estimates
# only to about the square root of epsilon where the link is not canonical;
# further single iterations from the last estimates take them to the
# maximum of the likelihood to rounding.
glm <- function(...) {
  args <- list(...)
  fit <- do.call(stats::glm, args)
  args$control <- glm.control(epsilon = 1e-15, maxit = 1)
  for (k in 1:30) {
    args$start <- coef(fit)
    fit <- suppressWarnings(do.call(stats::glm, args))
  }
  fit
}

ll <- function(b, theta) {
  mu <- exp(drop(X %*% b))
  sum(dnbinom(y, size = theta, mu = mu, log = TRUE) + lgamma(y + 1))
}

cat("// Reference fits of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_negbin.R (MASS::glm.nb, numDeriv) on MASS's quine data.\n")
cat("#pragma once\n\n#include \"tests/famlin/famlin_proc_ref.h\"\n\nnamespace famlin_negbin_ref {\n\n")
cat("constexpr const char* kQuine =\n    \"data quine;\\n  input eth $ sex $ age $ lrn $ days;\\n  datalines;\\n\"\n")
for (i in 1:N) cat(sprintf("    \"%s %s %s %s %d\\n\"\n", q$Eth[i], q$Sex[i], q$Age[i], q$Lrn[i], y[i]))
cat("    \";\\nrun;\\n\";\n\n")
cat("inline const std::vector<famlin_proc_ref::Case> kCases = {\n")

emit <- function(name, model, b, theta, se, k, kse) {
  mu <- exp(drop(X %*% b))
  dev <- sum(2 * (ifelse(y > 0, y * log(y / mu), 0) - (y + theta) * log((y + theta) / (mu + theta))))
  pear <- sum((y - mu)^2 / (mu + mu^2 / theta))
  rows_b <- rows_se <- numeric(0)
  j <- 1
  for (a in aliased) {
    if (a) { rows_b <- c(rows_b, 0); rows_se <- c(rows_se, 0) }
    else { rows_b <- c(rows_b, b[j]); rows_se <- c(rows_se, se[j]); j <- j + 1 }
  }
  cat(sprintf("  {\"%s\", \"\", \"class eth sex age lrn;\", \"%s\",\n   {%s},\n   {%s},\n   %s, %s, %s, %s, %s, %s, %s},\n",
              name, model, num(rows_b), num(rows_se), num(dev), num(dev), num(pear), num(pear), num(ll(b, theta)),
              num(k), num(kse)))
}

# Dispersion estimated.
fit <- glm.nb(y ~ X - 1, control = ctl)
b <- coef(fit)
theta <- fit$theta
joint <- function(p) ll(p[-length(p)], exp(-p[length(p)]))
V <- solve(-hessian(joint, c(b, log(1 / theta))))
se <- sqrt(diag(V))
emit("negbin", "model days = eth sex age lrn / dist=negbin;", b, theta, se[seq_along(b)], 1 / theta,
     (1 / theta) * se[length(se)])

# Dispersion fixed at 0.5 (theta 2), and the geometric (theta 1).
for (cs in list(list("negbin_fixed", "model days = eth sex age lrn / dist=nb noscale scale=0.5;", 2),
                list("geometric", "model days = eth sex age lrn / dist=geometric;", 1))) {
  fit <- glm(y ~ X - 1, family = negative.binomial(cs[[3]]), control = ctl)
  b <- coef(fit)
  se <- sqrt(diag(solve(-hessian(function(bb) ll(bb, cs[[3]]), b))))
  emit(cs[[1]], cs[[2]], b, cs[[3]], se, 1 / cs[[3]], 0)
}
cat("};\n\n}  // namespace famlin_negbin_ref\n")
