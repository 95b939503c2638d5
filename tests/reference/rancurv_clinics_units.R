# Reference for the clinics GLMM fitted with a parameter written in other
# units (tests/rancurv/rcv_fit_e2e_test.cc, FdCentralProbesAParameterAtZeroInItsOwnScale):
# glmer with 7 adaptive quadrature points; prints b0, b1, s2u, -2 log likelihood.
suppressMessages(library(lme4))
v <- scan(text="1 1 1  1 1 1  1 1 0  1 1 1  1 0 0  1 0 1  1 0 0  1 0 0
2 1 1  2 1 1  2 1 1  2 1 1  2 0 1  2 0 1  2 0 0  2 0 1
3 1 0  3 1 1  3 1 0  3 1 0  3 0 0  3 0 0  3 0 0  3 0 1
4 1 1  4 1 1  4 1 0  4 1 1  4 0 1  4 0 0  4 0 0  4 0 0
5 1 1  5 1 0  5 1 1  5 1 1  5 0 0  5 0 1  5 0 0  5 0 0
6 1 1  6 1 1  6 1 1  6 1 0  6 0 1  6 0 1  6 0 1  6 0 0
7 1 0  7 1 0  7 1 1  7 1 0  7 0 0  7 0 0  7 0 0  7 0 0
8 1 1  8 1 1  8 1 1  8 1 1  8 0 1  8 0 0  8 0 1  8 0 1", quiet=TRUE)
d <- as.data.frame(matrix(v, ncol=3, byrow=TRUE)); names(d) <- c("clinic","trt","y")
m <- glmer(y ~ trt + (1|clinic), data=d, family=binomial, nAGQ=7,
           control=glmerControl(optimizer="bobyqa", optCtrl=list(rhoend=1e-10)))
cat(sprintf("%.8f %.8f %.8f %.8f\n", fixef(m)[1], fixef(m)[2], VarCorr(m)$clinic[1], -2*as.numeric(logLik(m))))
