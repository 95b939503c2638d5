# References for RANCURV's first-order method linearized about the
# empirical Bayes modes (LB) and about the random effect's mean. Run from
# the repository root:
#   Rscript tests/reference/rancurv_lb.R
# Reads tests/data/rancurv/theoph.csv (written by rancurv_theoph.R);
# writes tests/rancurv/data/rancurv_lb_ref.csv (case,quantity,value).
#
# conc ~ N(pred(u), s2), pred the one-compartment model with first-order
# absorption, cl = exp(lcl + u), ka = exp(lka), v = exp(lv), u ~ N(0, s2u)
# by subject. The model linearized about u0: pred(u) ~ pred(u0) +
# z (u - u0), z = d pred / du at u0, so that y - pred(u0) + z u0 ~
# N(0, s2u z z' + s2 I) per subject. u0 = 0 for the first-order method,
# with LB the mode of the joint density of the subject's data and u
# (Newton's method on the exact derivatives of pred from deriv()). Each
# objective is minimised by nlminb (rel.tol 1e-14) and then Newton steps
# on numDeriv's gradient and Hessian; the standard errors from numDeriv's
# Hessian there.
suppressMessages(library(numDeriv))
d <- read.csv("tests/data/rancurv/theoph.csv")
subs <- unique(d$subject)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.17g", v))
source("tests/reference/rancurv_theoph_model.R")
nll <- function(p, lb) {
  if (p[4] <= 0 || p[5] <= 0) return(1e10)
  tot <- 0
  for (s in subs) {
    x <- d[d$subject == s, ]
    u0 <- if (lb) mode(p, x) else 0
    pr <- predx[[eff]](u0, p[1], p[2], p[3], x$dose, x$time)
    z <- attr(pr, "gradient")[, 1]; r <- x$conc - as.vector(pr) + z * u0
    V <- p[4] * outer(z, z) + p[5] * diag(length(z))
    tot <- tot + 0.5 * (length(z) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)))
  }
  tot
}
start <- c(-3.2, 0.5, -0.8, 0.05, 0.5)
for (lb in c(FALSE, TRUE)) {
  case <- if (lb) "lb" else "fo"
  fn <- function(p) nll(p, lb)
  add(case, "nll_start", fn(start))
  o <- nlminb(start, fn, control = list(rel.tol = 1e-14, x.tol = 1e-14, eval.max = 2000, iter.max = 1000))
  p <- o$par
  for (it in 1:4) { gr <- numDeriv::grad(fn, p); H <- numDeriv::hessian(fn, p); p <- p - solve(H, gr) }
  H <- numDeriv::hessian(fn, p); V <- solve(H)
  cat(sprintf("%s: nlminb %.15g, after Newton %.15g, max |grad| %.2g\n", case, o$objective, fn(p), max(abs(numDeriv::grad(fn, p)))))
  add(case, "m2ll", 2 * fn(p))
  for (k in 1:5) { add(case, paste0("est", k), p[k]); add(case, paste0("se", k), sqrt(V[k, k])) }
  if (lb) for (s in subs) add(case, paste0("u", s), mode(p, d[d$subject == s, ]))
}
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_lb_ref.csv", row.names = FALSE, quote = FALSE)
