// qorsemra: the module that serves the SEMRA procedure.
#include "frame/module.h"
#include "semra/cosmain.h"

QOR_MODULE(QORSEMRA, qorsemra)

extern "C" int qorsemra() { qor::semra::cosmain(); }
