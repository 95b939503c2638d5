# An effect named twice in the MODEL (x and g*h written again, h*g for
# g*h) is one effect: the Type 3 likelihood-ratio statistics of the models
# written once, by glm and drop1.
d <- data.frame(g = rep(c("a", "b", "c"), each = 4), h = rep(c("u", "v"), 6), x = rep(1:4, 3),
                y = c(3, 9, 4, 12, 2, 8, 6, 5, 1, 9, 7, 15))
ctl <- glm.control(epsilon = 1e-14)
m1 <- glm(y ~ x + g, poisson, d, control = ctl)
print(drop1(m1, test = "Chisq")[, "LRT"], digits = 15)
m2 <- glm(y ~ g * h, poisson, d, control = ctl)
print(drop1(m2, ~ g:h, test = "Chisq")[, "LRT"], digits = 15)
