# The F test of KURV's analysis of variance for models whose intercept is
# spread over several parameters (the constant lies in the span of the
# derivative columns): on NIST Misra1a's data, y = m1*(x < 400) + m2*(x >= 400)
# is the one-way model lm(y ~ factor(x < 400)), and y = a*x + b*(1 - x) the
# straight line lm(y ~ x); the F compares each with the corrected total.
# Run from the repository root: Rscript tests/reference/kurv_intercept.R
lines <- readLines("tests/data/nist/nonlinear/Misra1a.dat")
at <- grep("^Data:   y", lines)
d <- read.table(text = lines[(at + 1):length(lines)], col.names = c("y", "x"))
a1 <- anova(lm(y ~ factor(x < 400), data = d))
a2 <- anova(lm(y ~ x, data = d))
writeLines(c(sprintf("step_f %.15g", a1[1, "F value"]), sprintf("step_p %.15g", a1[1, "Pr(>F)"]),
             sprintf("line_f %.15g", a2[1, "F value"]), sprintf("line_p %.15g", a2[1, "Pr(>F)"])),
           "tests/data/kurv/intercept_f.txt")
