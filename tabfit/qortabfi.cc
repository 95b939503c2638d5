// qortabfi: the module that serves the TABFIT procedure (also called RESFAC).
#include "frame/module.h"
#include "frame/xinit.h"
#include "tabfit/tbfmain.h"

QOR_MODULE(QORTABFI, qortabfi)

extern "C" int qortabfi() {
  xinit();
  tbfmain();
}
