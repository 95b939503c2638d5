// xexit and xprrlog: the end of a procedure and the report of a host code.
#include "host/exit.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/directory.h"
#include "host/log.h"
#include "host/run.h"

namespace qor::host {

namespace {

// The statuses the current step's services have described in words.
struct DescribedStatuses : Resource {
  std::vector<int> codes;
};

bool described(int code) {
  Step* step = current_step_or_null();
  if (step == nullptr) return false;
  const DescribedStatuses* d = step->find<DescribedStatuses>();
  return d != nullptr && std::find(d->codes.begin(), d->codes.end(), code) != d->codes.end();
}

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

void status_described(int status) {
  Step* step = current_step_or_null();
  if (step == nullptr || described(status)) return;
  step->state<DescribedStatuses>().codes.push_back(status);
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
  // The service has said what went wrong: the code adds nothing for the user.
  if (described(code)) return 0;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code) & 0x803FFFFFu);
  log_message(100, 11, code, hex);
  return 0;
}

}  // namespace svc

}  // namespace qor::host
