// The semantic routines of the host parser (see semantics.h): statement
// records, flags, option slots, variable, number and text lists, data-set
// options, value ranges and checks.
#include "host/semantics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/dataset.h"
#include "host/dataset_options.h"
#include "host/directory.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/run.h"
#include "host/cmpcore.h"
#include "host/semanticsint.h"

namespace qor::host {

namespace {

using SemState = Parser::SemState;

constexpr int kProcSlots = 40;     // option area of the procedure statement
constexpr int kNameWidth = 32;     // entries of name lists
constexpr long kRangeLimit = 100000;  // entries one TO range may produce

bool is_number(const Token& t) { return t.kind == kTokInt || t.kind == kTokNumber; }
bool is_name(const Token& t) { return t.kind == kTokName; }
bool is_value(const Token& t) {
  return t.kind == kTokName || t.kind == kTokString || is_number(t) || t.kind == kTokCompound ||
         t.kind == kTokFormat || t.kind == kTokMissing || t.kind == kTokDate ||
         t.kind == kTokTime || t.kind == kTokDateTime;
}
// The host's rule on names for a name token as the user wrote it: false
// (after message 100/73) when it is longer than a variable name may be; the
// statement then fails, so that no slot takes a name cut short.
bool name_rule(Parser& p, const Token& t) {
  if (variable_name_fits(t.raw.empty() ? t.text : t.raw)) return true;
  p.fail_statement();
  return false;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string fmt(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

ParsedStatement* new_record(Parser& p, int n_slots) {
  SemState& s = p.sem();
  const size_t bytes = offsetof(ParsedStatement, slots) + sizeof(OptionSlot) * static_cast<size_t>(n_slots);
  auto* r = static_cast<ParsedStatement*>(p.arena().alloc(bytes));
  std::memset(r->keyword, ' ', sizeof r->keyword);
  const std::string& kw = p.statement_keyword();
  std::memcpy(r->keyword, kw.data(), std::min(kw.size(), sizeof r->keyword));
  s.n_slots[r] = n_slots;
  return r;
}

// The record lists and options go to.
ParsedStatement* target(Parser& p) {
  SemState& s = p.sem();
  return s.list_statement ? s.head : s.cur;
}

void store_number(Parser& p, OptionSlot* slot, double v) {
  slot->state = 1;
  slot->kind = kSlotNumber;
  set_slot_number(*slot, v);
}

void store_text(Parser& p, OptionSlot* slot, const std::string& text, uint8_t kind) {
  slot->state = 1;
  slot->kind = kind;
  set_slot_count(*slot, static_cast<int16_t>(std::min<size_t>(text.size(), 32767)));
  slot->list = p.arena().copy_text(text);
}

// The largest magnitude of a count: procedures keep counts, seeds and
// iteration limits as 32-bit integers.
constexpr double kCountLimit = 2147483647.0;

// Applies the pending negation and range check to a number; false when the
// check fails (message logged). Every number must be finite (1e999 is no
// number of the range, not +inf), and a count (`count`) must also fit the
// 32-bit integers: the check is made on the value as written, before any
// procedure narrows it.
bool check_number(Parser& p, const Token& t, double* v, bool count = false) {
  SemState& s = p.sem();
  if (s.negate_next) {
    *v = -*v;
    s.negate_next = false;
  }
  const bool ranged = s.range_check;
  s.range_check = false;
  double lo = ranged ? s.range_lo : -std::numeric_limits<double>::max();
  double hi = ranged && s.range_has_hi ? s.range_hi : std::numeric_limits<double>::max();
  if (count) {
    lo = std::max(lo, -kCountLimit);
    hi = std::min(hi, kCountLimit);
  }
  if (std::isfinite(*v) && *v >= lo && *v <= hi) return true;
  const bool has_lo = ranged || count, has_hi = (ranged && s.range_has_hi) || count;
  const std::string range = has_lo && has_hi ? "[" + fmt(lo) + ", " + fmt(hi) + "]"
                            : has_lo         ? "[" + fmt(lo) + ", )"
                                             : "the range of numbers";
  const std::string written = (*v < 0 && !t.raw.empty() && t.raw[0] != '-' ? "-" : "") + t.raw;
  p.error(4, t, std::isfinite(*v) || t.raw.empty() ? fmt(*v) : written, range);
  return false;
}

// ---- lists ------------------------------------------------------------------

void add_variable(Parser& p, const Token& at, const KnownVariable& v) {
  SemState& s = p.sem();
  if (s.list_record == nullptr) return;
  OptionSlot* slot = record_slot(p, s.list_record, s.list_code);
  if (slot == nullptr) return;
  if (s.list_kind == 1 && v.type == 2) {
    p.error(6, at, v.name, "numeric");
    return;
  }
  const int16_t n = static_cast<int16_t>(v.number);
  std::memcpy(append_entry(p, slot, sizeof n), &n, sizeof n);
  if (s.list_record == s.head && s.list_code == 0) {
    s.by.push_back({v.name, s.by_descending_next});
    s.by_descending_next = false;
  }
}

// Resolves one name of a variable list.
void add_named(Parser& p, const Token& t) {
  const KnownVariable v = p.find_variable(t.raw.empty() ? t.text : t.raw, true);
  if (v.number == 0) {
    p.error(5, t, t.raw);
    return;
  }
  add_variable(p, t, v);
}

// Splits "ABC12" into "ABC" and 12; false without trailing digits, or with
// more than 9 (a number beyond the longs would make a range without end).
bool split_numbered(const std::string& name, std::string* prefix, long* number, size_t* digits) {
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == name.size() || i == 0 || name.size() - i > 9) return false;
  *prefix = name.substr(0, i);
  *digits = name.size() - i;
  *number = std::strtol(name.c_str() + i, nullptr, 10);
  return true;
}

}  // namespace

std::vector<KnownVariable> range_variables(Parser& p, int form, const std::vector<std::string>& ends, const Token& at) {
  std::vector<KnownVariable> out;
  const auto& vars = p.variables();
  if (form == 2) {
    std::string pa, pb;
    long na = 0, nb = 0;
    size_t da = 0, db = 0;
    if (!split_numbered(ends.front(), &pa, &na, &da) || !split_numbered(ends.back(), &pb, &nb, &db) ||
        upper(pa) != upper(pb) || na > nb || nb - na > kRangeLimit) {
      p.error(15, at, ends.front() + "-" + ends.back());
      return out;
    }
    for (long k = na; k <= nb; ++k) {
      const std::string name = pa + std::to_string(k);
      const KnownVariable v = p.find_variable(name, true);
      if (v.number == 0)
        p.error(5, at, name);
      else
        out.push_back(v);
    }
    return out;
  }
  if (!p.data_bound()) {
    p.error(11, at, form == 7 ? "_NUMERIC_" : form == 8 ? "_CHARACTER_" : ends.front() + (form == 3 ? "--" : "-") + ends.back());
    return out;
  }
  int a = 1, b = static_cast<int>(vars.size());
  if (form >= 3 && form <= 5) {
    a = p.find_variable(ends.front(), false).number;
    b = p.find_variable(ends.back(), false).number;
    if (a == 0) p.error(5, at, ends.front());
    if (b == 0) p.error(5, at, ends.back());
    if (a == 0 || b == 0) return out;
    if (a > b) std::swap(a, b);
  }
  for (int k = a; k <= b; ++k) {
    const KnownVariable& v = vars[static_cast<size_t>(k - 1)];
    if (((form == 4 || form == 7) && v.type != 1) || ((form == 5 || form == 8) && v.type != 2)) continue;
    out.push_back(v);
  }
  return out;
}

namespace {

// Expands one element of a variable list by its form.
void expand_element(Parser& p, int form) {
  SemState& s = p.sem();
  // The type word of a-NUMERIC-b reaches the list as a keyword, not as a
  // name: every name here is a variable's, NUMERIC or CHAR standing alone
  // too.
  std::vector<Token> names;
  for (const Token& t : s.element)
    if (is_name(t)) names.push_back(t);
  const Token at = s.element.empty() ? p.last_shifted() : s.element.front();
  s.element.clear();
  switch (form) {
    case 1:
    default:
      for (const Token& t : names) add_named(p, t);
      return;
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8: {
      if (form <= 5 && names.size() < 2) return;
      std::vector<std::string> ends;
      if (form <= 5) ends = {names.front().raw, names.back().raw};
      for (const KnownVariable& v : range_variables(p, form, ends, at)) add_variable(p, at, v);
      return;
    }
    case 6:
    case 9: {
      if (!p.data_bound()) {
        p.error(11, at, form == 6 && !names.empty() ? names.front().raw + ":" : "_ALL_");
        return;
      }
      const std::string prefix = form == 6 && !names.empty() ? names.front().text : "";
      bool any = false;
      for (const KnownVariable& v : p.variables()) {
        if (form == 6 && upper(v.name).rfind(prefix, 0) != 0) continue;
        add_variable(p, at, v);
        any = true;
      }
      if (!any && form == 6) p.error(5, at, prefix + ":");
      return;
    }
  }
}

void expand_number_range(Parser& p) {
  SemState& s = p.sem();
  if (s.range_state < 2 || s.list_record == nullptr) {
    s.range_state = 0;
    return;
  }
  OptionSlot* slot = record_slot(p, s.list_record, s.list_code);
  const double step = s.range_step;
  s.range_state = 0;
  if (slot == nullptr) return;
  // A step of 0, or one leading away from the end, gives nothing after the
  // start.
  if (step == 0 || (s.range_end - s.range_start) / step < 0) {
    log_message(101, 19, s.range_line, s.range_column, s.range_start, s.range_end, step);
    return;
  }
  // The count is bounded as a double before it narrows.
  const double steps = std::floor((s.range_end - s.range_start) / step + 1e-9);
  if (!(steps >= 0)) return;
  const long n = static_cast<long>(std::min(steps, static_cast<double>(kRangeLimit)));
  for (long k = 1; k <= n; ++k) {
    const double v = s.range_start + static_cast<double>(k) * step;
    std::memcpy(append_entry(p, slot, sizeof v), &v, sizeof v);
  }
}

void close_list(Parser& p) {
  SemState& s = p.sem();
  s.effect_item = false;
  if (s.effects_open) {
    s.effects_open = false;
    std::vector<Token> tokens;
    tokens.swap(s.effect_tokens);
    s.effect_depth = 0;
    ParsedStatement* r = s.list_record;
    OptionSlot* slot = r != nullptr && s.list_kind == 15 ? record_slot(p, r, s.list_code) : nullptr;
    build_effects(p, tokens, r != nullptr ? r : target(p), slot);
  }
  if (!s.element.empty()) {
    // Names left without a form routine are single names.
    expand_element(p, 1);
  }
  expand_number_range(p);
  s.list_code = -1;
  s.list_kind = 0;
  s.list_record = nullptr;
  s.range_part = 0;
}

void open_list(Parser& p, int code, int kind) {
  close_list(p);
  SemState& s = p.sem();
  ParsedStatement* r = target(p);
  OptionSlot* slot = record_slot(p, r, code);
  if (slot == nullptr) return;
  s.list_code = code;
  s.list_kind = kind;
  s.list_once = false;
  s.list_record = r;
  switch (kind) {
    case 1:
    case 3: slot->kind = kSlotVariables; break;
    case 4:
    case 6: slot->kind = kSlotNumbers; break;
    case 9:
      slot->kind = kSlotTexts;
      slot->width = kNameWidth;
      break;
    case 15:
      slot->kind = kSlotEffects;
      s.effects_open = true;
      s.effect_tokens.clear();
      s.effect_depth = 0;
      break;
    default: slot->kind = kSlotVariables; break;
  }
}

void append_text(Parser& p, OptionSlot* slot, const std::string& text, int width) {
  slot->kind = kSlotTexts;
  if (slot->width <= 0) slot->width = static_cast<int16_t>(width > 0 ? width : 16);
  const int w = slot->width;
  char* e = static_cast<char*>(append_entry(p, slot, static_cast<size_t>(w)));
  std::memset(e, ' ', static_cast<size_t>(w));
  std::memcpy(e, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(w)));
}

// A number arriving in an open number list.
void list_number(Parser& p, const Token& t, double v) {
  SemState& s = p.sem();
  OptionSlot* slot = record_slot(p, s.list_record, s.list_code);
  if (slot == nullptr) return;
  if (s.range_part == 1) {
    s.range_end = v;
    s.range_line = t.line;
    s.range_column = t.column;
    s.range_step = 1;
    s.range_state = 2;
    s.range_part = 0;
    return;
  }
  if (s.range_part == 2) {
    s.range_step = v;
    s.range_state = 3;
    s.range_part = 0;
    return;
  }
  expand_number_range(p);
  std::memcpy(append_entry(p, slot, sizeof v), &v, sizeof v);
  s.range_start = v;
}

void append_code(Parser& p, OptionSlot* slot, int v);

// An option that takes one value, given again in the same statement (P=a
// P=b): the procedure reads the first value only, so the second is said to
// be ignored rather than dropped without a word. True when it was.
bool second_value_ignored(Parser& p, bool once, const OptionSlot* slot, const Token& t) {
  if (!once || slot == nullptr || slot_count(*slot) == 0) return false;
  log_message(101, 18, t.line, t.column, (t.kind == kTokString ? t.text : t.raw).c_str());
  return true;
}

// Applies a pending routine 6 or 7 to a value token.
void apply_pending(Parser& p, const SemState::Pending& pd, const Token& t) {
  ParsedStatement* r = target(p);
  OptionSlot* slot = record_slot(p, r, pd.slot);
  if (slot == nullptr) return;
  if (pd.routine == 6) {
    if (pd.kind == 3) {
      store_text(p, slot, t.text, kSlotKeyword);
    } else if (pd.kind == 5) {
      // A name written in place of the text names something of the model
      // (a matrix, a model): the rule on names holds for it.
      if (is_name(t) && !name_rule(p, t)) return;
      store_text(p, slot, t.text, kSlotText);
    } else if (is_number(t) || t.kind == kTokMissing) {
      double v = t.kind == kTokMissing ? HostCore::missing_value(static_cast<char>(t.number)) : t.number;
      if (pd.kind == 1 && t.kind != kTokInt) {
        // An integer written in exponent form beyond the option's range is
        // refused as out of range; any other number as not an integer.
        if (t.kind == kTokMissing || !std::isfinite(v) || std::floor(v) != v || check_number(p, t, &v, true)) {
          p.error(9, t, t.raw);
        }
        return;
      }
      // Kinds 1 (an integer) and 2 (a count written as any number) are
      // kept by the procedures as 32-bit integers.
      if (t.kind != kTokMissing && !check_number(p, t, &v, pd.kind == 1 || pd.kind == 2)) return;
      store_number(p, slot, v);
    } else {
      p.error(9, t, t.raw);
    }
    return;
  }
  // Routine 7: append to the list of the slot (kind 2: a count; kind 6 an
  // integer kept as a 16-bit entry of a list of codes and marks).
  if (pd.kind == 6) {
    if (t.kind != kTokInt) {
      p.error(9, t, t.raw);
      return;
    }
    double v = t.number;
    if (!check_number(p, t, &v, true)) return;
    if (slot->kind == kSlotEmpty) slot->kind = kSlotVariables;
    append_code(p, slot, static_cast<int>(std::clamp(v, -32768.0, 32767.0)));
    return;
  }
  if (pd.kind == 1 || pd.kind == 2) {
    if (!is_number(t)) {
      p.error(9, t, t.raw);
      return;
    }
    double v = t.number;
    if (!check_number(p, t, &v, pd.kind == 2)) return;
    slot->kind = kSlotNumbers;
    std::memcpy(append_entry(p, slot, sizeof v), &v, sizeof v);
  } else {
    // Kind 9: a name (of a parameter, a variable, a factor, an output
    // statistic): refused when longer than the rule allows, never cut. Kind
    // 3 is a value written as text (a level, a label).
    if (pd.kind == 9 && is_name(t) && !name_rule(p, t)) return;
    if (second_value_ignored(p, pd.once, slot, t)) return;
    append_text(p, slot, t.kind == kTokString ? t.text : t.raw, pd.kind == 9 ? std::max(pd.width, kNameWidth) : pd.width);
  }
}

// A run of tokens written without spaces that is a file path rather than a
// data-set name followed by an option: it holds a slash and begins with one,
// with "." or "~", holds a point, or holds two slashes.
bool looks_like_path(const std::string& run) {
  const size_t slash = run.find_first_of("/\\");
  if (slash == std::string::npos) return false;
  return slash == 0 || run[0] == '.' || run[0] == '~' || run.find('.') != std::string::npos ||
         run.find_first_of("/\\", slash + 1) != std::string::npos;
}

// Resolves the data-set option waiting for its name.
// Puts an opened data set into its option slot (direction 1 input, 2
// output); the procedure statement's input data set names the variables.
void put_dataset(Parser& p, OptionSlot* slot, HostDataSet* handle, int direction, bool names_variables = true) {
  slot->state = direction == 1 ? 1 : 4;
  slot->kind = kSlotDataSet;
  set_slot_handle(*slot, 1);
  slot->list = handle;
  const DataSet* data = handle_data(handle);
  if (direction == 1 && names_variables && target(p) == p.sem().head && data != nullptr) {
    p.bind_data(data);
    p.sem().data_handle = handle;
  }
}

// Data-set options in parentheses after the name of a data set the step
// writes (token `at` the opening one): read by the host for every
// procedure, so that no grammar sees them.
void output_options(Parser& p, size_t at, HostDataSet* handle) {
  const Token& open = p.token_at(at);
  if (!(open.kind == kTokPunct && open.text == "(") || open.stmt_start) return;
  std::vector<Token> inner;
  size_t end = at + 1;
  int depth = 1;
  for (;; ++end) {
    const Token& t = p.token_at(end);
    if (t.kind == kTokEnd || t.stmt_start || (t.kind == kTokPunct && t.text == ";")) break;
    if (t.kind == kTokPunct && t.text == "(") ++depth;
    if (t.kind == kTokPunct && t.text == ")" && --depth == 0) break;
    inner.push_back(t);
  }
  const bool closed = depth == 0;
  p.drop_until(closed ? end + 1 : end);
  OutputOptions options;
  size_t bad = 0;
  std::string why;
  if (!closed) {
    p.error(20, open, "(", "the parentheses are not closed");
  } else if (!read_output_options(inner, [&p](const Token& t) { return name_rule(p, t); }, &options, &bad, &why)) {
    const Token& t = bad < inner.size() ? inner[bad] : p.token_at(end);
    if (!why.empty()) p.error(20, t, t.raw.empty() ? t.text : t.raw, why);
  } else {
    set_output_options(handle, std::move(options));
  }
}

// Options in parentheses after the name of a data set the step reads
// (token `at` the opening one): not supported, refused with one message
// naming the first, and passed over. True when there were some.
bool input_options_refused(Parser& p, size_t at, const std::string& name) {
  const Token& open = p.token_at(at);
  if (!(open.kind == kTokPunct && open.text == "(") || open.stmt_start) return false;
  size_t end = at + 1;
  for (int depth = 1;; ++end) {
    const Token& t = p.token_at(end);
    if (t.kind == kTokEnd || t.stmt_start || (t.kind == kTokPunct && t.text == ";")) break;
    if (t.kind == kTokPunct && t.text == "(") ++depth;
    if (t.kind == kTokPunct && t.text == ")" && --depth == 0) {
      ++end;
      break;
    }
  }
  p.drop_until(end);
  const Token& first = p.token_at(at + 1);
  p.error(21, open, name, first.raw.empty() ? first.text : first.raw);
  return true;
}

void finish_dataset(Parser& p) {
  SemState& s = p.sem();
  if (s.ds_slot < 0 || !s.ds_have_name) return;
  const Token t = s.ds_token;
  OptionSlot* slot = record_slot(p, target(p), s.ds_slot);
  const int direction = s.ds_direction;
  const bool names_variables = s.ds_names_variables;
  const bool shared = s.ds_shared;
  const int slot_index = s.ds_slot;
  const ParsedStatement* owner = target(p);
  s.ds_slot = -1;
  s.ds_have_name = false;
  if (slot == nullptr) return;
  const std::string written = t.kind == kTokString || t.raw.empty() ? t.text : t.raw;
  if (direction == 1 && input_options_refused(p, s.ds_token_index + 1, written)) return;
  if (!dataset_name_fits(written)) {
    p.fail_statement();
    return;
  }
  const auto name = normalise_dataset_name(written);
  if (!name) {
    p.error(8, t, t.kind == kTokString ? t.text : t.raw);
    return;
  }
  // The step's handle: an input data set must exist; an output one replaces
  // the data set of its name when the step ends well.
  std::string why;
  bool twice = false;
  std::string share_key;
  if (shared && direction == 2)
    share_key = std::string(owner->keyword, 8) + "/" + std::to_string(slot_index);
  HostDataSet* handle = open_dataset(*name, direction == 2, &why, t.line, t.column, &twice, share_key);
  if (handle == nullptr) {
    if (twice)
      p.error(23, t, "WORK." + *name, why);
    else
      p.error(7, t, "WORK." + *name);
    return;
  }
  put_dataset(p, slot, handle, direction, names_variables);
  if (direction == 2) output_options(p, s.ds_token_index + 1, handle);
}

// The default input data set, the one committed last in the run, into
// slot k of the procedure statement when the statement named none there.
// Without any data set the slot stays empty and the procedure reports it.
void default_dataset(Parser& p, int k) {
  SemState& s = p.sem();
  if (std::find(s.ds_named_slots.begin(), s.ds_named_slots.end(), k) != s.ds_named_slots.end()) return;
  OptionSlot* slot = record_slot(p, target(p), k);
  if (slot == nullptr || slot->kind != kSlotEmpty) return;
  const std::string& last = current_session().state<DataStore>().last();
  if (last.empty()) return;
  HostDataSet* handle = open_dataset(last, false, nullptr);
  if (handle != nullptr) put_dataset(p, slot, handle, 1);
}

// Appends a code to a list: a double to a number list (or an empty one), a
// 16-bit entry to a variable or code list.
void append_code(Parser& p, OptionSlot* slot, int v) {
  if (slot->kind == kSlotVariables) {
    const int16_t n = static_cast<int16_t>(v);
    std::memcpy(append_entry(p, slot, sizeof n), &n, sizeof n);
    return;
  }
  if (slot->kind != kSlotNumbers && slot->kind != kSlotEmpty) return;
  slot->kind = kSlotNumbers;
  const double d = v;
  std::memcpy(append_entry(p, slot, sizeof d), &d, sizeof d);
}

}  // namespace

int effect_operation(Parser& p, int op, int arg) {
  SemState& s = p.sem();
  switch (op) {
    case 7:  // open: effects of the open effect list, or of no list
      s.effect_item = true;
      if (!s.effects_open) {
        s.effects_open = true;
        s.effect_tokens.clear();
        s.effect_depth = 0;
      }
      return kSemOk;
    case 8:  // close
      s.effect_item = false;
      if (s.effects_open) {
        s.effects_open = false;
        std::vector<Token> tokens;
        tokens.swap(s.effect_tokens);
        s.effect_depth = 0;
        ParsedStatement* r = s.list_record != nullptr ? s.list_record : target(p);
        OptionSlot* slot = s.list_record != nullptr && s.list_kind == 15 ? record_slot(p, r, s.list_code) : nullptr;
        build_effects(p, tokens, r, slot);
      }
      return kSemOk;
    case 0:
    case 4: {  // the intercept
      ParsedStatement* r = s.list_record != nullptr ? s.list_record : target(p);
      OptionSlot* slot = s.list_record != nullptr && s.list_kind == 15 ? record_slot(p, r, s.list_code) : nullptr;
      add_intercept(p, r, slot);
      return kSemOk;
    }
    default:
      return kSemOk;
  }
}

OptionSlot* record_slot(Parser& p, ParsedStatement* r, int k) {
  if (r == nullptr || k < 0) return nullptr;
  auto it = p.sem().n_slots.find(r);
  if (it == p.sem().n_slots.end() || k >= it->second) {
    if (p.flags() & 1) p.trace("SEM: slot " + std::to_string(k) + " is outside the record's area");
    return nullptr;
  }
  return &r->slots[k];
}

bool list_full(Parser& p, OptionSlot* s) {
  if (s == nullptr || slot_count(*s) < kMaxListEntries) return false;
  SemState& st = p.sem();
  if (std::find(st.full_lists.begin(), st.full_lists.end(), s) == st.full_lists.end()) {
    st.full_lists.push_back(s);
    p.error(17, p.last_shifted(), std::to_string(kMaxListEntries));
  }
  return true;
}

void* append_entry(Parser& p, OptionSlot* s, size_t size) {
  int& cap = p.sem().capacity[s];
  const int n = slot_count(*s);
  if (list_full(p, s)) {
    // The entry is dropped: it goes to a scratch block the list never holds.
    std::vector<unsigned char>& scratch = p.sem().scratch;
    scratch.assign(std::max(scratch.size(), size), 0);
    return scratch.data();
  }
  if (n >= cap) {
    const int grown = std::max(8, cap * 2);
    auto* block = static_cast<unsigned char*>(p.arena().alloc(size * static_cast<size_t>(grown)));
    if (n > 0 && s->list != nullptr) std::memcpy(block, s->list, size * static_cast<size_t>(n));
    s->list = block;
    cap = grown;
  }
  set_slot_count(*s, static_cast<int16_t>(n + 1));
  return static_cast<unsigned char*>(s->list) + size * static_cast<size_t>(n);
}

void semantic_shift(Parser& p, const Token& t, bool is_virtual, bool keyword) {
  SemState& s = p.sem();
  s.fresh = false;
  if (is_virtual) return;
  // A data-set name.
  const bool name = !keyword && (t.kind == kTokName);
  // A quoted data-set name ("abc", 'work.abc') is the name it holds, read
  // like one written plainly; a quoted path is not valid (message 8).
  const bool quoted = t.kind == kTokString;
  if ((s.ds_name_next || (s.ds_slot >= 0 && !s.ds_have_name)) && (name || quoted || t.kind == kTokCompound)) {
    s.ds_name_next = false;
    if (quoted) {
      s.ds_token = t;
      s.ds_token_index = p.position();
      s.ds_have_name = true;
      finish_dataset(p);
      return;
    }
    // A name written on into a path ("dir/sub/name.csv", "../name") is one
    // invalid data-set name, reported once; the rest of the path is dropped.
    std::string run;
    const size_t end = p.glued_run(p.position(), &run);
    if (end > p.position() + 1 && looks_like_path(run)) {
      p.error(8, t, run);
      p.drop_until(end);
      s.ds_slot = -1;
      s.ds_have_name = false;
      return;
    }
    s.ds_token = t;
    s.ds_token_index = p.position();
    s.ds_have_name = true;
    finish_dataset(p);
    return;
  }
  // Effects collect their own tokens.
  if (s.effects_open) {
    const Token* prev = s.effect_tokens.empty() ? nullptr : &s.effect_tokens.back();
    const int depth = s.effect_depth;
    const bool punct = t.kind == kTokPunct;
    // "(" belongs to the effect only after a name (nesting), ")" only inside it.
    // Inside the parentheses a nesting variable may take a value: B=2, B='x'.
    const bool part = name || (t.kind == kTokInt && prev != nullptr && prev->text == "@") ||
                      (punct && (t.text == "*" || t.text == "|" || t.text == "@")) ||
                      // Within one effect the grammar's ranges: "-", "--",
                      // NUMERIC, CHARACTER, _NUMERIC_, _CHARACTER_.
                      (s.effect_item && keyword && (t.kind == kTokName || t.text == "-" || t.text == "--")) ||
                      (punct && t.text == "(" && prev != nullptr && prev->kind == kTokName) ||
                      (punct && (t.text == ")" || t.text == "," || t.text == "=") && depth > 0) ||
                      (depth > 0 && prev != nullptr && prev->text == "=" && is_value(t));
    if (part) {
      // A name of an effect is a variable's; one after "=" is a level value.
      if (name && !(prev != nullptr && prev->text == "=") && !name_rule(p, t)) return;
      s.effect_tokens.push_back(t);
      if (punct) s.effect_depth += t.text == "(" ? 1 : t.text == ")" ? -1 : 0;
      return;
    }
  }
  if (!s.pending.empty() && is_value(t)) {
    // A name standing for a value of a number list.
    const SemState::Pending pd = s.pending.front();
    s.pending.erase(s.pending.begin());
    apply_pending(p, pd, t);
    return;
  }
  if (s.list_record != nullptr && (s.list_kind == 1 || s.list_kind == 3)) {
    if (name || (t.kind == kTokPunct && (t.text == "-" || t.text == "--" || t.text == ":"))) {
      if (name && !name_rule(p, t)) return;
      s.element.push_back(t);
      return;
    }
  }
  const bool number_list = s.list_kind == 4 || s.list_kind == 6;  // 6: counts
  if (s.list_record != nullptr && number_list && is_number(t)) {
    double v = t.number;
    if (check_number(p, t, &v, s.list_kind == 6)) list_number(p, t, v);
    return;
  }
  if (s.list_record != nullptr && number_list && t.kind == kTokMissing) {
    // A missing value in a number list that allows one (DF=, LOWERB=, ...).
    list_number(p, t, HostCore::missing_value(static_cast<char>(t.number)));
    return;
  }
  if (s.list_record != nullptr && number_list && name && s.name_value_next) {
    // A name standing for a value: kept as the missing value.
    s.name_value_next = false;
    list_number(p, t, HostCore::missing_value('.'));
    return;
  }
  if (s.list_record != nullptr && s.list_kind == 9 && (name || t.kind == kTokString)) {
    // A name of a name list names a variable the step makes or reads: one
    // longer than the name rule allows is refused, never cut.
    if (name && !name_rule(p, t)) return;
    OptionSlot* slot = record_slot(p, s.list_record, s.list_code);
    if (slot != nullptr && !second_value_ignored(p, s.list_once, slot, t))
      append_text(p, slot, t.kind == kTokString ? t.text : t.raw, kNameWidth);
    return;
  }
  // Any other name names something the statement is about (the dependent of
  // MODEL y = ..., the function of FWDLINK f = ..., a parameter of a
  // restriction): the rule on names holds for it too.
  if (name && !name_rule(p, t)) return;
  if (is_value(t)) {
    s.fresh = true;
    s.fresh_token = t;
    s.fresh_index = p.position();
    s.fresh_rejected = false;
    // A pending range check or negation applies to the next number.
    if (is_number(t) && (s.range_check || s.negate_next)) {
      double v = t.number;
      s.fresh_rejected = !check_number(p, t, &v);
      s.fresh_token.number = v;
    }
  }
}

void semantic_end_statement(Parser& p) {
  SemState& s = p.sem();
  close_list(p);
  finish_dataset(p);
  if (p.statement_keyword() == "BY" && s.data_handle != nullptr && !s.by.empty()) {
    std::string why;
    if (!set_by_variables(s.data_handle, s.by, s.by_notsorted, &why) && (p.flags() & 1))
      p.trace("SEM: BY variables not set: " + why);
  }
  s.pending.clear();
  s.negate_next = false;
  s.range_check = false;
  s.ds_name_next = false;
  s.ds_slot = -1;
  s.ds_option_slot = -1;
  s.ds_named_slots.clear();
  s.fresh = false;
  s.name_value_next = false;
  s.element_marks.clear();
  s.list_statement = false;
  p.context()->list_stmt = 0;
}

// The expression from token `from` on becomes an assignment to a new
// variable _EXPRn_ that the compiler places where the statement stands;
// the name is appended to the text list of slot k. Returns the number of
// tokens the expression takes, 0 (after message 101/3) when none is there.
size_t take_expression(Parser& p, size_t from, int k) {
  SemState& s = p.sem();
  std::vector<Token> rest;
  for (size_t i = from;; ++i) {
    const Token& t = p.token_at(i);
    rest.push_back(t);
    if (t.kind == kTokEnd || (t.kind == kTokPunct && t.text == ";")) break;
  }
  Token end_marker;
  end_marker.kind = kTokEnd;
  rest.push_back(end_marker);
  bool too_deep = false;
  const size_t n = cmp::expression_end(rest, 0, &too_deep);
  if (n == 0) {
    if (too_deep) {
      log_message(cmp::kMsgSet, 24, p.token_at(from).line);
      p.fail_statement();
    } else {
      p.error(3, p.token_at(from), p.token_at(from).raw);
    }
    // An expression nested too deeply is not read again from each comma
    // within it (as a distribution's next argument): that would read a
    // long statement once a token.
    if (too_deep) p.drop_until(from + rest.size() - 2);
    return 0;
  }
  SemState::ExpressionItem e;
  e.name = "_EXPR" + std::to_string(s.expression_items.size() + 1) + "_";
  e.tokens.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
  e.at = p.token_at(from);
  OptionSlot* slot = record_slot(p, target(p), k);
  if (slot != nullptr) append_text(p, slot, e.name, kNameWidth);
  s.expression_items.push_back(std::move(e));
  return n;
}

int run_semantic(Parser& p, int routine, const int16_t* args, int nargs) {
  SemState& s = p.sem();
  ModuleContext* ctx = p.context();
  auto arg = [&](int i, int fallback) { return i < nargs ? static_cast<int>(args[i]) : fallback; };
  switch (routine) {
    case 1: {  // the procedure statement
      ParsedStatement* r = new_record(p, std::max(kProcSlots, arg(0, 0) + 1));
      s.head = r;
      s.cur = r;
      s.list_statement = false;
      ctx->stmt_list = r;
      ctx->cur_stmt = r;
      ctx->list_stmt = 0;
      return kSemOk;
    }
    case 2:  // a list statement
      close_list(p);
      if (s.head == nullptr) run_semantic(p, 1, nullptr, 0);
      s.list_statement = true;
      ctx->list_stmt = 1;
      ctx->cur_stmt = s.head;
      return kSemOk;
    case 3: {  // a statement with its own record
      close_list(p);
      if (s.head == nullptr) run_semantic(p, 1, nullptr, 0);
      ParsedStatement* r = new_record(p, std::max(1, arg(0, 0) + 1));
      ParsedStatement* tail = static_cast<ParsedStatement*>(ctx->stmt_list);
      if (tail == nullptr) {
        ctx->stmt_list = r;
        s.head = r;
      } else {
        while (tail->next != nullptr) tail = tail->next;
        tail->next = r;
      }
      s.cur = r;
      s.list_statement = false;
      ctx->cur_stmt = r;
      ctx->list_stmt = 0;
      return kSemOk;
    }
    case 4:
      semantic_end_statement(p);
      return kSemOk;
    case 5: {
      const int k = arg(0, 0);
      ParsedStatement* r = target(p);
      if (r != nullptr && k >= 0 && k < 8 * static_cast<int>(sizeof r->flags))
        r->flags[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
      return kSemOk;
    }
    case 6:
    case 7: {
      // A fourth argument 1: the option takes one value (routine 7).
      SemState::Pending pd{routine, arg(0, 0), arg(1, 0), arg(2, 0), arg(3, 0) == 1};
      if (routine == 6 && nargs < 2) pd.kind = 0;
      const bool wants_number =
          (pd.kind == 1 || pd.kind == 2) || (routine == 6 && pd.kind == 0);
      const bool wants_text = pd.kind == 5 || (routine == 7 && pd.kind == 3);
      // Standing right after its value token, the routine takes it at once.
      if (s.fresh && ((wants_number && is_number(s.fresh_token)) ||
                      (wants_text && s.fresh_token.kind == kTokString))) {
        s.fresh = false;
        if (s.fresh_rejected) return kSemError;
        apply_pending(p, pd, s.fresh_token);
        return kSemOk;
      }
      s.pending.push_back(pd);
      return kSemOk;
    }
    case 8:
      open_list(p, arg(0, 0), arg(1, 3));
      // A third argument 1: the list is an option's one value.
      s.list_once = arg(2, 0) == 1;
      return kSemOk;
    case 9:
      return kSemOk;
    case 10:
      expand_element(p, arg(0, 1));
      return kSemOk;
    case 15:
      s.ds_name_next = true;
      return kSemOk;
    case 16:
      return kSemOk;
    case 17:
      s.ds_slot = arg(0, 0);
      s.ds_option_slot = s.ds_slot;
      s.ds_named_slots.push_back(s.ds_slot);
      s.ds_direction = arg(1, 1) == 2 ? 2 : 1;
      // A third argument 0 marks a secondary input data set (weights,
      // estimates): the statements' variable names stay those of DATA=.
      s.ds_names_variables = arg(2, 1) != 0;
      // A fourth argument 1 marks an output that several statements of
      // this kind may name: the procedure writes their rows into one data
      // set.
      s.ds_shared = arg(3, 0) == 1;
      // Standing after the name, the routine takes it at once.
      if (!s.ds_have_name && s.fresh &&
          (s.fresh_token.kind == kTokName || s.fresh_token.kind == kTokCompound ||
           s.fresh_token.kind == kTokString)) {
        s.ds_token = s.fresh_token;
        s.ds_token_index = s.fresh_index;
        s.ds_have_name = true;
        s.fresh = false;
      }
      finish_dataset(p);
      return kSemOk;
    case 18:
      // Right after a data-set option it closes the option; anywhere else
      // (the end of the procedure statement) it supplies the default input
      // data set to a slot the statement left without one.
      if (s.ds_option_slot == arg(0, 0)) {
        s.ds_option_slot = -1;
        finish_dataset(p);
      } else {
        default_dataset(p, arg(0, 0));
      }
      return kSemOk;
    case 19: {
      const int part = arg(0, 0);
      if (part == 1 || part == 2) s.range_part = part;
      if (part == 4) s.name_value_next = true;
      return kSemOk;
    }
    case 22: {  // the count of list k so far, appended to the 16-bit list of slot j
      ParsedStatement* r = target(p);
      OptionSlot* from = record_slot(p, r, arg(0, 0));
      OptionSlot* to = record_slot(p, r, arg(1, 0));
      if (from != nullptr && to != nullptr) {
        if (s.list_record == r && s.list_code == arg(0, 0)) expand_number_range(p);
        if (to->kind == kSlotEmpty) to->kind = kSlotVariables;
        append_code(p, to, slot_count(*from));
      }
      return kSemOk;
    }
    case 23: {  // @23(k,v): code v appended to the list of slot k (16-bit; @23(k,v,1) a number)
      OptionSlot* slot = record_slot(p, target(p), arg(0, 0));
      if (slot == nullptr) return kSemOk;
      if (slot->kind == kSlotEmpty) slot->kind = arg(2, 0) == 1 ? kSlotNumbers : kSlotVariables;
      append_code(p, slot, arg(1, 0));
      return kSemOk;
    }
    case 27: {  // @27(k): the last two names of the text list of slot k are a numbered range a1-a5
      OptionSlot* slot = record_slot(p, target(p), arg(0, 0));
      if (slot == nullptr || slot->kind != kSlotTexts || slot_count(*slot) < 2 || slot->width <= 0) return kSemOk;
      const int w = slot->width, n = slot_count(*slot);
      auto text_at = [&](int i) {
        std::string t(static_cast<const char*>(slot->list) + static_cast<size_t>(i) * w, static_cast<size_t>(w));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
      };
      const std::string a = text_at(n - 2), b = text_at(n - 1);
      std::string pa, pb;
      long na = 0, nb = 0;
      size_t da = 0, db = 0;
      if (!split_numbered(a, &pa, &na, &da) || !split_numbered(b, &pb, &nb, &db) || upper(pa) != upper(pb) ||
          na > nb || nb - na > kRangeLimit) {
        p.error(15, p.last_shifted(), a + "-" + b);
        return kSemError;
      }
      set_slot_count(*slot, static_cast<int16_t>(n - 1));  // keeps a, drops b
      for (long k = na + 1; k <= nb; ++k) append_text(p, slot, pa + std::to_string(k), w);
      return kSemOk;
    }
    case 25: {  // a marker -m in the list in progress
      OptionSlot* slot = s.list_record != nullptr ? record_slot(p, s.list_record, s.list_code) : nullptr;
      if (slot != nullptr) append_code(p, slot, -arg(0, 0));
      return kSemOk;
    }
    case 20:
      s.range_lo = arg(0, 0);
      s.range_has_hi = nargs >= 2;
      s.range_hi = arg(1, 0);
      if (s.fresh && is_number(s.fresh_token)) {
        // Standing after its number: check it at once.
        s.range_check = true;
        double v = s.fresh_token.number;
        s.fresh_rejected = !check_number(p, s.fresh_token, &v);
        return s.fresh_rejected ? kSemError : kSemOk;
      }
      s.range_check = true;
      return kSemOk;
    case 21:
      s.negate_next = true;
      return kSemOk;
    case 24:
    case 33: {
      OptionSlot* slot = record_slot(p, target(p), arg(0, 0));
      if (slot != nullptr) {
        store_number(p, slot, arg(1, 0));
        slot->kind = routine == 24 ? kSlotKeyword : kSlotNumber;
      }
      return kSemOk;
    }
    case 31: {  // end of one element of the list of slot k: v when the element gave nothing
      if (s.range_state >= 2) expand_number_range(p);
      ParsedStatement* r = target(p);
      OptionSlot* slot = record_slot(p, r, arg(0, 0));
      if (slot == nullptr) return kSemOk;
      int& seen = s.element_marks[slot];
      if (slot_count(*slot) == seen) append_code(p, slot, arg(1, 0));
      seen = slot_count(*slot);
      return kSemOk;
    }
    case 39:
      // Through the module context's effect hook when zefprsi set one.
      if (ctx->effect_hook != nullptr)
        return reinterpret_cast<int (*)(void*, int, int)>(ctx->effect_hook)(&p, arg(0, 0), arg(1, 0));
      return effect_operation(p, arg(0, 0), arg(1, 0));
    case 40: {  // the rest of the statement, from "=", is an expression for the compiler
      const Token& name = p.last_shifted();
      const size_t eq = p.position();
      const Token& at = p.token_at(eq);
      if (!(at.kind == kTokPunct && at.text == "=") ||
          !(name.kind == kTokName || name.kind == kTokCompound)) {
        p.error(3, at, at.raw.empty() ? at.text : at.raw);
        return kSemError;
      }
      size_t end = eq + 1;
      while (p.token_at(end).kind != kTokEnd && !(p.token_at(end).kind == kTokPunct && p.token_at(end).text == ";"))
        ++end;
      SemState::ExpressionStatement e;
      e.target = p.statement_keyword() + "." + (name.raw.empty() ? name.text : name.raw);
      e.keyword = p.token_at(p.statement_start());
      e.equals = at;
      e.end = p.token_at(end);
      s.expressions.push_back(std::move(e));
      p.drop_until(end);
      return kSemOk;
    }
    case 60: {  // the procedure's parse hook (RANCURV's MODEL statement)
      StatementHooks* hooks = p.hooks();
      if (hooks != nullptr && hooks->parse_hook != nullptr)
        return hooks->parse_hook(arg(0, 0), arg(1, 0), p.program_area) == 0 ? kSemOk : kSemError;
      return kSemOk;
    }
    case 61:  // compiler switch n (100 + n: off)
      s.compiler_switches.push_back(arg(0, 0));
      return kSemOk;
    case 62: {  // an expression for the compiler, named in list slot k
      const size_t from = p.position();
      const size_t n = take_expression(p, from, arg(0, 0));
      if (n == 0) return kSemError;
      p.drop_until(from + n);
      return kSemOk;
    }
    case 63: {  // a distribution's argument: a name or number as text in list k, else an expression
      const size_t from = p.position();
      const Token& first = p.token_at(from);
      if (first.kind == kTokPunct && first.text == "[") return kSemOk;  // a bracketed group: the grammar's
      const bool minus = first.kind == kTokPunct && first.text == "-";
      const Token& value = p.token_at(from + (minus ? 1 : 0));
      const Token& after = p.token_at(from + (minus ? 2 : 1));
      const bool ends = after.kind == kTokPunct && (after.text == "," || after.text == ")" || after.text == "]");
      if (ends && (is_number(value) || (!minus && is_name(value)))) {
        if (is_name(value) && !name_rule(p, value)) {
          p.drop_until(from + 1);
          return kSemError;
        }
        ParsedStatement* r = target(p);
        OptionSlot* slot = record_slot(p, r, arg(0, 0));
        if (slot != nullptr) {
          if (minus) {
            OptionSlot* signs = record_slot(p, r, arg(1, 0));
            if (signs != nullptr) {
              if (signs->kind == kSlotEmpty) signs->kind = kSlotVariables;
              append_code(p, signs, slot_count(*slot));
            }
          }
          append_text(p, slot, value.raw.empty() ? value.text : value.raw, kNameWidth);
        }
        p.drop_until(from + (minus ? 2 : 1));
        return kSemOk;
      }
      const size_t n = take_expression(p, from, arg(0, 0));
      if (n == 0) return kSemError;
      p.drop_until(from + n);
      return kSemOk;
    }
    case 29:  // BY modifiers
      if (arg(0, 0) == 1) s.by_descending_next = true;
      if (arg(0, 0) == 2) s.by_notsorted = true;
      if (arg(0, 0) == 3) {
        // A procedure whose BY groups must be sorted: NOTSORTED is refused
        // by name (read as a variable, it would be "not found").
        p.error(22, p.last_shifted(), p.last_shifted().raw);
        return kSemError;
      }
      return kSemOk;
    default:  // grouping, contexts, data-set option parentheses
      return kSemOk;
  }
}

namespace svc {

int xsem(void* parse, int routine, const int16_t* args, int nargs) {
  return run_semantic(*static_cast<Parser*>(parse), routine, args, nargs);
}

}  // namespace svc

}  // namespace qor::host
