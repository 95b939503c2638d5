# R's optim (BFGS, CG, Nelder-Mead) and nlminb (with the gradient, and with
# the Hessian) on the extended Rosenbrock function in 2, 10 and 100
# variables from (-1.2, 1, -1.2, 1, ...), with the analytic derivatives:
# evaluations, time per run, and the time spent in the callbacks' bodies
# (so that the optimizer's own time per evaluation can be compared with
# bench/nlp/rosen_bench.cc).
#
# The callbacks' time inside a run: every run is made twice, once with the
# callbacks as written (time T1) and once with callbacks whose body is
# written out three times in a row and return the same value (T3; same
# path, same counts), so the bodies take (T3 - T1) / 2 of T1 ("cbsecs").
# The optimizer's own time is T1 less that: its work plus the calls it
# makes into R. The other
# measure, "cbsecs_loop", times the same number of calls made in an R loop;
# R's loop calls cost more than optim's own calls from C, so that measure
# over-subtracts and comes out negative at n = 2.
# Writes bench/nlp/rosen_bench_r.json. Run from the repository root:
#   Rscript bench/nlp/rosen_bench.R
source("bench/nlp/rosen_fns.R")
# The callback with its body written out k times in a row (no further
# calls: the same value, k times the body's work).
rep_k <- function(f, k) {
  g <- f
  body(g) <- as.call(c(as.name("{"), rep(list(body(f)), k)))
  g
}
# One block: calls of f for at least 0.1 s; the mean time per call.
block <- function(f) {
  reps <- 0; t0 <- proc.time()[["elapsed"]]
  repeat {
    r <- f(); reps <- reps + 1
    el <- proc.time()[["elapsed"]] - t0
    if (el >= 0.1) break
  }
  list(r = r, secs = el / reps)
}
# run(fr, gr, hs) makes one optimizer run with the given callbacks. Nine
# rounds of a block of each of the three timings, interleaved so that a
# change in the machine's load falls on all three alike; each timing is its
# least block mean (a preempted block only reads slower).
measure <- function(run, counts) {
  r1 <- run(fr, gr, hs)
  k <- counts(r1)
  # One more run to count the Hessian calls (nlminb reports none).
  nh_calls <<- 0
  run(fr, gr, function(x) { nh_calls <<- nh_calls + 1; hs(x) })
  k$nh <- nh_calls
  x0 <- x0_now
  f3 <- rep_k(fr, 3); g3 <- rep_k(gr, 3); h3 <- rep_k(hs, 3)
  t1 <- t3 <- loop <- Inf
  for (b in 1:9) {
    t1 <- min(t1, block(function() run(fr, gr, hs))$secs)
    t3 <- min(t3, block(function() run(f3, g3, h3))$secs)
    loop <- min(loop, block(function() {
      for (i in seq_len(k$nf)) fr(x0); for (i in seq_len(k$ng)) gr(x0); for (i in seq_len(k$nh)) hs(x0)
    })$secs)
  }
  list(nf = k$nf, ng = k$ng, nh = k$nh, secs = t1, cbsecs = (t3 - t1) / 2,
       cbsecs_loop = loop, f = k$f, code = k$code)
}
nh_calls <- 0
out <- list()
for (n in c(2, 10, 100)) {
  x0 <- rep(c(-1.2, 1), n / 2)
  x0_now <- x0
  res <- list()
  for (m in c("BFGS", "CG", "Nelder-Mead")) {
    res[[paste0("optim_", m)]] <- measure(
      function(f, g, h) optim(x0, f, if (m == "Nelder-Mead") NULL else g, method = m,
                              control = list(maxit = 100000)),
      function(r) list(nf = r$counts[[1]], ng = if (is.na(r$counts[[2]])) 0 else r$counts[[2]], nh = 0,
                       f = r$value, code = r$convergence))
  }
  res[["nlminb"]] <- measure(
    function(f, g, h) nlminb(x0, f, g, control = list(eval.max = 100000, iter.max = 100000)),
    function(r) list(nf = r$evaluations[[1]], ng = r$evaluations[[2]], nh = 0, f = r$objective,
                     code = r$convergence))
  # nlminb with the Hessian (its Newton trust-region form), the counterpart
  # of the techniques that take the Hessian.
  res[["nlminb_hess"]] <- measure(
    function(f, g, h) nlminb(x0, f, g, h, control = list(eval.max = 100000, iter.max = 100000)),
    function(r) list(nf = r$evaluations[[1]], ng = r$evaluations[[2]], nh = 0, f = r$objective,
                     code = r$convergence))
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
