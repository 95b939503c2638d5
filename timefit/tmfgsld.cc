// The graphics session loader (ggsload): installs the host graphics
// modules and starts the graphics of the task before the first plot.
#include "timefit/tmfgint.h"

namespace {

// Installs one host module; 1 after message 129/53 when that fails.
int install(int service, const char* name) {
  if (wiinstl(service, name, 1) == 0) return 0;
  xpmlog(129, 53, 8, name);
  return 1;
}

}  // namespace

int ggsload(int device, int lookup) {
  wiinstl(0x40000 + 268, "QORPLT7 ", 2);
  void* session = ggsfind();
  if (session == nullptr) {
    if (install(0x40000 + 116, "QORGRLIB") != 0 || install(0x40000 + 118, "QORGRAUX") != 0) return 1;
    if (lookup != 0) {
      session = ggsfind();
      if (session == nullptr) session = ggsfind();
      if (session == nullptr) {
        session = ggsnew();
        if (session == nullptr) {
          xmemmsg(0);
          return -1;
        }
      }
    }
  }
  if (gginit(reinterpret_cast<void*>(static_cast<intptr_t>(device))) != 0) return 1;
  if (session != nullptr) return 0;
  if (ggsfind() == nullptr) return 1;
  ggzrst(255);
  return 0;
}

