# Reference values for tests/lmf/lmfanov_test.cc (balanced analysis of
# variance) and tests/lmf/lmfrand_test.cc (expected mean squares and tests).
# Run: Rscript tests/reference/lmfanov.R
options(digits = 17)

# 18 observations: A (2 levels) whole plots, R (3 reps within A), B (3
# levels) split plots. One observation per A, R, B.
A <- rep(1:2, each = 9)
R <- rep(rep(1:3, each = 3), 2)
B <- rep(1:3, 6)
y1 <- c(12.1, 14.3, 13.0, 11.4, 15.2, 12.8, 13.3, 14.9, 13.6,
        15.8, 17.1, 16.0, 14.2, 16.6, 15.1, 16.9, 18.0, 17.2)
y2 <- c(3.2, 4.1, 3.8, 2.9, 4.6, 3.1, 3.5, 4.4, 4.0,
        5.1, 5.9, 4.7, 4.4, 5.5, 4.9, 5.6, 6.3, 5.2)
f  <- rep(rep(c(1, 2, 3), each = 3), 2)  # by R: every A*B cell totals 6
f2 <- c(1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)  # unbalanced
d <- data.frame(A = factor(A), R = factor(R), B = factor(B), y1, y2, f, f2)
cat("y1 <-", deparse(y1), "\n")

show <- function(title, fit) {
  cat("#", title, "\n")
  a <- summary(fit)
  print(a)
  for (tab in a) {
    tab <- as.data.frame(tab)
    cat("SS:", sprintf("%.17g", tab[["Sum Sq"]]), "\n")
    cat("F:", sprintf("%.17g", tab[["F value"]]), "\n")
    cat("p:", sprintf("%.17g", tab[["Pr(>F)"]]), "\n")
  }
}
ex <- function(w) d[rep(seq_len(nrow(d)), w), ]

show("one-way y1 ~ B", aov(y1 ~ B, d))
show("one-way y2 ~ B", aov(y2 ~ B, d))
show("two-way y1 ~ A*B", aov(y1 ~ A * B, d))
show("two-way y2 ~ A*B", aov(y2 ~ A * B, d))
# Split plot as a fixed-effects model: A, R(A), B, A*B; error = residual.
show("split plot y1 ~ A + A:R + B + A:B", aov(y1 ~ A + A:R + B + A:B, d))
# ABSORB A with MODEL B: lm with the absorbed factor first.
show("absorb A: y1 ~ A + B", aov(y1 ~ A + B, d))
show("absorb A: y2 ~ A + B", aov(y2 ~ A + B, d))
# FREQ f: observations repeated.
show("freq y1 ~ A*B", aov(y1 ~ A * B, ex(f)))
# Unbalanced (FREQ f2): sequential least squares.
show("unbalanced y1 ~ A*B", aov(y1 ~ A * B, ex(f2)))
cat("total y1 corrected SS:", sprintf("%.17g", sum((y1 - mean(y1))^2)), "\n")
cat("uncorrected y1 SS:", sprintf("%.17g", sum(y1^2)), "\n")
# One-way with unequal group sizes (FREQ f2): exact without the balance.
show("one-way unequal y1 ~ B", aov(y1 ~ B, ex(f2)))

# ---- RANDOM: expected mean squares and tests (tests/lmf/lmfrand_test.cc).
# Balanced two-way (A 2 x B 3, 3 replicates): y1 of the data above.
# Textbook EMS with all effects random: A: s2 + 3 s2AB + 9 s2A; B: s2 +
# 3 s2AB + 6 s2B; A*B: s2 + 3 s2AB. A and B are tested against A*B, A*B
# against the error; with A fixed the same denominators.
tw <- summary(aov(y1 ~ A * B, d))[[1]]
ms <- tw[["Mean Sq"]]; df <- tw[["Df"]]
cat("two-way random F:", sprintf("%.17g", c(ms[1] / ms[3], ms[2] / ms[3], ms[3] / ms[4])), "\n")
cat("two-way random p:", sprintf("%.17g", c(pf(ms[1] / ms[3], df[1], df[3], lower.tail = FALSE),
                                            pf(ms[2] / ms[3], df[2], df[3], lower.tail = FALSE),
                                            pf(ms[3] / ms[4], df[3], df[4], lower.tail = FALSE))), "\n")
# Q of A with A fixed: n b / (a - 1) times the centering form on A's two
# columns: 4.5 * [1 -1; -1 1].

# Three-way, all random (P 2 x Q 3 x S 2, 2 replicates). The test of P uses
# MS(P*Q) + MS(P*S) - MS(P*Q*S) with Satterthwaite's df; likewise Q and S.
set.seed(12)
t3 <- expand.grid(rep = 1:2, S = 1:2, Q = 1:3, P = 1:2)
t3 <- t3[, c("P", "Q", "S", "rep")]
t3$y <- round(10 + 1.5 * t3$P + rnorm(3, sd = 2)[t3$Q] + rnorm(12, sd = 1)[(t3$P - 1) * 6 + (t3$Q - 1) * 2 + t3$S] +
              rnorm(nrow(t3)), 1)
cat("three-way y <-", deparse(t3$y), "\n")
a3 <- summary(aov(y ~ factor(P) * factor(Q) * factor(S), t3))[[1]]
print(a3)
m <- setNames(a3[["Mean Sq"]], c("P", "Q", "S", "PQ", "PS", "QS", "PQS", "E"))
f <- setNames(a3[["Df"]], names(m))
satt <- function(a, b, c) {
  msd <- m[a] + m[b] - m[c]
  dfd <- msd^2 / (m[a]^2 / f[a] + m[b]^2 / f[b] + m[c]^2 / f[c])
  c(msd, dfd)
}
for (x in list(c("P", "PQ", "PS", "PQS"), c("Q", "PQ", "QS", "PQS"), c("S", "PS", "QS", "PQS"))) {
  s <- satt(x[2], x[3], x[4])
  Fv <- m[x[1]] / s[1]
  cat("three-way", x[1], "MSd DFd F p:", sprintf("%.17g", c(s[1], s[2], Fv, pf(Fv, f[x[1]], s[2], lower.tail = FALSE))), "\n")
}
# y2: a strong three-way interaction makes synthesized denominators negative.
t3$y2 <- t3$y + ifelse((t3$P + t3$Q + t3$S) %% 2 == 0, 3, -3) * (t3$Q == 2)
a3b <- summary(aov(y2 ~ factor(P) * factor(Q) * factor(S), t3))[[1]]
m <- setNames(a3b[["Mean Sq"]], names(m))
for (x in list(c("P", "PQ", "PS", "PQS"), c("Q", "PQ", "QS", "PQS"), c("S", "PS", "QS", "PQS"))) {
  s <- satt(x[2], x[3], x[4])
  cat("three-way y2", x[1], "MSd DFd:", sprintf("%.17g", s), "\n")
}

# BY A with y2 missing at A = 1, R = 3, B = 1: MODEL y1 y2 = R B. The
# pattern of y2 in the first BY group is unbalanced (least squares).
# The y1 fits serve also BY A with ABSORB A R and MODEL y1 = B: in each
# group A has one value, and R(A) is the absorbed R.
d$y2m <- d$y2; d$y2m[7] <- NA
for (a in 1:2) for (y in c("y1", "y2m")) {
  s <- d[d$A == a, ]
  t <- anova(lm(as.formula(paste(y, "~ R + B")), s))
  cat("by A =", a, y, "SS:", sprintf("%.17g", t[["Sum Sq"]]), "F:", sprintf("%.17g", t[["F value"]][1:2]), "\n")
}

# CONTRAST B1 vs B2 in the mixed two-way (B and A*B random), tested with
# CONTEST against MS(A*B): SS = (mean B1 - mean B2)^2 / (2 / 6).
mb <- tapply(y1, B, mean)
ssc <- (mb[1] - mb[2])^2 / (2 / 6)
Fc <- ssc / ms[3]
cat("contrast B1 vs B2 SS F p:", sprintf("%.17g", c(ssc, Fc, pf(Fc, 1, df[3], lower.tail = FALSE))), "\n")
