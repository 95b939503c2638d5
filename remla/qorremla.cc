// qorremla: the module that serves the REMLA procedure.
#include "frame/module.h"
#include "remla/rmlmain.h"

QOR_MODULE(QORREMLA, qorremla)

extern "C" int qorremla() { rmlmain(); }
