// The service directory: per vector, the table of the host's operations, as
// listed in host/services.def. Every operation is implemented in namespace
// qor::host::svc with the signature of its row.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "frame/records.h"
#include "frame/service_types.h"

namespace qor::host {

namespace svc {
#define QOR_SERVICE(V, S, NAME, RET, PARAMS, ARGS) RET NAME PARAMS;
#define QOR_SERVICE_NORETURN(V, S, NAME, PARAMS, ARGS) [[noreturn]] void NAME PARAMS;
#define QOR_SERVICE_VA(V, S, NAME, RET, PARAMS, VPARAMS, LAST, VARGS) RET NAME VPARAMS;
#include "host/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_NORETURN
#undef QOR_SERVICE_VA
}  // namespace svc

// One row of host/services.def.
struct ServiceRow {
  int vector;
  int slot;
  const char* name;
  void* entry;
};

// Every row, in file order.
const ServiceRow* service_rows(int* count);

// The directory: an array of 512 vector tables (null where a vector has no
// operations), each table as long as its highest slot plus one.
void* const* const* service_directory();

}  // namespace qor::host
