// The cubic clustering criterion: the expected R-squared of a partition of
// uniformly distributed data into q hypercubes and the criterion comparing
// it with the observed R-squared.
#pragma once

// n the sum of frequencies, q the number of clusters, p the number of
// variables, s the p singular values of the data in decreasing order, u a
// work array of p doubles, rsq the observed R-squared. Sets the expected
// R-squared, the criterion and p* (the dimensions of between-cluster
// variation). Returns 0 when both were computed, 1 when they were set to the
// missing value (q > n/5, no positive s1, rsq missing, inconsistent s).
// Example: q = 1 gives an expected R-squared of 0.
int zccc(double n, int q, int p, const double* s, double* u, double rsq, double* ersq, double* ccc, int* pstar);
