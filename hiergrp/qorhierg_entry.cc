// qorhierg: the module that serves the HIERGRP procedure.
#include "frame/module.h"
#include "hiergrp/hgrpint.h"

QOR_MODULE(QORHIERG, qorhierg)

extern "C" int qorhierg() { return hgrpmain(); }
