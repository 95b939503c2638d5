# Reference values of the Turnbull estimate in tests/timefit/tmfplot_e2e_test.cc:
# the breast-cosmesis data of KMsurv (bcdeter, radiotherapy alone; a lower
# end of 0 is left censoring, a missing upper end right censoring). The
# innermost intervals and an EM written out here, run until the
# probabilities settle to 1e-15; survfit(Surv(l, u, type = "interval2"))
# as a loose check of the same estimate; the standard errors of F from the
# numerical Hessian (numDeriv) of the log-likelihood in s_1 .. s_(m-1); the
# logit-scale limits.
# Run: Rscript tests/reference/timefit_turnbull.R > tests/timefit/tmfturnbull_ref.h
library(survival); library(KMsurv); library(numDeriv)
options(digits = 17)
data(bcdeter)
d <- bcdeter[bcdeter$treat == 1, ]
L <- ifelse(d$lower == 0, -Inf, d$lower); U <- ifelse(is.na(d$upper), Inf, d$upper)
e <- rbind(data.frame(v = L, k = 1), data.frame(v = U, k = 0))
e <- e[order(e$v, e$k), ]
q <- p <- NULL
for (i in seq_len(nrow(e) - 1)) if (e$k[i] == 1 && e$k[i + 1] == 0) { q <- c(q, e$v[i]); p <- c(p, e$v[i + 1]) }
keep <- !duplicated(cbind(q, p)); q <- q[keep]; p <- p[keep]
A <- outer(L, q, "<=") & outer(U, p, ">=")
m <- length(q); s <- rep(1 / m, m)
for (it in 1:1000000) {
  s1 <- s * colSums(A / as.vector(A %*% s)) / nrow(A)
  if (max(abs(s1 - s)) < 1e-15) { s <- s1; break }
  s <- s1
}
F <- cumsum(s)
loglik <- sum(log(A %*% s))
f <- function(x) sum(log(A %*% c(x, 1 - sum(x))))
V <- solve(-hessian(f, s[-m]))
se <- c(sapply(seq_len(m - 1), function(j) sqrt(sum(V[1:j, 1:j]))), 0)
z <- qnorm(0.975)
w <- z * se / (F * (1 - F))
lower <- ifelse(se < 1e-16 | F < 1e-16 | 1 - F < 1e-16, F, F / (F + (1 - F) * exp(w)))
upper <- ifelse(se < 1e-16 | F < 1e-16 | 1 - F < 1e-16, F, F / (F + (1 - F) / exp(w)))
sf <- survfit(Surv(ifelse(is.finite(L), L, NA), ifelse(is.finite(U), U, NA), type = "interval2") ~ 1)

num <- function(x) sprintf("%.17g", x)
cat("// Reference values printed by tests/reference/timefit_turnbull.R (an EM and\n")
cat("// numDeriv standard errors written in R; survfit interval2). Do not edit.\n#pragma once\n\n#include <vector>\n\n")
cat("namespace tmfturnbull_ref {\n\n")
cat("// lower and upper ends of the observations ('.' for an open end).\n")
cat("inline const char* const kBcdeter =\n")
cat(paste0("    \"", ifelse(d$lower == 0, ".", d$lower), " ", ifelse(is.na(d$upper), ".", d$upper), "\\n\""), sep = "\n")
cat("    ;\n")
cat("// q, p, F, se, lower, upper of each innermost interval.\n")
cat("inline const std::vector<std::vector<double>> kIntervals = {\n")
for (j in seq_len(m)) cat("    {", paste(num(c(q[j], p[j], F[j], se[j], lower[j], upper[j])), collapse = ", "), "},\n", sep = "")
cat("};\n")
cat("constexpr double kLoglike = ", num(loglik), ";\n", sep = "")
cat("// survfit's F at the right end of each innermost interval.\n")
cat("inline const std::vector<double> kSurvfitF = {", paste(num(1 - summary(sf)$surv), collapse = ", "), "};\n", sep = "")
cat("\n}  // namespace tmfturnbull_ref\n")
