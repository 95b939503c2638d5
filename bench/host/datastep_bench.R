# The R side of the DATA step benchmark (bench/host/datastep_bench.sh):
# with "write", writes the CSV files of 10^5 and 10^6 rows of 3 and 8
# numeric columns to the folder given; with "time FILE", reads FILE with
# data.table::fread (its default threads) and prints the elapsed seconds.
#   Rscript bench/host/datastep_bench.R write WORK
#   Rscript bench/host/datastep_bench.R time FILE
suppressMessages(library(data.table))
args <- commandArgs(TRUE)
if (args[1] == "write") {
  set.seed(7)
  for (n in c(1e5, 1e6)) for (p in c(3, 8)) {
    X <- as.data.frame(matrix(round(rnorm(n * p) * 100, 4), n))
    names(X) <- paste0("x", seq_len(p))
    fwrite(X, file.path(args[2], sprintf("c%d_%d.csv", p, as.integer(log10(n)))))
  }
} else {
  gc()
  t <- system.time(d <- fread(args[2]))[["elapsed"]]
  stopifnot(nrow(d) > 0)
  cat(sprintf("%.4f\n", t))
}
