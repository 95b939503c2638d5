# A model whose program sets an indicator from a character variable:
# y = a x + b z, z = 1 where g is 'category_two' (the texts differ after
# their eighth character). Least squares by lm; the numbers are those of
# tests/cmp/cmp_proc_e2e_test.cc (CharacterVariablesSteerTheModel).
x <- 1:6
y <- c(2.1, 4.9, 6.2, 8.8, 10.1, 12.9)
g <- rep(c("category_one", "category_two"), 3)
z <- as.numeric(g == "category_two")
print(coef(lm(y ~ 0 + x + z)), digits = 15)
