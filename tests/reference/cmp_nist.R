# Reference values for the compiler's symbolic derivatives on the 27 NIST
# nonlinear models: value, gradient and Hessian (lower triangle, row-wise)
# of each model from R's deriv(), at the certified parameter values and at
# the first start values, for the first, middle and last observation.
# Run from the repository root:
#   Rscript tests/reference/cmp_nist.R > tests/data/cmp/nist_derivs.csv
models <- read.table("tests/data/cmp/nist_models.txt", sep = "|", comment.char = "#",
                     stringsAsFactors = FALSE, col.names = c("name", "np", "expr"))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
for (m in seq_len(nrow(models))) {
  name <- models$name[m]
  np <- models$np[m]
  lines <- readLines(sprintf("tests/data/nist/nonlinear/%s.dat", name))
  parm_lines <- grep("^ *b[0-9]+ *=", lines, value = TRUE)[seq_len(np)]
  fields <- strsplit(trimws(sub("^ *b[0-9]+ *=", "", parm_lines)), " +")
  start1 <- sapply(fields, function(f) as.numeric(f[1]))
  certified <- sapply(fields, function(f) as.numeric(f[3]))
  first <- grep("^Data: +y", lines)
  data <- read.table(text = lines[(first + 1):length(lines)])
  xnames <- if (ncol(data) == 2) "x" else c("x1", "x2")
  rows <- unique(c(1, (nrow(data) + 1) %/% 2, nrow(data)))
  pnames <- paste0("b", seq_len(np))
  f <- deriv(parse(text = models$expr[m])[[1]], pnames, hessian = TRUE)
  for (point in 1:2) {
    b <- if (point == 1) certified else start1
    for (r in rows) {
      env <- list()
      for (k in seq_len(np)) env[[pnames[k]]] <- b[k]
      for (k in seq_along(xnames)) env[[xnames[k]]] <- data[r, k + 1]
      v <- eval(f, env)
      g <- attr(v, "gradient")[1, ]
      h <- attr(v, "hessian")[1, , ]
      low <- unlist(lapply(seq_len(np), function(i) h[i, seq_len(i)]))
      xs <- as.numeric(data[r, -1])
      if (length(xs) == 1) xs <- c(xs, 0)
      cat(name, point, paste(fmt(c(b, xs, as.numeric(v), g, low)), collapse = ","), sep = ",")
      cat("\n")
    }
  }
}
