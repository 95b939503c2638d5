// qorrancu: the module that serves the RANCURV procedure.
#include "frame/module.h"
#include "rancurv/rcvmain.h"

QOR_MODULE(QORRANCU, qorrancu)

extern "C" int qorrancu() { qor::rancurv::rcvmain(); }
