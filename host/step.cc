// The step lifecycle (see step.h).
#include "host/step.h"

#include <algorithm>
#include <exception>

#include "frame/records.h"
#include "host/exit.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/print_file.h"

namespace qor::host {

bool logged_error(const StepReport& report) {
  if (report.errors_logged > report.errors_taken_back) return true;
  if (report.errors_logged > 0) return false;
  if (report.error_logged) return true;
  for (const auto& e : report.log)
    if (e.cls == "ERROR") return true;
  return false;
}

int step_errors_logged() {
  Step* step = current_step_or_null();
  return step != nullptr ? step->report().errors_logged : 0;
}

void step_errors_taken_back(int mark) {
  Step* step = current_step_or_null();
  if (step == nullptr) return;
  StepReport& r = step->report();
  // Each ERROR goes once: errors before the last mark taken back are not
  // counted again, so a later ERROR still fails the step.
  const int from = std::max(mark, r.errors_taken_back_to);
  if (r.errors_logged > from) r.errors_taken_back += r.errors_logged - from;
  r.errors_taken_back_to = std::max(r.errors_taken_back_to, r.errors_logged);
}

bool step_succeeded(const StepReport& report) {
  return (report.exit == 0 || report.exit == kStepWarnings) && !logged_error(report);
}

StepResult run_step(StepReport& report, const std::function<int()>& body) {
  Step step(&report);
  Step* outer = current_step_or_null();
  set_current_step(&step);
  HostCore* host = current_host();
  if (host != nullptr) host->begin_procedure();
  // An OPTIONS statement before the step may have changed the page's sizes.
  print_file().follow_options();
  StepResult result;
  try {
    result.code = body();
    if (const ExitInfo* e = procedure_exit(step)) {
      result.code = e->code;
      result.location = e->location;
      result.exited = true;
    }
  } catch (const ExitUnwind& e) {
    result.code = e.code;
    result.location = e.location;
    result.exited = true;
  } catch (const std::bad_alloc&) {
    log_message(100, 10, 0.0);
    result.code = kExitMemory;
  } catch (const std::exception& e) {
    log_message(100, 12, e.what());
    result.code = kExitInternal;
  } catch (...) {
    log_message(100, 12, "an exception of unknown type");
    result.code = kExitInternal;
  }
  // A step that logged an ERROR has failed, whatever its main returned: the
  // run's exit status shows it and its output data sets are not committed.
  if (result.code == 0 && logged_error(report)) result.code = kExitOption;
  // Results the module marked as questionable (a fit that stopped short of
  // convergence), or that came with a WARNING, are kept, and the step's
  // code tells a script so.
  if (result.code == 0 && (report.questionable || report.warning_logged)) result.code = kStepWarnings;
  // The code is known before the resources go, so that closing an output
  // data set can tell a failed step from a good one. A host service's status
  // passed on by the module (a negative code) means nothing to the user: the
  // step's code is then the one the run's exit status gives it, 255.
  report.exit = result.code < 0 ? kStepServiceFailed : result.code;
  step.release();
  // Committing the step's output data sets may fail (a write error, logged):
  // the step has failed then, through a host service, whatever it returned.
  if (report.service_failed) {
    result.code = -1;
    report.exit = kStepServiceFailed;
  } else if ((result.code == 0 || result.code == kStepWarnings) && logged_error(report)) {
    result.code = kExitOption;
    report.exit = result.code;
  }
  // Releasing the resources may still warn (a MAKE request whose table never
  // came): a WARNING gives the warnings code.
  if (result.code == 0 && report.warning_logged) {
    result.code = kStepWarnings;
    report.exit = result.code;
  }
  if (host != nullptr) host->end_procedure();
  set_current_step(outer);
  return result;
}

}  // namespace qor::host
