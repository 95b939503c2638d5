# KURV's _N_ counts the runs of the program: every pass reads the six
# observations, so mod(_N_ - 1, 6) + 1 is the observation's number in each
# pass, and _N_ > 0 is always true. The two models are then
# y = a x + b [obs = 3] and y = a x + b; least squares by lm. The numbers
# are those of tests/cmp/cmp_proc_e2e_test.cc (KurvCountsProgramRunsInN).
x <- 1:6
y <- c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2)
third <- as.numeric(seq_along(y) == 3)
print(coef(lm(y ~ 0 + x + third)), digits = 15)
print(coef(lm(y ~ x)), digits = 15)
