# Reference values of REMLA's LSMEANS options OM (OBSMARGINS, with the input
# data set or another), BYLEVEL and AT (tests/remla/rmllsmopt_e2e_test.cc):
# the unbalanced oats data of remla_coef.R (three sub-plots removed, a
# made-up covariate x), random block and block x variety, REML, Satterthwaite
# degrees of freedom (lmerTest).
#
#  - OM on y ~ variety + nitro + x: emmeans with weights = "proportional"
#    (the other factors averaged with their observed marginal frequencies,
#    x at its mean); OM=mg: the frequencies of the data set mg instead.
#  - AT x = value: emmeans with at = list(x = value) (with OM as well).
#  - BYLEVEL on y ~ variety * nitro + x: the mean of the design rows of the
#    level's observations (x included), the same as emmeans over a grid of
#    every observed x with weights = "cells"; with OM=mg the design rows of
#    mg (variety 3 is not in mg: no mean).
#
# Each LS-mean (and difference) is a row of lmer's full-rank coefficients,
# evaluated by lmerTest::contest1D: estimate, standard error, Satterthwaite
# df, t and Pr > |t|.
#
# Writes tests/remla/data/remla_lsmopt_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_lsmopt.R
suppressPackageStartupMessages({ library(nlme); library(lmerTest); library(emmeans) })
emm_options(lmer.df = "satterthwaite")

o <- as.data.frame(Oats)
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

# The margins data set mg: variety 1 and 2 only, nitro unevenly.
mg <- data.frame(block = 1, variety = c(1, 1, 2, 1, 2, 1, 2, 2), nitro = c(1, 2, 2, 3, 3, 4, 4, 4),
                 x = c(0.5, 1.5, -2, 3, 0.25, -1, 2.5, 4))
mg$V <- factor(mg$variety, levels = 1:3); mg$N <- factor(mg$nitro, levels = 1:4)

fit1 <- lmer(y ~ V + N + x + (1 | B) + (1 | B:V), data = o, REML = TRUE)
fit2 <- lmer(y ~ V * N + x + (1 | B) + (1 | B:V), data = o, REML = TRUE)

# contest1D of each row of L: estimate, se, df, t, p.
rows_of <- function(fit, L) {
  t(apply(L, 1, function(l) {
    r <- contest1D(fit, l, ddf = "Satterthwaite")
    c(r$Estimate, r$`Std. Error`, r$df, r$`t value`, r$`Pr(>|t|)`)
  }))
}
# The rows of an emmeans object, checked against emmeans' own estimates.
em_rows <- function(fit, em) {
  L <- em@linfct
  r <- rows_of(fit, L)
  s <- as.data.frame(summary(em))
  stopifnot(max(abs(r[, 1] - s$emmean)) < 1e-8, max(abs(r[, 2] - s$SE)) < 1e-8, max(abs(r[, 3] - s$df)) < 1e-6)
  r
}

# OM with the input data set; variety and nitro.
omV <- em_rows(fit1, emmeans(fit1, ~ V, weights = "proportional"))
omN <- em_rows(fit1, emmeans(fit1, ~ N, weights = "proportional"))
# OM=mg: nitro frequencies of mg for the variety means. Variety 3 is not in
# mg: its own column has no observed margin, so REMLA shows no mean for it;
# only varieties 1 and 2 are kept.
omgV <- em_rows(fit1, emmeans(fit1, ~ V, weights = as.numeric(table(mg$N))))[1:2, ]
# The same with the first five rows of mg (BY group 2 of the test, whose
# mg group holds only these).
omg5V <- em_rows(fit1, emmeans(fit1, ~ V, weights = as.numeric(table(mg$N[1:5]))))[1:2, ]
# AT x=2 (equal margins) and OM with AT x=-1.
atV <- em_rows(fit1, emmeans(fit1, ~ V, at = list(x = 2)))
omAtN <- em_rows(fit1, emmeans(fit1, ~ N, weights = "proportional", at = list(x = -1)))
# Differences of variety under OM (the same as under equal margins).
omDiffV <- rows_of(fit1, rbind(omV0 <- emmeans(fit1, ~ V, weights = "proportional")@linfct[c(1, 1, 2), ] -
                                 emmeans(fit1, ~ V, weights = "proportional")@linfct[c(2, 3, 3), ]))

# BYLEVEL: average design rows of the levels.
X2 <- model.matrix(fit2)
avg <- function(X, f) t(sapply(levels(f), function(l) colMeans(X[f == l, , drop = FALSE])))
Lbv <- avg(X2, o$V)
Lbn <- avg(X2, o$N)
# The same through emmeans: every observed x in the grid, cell weights.
emb <- emmeans(ref_grid(fit2, cov.reduce = FALSE), ~ V, weights = "cells")
stopifnot(max(abs(emb@linfct - Lbv)) < 1e-10)
byV <- rows_of(fit2, Lbv)
byN <- rows_of(fit2, Lbn)
byDiffV <- rows_of(fit2, Lbv[c(1, 1, 2), ] - Lbv[c(2, 3, 3), ])
# BYLEVEL with OM=mg: variety 1 and 2 from mg's rows.
Xmg <- model.matrix(~ V * N + x, data = mg)
stopifnot(identical(colnames(Xmg), colnames(X2)))
Lbmg <- avg(Xmg, mg$V)[1:2, ]
bymgV <- rows_of(fit2, Lbmg)
bymgDiff <- rows_of(fit2, Lbmg[1, , drop = FALSE] - Lbmg[2, , drop = FALSE])

# The BYLEVEL coefficient rows over the less-than-full-rank columns
# (intercept, variety 1-3, nitro 1-4, variety*nitro with variety slowest, x).
over_rows <- function(d) {
  t(mapply(function(v, nn, x) {
    r <- c(1, as.numeric(1:3 == v), as.numeric(1:4 == nn), rep(0, 12), x)
    r[8 + (v - 1) * 4 + nn] <- 1
    r
  }, d$variety, d$nitro, d$x))
}
Cbv <- avg(over_rows(o), o$V)

fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
table_of <- function(name, M, width) {
  c(sprintf("const double %s[][%d] = {", name, width),
    apply(M, 1, function(r) paste0("    {", paste(fmt(r), collapse = ", "), "},")),
    "};")
}
data_rows <- sprintf("    \"%d %d %d %.2f %g\\n\"", o$block, o$variety, o$nitro, o$x, o$y)
mg_rows <- sprintf("    \"%d %d %d %g\\n\"", mg$block, mg$variety, mg$nitro, mg$x)
lines <- c("// Generated by tests/reference/remla_lsmopt.R; do not edit.",
           "// Oats rows: block variety nitro x y.",
           "const char kOptRows[] =", data_rows, "    ;",
           "// The margins data set mg: block variety nitro x.",
           "const char kMgRows[] =", mg_rows, "    ;",
           sprintf("const double kMeanX = %s;", fmt(mean(o$x))),
           "// Per LS-mean or difference: estimate, standard error, df, t, Pr > |t|.",
           table_of("kOmVariety", omV, 5), table_of("kOmNitro", omN, 5),
           table_of("kOmMgVariety", omgV, 5), table_of("kOmMg5Variety", omg5V, 5), table_of("kAtVariety", atV, 5),
           table_of("kOmAtNitro", omAtN, 5), table_of("kOmDiffVariety", omDiffV, 5),
           table_of("kByVariety", byV, 5), table_of("kByNitro", byN, 5),
           table_of("kByDiffVariety", byDiffV, 5), table_of("kByMgVariety", bymgV, 5),
           table_of("kByMgDiff", bymgDiff, 5),
           "// BYLEVEL coefficient rows of variety (intercept, variety 1-3, nitro 1-4,",
           "// variety*nitro with variety slowest, x).",
           table_of("kByCoefVariety", Cbv, 21))
writeLines(lines, "tests/remla/data/remla_lsmopt_ref.inc")
