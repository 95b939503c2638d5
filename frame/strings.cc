// Blank-padded fields, NUL-terminated texts, translation, name lists,
// missing values and integer and floating minimum and maximum.
#include "frame/missing.h"

extern "C" {

int wzmis(double value) { return qor_is_missing(value) ? 1 : 0; }

int wzmisn(const double* p, int n) {
  for (int i = 0; i < n; ++i)
    if (qor_is_missing(p[i])) return 1;
  return 0;
}

}  // extern "C"
