// The minimal DATA step (see datastep.h).
#include "host/datastep.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "frame/records.h"
#include "host/dataset.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/text.h"

namespace qor::host {

namespace {

constexpr int kFail = kExitOption;  // code of a DATA step stopped by an error

// Words of a statement: names, numbers, quoted texts (kept with quotes) and
// single punctuation characters.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == c && j + 1 < text.size() && text[j + 1] == c) {
          j += 2;
          continue;
        }
        if (text[j] == c) break;
        ++j;
      }
      out.emplace_back(text.substr(i, j + 1 - i));
      i = j + 1;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      size_t j = i;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) ||
                                 text[j] == '_' || text[j] == '.'))
        ++j;
      out.emplace_back(text.substr(i, j - i));
      i = j;
    } else if (c == '@' && i + 1 < text.size() && text[i + 1] == '@') {
      out.emplace_back("@@");
      i += 2;
    } else {
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

std::string unquote(const std::string& w) {
  if (w.size() < 2 || (w[0] != '\'' && w[0] != '"')) return w;
  const char q = w[0];
  std::string out;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    out += w[i];
    if (w[i] == q && w[i + 1] == q) ++i;
  }
  return out;
}

bool is_name(std::string_view w) {
  if (w.empty() || w.size() > 32) return false;
  if (!(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
  for (char c : w)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

struct InputVar {
  std::string name;
  bool character = false;
  int length = 8;
};

struct Plan {
  std::string dataset;          // normalised name
  std::string type, label;
  std::vector<InputVar> vars;
  bool trailing = false;        // @@
  bool have_input = false;
  // INFILE
  bool infile = false;
  std::filesystem::path file;
  bool dsd = false;
  char delimiter = 0;           // 0: blanks
  long firstobs = 1;
  // DATALINES
  const SourceStatement* lines = nullptr;
};

bool fail(int number, const std::string& what) {
  log_message(100, number, what.c_str());
  return false;
}

bool parse_data(const SourceStatement& st, Plan* plan) {
  const auto w = words(st.text);
  // w[0] is DATA.
  if (w.size() < 2) return fail(47, "a data set name is needed");
  size_t i = 1;
  std::string name = w[i++];
  // WORK.name arrives as one word; anything with a path or a quote does not pass.
  auto norm = normalise_dataset_name(unquote(name));
  if (!norm || name[0] == '\'' || name[0] == '"') {
    log_message(100, 40, unquote(name).c_str());
    return false;
  }
  plan->dataset = *norm;
  if (i < w.size() && w[i] == "/") {
    log_message(100, 40, (name + st.text.substr(st.text.find('/'))).c_str());
    return false;
  }
  if (i < w.size() && w[i] == "(") {
    ++i;
    while (i < w.size() && w[i] != ")") {
      const std::string key = ascii_upper(w[i]);
      if (i + 2 >= w.size() || w[i + 1] != "=") return fail(47, "option " + w[i] + " needs a value");
      const std::string value = unquote(w[i + 2]);
      if (key == "TYPE")
        plan->type = ascii_upper(value);
      else if (key == "LABEL")
        plan->label = value;
      else
        return fail(47, "data set option " + w[i] + " is not supported");
      i += 3;
    }
    if (i >= w.size()) return fail(47, "no closing parenthesis");
    ++i;
  }
  if (i < w.size()) return fail(47, "one data set is made per DATA step; \"" + w[i] + "\" is not understood");
  return true;
}

// Splits "x1" into ("x", 1); false without a numeric suffix.
bool split_suffix(const std::string& name, std::string* prefix, long* number) {
  size_t k = name.size();
  while (k > 0 && std::isdigit(static_cast<unsigned char>(name[k - 1]))) --k;
  if (k == name.size() || k == 0 || name.size() - k > 6) return false;
  *prefix = name.substr(0, k);
  *number = std::strtol(name.c_str() + k, nullptr, 10);
  return true;
}

bool parse_input(const SourceStatement& st, Plan* plan) {
  const auto w = words(st.text);
  plan->have_input = true;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "@@") {
      if (i + 1 != w.size()) return fail(46, "@@ must come last");
      plan->trailing = true;
      break;
    }
    if (w[i] == "$") {
      if (plan->vars.empty()) return fail(46, "$ must follow a variable name");
      plan->vars.back().character = true;
      // An optional length: $ 20. or $20. arrives as "20."
      if (i + 1 < w.size() && std::isdigit(static_cast<unsigned char>(w[i + 1][0]))) {
        const std::string& len = w[i + 1];
        char* end = nullptr;
        const long n = std::strtol(len.c_str(), &end, 10);
        if (*end != '.' || end[1] != '\0' || n < 1 || n > 32767)
          return fail(46, "the length " + len + " is not valid");
        plan->vars.back().length = static_cast<int>(n);
        ++i;
      }
      continue;
    }
    if (w[i] == "-" ) {
      // first-last: x1-x5
      if (plan->vars.empty() || i + 1 >= w.size()) return fail(46, "a range needs two names");
      std::string p1, p2;
      long a = 0, b = 0;
      const std::string first = plan->vars.back().name, last = w[i + 1];
      if (!split_suffix(first, &p1, &a) || !split_suffix(last, &p2, &b) || ascii_upper(p1) != ascii_upper(p2) ||
          b < a || b - a > 10000)
        return fail(46, "the range " + first + "-" + last + " is not valid");
      for (long k = a + 1; k <= b; ++k) plan->vars.push_back({p1 + std::to_string(k), false, 8});
      i += 1;
      continue;
    }
    if (!is_name(w[i])) return fail(46, "\"" + w[i] + "\" is not a variable name");
    for (const auto& v : plan->vars)
      if (ascii_upper(v.name) == ascii_upper(w[i])) return fail(46, "variable " + w[i] + " is named twice");
    plan->vars.push_back({w[i], false, 8});
  }
  if (plan->vars.empty()) return fail(46, "no variables are named");
  return true;
}

bool parse_infile(const SourceStatement& st, const std::filesystem::path& dir, Plan* plan) {
  const auto w = words(st.text);
  if (w.size() < 2 || (w[1][0] != '"' && w[1][0] != '\''))
    return fail(48, "a quoted file name is needed");
  plan->infile = true;
  std::filesystem::path f = unquote(w[1]);
  plan->file = f.is_absolute() ? f : dir / f;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string key = ascii_upper(w[i]);
    if (key == "DSD") {
      plan->dsd = true;
      if (plan->delimiter == 0) plan->delimiter = ',';
    } else if ((key == "FIRSTOBS" || key == "DLM" || key == "DELIMITER") && i + 2 < w.size() &&
               w[i + 1] == "=") {
      const std::string v = w[i + 2];
      if (key == "FIRSTOBS") {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (*end != '\0' || n < 1) return fail(48, "FIRSTOBS=" + v + " is not valid");
        plan->firstobs = n;
      } else {
        const std::string d = unquote(v);
        if (d.size() != 1) return fail(48, "the delimiter must be one character");
        plan->delimiter = d[0];
      }
      i += 2;
    } else {
      return fail(48, "\"" + w[i] + "\" is not supported");
    }
  }
  return true;
}

// Fields of one record, as views into the record or into scratch (which
// holds the text of quoted values with doubled quotes; it is cleared here
// and reserved so that the views stay put).
void fields(std::string_view line, const Plan& plan, std::vector<std::string_view>* out, std::string* scratch) {
  out->clear();
  if (plan.delimiter == 0) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      out->push_back(line.substr(i, j - i));
      i = j;
    }
    return;
  }
  scratch->clear();
  scratch->reserve(line.size());
  const char d = plan.delimiter;
  size_t i = 0;
  for (;;) {
    std::string_view f;
    if (plan.dsd && i < line.size() && line[i] == '"') {
      const size_t start = scratch->size();
      size_t j = i + 1;
      while (j < line.size()) {
        if (line[j] == '"' && j + 1 < line.size() && line[j + 1] == '"') {
          scratch->push_back('"');
          j += 2;
          continue;
        }
        if (line[j] == '"') break;
        scratch->push_back(line[j++]);
      }
      f = std::string_view(*scratch).substr(start);
      i = j + 1;
      while (i < line.size() && line[i] != d) ++i;  // text after the closing quote is dropped
    } else {
      size_t j = line.find(d, i);
      if (j == std::string_view::npos) j = line.size();
      f = line.substr(i, j - i);
      i = j;
      if (!plan.dsd) {
        // Without DSD, runs of delimiters count as one.
        while (i + 1 < line.size() && line[i + 1] == d) ++i;
      }
    }
    // Blanks around a value do not belong to it.
    const size_t a = f.find_first_not_of(" \t");
    const size_t b = f.find_last_not_of(" \t");
    out->push_back(a == std::string_view::npos ? std::string_view() : f.substr(a, b - a + 1));
    if (i >= line.size()) break;
    ++i;  // the delimiter
  }
}

// The value of a plain decimal (sign, digits, point, digits, no exponent)
// of at most 15 significant digits and 22 decimals; none for any other
// text. The digits make an exact double and so does the power of ten, so
// their one correctly rounded quotient is the correctly rounded value, as
// strtod gives it.
std::optional<double> short_decimal(std::string_view v) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool negative = v[0] == '-';
  if (v[0] == '+' || v[0] == '-') ++i;
  uint64_t m = 0;
  int digits = 0, decimals = 0;
  bool point = false, any = false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any = true;
    if (m != 0 || c != '0') ++digits;
    m = m * 10 + static_cast<uint64_t>(c - '0');
    if (point) ++decimals;
    if (digits > 15 || decimals > 22) return std::nullopt;
  }
  if (!any) return std::nullopt;
  const double x = decimals == 0 ? static_cast<double>(m) : static_cast<double>(m) / kPow10[decimals];
  return negative ? -x : x;
}

// A number in plain decimal or exponent form; missing-value codes. A value
// beyond the range of doubles gives +-HUGE_VAL, checked by the caller.
std::optional<double> number(std::string_view v) {
  if (!v.empty())
    if (const auto quick = short_decimal(v)) return *quick;
  if (v.empty() || v == ".") return HostCore::missing_value('.');
  if (v.size() == 2 && v[0] == '.') {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[1])));
    if (c == '_' || (c >= 'A' && c <= 'Z')) return HostCore::missing_value(c);
  }
  size_t i = 0;
  if (v[i] == '+' || v[i] == '-') ++i;
  bool digits = false;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, digits = true;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    bool exp = false;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, exp = true;
    if (!exp) return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;
  // The text is a plain number (short plain decimals were read above):
  // from_chars rounds it correctly, as strtod does, and beyond the range of
  // doubles strtod gives the signed HUGE_VAL or the underflowed value.
  const size_t from = v[0] == '+' ? 1 : 0;
  double x = 0;
  const auto r = std::from_chars(v.data() + from, v.data() + v.size(), x);
  if (r.ec == std::errc() && r.ptr == v.data() + v.size()) return x;
  return std::strtod(std::string(v).c_str(), nullptr);
}

// One note or error met while reading, in record order.
struct Event {
  Event(int line_, int number_, int a_ = 0, int b_ = 0) : line(line_), number(number_), a(a_), b(b_) {}
  int line;
  int number;        // of set 100: 43, 44, 50, 54, 55 or 58
  int a, b;          // counts of 43 and 50
  std::string text;  // the value of 44 and 55
  size_t var = 0;    // the variable of 44, 54 and 55
};

// The values read from a run of records, by variable: numeric columns, and
// character columns of length bytes per observation.
struct Block {
  size_t obs = 0;
  std::vector<std::vector<double>> num;
  std::vector<std::string> chr;
  std::vector<Event> events;     // the last one ends the reading when fatal
  bool failed = false;
  bool extra_noted = false;      // note 50 is given once
  std::vector<char> cut;         // note 54 given for the variable
};

bool fatal(int number) { return number == 43 || number == 44 || number == 58; }

// Reads records into a block, the first numbered first_line: one observation
// per record, or with @@ values taken in turn across records. The records
// are the lines of text (a final line needs no newline); lines before
// FIRSTOBS are skipped and '\r' before a newline is dropped.
class Reader {
 public:
  Reader(const Plan& plan, Block* out) : plan_(plan), out_(*out) {
    const size_t nv = plan.vars.size();
    quick_ = plan.delimiter != 0 && !plan.trailing && nv > 0 && nv <= kQuickVars &&
             std::none_of(plan.vars.begin(), plan.vars.end(), [](const InputVar& v) { return v.character; });
    out_.num.resize(nv);
    out_.chr.resize(nv);
    out_.cut.assign(nv, 0);
  }

  void text(std::string_view all, int first_line) {
    // Room for one observation per line, so the columns grow once.
    const size_t lines = static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
    for (size_t k = 0; k < plan_.vars.size(); ++k) {
      if (plan_.vars[k].character) out_.chr[k].reserve(lines * static_cast<size_t>(plan_.vars[k].length));
      else out_.num[k].reserve(lines);
    }
    int n = first_line - 1;
    size_t at = 0;
    while (at < all.size() && !out_.failed) {
      size_t end = all.find('\n', at);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = all.substr(at, end - at);
      at = end + 1;
      ++n;
      if (n == 1 && line.substr(0, kUtf8Bom.size()) == kUtf8Bom) line.remove_prefix(kUtf8Bom.size());
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (n < plan_.firstobs) continue;
      record(line, n);
    }
  }

  void record(std::string_view line, int n) {
    if (quick_ && quick_record(line)) return;
    // A NUL byte ends a text wherever values are handled as C strings, so a
    // value holding one would show cut short: such data are refused.
    if (line.find('\0') != std::string_view::npos) return stop(Event{n, 58});
    fields(line, plan_, &f_, &scratch_);
    if (f_.empty() && plan_.delimiter == 0) return;  // blank line
    if (plan_.delimiter != 0 && f_.size() == 1 && f_[0].empty() && line.find_first_not_of(" \t") == std::string_view::npos)
      return;
    const size_t nv = plan_.vars.size();
    if (!plan_.trailing) {
      if (f_.size() < nv) return stop(Event{n, 43, static_cast<int>(f_.size()), static_cast<int>(nv)});
      if (f_.size() > nv && !out_.extra_noted) {
        out_.events.push_back(Event{n, 50, static_cast<int>(f_.size() - nv)});
        out_.extra_noted = true;
      }
      append();
      for (size_t k = 0; k < nv && !out_.failed; ++k) store(k, f_[k], n);
      return;
    }
    for (const auto& v : f_) {
      if (pending_ == 0) {
        append();
        pending_line_ = n;
      }
      store(pending_, v, n);
      if (out_.failed) return;
      pending_ = (pending_ + 1) % nv;
    }
  }

  // The common record of a delimited file of numbers: exactly one short
  // plain decimal (as short_decimal reads it) between each two delimiters,
  // nothing else. Its values are stored and true returned; any other record
  // is left to the general reading (false, nothing stored).
  bool quick_record(std::string_view line) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const size_t nv = plan_.vars.size();
    const char d = plan_.delimiter;
    const char* p = line.data();
    const char* end = p + line.size();
    double values[kQuickVars];
    for (size_t k = 0; k < nv; ++k) {
      if (k > 0) {
        if (p == end || *p != d) return false;
        ++p;
      }
      bool negative = false;
      if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
      uint64_t m = 0;
      int digits = 0, decimals = 0;
      bool point = false, any = false;
      for (; p < end && *p != d; ++p) {
        const char c = *p;
        if (c == '.' && !point) {
          point = true;
          continue;
        }
        if (c < '0' || c > '9') return false;
        any = true;
        if (m != 0 || c != '0') ++digits;
        m = m * 10 + static_cast<uint64_t>(c - '0');
        if (point) ++decimals;
      }
      if (!any || digits > 15 || decimals > 22) return false;
      const double x = decimals == 0 ? static_cast<double>(m) : static_cast<double>(m) / kPow10[decimals];
      values[k] = negative ? -x : x;
    }
    if (p != end) return false;
    for (size_t k = 0; k < nv; ++k) out_.num[k].push_back(values[k]);
    ++out_.obs;
    return true;
  }

  // With @@, an observation left incomplete by the last record.
  void finish() {
    if (pending_ != 0 && !out_.failed)
      stop(Event{pending_line_, 43, static_cast<int>(pending_), static_cast<int>(plan_.vars.size())});
  }

 private:
  void stop(Event e) {
    out_.events.push_back(std::move(e));
    out_.failed = true;
  }

  void append() {
    for (size_t k = 0; k < plan_.vars.size(); ++k) {
      if (plan_.vars[k].character) out_.chr[k].append(static_cast<size_t>(plan_.vars[k].length), ' ');
      else out_.num[k].push_back(HostCore::missing_value('.'));
    }
    ++out_.obs;
  }

  // Stores one value of the observation being read. A character value
  // longer than the variable is cut on a character boundary, noted once per
  // variable; a number beyond the range of doubles (1e999) is read as
  // missing with a note.
  void store(size_t var, std::string_view v, int line) {
    const InputVar& iv = plan_.vars[var];
    if (iv.character) {
      const std::string_view text = v == "." ? std::string_view() : v;
      const size_t length = static_cast<size_t>(iv.length);
      if (text.size() > length && !out_.cut[var]) {
        out_.cut[var] = 1;
        Event e{line, 54};
        e.var = var;
        out_.events.push_back(std::move(e));
      }
      char* dst = out_.chr[var].data() + (out_.obs - 1) * length;
      const size_t n = utf8_cut(text, length);
      if (n > 0) std::memcpy(dst, text.data(), n);
      return;
    }
    auto x = number(v);
    if (!x) {
      Event e{line, 44};
      e.text = std::string(v);
      e.var = var;
      return stop(std::move(e));
    }
    if (std::isinf(*x)) {
      Event e{line, 55};
      e.text = std::string(v);
      e.var = var;
      out_.events.push_back(std::move(e));
      x = HostCore::missing_value('.');
    }
    out_.num[var].back() = *x;
  }

  static constexpr size_t kQuickVars = 64;
  const Plan& plan_;
  Block& out_;
  bool quick_ = false;  // delimited numbers: records may take quick_record
  std::vector<std::string_view> f_;
  std::string scratch_;
  size_t pending_ = 0;  // values of the observation in progress (@@)
  int pending_line_ = 0;
};

// Logs the events of the blocks in record order, up to the first fatal
// one (notes 50 and 54 once in all, 54 once per variable); false when
// there was one.
bool report(const Plan& plan, const std::vector<Block>& blocks) {
  bool extra = false;
  std::vector<char> cut(plan.vars.size(), 0);
  for (const Block& b : blocks)
    for (const Event& e : b.events) {
      switch (e.number) {
        case 43: log_message(100, 43, e.line, e.a, e.b); break;
        case 44: log_message(100, 44, e.text.c_str(), plan.vars[e.var].name.c_str(), e.line); break;
        case 50:
          if (extra) continue;
          extra = true;
          log_message(100, 50, e.a, e.line);
          break;
        case 54:
          if (cut[e.var]) continue;
          cut[e.var] = 1;
          log_message(100, 54, plan.vars[e.var].name.c_str(), e.line, plan.vars[e.var].length);
          break;
        case 55: log_message(100, 55, e.text.c_str(), plan.vars[e.var].name.c_str(), e.line); break;
        case 58: log_message(100, 58, e.line); break;
        default: break;
      }
      if (fatal(e.number)) return false;
    }
  return true;
}

// The bytes of the INFILE file; false after message 45.
bool read_file(const Plan& plan, std::string* text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(plan.file, ec)) {
    log_message(100, 45, plan.file.string().c_str());
    return false;
  }
  std::ifstream in(plan.file, std::ios::binary);
  if (!in) {
    log_message(100, 45, plan.file.string().c_str());
    return false;
  }
  // Read at once, then whatever a growing file added.
  const auto size = std::filesystem::file_size(plan.file, ec);
  if (!ec && size > 0) {
    text->resize(static_cast<size_t>(size));
    in.read(text->data(), static_cast<std::streamsize>(size));
    text->resize(static_cast<size_t>(in.gcount()));
  }
  char buffer[1 << 16];
  while (in && (in.read(buffer, sizeof buffer) || in.gcount() > 0)) text->append(buffer, static_cast<size_t>(in.gcount()));
  if (in.bad()) {
    log_message(100, 45, plan.file.string().c_str());
    return false;
  }
  return true;
}

// Reads the records of the step into blocks. A large file is cut at line
// starts into pieces that threads read side by side (one observation per
// record); the blocks keep record order.
bool read_blocks(const Plan& plan, std::vector<Block>* blocks) {
  if (!plan.infile) {
    blocks->resize(1);
    Reader r(plan, &blocks->front());
    for (size_t k = 0; k < plan.lines->data.size() && !blocks->front().failed; ++k)
      r.record(plan.lines->data[k], plan.lines->data_line + static_cast<int>(k));
    r.finish();
    return true;
  }
  std::string text;
  if (!read_file(plan, &text)) return false;
  constexpr size_t kPiece = size_t{4} << 20;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t pieces = plan.trailing ? 1 : std::min<size_t>({cores, 8, text.size() / kPiece + 1});
  std::vector<size_t> start{0};
  std::vector<int> first_line{1};
  for (size_t k = 1; k < pieces; ++k) {
    size_t at = text.size() * k / pieces;
    if (at <= start.back()) continue;
    at = text.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
    first_line.push_back(first_line.back() + static_cast<int>(std::count(text.begin() + static_cast<long>(start.back()),
                                                                          text.begin() + static_cast<long>(at), '\n')));
    start.push_back(at);
  }
  start.push_back(text.size());
  pieces = start.size() - 1;
  blocks->resize(pieces);
  auto read_piece = [&](size_t k) {
    Reader r(plan, &(*blocks)[k]);
    r.text(std::string_view(text).substr(start[k], start[k + 1] - start[k]), first_line[k]);
    r.finish();
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < pieces; ++k) threads.emplace_back(read_piece, k);
  read_piece(0);
  for (auto& t : threads) t.join();
  return true;
}

}  // namespace

int run_data_step(const ProgramStep& step, const std::filesystem::path& program_dir) {
  Plan plan;
  if (!parse_data(step.statements.front(), &plan)) return kFail;
  for (size_t k = 1; k < step.statements.size(); ++k) {
    const SourceStatement& st = step.statements[k];
    if (st.keyword == "INPUT") {
      if (!parse_input(st, &plan)) return kFail;
    } else if (st.keyword == "INFILE") {
      if (!parse_infile(st, program_dir, &plan)) return kFail;
    } else if (st.keyword == "DATALINES" || st.keyword == "CARDS" || st.keyword == "LINES") {
      plan.lines = &st;
    } else if (st.keyword == "RUN" || statement_excerpt(st.text).empty()) {
    } else {
      log_message(100, 51, statement_word(st).c_str());
      return kFail;
    }
  }
  if (step.error.number != 0) {
    log_message(100, step.error.number, step.error.line);
    return kFail;
  }
  if (!plan.have_input) {
    log_message(100, 41, plan.dataset.c_str());
    return kFail;
  }
  if (plan.infile && plan.lines != nullptr) {
    fail(48, "INFILE and DATALINES cannot both give the data");
    return kFail;
  }
  if (!plan.infile && plan.lines == nullptr) {
    log_message(100, 52, plan.dataset.c_str());
    return kFail;
  }

  std::vector<Block> blocks;
  if (!read_blocks(plan, &blocks)) return kFail;
  if (!report(plan, blocks)) return kFail;

  DataSet ds(plan.dataset);
  ds.type = plan.type;
  ds.label = plan.label;
  for (const auto& iv : plan.vars) {
    Variable v;
    v.name = iv.name;
    v.type = iv.character ? VarType::kChar : VarType::kNumeric;
    v.length = iv.character ? iv.length : 8;
    ds.add_variable(std::move(v));
  }
  const size_t nv = plan.vars.size();
  size_t total = 0;
  for (const Block& b : blocks) total += b.obs;
  size_t obs = ds.append_rows(total);
  for (Block& b : blocks) {
    for (size_t k = 0; k < nv; ++k) {
      if (plan.vars[k].character) {
        if (!b.chr[k].empty()) std::memcpy(ds.chr_data(k) + obs * static_cast<size_t>(plan.vars[k].length), b.chr[k].data(), b.chr[k].size());
      } else if (b.obs > 0) {
        std::memcpy(ds.num_data(k) + obs, b.num[k].data(), b.obs * sizeof(double));
      }
      std::vector<double>().swap(b.num[k]);
      std::string().swap(b.chr[k]);
    }
    obs += b.obs;
  }
  std::string error;
  DataStore& store = current_session().state<DataStore>();
  const auto nobs = static_cast<int>(ds.nobs());
  if (!store.commit(std::move(ds), &error)) {
    log_message(100, 49, plan.dataset.c_str(), error.c_str());
    return kFail;
  }
  log_message(100, 3, plan.dataset.c_str(), nobs, static_cast<int>(nv));
  return 0;
}

}  // namespace qor::host
