// Run squeezing (see wzstsqz.h).
#include "lmf/wzstsqz.h"

#include <cstring>

// One pass compacts the text onto itself: out never passes i, so no character is overwritten
// before it has been read.
int wzstsqz(char* text, int n, char c) {
  const bool terminated = n < 0;
  const int len = terminated ? static_cast<int>(std::strlen(text)) : n;
  int out = 0;
  for (int i = 0; i < len; ++i) {
    if (text[i] == c && out > 0 && text[out - 1] == c) continue;
    text[out++] = text[i];
  }
  if (terminated) {
    text[out] = '\0';
    return out;
  }
  for (int i = out; i < len; ++i) text[i] = ' ';
  return len;
}
