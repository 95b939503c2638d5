# Whole solves in R, the objective written as R's users write it, for
# bench/nlp/solve_bench.cc: optim (BFGS, CG, Nelder-Mead) and nlminb (with
# the gradient, and with the Hessian) on the extended Rosenbrock function in
# 2, 10 and 100 variables from (-1.2, 1, ...) with R functions for the
# value, gradient and Hessian; nls (Gauss-Newton) and minpack.lm's nlsLM
# (Levenberg-Marquardt) on NIST StRD problems from their second start, the
# model as a formula. Each time is the least of five blocks' mean time per
# call, a block lasting at least 0.1 s. Writes bench/nlp/solve_bench_r.json.
# Run from the repository root: Rscript bench/nlp/solve_bench.R
suppressMessages(library(minpack.lm))

source("bench/nlp/rosen_fns.R")

timeit <- function(f) {
  best <- Inf
  r <- f()
  for (b in 1:5) {
    reps <- 0; t0 <- proc.time()[["elapsed"]]
    repeat {
      r <- f(); reps <- reps + 1
      el <- proc.time()[["elapsed"]] - t0
      if (el >= 0.1) break
    }
    best <- min(best, el / reps)
  }
  list(r = r, secs = best)
}

rows <- list()
add <- function(problem, method, secs, value, ok) {
  rows[[length(rows) + 1]] <<- sprintf('{"problem": "%s", "method": "%s", "secs": %.6g, "value": %.10g, "ok": %s}',
                                       problem, method, secs, value, if (ok) "true" else "false")
}

# SOLVE_BENCH_NIST_ONLY set: the NIST problems only; SOLVE_BENCH_ROSEN_ONLY:
# the Rosenbrock ones only; SOLVE_BENCH_R_OUT: the file to write
# (bench/nlp/side_by_side.sh runs both sides in turn).
out <- Sys.getenv("SOLVE_BENCH_R_OUT", "bench/nlp/solve_bench_r.json")
# SOLVE_BENCH_N: one size of Rosenbrock; SOLVE_BENCH_R_METHODS: the R
# methods to time there (comma-separated names below).
sizes <- if (Sys.getenv("SOLVE_BENCH_N") == "") c(2, 10, 100) else as.numeric(Sys.getenv("SOLVE_BENCH_N"))
methods <- strsplit(Sys.getenv("SOLVE_BENCH_R_METHODS"), ",")[[1]]
for (n in if (Sys.getenv("SOLVE_BENCH_NIST_ONLY") == "") sizes else c()) {
  x0 <- rep(c(-1.2, 1), n / 2)
  prob <- sprintf("Rosenbrock%d", n)
  runs <- list(
    optim_BFGS = function() optim(x0, fr, gr, method = "BFGS", control = list(maxit = 10000, reltol = 1e-12)),
    optim_CG = function() optim(x0, fr, gr, method = "CG", control = list(maxit = 100000, reltol = 1e-12)),
    optim_NM = function() optim(x0, fr, method = "Nelder-Mead", control = list(maxit = 1000000, reltol = 1e-12)),
    nlminb_g = function() nlminb(x0, fr, gr, control = list(eval.max = 10000, iter.max = 10000)),
    nlminb_gh = function() nlminb(x0, fr, gr, hs, control = list(eval.max = 10000, iter.max = 10000)))
  for (m in names(runs)) {
    if (length(methods) > 0 && !(m %in% methods)) next
    t <- timeit(runs[[m]])
    v <- if (is.null(t$r$value)) t$r$objective else t$r$value
    add(prob, m, t$secs, v, v < 1e-6)
    cat(sprintf("%-12s %-10s %.4g s  f %.3g\n", prob, m, t$secs, v))
  }
}

# NIST: the model lines of tests/data/cmp/nist_models.txt; data and
# certified residual sum of squares from tests/data/nist/nonlinear.
models <- read.table("tests/data/cmp/nist_models.txt", sep = "|", comment.char = "#",
                     col.names = c("name", "np", "model"), stringsAsFactors = FALSE, quote = "")
read_nist <- function(name) {
  lines <- readLines(sprintf("tests/data/nist/nonlinear/%s.dat", name))
  st <- grep("^ *b[0-9]+ *=", lines, value = TRUE)
  start2 <- sapply(strsplit(trimws(st), " +"), function(w) as.numeric(w[4]))
  rss <- as.numeric(sub(".*Residual Sum of Squares: *", "", grep("Residual Sum of Squares", lines, value = TRUE)))
  d <- grep("^ *Data: *y", lines)
  cols <- strsplit(trimws(lines[d]), " +")[[1]][-1]
  vals <- read.table(text = lines[(d + 1):length(lines)], col.names = cols)
  if (name == "Nelson") vals$y <- log(vals$y)
  list(start2 = start2, rss = rss, data = vals)
}
for (name in if (Sys.getenv("SOLVE_BENCH_ROSEN_ONLY") == "") c("Misra1a", "Chwirut2", "DanWood", "BoxBOD", "Eckerle4",
                                                                 "Rat43", "MGH09", "Thurber", "Lanczos3", "Kirby2")
             else c()) {
  m <- models[models$name == name, ]
  p <- read_nist(name)
  form <- as.formula(paste("y ~", gsub("\\*\\*", "^", m$model)))
  start <- setNames(as.list(p$start2), paste0("b", seq_along(p$start2)))
  for (meth in c("nls", "nlsLM")) {
    f <- if (meth == "nls") function() tryCatch(nls(form, p$data, start, control = list(maxiter = 1000)),
                                               error = function(e) NULL)
         else function() tryCatch(nlsLM(form, p$data, start, control = nls.lm.control(maxiter = 1000)),
                                  error = function(e) NULL)
    t <- timeit(f)
    rss <- if (is.null(t$r)) NA else sum(residuals(t$r)^2)
    ok <- !is.na(rss) && abs(rss - p$rss) <= 1e-6 * p$rss
    add(name, meth, t$secs, if (is.na(rss)) -1 else rss, ok)
    cat(sprintf("%-12s %-10s %.4g s  rss %.10g (certified %.10g)\n", name, meth, t$secs, rss, p$rss))
  }
}
writeLines(c("[", paste(rows, collapse = ",\n"), "]"), out)
