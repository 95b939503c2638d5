# One NIST StRD nonlinear problem read from its .dat file (sourced by the
# KURV reference scripts, run from the repository root): the lines of the
# file, the fields of the parameter lines (start 1, start 2, certified
# value, certified standard deviation), the data (y and x or x1, x2; log y
# for Nelson), the parameter names and the model with its derivatives from
# deriv(), as a function of the parameters and the x variables.
nist_read <- function(name, np, expr) {
  lines <- readLines(sprintf("tests/data/nist/nonlinear/%s.dat", name))
  parm_lines <- grep("^ *b[0-9]+ *=", lines, value = TRUE)[seq_len(np)]
  fields <- strsplit(trimws(sub("^ *b[0-9]+ *=", "", parm_lines)), " +")
  first <- grep("^Data: +y", lines)
  data <- read.table(text = lines[(first + 1):length(lines)])
  names(data) <- if (ncol(data) == 2) c("y", "x") else c("y", "x1", "x2")
  if (name == "Nelson") data$y <- log(data$y)
  pnames <- paste0("b", seq_len(np))
  expr <- gsub("\\*\\*", "^", expr)
  model <- deriv(parse(text = expr)[[1]], pnames, function.arg = c(pnames, names(data)[-1]))
  list(lines = lines, fields = fields, data = data, pnames = pnames, model = model)
}
