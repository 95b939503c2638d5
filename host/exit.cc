// xexit and xprrlog: the end of a procedure and the report of a host code.
#include "host/exit.h"

#include <cstdio>

#include "host/directory.h"
#include "host/log.h"
#include "host/run.h"

namespace qor::host {

namespace {

// How the step's procedure main ended, when it ended through xexit.
struct ProcedureExit : Resource {
  ExitInfo info;
};

}  // namespace

int call_procedure_main(int (*main)()) {
  try {
    return main();
  } catch (const ExitUnwind& e) {
    Step* step = current_step_or_null();
    if (step == nullptr) throw;
    step->state<ProcedureExit>().info = {e.code, e.location};
    return e.code;
  }
}

const ExitInfo* procedure_exit(Step& step) {
  const ProcedureExit* e = step.find<ProcedureExit>();
  return e != nullptr ? &e->info : nullptr;
}

std::optional<ExitInfo> catch_exit(const std::function<void()>& body) {
  try {
    body();
  } catch (const ExitUnwind& e) {
    return ExitInfo{e.code, e.location};
  }
  return std::nullopt;
}

namespace svc {

void xexit(int code, int location) { throw ExitUnwind{code, location}; }

int xprrlog(int reserved, int code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code) & 0x803FFFFFu);
  log_message(100, 11, code, hex);
  return 0;
}

}  // namespace svc

}  // namespace qor::host
