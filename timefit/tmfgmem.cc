// The graphics session's memory hooks and its note-list release, offered
// beside the loader (ggsload) for the host graphics to call. No step of the
// module calls them.
//
// The memory hooks take no arguments they read and do nothing: the plots
// take their memory from the BY group's pool, not through the graphics
// session. gpspnot releases the notes a task's print destination holds;
// this host keeps no note lists on its print destinations (a plot's notes
// go to the log as they are made), so there is nothing to release.
#include "timefit/tmfgint.h"

extern "C" {

void gmemget() {}
void gmemzer() {}
void gmemex() {}
void gmemfre() {}
void gmsize() {}
void gmemmsg() {}
void gmemdef() {}
void gmpoolc() {}
void gmalloc() {}
void gmpoold() {}
void gmrealc() {}
void gmfree() {}
void gymzer() {}
void gymfre() {}

void gpspnot() {}

}  // extern "C"
