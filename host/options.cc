// Host option store and xoptcgt / xoptigt.
#include "host/options.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "host/directory.h"
#include "host/log.h"
#include "host/memory.h"
#include "host/text.h"

namespace qor::host {

namespace {

// The keys here are the complete set of options: set_option changes existing entries and never
// adds one, so a name missing from this table is reported as unknown. These values skip
// set_option's checks and must already be in the form it would store.
const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> d = {
      {"DEBUG", ""},         {"INTERACTIVE", "0"}, {"FORMCHAR", "|-+++++++++"},
      {"PROBSIG", "0"},      {"VALIDVARNAME", "V7"}, {"SORTSEQ", "ASCII"},
      {"SORTSIZE", "268435456"}, {"MEMSIZE", "0"}, {"LINESIZE", "80"},
      {"PAGESIZE", "60"},   {"GENERIC", "0"},         {"STIMER", "0"},
      // The listing shows no date or page number: DATE and NUMBER are
      // taken and change nothing.
      {"DATE", "1"},        {"NUMBER", "1"},
  };
  return d;
}

// Starts as a copy of the defaults on first use. option_text and the svc calls hand out pointers
// into these strings, so a later set or reset can invalidate text a caller still holds.
std::map<std::string, std::string>& store() {
  static std::map<std::string, std::string> s = defaults();
  return s;
}

// Takes decimal digits only: an empty text, a sign, a blank or a suffix fails, and *out is then
// left as it was.
bool parse_integer(std::string_view text, long long max, long long* out) {
  if (text.empty() || text.size() > 19) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Bytes with an optional K, M or G suffix.
bool parse_bytes(std::string_view text, long long* out) {
  long long scale = 1;
  if (!text.empty()) {
    const char s = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    if (s == 'K') scale = 1024;
    if (s == 'M') scale = 1024LL * 1024;
    if (s == 'G') scale = 1024LL * 1024 * 1024;
    if (scale != 1) text.remove_suffix(1);
  }
  long long v = 0;
  // The limit is divided by the scale before the multiplication, so the product cannot pass 2^50.
  // "64K" gives 64 * 1024 = 65536; a lone "K" leaves no digits and fails.
  if (!parse_integer(text, (1LL << 50) / scale, &v)) return false;
  *out = v * scale;
  return true;
}

}  // namespace

// The store is written only after the option's own check passes, so a rejected value leaves the
// old one in force. DEBUG has no check and takes any text.
OptionStatus set_option(std::string_view name_in, std::string_view value_in) {
  std::string name = ascii_upper(name_in);
  // LS= and PS= are LINESIZE= and PAGESIZE=.
  if (name == "LS") name = "LINESIZE";
  if (name == "PS") name = "PAGESIZE";
  auto& s = store();
  auto it = s.find(name);
  if (it == s.end()) return OptionStatus::kUnknown;
  std::string value(value_in);
  // Upper case lets the checks below match exactly, so "upcase" passes for VALIDVARNAME. DEBUG and
  // FORMCHAR keep the caller's spelling.
  if (name != "DEBUG" && name != "FORMCHAR") value = ascii_upper(value);
  long long n = 0;
  if (name == "INTERACTIVE" || name == "SORTSIZE") {
    if (!parse_integer(value, 0x7FFFFFFF, &n)) return OptionStatus::kBadValue;
  } else if (name == "LINESIZE") {
    if (!parse_integer(value, 256, &n) || n < 64) return OptionStatus::kBadValue;
  } else if (name == "PAGESIZE") {
    if (!parse_integer(value, 32767, &n) || n < 15) return OptionStatus::kBadValue;
  } else if (name == "PROBSIG") {
    if (value != "0" && value != "1" && value != "2") return OptionStatus::kBadValue;
  } else if (name == "GENERIC" || name == "STIMER" || name == "DATE" || name == "NUMBER") {
    if (value != "0" && value != "1") return OptionStatus::kBadValue;
  } else if (name == "VALIDVARNAME") {
    if (value != "V6" && value != "V7" && value != "UPCASE" && value != "ANY")
      return OptionStatus::kBadValue;
  } else if (name == "SORTSEQ") {
    if (!collating_sequence_known(value)) return OptionStatus::kBadValue;
  } else if (name == "FORMCHAR") {
    if (value.empty() || value.size() > 64) return OptionStatus::kBadValue;
  } else if (name == "MEMSIZE") {
    if (!parse_bytes(value, &n)) return OptionStatus::kBadValue;
    // The new budget applies from the next allocation. The value is stored as plain bytes, "2m" as
    // "2097152", because xyrngef rejects text with a suffix and xoptigt would stop at it.
    set_memory_budget(static_cast<size_t>(n));
    value = std::to_string(n);
  }
  it->second = std::move(value);
  return OptionStatus::kSet;
}

bool set_option_logged(std::string_view name, std::string_view value) {
  // The log's inserts are C strings, and a string_view need not end in a null, hence the copies.
  const std::string n(name), v(value);
  switch (set_option(name, value)) {
    case OptionStatus::kSet:
      return true;
    case OptionStatus::kUnknown:
      log_message(100, 20, n.c_str());
      return false;
    case OptionStatus::kBadValue:
      if (ascii_upper(n) == "SORTSEQ")
        log_message(100, 74, v.c_str(), collating_sequence_names().c_str());
      else
        log_message(100, 21, v.c_str(), n.c_str());
      return false;
  }
  return false;
}

// These are the names set_option limits to "0" or "1"; the two lists have to agree.
bool switch_option(std::string_view name) {
  const std::string n = ascii_upper(name);
  return n == "GENERIC" || n == "STIMER" || n == "DATE" || n == "NUMBER";
}

// Null for an unknown name. The short forms LS and PS are resolved only in set_option, so they are
// unknown here.
const std::string* option_text(std::string_view name) {
  auto& s = store();
  auto it = s.find(ascii_upper(name));
  return it == s.end() ? nullptr : &it->second;
}

void reset_options() {
  store() = defaults();
  // The budget is held apart from the store, so it is cleared separately to match the MEMSIZE
  // default of "0".
  set_memory_budget(0);
}

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const auto& [k, v] : defaults()) names.push_back(k);
  return names;
}

namespace svc {

// An unknown option and an empty one both return ""; only the status tells them apart.
const char* xoptcgt(const char* name, int* status) {
  const std::string* v = name == nullptr ? nullptr : option_text(name);
  if (status != nullptr) *status = v == nullptr ? kOptionUnknown : 0;
  return v == nullptr ? "" : v->c_str();
}

// With a name, code is its length (1 to 64), so the name needs no terminator; with a null name,
// code selects the text instead, and only kDebugSwitchList is known.
int xyrcgef(const char* name, int code, int r3, int r4, int flags, const char** text, int* len,
            int r8, void* task) {
  const std::string* v = nullptr;
  if (name == nullptr)
    v = code == kDebugSwitchList ? option_text("DEBUG") : nullptr;
  else if (code > 0 && code <= 64)
    v = option_text(std::string_view(name, static_cast<size_t>(code)));
  if (text != nullptr) *text = v == nullptr ? "" : v->c_str();
  if (len != nullptr) *len = v == nullptr ? 0 : static_cast<int>(v->size());
  return v == nullptr ? kOptionUnknown : 0;
}

int xyrngef(const char* name, int name_len, int r3, int r4, int flags, double* value, int r7,
            int r8) {
  const std::string* v = name == nullptr || name_len <= 0 || name_len > 64
                             ? nullptr
                             : option_text(std::string_view(name, static_cast<size_t>(name_len)));
  if (v == nullptr) return kOptionUnknown;
  char* end = nullptr;
  const double d = std::strtod(v->c_str(), &end);
  // The whole text must be a number: "80" gives 80.0, while "V7" or an empty value reports
  // kOptionUnknown and leaves *value untouched.
  if (end == v->c_str() || *end != '\0') return kOptionUnknown;
  if (value != nullptr) *value = d;
  return 0;
}

// A result of 0 is ambiguous: it stands for a null or unknown name, text with no leading number
// such as "V7", or a real zero.
int xoptigt(const char* name) {
  const std::string* v = name == nullptr ? nullptr : option_text(name);
  if (v == nullptr) return 0;
  return static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
}

}  // namespace svc

}  // namespace qor::host
