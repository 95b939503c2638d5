# Values of the REMLA linear-combination kernel tests
# (tests/remla/rmlinf_test.cc): t, F and chi-square tails, quantiles and
# densities at the requests the tests make. Run: Rscript tests/reference/remla_kernel.R
options(digits = 17)
print(c(p_t4_two = 2 * pt(-4, 10), t975 = qt(.975, 10), p_F = pf(2.5, 2, 10, lower.tail = FALSE),
        dt4 = dt(4, 10), dF = df(2.5, 2, 10), p_upper_tm1 = 1 - pt(-1, 10), t95 = qt(.95, 10),
        chisq_p = pchisq(5, 2, lower.tail = FALSE)))
