// A parsed statement's list slots as values: the names of a text list
// (entries of the slot's width, trailing blanks dropped), its numbers, its
// codes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/stmtrec.h"

inline std::vector<std::string> slot_names(const OptionSlot& slot) {
  std::vector<std::string> out;
  const int n = slot_count(slot);
  const int w = slot.width > 0 ? slot.width : 16;
  const char* p = static_cast<const char*>(slot.list);
  for (int i = 0; p != nullptr && i < n; ++i) {
    std::string name(p + static_cast<size_t>(i) * w, static_cast<size_t>(w));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out.push_back(std::move(name));
  }
  return out;
}

inline std::vector<double> slot_doubles(const OptionSlot& slot) {
  std::vector<double> out(static_cast<size_t>(std::max<int16_t>(0, slot_count(slot))));
  if (!out.empty() && slot.list != nullptr) std::memcpy(out.data(), slot.list, out.size() * sizeof(double));
  return out;
}

inline std::vector<int> slot_codes(const OptionSlot& slot) {
  std::vector<int> out;
  const auto* p = static_cast<const int16_t*>(slot.list);
  for (int i = 0; p != nullptr && i < slot_count(slot); ++i) out.push_back(p[i]);
  return out;
}
