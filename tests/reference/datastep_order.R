# Reference data sets of the DATA step's statement order
# (tests/host/datastep_e2e_test.cc): each program's statements run in
# the order written, once per pass, each INPUT statement reading when it
# is reached. The passes are written out here as plain R, and each data set
# is printed as the CSV file the step writes (missing values as ".").
#   Rscript tests/reference/datastep_order.R
csv <- function(name, df) {
  cat("==", name, "\n")
  cat(paste(names(df), collapse = ","), "\n", sep = "")
  for (i in seq_len(nrow(df))) {
    cells <- vapply(df[i, , drop = FALSE], function(v) {
      if (is.na(v)) "." else if (is.numeric(v)) format(v, digits = 15) else as.character(v)
    }, "")
    cat(paste(cells, collapse = ","), "\n", sep = "")
  }
}

# retain x; prev = x; input x; d = x - prev;  (the lag of a retained value)
x <- c(10.5, 13.25, 19, 7.75)
prev <- c(NA, head(x, -1))
csv("lag", data.frame(x = x, prev = prev, d = x - prev))

# input a; input b c; t = a * b + c;  (each INPUT reads the next line; the
# last line, 8, begins a pass whose second INPUT finds no data: the pass
# ends the step unwritten)
lines <- list(2, c(3, 4), 5, c(6, 7.5), 8)
rows <- NULL
for (p in seq(1, length(lines) - 1, by = 2)) {
  a <- lines[[p]][1]
  b <- lines[[p + 1]][1]
  c <- lines[[p + 1]][2]
  rows <- rbind(rows, data.frame(a = a, b = b, c = c, t = a * b + c))
}
csv("several", rows)

# do i = 1 to 3; input x @@; s = sum(s, x); end;  (values run on across the
# lines; s starts each pass missing; the tenth value begins a fourth pass
# that finds no more data)
v <- c(1.5, 2, 3, 4, 5.25, 6, 7, 8, 9, 10)
rows <- NULL
for (p in 1:3) {
  got <- v[(3 * p - 2):(3 * p)]
  rows <- rbind(rows, data.frame(x = got[3], i = 4, s = sum(got)))
}
csv("do", rows)

# w = 1; x = 0; input x w; z = x * w + 1; w = w + 1;  (INPUT replaces the
# values assigned before it; the statements after it see the values read)
x <- c(5, 7, -1)
w <- c(2, NA, 3)
z <- x * w + 1
csv("around", data.frame(x = x, w = w + 1, z = z))

# input kind $ @; if kind = 'p' then input x y; else input x;  (@ holds the
# line for the next INPUT of the pass; y starts each pass missing)
kind <- c("p", "q", "p")
csv("held", data.frame(kind = kind, x = c(1, 3, 4), y = c(2, NA, 5)))
