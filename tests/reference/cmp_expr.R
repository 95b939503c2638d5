# Reference values for the compiler's derivative table of programs: value,
# gradient and Hessian (lower triangle, row-wise) of the R expression that
# equals each program at its point, from R's deriv().
# Run from the repository root:
#   Rscript tests/reference/cmp_expr.R > tests/data/cmp/expr_derivs.csv
rows <- read.table("tests/data/cmp/expr_models.txt", sep = "|", comment.char = "#",
                   stringsAsFactors = FALSE,
                   col.names = c("name", "np", "program", "rexpr", "b", "x"))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
for (m in seq_len(nrow(rows))) {
  np <- rows$np[m]
  pnames <- paste0("b", seq_len(np))
  b <- as.numeric(strsplit(trimws(rows$b[m]), " +")[[1]])
  env <- list(x = rows$x[m])
  for (k in seq_len(np)) env[[pnames[k]]] <- b[k]
  f <- deriv(parse(text = rows$rexpr[m])[[1]], pnames, hessian = TRUE)
  v <- eval(f, env)
  h <- attr(v, "hessian")[1, , ]
  low <- unlist(lapply(seq_len(np), function(i) h[i, seq_len(i)]))
  cat(rows$name[m], m, paste(fmt(c(b, rows$x[m], 0, as.numeric(v), attr(v, "gradient")[1, ], low)),
                             collapse = ","), sep = ",")
  cat("\n")
}
