# Reference values of the FAMLIN fits with AGGREGATE= checked by
# tests/famlin/famlin_paths_e2e_test.cc, on MASS's housing data
# (tests/famlin/famlin_cumulative_ref.h writes the same rows). Run:
#   Rscript tests/reference/famlin_aggregate.R > tests/famlin/famlin_aggregate_ref.h
# Subpopulations are the 24 patterns of infl, type and cont. Two-level
# response: sat = 1 (event) against sat > 1, whose grouped fit is glm with
# cbind(events, non-events); multinomial: the cumulative logit model of
# ordinal::clm, with the deviance 2 sum n ln(n / (S p)) and the Pearson
# statistic sum (n - S p)^2 / (S p) over subpopulations and levels computed
# here from clm's fitted probabilities.
suppressMessages(library(MASS))
suppressMessages(library(ordinal))

h <- MASS::housing
sat <- as.integer(h$Sat)
infl <- as.character(h$Infl); type <- as.character(h$Type); cont <- as.character(h$Cont)
X <- 1 * cbind(infl == "High", infl == "Low", type == "Apartment", type == "Atrium", type == "Terrace", cont == "High")
key <- paste(infl, type, cont)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")

cat("// Reference values of tests/famlin/famlin_paths_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_aggregate.R (glm, ordinal::clm) on MASS's housing data.\n")
cat("#pragma once\n\nnamespace famlin_aggregate_ref {\n\n")

# Two-level response, grouped.
ev <- tapply(h$Freq * (sat == 1), key, sum)
tot <- tapply(h$Freq, key, sum)
Xg <- X[match(names(ev), key), ]
fit <- glm(cbind(ev, tot - ev) ~ Xg, family = binomial, control = glm.control(epsilon = 1e-15, maxit = 100))
dev <- deviance(fit); pear <- sum(residuals(fit, "pearson")^2); df <- df.residual(fit)
se <- sqrt(diag(vcov(fit)))
cat("// Binomial (sat = 1): estimates (intercept, infl High, Low, type Apartment, Atrium, Terrace, cont High),\n")
cat("// standard errors under DSCALE, deviance, Pearson chi-square, df.\n")
cat(sprintf("constexpr double kBinBeta[] = {%s};\n", num(coef(fit))))
cat(sprintf("constexpr double kBinSeDscale[] = {%s};\n", num(se * sqrt(dev / df))))
cat(sprintf("constexpr double kBinDeviance = %s, kBinPearson = %s, kBinDf = %s;\n\n", num(dev), num(pear), num(df)))

# Multinomial, cumulative logit.
y <- factor(sat, ordered = TRUE)
cf <- clm(y ~ X, weights = h$Freq, link = "logit", control = clm.control(gradTol = 1e-12, maxIter = 200))
eta <- drop(X %*% cf$beta)
P <- cbind(plogis(cf$alpha[1] - eta), plogis(cf$alpha[2] - eta) - plogis(cf$alpha[1] - eta), 1 - plogis(cf$alpha[2] - eta))
dev <- 0; pear <- 0
for (k in unique(key)) {
  rows <- which(key == k)
  n <- sapply(1:3, function(l) sum(h$Freq[rows][sat[rows] == l]))
  S <- sum(n)
  m <- S * P[rows[1], ]
  dev <- dev + 2 * sum(ifelse(n > 0, n * log(n / m), 0))
  pear <- pear + sum((n - m)^2 / m)
}
df <- 2 * length(unique(key)) - 8
cat("// Cumulative logit: deviance, Pearson chi-square, df over the subpopulations.\n")
cat(sprintf("constexpr double kCumDeviance = %s, kCumPearson = %s, kCumDf = %s;\n\n", num(dev), num(pear), num(df)))
cat("}  // namespace famlin_aggregate_ref\n")
