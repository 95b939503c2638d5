// National-language comparison of blank-padded fields. The host's
// national-language order is the byte order of its collating table with
// letters compared without regard to case; the contracts are those of the
// frame's plain comparisons (first difference as a signed 1-based position,
// trailing blanks insignificant for the ordering compare, lengths significant
// for the equality test).
#include <cctype>

#include "host/directory.h"
#include "host/hostcore.h"

namespace qor::host::svc {

namespace {

int weight(unsigned char c) {
  const HostCore* host = current_host();
  const unsigned char u = static_cast<unsigned char>(std::toupper(c));
  return host == nullptr ? u : const_cast<HostCore*>(host)->gcb()->comparison[u];
}

}  // namespace

int wzsxcmn(const char* a, int alen, const char* b, int blen, int x) {
  const int m = alen < blen ? alen : blen;
  for (int i = 0; i < m; ++i) {
    const int wa = weight(static_cast<unsigned char>(a[i]));
    const int wb = weight(static_cast<unsigned char>(b[i]));
    if (wa != wb) return wa > wb ? i + 1 : -(i + 1);
  }
  if (alen == blen) return 0;
  const int blank = weight(' ');
  if (alen > blen) {
    for (int k = m; k < alen; ++k) {
      const int w = weight(static_cast<unsigned char>(a[k]));
      if (w != blank) return w > blank ? k + 1 : -(k + 1);
    }
  } else {
    for (int k = m; k < blen; ++k) {
      const int w = weight(static_cast<unsigned char>(b[k]));
      if (w != blank) return w < blank ? k + 1 : -(k + 1);
    }
  }
  return 0;
}

int wzsxeqn(const char* a, int alen, const char* b, int blen) {
  if (alen != blen) return 0;
  for (int i = 0; i < alen; ++i)
    if (weight(static_cast<unsigned char>(a[i])) != weight(static_cast<unsigned char>(b[i])))
      return 0;
  return 1;
}

}  // namespace qor::host::svc
