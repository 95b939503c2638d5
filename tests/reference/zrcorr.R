# Reference values for tests/frame/zrcorr_test.cc: the summary of a small
# raw data set as a TYPE=CORR data set would hold it (MEAN, STD, N and the
# correlation rows), and the covariance and crossproduct matrices the reader
# must rebuild from it. Run: Rscript tests/reference/zrcorr.R
x <- cbind(x1 = c(4.1, 5.3, 6.0, 3.2, 7.7, 5.5, 6.1, 4.8),
           x2 = c(10, 12, 15, 9, 18, 13, 14, 11),
           x3 = c(1.2, 0.8, 1.9, 1.1, 2.5, 1.4, 1.0, 1.6))
n <- nrow(x)
show <- function(label, v) cat(label, paste(sprintf("%.17g", v), collapse = ", "), "\n")
show("n", n)
show("mean", colMeans(x))
show("std", apply(x, 2, sd))
r <- cor(x)
for (i in 1:3) show(paste0("corr row ", i), r[i, ])
v <- cov(x)
show("cov packed", unlist(lapply(1:3, function(i) v[i, 1:i])))
cp <- crossprod(x)
show("crossprod packed", unlist(lapply(1:3, function(i) cp[i, 1:i])))
show("colSums", colSums(x))
show("ustd (sqrt(colSums(x^2)/n))", sqrt(colSums(x^2) / n))
