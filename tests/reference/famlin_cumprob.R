# Reference level probabilities of the cumulative-link models far in the
# tails, checked by tests/famlin/glimcore_test.cc. Run:
#   Rscript tests/reference/famlin_cumprob.R > tests/famlin/famlin_cumprob_ref.h
# Each interior probability F(theta_2 + eta) - F(theta_1 + eta) is formed
# by R from the tail where it has its digits (upper tails above 0, lower
# tails below 0), which the plain difference of two values near 1 loses.
num <- function(v) formatC(v, digits = 17, format = "g")
cases <- list(
  list(link = "kCumLogit", th = c(40, 41), eta = 0,
       p = c(plogis(40), plogis(40, lower.tail = FALSE) - plogis(41, lower.tail = FALSE), plogis(41, lower.tail = FALSE))),
  list(link = "kCumProbit", th = c(8, 8.5), eta = 1,
       p = c(pnorm(9), pnorm(9, lower.tail = FALSE) - pnorm(9.5, lower.tail = FALSE), pnorm(9.5, lower.tail = FALSE))),
  list(link = "kCumCll", th = c(2.5, 3.5), eta = 0.5,
       p = c(-expm1(-exp(3)), exp(-exp(3)) - exp(-exp(4)), exp(-exp(4)))),
  list(link = "kCumCll", th = c(-41, -40), eta = 1,
       p = c(-expm1(-exp(-40)), -expm1(-exp(-39)) + expm1(-exp(-40)), exp(-exp(-39))))
)
cat("// Printed by tests/reference/famlin_cumprob.R; do not edit.\n#pragma once\n\n#include \"famlin/glimcum.h\"\n\n")
cat("namespace famlin_cumprob_ref {\n\nstruct Case {\n  int32_t link;\n  double theta[2], eta, p[3];\n};\n\n")
cat("constexpr Case kCases[] = {\n")
for (c in cases) cat(sprintf("    {%s, {%s, %s}, %s, {%s, %s, %s}},\n", c$link, num(c$th[1]), num(c$th[2]), num(c$eta),
                             num(c$p[1]), num(c$p[2]), num(c$p[3])))
cat("};\n\n}  // namespace famlin_cumprob_ref\n")
