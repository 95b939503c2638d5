# The Moore-Penrose inverse of a bordered crossproducts matrix whose two
# columns are the same, by MASS::ginv, and what the sweep carries along:
# for [X'X, X'y; y'X, y'y] the border row A+ X'y and the corner
# y'y - y'X A+ X'y. Also the singular values of diag(3, -1, 2).
# Run: Rscript tests/reference/kurv_ginv.R
suppressMessages(library(MASS))
X <- cbind(1, c(1, 2, 3, 4, 5), c(1, 2, 3, 4, 5))
y <- c(2.1, 3.9, 6.2, 7.8, 10.1)
A <- crossprod(X)
g <- ginv(A)
b <- g %*% crossprod(X, y)
cat(sprintf("%.15g", g[lower.tri(g, diag = TRUE)][order(row(g)[lower.tri(g, diag = TRUE)])]), "\n")
cat(sprintf("%.15g", b), "\n")
cat(sprintf("%.15g", sum(y^2) - sum(crossprod(X, y) * b)), "\n")
print(svd(diag(c(3, -1, 2)))$d)
