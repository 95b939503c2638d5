// Integer field text for number labels; see wzclchr.h.
#include "frame/wzclchr.h"

#include <cstring>

int32_t wzclchr(int32_t value, char* field, int32_t width) {
  const bool negative = value < 0;
  // The magnitude in 64 bits, so that the most negative value needs no
  // special case.
  uint64_t rest = negative ? static_cast<uint64_t>(-static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
  int32_t pos = width;
  do {
    field[--pos] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && pos > 0);
  if (rest != 0 || (negative && pos == 0)) {
    std::memset(field, '*', static_cast<size_t>(width));
    return static_cast<int32_t>(0x8000200D);
  }
  if (negative) field[--pos] = '-';
  std::memset(field, ' ', static_cast<size_t>(pos));
  return 0;
}
