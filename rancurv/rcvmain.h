// The procedure main of RANCURV (module qorrancu): never returns; ends
// through xexit.
#pragma once

namespace qor::rancurv {
[[noreturn]] int rcvmain();
// t value, p-value and limits of a statistics row (Estimate, StandardError,
// DF, Alpha in; tValue, Probt, Lower, Upper out); 1 when the inputs allow
// no test (the four results missing).
int rcv_tvalue(double* row);
}  // namespace qor::rancurv
