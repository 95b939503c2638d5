# nlminb (PORT trust-region quasi-Newton with a gradient) on the
# More-Garbow-Hillstrom problems (f = 0.5 sum r_i^2) from the standard
# starts: the evaluation counts that the least-squares techniques are set
# beside. The gradient J'r takes the Jacobian from numDeriv (Richardson
# extrapolation); only nlminb's own calls are counted.
# Run: Rscript tests/reference/nlp_lsq_mgh.R > tests/nlp/data/nlp_lsq_mgh_r.txt
library(numDeriv)
source("tests/reference/nlp_mgh_problems.R")
cat("# problem fcalls gcalls f\n")
for (nm in names(res)) {
  p <- res[[nm]]
  f <- function(x) 0.5 * sum(p$r(x)^2)
  g <- function(x) drop(crossprod(jacobian(p$r, x), p$r(x)))
  o <- nlminb(p$x0, f, g, control = list(eval.max = 10000, iter.max = 5000))
  cat(nm, o$evaluations[["function"]], o$evaluations[["gradient"]], format(o$objective, digits = 10), "\n")
}
