# Iterations lavaan needs from its default start values for the models of
# the SEMRA tests (tests/semra/semra_start_e2e_test.cc and
# semra_estimation_e2e_test.cc), by method, for comparison with SEMRA's
# iterations from its own start values (default convergence criteria of
# both; lavaan's optimizer is nlminb, SEMRA's default LEVMAR). Prints a
# table; nothing is written.
# Run from the repository root: Rscript tests/reference/semra_start_iterations.R
suppressMessages(library(lavaan))
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
models <- list(
  cfa = list(data = hs, std = TRUE, m = "f1 =~ x1 + x2 + x3\n f2 =~ x4 + x5 + x6\n f3 =~ x7 + x8 + x9"),
  panel = list(data = pd, std = FALSE, m = paste0(
    "f1 =~ x1 + x2 + x3\n f2 =~ y1 + y2 + y3 + y4\n f3 =~ y5 + y6 + y7 + y8\n",
    "f2 ~ f1\n f3 ~ f1 + f2\n y1 ~~ y5\n y2 ~~ y4\n y2 ~~ y6\n y3 ~~ y7\n y4 ~~ y8\n y6 ~~ y8")),
  path = list(data = pd, std = FALSE, m = "y1 ~ x1 + x2\n y2 ~ y1 + x3"),
  eq = list(data = hs, std = TRUE, m = "f1 =~ x1 + x2 + x3\n f2 =~ l4*x4 + l4*x5 + x6"),
  pf2 = list(data = hs, std = FALSE, m = "f1 =~ x1 + x2\n f2 =~ x4\n x4 ~~ 0.4*x4\n f1 ~~ f2")
)
for (name in names(models)) {
  row <- c()
  for (est in c("ML", "GLS", "ULS", "WLS", "DWLS")) {
    m <- models[[name]]
    fit <- if (est == "ML")
      sem(m$m, data = m$data, std.lv = m$std, estimator = est, likelihood = "wishart", se = "none")
    else
      sem(m$m, data = m$data, std.lv = m$std, estimator = est, se = "none")
    row[est] <- if (lavInspect(fit, "converged")) lavInspect(fit, "iterations") else NA
  }
  cat(sprintf("%-6s %s\n", name, paste(names(row), row, collapse = "  ")))
}
# The exploratory two-factor model of x1-x6 (lavaan's efa, unrotated).
row <- c()
for (est in c("ML", "GLS", "ULS", "WLS", "DWLS")) {
  fit <- efa(data = hs[, paste0("x", 1:6)], nfactors = 2, rotation = "none", estimator = est, output = "lavaan")
  row[est] <- if (lavInspect(fit, "converged")) lavInspect(fit, "iterations") else NA
}
cat(sprintf("%-6s %s\n", "efa", paste(names(row), row, collapse = "  ")))

# ---- the same fits from SEMRA's own start values ----------------------------
# lavaan's nlminb counts quasi-Newton iterations; SEMRA's LEVMAR counts its
# Levenberg-Marquardt steps (one Jacobian of the moments each, the Gauss-
# Newton matrix of the fit function in place of a Hessian). Printed for each
# model: the fit function F (SEMRA's scale, twice lavaan's fx) at the start
# and at the solution, the largest distance of the start from the solution,
# and lavaan's iterations and evaluations [objective, gradient] from the
# start, beside those from lavaan's default start values.
# SEMRA's start values are those semra_start.R wrote (tests/data/semra/
# ref_start.txt), by name:
#   path (start_path_x): y1 is a dependent variable, so the instruments are
#     x1-x3 alone and the equation of y2 is estimated by two-stage least
#     squares (y1 instrumented by x1-x3); the equation of y1, whose
#     predictors are all instruments, by ordinary least squares. The
#     residual variances follow from the coefficients.
#   efa (start_efa_x): principal factors of S - diag(u), u_i = (1 - m/2p) /
#     (S^-1)_ii, in echelon form, u floored at 0.1.
starts <- function(key, names) {
  line <- grep(paste0("^", key, " "), readLines("tests/data/semra/ref_start.txt"), value = TRUE)
  v <- as.numeric(strsplit(line, " ")[[1]][-1])
  setNames(v, sort(names, method = "radix"))[names]
}
# A fit with nlminb's own counts of evaluations, which lavaan's verbose
# output shows.
counted <- function(expr) {
  out <- capture.output(fit <- eval.parent(substitute(expr)), type = "output")
  line <- grep("number of function evaluations", out, value = TRUE)
  attr(fit, "evals") <- sub(" *$", "", sub(".*: *", "", line))
  fit
}
evals <- function(fit) attr(fit, "evals")
report <- function(name, fit0, fit, Fstart, dist) {
  est <- 2 * fit@optim$fx
  cat(sprintf("%-5s F start %.10g  F min %.10g  max |start - est| %.4g\n", name, Fstart, est, dist))
  cat(sprintf("      lavaan from its starts: %d iterations [%s];  from SEMRA's starts: %d iterations [%s]\n",
              lavInspect(fit0, "iterations"), evals(fit0), lavInspect(fit, "iterations"), evals(fit)))
}
Fml <- function(S, Sig) log(det(Sig)) + sum(diag(S %*% solve(Sig))) - log(det(S)) - nrow(S)
st <- function(v) sprintf("start(%.17g)", v)

S <- cov(as.matrix(pd[, c("x1", "x2", "x3", "y1", "y2")]))
b0 <- starts("start_path_x", c("b1", "b2", "b3", "b4", "vd1", "vd2"))
path_sigma <- function(b) {
  B <- matrix(0, 5, 5); B[4, 1:2] <- b[1:2]; B[5, 4] <- b[3]; B[5, 3] <- b[4]
  P <- matrix(0, 5, 5); P[1:3, 1:3] <- S[1:3, 1:3]; P[4, 4] <- b[5]; P[5, 5] <- b[6]
  IB <- solve(diag(5) - B); IB %*% P %*% t(IB)
}
m0 <- "y1 ~ x1 + x2\n y2 ~ y1 + x3"
fit0 <- counted(sem(m0, data = pd, likelihood = "wishart", se = "none", verbose = TRUE))
fit <- counted(sem(sprintf("y1 ~ %s*x1 + %s*x2\n y2 ~ %s*y1 + %s*x3\n y1 ~~ %s*y1\n y2 ~~ %s*y2",
                   st(b0[1]), st(b0[2]), st(b0[3]), st(b0[4]), st(b0[5]), st(b0[6])),
           data = pd, likelihood = "wishart", se = "none", verbose = TRUE))
report("path", fit0, fit, Fml(S, path_sigma(b0)), max(abs(b0 - coef(fit))))

x <- hs[, paste0("x", 1:6)]
S <- cov(as.matrix(x))
v <- starts("start_efa_x", c(paste0("_F", 1:11), paste0("_U", 1:6)))
L <- cbind(v[1:6], c(0, v[7:11])); u <- v[12:17]
fit0 <- counted(efa(data = x, nfactors = 2, rotation = "none", likelihood = "wishart", output = "lavaan",
                   verbose = TRUE))
fit <- counted(sem(paste0("f1 =~ ", paste0(st(L[, 1]), "*x", 1:6, collapse = " + "),
                  "\n f2 =~ 0*x1 + ", paste0(st(L[2:6, 2]), "*x", 2:6, collapse = " + "), "\n f1 ~~ 0*f2\n",
                  paste0("x", 1:6, " ~~ ", st(u), "*x", 1:6, collapse = "\n")),
           data = x, std.lv = TRUE, likelihood = "wishart", se = "none", verbose = TRUE))
est <- lavInspect(fit, "est")
report("efa", fit0, fit, Fml(S, L %*% t(L) + diag(u)),
       max(abs(c(L - est$lambda, u - diag(est$theta)))))
