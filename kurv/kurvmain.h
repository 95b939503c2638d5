// The procedure main of KURV (module qorkurv): never returns; ends through
// xexit.
#pragma once

namespace qor::kurv {
[[noreturn]] int kurvmain();
}  // namespace qor::kurv
