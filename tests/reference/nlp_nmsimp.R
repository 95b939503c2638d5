# Nelder-Mead on the More-Garbow-Hillstrom problems (f = 0.5 sum r_i^2) from
# the standard starts with R's optim, for the evaluation counts that the
# simplex technique's regression table is compared with.
# Run: Rscript tests/reference/nlp_nmsimp.R > tests/nlp/data/nlp_nmsimp_r.txt
source("tests/reference/nlp_mgh_problems.R")
cat("# problem reltol fcalls f x...\n")
for (nm in names(res)) {
  p <- res[[nm]]
  f <- function(x) 0.5 * sum(p$r(x)^2)
  for (tol in c(1.490116e-08, 1e-12)) {
    o <- optim(p$x0, f, method = "Nelder-Mead", control = list(reltol = tol, maxit = 100000))
    cat(nm, format(tol), o$counts[["function"]], format(o$value, digits = 10),
        format(o$par, digits = 10), "\n")
  }
}
