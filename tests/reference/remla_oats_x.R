# The unbalanced oats data with a covariate that the LS-means references
# share (sourced by remla_coef.R, remla_lsmopt.R and remla_lsmcov.R): nlme's
# Oats split plot with three sub-plots removed, integer codes for block,
# variety and nitrogen level, a covariate x, and the margins data set mg
# (varieties 1 and 2 only, nitrogen levels unevenly).
o <- as.data.frame(nlme::Oats)
o$block <- as.integer(factor(as.character(o$Block), levels = c("I", "II", "III", "IV", "V", "VI")))
o$variety <- as.integer(o$Variety)
o$nitro <- as.integer(round(o$nitro * 5)) + 1
o$y <- o$yield
o <- o[order(o$block, o$variety, o$nitro), ]
o <- o[-c(5, 30, 61), ]
rownames(o) <- NULL
n <- nrow(o)
o$x <- round(10 * sin(1:n) + (1:n) %% 5, 2)
o$B <- factor(o$block); o$V <- factor(o$variety); o$N <- factor(o$nitro)
mg <- data.frame(block = 1, variety = c(1, 1, 2, 1, 2, 1, 2, 2), nitro = c(1, 2, 2, 3, 3, 4, 4, 4),
                 x = c(0.5, 1.5, -2, 3, 0.25, -1, 2.5, 4))
mg$V <- factor(mg$variety, levels = 1:3); mg$N <- factor(mg$nitro, levels = 1:4)
