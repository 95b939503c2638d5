# Reference values of the profile-likelihood limits of the loading l1 in the
# two-factor model of the ability covariances (six tests of 112 children;
# general on both factors, the factors' variances 1), computed in R with
# lavaan (Wishart likelihood): the model is fitted again with l1 fixed at a
# value, and a limit at level alpha is the value where the chi-square has
# risen over the fit's by the chi-square quantile of 1 - alpha with one
# degree of freedom (uniroot). The rise is read from the fit function at
# the optimizer's end, 2 (N - 1) f, which the chi-square of the free fit
# confirms.
#   profile_ability_l1  lower and upper limit at alpha 0.5, 0.1, 0.05, 0.01
# Run from the repository root: Rscript tests/reference/semra_profile_units.R
suppressMessages(library(lavaan))
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))

v <- c("general", "picture", "blocks", "maze", "reading", "vocab")
S <- matrix(c(24.641, 5.991, 33.520, 6.023, 20.755, 29.701,
              5.991, 6.700, 18.137, 1.782, 4.936, 7.204,
              33.520, 18.137, 149.831, 19.424, 31.430, 50.753,
              6.023, 1.782, 19.424, 12.711, 4.757, 9.075,
              20.755, 4.936, 31.430, 4.757, 52.604, 66.762,
              29.701, 7.204, 50.753, 9.075, 66.762, 135.292), 6, 6, dimnames = list(v, v))
N <- 112
model <- function(l1) paste0(
  "fspat =~ ", if (is.null(l1)) "NA*general" else paste0(sprintf("%.17g", l1), "*general"),
  " + picture + blocks + maze\n fverb =~ NA*general + reading + vocab\n",
  " fspat ~~ 1*fspat\n fverb ~~ 1*fverb\n fspat ~~ fverb\n")
fit_at <- function(l1) sem(model(l1), sample.cov = S, sample.nobs = N, likelihood = "wishart", std.lv = TRUE)
statistic <- function(f) 2 * (N - 1) * lavInspect(f, "optim")$fx
free <- fit_at(NULL)
T0 <- statistic(free)
stopifnot(abs(T0 - fitMeasures(free, "chisq")) < 1e-8)
l1 <- coef(free)[["fspat=~general"]]
rise <- function(v) suppressWarnings(statistic(fit_at(v))) - T0
limits <- c()
for (alpha in c(0.5, 0.1, 0.05, 0.01)) {
  q <- qchisq(1 - alpha, 1)
  lower <- uniroot(function(v) rise(v) - q, c(0.5, l1 - 1e-3), tol = 1e-12)$root
  upper <- uniroot(function(v) rise(v) - q, c(l1 + 1e-3, 4.5), tol = 1e-12)$root
  limits <- c(limits, lower, upper)
}
message(paste(format(limits, digits = 10), collapse = " "))
put("profile_ability_l1", limits)
writeLines(out, "tests/data/semra/ref_profile_units.txt")
