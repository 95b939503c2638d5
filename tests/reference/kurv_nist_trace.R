# The iteration of KURV's GAUSS and MARQUARDT methods written out in R, to
# trace a NIST StRD fit step by step (iteration, objective, ridge or step
# size, subiterations, relative offset R, rank, parameters) against the
# iteration history of qor. It follows the optimizer as this system builds
# it: the bordered crossproducts [J'J, -J'r; -r'J, r'r] from the model's
# analytic derivatives; the step from a sweep of its first n pivots, scaled
# by the sum of the absolute diagonal, each pivot taken largest first
# relative to its diagonal and left out when that ratio is not above
# SINGULAR; R = sqrt(delta'g / SSE); MARQUARDT's ridge lambda times the
# diagonal, lambda = max(lambda/10, 1e-7) at the start of a step, 1/8 of it
# when it exceeds 1e-6 (else the plain step), 8 times per rejected trial,
# MAXSUBIT trials; GAUSS's step halving from the step the previous search
# proposes, alpha / (alpha + (1 - alpha) f / (5 f0)).
# Run from the repository root:
#   Rscript tests/reference/kurv_nist_trace.R NAME START METHOD [MAXITER] [CONVERGE] [ROWS]
# e.g. Rscript tests/reference/kurv_nist_trace.R Eckerle4 1 marquardt 2000 1e-8
# ROWS limits the rows printed (the end line is always printed). The
# fixture of the trace test:
#   bash tests/reference/kurv_nist_trace.sh > tests/data/kurv/nist_trace.txt
args <- commandArgs(TRUE)
name <- args[1]
start_no <- as.integer(args[2])
method <- tolower(args[3])
maxiter <- if (length(args) >= 4) as.integer(args[4]) else 2000L
conv_tol <- if (length(args) >= 5) as.numeric(args[5]) else 1e-8
singular <- 1e-12
maxsubit <- 30L

models <- read.table("tests/data/cmp/nist_models.txt", sep = "|", comment.char = "#",
                     stringsAsFactors = FALSE, col.names = c("name", "np", "expr"))
m <- which(models$name == name)
np <- models$np[m]
source("tests/reference/kurv_nist_read.R")
nist <- nist_read(name, np, models$expr[m])
theta <- sapply(nist$fields, function(f) as.numeric(f[start_no]))
data <- nist$data
pnames <- nist$pnames
model <- nist$model
n <- np
big_step <- 1.3407807929942597e152

# One pass: the objective and the bordered crossproducts over the usable
# observations (model value, derivatives and residual finite and in range).
pass <- function(th) {
  v <- do.call(model, c(as.list(th), as.list(data[-1])))
  f <- as.vector(v)
  J <- attr(v, "gradient")
  r <- data$y - f
  ok <- is.finite(f) & apply(is.finite(J), 1, all) & abs(r) < big_step &
        apply(abs(J), 1, max) < big_step
  J <- J[ok, , drop = FALSE]; r <- r[ok]
  D <- cbind(J, r)
  X <- crossprod(D)
  g <- -X[n + 1, 1:n]
  X[n + 1, 1:n] <- X[1:n, n + 1] <- g
  list(sse = sum(r * r), nobs = sum(ok), xpx = X, g = g)
}

# The scaled sweep of the first n pivots of the bordered matrix; pivots
# whose request is not "1" are left out. Returns the swept matrix and the
# pivot status ("1" swept).
zswpn <- function(A, request) {
  M <- nrow(A)
  s <- sum(abs(diag(A)))
  if (s != 0) A <- A / s
  d0 <- diag(A)
  d0[abs(d0) < 1.4916681462400413e-154] <- 0
  d0[request != "1"] <- 0
  status <- rep("0", n)
  repeat {
    chosen <- 0; best <- 0
    for (i in seq_len(n)) {
      if (status[i] == "1" || d0[i] == 0) next
      ratio <- A[i, i] / abs(d0[i])
      if (!(ratio > singular)) next
      if (chosen == 0 || ratio > best + 1.053671212772351e-08) { chosen <- i; best <- ratio }
    }
    if (chosen == 0) break
    k <- chosen; dk <- A[k, k]
    col <- A[, k]
    A <- A - outer(col, col) / dk
    A[, k] <- col / dk; A[k, ] <- col / dk
    A[k, k] <- -1 / dk
    status[k] <- "1"
  }
  if (s != 0) {
    A[1:n, 1:n] <- A[1:n, 1:n] / s
    A[n + 1, n + 1] <- A[n + 1, n + 1] * s
  }
  list(A = A, status = status)
}

st <- new.env()
# The step at the accepted point (or a ridged one): delta, and outside a
# ridge the relative offset R and the step-size check.
solve_step <- function(X, request, in_ridge) {
  sw <- zswpn(X, request)
  st$piv_result <- sw$status
  st$rank <- sum(sw$status == "1")
  if (st$rank == 0) return(FALSE)
  st$delta <- ifelse(sw$status == "1", sw$A[n + 1, 1:n], 0)
  if (!in_ridge) {
    s <- sum(st$delta * st$g)
    if (st$resid > 1.491668147e-154) {
      r2 <- s / st$resid
      st$R <- if (r2 > 0) sqrt(r2) else r2
      if (st$R < 0 || st$R > 1) st$R <- 1
    }
    ppc <- abs(st$delta) / (abs(st$theta) + 1e-6)
    if (st$R < 1e-12) st$R <- 0
    if (abs(st$delta[which.max(ppc)]) > big_step) return(FALSE)
  }
  TRUE
}

accept_point <- function(p) {
  st$obj <- p$sse; st$nobs <- p$nobs; st$xpx <- p$xpx; st$g <- p$g
}

next_step <- function() {
  st$resid <- st$obj
  st$saved <- st$xpx
  st$prev <- st$theta
  solve_step(st$xpx, rep("1", n), FALSE)
}

# A trial point; NULL when its evaluation fails: no usable observation, or
# fewer than at the accepted point (the objective callback refuses it).
trial <- function(th) {
  p <- pass(th)
  if (!is.finite(p$sse) || p$nobs == 0 || p$nobs < st$nobs) return(NULL)
  p
}

# MARQUARDT: TRUE with the new point accepted.
marquardt <- function() {
  st$lambda <- max(0.1 * st$lambda, 1e-7)
  request <- st$piv_result
  ridge <- function() {
    repeat {
      if (st$subit > maxsubit || st$lambda > 1e25) return(FALSE)
      X <- st$saved
      for (i in 1:n) X[i, i] <- X[i, i] + st$lambda * X[i, i]
      ok <- solve_step(X, request, TRUE)
      st$lambda <- st$lambda * 8
      if (!ok) next
      th <- st$prev - st$delta
      st$theta <- th
      return(any(th != st$prev))
    }
  }
  if (st$lambda > 1e-6) {
    st$lambda <- 0.125 * st$lambda
    if (st$lambda > 1e8) st$lambda <- 10
    ridge()
  } else {
    st$theta <- st$prev - st$delta
  }
  repeat {
    p <- trial(st$theta)
    if (!is.null(p) && (abs(p$sse) < singular || p$nobs > st$nobs ||
                        (p$nobs == st$nobs && p$sse < st$obj))) {
      accept_point(p)
      return(TRUE)
    }
    st$subit <- st$subit + 1
    if (!ridge()) return(FALSE)
  }
}

# GAUSS: step halving from the proposed step.
gauss <- function() {
  f0 <- st$obj
  a <- sqrt(sum(st$prev^2)); b <- sqrt(sum(st$delta^2))
  f_of <- function(alpha) {
    st$theta <- st$prev - alpha * st$delta
    p <- trial(st$theta)
    st$last <- p
    if (is.null(p) || p$nobs < st$nobs) return(1.7976931348623157e308)
    if (p$nobs > st$nobs || abs(p$sse) < singular) return(-1.7976931348623157e308)
    p$sse
  }
  alpha <- st$alpha
  fa <- f_of(alpha)
  count <- 0
  while (fa >= f0 && count < maxsubit) {
    alpha <- alpha / 2
    st$alpha <- alpha
    fa <- f_of(alpha)
    count <- count + 1
    st$alpha_last <- alpha
    if (b * alpha < 1.110223024625157e-16 * a) return(FALSE)
  }
  st$subit <- count
  if (!(count < maxsubit || fa < f0)) return(FALSE)
  st$alpha_last <- alpha
  if (f0 != 0 && fa != 0 && abs(fa) < 1.3407807929943e154 && f0 < 1.3407807929943e154)
    st$alpha <- abs(alpha / (alpha + (1 - alpha) * fa / (5 * f0)))
  accept_point(st$last)
  TRUE
}

st$theta <- theta
accept_point(pass(theta))
st$lambda <- 1e-7
st$alpha <- st$alpha_last <- 1
st$R <- NA
st$subit <- 0
fit <- sprintf("%s/%d", name, start_no)
# ROW: the accepted point after ITER iterations (0 the start) with the
# ridge (MARQUARDT) or step size (GAUSS) and subiterations that reached it;
# END: why the iterations ended, after how many, the objective and the rank
# of the last sweep.
row <- function(iter, step, subit) {
  if (iter > rows) return(invisible())
  cat(sprintf("%s %s ROW %d %.17g %.6g %d %s\n", fit, method, iter, st$obj, step, subit,
              paste(sprintf("%.17g", st$theta), collapse = " ")))
}
end <- function(why, iter) {
  cat(sprintf("%s %s END %s %d %.17g %d\n", fit, method, why, iter, st$obj, st$rank))
  quit(status = 0)
}
rows <- if (length(args) >= 6) as.integer(args[6]) else .Machine$integer.max
row(0, if (method == "marquardt") st$lambda else st$alpha, 0)
if (!next_step()) end("nostep", 0)
iter <- 0
repeat {
  iter <- iter + 1
  if ((!is.na(st$R) && st$R < conv_tol) || st$resid < singular)
    end(if (st$rank < n) "singular" else "converged", iter - 1)
  if (iter > maxiter) end("maxiter", iter - 1)
  st$subit <- 0
  ok <- if (method == "marquardt") marquardt() else gauss()
  if (!ok) end("stepfailed", iter - 1)
  row(iter, if (method == "marquardt") st$lambda else st$alpha_last, st$subit)
  if (!next_step()) end("nostep", iter)
}
