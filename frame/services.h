// Call stubs of the host's operations. Each stub marks its vector as used in
// the host control block and calls the operation at its slot of the service
// directory; arguments and result pass through unchanged. The operations and
// their contracts are listed in host/services.def.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "frame/records.h"
#include "frame/service_types.h"

extern "C" {

#define QOR_SERVICE(V, S, NAME, RET, PARAMS, ARGS) RET NAME PARAMS;
#define QOR_SERVICE_NORETURN(V, S, NAME, PARAMS, ARGS) [[noreturn]] void NAME PARAMS;
#define QOR_SERVICE_VA(V, S, NAME, RET, PARAMS, VPARAMS, LAST, VARGS) RET NAME PARAMS;
#include "host/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_NORETURN
#undef QOR_SERVICE_VA

// The host control block and the host's second entry argument, stored by mcn_main.
extern HostControlBlock* v_global_gcb_anchor;
extern void* v_global_pidb_anchor;

}  // extern "C"

// Address of operation (vector, slot); marks the vector used.
void* qor_service_entry(int vector, int slot);

// The failure pattern for a negative result of a host service or output-table
// method: logs it with xprrlog (0, code) and ends the procedure with
// xexit (code, 0).
[[noreturn]] void qor_service_failed(int code);
