# Iterations lavaan needs from its default start values for the models of
# the SEMRA tests (tests/semra/semra_start_e2e_test.cc and
# semra_estimation_e2e_test.cc), by method, for comparison with SEMRA's
# iterations from its own start values (default convergence criteria of
# both; lavaan's optimizer is nlminb, SEMRA's default LEVMAR). Prints a
# table; nothing is written.
# Run from the repository root: Rscript tests/reference/semra_start_iterations.R
suppressMessages(library(lavaan))
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
models <- list(
  cfa = list(data = hs, std = TRUE, m = "f1 =~ x1 + x2 + x3\n f2 =~ x4 + x5 + x6\n f3 =~ x7 + x8 + x9"),
  panel = list(data = pd, std = FALSE, m = paste0(
    "f1 =~ x1 + x2 + x3\n f2 =~ y1 + y2 + y3 + y4\n f3 =~ y5 + y6 + y7 + y8\n",
    "f2 ~ f1\n f3 ~ f1 + f2\n y1 ~~ y5\n y2 ~~ y4\n y2 ~~ y6\n y3 ~~ y7\n y4 ~~ y8\n y6 ~~ y8")),
  path = list(data = pd, std = FALSE, m = "y1 ~ x1 + x2\n y2 ~ y1 + x3"),
  eq = list(data = hs, std = TRUE, m = "f1 =~ x1 + x2 + x3\n f2 =~ l4*x4 + l4*x5 + x6"),
  pf2 = list(data = hs, std = FALSE, m = "f1 =~ x1 + x2\n f2 =~ x4\n x4 ~~ 0.4*x4\n f1 ~~ f2")
)
for (name in names(models)) {
  row <- c()
  for (est in c("ML", "GLS", "ULS", "WLS", "DWLS")) {
    m <- models[[name]]
    fit <- if (est == "ML")
      sem(m$m, data = m$data, std.lv = m$std, estimator = est, likelihood = "wishart", se = "none")
    else
      sem(m$m, data = m$data, std.lv = m$std, estimator = est, se = "none")
    row[est] <- if (lavInspect(fit, "converged")) lavInspect(fit, "iterations") else NA
  }
  cat(sprintf("%-6s %s\n", name, paste(names(row), row, collapse = "  ")))
}
# The exploratory two-factor model of x1-x6 (lavaan's efa, unrotated).
row <- c()
for (est in c("ML", "GLS", "ULS", "WLS", "DWLS")) {
  fit <- efa(data = hs[, paste0("x", 1:6)], nfactors = 2, rotation = "none", estimator = est, output = "lavaan")
  row[est] <- if (lavInspect(fit, "converged")) lavInspect(fit, "iterations") else NA
}
cat(sprintf("%-6s %s\n", "efa", paste(names(row), row, collapse = "  ")))
