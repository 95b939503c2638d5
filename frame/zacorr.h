// Moments of raw data: one BY group of an input data set read observation by
// observation into the weighted means, standard deviations and the moment
// matrix in correlation form.
#pragma once

struct ParsedStatement;

extern "C" {

// Reads the current BY group of `ds` (positioned at the group by xbynext).
// The analysis variables are list `list_code` of `stmt` (16-bit variable
// numbers, n of them); the first variable of list `freq_code` is the
// frequency and the first of list `weight_code` the weight (none when the
// list is empty). An observation is used when its frequency (its integer
// part) and its weight are positive and no analysis value is missing; it
// counts f times with weight w·f. Outputs:
//   matrix   packed lower triangle of order n: the correlations (uncorrected:
//            the moments about zero scaled to a unit diagonal); a variable
//            without variance has 0 on the diagonal and 0 correlations
//   means    weighted means; stds the standard deviations with the divisor
//   divisor  zvardiv (vardef, count, uncorrected ? 0 : 1, sumwgt)
//   sumwgt   sum of w·f; count the sum of the frequencies f
//   work     n doubles
// Two passes (means, then centred crossproducts) keep the moments accurate
// whatever the location of the data. Returns 0; a group without usable
// observations leaves count 0 and the moments 0.
int zacorr(void* ds, ParsedStatement* stmt, int list_code, int freq_code, int weight_code, int uncorrected,
           double* matrix, double* means, double* stds, double* work, const char* vardef, double* divisor,
           double* sumwgt, double* count);

}  // extern "C"
