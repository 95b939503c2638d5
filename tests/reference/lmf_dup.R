# An effect named twice in the MODEL counts once: y = a b a b*a a*b is the
# model a + b + a:b. Type I from anova(), Type III from car::Anova with sum
# contrasts. Prints the rows of LmfDup.EffectNamedTwiceCountsOnce.
suppressPackageStartupMessages(library(car))
d <- data.frame(a = factor(c(1, 1, 2, 2, 3, 3, 1, 2)), b = factor(c(1, 2, 1, 2, 1, 2, 1, 2)),
                y = c(1.2, 2.3, 3.1, 4.4, 5.0, 6.7, 1.9, 3.8))
options(contrasts = c("contr.sum", "contr.poly"))
m <- lm(y ~ a + b + a:b, d)
t1 <- anova(m); t3 <- Anova(m, type = 3)
row <- function(s, df, ss, f, p) cat(sprintf("{\"%s\", %d, %.15g, %.15g, %.15g},\n", s, df, ss, f, p))
for (i in 1:3) row(c("a", "b", "b*a")[i], t1$Df[i], t1$"Sum Sq"[i], t1$"F value"[i], t1$"Pr(>F)"[i])
for (i in 2:4) row(c("a", "b", "b*a")[i - 1], t3$Df[i], t3$"Sum Sq"[i], t3$"F value"[i], t3$"Pr(>F)"[i])
