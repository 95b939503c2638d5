# The R peers of the least-squares techniques on the More-Garbow-Hillstrom
# problems (f = 0.5 sum r_i^2) from the standard starts:
#   nlminb, gradient J'r  (PORT trust-region quasi-Newton on f)
#   nls(algorithm = "port") with the Jacobian as the gradient attribute
#                         (PORT's adaptive least-squares solver, which mixes
#                         the Gauss-Newton model with a quasi-Newton
#                         second-order term)
# The Jacobian comes from numDeriv (Richardson extrapolation); only the
# solvers' own counts are reported (function, gradient/Jacobian calls).
# nls runs PORT with its own stopping tests (on these zero-residual problems
# mostly absolute function convergence); a run that ends in an error (Beale:
# nls refuses the singular Jacobian at the start) or without convergence is
# reported with NA counts or converged = 0.
# Run: Rscript tests/reference/nlp_lsq_mgh.R > tests/nlp/data/nlp_lsq_mgh_r.txt
library(numDeriv)
source("tests/reference/nlp_mgh_problems.R")
cat("# problem nlminb_fcalls nlminb_gcalls nlminb_f nls_fcalls nls_gcalls nls_f nls_converged\n")
for (nm in names(res)) {
  p <- res[[nm]]
  f <- function(x) 0.5 * sum(p$r(x)^2)
  g <- function(x) drop(crossprod(jacobian(p$r, x), p$r(x)))
  o <- nlminb(p$x0, f, g, control = list(eval.max = 10000, iter.max = 5000))
  rj <- function(...) {
    x <- c(...)
    v <- p$r(x)
    attr(v, "gradient") <- jacobian(p$r, x)
    v
  }
  n <- length(p$x0)
  pn <- paste0("b", seq_len(n))
  st <- setNames(as.list(p$x0), pn)
  form <- as.formula(paste("~ rj(", paste(pn, collapse = ", "), ")"))
  q <- tryCatch(nls(form, start = st, algorithm = "port",
                    control = nls.control(maxiter = 1000, warnOnly = TRUE)),
                error = function(e) NULL)
  if (is.null(q)) {
    nq <- c(NA, NA); fq <- NA; cq <- 0
  } else {
    nq <- q$convInfo$nEval; fq <- 0.5 * sum(resid(q)^2); cq <- as.integer(q$convInfo$isConv)
  }
  cat(nm, o$evaluations[["function"]], o$evaluations[["gradient"]], format(o$objective, digits = 10),
      nq[1], nq[2], format(fq, digits = 10), cq, "\n")
}
