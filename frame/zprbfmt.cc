// Six characters of p-value text under the PROBSIG option: 0 (default)
// shows four decimals and "<.0001" below 0.0001; 1 switches to exponent form
// at 9.5e-05 and below; 2 to exponent form with one decimal at 0.000995 and
// below. Missing and negative p-values get fixed texts.
#include <cstdint>
#include <cstring>

#include "frame/missing.h"
#include "frame/zfmtreq.h"
#include "frame/zprint.h"

namespace {

void literal(char* destination, const char* text) { std::memcpy(destination, text, 6); }

void field(double p, int code, char* destination) {
  ZfmtRequest rq{6, code, &p, 8, destination, 6};
  zfmt(&rq);
}

}  // namespace

extern "C" int zprbfmt(double p, char* destination) {
  const int probsig = xoptigt("PROBSIG");
  if (qor_is_missing(p)) {
    literal(destination, probsig == 2 ? ".     " : " .    ");
  } else if (probsig == 1) {
    if (p < 0)
      literal(destination, "0.0   ");
    else
      field(p, p <= 9.5e-05 ? -99 : 4, destination);
  } else if (probsig == 2) {
    if (p < 0)
      literal(destination, ".0    ");
    else
      field(p, p <= 0.000995 ? -1 : 4, destination);
  } else if (p >= 0.0001) {
    field(p, 4, destination);
  } else if (p >= 0) {
    literal(destination, "<.0001");
  } else {
    literal(destination, "0.0   ");
  }
  return 0;
}
