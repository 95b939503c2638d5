// The host core: the HostControlBlock with its tables (collating, character
// classes, missing values, national language, translation), the task record,
// run record and ProcInstance through which modules reach the running
// procedure, the service directory built from host/services.def, and the
// three memory handlers (start-up, second, task). One HostCore serves one qor
// process; unit tests make their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "frame/records.h"

namespace qor::host {

class HostCore {
 public:
  HostCore();
  ~HostCore();
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  HostControlBlock* gcb() { return &gcb_; }
  HostTaskRecord* task() { return &task_; }
  ProcInstance* proc() { return &proc_; }
  // Makes this host the one module code reaches through v_global_gcb_anchor
  // when the frame is linked into the same executable (unit tests), and the
  // one whose procedure state run_step resets.
  void attach();

  // A new procedure starts: its ProcInstance is cleared.
  void begin_procedure();
  // The procedure has ended: every block still held by the three handlers
  // (ModuleContext, grammar records, procedure records) is freed and the
  // ProcInstance cleared.
  void end_procedure();

  // The missing value the host stores for character code c.
  static double missing_value(char c);

 private:
  HostControlBlock gcb_{};
  HostTaskRecord task_{};
  HostRunRecord run_{};
  ProcInstance proc_{};
  HostMemHandler* startup_handler_ = nullptr;
  HostMemHandler* second_handler_ = nullptr;
  HostMemHandler* task_handler_ = nullptr;
  std::array<uint8_t, 256> comparison_{};
  std::array<uint8_t, 256> char_class_{};
  std::array<double, 256> missing_{};
  std::array<std::array<uint8_t, 256>, 5> translation_tables_{};
  TranslationTables translation_{};
  NlsRecord nls_{};
  std::array<uint8_t, 512> vector_used_{};
};

// The attached host, or null.
HostCore* current_host();

// Which missing value a double is: 0 when it is not missing, else '.', '_'
// or the letter 'A' to 'Z' (the inverse of HostCore::missing_value).
char missing_kind(double value);

}  // namespace qor::host
