// The process-wide session and the current step pointer.
#include "host/run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qor::host {

namespace detail {
Step* g_current_step = nullptr;
}

uint64_t ResourceSet::next_generation() {
  static std::atomic<uint64_t> last{0};
  // Lookups are remembered per type, not per set, so a number shared by two sets would let one
  // return the other's resource; counting from 1 leaves 0 for nothing remembered.
  return ++last;
}

Session& current_session() {
  static Session session;
  return session;
}

Step& current_step() {
  if (detail::g_current_step == nullptr) {
    std::fputs("qor: internal error: host service called outside a step\n", stderr);
    std::abort();
  }
  return *detail::g_current_step;
}

// The step is borrowed, not owned: reset this to null before the step is destroyed.
void set_current_step(Step* step) { detail::g_current_step = step; }

void keep_log_entry(StepReport& report, LogEntry entry) {
  if (entry.cls == "ERROR") {
    report.error_logged = true;
    ++report.errors_logged;
  }
  if (entry.cls == "WARNING") report.warning_logged = true;
  if (entry.set != 0) {
    if (report.kept_messages < kReportMessages) {
      ++report.kept_messages;
      report.log.push_back(std::move(entry));
      return;
    }
  } else if (report.kept_lines < kReportLines && report.kept_line_bytes + entry.text.size() <= kReportLineBytes) {
    ++report.kept_lines;
    report.kept_line_bytes += entry.text.size();
    report.log.push_back(std::move(entry));
    return;
  }
  // A numbered message past its limit lands here without taking a plain line's place; after a long
  // plain line is dropped, a shorter one may still fit.
  ++report.dropped;
}

}  // namespace qor::host
