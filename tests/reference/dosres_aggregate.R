# Reference values of the DOSRES goodness of fit over AGGREGATE= groups,
# checked by tests/timefit/timefit_tables_e2e_test.cc. Run:
#   Rscript tests/reference/dosres_aggregate.R > tests/timefit/dosres_aggregate_ref.h
#
# Data drawn here: events/trials at six doses, four observations a dose,
# two at each of two sites; the numeric lot is the dose's number, so the
# keys (site, lot) split every dose in two while the site alone spans all
# doses. An ordered response of three levels with weights, one subject a
# row, in two cages a dose.
#
# The fits: glm (probit) on the observations and ordinal::clm (logit) with
# the weights. The goodness of fit is then computed from the fitted
# probabilities over the observations aggregated in R by the AGGREGATE=
# variables: Pearson X^2 = sum over groups and levels of (c - N P)^2 / (N P)
# and deviance D = 2 sum c log(c / (N P)) (0 log 0 = 0), with
# df = (levels - 1) x groups - parameters. Under heterogeneity (Pearson p
# below HPROB=) with SCALE=DEVIANCE the covariance (the observed information
# of the binomial likelihood, written out) is multiplied by D / df.
suppressMessages(library(ordinal))
fmt <- function(v) formatC(v, digits = 17, format = "g")
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "timefit_data.R"))  # lines_of and dstring


set.seed(20261214)
doses <- c(1, 1.5, 2, 2.5, 3, 3.5)
lots <- data.frame(dose = rep(doses, each = 4), lot = rep(seq_along(doses), each = 4),
                   site = rep(c("east", "east", "west", "west"), length(doses)))
lots$n <- sample(20:40, nrow(lots), replace = TRUE)
lots$r <- rbinom(nrow(lots), lots$n, pnorm(-4 + 1.6 * lots$dose + rnorm(nrow(lots), sd = 0.45)))

cdose <- rep(doses, each = 10)
cages <- data.frame(dose = cdose, cage = rep(seq_len(2 * length(doses)), each = 5),
                    y = c("a", "b", "c")[1 + findInterval(-1.5 + 0.9 * cdose + rlogis(length(cdose)), c(0, 1.6))],
                    w = sample(c(0.5, 1, 1.5, 2), length(cdose), replace = TRUE))

cat("// Reference values of the DOSRES goodness of fit over AGGREGATE= groups,\n")
cat("// printed by tests/reference/dosres_aggregate.R (glm and ordinal::clm fits,\n")
cat("// the statistics over the groups aggregated in R).\n")
cat("#pragma once\n\n#include <string>\n#include <vector>\n\nnamespace dosres_aggregate_ref {\n\n")
dstring("kLots", lines_of("lots", lots[, c("dose", "lot", "site", "n", "r")], "site"))
dstring("kCages", lines_of("cages", cages, "y"))

# Probit fit of the lots with its observed-information covariance.
X <- cbind(1, lots$dose)
fit <- glm(cbind(r, n - r) ~ dose, family = binomial("probit"), data = lots,
           control = glm.control(epsilon = 1e-15, maxit = 100))
for (it in 1:10) fit <- suppressWarnings(glm(cbind(r, n - r) ~ dose, family = binomial("probit"), data = lots,
                                             start = coef(fit), control = glm.control(epsilon = 1e-15, maxit = 1)))
eta <- drop(X %*% coef(fit))
P <- pnorm(eta)
a <- lots$r / P - (lots$n - lots$r) / (1 - P)
d2 <- -eta * dnorm(eta) * a - dnorm(eta)^2 * (lots$r / P^2 + (lots$n - lots$r) / (1 - P)^2)
Vlots <- solve(-t(X) %*% (d2 * X))
lots$P <- P

xlogx <- function(c, e) ifelse(c > 0, c * log(c / e), 0)
# Statistics over groups: counts c (groups x levels) and probabilities.
stats <- function(counts, probs, parms) {
  N <- rowSums(counts)
  E <- N * probs
  list(X2 = sum((counts - E)^2 / E), D = 2 * sum(xlogx(counts, E)), groups = nrow(counts),
       df = (ncol(counts) - 1) * nrow(counts) - parms)
}
events_groups <- function(keys) {
  g <- interaction(lots[keys], drop = TRUE)
  rr <- tapply(lots$r, g, sum)
  nn <- tapply(lots$n, g, sum)
  pp <- tapply(lots$P, g, function(v) v[1])
  stopifnot(all(tapply(lots$P, g, function(v) diff(range(v))) == 0))
  stats(cbind(rr, nn - rr), cbind(pp, 1 - pp), 2)
}

cages$yf <- factor(cages$y)
cf <- clm(yf ~ dose, data = cages, weights = w, link = "logit",
          control = clm.control(gradTol = 1e-13, relTol = 1e-14, maxIter = 200))
pc <- predict(cf, newdata = data.frame(dose = cages$dose), type = "prob")$fit
cgroups <- function() {
  g <- factor(cages$cage)
  counts <- sapply(c("a", "b", "c"), function(l) tapply(cages$w * (cages$y == l), g, sum))
  probs <- pc[!duplicated(cages$cage), ]
  stats(counts, probs, 3)
}

cat("struct AggregateCase {\n  const char* name;\n  const std::string* data;\n  const char* statements;\n")
cat("  double pearson, deviance;\n  int df, subpopulations;\n  double pearsonProb, devianceProb;\n")
cat("  bool heterogeneity;\n  std::vector<double> stdErr;  // after the heterogeneity scaling\n};\n\n")
cat("inline const std::vector<AggregateCase> kAggregate = {\n")
emit <- function(name, data, stmts, s, hprob, deviance_scale, se) {
  pX <- pchisq(s$X2, s$df, lower.tail = FALSE)
  het <- pX < hprob
  h <- if (!het) 1 else if (deviance_scale) s$D / s$df else s$X2 / s$df
  cat(sprintf("    {\"%s\", &%s, \"%s\", %s, %s, %d, %d, %s, %s, %s, {%s}},\n", name, data, stmts, fmt(s$X2), fmt(s$D),
              s$df, s$groups, fmt(pX), fmt(pchisq(s$D, s$df, lower.tail = FALSE)), if (het) "true" else "false",
              paste(fmt(sqrt(h * se)), collapse = ", ")))
}
emit("site_lot", "kLots", "model r/n = dose / lackfit aggregate=(site lot);", events_groups(c("site", "lot")), 0.1,
     FALSE, diag(Vlots))
emit("lot_deviance", "kLots", "model r/n = dose / lackfit aggregate=lot scale=deviance hprob=0.9;",
     events_groups("lot"), 0.9, TRUE, diag(Vlots))
emit("ordinal_cage", "kCages", "class y; weight w; model y = dose / d=LOGISTIC lackfit aggregate=cage;", cgroups(),
     0.1, FALSE, numeric(0))
cat("};\n\n")
cat("}  // namespace dosres_aggregate_ref\n")
