# The theophylline model of rancurv_theoph.R and rancurv_lb.R, sourced by
# both: the mean's derivatives in u (deriv()) with the effect on log
# clearance ("cl") or on log ka ("ka"), chosen by the global eff; h(u), the
# joint log density of a subject's data and u, with its first two
# derivatives; and the mode of h by Newton's method with step halving.
predx <- list(
  cl = deriv(~ dose * exp(lka) / (exp(lv) * (exp(lka) - exp(lcl + u) / exp(lv))) *
               (exp(-exp(lcl + u) / exp(lv) * time) - exp(-exp(lka) * time)),
             "u", function(u, lcl, lka, lv, dose, time) {}, hessian = TRUE),
  ka = deriv(~ dose * exp(lka + u) / (exp(lv) * (exp(lka + u) - exp(lcl) / exp(lv))) *
               (exp(-exp(lcl) / exp(lv) * time) - exp(-exp(lka + u) * time)),
             "u", function(u, lcl, lka, lv, dose, time) {}, hessian = TRUE))
eff <- "cl"
# h(u) and its first two derivatives for subject x.
hfun <- function(u, p, x) {
  pr <- predx[[eff]](u, p[1], p[2], p[3], x$dose, x$time)
  m <- as.vector(pr); g <- attr(pr, "gradient")[, 1]; H <- attr(pr, "hessian")[, 1, 1]
  r <- x$conc - m
  list(h = sum(dnorm(x$conc, m, sqrt(p[5]), log = TRUE)) + dnorm(u, 0, sqrt(p[4]), log = TRUE),
       g = sum(r * g) / p[5] - u / p[4], H = sum(r * H - g^2) / p[5] - 1 / p[4])
}
mode <- function(p, x) {
  u <- 0
  for (k in 1:100) {
    f <- hfun(u, p, x); step <- -f$g / f$H; t <- 1
    while (hfun(u + t * step, p, x)$h < f$h - 1e-12 * abs(f$h) && t > 1e-10) t <- t / 2
    u <- u + t * step
    if (abs(step) < 1e-13 * (1 + abs(u))) break
  }
  u
}
