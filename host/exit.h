// Ending a procedure. A module's xexit (code, location) never returns: the
// host throws ExitUnwind, which passes through the module's frames (they hold
// nothing that needs more than their destructors) up to the host code that
// called the procedure main (call_procedure_main below; run_step in step.h
// for the host's own step bodies). Code outside a step that
// calls module routines which may end the run wraps them in catch_exit.
#pragma once

#include <functional>
#include <optional>

namespace qor::host {

class Step;

// Thrown by the host's xexit; only host code catches it.
struct ExitUnwind {
  int code;
  int location;
};

struct ExitInfo {
  int code = 0;
  int location = 0;
};

// Calls a procedure main inside the current step and returns its result.
// An xexit inside it is caught right at the main's caller, so the unwind
// passes only the module's frames; the code is returned and the step keeps
// the code and location (procedure_exit), which run_step reports as an end
// through xexit.
int call_procedure_main(int (*main)());

// The code and location of the xexit that ended the procedure main of the
// step, or null when the main has not ended through xexit.
const ExitInfo* procedure_exit(Step& step);

// Runs body; returns the code and location when it ended through xexit,
// nothing when it returned.
std::optional<ExitInfo> catch_exit(const std::function<void()>& body);

}  // namespace qor::host
