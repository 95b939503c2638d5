// Set-up of the effect list the host's effect parser fills while MODEL-type
// statements are parsed. Shared by every module whose statements carry
// effects (LMF, the generalized-linear, lifetime and categorical modules).
#pragma once

#include "classlib/xsparse.h"

// Allocates a 56-byte EffectListHeader from the task handler, stores `first`
// (LMF: the name-length limit NAMELEN=) and `second` (1, or 2) in its first
// two fields, empties both chains (each last-link pointer addresses its own
// head), hangs it in the ModuleContext (effect_list) with the host's effect
// parser zeffect as effect_hook, and returns it. The header lives until the
// procedure ends. No memory ends the run with xexit (1016, 0).
EffectListHeader* zefprsi(int first, int second);
