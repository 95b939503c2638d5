# Sourced by the KURV benchmark scripts: writes the 10^6-record logistic
# curve of kurv_bench.R (x on a regular grid over [0, 10], y the logistic
# with bottom 1, top 10, slope 1.5, mid 5 plus 0.2 sin(12345 i)) to the CSV
# file $1 by R, and the PROC KURV program fitting it by METHOD=$3 from the
# same start as nls to $2.
logistic_data() {
  Rscript -e 'n <- 1e6; i <- 0:(n - 1); x <- 10 * i / (n - 1);
    y <- 1 + (10 - 1) / (1 + exp(1.5 * (x - 5))) + 0.2 * sin(12345 * i);
    write.table(data.frame(x = sprintf("%.17g", x), y = sprintf("%.17g", y)),
                commandArgs(TRUE)[1], sep = ",", quote = FALSE, row.names = FALSE, col.names = FALSE)' "$1"
  cat > "$2" <<QOR
data logistic;
  infile "logistic.csv" dsd;
  input x y;
run;
proc kurv data=logistic method=$3 noitprint;
  parms bottom = 0.5 top = 11 slope = 1 mid = 4.5;
  model y = bottom + (top - bottom) / (1 + exp(slope * (x - mid)));
run;
QOR
}
