// The t critical values: table and rational approximation.
#include "numeric/ztvalue.h"

namespace {

struct Level {
  double table[3];  // df 1, 2, 3
  double a[5];      // (df a0 + a1 + a2 / df) / (df + a3 + a4 / df)
};

constexpr Level kLevels[3] = {
    {{6.3138, 2.92, 2.3534}, {1.6449, 3.5283, 0.85602, 1.2209, -1.5162}},
    {{12.706, 4.3027, 3.1825}, {1.96, 0.60033, 0.9591, -0.90259, 0.11588}},
    {{63.657, 9.9248, 5.8409}, {2.5758, -0.82847, 1.8745, -2.2311, 1.5631}},
};

}  // namespace

double ztvalue(int level, int df) {
  if (level < 1 || level > 3 || df < 1) return 0;
  const Level& l = kLevels[level - 1];
  if (df <= 3) return l.table[df - 1];
  const double d = df;
  return (d * l.a[0] + l.a[1] + l.a[2] / d) / (d + l.a[3] + l.a[4] / d);
}
