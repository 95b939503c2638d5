// The host core: the HostControlBlock with its tables (collating, character
// classes, missing values, national language, translation), the service
// directory built from host/services.def, and the memory handlers. One
// HostCore serves one qor process; unit tests make their own.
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
  // Makes this host the one module code reaches through v_global_gcb_anchor
  // when the frame is linked into the same executable (unit tests).
  void attach();

  // The missing value the host stores for character code c.
  static double missing_value(char c);

 private:
  HostControlBlock gcb_{};
  std::array<uint8_t, 256> comparison_{};
  std::array<uint8_t, 256> char_class_{};
  std::array<double, 256> missing_{};
  std::array<std::array<uint8_t, 256>, 5> translation_tables_{};
  TranslationTables translation_{};
  NlsRecord nls_{};
  std::array<uint8_t, 256> vector_used_{};
};

}  // namespace qor::host
