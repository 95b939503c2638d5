# Accuracy of R's lm (QR) on the NIST linear regression data sets committed
# under tests/data/nist/linear, as log relative errors (LRE) against the
# certified values: the floor the LMF accuracy test holds the polynomial
# problems to. LRE = -log10(|x - c| / |c|), or -log10(|x|) where c = 0,
# capped at 15 (an exact answer).
#   Rscript tests/reference/lmfnist.R [folder of the .dat files]
args <- commandArgs(TRUE)
dir <- if (length(args)) args[1] else "tests/data/nist/linear"
read_nist <- function(file) {
  lines <- readLines(file)
  cert <- grep("^ +B[0-9]+ ", lines, value = TRUE)
  cert <- do.call(rbind, lapply(strsplit(trimws(cert), " +"), function(f) as.numeric(f[2:3])))
  start <- grep("^Data:", lines)
  cols <- strsplit(trimws(sub("^Data:", "", lines[start])), " +")[[1]]
  data <- read.table(text = lines[(start + 1):length(lines)], col.names = cols)
  list(cert = cert, data = data)
}
lre <- function(x, c) {
  e <- ifelse(c == 0, abs(x), abs(x - c) / abs(c))
  pmin(15, ifelse(e == 0, 15, -log10(e)))
}
for (name in c("Wampler1", "Wampler2")) {
  d <- read_nist(file.path(dir, paste0(name, ".dat")))
  fit <- lm(y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5), data = d$data)
  est <- lre(coef(fit), d$cert[, 1])
  se <- lre(sqrt(diag(vcov(fit))), d$cert[, 2])
  cat(sprintf("%s estimates %s\n", name, paste(sprintf("%.2f", est), collapse = " ")))
  cat(sprintf("%s std errors %s\n", name, paste(sprintf("%.2f", se), collapse = " ")))
  cat(sprintf("%s min LRE: estimates %.2f, std errors %.2f\n", name, min(est), min(se)))
}
