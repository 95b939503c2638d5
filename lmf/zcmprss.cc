// Upper-by-rows to packed lower-by-rows conversion, and address distance.
#include "lmf/zcmprss.h"

void zcmprss(const double* src, double* dst, int n) {
  long k = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) dst[static_cast<long>(j) * (j + 1) / 2 + i] = src[k++];
}

long zptrdfl(const void* a, const void* b) {
  return static_cast<const char*>(b) - static_cast<const char*>(a);
}
