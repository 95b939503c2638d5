// qortimef: the module that serves the TIMEFIT and DOSRES procedures.
#include "frame/module.h"
#include "timefit/tmfint.h"

QOR_MODULE(QORTIMEF, qortimef)

extern "C" int qortimef() { tmfmain(); }
