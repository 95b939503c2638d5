# Which NIST nonlinear fits (27 problems, 2 starts) R's nlsLM (minpack.lm)
# solves, or with the argument nls R's nls with its default algorithm,
# Gauss-Newton with step halving (the method of METHOD=GAUSS): each fit
# from the certified start with the model's derivatives from deriv(), a
# tight tolerance and many iterations; a fit counts as solved when it ends
# without error with every estimate at LRE >= 7, every standard error at
# LRE >= 6 and the residual sum of squares at LRE >= 6 (Lanczos1, an exact
# fit, only needs its estimates and an RSS below 1e-20).
# The Lanczos models' three exponential terms are matched in the best order.
# Run from the repository root:
#   Rscript tests/reference/kurv_nist_nlslm.R > tests/data/kurv/nist_nlslm.txt
#   Rscript tests/reference/kurv_nist_nlslm.R nls > tests/data/kurv/nist_nls.txt
use_nls <- identical(commandArgs(TRUE), "nls")
suppressMessages(library(minpack.lm))
source("tests/reference/kurv_nist_read.R")
models <- read.table("tests/data/cmp/nist_models.txt", sep = "|", comment.char = "#",
                     stringsAsFactors = FALSE, col.names = c("name", "np", "expr"))
lre <- function(x, c) {
  if (!is.finite(x)) return(0)
  if (x == c) return(15)
  v <- if (c == 0) -log10(abs(x)) else -log10(abs(x - c) / abs(c))
  max(0, min(15, v))
}
cat("# fit solved est_lre se_lre rss_lre\n")
for (m in seq_len(nrow(models))) {
  name <- models$name[m]
  np <- models$np[m]
  nist <- nist_read(name, np, models$expr[m])
  lines <- nist$lines; fields <- nist$fields; data <- nist$data; pnames <- nist$pnames; grad <- nist$model
  num <- function(k) sapply(fields, function(f) as.numeric(f[k]))
  cert <- num(3); cert_sd <- num(4)
  if (name == "Roszman1" && cert[1] > 1) cert[1] <- 2.0196866396E-01
  rss_line <- grep("^Residual Sum of Squares:", lines, value = TRUE)
  cert_rss <- as.numeric(sub("Residual Sum of Squares:", "", rss_line))
  form <- as.formula(paste("y ~ grad(", paste(c(pnames, names(data)[-1]), collapse = ", "), ")"))
  orders <- list(seq_len(np))
  if (grepl("^Lanczos", name))
    orders <- list(c(1, 2, 3, 4, 5, 6), c(1, 2, 5, 6, 3, 4), c(3, 4, 1, 2, 5, 6),
                   c(3, 4, 5, 6, 1, 2), c(5, 6, 1, 2, 3, 4), c(5, 6, 3, 4, 1, 2))
  for (s in 1:2) {
    start <- setNames(as.list(num(s)), pnames)
    fit <- tryCatch(if (use_nls)
                      nls(form, data = data, start = start,
                          control = nls.control(maxiter = 1000, tol = 1e-8, minFactor = 1e-10))
                    else
                      nlsLM(form, data = data, start = start,
                            control = nls.lm.control(ftol = 1e-15, ptol = 1e-15, maxiter = 1000, maxfev = 100000)),
                    error = function(e) NULL)
    e <- 0; sd <- 0; rss <- 0
    if (!is.null(fit)) {
      co <- summary(fit)$coefficients
      for (o in orders) {
        le <- min(mapply(lre, co[o, 1], cert))
        ls <- min(mapply(lre, co[o, 2], cert_sd))
        if (le > e) { e <- le; sd <- ls }
      }
      rss <- lre(sum(resid(fit)^2), cert_rss)
    }
    exact <- cert_rss < 1e-20
    solved <- !is.null(fit) && e >= 7 &&
      (if (exact) sum(resid(fit)^2) < 1e-20 else sd >= 6 && rss >= 6)
    cat(sprintf("%s/%d %d %.2f %.2f %.2f\n", name, s, as.integer(solved), e, sd, rss))
  }
}
