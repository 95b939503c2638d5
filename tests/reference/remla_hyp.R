# Reference sums of squares of the Type 2 and Type 3 hypotheses of fixed
# effects (tests/remla/rmllevs_test.cc): the hypothesis rows L of each effect
# give SS = (L b)' (L G L')^- (L b) with b = G X'y and G a generalised
# inverse of X'X, which must equal car::Anova's Type II (marginality) and,
# on a layout without empty cells, Type III (sum-to-zero contrasts) sums of
# squares. Data: the two-way layout with an empty cell (A = 3, B = 2) and a
# covariate of tests/reference/lmf_frame.R.
suppressPackageStartupMessages(library(car))
A  <- factor(c(1,1,1,1,1,2,2,2,2,2,2,3,3,3,3,3))
B  <- factor(c(1,1,2,2,2,1,1,2,2,2,2,1,1,1,1,1))
x  <- c(2.1,3.4,1.7,4.2,5.0,2.8,3.3,4.1,1.9,2.6,3.8,4.4,2.2,3.1,5.3,1.5)
y1 <- c(10.2,12.5,9.8,14.1,15.3,11.7,13.0,15.2,10.4,11.9,14.6,16.8,12.1,13.7,18.2,10.9)
show <- function(label, a) {
  cat("// ", label, "\n", sep = "")
  r <- seq_len(nrow(a) - 1)
  cat(sprintf("{%d, %.17g},  // %s\n", as.integer(a$Df[r]), a[["Sum Sq"]][r], rownames(a)[r]), sep = "")
}
m <- lm(terms(y1 ~ A + B + A:B + x, keep.order = TRUE))
show("Type II, A B A*B x, with the empty cell", Anova(m, type = 2))
k <- A != 3
options(contrasts = c("contr.sum", "contr.poly"))
m3 <- lm(terms(y1 ~ A + B + A:B + x, keep.order = TRUE), data = data.frame(A = droplevels(A[k]), B = B[k], x = x[k], y1 = y1[k]))
show("Type III, A B A*B x, without A = 3", Anova(m3, type = 3)[-1, ])
show("Type II, A B A*B x, without A = 3", Anova(m3, type = 2))
