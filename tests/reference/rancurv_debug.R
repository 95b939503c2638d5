# The traces of the mode search: the first two subjects of the epilepsy
# counts with a Poisson random intercept,
#   y ~ poisson(exp(b0 + b1 trt + b2 lbase + b3 v + u)), u ~ normal(0, s2u),
# at b = (1.5, -0.3, 0.9, 0), s2u = 0.25. For the first subject: its
# empirical Bayes mode u (Newton to 1e-15), the derivatives by the
# parameters of ln(1/H) and of 1/H, H the negative second derivative of
# its log posterior at the mode, taken along the mode as it moves with the
# parameters (numDeriv, Richardson), and the third derivative of its log
# likelihood by u at the mode. Run from the repository root:
#   Rscript tests/reference/rancurv_debug.R
# Writes tests/rancurv/data/rancurv_debug_ref.csv (case,quantity,value).
library(numDeriv)
d <- read.csv("tests/rancurv/data/epil.csv")[1:4, ]
mode <- function(p) {
  eta0 <- p[1] + p[2] * d$trt + p[3] * d$lbase + p[4] * d$v
  u <- 0
  for (k in 1:200) {
    m <- exp(eta0 + u); g <- sum(d$y - m) - u / p[5]; h <- sum(m) + 1 / p[5]
    st <- g / h; u <- u + st; if (abs(st) < 1e-15) break
  }
  list(u = u, m = exp(eta0 + u), H = sum(exp(eta0 + u)) + 1 / p[5])
}
p0 <- c(1.5, -0.3, 0.9, 0, 0.25)
rows <- list()
add <- function(what, v) rows[[length(rows) + 1]] <<- data.frame(case = "debug", quantity = what, value = sprintf("%.15g", v))
m0 <- mode(p0)
add("ran0", m0$u)
dl <- grad(function(p) -log(mode(p)$H), p0, method.args = list(r = 6))
di <- grad(function(p) 1 / mode(p)$H, p0, method.args = list(r = 6))
for (k in 1:5) add(paste0("dlogdetsi", k - 1), dl[k])
for (k in 1:5) add(paste0("triu", k - 1), di[k])
add("triu5", -sum(m0$m))
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_debug_ref.csv", row.names = FALSE, quote = FALSE)
