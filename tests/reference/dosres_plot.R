# Reference values of the DOSRES plot tests in tests/timefit/tmfplot_e2e_test.cc:
# the counts an INSET shows for an events/trials response (with and without
# a WEIGHT variable) and for an ordinal CLASS response, counted here from
# the data by the definitions of the keywords; and the ordinal probit fit
# of the three-level data of the tests (levels in sorted order: high, low,
# mid), whose predicted probabilities the PREDPPLOT curves draw.
# Run: Rscript tests/reference/dosres_plot.R > tests/timefit/dosres_plot_ref.h
library(MASS)
library(numDeriv)
options(digits = 17)
num <- function(x) formatC(x, digits = 17, format = "g")

# ---- INSET counts ------------------------------------------------------------
# The events/trials data: a missing dose, a missing events value, events
# above the trials (not usable, not missing) and a missing weight.
ev <- read.table(text = "
dose n r w
1 11 2 1.5
2 10 3 2
3 10 5 2.5
4 12 6 1
5 10 7 0.5
6 11 8 2
7 15 9 3
8 10 9 1
9 10 10 2
10 20 18 1.25
NA 10 5 1
11 10 NA 1
12 5 7 1
13 10 4 NA
", header = TRUE)
counts_events <- function(d, weighted) {
  miss <- is.na(d$dose) | is.na(d$n) | is.na(d$r) | (weighted & is.na(d$w))
  used <- !miss & d$r >= 0 & d$n > 0 & d$r <= d$n
  w <- if (weighted) d$w[used] else rep(1, sum(used))
  c(nobs = nrow(d), sumwgt = trunc(sum(w)), nmiss = sum(miss), ntrials = sum(d$n[used]),
    nevents = sum(d$r[used]), maxcount = max(d$n[used]), minratio = min(1, d$r[used] / d$n[used]))
}

# The ordinal data with weights: a missing dose and a missing response.
cl <- read.table(text = "
d y w
0.5 low 1
0.5 low 2
0.5 mid 1
1 low 1
1 mid 1.5
1 high 1
1.5 mid 1
1.5 low 1
1.5 high 2
2 high 1
2 mid 1
2 low 1
2.5 high 1
2.5 high 1
2.5 mid 1
NA low 1
3 NA 1
", header = TRUE, stringsAsFactors = FALSE)
counts_class <- function(d) {
  miss <- is.na(d$d) | is.na(d$y) | is.na(d$w)
  c(nobs = nrow(d), sumwgt = trunc(sum(d$w[!miss])), nmiss = sum(miss), nresplev = length(unique(d$y[!miss])))
}

e0 <- counts_events(ev, FALSE); e1 <- counts_events(ev, TRUE); k <- counts_class(cl)
cat("// Reference values printed by tests/reference/dosres_plot.R (counts from\n",
    "// the data by the INSET keywords' definitions; MASS::polr refined by\n",
    "// Newton steps on numDeriv derivatives). Do not edit.\n#pragma once\n\n",
    "namespace dosres_plot_ref {\n\n", sep = "")
cat("// NOBS, SUMWGT (cut to an integer), NMISS, NTRIALS, NEVENTS, MAXCOUNT of\n",
    "// the events/trials data, without and with WEIGHT w; then MINRATIO.\n", sep = "")
cat(sprintf("constexpr double kEvents[2][6] = {{%s}, {%s}};\n",
            paste(e0[1:6], collapse = ", "), paste(e1[1:6], collapse = ", ")))
cat(sprintf("constexpr double kMinRatio[2] = {%s, %s};\n", num(e0[["minratio"]]), num(e1[["minratio"]])))
cat("// NOBS, SUMWGT, NMISS, NRESPLEV of the weighted ordinal data.\n")
cat(sprintf("constexpr double kClass[4] = {%s};\n\n", paste(k, collapse = ", ")))

# ---- The ordinal probit fit --------------------------------------------------
# The tests' ordinal_data(true): levels low, mid, high at six doses, more
# of the higher levels at the higher doses.
doses <- c(0.5, 1.0, 1.5, 2.0, 2.5, 3.0)
names <- c("low", "mid", "high")
d <- NULL; y <- NULL
for (i in 0:5) for (lev in 1:3) {
  m <- 1 + if (lev == 1) 5 - i else if (lev == 3) i else 2
  d <- c(d, rep(doses[i + 1], m)); y <- c(y, rep(names[lev], m))
}
yf <- factor(y, levels = sort(unique(y)), ordered = TRUE)  # high < low < mid
# P(Y <= k) = Phi(zeta_k - beta d); the plots' cumulative level m (0, 1) is
# Phi(eta + alpha_m) with eta = b0 + b1 d: b0 = zeta_1, b1 = -beta,
# alpha_1 = zeta_2 - zeta_1.
nll <- function(p) {
  z1 <- p[1]; z2 <- p[2]; b <- p[3]
  F1 <- pnorm(z1 - b * d); F2 <- pnorm(z2 - b * d)
  pr <- ifelse(yf == "high", F1, ifelse(yf == "low", F2 - F1, 1 - F2))
  -sum(log(pr))
}
f <- polr(yf ~ d, method = "probit", control = list(reltol = 1e-14))
p <- c(f$zeta, f$coefficients)
for (it in 1:20) p <- p - solve(hessian(nll, p), grad(nll, p))
stopifnot(max(abs(grad(nll, p))) < 1e-9)
V <- solve(hessian(nll, p))
cat("// zeta_1, zeta_2, beta of P(Y <= k) = Phi(zeta_k - beta d) (high, low,\n",
    "// mid); then Var(zeta_2), Cov(zeta_2, beta), Var(beta).\n", sep = "")
cat(sprintf("constexpr double kOrdinal[6] = {%s, %s, %s, %s, %s, %s};\n\n", num(p[1]), num(p[2]), num(p[3]),
            num(V[2, 2]), num(V[2, 3]), num(V[3, 3])))
cat("}  // namespace dosres_plot_ref\n")
