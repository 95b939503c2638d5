// The procedure main of SEMRA.
#pragma once

namespace qor::semra {
// Runs one SEMRA step; ends through xexit with the run's return code.
[[noreturn]] void cosmain();
}  // namespace qor::semra
