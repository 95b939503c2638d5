# The -2 (restricted) log likelihood written out for the REMLA references
# (sourced by remla_fit.R and remla_starts.R).
# -2 log likelihood (REML or ML) of y = X b + e with Var(e_i) = V_i(theta)
# per subject; the constant (n - p) log(2 pi) (REML) or n log(2 pi) (ML) included.
m2ll <- function(theta, y, X, subj, vfun, reml) {
  p <- ncol(X); n <- length(y)
  xvx <- matrix(0, p, p); xvy <- rep(0, p); yvy <- 0; ld <- 0
  for (g in unique(subj)) {
    i <- which(subj == g)
    V <- vfun(theta, i)
    R <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(R) || any(!is.finite(V))) return(1e10)
    ld <- ld + 2 * sum(log(diag(R)))
    Xi <- backsolve(R, X[i, , drop = FALSE], transpose = TRUE)
    yi <- backsolve(R, y[i], transpose = TRUE)
    xvx <- xvx + crossprod(Xi); xvy <- xvy + crossprod(Xi, yi); yvy <- yvy + sum(yi^2)
  }
  b <- solve(xvx, xvy)
  q <- yvy - sum(xvy * b)
  if (reml) ld + q + as.numeric(determinant(xvx)$modulus) + (n - p) * log(2 * pi)
  else ld + q + n * log(2 * pi)
}

# The growth data (nlme's Orthodont) as the REMLA tests read them: children
# numbered 1.. in their order (s), rows by child and age, the measurement's
# number 1..4 (t).
orthodont_rows <- function() {
  o <- as.data.frame(nlme::Orthodont)
  o$s <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
  o <- o[order(o$s, o$age), ]
  o$t <- (o$age - 8) / 2 + 1
  o
}
