# R's optim (BFGS, CG, Nelder-Mead) and nlminb on the extended Rosenbrock
# function in 2, 10 and 100 variables from (-1.2, 1, -1.2, 1, ...), with the
# analytic gradient: evaluations, time per run, and the time of the same
# number of objective and gradient calls alone (so that the optimizer's own
# time per evaluation can be compared with bench/nlp/rosen_bench.cc).
# Writes bench/nlp/rosen_bench_r.json. Run from the repository root:
#   Rscript bench/nlp/rosen_bench.R
fr <- function(x) {
  i <- seq(1, length(x), 2)
  sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2)
}
gr <- function(x) {
  i <- seq(1, length(x), 2)
  g <- numeric(length(x))
  g[i] <- -400 * x[i] * (x[i + 1] - x[i]^2) - 2 * (1 - x[i])
  g[i + 1] <- 200 * (x[i + 1] - x[i]^2)
  g
}
# The Hessian, block diagonal in 2 x 2 blocks (nlminb takes the full matrix).
hs <- function(x) {
  i <- seq(1, length(x), 2)
  h <- matrix(0, length(x), length(x))
  h[cbind(i, i)] <- 1200 * x[i]^2 - 400 * x[i + 1] + 2
  h[cbind(i, i + 1)] <- -400 * x[i]
  h[cbind(i + 1, i)] <- -400 * x[i]
  h[cbind(i + 1, i + 1)] <- 200
  h
}
# Five blocks of calls of at least 0.1 s each; the least block mean (a
# block that was preempted on a shared machine only reads slower).
timed <- function(expr_fun) {
  best <- Inf
  for (b in 1:5) {
    reps <- 0; t0 <- proc.time()[["elapsed"]]
    repeat {
      r <- expr_fun(); reps <- reps + 1
      el <- proc.time()[["elapsed"]] - t0
      if (el >= 0.1) break
    }
    best <- min(best, el / reps)
  }
  list(r = r, secs = best)
}
out <- list()
for (n in c(2, 10, 100)) {
  x0 <- rep(c(-1.2, 1), n / 2)
  res <- list()
  for (m in c("BFGS", "CG", "Nelder-Mead")) {
    cnt <- if (m == "Nelder-Mead") list(maxit = 100000) else list(maxit = 100000)
    t <- timed(function() optim(x0, fr, if (m == "Nelder-Mead") NULL else gr, method = m, control = cnt))
    nf <- t$r$counts[[1]]; ng <- if (is.na(t$r$counts[[2]])) 0 else t$r$counts[[2]]
    cb <- timed(function() { for (k in seq_len(nf)) fr(x0); for (k in seq_len(ng)) gr(x0) })
    res[[paste0("optim_", m)]] <- list(nf = nf, ng = ng, secs = t$secs, cbsecs = cb$secs,
                                        f = t$r$value, code = t$r$convergence)
  }
  t <- timed(function() nlminb(x0, fr, gr, control = list(eval.max = 100000, iter.max = 100000)))
  nf <- t$r$evaluations[[1]]; ng <- t$r$evaluations[[2]]
  cb <- timed(function() { for (k in seq_len(nf)) fr(x0); for (k in seq_len(ng)) gr(x0) })
  res[["nlminb"]] <- list(nf = nf, ng = ng, secs = t$secs, cbsecs = cb$secs, f = t$r$objective,
                          code = t$r$convergence)
  # nlminb with the Hessian (its Newton trust-region form), the counterpart
  # of the techniques that take the Hessian; Hessian calls counted here.
  nh <- 0
  hcount <- function(x) { nh <<- nh + 1; hs(x) }
  t <- timed(function() {
    nh <<- 0
    nlminb(x0, fr, gr, hcount, control = list(eval.max = 100000, iter.max = 100000))
  })
  nf <- t$r$evaluations[[1]]; ng <- t$r$evaluations[[2]]
  cb <- timed(function() {
    for (k in seq_len(nf)) fr(x0); for (k in seq_len(ng)) gr(x0); for (k in seq_len(nh)) hs(x0)
  })
  res[["nlminb_hess"]] <- list(nf = nf, ng = ng, nh = nh, secs = t$secs, cbsecs = cb$secs,
                               f = t$r$objective, code = t$r$convergence)
  out[[as.character(n)]] <- res
}
# A small JSON writer (no package needed).
js <- function(v) {
  if (is.list(v)) {
    paste0("{", paste(sprintf("\"%s\": %s", names(v), sapply(v, js)), collapse = ", "), "}")
  } else {
    format(v, digits = 10)
  }
}
writeLines(js(out), "bench/nlp/rosen_bench_r.json")
