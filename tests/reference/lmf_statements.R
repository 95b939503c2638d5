# Reference values of tests/lmf/lmf_statements_e2e_test.cc: the adjusted
# p-values of LS-mean differences in a one-way layout (emmeans), the fit of
# a model with a numeric ABSORB variable (lm with the variable as a factor)
# and the F quantile behind Scheffe's minimum significant difference.
# Run: Rscript tests/reference/lmf_statements.R
suppressMessages(library(emmeans))
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")

# One-way layout of three levels: p-values of the pairs (1,2), (1,3), (2,3).
d <- data.frame(a = factor(c(1, 1, 1, 2, 2, 2, 3, 3, 3)), y = c(10, 12, 11, 14, 15, 19, 20, 22, 27))
e <- emmeans(lm(y ~ a, d), "a")
for (adj in c("tukey", "bonferroni", "sidak", "scheffe", "none"))
  cat(adj, ": ", num(summary(pairs(e, adjust = adj))$p.value), "\n", sep = "")

# ABSORB id (numeric 1 to 12, sorted): the same fit as id as a factor.
ab <- data.frame(id = rep(1:12, each = 2), x = c(1, 2, 3, 1, 2, 3, 3, 2, 1, 3, 2, 2, 1, 2, 3, 3, 1, 2, 3, 1, 2, 1, 2, 3),
                 y = c(3, 4, 5, 4, 7, 3, 1, 3, 3, 3, 1, 6, 3, 4, 5, 2, 1, 5, 3, 5, 2, 8, 3, 1))
a <- anova(lm(y ~ factor(id) + x, ab))
cat("absorb: SS x, error SS, error df: ", num(c(a["x", "Sum Sq"], a["Residuals", "Sum Sq"], a["Residuals", "Df"])), "\n", sep = "")

# Scheffe's test of the three levels of x in the same data: F(0.95; 2, 21).
cat("F(0.95; 2, 21): ", num(qf(0.95, 2, 21)), "\n", sep = "")
