// The graphics layer's exported entries for the host's graphics modules:
// its memory hooks, which do nothing, and gpspnot, which releases the
// task's list of pending notes. They are compiled into the module itself,
// whose static libraries export nothing.
#include "frame/module.h"
#include "frame/services.h"

// The memory hooks of the graphics layer: exported for the host's graphics
// modules, they read no argument, have no effect and return at once. No
// step of the procedures calls them.
extern "C" {
QOR_EXPORT void gmemget() {}
QOR_EXPORT void gmemzer() {}
QOR_EXPORT void gmemex() {}
QOR_EXPORT void gmemfre() {}
QOR_EXPORT void gmsize() {}
QOR_EXPORT void gmemmsg() {}
QOR_EXPORT void gmemdef() {}
QOR_EXPORT void gmpoolc() {}
QOR_EXPORT void gmalloc() {}
QOR_EXPORT void gmpoold() {}
QOR_EXPORT void gmrealc() {}
QOR_EXPORT void gmfree() {}
QOR_EXPORT void gymzer() {}
QOR_EXPORT void gymfre() {}

// Releases the task's list of pending notes: takes the parse anchor and
// skips its tokens in mode 24, then frees the notes its print destination
// holds. This host writes every note when it is made, so the destination
// holds none and nothing is left to free. No step of the procedures calls it.
QOR_EXPORT void gpspnot() {
  void* anchor = xtanch();
  if (anchor != nullptr) xttksp(anchor, 24, 0);
}
}
