# Expected texts of the w.d and BESTw. formats (tests/host/formats_test.cc,
# NumbersInEachFormat): the double's exact value rounded to the places
# shown, an exact half away from zero. R's sprintf rounds the exact binary
# value too, so it gives the text wherever the value is not an exact half;
# exact halves (the exact decimal expansion, which sprintf prints in full
# at 60 places for these values, ends in a 5 right after the last place
# shown) are rounded away from zero here by hand.
exact_half <- function(digits_after) grepl("^50*$", digits_after)
fixed <- function(v, d, w) {
  x <- sprintf("%.60f", abs(v))
  after <- substr(x, regexpr(".", x, fixed = TRUE) + d + 1, nchar(x))
  r <- if (exact_half(after)) sign(v) * (trunc(abs(v) * 10^d) + 1) / 10^d else v
  formatC(sprintf("%.*f", d, r), width = w)
}
signif_text <- function(v, p) {   # %.pG of v rounded to p digits, halves away
  x <- sprintf("%.60E", abs(v))
  after <- substr(x, 2 + p, regexpr("E", x, fixed = TRUE) - 1)
  e <- floor(log10(abs(v)))
  r <- if (exact_half(after)) sign(v) * (trunc(abs(v) * 10^(p - 1 - e)) + 1) / 10^(p - 1 - e) else v
  sprintf("%.*G", p, r)
}
cases <- list(
  c("2.675", "8.2"), c("1.005", "8.2"), c("0.285", "5.2"), c("99.995", "8.2"),
  c("-0.125", "6.2"), c("-2.5", "3.0"), c("9.995", "5.2"), c("0.995", "5.2"))
for (k in cases) {
  v <- as.numeric(k[1]); wd <- as.numeric(strsplit(k[2], ".", fixed = TRUE)[[1]])
  cat(sprintf('{%s, "%s", "%s"},\n', k[1], k[2], fixed(v, wd[2], wd[1])))
}
# BEST5. of -0.125 and BEST4. of 0.125 keep two significant digits, BEST5. of 0.0625 two.
cat(signif_text(-0.125, 2), signif_text(0.125, 2), signif_text(0.0625, 2), "\n")
