// Builds the host control block and the tables modules read through it.
#include "host/hostcore.h"

#include <cctype>
#include <cstring>

#include "frame/services.h"
#include "host/directory.h"

namespace qor::host {

double HostCore::missing_value(char c) {
  // Top 16 bits all ones marks a missing value; the next byte tells which.
  const uint64_t code = static_cast<unsigned char>(c);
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
    for (auto& t : translation_tables_) t[c] = static_cast<uint8_t>(c);
    translation_tables_[2][c] = static_cast<uint8_t>(std::toupper(c));
    translation_tables_[3][c] = static_cast<uint8_t>(std::tolower(c));
  }
  missing_['_'] = missing_value('_');
  for (char c = 'A'; c <= 'Z'; ++c) missing_[static_cast<unsigned char>(c)] = missing_value(c);
  for (int k = 0; k < 5; ++k) translation_.table[k] = translation_tables_[k].data();

  gcb_.directory = service_directory();
  gcb_.vector_used = vector_used_.data();
  gcb_.comparison = comparison_.data();
  gcb_.char_class = char_class_.data();
  gcb_.missing = missing_.data();
  gcb_.nls = &nls_;
  gcb_.translation = &translation_;
}

HostCore::~HostCore() {
  if (v_global_gcb_anchor == &gcb_) v_global_gcb_anchor = nullptr;
}

void HostCore::attach() { v_global_gcb_anchor = &gcb_; }

}  // namespace qor::host
