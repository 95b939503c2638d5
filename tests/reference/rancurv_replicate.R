# References for the RANCURV tests of REPLICATE. Run from the repository
# root:
#   Rscript tests/reference/rancurv_replicate.R
# Writes tests/rancurv/data/rancurv_replicate_ref.csv (case,quantity,value).
#
# The cbpp herds (tests/rancurv/data/cbpp.csv) with herd h given the weight
# w = (h mod 3) + 1 are fitted here on data where each herd is physically
# copied w times (a herd of its own each time): the logistic random
# intercept model, incidence ~ binomial(size, p), logit p = b1 + b(period)
# + u, u ~ N(0, s2u) by herd, its objective written out by adaptive
# Gauss-Hermite quadrature about each herd's mode (rancurv_agq.R; 1 and 5
# points), minimised tightly, standard errors from numDeriv's Hessian; and without
# random effects, each record copied `period` times, by glm with a tight
# tolerance. With w = h mod 3 the herds of weight 0 are not used: their
# records and the weighted count of the others.
suppressMessages(library(numDeriv))
source("tests/reference/rancurv_agq.R")
d <- read.csv("tests/rancurv/data/cbpp.csv")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
# The herds copied: copy k of herd h is herd 100 k + h.
w <- d$herd %% 3 + 1
big <- do.call(rbind, lapply(1:3, function(k) { x <- d[w >= k, ]; x$herd <- 100 * k + x$herd; x }))
nll <- agq_nll
start <- c(-1.5, -1, -1, -1.5, 0.5)
add("rep", "subjects", length(unique(big$herd)))
for (q in c(1, 5)) {
  case <- paste0("rep_q", q)
  add(case, "nll_start", nll(start, q, big))
  o <- optim(start, nll, function(p, Q, data) numDeriv::grad(nll, p, Q = Q, data = data), Q = q, data = big,
             method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
  # Newton steps with numDeriv's gradient and Hessian to the optimum.
  p <- o$par
  for (it in 1:5) p <- p - solve(numDeriv::hessian(nll, p, Q = q, data = big), numDeriv::grad(nll, p, Q = q, data = big))
  H <- numDeriv::hessian(nll, p, Q = q, data = big)
  V <- solve(H)
  add(case, "m2ll", 2 * nll(p, q, big))
  add(case, "bic", 2 * nll(p, q, big) + 5 * log(length(unique(big$herd))))
  for (k in 1:5) { add(case, paste0("est", k), p[k]); add(case, paste0("se", k), sqrt(V[k, k])) }
  cat(sprintf("Q=%d: gradient at the optimum %.2g\n", q, max(abs(numDeriv::grad(nll, p, Q = q, data = big)))))
}
# Without random effects: each record copied `period` times.
wr <- d$period
dr <- d[rep(seq_len(nrow(d)), wr), ]
f <- glm(cbind(incidence, size - incidence) ~ factor(period), family = binomial, data = dr,
         control = glm.control(epsilon = 1e-15, maxit = 100))
ll <- sum(dbinom(dr$incidence, dr$size, fitted(f), log = TRUE))
add("rep_glm", "m2ll", -2 * ll)
for (k in 1:4) { add("rep_glm", paste0("est", k), coef(f)[k]); add("rep_glm", paste0("se", k), sqrt(diag(vcov(f)))[k]) }
# The one-effect and first-order methods sum the same weighted subject
# terms: the herds' log integrals (integrate(), rancurv_cbpp_integral.R)
# weighted w at the start values, and the Orange trees' first-order
# objective (the logistic curve with a random asymptote, linear in it: z =
# 1 / (1 + exp(-(age - b2) / b3))) with tree t weighted (t mod 2) + 1.
ie <- new.env(); sys.source("tests/reference/rancurv_cbpp_integral.R", envir = ie)
herd_term <- function(h) { ie$d <- d[d$herd == h, ]; ie$nll(start) }
add("rep_hardy", "nll_start", sum(sapply(unique(d$herd), function(h) (h %% 3 + 1) * herd_term(h))))
o <- read.csv("tests/rancurv/data/orange.csv")
po <- c(190, 700, 350, 1000, 60)
firo <- 0
for (t in unique(o$Tree)) {
  x <- o[o$Tree == t, ]; z <- 1 / (1 + exp(-(x$age - po[2]) / po[3]))
  V <- po[4] * z %*% t(z) + diag(po[5], nrow(x)); r <- x$circumference - po[1] * z
  firo <- firo + (t %% 2 + 1) * 0.5 * (nrow(x) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)))
}
add("rep_firo", "nll_start", firo)
w0 <- d$herd %% 3
add("rep_zero", "unused", sum(w0 == 0))
add("rep_zero", "subjects", sum(w0[!duplicated(d$herd)]))
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_replicate_ref.csv", row.names = FALSE, quote = FALSE)
