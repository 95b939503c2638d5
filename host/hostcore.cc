// Builds the host control block, the tables modules read through it, the
// task plumbing and the memory handlers.
#include "host/hostcore.h"

#include <cctype>
#include <cstring>

#include "frame/services.h"
#include "host/directory.h"
#include "host/memory.h"

namespace qor::host {

namespace {
// Sets up one host's control block and the tables it points to, then recycles procedure state
// between runs. The constructor wires everything together, attach publishes the host through the
// two global pointers, and begin_procedure and end_procedure bracket each procedure. The records
// point at one another inside the same object, so it must stay where it was built.
HostCore* g_current = nullptr;
}

HostCore* current_host() { return g_current; }

double HostCore::missing_value(char c) {
  // Top 16 bits all ones marks a missing value; the next byte tells which.
  const uint64_t code = static_cast<unsigned char>(c);
  // For '.', code 0x2E, the bits are 0xFFFF2E0000000000, a NaN.
  const uint64_t bits = 0xFFFF000000000000ull | (code << 40);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

HostCore::HostCore() {
  for (int c = 0; c < 256; ++c) {
    comparison_[c] = static_cast<uint8_t>(c);
    uint8_t cls = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') cls |= 0x08;
    if (std::isalpha(c)) cls |= 0x01;
    if (std::isdigit(c)) cls |= 0x02;
    if (c == '_') cls |= 0x04;
    char_class_[c] = cls;
    missing_[c] = missing_value('.');
    // Tables 2 and 3 are then overwritten with upper and lower case; the others stay identity
    // maps.
    for (auto& t : translation_tables_) t[c] = static_cast<uint8_t>(c);
    translation_tables_[2][c] = static_cast<uint8_t>(std::toupper(c));
    translation_tables_[3][c] = static_cast<uint8_t>(std::tolower(c));
  }
  // These must follow the loop, which filled every entry with the '.' value.
  missing_['_'] = missing_value('_');
  for (char c = 'A'; c <= 'Z'; ++c) missing_[static_cast<unsigned char>(c)] = missing_value(c);
  for (int k = 0; k < 5; ++k) translation_.table[k] = translation_tables_[k].data();

  // The pools must exist before the control block copies their pointers below.
  startup_handler_ = make_pool(false);
  second_handler_ = make_pool(false);
  task_handler_ = make_pool(false);

  task_.in_charge = 1;
  task_.run = &run_;
  task_.handle = &task_;
  run_.proc = &proc_;

  gcb_.directory = service_directory();
  gcb_.vector_used = vector_used_.data();
  gcb_.task = &task_;
  gcb_.startup_handler = startup_handler_;
  gcb_.comparison = comparison_.data();
  gcb_.char_class = char_class_.data();
  gcb_.missing = missing_.data();
  gcb_.second_handler = second_handler_;
  gcb_.nls = &nls_;
  gcb_.task_handler = task_handler_;
  gcb_.translation = &translation_;
  gcb_.alt_task = nullptr;
}

HostCore::~HostCore() {
  // Another host may have attached since, and its pointers must survive.
  if (v_global_gcb_anchor == &gcb_) v_global_gcb_anchor = nullptr;
  if (g_current == this) g_current = nullptr;
  destroy_pool(task_handler_);
  destroy_pool(second_handler_);
  destroy_pool(startup_handler_);
}

char missing_kind(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Infinities and ordinary NaNs such as 0xFFF8000000000000 fail this test and count as not
  // missing.
  if ((bits >> 48) != 0xFFFFu) return 0;
  const char c = static_cast<char>((bits >> 40) & 0xFF);
  return (c == '_' || (c >= 'A' && c <= 'Z')) ? c : '.';
}

void HostCore::attach() {
  v_global_gcb_anchor = &gcb_;
  g_current = this;
}

void HostCore::begin_procedure() { proc_ = ProcInstance{}; }

void HostCore::end_procedure() {
  // Pools are emptied, not destroyed, so the pointers in the control block stay valid.
  release_blocks(task_handler_);
  release_blocks(second_handler_);
  release_blocks(startup_handler_);
  proc_ = ProcInstance{};
}

}  // namespace qor::host
