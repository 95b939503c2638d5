# References for the MODEL statement's program variables (RANCURV tests):
#   Rscript tests/reference/rancurv_model_code.R
# Writes tests/rancurv/data/rancurv_model_code_ref.csv (case,quantity,value).
#
# cbpp without random effects at fixed parameters: each record's binomial
# log likelihood _ll (with its constant) and _r (the response), by dbinom.
# The Orange trees' linear mean without random effects: _resid, the
# response less the mean, and _ll, the normal log density, by dnorm.
out <- "tests/rancurv/data"
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.17g", v))
d <- read.csv(file.path(out, "cbpp.csv"))
p <- plogis(-1.5 - (d$period == 2) - (d$period == 3) - 1.5 * (d$period == 4))
ll <- dbinom(d$incidence, d$size, p, log = TRUE)
for (i in 1:3) add("cbpp", paste0("ll", i), ll[i])
add("cbpp", "ll_sum", sum(ll))
o <- read.csv(file.path(out, "orange.csv"))
mu <- 17.4 + 0.1 * o$age
for (i in 1:3) {
  add("orange", paste0("resid", i), o$circumference[i] - mu[i])
  add("orange", paste0("ll", i), dnorm(o$circumference[i], mu[i], sqrt(400), log = TRUE))
}
write.csv(do.call(rbind, rows), file.path(out, "rancurv_model_code_ref.csv"), row.names = FALSE, quote = FALSE)
