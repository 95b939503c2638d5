// The minimal DATA step (see datastep.h).
#include "host/datastep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <bit>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "frame/records.h"
#include "host/cmpcore.h"
#include "host/dataset_options.h"
#include "host/dataset.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/options.h"
#include "host/text.h"
#include "host/tokenize.h"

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

// A name's form: a letter or underscore, then letters, digits and
// underscores (its length is variable_name_fits's).
bool is_name(std::string_view w) {
  if (w.empty()) return false;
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

// An INPUT statement: the variables it reads, in order, and what it does
// with the data line after them: lets it go, holds it for the next INPUT
// of the same pass of the statements (@), or holds it across passes (@@).
struct InputStatement {
  enum Hold : uint8_t { kRelease, kLine, kAcross };
  int line = 0, column = 0;     // where it begins in the program
  std::vector<size_t> vars;     // indexes of Plan::vars
  Hold hold = kRelease;
  bool claimed = false;         // the compiler has placed it
};

struct Plan {
  std::string dataset;          // normalised name
  OutputOptions options;        // of the DATA statement
  std::vector<InputVar> vars;   // every variable an INPUT statement reads
  std::vector<InputStatement> inputs;  // in the order the compiler placed them
  bool trailing = false;        // the one INPUT statement of a step read ahead ends with @@
  bool have_input = false;      // an INPUT statement came before
  // INFILE
  bool infile = false;
  std::filesystem::path file;
  bool dsd = false;
  char delimiter = 0;           // 0: blanks
  long firstobs = 1;
  // DATALINES
  const SourceStatement* lines = nullptr;
  // Programming statements, run once per record read, and the DROP and
  // KEEP lists of the output.
  std::vector<const SourceStatement*> program;
  std::vector<std::string> drop, keep;  // upper case
  bool keep_given = false;
  // LENGTH statements: each variable's declared type and length, and
  // whether the statement came before INPUT. Those naming only INPUT
  // variables are declarations, not programming statements.
  struct Length {
    std::string name;
    bool character = false;
    int length = 8;
    bool before_input = false;
  };
  std::vector<Length> lengths;
  std::vector<const SourceStatement*> length_statements;
  // FORMAT and LABEL statements: name (upper case) and format or label,
  // the later statement winning; an empty format restores the default.
  std::vector<std::pair<std::string, std::string>> formats, labels;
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
  if (!dataset_name_fits(unquote(name))) return false;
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
    // The options of a data set a step writes, read as the procedures'
    // output data sets' are.
    std::vector<TokenizeError> errors;
    const std::vector<Token> toks = tokenize(std::string_view(st.text).substr(st.text.find('(')), st.line, &errors);
    std::vector<Token> inner;
    size_t k = 1;
    for (int depth = 1; k < toks.size() && toks[k].kind != kTokEnd; ++k) {
      if (toks[k].kind == kTokPunct && toks[k].text == "(") ++depth;
      if (toks[k].kind == kTokPunct && toks[k].text == ")" && --depth == 0) break;
      inner.push_back(toks[k]);
    }
    if (!errors.empty() || k >= toks.size() || toks[k].kind == kTokEnd) return fail(47, "no closing parenthesis");
    if (toks[k + 1].kind != kTokEnd)
      return fail(47, "one data set is made per DATA step; \"" + toks[k + 1].raw + "\" is not understood");
    size_t bad = 0;
    std::string why;
    const auto name_ok = [](const Token& t) { return variable_name_fits(t.raw.empty() ? t.text : t.raw); };
    if (!read_output_options(inner, name_ok, &plan->options, &bad, &why)) return why.empty() ? false : fail(47, why);
    return true;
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

// The names after first in the range first-last (x1-x3: x2, x3).
bool range_names(const std::string& first, const std::string& last, std::vector<std::string>* out) {
  std::string p1, p2;
  long a = 0, b = 0;
  if (!split_suffix(first, &p1, &a) || !split_suffix(last, &p2, &b) || ascii_upper(p1) != ascii_upper(p2) ||
      b < a || b - a > 10000)
    return false;
  for (long k = a + 1; k <= b; ++k) out->push_back(p1 + std::to_string(k));
  return true;
}

// One item of a variable list (DROP, KEEP, INPUT, LENGTH, FORMAT): a name,
// or "- last" closing a first-last range after the name before it; the
// names are appended to out (the range's after its first) and *i is left
// on the item's last word. A name too long for a variable has had its
// message (kLongName).
enum class ListItem { kName, kBadName, kBadRange, kLongName };

ListItem name_list_item(const std::vector<std::string>& w, size_t* i, std::vector<std::string>* out) {
  if (w[*i] == "-" && !out->empty() && *i + 1 < w.size()) {
    std::vector<std::string> more;
    if (!range_names(out->back(), w[*i + 1], &more)) return ListItem::kBadRange;
    for (const std::string& m : more)
      if (!variable_name_fits(m)) return ListItem::kLongName;
    for (std::string& m : more) out->push_back(std::move(m));
    ++*i;
    return ListItem::kName;
  }
  if (!is_name(w[*i])) return ListItem::kBadName;
  if (!variable_name_fits(w[*i])) return ListItem::kLongName;
  out->push_back(w[*i]);
  return ListItem::kName;
}

// DROP and KEEP statements: names and ranges of the variables to leave out
// of the data set, or the only ones to keep.
bool parse_drop_keep(const SourceStatement& st, Plan* plan) {
  const auto w = words(st.text);
  const bool keep = st.keyword == "KEEP";
  std::vector<std::string>& list = keep ? plan->keep : plan->drop;
  if (keep) plan->keep_given = true;
  std::vector<std::string> names;
  for (size_t i = 1; i < w.size(); ++i) {
    switch (name_list_item(w, &i, &names)) {
      case ListItem::kName: break;
      case ListItem::kBadRange:
        return fail(59, st.keyword + ": the range " + names.back() + "-" + w[i + 1] + " is not valid");
      case ListItem::kBadName:
        return fail(59, st.keyword + ": \"" + w[i] + "\" is not a variable name");
      case ListItem::kLongName:
        return false;
    }
  }
  if (names.empty()) return fail(59, st.keyword + " names no variables");
  for (const std::string& n : names) list.push_back(ascii_upper(n));
  return true;
}

// LENGTH names [$] length ...
bool parse_length(const SourceStatement& st, Plan* plan) {
  const auto w = words(st.text);
  std::vector<std::string> pending;
  for (size_t i = 1; i < w.size(); ++i) {
    bool character = false;
    if (w[i] == "$") {
      character = true;
      if (++i >= w.size()) return fail(65, "\"$\" needs a length after it");
    }
    char* end = nullptr;
    const long n = std::isdigit(static_cast<unsigned char>(w[i][0])) ? std::strtol(w[i].c_str(), &end, 10) : -1;
    if (n >= 0) {
      if ((*end != '\0' && std::strcmp(end, ".") != 0) || n < 1 || n > 32767 ||
          (!character && (n < 3 || n > 8)))
        return fail(65, "the length " + w[i] + " is not valid");
      if (pending.empty()) return fail(65, "the length " + w[i] + " follows no variable");
      for (std::string& name : pending)
        plan->lengths.push_back({std::move(name), character, static_cast<int>(n), !plan->have_input});
      pending.clear();
      continue;
    }
    if (character) return fail(65, "\"$\" needs a length after it");
    if (const ListItem item = name_list_item(w, &i, &pending); item != ListItem::kName)
      return item == ListItem::kLongName ? false : fail(65, "\"" + w[i] + "\" is not a variable name");
  }
  if (!pending.empty()) return fail(65, "no length is given for " + pending.front());
  return true;
}

// A format name as the data sets keep it: BESTw., w.d, Fw.d, $w., $CHARw.
// (w and d optional where the form allows). Empty when not valid.
std::string format_name(const std::string& text, bool* character) {
  std::string t = ascii_upper(text);
  *character = !t.empty() && t[0] == '$';
  std::string rest = *character ? t.substr(1) : t;
  if (*character && rest.rfind("CHAR", 0) == 0) rest = rest.substr(4);
  else if (!*character && rest.rfind("BEST", 0) == 0) rest = rest.substr(4);
  else if (!*character && !rest.empty() && rest[0] == 'F') rest = rest.substr(1);
  const size_t dot = rest.find('.');
  if (dot == std::string::npos) return {};
  for (size_t k = 0; k < rest.size(); ++k)
    if (k != dot && !std::isdigit(static_cast<unsigned char>(rest[k]))) return {};
  const std::string wpart = rest.substr(0, dot), dpart = rest.substr(dot + 1);
  if (!dpart.empty() && (*character || t.rfind("BEST", 0) == 0)) return {};
  if (wpart.size() > 5 || dpart.size() > 2) return {};
  const int width = wpart.empty() ? 0 : std::stoi(wpart);
  if ((!wpart.empty() && width < 1) || (!*character && width > 32) ||
      (!dpart.empty() && (wpart.empty() || std::stoi(dpart) >= width)))
    return {};
  if (wpart.empty() && t.rfind("BEST", 0) != 0 && !*character) return {};
  return t;
}

// FORMAT names format ... (names without a format after them get the
// default form back).
bool parse_format_statement(const SourceStatement& st, Plan* plan) {
  const auto w = words(st.text);
  std::vector<std::string> pending;
  for (size_t i = 1; i < w.size(); ++i) {
    std::string text = w[i];
    if (text == "$" && i + 1 < w.size()) text += w[++i];
    if (text.find('.') != std::string::npos || text[0] == '$') {
      bool character = false;
      const std::string name = format_name(text, &character);
      if (name.empty()) return fail(66, "\"" + text + "\" is not a format");
      if (pending.empty()) return fail(66, "the format " + text + " follows no variable");
      for (const std::string& v : pending) plan->formats.emplace_back(ascii_upper(v), name);
      pending.clear();
      continue;
    }
    if (const ListItem item = name_list_item(w, &i, &pending); item != ListItem::kName)
      return item == ListItem::kLongName ? false : fail(66, "\"" + w[i] + "\" is not a variable name");
  }
  for (const std::string& v : pending) plan->formats.emplace_back(ascii_upper(v), std::string());
  return true;
}

// LABEL name = 'text' ...
bool parse_label(const SourceStatement& st, Plan* plan) {
  const auto w = words(st.text);
  if (w.size() < 2) return fail(67, "no variable is named");
  for (size_t i = 1; i < w.size(); i += 3) {
    if (!is_name(w[i])) return fail(67, "\"" + w[i] + "\" is not a variable name");
    if (!variable_name_fits(w[i])) return false;
    if (i + 2 >= w.size() || w[i + 1] != "=" || (w[i + 2][0] != '\'' && w[i + 2][0] != '"'))
      return fail(67, w[i] + " needs = and a quoted label");
    std::string label = unquote(w[i + 2]);
    if (label.size() > 256) label.resize(256);
    plan->labels.emplace_back(ascii_upper(w[i]), std::move(label));
  }
  return true;
}

// INPUT var [$ [w.]] ... [first-last] [@ | @@]: list input. A variable
// an earlier INPUT statement read keeps its type; "$" makes a new one
// character. The statement is added to plan->inputs.
bool parse_input(std::string_view text, int line, int column, Plan* plan) {
  const auto w = words(text);
  plan->have_input = true;
  InputStatement in;
  in.line = line;
  in.column = column;
  std::vector<std::string> names;  // the variables named so far
  std::unordered_set<std::string> upper;  // and their names in upper case, in this statement
  auto index_of = [&](const std::string& name) -> int {
    const std::string up = ascii_upper(name);
    for (size_t k = 0; k < plan->vars.size(); ++k)
      if (ascii_upper(plan->vars[k].name) == up) return static_cast<int>(k);
    return -1;
  };
  std::vector<char> made;  // per variable of the statement: new here
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "@@" || w[i] == "@") {
      if (i + 1 != w.size()) return fail(46, w[i] + " must come last");
      in.hold = w[i] == "@@" ? InputStatement::kAcross : InputStatement::kLine;
      break;
    }
    if (w[i] == "$") {
      if (in.vars.empty()) return fail(46, "$ must follow a variable name");
      InputVar& v = plan->vars[in.vars.back()];
      if (!made.back() && !v.character) return fail(46, v.name + " is numeric in an earlier INPUT statement");
      v.character = true;
      // An optional length: $ 20. or $20. arrives as "20."
      if (i + 1 < w.size() && std::isdigit(static_cast<unsigned char>(w[i + 1][0]))) {
        const std::string& len = w[i + 1];
        char* end = nullptr;
        const long n = std::strtol(len.c_str(), &end, 10);
        if (*end != '.' || end[1] != '\0' || n < 1 || n > 32767)
          return fail(46, "the length " + len + " is not valid");
        if (!made.back() && n != v.length)
          return fail(46, v.name + " has the length " + std::to_string(v.length) + " in an earlier INPUT statement");
        v.length = static_cast<int>(n);
        ++i;
      }
      continue;
    }
    if (w[i] == "-" && (names.empty() || i + 1 >= w.size())) return fail(46, "a range needs two names");
    const size_t before = names.size();
    switch (name_list_item(w, &i, &names)) {
      case ListItem::kName: break;
      case ListItem::kBadRange:
        return fail(46, "the range " + names.back() + "-" + w[i + 1] + " is not valid");
      case ListItem::kBadName:
        return fail(46, "\"" + w[i] + "\" is not a variable name");
      case ListItem::kLongName:
        return false;
    }
    for (size_t k = before; k < names.size(); ++k) {
      if (!upper.insert(ascii_upper(names[k])).second) return fail(46, "variable " + names[k] + " is named twice");
      const int at = index_of(names[k]);
      made.push_back(at < 0);
      if (at >= 0) {
        in.vars.push_back(static_cast<size_t>(at));
      } else {
        in.vars.push_back(plan->vars.size());
        plan->vars.push_back({names[k], false, 8});
      }
    }
  }
  plan->inputs.push_back(std::move(in));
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

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Whether a short plain decimal, its digits from s (whole digits, then a
// point and decimals digits when decimals > 0; no '+' sign, no point
// without digits after it and no zero ending the decimals), m their value,
// is written just so by csv_number. Distinct decimals of at most 15
// significant digits read as distinct doubles, so the shortest text that
// reads back as the value has the same digits; csv_number writes them in
// fixed form unless the exponent form ("1.2e-04") is shorter.
bool written_as_read(const char* s, size_t whole, size_t decimals, uint64_t m, bool negative) {
  if (whole == 0) return false;                                // .5
  if (m == 0) return !negative && whole == 1 && decimals == 0;  // 0 only
  if (*s == '0') {
    if (whole > 1) return false;  // a leading zero
    // 0.00ddd: z zeros then n digits against "d.ddde-0x".
    size_t z = 0;
    while (s[2 + z] == '0') ++z;
    const size_t n = decimals - z;
    return z <= 2 + (n > 1 ? 1 : 0);
  }
  if (decimals > 0) return true;
  // An integer ending in z zeros against "d.dde+0x".
  size_t z = 0;
  while (s[whole - 1 - z] == '0') ++z;
  return z <= 4 + (whole - z > 1 ? 1 : 0);
}

// The digits at p, at most 8 of them, and their value; p must have 8
// readable bytes. The 8 bytes are loaded at once, the first that is no
// digit found from their bit pattern (a byte b is a digit when b - '0' is
// below 10, that is when neither it nor it plus 0x76 has the top bit set;
// borrows and carries only reach the bytes after it) and the digits before
// it converted by three multiplications, with no branch on their number.
struct DigitRun {
  unsigned count;
  uint64_t value;
};
inline DigitRun eight_digits(const char* p) {
  if constexpr (std::endian::native != std::endian::little) {
    DigitRun r{0, 0};
    while (r.count < 8 && is_digit(p[r.count])) r.value = r.value * 10 + static_cast<uint64_t>(p[r.count++] - '0');
    return r;
  } else {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t t = v - 0x3030303030303030ULL;
    const uint64_t stops = (t | (t + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
    const unsigned n = stops == 0 ? 8 : static_cast<unsigned>(std::countr_zero(stops)) / 8;
    if (n == 0) return {0, 0};
    // The n digits in the top bytes, zeros (leading zeros) below them.
    uint64_t x = t << (8 * (8 - n));
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    return {n, x & 0xFFFFFFFFULL};
  }
}

// Reads a plain decimal (sign, digits, point, digits, no exponent) of at
// most 15 significant digits and 22 decimals from p, which it moves past
// the characters that can belong to it; false when they make no such
// decimal. The digits make an exact double and so does the power of ten,
// so their one correctly rounded quotient is the correctly rounded value,
// as strtod gives it. *plain tells whether the text read is the one
// csv_number writes for the value. Unbounded, the scan looks at end only
// for a character that ends a number (the text goes on past end up to a
// newline, or NULs follow it) and loads 8 bytes at a time, so 8 bytes
// after any digit must be readable: the text of a FileText.
template <bool kBounded>
[[gnu::always_inline]] inline bool scan_short_decimal(const char*& p, const char* end, double* value, bool* plain) {
  auto more = [&] { return !kBounded || p < end; };
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The sign without a branch: in a file of numbers it is as often one
  // way as the other.
  const bool negative = more() && *p == '-';
  const bool signed_plus = more() && *p == '+';
  p += negative || signed_plus ? 1 : 0;
  const char* const s = p;
  uint64_t m = 0;
  // Leading zeros add nothing to m, so it overflows only beyond 19
  // significant digits, which are refused below.
  auto digits_on = [&] {
    if constexpr (kBounded) {
      while (more() && is_digit(*p)) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    } else {
      static constexpr uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
      for (;;) {
        const DigitRun r = eight_digits(p);
        m = m * kScale[r.count] + r.value;
        p += r.count;
        if (r.count < 8) break;
      }
    }
  };
  digits_on();
  const size_t whole = static_cast<size_t>(p - s);
  size_t decimals = 0;
  bool tidy = !signed_plus;
  if (more() && *p == '.') {
    const char* const f = ++p;
    digits_on();
    decimals = static_cast<size_t>(p - f);
    tidy = tidy && decimals > 0 && p[-1] != '0';
  }
  const size_t digits = whole + decimals;
  if (digits == 0 || decimals > 22) return false;
  if (digits > 15) {
    size_t lead = 0;
    for (const char* q = s; q < p && (*q == '0' || *q == '.'); ++q) lead += *q == '0';
    if (digits - lead > 15) return false;
  }
  // m is below 10^15 here.
  const double x = static_cast<double>(static_cast<int64_t>(m)) / kPow10[decimals];
  *value = std::bit_cast<double>(std::bit_cast<uint64_t>(x) | (static_cast<uint64_t>(negative) << 63));
  *plain = tidy && written_as_read(s, whole, decimals, m, negative);
  return true;
}

// The value of a short plain decimal (as scan_short_decimal reads it) that
// is the whole text; none for any other text.
std::optional<double> short_decimal(std::string_view v) {
  const char* p = v.data();
  double x = 0;
  bool plain = false;
  if (scan_short_decimal<true>(p, v.data() + v.size(), &x, &plain) && p == v.data() + v.size()) return x;
  return std::nullopt;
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

// The observations read from a run of records: rows base to base + obs - 1
// of the data set, which reading fills in place.
struct Block {
  size_t base = 0;
  size_t limit = 0;              // rows this block may fill end here (the last block grows the data set)
  size_t obs = 0;
  std::vector<Event> events;     // the last one ends the reading when fatal
  bool failed = false;
  bool extra_noted = false;      // note 50 is given once
  std::vector<char> cut;         // note 54 given for the variable
  std::vector<size_t> unread;    // numeric values read as missing (notes 44 and 55), per variable
  std::vector<CsvRowText::Run> lines;  // records that are their CSV lines, rows from base
};

bool fatal(int number) { return number == 43 || number == 58; }

// Reads records into the rows of a block, the first record numbered
// first_line: one observation per record, or with @@ values taken in turn
// across records. The records are the lines of text (a final line needs no
// newline); lines before FIRSTOBS are skipped and '\r' before a newline is
// dropped. Rows taken for the general reading hold missing values and blanks
// until read; quick_record sets every value of its rows.
class Reader {
 public:
  Reader(const Plan& plan, DataSet* ds, Block* out) : plan_(plan), ds_(*ds), out_(*out) {
    const size_t nv = plan.vars.size();
    quick_ = plan.delimiter != 0 && !plan.trailing && nv > 0 && nv <= kQuickVars &&
             std::none_of(plan.vars.begin(), plan.vars.end(), [](const InputVar& v) { return v.character; });
    copy_lines_ = quick_ && plan.delimiter == ',';
    out_.cut.assign(nv, 0);
    out_.unread.assign(nv, 0);
    columns();
  }

  void text(std::string_view all, int first_line) {
    const char* p = all.data();
    const char* const end = p + all.size();
    int n = first_line;  // the number of the record at p
    if (n == 1 && all.substr(0, kUtf8Bom.size()) == kUtf8Bom) p += kUtf8Bom.size();
    while (p < end && !out_.failed) {
      if (n >= plan_.firstobs && quick_) {
        bool plain = false;
        if (const char* next = quick_record(p, end, &plain)) {
          if (!plain) end_lines(p, out_.obs - 1);
          else if (run_text_ == nullptr) {
            run_text_ = p;
            run_first_ = out_.obs - 1;
          }
          p = next;
          ++n;
          continue;
        }
      }
      end_lines(p, out_.obs);
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      std::string_view line(p, static_cast<size_t>((nl != nullptr ? nl : end) - p));
      p = nl != nullptr ? nl + 1 : end;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (n >= plan_.firstobs) record(line, n);
      ++n;
    }
    end_lines(p, out_.obs);
  }

  void record(std::string_view line, int n) {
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
      const size_t row = next_blank_row();
      for (size_t k = 0; k < nv && !out_.failed; ++k) store(k, row, f_[k], n);
      return;
    }
    for (const auto& v : f_) {
      if (pending_ == 0) {
        pending_row_ = next_blank_row();
        pending_line_ = n;
      }
      store(pending_, pending_row_, v, n);
      if (out_.failed) return;
      pending_ = (pending_ + 1) % nv;
    }
  }

  // With @@, an observation left incomplete by the last record.
  void finish() {
    if (pending_ != 0 && !out_.failed)
      stop(Event{pending_line_, 43, static_cast<int>(pending_), static_cast<int>(plan_.vars.size())});
  }

 private:
  // The common record of a delimited file of numbers: exactly one short
  // plain decimal (as scan_short_decimal reads it) between each two
  // delimiters, nothing else, up to a newline ("\n" or "\r\n") or the end
  // of the text. Its values are stored in the next row and the start of the
  // next record returned, with *plain telling whether the record up to its
  // newline is its line of the CSV copy; any other record is left to the
  // general reading (null, nothing stored).
  const char* quick_record(const char* p, const char* end, bool* plain) {
    const size_t nv = plan_.vars.size();
    const char d = plan_.delimiter;
    const size_t row = next_row();
    bool tidy = copy_lines_;
    for (size_t k = 0; k < nv; ++k) {
      if (k > 0) {
        if (p == end || *p != d) return undo(row);
        ++p;
      }
      bool written = false;
      if (!scan_short_decimal<false>(p, end, &columns_[k][row], &written)) return undo(row);
      tidy = tidy && written;
    }
    if (p == end) {
      *plain = false;  // no newline to copy
      return p;
    }
    if (*p == '\n') {
      *plain = tidy;
      return p + 1;
    }
    if (*p == '\r' && (p + 1 == end || p[1] == '\n')) {
      *plain = false;
      return p + 1 == end ? end : p + 2;
    }
    return undo(row);
  }

  // Gives back the row quick_record took, as it was.
  const char* undo(size_t row) {
    for (size_t k = 0; k < plan_.vars.size(); ++k) columns_[k][row] = HostCore::missing_value('.');
    --out_.obs;
    return nullptr;
  }

  // Ends the run of records that are their CSV lines (when one is open) at
  // the record that starts at p, whose observation would be obs.
  void end_lines(const char* p, size_t obs) {
    if (run_text_ == nullptr) return;
    out_.lines.push_back({run_first_, obs - run_first_, std::string_view(run_text_, static_cast<size_t>(p - run_text_))});
    run_text_ = nullptr;
  }

  void stop(Event e) {
    out_.events.push_back(std::move(e));
    out_.failed = true;
  }

  void columns() {
    columns_.resize(plan_.vars.size());
    for (size_t k = 0; k < plan_.vars.size(); ++k)
      columns_[k] = plan_.vars[k].character ? nullptr : ds_.num_data(k);
  }

  // The row of the next observation, whose values quick_record sets.
  size_t next_row() {
    const size_t row = out_.base + out_.obs;
    if (row >= out_.limit) {
      // Only the last block may grow, at the end of the data set.
      ds_.append_rows(std::max<size_t>(64, out_.obs));
      out_.limit = ds_.nobs();
      columns();
    }
    ++out_.obs;
    return row;
  }

  // The same, of missing values and blanks, for the general reading.
  size_t next_blank_row() {
    const size_t row = next_row();
    for (double* column : columns_)
      if (column != nullptr) column[row] = HostCore::missing_value('.');
    return row;
  }

  // Stores one value of the observation in row. A character value longer
  // than the variable is cut on a character boundary, noted once per
  // variable. A numeric field that is no number (NA, nan, Inf, text) or a
  // number beyond the range of doubles (1e999) is read as missing: the
  // block notes the first of each variable and counts them all.
  void store(size_t var, size_t row, std::string_view v, int line) {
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
      char* dst = ds_.chr_data(var) + row * length;
      const size_t n = utf8_cut(text, length);
      if (n > 0) std::memcpy(dst, text.data(), n);
      return;
    }
    auto x = number(v);
    if (!x || std::isinf(*x)) {
      if (out_.unread[var]++ == 0) {
        Event e{line, x ? 55 : 44};
        e.text = std::string(v);
        e.var = var;
        out_.events.push_back(std::move(e));
      }
      x = HostCore::missing_value('.');
    }
    columns_[var][row] = *x;
  }

  static constexpr size_t kQuickVars = 64;
  const Plan& plan_;
  DataSet& ds_;
  Block& out_;
  bool quick_ = false;       // delimited numbers: records may take quick_record
  bool copy_lines_ = false;  // and comma-separated: records may be their CSV lines
  std::vector<double*> columns_;  // of the numeric variables
  std::vector<std::string_view> f_;
  std::string scratch_;
  size_t pending_ = 0;  // values of the observation in progress (@@)
  size_t pending_row_ = 0;
  int pending_line_ = 0;
  const char* run_text_ = nullptr;  // the first record of the run of CSV lines
  size_t run_first_ = 0;            // and its observation in the block
};

// Logs the events of the blocks in record order, up to the first fatal
// one (note 50 once in all, 54 once per variable, and of the numeric values
// read as missing the first of each variable, then at the end, where a
// variable had more, their count); false when there was one.
bool report(const Plan& plan, const std::vector<Block>& blocks) {
  bool extra = false;
  const size_t nv = plan.vars.size();
  std::vector<char> cut(nv, 0), unread_noted(nv, 0);
  for (const Block& b : blocks)
    for (const Event& e : b.events) {
      switch (e.number) {
        case 43: log_message(100, 43, e.line, e.a, e.b); break;
        case 44:
        case 55:
          if (unread_noted[e.var]) continue;
          unread_noted[e.var] = 1;
          log_message(100, e.number, e.text.c_str(), plan.vars[e.var].name.c_str(), e.line);
          break;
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
        case 58: log_message(100, 58, e.line); break;
        default: break;
      }
      if (fatal(e.number)) return false;
    }
  for (size_t k = 0; k < nv; ++k) {
    size_t unread = 0;
    for (const Block& b : blocks) unread += b.unread[k];
    if (unread > 1) log_message(100, 72, static_cast<double>(unread), plan.vars[k].name.c_str());
  }
  return true;
}

// Runs work(k) for k = 0 to n - 1, each in a thread of its own (0 in the
// calling thread), and waits for them all.
template <class Work>
void side_by_side(size_t n, Work work) {
  std::vector<std::thread> threads;
  for (size_t k = 1; k < n; ++k) threads.emplace_back(work, k);
  if (n > 0) work(0);
  for (auto& t : threads) t.join();
}

// A file mapped for reading may lose pages while it is read: another
// program that cuts it short makes the kernel raise SIGBUS at the next
// access to a page past its new end. While a mapping is registered here, a
// handler puts a page of zeros in place of the lost one and notes the cut,
// so the read goes on and the step then fails with a message instead of
// the process being killed. One mapping at a time; a SIGBUS outside it
// gets the action it had before.
class MappingGuard {
 public:
  static MappingGuard& get() {
    static MappingGuard guard;
    return guard;
  }
  // Registers [lo, hi); false when another mapping is registered.
  bool enter(const char* lo, const char* hi) {
    const char* none = nullptr;
    if (!lo_.compare_exchange_strong(none, lo)) return false;
    hi_.store(hi);
    cut_.store(false);
    struct sigaction sa {};
    sa.sa_sigaction = &MappingGuard::on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGBUS, &sa, &old_) != 0) {
      lo_.store(nullptr);
      return false;
    }
    return true;
  }
  void leave() {
    ::sigaction(SIGBUS, &old_, nullptr);
    hi_.store(nullptr);
    lo_.store(nullptr);
  }
  bool cut() const { return cut_.load(); }

 private:
  static void on_sigbus(int sig, siginfo_t* info, void* context) {
    MappingGuard& g = get();
    char* at = static_cast<char*>(info->si_addr);
    const char* lo = g.lo_.load();
    const char* hi = g.hi_.load();
    if (lo != nullptr && at >= lo && at < hi) {
      const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
      void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(page - 1));
      if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        g.cut_.store(true);
        return;
      }
    }
    // Not the mapping's fault: the action SIGBUS had before.
    if ((g.old_.sa_flags & SA_SIGINFO) != 0 && g.old_.sa_sigaction != nullptr) {
      g.old_.sa_sigaction(sig, info, context);
    } else if (g.old_.sa_handler != SIG_DFL && g.old_.sa_handler != SIG_IGN) {
      g.old_.sa_handler(sig);
    } else {
      ::signal(SIGBUS, SIG_DFL);  // the faulting access runs again and ends the process
    }
  }
  std::atomic<const char*> lo_{nullptr}, hi_{nullptr};
  std::atomic<bool> cut_{false};
  struct sigaction old_ {};
};

// The bytes of an INFILE file, followed by kPad NUL bytes: quick reading
// loads 8 bytes at a time and may look past the last character.
class FileText {
 public:
  static constexpr size_t kPad = 16;
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() { unmap(); }
  std::string_view view() const { return {text_, size_}; }
  // True when the file was cut short while its mapping was read: the text
  // is no longer all the file's.
  bool changed() const { return mapped_ != nullptr && MappingGuard::get().cut(); }

  // Reads a regular file (a FIFO or device is refused, not waited for).
  // The file is mapped into memory where it can be: its pages are the
  // text, with no copy. Otherwise its size at once, in parts read side by
  // side by threads, then whatever a growing file added. False on failure.
  bool read(const std::filesystem::path& file, size_t threads) {
    Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const size_t size = static_cast<size_t>(st.st_size);
    if (map(in.fd, size)) {
      // A file that grew meanwhile is read whole, as below.
      struct stat now {};
      if (::fstat(in.fd, &now) == 0 && now.st_size == st.st_size) return true;
      unmap();
    }
    reserve(size + 1);
    constexpr size_t kPart = size_t{4} << 20;
    const size_t parts = std::max<size_t>(1, std::min(threads, size / kPart));
    std::vector<size_t> got(parts, 0);
    std::vector<char> failed(parts, 0);
    side_by_side(parts, [&](size_t k) {
      const size_t from = size * k / parts, to = size * (k + 1) / parts;
      while (from + got[k] < to) {
        const ssize_t n = ::pread(in.fd, data_.get() + from + got[k], to - from - got[k], static_cast<off_t>(from + got[k]));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed[k] = n < 0;
          break;
        }
        got[k] += static_cast<size_t>(n);
      }
    });
    // A part cut short (the file shrank) ends the text there.
    for (size_t k = 0; k < parts; ++k) {
      if (failed[k]) return false;
      size_ += got[k];
      if (got[k] < size * (k + 1) / parts - size * k / parts) return finish_at(size_);
    }
    for (;;) {
      if (capacity_ - size_ < 1) reserve(2 * capacity_);
      const ssize_t n = ::pread(in.fd, data_.get() + size_, capacity_ - size_, static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      size_ += static_cast<size_t>(n);
    }
    return finish_at(size_);
  }

 private:
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Maps the file's size bytes after which at least kPad bytes read as
  // NULs: the end of the file's last page (zeros past the end of a file)
  // and one more page of anonymous zeros, reserved first with the file
  // mapped over its start. False when that cannot be done.
  bool map(int fd, size_t size) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (size == 0 || page == 0 || size > SIZE_MAX / 2) return false;
    const size_t span = (size + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    if (::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::munmap(base, span);
      return false;
    }
    char* text = static_cast<char*>(base);
    if (!MappingGuard::get().enter(text, text + span)) {
      ::munmap(base, span);
      return false;
    }
    ::madvise(base, size, MADV_SEQUENTIAL);
    mapped_ = text;
    mappedSpan_ = span;
    text_ = text;
    size_ = size;
    return true;
  }
  void unmap() {
    if (mapped_ == nullptr) return;
    ::munmap(mapped_, mappedSpan_);
    MappingGuard::get().leave();
    mapped_ = nullptr;
    text_ = nullptr;
    size_ = 0;
  }
  // Room for n bytes and the padding, the bytes read so far kept.
  void reserve(size_t n) {
    std::unique_ptr<char[]> bigger(new char[n + kPad]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    text_ = data_.get();
    capacity_ = n;
  }
  bool finish_at(size_t size) {
    size_ = size;
    std::memset(data_.get() + size_, 0, kPad);
    return true;
  }
  std::unique_ptr<char[]> data_;
  const char* text_ = nullptr;      // data_, or the mapped file
  char* mapped_ = nullptr;          // the mapping, when the file is mapped
  size_t mappedSpan_ = 0;
  size_t size_ = 0, capacity_ = 0;  // capacity_: bytes that may be read, less the padding
};

// The newlines in [from, to), counted 64 bytes at a time by a loop of
// fixed length that compiles to vector compares.
size_t count_newlines(const char* from, const char* to) {
  size_t n = 0;
  for (; to - from >= 64; from += 64) {
    unsigned c = 0;
    for (int j = 0; j < 64; ++j) c += from[j] == '\n' ? 1 : 0;
    n += c;
  }
  for (; from < to; ++from) n += *from == '\n' ? 1 : 0;
  return n;
}

// Reads the records of the step into the rows of ds, a block of rows for
// each run of records: the text of an INFILE file (which the caller keeps)
// or the data lines. A large file is cut at line starts into pieces that
// threads read side by side, each into rows set aside for its records (one
// observation per record); the blocks keep record order.
bool read_blocks(const Plan& plan, FileText* file, DataSet* ds, std::vector<Block>* blocks) {
  if (!plan.infile) {
    blocks->resize(1);
    Block& b = blocks->front();
    Reader r(plan, ds, &b);
    for (size_t k = 0; k < plan.lines->data.size() && !b.failed; ++k)
      r.record(plan.lines->data[k], plan.lines->data_line + static_cast<int>(k));
    r.finish();
    return true;
  }
  const size_t cores = std::min<size_t>(8, usable_cores());
  if (!file->read(plan.file, cores)) {
    log_message(100, 45, plan.file.string().c_str());
    return false;
  }
  const std::string_view text = file->view();
  constexpr size_t kPiece = size_t{4} << 20;
  size_t pieces = plan.trailing ? 1 : std::min<size_t>(cores, text.size() / kPiece + 1);
  // Piece k starts at byte start[k], with line first_line[k]; lines[k] is
  // its number of lines.
  std::vector<size_t> start{0};
  for (size_t k = 1; k < pieces; ++k) {
    size_t at = text.size() * k / pieces;
    if (at <= start.back()) continue;
    at = text.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
    start.push_back(at);
  }
  start.push_back(text.size());
  pieces = start.size() - 1;
  std::vector<size_t> newlines(pieces), lines(pieces);
  side_by_side(pieces, [&](size_t k) { newlines[k] = count_newlines(text.data() + start[k], text.data() + start[k + 1]); });
  std::vector<int> first_line{1};
  for (size_t k = 0; k < pieces; ++k) {
    lines[k] = newlines[k] + (start[k + 1] != start[k] && text[start[k + 1] - 1] != '\n' ? 1 : 0);
    first_line.push_back(first_line.back() + static_cast<int>(newlines[k]));
  }
  // Rows for the records of each piece (none for lines before FIRSTOBS),
  // their numbers set by the readers.
  blocks->resize(pieces);
  size_t rows = 0;
  for (size_t k = 0; k < pieces; ++k) {
    const long before = std::clamp<long>(plan.firstobs - first_line[k], 0, static_cast<long>(lines[k]));
    (*blocks)[k].base = rows;
    rows += plan.trailing ? 0 : lines[k] - static_cast<size_t>(before);
    (*blocks)[k].limit = rows;
  }
  ds->append_unset_rows(rows);
  side_by_side(pieces, [&](size_t k) {
    Reader r(plan, ds, &(*blocks)[k]);
    r.text(text.substr(start[k], start[k + 1] - start[k]), first_line[k]);
    r.finish();
  });
  return true;
}

// Moves the rows of each block down to follow those of the block before
// (blank lines and lines before FIRSTOBS leave rows unused), drops the rows
// left over and gathers the records that are their CSV lines.
void close_up(const Plan& plan, std::vector<Block>& blocks, DataSet* ds, CsvRowText* ready) {
  size_t rows = 0;
  for (const Block& b : blocks) {
    if (b.base != rows && b.obs > 0)
      for (size_t k = 0; k < plan.vars.size(); ++k) {
        if (plan.vars[k].character) {
          const size_t length = static_cast<size_t>(plan.vars[k].length);
          std::memmove(ds->chr_data(k) + rows * length, ds->chr_data(k) + b.base * length, b.obs * length);
        } else {
          std::memmove(ds->num_data(k) + rows, ds->num_data(k) + b.base, b.obs * sizeof(double));
        }
      }
    for (const CsvRowText::Run& run : b.lines) ready->runs.push_back({rows + run.first, run.count, run.text});
    rows += b.obs;
  }
  ds->truncate(rows);
}

// The program's text: each statement at the line and column it has in the
// program, so that the compiler's messages name the places the user wrote
// (a comment inside a statement is one blank, so a statement never ends
// after the place where the next one begins).
std::string program_text(const Plan& plan) {
  std::string text;
  int line = 1, column = 1;
  for (const SourceStatement* st : plan.program) {
    for (; line < st->line; ++line) {
      text += '\n';
      column = 1;
    }
    if (column < st->column) {
      text.append(static_cast<size_t>(st->column - column), ' ');
      column = st->column;
    }
    text += st->text;
    text += ';';
    for (char c : st->text) {
      ++column;
      if (c == '\n') {
        ++line;
        column = 1;
      }
    }
    ++column;
  }
  return text;
}

// The INPUT variable of that name, or -1.
int input_index(const Plan& plan, const std::string& name) {
  const std::string up = ascii_upper(name);
  for (size_t k = 0; k < plan.vars.size(); ++k)
    if (ascii_upper(plan.vars[k].name) == up) return static_cast<int>(k);
  return -1;
}

// LENGTH before INPUT sets an INPUT variable's type and length; after
// INPUT it can no longer change them.
bool apply_lengths(Plan* plan) {
  for (const Plan::Length& l : plan->lengths) {
    const int k = input_index(*plan, l.name);
    if (k < 0) continue;
    InputVar& v = plan->vars[static_cast<size_t>(k)];
    if (l.before_input && (l.character || !v.character)) {
      v.character = l.character;
      if (l.character) v.length = l.length;
      continue;
    }
    if (l.character != v.character)
      return fail(65, v.name + " is " + (v.character ? "character" : "numeric") + " in INPUT and " +
                          (l.character ? "character" : "numeric") + " in LENGTH");
    if (l.character && l.length != v.length) log_message(100, 68, v.name.c_str());
  }
  return true;
}

// Whether the DROP and KEEP statements leave a variable out of the data set.
bool left_out(const Plan& plan, const std::string& name) {
  const std::string up = ascii_upper(name);
  if (std::find(plan.drop.begin(), plan.drop.end(), up) != plan.drop.end()) return true;
  return plan.keep_given && std::find(plan.keep.begin(), plan.keep.end(), up) == plan.keep.end();
}

// FORMAT and LABEL statements on the finished data set's variables (of a
// variable DROP or KEEP left out nothing is said).
bool apply_attributes(const Plan& plan, DataSet* ds) {
  for (const auto& [name, format] : plan.formats) {
    const int k = ds->find(name);
    if (k < 0) {
      if (!left_out(plan, name)) log_message(100, 69, name.c_str(), "FORMAT", plan.dataset.c_str());
      continue;
    }
    Variable& v = ds->var(static_cast<size_t>(k));
    if (!format.empty() && (format[0] == '$') != (v.type == VarType::kChar))
      return fail(66, "the format " + format + " does not suit the " +
                          (v.type == VarType::kChar ? "character" : "numeric") + " variable " + v.name);
    v.format = format;
  }
  for (const auto& [name, label] : plan.labels) {
    const int k = ds->find(name);
    if (k < 0) {
      if (!left_out(plan, name)) log_message(100, 69, name.c_str(), "LABEL", plan.dataset.c_str());
      continue;
    }
    ds->var(static_cast<size_t>(k)).label = label;
  }
  return true;
}

// The data lines of the step in order, numbered as the program or the
// file numbers them: the DATALINES lines, or the lines of the INFILE file
// from FIRSTOBS= on (a byte-order mark at its start and a carriage return
// before a newline are no part of a line).
class Records {
 public:
  Records(const Plan& plan, std::string_view file_text) : plan_(plan), text_(file_text) {
    if (plan.infile && text_.substr(0, kUtf8Bom.size()) == kUtf8Bom) at_ = kUtf8Bom.size();
  }
  bool next(std::string_view* line, int* number) {
    if (!plan_.infile) {
      if (k_ >= plan_.lines->data.size()) return false;
      *line = plan_.lines->data[k_];
      *number = plan_.lines->data_line + static_cast<int>(k_);
      ++k_;
      return true;
    }
    while (at_ < text_.size()) {
      const size_t nl = text_.find('\n', at_);
      std::string_view l = text_.substr(at_, (nl == std::string_view::npos ? text_.size() : nl) - at_);
      at_ = nl == std::string_view::npos ? text_.size() : nl + 1;
      ++n_;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (n_ < plan_.firstobs) continue;
      *line = l;
      *number = n_;
      return true;
    }
    return false;
  }

 private:
  const Plan& plan_;
  std::string_view text_;
  size_t at_ = 0;
  int n_ = 0;
  size_t k_ = 0;
};

// Reads the data lines for the INPUT statements as the statements reach
// them: each statement takes its values from the line held, or from the
// next line, and then lets the line go or holds it (@ until the end of the
// pass of the statements, @@ until its values are used up). Blank lines
// are passed over. A value is stored in its variable's symbol; the notes
// are those of reading ahead (a value cut, a number that is none, values
// left on a line), logged as they happen.
class StatementReader {
 public:
  StatementReader(const Plan& plan, Records* records, const std::vector<CmpSymbol*>& symbols)
      : plan_(plan), records_(*records), symbols_(symbols), cut_(plan.vars.size(), 0),
        unread_(plan.vars.size(), 0) {}

  // Runs INPUT statement `which`: 0, kCmpRunStop when the data end before
  // its first value, kCmpRunFatal after an error (failed() is then true).
  int run(size_t which) {
    const InputStatement& is = plan_.inputs[which];
    read_ = true;
    const size_t n = is.vars.size();
    int first_line = 0;
    if (n == 0 && !held_) {
      if (const int r = load(); r != kLoaded) return r == kEnd ? kCmpRunStop : kCmpRunFatal;
    }
    for (size_t j = 0; j < n; ++j) {
      while (!held_ || next_ >= fields_.size()) {
        if (held_) {
          // The line held has no value left: with @@ the values run on to
          // the next line; otherwise the line has too few.
          if (is.hold != InputStatement::kAcross) return too_few(first_line != 0 ? first_line : number_, j, n);
          held_ = false;
        }
        const int r = load();
        if (r == kEnd) return j == 0 ? kCmpRunStop : too_few(first_line, j, n);
        if (r != kLoaded) return kCmpRunFatal;
      }
      if (first_line == 0) first_line = number_;
      store(is.vars[j], fields_[next_++]);
    }
    if (is.hold == InputStatement::kRelease) release();
    else hold_ = is.hold;
    return kCmpRunOk;
  }

  // The end of a pass of the statements: a line held by @ is let go.
  void end_pass() {
    if (held_ && hold_ == InputStatement::kLine) release();
  }
  // Whether an INPUT statement ran since the last call.
  bool read_since() {
    const bool r = read_;
    read_ = false;
    return r;
  }
  bool failed() const { return failed_; }
  // The count of the numbers read as missing, per variable that had more
  // than one.
  void finish() const {
    for (size_t k = 0; k < plan_.vars.size(); ++k)
      if (unread_[k] > 1) log_message(100, 72, static_cast<double>(unread_[k]), plan_.vars[k].name.c_str());
  }

 private:
  enum { kLoaded, kEnd, kFault };

  // The next line that holds a value.
  int load() {
    std::string_view line;
    int number = 0;
    while (records_.next(&line, &number)) {
      // A NUL byte ends a text wherever values are handled as C strings.
      if (line.find('\0') != std::string_view::npos) {
        log_message(100, 58, number);
        failed_ = true;
        return kFault;
      }
      fields(line, plan_, &fields_, &scratch_);
      if (fields_.empty()) continue;
      if (plan_.delimiter != 0 && fields_.size() == 1 && fields_[0].empty() &&
          line.find_first_not_of(" \t") == std::string_view::npos)
        continue;
      held_ = true;
      hold_ = InputStatement::kRelease;
      next_ = 0;
      used_ = false;
      number_ = number;
      return kLoaded;
    }
    return kEnd;
  }

  int too_few(int line, size_t got, size_t want) {
    log_message(100, 43, line, static_cast<int>(got), static_cast<int>(want));
    failed_ = true;
    return kCmpRunFatal;
  }

  // Lets the line go; values left on a line of which some were read are
  // noted (once in the step).
  void release() {
    if (used_ && next_ < fields_.size() && !extra_noted_) {
      log_message(100, 50, static_cast<int>(fields_.size() - next_), number_);
      extra_noted_ = true;
    }
    held_ = false;
  }

  void store(size_t var, std::string_view v) {
    used_ = true;
    const InputVar& iv = plan_.vars[var];
    CmpSymbol* s = symbols_[var];
    if (iv.character) {
      const std::string_view text = v == "." ? std::string_view() : v;
      const size_t length = static_cast<size_t>(s->length);
      if (text.size() > length && !cut_[var]) {
        cut_[var] = 1;
        log_message(100, 54, iv.name.c_str(), number_, s->length);
      }
      cmp_store_text(s, text.data(), utf8_cut(text, length));
      return;
    }
    auto x = number(v);
    if (!x || std::isinf(*x)) {
      if (unread_[var]++ == 0) log_message(100, x ? 55 : 44, std::string(v).c_str(), iv.name.c_str(), number_);
      x = HostCore::missing_value('.');
    }
    *s->value = *x;
  }

  const Plan& plan_;
  Records& records_;
  const std::vector<CmpSymbol*>& symbols_;
  std::vector<std::string_view> fields_;
  std::string scratch_;
  bool held_ = false;
  InputStatement::Hold hold_ = InputStatement::kRelease;
  size_t next_ = 0;
  bool used_ = false;       // a value of the line held was read
  int number_ = 0;          // of the line held
  bool read_ = false;
  bool failed_ = false;
  bool extra_noted_ = false;
  std::vector<char> cut_;
  std::vector<size_t> unread_;
};

// The text of the statement that begins at line and column of the
// program's text (a label before it passed over): up to its semicolon.
std::string statement_at(const std::string& text, int line, int column) {
  size_t at = 0;
  for (int l = 1; l < line && at != std::string::npos; ++l) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  at += static_cast<size_t>(column - 1);
  if (at >= text.size()) return {};
  const size_t end = text.find(';', at);
  std::string st = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const auto w = words(st);
  if (w.size() >= 2 && w[1] == ":" && is_name(w[0])) st = st.substr(st.find(':') + 1);
  return st;
}

// Whether a statement names INPUT (other than as a function or a variable
// assigned): an INPUT statement inside it.
bool names_input(const SourceStatement& st) {
  const auto w = words(st.text);
  for (size_t k = 0; k < w.size(); ++k)
    if (ascii_upper(w[k]) == "INPUT" && (k + 1 == w.size() || (w[k + 1] != "(" && w[k + 1] != "="))) return true;
  return false;
}

// Whether the first word of a statement is followed by "=": an assignment
// to a variable of that name, whatever the word.
bool assignment_form(const SourceStatement& st) {
  if (st.keyword.empty()) return false;
  const size_t at = st.text.find_first_not_of(" \t\r\n", st.text.find_first_not_of(" \t\r\n") + st.keyword.size());
  return at != std::string::npos && st.text[at] == '=' && (at + 1 >= st.text.size() || st.text[at + 1] != '=');
}

// Runs the programming statements and writes the observations they keep
// to out: the INPUT variables, then the variables the program makes, in the
// order they first appear, less those dropped (or not kept). Each pass of
// the statements begins with the program's variables missing unless
// retained (the INPUT ones too), and ends by writing the observation,
// unless a subsetting IF or DELETE left it out; STOP ends the step before
// it, and so does an INPUT statement that finds no more data; ABORT and the
// compiler's fatal faults end the step with an error. The statements run
// in the order written, each INPUT statement reading when it is reached
// (records is then the data); with `in`, the one INPUT statement of the
// step, which comes before any other statement runs, was read ahead: each
// pass takes the next observation of in.
bool run_program(Plan& plan, const DataSet* in, Records* records, const std::filesystem::path& program_dir,
                 DataSet* out) {
  cmp::Compiler c;
  // FILE writes into the work folder, INCLUDE reads beside the program, as
  // in the procedures' programs.
  c.work_dir = current_session().state<DataStore>().work_dir();
  c.program_dir = program_dir;
  // A DO loop of the DATA step may well run tens of millions of times for
  // one record; only one that goes on for some ten seconds is taken for a
  // loop that does not end.
  c.loop_limit = 500'000'000;
  // The INPUT variables' types are those INPUT gives them.
  c.data_type = [&plan](std::string_view name, int* length) -> char {
    const int k = input_index(plan, std::string(name));
    if (k < 0) return 0;
    const InputVar& v = plan.vars[static_cast<size_t>(k)];
    if (length != nullptr) *length = v.character ? v.length : 8;
    return v.character ? '$' : 'n';
  };
  // The INPUT variables are the program's first, in their order.
  for (const InputVar& v : plan.vars) c.symbol_of(v.name, 'r');
  const std::string text = program_text(plan);
  // Each INPUT statement is placed where it stands: one of the step's own
  // statements, or one inside another statement (IF ... THEN INPUT ...),
  // read from the program's text when the compiler meets it.
  c.input_statement = [&](int line, int column) -> int {
    for (size_t k = 0; k < plan.inputs.size(); ++k) {
      InputStatement& is = plan.inputs[k];
      if (is.line != line || is.column != column) continue;
      if (is.claimed) break;
      is.claimed = true;
      return static_cast<int>(k);
    }
    const std::string st = statement_at(text, line, column);
    const auto w = words(st);
    if (w.empty() || ascii_upper(w[0]) != "INPUT" || in != nullptr) {
      fail(46, "an INPUT statement at line " + std::to_string(line) + " cannot be placed");
      return -1;
    }
    const size_t before = plan.vars.size();
    if (!parse_input(st, line, column, &plan)) return -1;
    plan.inputs.back().claimed = true;
    for (size_t k = 0; k < plan.inputs.back().vars.size(); ++k) {
      InputVar& v = plan.vars[plan.inputs.back().vars[k]];
      CmpSymbol* s = c.find(v.name);
      if (s == nullptr || s->type == ' ') s = c.symbol(c.symbol_of(v.name, v.character ? '$' : 'n', v.length));
      if ((s->type == '$') != v.character) {
        fail(46, v.name + " is " + (v.character ? "numeric" : "character") + " before the INPUT statement at line " +
                     std::to_string(line));
        return -1;
      }
      if (plan.inputs.back().vars[k] >= before && v.character) v.length = s->length;
    }
    return static_cast<int>(plan.inputs.size()) - 1;
  };
  c.parse(text, 1);
  // PUT writes a variable in the format FORMAT gives it.
  for (const auto& [name, format] : plan.formats)
    if (!format.empty()) c.put_in_format(name, format);
  // The INPUT variables hold the values read; _N_ counts the passes.
  std::vector<CmpSymbol*> inputs(plan.vars.size(), nullptr);
  for (size_t k = 0; k < plan.vars.size(); ++k) {
    CmpSymbol* s = c.find(plan.vars[k].name);
    s->var_number = static_cast<int32_t>(k + 1);
    s->flags |= kCmpDataVar;
    inputs[k] = s;
  }
  CmpSymbol* n_sym = c.find("_N_");
  if (n_sym != nullptr) {
    if (n_sym->type != '$') n_sym->type = 'n';
    n_sym->var_number = static_cast<int32_t>(plan.vars.size() + 1);
    n_sym->flags |= kCmpDataVar;
  }
  if (c.errors() == 0) c.analyse();
  if (c.errors() == 0) c.generate();
  if (c.errors() != 0) {
    log_message(100, 63, plan.dataset.c_str(), c.errors());
    return false;
  }
  // The variables the statements name (assignments, RETAIN, LENGTH, ARRAY
  // elements, DO indexes, ...) and the arrays keep to the INPUT
  // statement's rule on names.
  if (!c.made_names_fit()) return false;
  if (plan.inputs.empty()) {
    log_message(100, 41, plan.dataset.c_str());
    return false;
  }

  // The output's variables.
  const auto wanted = [&](const std::string& name) { return !left_out(plan, name); };
  std::vector<CmpSymbol*> cols;
  auto add = [&](CmpSymbol* s) {
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    Variable v;
    v.name = name;
    v.type = s->type == '$' ? VarType::kChar : VarType::kNumeric;
    v.length = s->type == '$' ? s->length : 8;
    out->add_variable(std::move(v));
    cols.push_back(s);
  };
  // The INPUT variables in the order the program's text reads them first
  // (an INPUT inside IF or DO is placed by the compiler after the others).
  using Place = std::tuple<int, int, size_t>;  // line, column, place in the statement
  std::vector<Place> first(plan.vars.size(), Place{INT_MAX, INT_MAX, SIZE_MAX});
  for (const InputStatement& is : plan.inputs)
    for (size_t j = 0; j < is.vars.size(); ++j)
      first[is.vars[j]] = std::min(first[is.vars[j]], Place{is.line, is.column, j});
  std::vector<size_t> order(plan.vars.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  for (const size_t k : order)
    if (wanted(plan.vars[k].name)) add(inputs[k]);
  for (CmpSymbol* s = c.first_symbol(); s != nullptr; s = s->next) {
    if (s->var_number > 0 || s->type == ' ') continue;
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    if (ascii_upper(name) == "_ERROR_" || !wanted(name)) continue;
    add(s);
  }

  std::unique_ptr<StatementReader> reader;
  if (in != nullptr) {
    c.input_run = [](int) { return kCmpRunOk; };  // the values are in place
  } else {
    reader = std::make_unique<StatementReader>(plan, records, inputs);
    c.input_run = [&reader](int which) { return reader->run(static_cast<size_t>(which)); };
  }
  // The INPUT variables a pass starts with missing: those not retained.
  std::vector<CmpSymbol*> fresh;
  for (CmpSymbol* s : inputs)
    if (!c.retained()[static_cast<size_t>(s->index)]) fresh.push_back(s);
  const double missing = HostCore::missing_value('.');
  c.start_pass();
  for (size_t pass = 0;; ++pass) {
    if (in != nullptr) {
      if (pass >= in->nobs()) break;
      for (size_t k = 0; k < plan.vars.size(); ++k) {
        if (plan.vars[k].character) {
          const std::string_view t = in->chr(pass, k);
          cmp_store_text(inputs[k], t.data(), t.size());
        } else {
          *inputs[k]->value = in->num(pass, k);
        }
      }
    } else {
      for (CmpSymbol* s : fresh) {
        if (s->type == '$') cmp_store_text(s, "", 0);
        else *s->value = missing;
      }
    }
    if (n_sym != nullptr && n_sym->type == 'n') *n_sym->value = static_cast<double>(pass + 1);
    const int rc = c.run(false);
    if (reader != nullptr && reader->failed()) return false;  // its message is logged
    if (rc == kCmpRunFatal) {
      log_message(100, 64, plan.dataset.c_str(), static_cast<int>(pass + 1));
      return false;
    }
    if (rc == kCmpRunStop) break;
    if (reader != nullptr) reader->end_pass();
    if (rc != kCmpRunDelete) {
      const size_t row = out->append();
      for (size_t j = 0; j < cols.size(); ++j) {
        const CmpSymbol* s = cols[j];
        if (s->type == '$')
          out->set_chr(row, j, std::string_view(reinterpret_cast<const char*>(s->value), static_cast<size_t>(s->length)));
        else
          out->set_num(row, j, *s->value);
      }
    }
    // A pass that read no data line would be followed by others like it:
    // the step stops.
    if (reader != nullptr && !reader->read_since()) {
      log_message(100, 83, plan.dataset.c_str(), static_cast<int>(pass + 1));
      break;
    }
  }
  if (reader != nullptr) reader->finish();
  c.report_missing();
  return true;
}

// Whether the step's one INPUT statement can be read ahead, all its
// records before the statements run: it comes before every statement that
// does something (LENGTH, RETAIN and ARRAY only declare), holds its line
// with @@ or not at all (a line held by @ is let go at the end of the pass
// as without it), and no statement may end the step before the data do
// (STOP, ABORT, an INCLUDE that might hold them) or read again.
bool reads_ahead(const Plan& plan) {
  if (plan.inputs.size() != 1) return false;
  bool before = true;
  for (const SourceStatement* st : plan.program) {
    const bool assignment = assignment_form(*st);
    if (st->keyword == "INPUT" && !assignment) {
      before = false;
      continue;
    }
    if (names_input(*st)) return false;
    if (before && (assignment || (st->keyword != "LENGTH" && st->keyword != "RETAIN" && st->keyword != "ARRAY")))
      return false;
    for (const std::string& w : words(st->text)) {
      const std::string up = ascii_upper(w);
      if (up == "STOP" || up == "ABORT" || up == "INCLUDE" || up == "INC") return false;
    }
  }
  return true;
}

// Runs the step; plan->dataset names its data set once the DATA statement
// is read.
int data_step(const ProgramStep& step, const std::filesystem::path& program_dir, Plan& plan) {
  if (!parse_data(step.statements.front(), &plan)) return kFail;
  struct LengthSpan {
    const SourceStatement* st;
    size_t first, last;
  };
  std::vector<LengthSpan> length_spans;
  bool any_input = false;  // an INPUT statement, maybe inside another
  for (size_t k = 1; k < step.statements.size(); ++k) {
    const SourceStatement& st = step.statements[k];
    if (assignment_form(st)) {
      plan.program.push_back(&st);  // a variable named like a statement
    } else if (st.keyword == "INPUT") {
      if (!parse_input(st.text, st.line, st.column, &plan)) return kFail;
      plan.program.push_back(&st);
      any_input = true;
    } else if (st.keyword == "INFILE") {
      if (!parse_infile(st, program_dir, &plan)) return kFail;
    } else if (st.keyword == "DATALINES" || st.keyword == "CARDS" || st.keyword == "LINES") {
      plan.lines = &st;
    } else if (st.keyword == "RUN" || statement_excerpt(st.text).empty()) {
    } else if (st.keyword == "DROP" || st.keyword == "KEEP") {
      if (!parse_drop_keep(st, &plan)) return kFail;
    } else if (st.keyword == "LENGTH") {
      const size_t first = plan.lengths.size();
      if (!parse_length(st, &plan)) return kFail;
      plan.program.push_back(&st);
      length_spans.push_back({&st, first, plan.lengths.size()});
    } else if (st.keyword == "FORMAT") {
      if (!parse_format_statement(st, &plan)) return kFail;
    } else if (st.keyword == "LABEL") {
      if (!parse_label(st, &plan)) return kFail;
    } else if (st.keyword == "ATTRIB" || st.keyword == "INFORMAT" || st.keyword == "DATALINES4" ||
               st.keyword == "CARDS4" || st.keyword == "LINES4") {
      log_message(100, 51, statement_word(st).c_str());
      return kFail;
    } else if (st.keyword == "DATA") {
      log_message(100, 51, statement_word(st).c_str());
      return kFail;
    } else {
      plan.program.push_back(&st);  // a programming statement
      any_input = any_input || names_input(st);
    }
  }
  if (step.error.number != 0) {
    log_message(100, step.error.number, step.error.line);
    return kFail;
  }
  // A step that reads a data set rather than records says so.
  for (const SourceStatement* st : plan.program)
    if (!assignment_form(*st) &&
        (st->keyword == "SET" || st->keyword == "MERGE" || st->keyword == "UPDATE" || st->keyword == "MODIFY")) {
      log_message(100, 51, statement_word(*st).c_str());
      return kFail;
    }
  if (!any_input) {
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
  if (!apply_lengths(&plan)) return kFail;
  // A LENGTH statement naming only INPUT variables is a declaration only:
  // the step runs no program for it.
  for (const LengthSpan& span : length_spans) {
    bool only_inputs = true;
    for (size_t k = span.first; k < span.last; ++k)
      if (input_index(plan, plan.lengths[k].name) < 0) only_inputs = false;
    if (only_inputs) plan.program.erase(std::find(plan.program.begin(), plan.program.end(), span.st));
  }
  // Statements other than the INPUT ones, or the output's variables chosen.
  bool programmed = !plan.drop.empty() || plan.keep_given;
  for (const SourceStatement* st : plan.program)
    programmed = programmed || st->keyword != "INPUT" || assignment_form(*st);
  const bool ahead = reads_ahead(plan);

  FileText text;  // of the INFILE file, which lines of the CSV copy may come from
  DataSet ds(plan.dataset);
  CsvRowText ready;
  ready.changed = [&text] { return text.changed(); };
  if (ahead) {
    if (plan.inputs.front().hold == InputStatement::kAcross) plan.trailing = true;
    for (const auto& iv : plan.vars) {
      Variable v;
      v.name = iv.name;
      v.type = iv.character ? VarType::kChar : VarType::kNumeric;
      v.length = iv.character ? iv.length : 8;
      ds.add_variable(std::move(v));
    }
    std::vector<Block> blocks;
    if (!read_blocks(plan, &text, &ds, &blocks)) return kFail;
    if (text.changed()) {
      log_message(100, 45, plan.file.string().c_str());
      return kFail;
    }
    if (!report(plan, blocks)) return kFail;
    close_up(plan, blocks, &ds, &ready);
    std::vector<Block>().swap(blocks);
  } else if (plan.infile && !text.read(plan.file, 1)) {
    log_message(100, 45, plan.file.string().c_str());
    return kFail;
  }
  if (programmed || !ahead) {
    // The records' own CSV lines no longer are the rows.
    ready.runs.clear();
    DataSet out(plan.dataset);
    Records records(plan, text.view());
    if (!run_program(plan, ahead ? &ds : nullptr, &records, program_dir, &out)) return kFail;
    if (text.changed()) {
      log_message(100, 45, plan.file.string().c_str());
      return kFail;
    }
    ds = std::move(out);
  }

  if (!apply_attributes(plan, &ds)) return kFail;
  // The DATA statement's options: KEEP= and DROP= name the variables as
  // the step made them, RENAME= then renames them.
  if (plan.options.keep_given || !plan.options.drop.empty()) ready.runs.clear();
  apply_output_options(plan.options, "WORK." + plan.dataset, &ds);

  // DATA _NULL_ runs for what its statements do (PUT, FILE) and makes no
  // data set: the last data set stays the default input.
  if (plan.dataset == "_NULL_") return 0;
  std::string error;
  DataStore& store = current_session().state<DataStore>();
  const auto nobs = static_cast<int>(ds.nobs());
  const auto nvars = static_cast<int>(ds.nvars());
  if (!store.commit(std::move(ds), &error, &ready)) {
    log_message(100, 49, plan.dataset.c_str(), error.c_str());
    return -1;  // a host service failed: the step ends as such (255)
  }
  log_message(100, 3, plan.dataset.c_str(), nobs, nvars);
  return 0;
}

}  // namespace

int run_data_step(const ProgramStep& step, const std::filesystem::path& program_dir) {
  Plan plan;
  const int code = data_step(step, program_dir, plan);
  // A step that failed leaves the data set of its name as it was: later
  // steps read that one, and the log says so.
  if (code != 0 && !plan.dataset.empty() && current_session().state<DataStore>().find(plan.dataset) != nullptr)
    log_message(102, 8, ("WORK." + plan.dataset).c_str());
  return code;
}

}  // namespace qor::host
