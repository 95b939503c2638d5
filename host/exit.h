// Ending a procedure. A module's xexit (code, location) never returns: the
// host throws ExitUnwind, which passes through the module's frames (they hold
// nothing that needs more than their destructors) up to the host code that
// called the procedure main (run_step in step.h). Code outside a step that
// calls module routines which may end the run wraps them in catch_exit.
#pragma once

#include <functional>
#include <optional>

namespace qor::host {

// Thrown by the host's xexit; only host code catches it.
struct ExitUnwind {
  int code;
  int location;
};

struct ExitInfo {
  int code = 0;
  int location = 0;
};

// A service that logged in words why it returns `status` marks it here; a
// module's report of that status (xprrlog) then adds no line of raw codes.
void status_described(int status);

// Runs body; returns the code and location when it ended through xexit,
// nothing when it returned.
std::optional<ExitInfo> catch_exit(const std::function<void()>& body);

}  // namespace qor::host
