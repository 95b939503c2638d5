# Reference values of the LSMEANS tests (tests/lmf/lmflsm_test.cc), from
# emmeans and multcomp/mvtnorm. Run: Rscript tests/reference/lmflsm.R
# Prints the numbers the test carries inline. The covariate is at its mean
# unless AT says otherwise, as emmeans does by default.
suppressMessages({ library(emmeans); library(mvtnorm) })
emm_options(msg.interaction = FALSE, msg.nesting = FALSE)
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))

# Unbalanced two-way layout with a covariate; the cell A=3, B=2 is empty.
A  <- factor(c(1,1,1,1,1,2,2,2,2,2,2,3,3,3,3,3))
B  <- factor(c(1,1,2,2,2,1,1,2,2,2,2,1,1,1,1,1))
x  <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5)
y1 <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9)
u <- data.frame(A, B, x, y1)

# Balanced 3 x 2 layout, three replicates, with a covariate.
set.seed(11)
bA <- factor(rep(1:3, each = 6)); bB <- factor(rep(rep(1:2, each = 3), 3))
bx <- round(runif(18, 1, 6), 1)
by <- round(10 + as.numeric(bA) + 0.8 * as.numeric(bB) + 0.5 * as.numeric(bA) * (bB == 2) + 1.1 * bx + rnorm(18, 0, 0.7), 1)
cat("== balanced data\n"); f("bx", bx); f("by", by)
b <- data.frame(A = bA, B = bB, x = bx, y = by)

pv <- function(s) as.data.frame(s)$p.value
# F of the equality of the estimable cell LS-means of each level of `by`,
# from emmeans' coefficient rows and R's covariance of the estimates.
slice_f <- function(m, emm, by) {
  L <- emm@linfct; g <- emm@grid; bh <- coef(m); bh[is.na(bh)] <- 0
  V <- vcov(m, complete = TRUE); V[is.na(V)] <- 0
  est <- estimability::is.estble(L, emm@nbasis)
  out <- NULL
  for (lev in levels(g[[by]])) {
    rows <- which(g[[by]] == lev & est)
    if (length(rows) < 2) { out <- rbind(out, c(0, 0, NA)); next }
    D <- L[rows[-1], , drop = FALSE] - matrix(L[rows[1], ], length(rows) - 1, ncol(L), byrow = TRUE)
    M <- D %*% V %*% t(D) / sigma(m)^2
    r <- qr(M)$rank
    ss <- drop(t(D %*% bh) %*% MASS::ginv(M) %*% (D %*% bh))
    Fv <- ss / r / sigma(m)^2
    out <- rbind(out, c(r, ss, Fv, pf(Fv, r, df.residual(m), lower.tail = FALSE)))
  }
  out
}

cat("== unbalanced main effects y1 = A B x: LS-means of A and B\n")
m1 <- lm(y1 ~ A + B + x, u)
ea <- emmeans(m1, "A"); s <- as.data.frame(summary(ea))
f("A lsmean", s$emmean); f("A se", s$SE)
ci <- as.data.frame(confint(ea)); f("A lower", ci$lower.CL); f("A upper", ci$upper.CL)
f("B lsmean", as.data.frame(summary(emmeans(m1, "B")))$emmean)
f("A t ratio of LS-mean = 0", s$emmean / s$SE)
pr <- pairs(ea, reverse = TRUE)   # (2-1, 3-1, 3-2); the test reads (1-2, 1-3, 2-3)
f("A pair t (1-2, 1-3, 2-3)", -as.data.frame(summary(pairs(ea, adjust = "none")))$t.ratio)
for (a in c("none", "tukey", "bonferroni", "sidak", "scheffe", "mvt")) f(paste("A pairs p", a), pv(summary(pairs(ea, adjust = a))))
# Studentized maximum modulus: max |t| of the three comparisons against
# independent t variables with the error df.
tt <- abs(as.data.frame(summary(pairs(ea, adjust = "none")))$t.ratio)
df <- df.residual(m1)
smm <- function(t, m, df) 1 - integrate(function(s) (2 * pnorm(t * s) - 1)^m * 2 * s * df * dchisq(s^2 * df, df), 0, Inf, rel.tol = 1e-12)$value
f("A pairs p smm", sapply(tt, smm, m = 3, df = df))
f("A pairs tukey limits (1-2, 1-3, 2-3): lower", -as.data.frame(confint(pairs(ea, adjust = "tukey")))$upper.CL)
f("A pairs tukey limits: upper", -as.data.frame(confint(pairs(ea, adjust = "tukey")))$lower.CL)
f("A pairs difference", -as.data.frame(summary(pairs(ea)))$estimate)
# E=A ETYPE=1: the Type I mean square of A replaces the error mean square.
ms_a <- anova(m1)["A", "Mean Sq"]
f("A se with the Type I mean square of A as error", s$SE * sqrt(ms_a / sigma(m1)^2))
cat("== with a control (level 1)\n")
d2 <- contrast(ea, "trt.vs.ctrl", ref = 1)     # (2-1, 3-1)
f("A dunnett p", pv(summary(d2, adjust = "mvt")))
f("A control t p none", pv(summary(d2, adjust = "none")))
f("A controlu p (mean > control)", pv(summary(d2, adjust = "mvt", side = ">")))
f("A controll p (mean < control)", pv(summary(d2, adjust = "mvt", side = "<")))
cu <- as.data.frame(confint(d2, adjust = "mvt", side = ">")); f("A controlu lower", cu$lower.CL)
cl <- as.data.frame(confint(d2, adjust = "mvt", side = "<")); f("A controll upper", cl$upper.CL)
cd <- as.data.frame(confint(d2, adjust = "mvt")); f("A dunnett lower", cd$lower.CL); f("A dunnett upper", cd$upper.CL)

cat("== AT x = 3 and observed margins\n")
f("A lsmean at x=3", as.data.frame(summary(emmeans(m1, "A", at = list(x = 3))))$emmean)
om <- as.data.frame(summary(emmeans(m1, "A", weights = "proportional")))
f("A lsmean OM", om$emmean); f("A se OM", om$SE)
# The same by hand: B columns weighted by the share of each level of B.
Xf <- model.matrix(~ A + B + x, u); bh <- coef(m1)
L <- rbind(c(1, 0, 0, mean(B == 2), mean(x)), c(1, 1, 0, mean(B == 2), mean(x)), c(1, 0, 1, mean(B == 2), mean(x)))
f("A lsmean OM by hand", L %*% bh)

# BYLEVEL: each level's average design row, so its LS-mean is the mean of
# the fitted values of its observations.
f("A lsmean BYLEVEL", tapply(fitted(m1), A, mean))
# ANOM: each LS-mean against the average of the three, Bonferroni over three.
an <- contrast(ea, "eff")
f("A anom difference", as.data.frame(summary(an))$estimate)
f("A anom p bonferroni", pv(summary(an, adjust = "bonferroni")))
cat("== unbalanced with A*B: estimable LS-means\n")
m2 <- lm(y1 ~ A * B + x, u)
e2 <- suppressWarnings(as.data.frame(summary(emmeans(m2, "A"))))
f("A lsmean (NA = non-estimable)", ifelse(is.na(e2$emmean), -999, e2$emmean))
eb2 <- suppressWarnings(as.data.frame(summary(emmeans(m2, "B"))))
f("B lsmean (NA = non-estimable)", ifelse(is.na(eb2$emmean), -999, eb2$emmean))
eab <- as.data.frame(summary(emmeans(m2, ~ A * B)))
f("A*B lsmean (A fastest in emmeans; NA non-estimable)", ifelse(is.na(eab$emmean), -999, eab$emmean))
f("A*B se", ifelse(is.na(eab$SE), -999, eab$SE))
vab <- vcov(emmeans(m2, ~ A * B))[c(1, 4, 2, 5, 3), c(1, 4, 2, 5, 3)]
f("A*B covariance of the LS-means in design order (11 12 21 22 31), row 1", vab[1, ])
jt <- suppressWarnings(as.data.frame(joint_tests(emmeans(m2, ~ A * B), by = "B")))
f("slice of A by B (joint_tests, rounded): F", jt$F.ratio); f("slice of A by B: df1", jt$df1)
sf <- slice_f(m2, emmeans(m2, ~ A * B), "B")
f("slice of A by B: df, SS, F, p per level of B", t(sf))

cat("== balanced y = A B A*B x\n")
m3 <- lm(y ~ A * B + x, b)
e3 <- emmeans(m3, "A"); s3 <- as.data.frame(summary(e3))
f("bal A lsmean", s3$emmean); f("bal A se", s3$SE)
f("bal A pairs tukey p", pv(summary(pairs(e3, adjust = "tukey"))))
jb <- as.data.frame(joint_tests(emmeans(m3, ~ A * B), by = "B"))
f("bal slice A by B (joint_tests, rounded): F", jb$F.ratio)
f("bal slice A by B: df, SS, F, p", t(slice_f(m3, emmeans(m3, ~ A * B), "B")))
f("bal slice B by A: df, SS, F, p", t(slice_f(m3, emmeans(m3, ~ A * B), "A")))
cat("== balanced error df and MSE\n"); f("df mse", c(df.residual(m3), sigma(m3)^2))
