# Reference values of the classification-effects library tests
# (tests/classlib/*_test.cc). Run: Rscript tests/reference/classlib.R
# Prints C++ initialisers that the tests hold as fixtures.
suppressMessages({library(car); library(emmeans); library(estimability); library(MASS)})
options(digits = 17)
out <- function(name, v) cat(name, " = {", paste(sprintf("%.17g", v), collapse = ", "), "};\n", sep = "")

# The fixture data: A (character, 3 levels) by B (numeric 1, 2) with the
# cell (a3, 2) empty, C nested in A, a covariate X and the response y.
d <- data.frame(
  A = c("a1","a1","a1","a1","a1","a2","a2","a2","a2","a2","a3","a3","a3","a3"),
  B = c(1, 1, 2, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1),
  C = c(1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2),
  X = c(1.0, 2.0, 1.5, 3.0, 2.5, 0.5, 1.0, 2.0, 3.5, 4.0, 1.0, 2.0, 3.0, 0.5),
  y = c(5.1, 6.3, 7.2, 8.0, 7.7, 4.0, 4.6, 6.1, 8.3, 6.6, 3.2, 3.9, 5.5, 2.8))
d$A <- factor(d$A); d$Bf <- factor(d$B); d$Cf <- factor(d$C)
# The same data with the empty cell filled.
d2 <- rbind(d[, c("A","B","C","X","y")], data.frame(A = "a3", B = 2, C = 1, X = 2.2, y = 4.4))
d2$A <- factor(d2$A); d2$Bf <- factor(d2$B)

cat("// Type 2 sums of squares (reductions) of A, B, A*B, empty cell present\n")
rss <- function(f, data) sum(resid(lm(f, data))^2)
out("kType2Empty", c(rss(y ~ Bf, d) - rss(y ~ A + Bf, d), rss(y ~ A, d) - rss(y ~ A + Bf, d),
                     rss(y ~ A + Bf, d) - rss(y ~ A * Bf, d)))
cat("// Type 3 sums of squares of A, B, A*B, no empty cell\n")
options(contrasts = c("contr.sum", "contr.poly"))
a3 <- Anova(lm(y ~ A * Bf, d2), type = 3)
out("kType3Full", a3[c("A", "Bf", "A:Bf"), "Sum Sq"])
options(contrasts = c("contr.treatment", "contr.poly"))
