# Reference rotations for tests/numeric/zortmax_test.cc, written to
# tests/numeric/data/orthomax_cases.txt. Run from the repository root:
#   Rscript tests/reference/orthomax.R
# Unrotated maximum-likelihood loadings of two classic correlation matrices
# shipped with R (datasets::ability.cov, 2 factors; datasets::Harman74.cor,
# 4 factors), then varimax with Kaiser normalisation (stats::varimax) and raw
# quartimax (GPArotation::quartimax), both iterated to a tight tolerance.
options(digits = 17)
library(GPArotation)

out <- file("tests/numeric/data/orthomax_cases.txt", "w")
put <- function(name, v) {
  v <- as.numeric(v)
  cat(name, length(v), formatC(v, digits = 17, format = "g"), "\n", file = out)
}
cases <- list(
  ability = factanal(factors = 2, covmat = ability.cov, rotation = "none")$loadings,
  harman74 = factanal(factors = 4, covmat = Harman74.cor, rotation = "none")$loadings)
for (name in names(cases)) {
  L <- unclass(cases[[name]])
  cat("case", name, nrow(L), "\n", file = out)
  put("dims", dim(L))
  put("loadings", L)  # column after column
  put("varimax", unclass(varimax(L, normalize = TRUE, eps = 1e-14)$loadings))
  put("quartimax", unclass(quartimax(L, normalize = FALSE, eps = 1e-7, maxit = 100000)$loadings))
  cat("end\n", file = out)
}
close(out)
