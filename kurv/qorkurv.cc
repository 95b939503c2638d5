// qorkurv: the module that serves the KURV procedure.
#include "frame/module.h"
#include "kurv/kurvmain.h"

QOR_MODULE(QORKURV, qorkurv)

extern "C" int qorkurv() { qor::kurv::kurvmain(); }
