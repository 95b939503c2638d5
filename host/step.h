// One procedure step from start to end: the step is made current, its body
// (the procedure main, or the host's own DATA or OPTIONS work) runs, an
// xexit from anywhere inside it is caught here, and then everything the step
// held is released, newest first: its resources (pools, utility files,
// data-set handles, output-table state), and the blocks of the host's
// memory handlers (ModuleContext and procedure records).
#pragma once

#include <functional>

#include "host/run.h"

namespace qor::host {

struct StepResult {
  int code = 0;          // xexit code, or the body's result when it returned
  int location = 0;      // xexit location
  bool exited = false;   // ended through xexit
};

// The code of a step that logged warnings and produced its results.
constexpr int kStepWarnings = 4;
// The code of a step stopped by the failure of a host service: the module
// passes the service's negative status on; the step's report, the log and
// the run's exit status all give 255.
constexpr int kStepServiceFailed = 255;

// True when the step's log holds an ERROR entry that was not set aside with
// a statement the procedure took back.
bool logged_error(const StepReport& report);

// ERROR entries the current step has logged so far (0 outside a step): the
// mark from which step_errors_taken_back counts.
int step_errors_logged();

// The procedure took back the statement in progress (interactive mode): the
// ERRORs logged since `mark` went with it and no longer fail the step. The
// procedure's own message about the take-back decides the step's code.
void step_errors_taken_back(int mark);

// True when the step ended well enough for its output data sets to be
// committed: code 0 or kStepWarnings, and no ERROR logged.
bool step_succeeded(const StepReport& report);

// Runs body as one step reporting into report (report.exit gets the code).
// A body that returns 0 after logging an ERROR ends the step with code 2000.
// An exception other than xexit's is logged as an internal error (100/12)
// and ends the step with code 9999.
StepResult run_step(StepReport& report, const std::function<int()>& body);

}  // namespace qor::host
