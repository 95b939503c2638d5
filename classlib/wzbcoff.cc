// Record comparison on one key (see wzbcoff.h).
#include "classlib/wzbcoff.h"

#include <cstdint>
#include <cstring>

namespace {

int sign_of(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Rank of a double key: 0 missing with a code, 1 missing with code 0,
// 2 an ordinary value. Within rank 0 the code orders, within rank 2 the value.
int key_rank(double v, int* code) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if ((bits >> 48) != 0xFFFFu) return 2;
  *code = -static_cast<int>(static_cast<int8_t>((bits >> 40) & 0xFFu));
  return *code != 0 ? 0 : 1;
}

}  // namespace

int wzbcoff(const void* a, const void* b, int type, int offset) {
  const auto* pa = static_cast<const unsigned char*>(a) + offset;
  const auto* pb = static_cast<const unsigned char*>(b) + offset;
  if (type > 0) {
    for (int i = 0; i < type; ++i)
      if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    return 0;
  }
  if (type == 0) {
    int32_t x, y;
    std::memcpy(&x, pa, sizeof x);
    std::memcpy(&y, pb, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x, y;
  std::memcpy(&x, pa, sizeof x);
  std::memcpy(&y, pb, sizeof y);
  int cx = 0, cy = 0;
  const int rx = key_rank(x, &cx), ry = key_rank(y, &cy);
  if (rx != ry) return rx < ry ? -1 : 1;
  if (rx == 0) return sign_of(static_cast<double>(cx - cy));
  if (rx == 1) return 0;
  return x < y ? -1 : (x > y ? 1 : 0);
}
