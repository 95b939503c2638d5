# Reference covariance matrices of the REMLA structures from nlme's
# correlation and variance functions (tests/remla/rmlv_test.cc): five
# positions 1..5 of one subject, five points in the plane, a grouping of
# the positions for varIdent and a covariate for varPower. Each matrix is
# printed row by row as the elements of a C++ array.
suppressPackageStartupMessages(library(nlme))
d <- data.frame(t = 1:5, g = 1, x = c(0.3, 1.7, 2.2, 4.1, 5.0), y = c(1.0, 0.4, 2.9, 1.8, 3.3),
                grp = factor(c("a", "b", "c", "d", "e")), mu = c(0.8, 1.9, 2.6, 3.1, 4.4))
cm <- function(cs) corMatrix(Initialize(cs, d))
out <- function(name, m) {
  cat(sprintf("const double %s[] = {\n", name))
  for (i in seq_len(nrow(m))) cat("  ", paste(sprintf("%.17g", m[i, ]), collapse = ", "), ",\n", sep = "")
  cat("};\n")
}
s2 <- 2.5
out("kAr1", s2 * cm(corAR1(0.6, form = ~ t | g)))
out("kAr1Negative", s2 * cm(corAR1(-0.45, form = ~ t | g)))
arma <- cm(corARMA(c(0.5, 0.3), form = ~ t | g, p = 1, q = 1))
cat(sprintf("const double kArmaGamma = %.17g;\n", arma[2, 1]))
out("kArma", s2 * arma)
out("kCompSymm", s2 * cm(corCompSymm(0.4, form = ~ 1 | g)))
rho <- c(0.5, 0.3, 0.2, 0.1, 0.25, 0.15, -0.1, 0.05, 0.2, 0.35)
out("kSymm", cm(corSymm(rho, form = ~ t | g)))
out("kExp", s2 * cm(corExp(2.5, form = ~ x + y)))
out("kGaus", s2 * cm(corGaus(2.5, form = ~ x + y)))
out("kLin", s2 * cm(corLin(3.5, form = ~ x + y)))
out("kSpher", s2 * cm(corSpher(3.5, form = ~ x + y)))
out("kCar1", s2 * cm(corCAR1(0.7, form = ~ x | g)))
# varIdent: standard deviations relative to group a; the variances of the
# heterogeneous structures are s2 times their squares.
vi <- Initialize(varIdent(c(b = 1.5, c = 0.7, d = 1.2, e = 0.9), form = ~ 1 | grp), d)
sdv <- sqrt(s2) / varWeights(vi)
cat("const double kVarIdent[] = {", paste(sprintf("%.17g", sdv^2), collapse = ", "), "};\n")
out("kArh", diag(sdv) %*% cm(corAR1(0.6, form = ~ t | g)) %*% diag(sdv))
out("kCsh", diag(sdv) %*% cm(corCompSymm(0.4, form = ~ 1 | g)) %*% diag(sdv))
out("kUnr", diag(sdv) %*% cm(corSymm(rho, form = ~ t | g)) %*% diag(sdv))
# varPower: variance s2 |mu|^(2 delta).
vp <- Initialize(varPower(0.6, form = ~ mu), d)
cat("const double kVarPower[] = {", paste(sprintf("%.17g", (sqrt(s2) / varWeights(vp))^2), collapse = ", "), "};\n")
