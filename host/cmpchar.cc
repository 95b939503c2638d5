// Character operations of compiled programs: concatenation, SUBSTR, the
// character functions, conversions between texts and numbers by formats,
// comparisons of texts, elements of character arrays and SUBSTR on the
// left of an assignment.
//
// A character variable holds `length` bytes, blank-padded; a value stored
// into it is cut or padded to that length. Texts compare as if the shorter
// were padded with blanks (the ":" forms compare the shorter length only).
// A blank text is the missing character value.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/missing.h"
#include "host/cmpcore.h"
#include "host/cmpvm.h"
#include "host/formats.h"

namespace qor::host::cmp {

namespace {

// Builds a NaN from its bits: sixteen ones on top, then the byte of the code. '.' is 0x2E, so it
// gives 0xFFFF2E0000000000, the pattern new_symbol puts into a fresh variable. Being a NaN it
// never equals itself, so it must be tested with isnan or by its bits.
double missing_code(char code) {
  const uint64_t bits = (0xFFFFull << 48) | (static_cast<uint64_t>(static_cast<unsigned char>(code)) << 40);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The result is a view into the caller's storage and lives no longer than that. A text of blanks
// alone gives an empty view.
std::string_view trim_right(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

std::string_view strip(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return trim_right(t);
}

// Compares texts padded with blanks to the longer length (unsigned bytes).
int compare_texts(std::string_view a, std::string_view b, bool truncated) {
  // With "AB" against "ABC" both become "AB" and compare equal; an empty text equals any other
  // here.
  if (truncated) {
    const size_t n = std::min(a.size(), b.size());
    a = a.substr(0, n);
    b = b.substr(0, n);
  }
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // As signed chars, bytes above 127 could be negative and sort before the letters. Past its end
    // a text reads as blanks, so "AB" equals "AB  ".
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The w-th word of t (from the right when w < 0) between delimiters.
std::string scan_word(std::string_view t, double w, std::string_view delims) {
  if (std::isnan(w) || w == 0) return std::string();
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && delims.find(t[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < t.size() && delims.find(t[j]) == std::string_view::npos) ++j;
    // j equals i only when delimiters run to the end of the text, so no empty word is kept: "a,,b"
    // has two words.
    if (j > i) words.push_back(t.substr(i, j - i));
    i = j;
  }
  const double n = std::trunc(std::fabs(w));
  // Compared as doubles, before the cast, so that a huge w gives an empty text and not a
  // conversion out of range.
  if (n > static_cast<double>(words.size())) return std::string();
  const size_t k = static_cast<size_t>(n) - 1;
  // With three words, w = -1 gives k = 0 and takes words[2], the last one.
  return std::string(w > 0 ? words[k] : words[words.size() - 1 - k]);
}

// Reads a number from text by the informat: the leading width characters,
// blanks around; a point or a missing-value letter gives a missing value.
// w.d without a point in the text places d decimals. False when the text
// is no number.
bool read_number(std::string_view t, const CmpFormat& f, double* out) {
  // The cut comes before the blanks are stripped, since blanks count towards the width: "  12345"
  // read with width 4 gives 12. A width of 0 sets no limit.
  if (f.width > 0 && static_cast<int>(t.size()) > f.width) t = t.substr(0, static_cast<size_t>(f.width));
  t = strip(t);
  if (t.empty() || t == ".") {
    *out = missing_code('.');
    return true;
  }
  // ".a" and ".A" give the same missing value; ".5" fails the letter test and goes on to be read
  // as a number.
  if (t.size() == 2 && t[0] == '.' &&
      (std::isalpha(static_cast<unsigned char>(t[1])) || t[1] == '_')) {
    *out = missing_code(static_cast<char>(std::toupper(static_cast<unsigned char>(t[1]))));
    return true;
  }
  // strtod needs a terminating null, which a view does not promise.
  const std::string s(t);
  // strtod by itself would also take "inf", "nan" and hexadecimal numbers; this filter keeps them
  // out.
  for (char ch : s)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '+' || ch == '-' || ch == 'e' ||
          ch == 'E'))
      return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // "1-2" and "1e" pass the filter but leave characters unread; "1e999" overflows to infinity. All
  // three are refused.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  // With two decimals "12345" becomes 123.45, while "123.4" and "1e3" keep the value as written.
  if (f.kind == 'F' && f.decimals > 0 && s.find_first_of(".eE") == std::string::npos)
    v /= std::pow(10.0, f.decimals);
  *out = v;
  return true;
}

}  // namespace

// Gives a view of the operand's bytes, not a copy, and for a variable that includes its trailing
// blanks. A store into the same operand changes what the view shows, so char_op copies its sources
// before storing wherever source and target may be one variable.
std::string_view Vm::text(const Operand& o) const {
  switch (o.space) {
    case 1: {
      const CmpSymbol* s = c_.syms_[static_cast<size_t>(o.index)].get();
      return std::string_view(reinterpret_cast<const char*>(s->value), static_cast<size_t>(s->length));
    }
    case 4: return text_temps_[static_cast<size_t>(o.index)];
    case 5: return c_.text_at(o.index);
    default: return std::string_view();
  }
}

// A symbol's cell is read as a double with no look at its type, so the operand must be numeric. An
// operand in a space not listed reads as missing.
double Vm::number(const Operand& o) const {
  switch (o.space) {
    case 1: return *c_.syms_[static_cast<size_t>(o.index)]->value;
    case 2: return temps_[static_cast<size_t>(o.index)];
    case 3: return consts[static_cast<size_t>(o.index)];
    default: return missing_code('.');
  }
}

// A temporary takes the length of the value, while a variable keeps its own. Operands in other
// spaces are ignored.
void Vm::store_text(const Operand& d, std::string_view v) {
  if (d.space == 4) {
    text_temps_[static_cast<size_t>(d.index)].assign(v.data(), v.size());
    return;
  }
  if (d.space != 1) return;
  cmp_store_text(c_.syms_[static_cast<size_t>(d.index)].get(), v.data(), v.size());
}

void Vm::char_fault(int stmt, int number, const std::string& a) {
  StmtInfo& s = c_.stmts_[static_cast<size_t>(stmt)];
  ++s.faults;
  c_.last_fault_stmt_ = stmt;
  // Each fault is counted, but the message appears once while this flag stays set: a statement
  // failing 1000 times in a loop adds 1000 to faults and writes one message.
  if (s.invalid_noted) return;
  s.invalid_noted = true;
  c_.diag(number, s.line, s.column, a, std::to_string(s.line), std::to_string(s.column));
}

// Turns the 1-based position ci.b and optional length ci.c into an offset and a count that stay
// within len. With len 8, position 3 and length 4 give from = 2 and n = 4. A bad position returns
// false; a bad length also records a fault and sets code, but returns true with n reaching to the
// end of the text.
bool Vm::substr_range(const CharInstr& ci, size_t len, size_t* from, size_t* n, int* code) {
  const double p = number(ci.b);
  // A fraction is dropped, so for len 5 a position of 5.9 is still the fifth character. With len 0
  // no position passes.
  if (std::isnan(p) || p < 1 || p >= static_cast<double>(len) + 1) {
    char_fault(ci.stmt, 46, "SUBSTR");
    *code = kCmpRunMath;
    return false;
  }
  *from = static_cast<size_t>(p) - 1;
  *n = len - *from;
  if (ci.c.space != 0) {
    const double m = number(ci.c);
    // The length is truncated before it is compared: 6.9 with six characters left means 6. Zero is
    // allowed and selects nothing.
    if (std::isnan(m) || m < 0 || std::trunc(m) > static_cast<double>(*n)) {
      char_fault(ci.stmt, 46, "SUBSTR");
      *code = kCmpRunMath;
    } else {
      *n = static_cast<size_t>(m);
    }
  }
  return true;
}

// Runs one character instruction. Texts go to ci.d through store_text, numbers to *d. After a
// fault that can be survived the code is kCmpRunMath and the run has a defined result; a bad
// subscript leaves through fatal before anything is stored.
int Vm::char_op(int k, double* d) {
  const CharInstr& ci = cops[static_cast<size_t>(k)];
  int code = kCmpRunOk;
  switch (ci.op) {
    case kCsStore: {
      const std::string v(text(ci.a));
      store_text(ci.d, v);
      break;
    }
    case kCsCat: {
      std::string v(text(ci.a));
      v += text(ci.b);
      // The same limit as in make_char and text_length, so a joined text never outgrows the
      // longest variable.
      if (v.size() > 32767) v.resize(32767);
      store_text(ci.d, v);
      break;
    }
    case kCsSubstr: {
      const std::string s(text(ci.a));
      size_t from = 0, n = 0;
      if (!substr_range(ci, s.size(), &from, &n, &code)) {
        // A bad position still stores, so the target turns blank instead of keeping its old value.
        store_text(ci.d, std::string_view());
        break;
      }
      store_text(ci.d, std::string_view(s).substr(from, n));
      break;
    }
    case kCsFn: {
      const std::string a(text(ci.a));
      std::string r;
      switch (ci.fn) {
        case kCfTrim:
          r = std::string(trim_right(a));
          if (r.empty()) r = " ";
          break;
        case kCfLeft: {
          // For a blank text the search gives npos; min turns it into the size, which substr
          // accepts, and the result is as many blanks as before.
          const size_t lead = std::min(a.find_first_not_of(' '), a.size());
          r = a.substr(lead) + std::string(lead, ' ');
          break;
        }
        case kCfRight: {
          const std::string_view t = trim_right(a);
          r = std::string(a.size() - t.size(), ' ') + std::string(t);
          break;
        }
        case kCfStrip: r = std::string(strip(a)); break;
        case kCfUpcase:
          r = a;
          for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          break;
        case kCfLowcase:
          r = a;
          for (char& ch : r) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          break;
        case kCfCompress: {
          // A variable given as the list brings its padding along, so blanks are then dropped too.
          const std::string drop = ci.b.space != 0 ? std::string(text(ci.b)) : std::string(" ");
          for (char ch : a)
            if (drop.find(ch) == std::string::npos) r += ch;
          break;
        }
        case kCfScan: {
          const std::string delims = ci.c.space != 0 ? std::string(text(ci.c)) : std::string(" !$%&()*+,-./;<^|");
          r = scan_word(a, number(ci.b), delims);
          break;
        }
        case kCfInputText: {
          const CmpFormat& f = c_.format_at(ci.aux);
          // Cut, then padded, to exactly the width: "ab" with width 5 becomes "ab" and three
          // blanks.
          r = f.width > 0 ? a.substr(0, std::min(a.size(), static_cast<size_t>(f.width))) : a;
          if (f.width > 0) r.resize(static_cast<size_t>(f.width), ' ');
          break;
        }
        default: break;
      }
      store_text(ci.d, r);
      break;
    }
    case kCsNumChar: {
      const CmpFormat& f = c_.format_at(ci.aux);
      FormatSpec spec;
      spec.kind = f.kind == 'F' ? FormatSpec::kFixed : FormatSpec::kBest;
      spec.width = f.width;
      spec.decimals = f.decimals;
      store_text(ci.d, format_number(number(ci.a), spec));
      break;
    }
    case kCsCharNum: {
      const std::string_view t = text(ci.a);
      double v = 0;
      // For a text such as "12x" the message quotes it without outer blanks, and the target
      // becomes missing.
      if (!read_number(t, c_.format_at(ci.aux), &v)) {
        char_fault(ci.stmt, 45, std::string(strip(t)));
        v = missing_code('.');
        code = kCmpRunMath;
      }
      *d = v;
      break;
    }
    case kCsCmp: {
      const int r = compare_texts(text(ci.a), text(ci.b), (ci.fn & kCmpTruncated) != 0);
      bool t = false;
      // The low three bits hold the relation; the flag for the truncated forms is tested apart
      // from them.
      switch (ci.fn & 7) {
        case kCmpEq: t = r == 0; break;
        case kCmpNe: t = r != 0; break;
        case kCmpLt: t = r < 0; break;
        case kCmpLe: t = r <= 0; break;
        case kCmpGt: t = r > 0; break;
        default: t = r >= 0; break;
      }
      *d = t ? 1 : 0;
      break;
    }
    case kCsSFn: {
      const std::string_view a = text(ci.a);
      switch (ci.fn) {
        // Trailing blanks do not count, yet a blank text has length 1, not 0.
        case kSfLength: *d = static_cast<double>(std::max<size_t>(1, trim_right(a).size())); break;
        case kSfIndex: {
          const std::string_view b = text(ci.b);
          // find would report an empty text at the first position; here it counts as not found.
          const size_t at = b.empty() ? std::string_view::npos : a.find(b);
          *d = at == std::string_view::npos ? 0 : static_cast<double>(at + 1);
          break;
        }
        case kSfVerify: {
          const std::string_view b = text(ci.b);
          // Finds the first character of a that b lacks: "12a" against "0123456789" gives 3, and 0
          // means there is none.
          size_t at = 0;
          while (at < a.size() && b.find(a[at]) != std::string_view::npos) ++at;
          *d = at == a.size() ? 0 : static_cast<double>(at + 1);
          break;
        }
        case kSfMissing: *d = trim_right(a).empty() ? 1 : 0; break;
        default: *d = 0; break;
      }
      break;
    }
    case kCsSelect: {
      const double cnd = number(ci.a);
      // A missing condition selects ci.c. NaN != 0 is true, so the comparison of cnd with itself
      // is what rules it out.
      const std::string v(cnd != 0 && cnd == cnd ? text(ci.b) : text(ci.c));
      store_text(ci.d, v);
      break;
    }
    case kCsElem:
    case kCsArrayStore: {
      const Array& arr = c_.arrays_[static_cast<size_t>(ci.aux)];
      const double at = number(ci.a) - arr.lower;
      // Written as a negated range so that a missing subscript fails as well. With lower bound 1
      // and three elements, 3.5 picks the last element and 4 is fatal.
      if (!(at >= 0 && at < static_cast<double>(arr.elems.size()))) return fatal(20, ci.stmt, 0);
      // The element becomes an ordinary symbol operand, so text and store_text apply its own
      // length.
      const Operand e{1, arr.elems[static_cast<size_t>(at)]};
      if (ci.op == kCsElem) {
        const std::string v(text(e));
        store_text(ci.d, v);
      } else {
        const std::string v(text(ci.b));
        store_text(e, v);
      }
      break;
    }
    case kCsSubstrStore: {
      // Here ci.d is the variable changed and ci.a the new text. The index is used without a look
      // at the space, so ci.d must be a symbol.
      const CmpSymbol* s = c_.syms_[static_cast<size_t>(ci.d.index)].get();
      char* to = reinterpret_cast<char*>(s->value);
      const size_t len = static_cast<size_t>(s->length);
      size_t from = 0, n = 0;
      // A bad position leaves the variable as it was.
      if (!substr_range(ci, len, &from, &n, &code)) break;
      // The new text may come from this same variable, and memcpy must not be given overlapping
      // ranges.
      const std::string v(text(ci.a));
      const size_t m = std::min(n, v.size());
      std::memcpy(to + from, v.data(), m);
      // Only the chosen n bytes change: "xy" stored into three characters from the second of
      // "abcdef" gives "axy ef".
      std::memset(to + from + m, ' ', n - m);
      break;
    }
    default:
      break;
  }
  return code;
}

}  // namespace qor::host::cmp
