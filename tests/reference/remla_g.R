# Reference root, inverse and log determinant of G (tests/remla/rmlvmat_test.cc):
# an unstructured 3 x 3 block for two subjects' copies and a VC block of two
# columns, G = diag(B, B, 0.7 I2); and an indefinite 2 x 2 block.
B <- matrix(c(2.0, 0.3, -0.2, 0.3, 1.5, 0.4, -0.2, 0.4, 1.1), 3)
G <- matrix(0, 8, 8)
G[1:3, 1:3] <- B
G[4:6, 4:6] <- B
G[7:8, 7:8] <- diag(0.7, 2)
packed <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, 1:i]))
out <- function(name, v) cat(sprintf("const double %s[] = {%s};\n", name, paste(sprintf("%.17g", v), collapse = ", ")))
out("kGRoot", packed(t(chol(G))))
out("kGInverse", packed(solve(G)))
cat(sprintf("const double kGLogDet = %.17g;\n", determinant(G)$modulus))
C <- matrix(c(1, 2, 2, 1), 2)
out("kIndefiniteInverse", packed(solve(C)))
cat(sprintf("const double kIndefiniteLogDet = %.17g;\n", determinant(C)$modulus))
