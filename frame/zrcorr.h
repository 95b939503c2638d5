// Reader of special matrix data sets: a TYPE=CORR, COV, UCORR, UCOV, SSCP,
// EST or FACTOR data set holds a summary of data (a matrix in rows marked by
// _TYPE_ and _NAME_, plus MEAN, STD, USTD, N, SUMWGT and PARM rows) instead
// of observations. zrcorr reads the current BY group of one and turns it
// into the form the caller asks for.
#pragma once

struct ParsedStatement;

extern "C" {

// Reads the current BY group of `ds` (an open input data set) as a matrix of
// the kind the caller asks for:
//   kind 'R' correlations, 'C' covariances, 'S' crossproducts, 'U'
//   crossproducts bordered by an intercept row and column.
// The analysis variables are list `list_code` of `stmt` (16-bit variable
// numbers, n of them; in kind U a leading 0 is skipped). `type` is the data
// set's 8-character TYPE= label. Outputs:
//   matrix   packed lower triangle of order n (n + 1 for kind U)
//   means    n doubles (n + 1 for kind U: the first mean 1)
//   stds     n doubles (n + 1 for kind U: the first std 0)
//   row      n doubles of work
//   divisor  zvardiv (vardef, count, 1 - uncorrected, sum of weights)
//   sumwgt, count
// *uncorrected: 1 when the caller wants uncorrected moments; set to 1 for
// kind U and when the INTERCEP variable is an analysis variable.
// Returns 0, 4 when notes or warnings were logged, 108 after an error message
// (the outputs are then not usable). Errors in the data set's variables end
// the run with code 1008. Messages are of set 230 and name the data set.
// means_taken_as_zero, when given, is set to 1 when the data set had no
// means and they were taken as 0, else to 0.
int zrcorr(void* ds, int kind, ParsedStatement* stmt, int list_code, int* uncorrected, const char* type,
           double* matrix, double* means, double* stds, double* row, const char* vardef, double* divisor,
           double* sumwgt, double* count, int* means_taken_as_zero = nullptr);

}  // extern "C"
