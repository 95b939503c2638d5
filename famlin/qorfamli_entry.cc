// qorfamli: the module that serves the FAMLIN procedure.
#include "famlin/glimint.h"
#include "frame/module.h"

QOR_MODULE(QORFAMLI, qorfamli)

extern "C" int qorfamli() { glimmain(); }
