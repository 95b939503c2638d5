// The modules' call stubs of the host's operations, generated from
// host/services.def, and the two anchors through which they reach the host.
#include "frame/services.h"

extern "C" {
// Both anchors start null, and every stub reads through this one without a check, so it must be
// set before the first service call.
HostControlBlock* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;
}

// Neither index is range-checked, and the directory holds untyped addresses, so the caller must
// supply a valid pair and cast the result to the right signature.
void* qor_service_entry(int vector, int slot) {
  HostControlBlock* gcb = v_global_gcb_anchor;
  gcb->vector_used[vector] = 1;
  return gcb->directory[vector][slot];
}

// The log call comes first because xexit does not come back.
void qor_service_failed(int code) {
  xprrlog(0, code);
  xexit(code, 0);
}

extern "C" {

// PARAMS builds both the stub and the pointer type, so a table row must match the operation's real
// signature; the cast hides any mismatch from the compiler.
#define QOR_SERVICE(V, S, NAME, RET, PARAMS, ARGS)                   \
  RET NAME PARAMS {                                                  \
    using Fn = RET(*) PARAMS;                                        \
    return reinterpret_cast<Fn>(qor_service_entry(V, S)) ARGS;       \
  }
// The trap keeps the [[noreturn]] promise of the header if the operation ever comes back.
#define QOR_SERVICE_NORETURN(V, S, NAME, PARAMS, ARGS)               \
  void NAME PARAMS {                                                 \
    using Fn = void(*) PARAMS;                                       \
    reinterpret_cast<Fn>(qor_service_entry(V, S)) ARGS;              \
    __builtin_trap();                                                \
  }
// The operation receives the variable arguments as a va_list, hence the separate VPARAMS. The
// result is held so that va_end runs before the return, which rules out a void RET.
#define QOR_SERVICE_VA(V, S, NAME, RET, PARAMS, VPARAMS, LAST, VARGS) \
  RET NAME PARAMS {                                                  \
    using Fn = RET(*) VPARAMS;                                       \
    va_list args;                                                    \
    va_start(args, LAST);                                            \
    RET result = reinterpret_cast<Fn>(qor_service_entry(V, S)) VARGS; \
    va_end(args);                                                    \
    return result;                                                   \
  }
#include "host/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_NORETURN
#undef QOR_SERVICE_VA

}  // extern "C"
