// qorlmf: the module that serves the LMF and JOVRA procedures.
#include "frame/module.h"
#include "frame/xinit.h"
#include "lmf/lmfmain.h"

QOR_MODULE(QORLMF, qorlmf)

extern "C" int qorlmf() {
  xinit();
  return lmf();
}
