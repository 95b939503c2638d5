# References for the RANCURV theophylline test. Run from the repository root:
#   Rscript tests/reference/rancurv_theoph.R
# Writes tests/data/rancurv/theoph.csv (datasets::Theoph) and
# tests/data/rancurv/theoph_ref.csv (case,quantity,value).
#
# One-compartment model with first-order absorption:
#   conc ~ N(pred, s2), pred = dose ka / (v (ka - ke)) (exp(-ke t) - exp(-ka t)),
#   cl = exp(lcl + u), ka = exp(lka), v = exp(lv), ke = cl / v,
#   u ~ N(0, s2u) by subject (case "cl"), or the effect on log ka:
#   cl = exp(lcl), ka = exp(lka + u) (case "ka").
# The marginal log likelihood of a subject is log of the integral over u of
# exp(h(u)), h the joint log density. Written out here: the mode of h by
# Newton's method on the exact second derivative (the derivatives of pred in
# u by deriv()), then adaptive Gauss-Hermite quadrature with Q points about
# the mode scaled by 1 / sqrt(-h''), nodes by Golub-Welsch (Q = 1 is the
# Laplace approximation). At many points the sum is checked against
# integrate() at the start and at the optimum. Each objective is minimised
# by nlminb (rel.tol 1e-14) and then Newton steps on numDeriv's gradient and
# Hessian; the standard errors come from numDeriv's Hessian at the optimum.
suppressMessages(library(numDeriv))
out <- "tests/data/rancurv"
d <- data.frame(subject = as.integer(as.character(Theoph$Subject)), dose = Theoph$Dose,
                time = Theoph$Time, conc = Theoph$conc)
write.csv(d, file.path(out, "theoph.csv"), row.names = FALSE)
subs <- unique(d$subject)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.17g", v))
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(2 * pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(2 * pi) * e$vectors[1, ]^2)
}
source("tests/reference/rancurv_theoph_model.R")
nll_gh <- function(p, Q) {
  if (p[4] <= 0 || p[5] <= 0) return(1e10)
  g <- gh(Q); tot <- 0
  for (s in subs) {
    x <- d[d$subject == s, ]; uh <- mode(p, x); sig <- 1 / sqrt(-hfun(uh, p, x)$H)
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hfun(uh + sig * g$z[k], p, x)$h + g$z[k]^2 / 2)
    tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
nll_int <- function(p) {
  tot <- 0
  for (s in subs) {
    x <- d[d$subject == s, ]; uh <- mode(p, x); c0 <- hfun(uh, p, x)$h
    # Over the mode +- 40 of its scales: beyond, the integrand is below
    # exp(-700) of its peak (and pred overflows far out).
    sig <- 1 / sqrt(-hfun(uh, p, x)$H)
    f <- function(u) sapply(u, function(uu) exp(hfun(uu, p, x)$h - c0))
    tot <- tot + log(integrate(f, uh - 40 * sig, uh + 40 * sig, rel.tol = 1e-14, subdivisions = 1000)$value) + c0
  }
  -tot
}
Qbig <- 21
starts <- list(cl = c(-3.2, 0.5, -0.8, 0.05, 0.5), ka = c(-3.2, 0.5, -0.8, 0.4, 0.5))
for (eff in names(starts)) {
  start <- starts[[eff]]
  ni <- nll_int(start)
  add(eff, "start_int", ni)
  for (q in c(1, 5, Qbig)) add(eff, paste0("start_q", q), nll_gh(start, q))
  cat(sprintf("%s start: %d points vs integrate(), relative difference %.2g\n", eff, Qbig, abs(nll_gh(start, Qbig) - ni) / abs(ni)))
  for (q in c(1, 5, Qbig)) {
    fn <- function(p) nll_gh(p, q)
    o <- nlminb(start, fn, control = list(rel.tol = 1e-14, x.tol = 1e-14, eval.max = 2000, iter.max = 1000))
    p <- o$par
    for (it in 1:4) { gr <- numDeriv::grad(fn, p); H <- numDeriv::hessian(fn, p); p <- p - solve(H, gr) }
    H <- numDeriv::hessian(fn, p); V <- solve(H)
    cat(sprintf("%s Q=%d: nlminb %.15g, after Newton %.15g, max |grad| %.2g\n", eff, q, o$objective, fn(p), max(abs(numDeriv::grad(fn, p)))))
    case <- paste0(eff, "_q", q)
    add(case, "m2ll", 2 * fn(p))
    for (k in 1:5) { add(case, paste0("est", k), p[k]); add(case, paste0("se", k), sqrt(V[k, k])) }
    if (q == Qbig) {
      ni <- nll_int(p)
      add(case, "m2ll_int", 2 * ni)
      cat(sprintf("%s optimum: %d points vs integrate(), relative difference %.2g\n", eff, Qbig, abs(fn(p) - ni) / abs(ni)))
    }
  }
}
write.csv(do.call(rbind, rows), file.path(out, "theoph_ref.csv"), row.names = FALSE, quote = FALSE)
