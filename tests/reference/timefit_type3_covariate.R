# Reference values of the Type III tests of a covariate beside its
# interaction with a CLASS effect, checked by
# tests/timefit/timefit_type3_e2e_test.cc. Run:
#   Rscript tests/reference/timefit_type3_covariate.R > tests/timefit/timefit_type3_ref.h
#
# The Type III hypothesis of the covariate in `x g x*g` is the slope averaged
# over the levels of g: with sum-to-zero contrasts that is the covariate's
# own coefficient, so its Wald statistic is b^2 / var(b); the CLASS effect's
# and the interaction's are the Wald forms of their coefficients
# (car::Anova type 3 on survreg; glm for the binary DOSRES fit, whose logit
# link makes the expected information the observed one). The data are
# those of tests/reference/timefit_data.R; the binary response is the
# ordinal one cut after its second level.
suppressMessages({
  library(survival)
  library(car)
})
fmt <- function(v) formatC(v, digits = 17, format = "g")
ctl <- survreg.control(rel.tolerance = 1e-14, toler.chol = 1e-15, maxiter = 500)
options(contrasts = c("contr.sum", "contr.poly"))
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "timefit_data.R"))

cat("// Reference values of tests/timefit/timefit_type3_e2e_test.cc, printed by\n")
cat("// tests/reference/timefit_type3_covariate.R (car::Anova on survreg, glm).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace timefit_type3_ref {\n\n")
cat("struct Row {\n  const char* effect;\n  int df;\n  double chiSq, prob;\n};\n\n")
cat("struct Case {\n  const char* name;\n  const char* proc;\n  const char* data;        // the DATA step's header constant\n")
cat("  const char* covariate;   // the covariate the test rescales\n  const char* statements;\n  std::vector<Row> rows;\n};\n\n")
cat("inline const std::vector<Case> kCases = {\n")
emit <- function(name, proc, data, covariate, stmts, effects, df, chi) {
  p <- pchisq(chi, df, lower.tail = FALSE)
  cat(sprintf("    {\"%s\", \"%s\", \"%s\", \"%s\",\n     \"%s\",\n     {", name, proc, data, covariate, stmts))
  cat(paste(sprintf("{\"%s\", %d, %s, %s}", effects, df, fmt(chi), fmt(p)), collapse = ",\n      "))
  cat("}},\n")
}
anova_rows <- function(f, terms) {
  a <- Anova(f, type = 3, test.statistic = "Wald")
  list(df = a[terms, "Df"], chi = a[terms, "Chisq"])
}
cap$v <- factor(cap$voltage)
f <- survreg(Surv(time, status) ~ temperature * v, data = cap, weights = w, dist = "weibull", control = ctl)
a <- anova_rows(f, c("temperature", "v", "temperature:v"))
emit("capacitor_censored_weibull", "timefit", "kCapacitor", "temperature",
     "class voltage; weight w; model time*status(0) = temperature voltage temperature*voltage;",
     c("temperature", "voltage", "temperature*voltage"), a$df, a$chi)
f <- survreg(Surv(time) ~ temperature * v, data = cap, weights = w, dist = "weibull", control = ctl)
a <- anova_rows(f, c("temperature", "v", "temperature:v"))
emit("capacitor_uncensored_weibull", "timefit", "kCapacitor", "temperature",
     "class voltage; weight w; model time = temperature voltage temperature*voltage;",
     c("temperature", "voltage", "temperature*voltage"), a$df, a$chi)
insp_data$gf <- factor(insp_data$g)
f <- survreg(Surv(lower, upper, type = "interval2") ~ x * gf + offset(o), data = insp_data, weights = w,
             dist = "lognormal", control = ctl)
a <- anova_rows(f, c("x", "gf", "x:gf"))
emit("inspection_interval_lognormal", "timefit", "kInspection", "x",
     "class g; weight w; model (lower, upper) = x g x*g / offset=o d=LOGNORMAL;",
     c("x", "g", "x*g"), a$df, a$chi)
bin <- data.frame(d = od, gf = factor(og), yb = as.numeric(oy <= 2))
f <- glm(yb ~ d * gf, family = binomial, data = bin, control = glm.control(epsilon = 1e-15, maxit = 100))
b <- coef(f)
V <- vcov(f)
chi <- c(b[["d"]]^2 / V["d", "d"], b[["gf1"]]^2 / V["gf1", "gf1"], b[["d:gf1"]]^2 / V["d:gf1", "d:gf1"])
emit("ordinal_cut_logistic", "dosres", "kOrdinal", "d",
     "class g yb; model yb = d g d*g / d=LOGISTIC;", c("d", "g", "d*g"), c(1L, 1L, 1L), chi)
cat("};\n\n}  // namespace timefit_type3_ref\n")
