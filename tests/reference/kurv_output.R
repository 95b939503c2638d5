# The rows of KURV's output data sets for the NIST Misra1a fit, computed
# independently with R's nls started at the certified estimates: the
# covariance of the estimates (vcov: C * sigma^2, the OUTEST= COVB rows),
# and per observation the predicted value and the residual (OUTPUT P= and
# R=). Also the first derivatives of the model by deriv() at the estimates
# (the compiler's symbolic derivatives, DER. statements and CHECKDER).
# Run from the repository root: Rscript tests/reference/kurv_output.R
lines <- readLines("tests/data/nist/nonlinear/Misra1a.dat")
at <- grep("^Data:   y", lines)
d <- read.table(text = lines[(at + 1):length(lines)], col.names = c("y", "x"))
fit <- nls(y ~ b1 * (1 - exp(-b2 * x)), data = d, start = list(b1 = 238.94212918, b2 = 5.5015643181e-4),
           control = nls.control(maxiter = 200))
b <- coef(fit)
v <- vcov(fit)
g <- deriv(~ b1 * (1 - exp(-b2 * x)), c("b1", "b2"), function(b1, b2, x) {})
gr <- attr(g(b[1], b[2], d$x), "gradient")
out <- c(sprintf("covb11 %.15g", v[1, 1]), sprintf("covb21 %.15g", v[2, 1]), sprintf("covb22 %.15g", v[2, 2]),
         sprintf("sse %.15g", sum(resid(fit)^2)),
         sprintf("p%d %.15g", seq_len(nrow(d)), fitted(fit)),
         sprintf("r%d %.15g", seq_len(nrow(d)), resid(fit)),
         sprintf("d1_%d %.15g", seq_len(nrow(d)), gr[, 1]),
         sprintf("d2_%d %.15g", seq_len(nrow(d)), gr[, 2]))
# The same model weighted by 1/x (the program's _WEIGHT_).
wfit <- nls(y ~ b1 * (1 - exp(-b2 * x)), data = d, weights = 1 / x,
            start = list(b1 = 238.94212918, b2 = 5.5015643181e-4), control = nls.control(maxiter = 200))
out <- c(out, sprintf("wb%d %.15g", 1:2, coef(wfit)), sprintf("wse%d %.15g", 1:2, sqrt(diag(vcov(wfit)))),
         sprintf("wsse %.15g", deviance(wfit)))
writeLines(out, "tests/data/kurv/output_misra1a.txt")
