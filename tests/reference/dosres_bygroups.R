# DOSRES over BY groups whose middle group has a single response level:
# that group is not analysed and the groups after it are. The first and
# last groups' logistic fits of P(alive) on the dose, from glm (expected and
# observed information agree for the logit link). Numbers used by
# tests/timefit/timefit_fit_e2e_test.cc (DosresSingleLevelByGroup). Run:
#   Rscript tests/reference/dosres_bygroups.R
dose <- c(1, 2, 3, 4, 5, 1, 2, 3, 4, 5)
g1 <- c("alive", "alive", "dead", "alive", "dead", "alive", "dead", "dead", "alive", "dead")
g3 <- c("alive", "alive", "alive", "dead", "dead", "alive", "dead", "alive", "dead", "dead")
for (y in list(g1, g3)) {
  f <- glm(as.integer(y == "alive") ~ dose, family = binomial, control = glm.control(epsilon = 1e-15, maxit = 100))
  s <- coef(summary(f))
  cat(sprintf("%.17g %.17g  %.17g %.17g\n", s[1, 1], s[1, 2], s[2, 1], s[2, 2]))
}
