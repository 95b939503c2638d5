// The template entries (see otb_templates.h), one data file per procedure
// under host/templates/, compiled in at build time. One line per entry:
//   PATTERN  COLUMN  FORMAT  HEADING
// PATTERN is "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none,
// "HIDE", "ID" (the columns up to this one name the rows: a table wider
// than the line repeats them in each panel) or "SPARSE" (the column is
// listed only when some row has a value in it), "EQUATION" (on the first
// column: the rows are equations, listed as formulas), "NAMED" (the column
// is headed by its own name by design; on a column template, its columns
// hold a user's variable, a level or a parameter and take this entry, never
// one for their name), "WRAP" (a text column: a table wider than the line
// breaks its texts at blanks over several lines, in the room the other
// columns leave); HEADING the rest of the line, "-" for none, "''" for a column
// listed without a heading. A COLUMN written "@name" stands for the columns
// of that column template (an entry for the column's own name comes first).
// A COLUMN written
// "$name" is a template variable: with FORMAT "SHOW" its text is listed as a
// heading line of the table, with "TITLE" it heads the table in place of the
// label; a column variable with "SPAN" names the first column under the
// spanning heading HEADING (see the listing renderer); a variable with
// "WIDTH" holds the least width of the column HEADING names (a number, as
// the module computed it from the texts it puts there); other variables only
// fill the template, unless a heading names them ("$name" in a HEADING, see
// expand_heading) or FORMAT "UNUSED" says the listing leaves them out (the
// HEADING then gives the reason). A COLUMN written "^name" with FORMAT "SPANn" puts the
// spanning heading HEADING over the n columns starting at that column. A
// table's entry for COLUMN "*" serves its columns that have none. Lines starting with "#" are comments.
#include "host/otb_templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/dataset.h"
#include "host/run.h"

namespace qor::host::embedded {
struct TemplateFile {
  const char* proc;
  const unsigned char* data;
  unsigned long size;
};
extern const TemplateFile kTemplateFiles[];
extern const unsigned long kTemplateFileCount;
}  // namespace qor::host::embedded

namespace qor::host::otb {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Capitals as the host's "C" locale makes them (a to z only).
void to_upper(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 'a' + 'A');
}

void append_upper(std::string* out, std::string_view s) {
  const size_t at = out->size();
  out->append(s);
  to_upper(out->data() + at, s.size());
}

// "stat.LMF.OverallANOVA" -> "LMF.OVERALLANOVA": the root is dropped.
std::string_view key_part(std::string_view path) {
  const size_t dot = path.find('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The procedure of a key: its text before the first dot.
std::string_view proc_part(std::string_view key) { return key.substr(0, key.find('.')); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next blank-separated word of a line from *at on, or "".
std::string_view next_word(std::string_view line, size_t* at) {
  size_t i = *at;
  while (i < line.size() && is_space(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !is_space(line[j])) ++j;
  *at = j;
  return line.substr(i, j - i);
}

// One procedure's entries, keyed by "PATTERN\nCOLUMN" in capitals.
struct ProcEntries {
  std::unordered_map<std::string, TemplateColumn> by_key;
  bool dotted = false;  // some pattern is "PROC.something"
  // Kinds of entries that only some procedures have: a table of a procedure
  // without any looks none of them up.
  bool spans = false;   // some entry is a spanning heading ("SPAN...")
  bool titles = false;  // some entry is a "TITLE" variable
  bool widths = false;  // some entry is a "WIDTH" variable
};

// The entry lines of a procedure's template file (the build refuses an
// entry of another procedure in it), in file order.
std::vector<std::string_view> entry_lines(std::string_view proc) {
  std::vector<std::string_view> lines;
  for (unsigned long i = 0; i < embedded::kTemplateFileCount; ++i) {
    const auto& f = embedded::kTemplateFiles[i];
    if (f.data == nullptr || f.proc == nullptr || proc != f.proc) continue;
    const std::string_view text(reinterpret_cast<const char*>(f.data), f.size);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
  }
  return lines;
}

// Reads the entries of one procedure: the later of two entries for one
// pattern and column holds.
ProcEntries read_proc(std::string_view proc) {
  ProcEntries p;
  std::string pattern_proc;
  for (const std::string_view line : entry_lines(proc)) {
    size_t at = 0;
    const std::string_view pattern = next_word(line, &at);
    pattern_proc.clear();
    append_upper(&pattern_proc, proc_part(pattern));
    if (pattern.empty() || pattern_proc != proc) continue;
    const std::string_view column = next_word(line, &at);
    const std::string_view format_word = next_word(line, &at);
    if (format_word.empty()) continue;
    const std::string format(format_word);
    while (at < line.size() && is_space(line[at])) ++at;
    const std::string header(line.substr(at));
    TemplateColumn c;
    c.hidden = format == "HIDE";
    c.shown = format == "SHOW";
    c.title = format == "TITLE";
    c.span = format.compare(0, 4, "SPAN") == 0;
    if (c.span && format.size() > 4) c.span_columns = std::atoi(format.c_str() + 4);
    c.id = format == "ID";
    c.sparse = format == "SPARSE";
    c.equation = format == "EQUATION";
    c.width = format == "WIDTH";
    c.unused = format == "UNUSED";
    c.named = format == "NAMED";
    c.wrap = format == "WRAP";
    if (format != "-" && !c.hidden && !c.shown && !c.title && !c.span && !c.id && !c.sparse && !c.equation &&
        !c.width && !c.unused && !c.named && !c.wrap)
      c.format = format;
    p.spans = p.spans || c.span;
    p.titles = p.titles || c.title;
    p.widths = p.widths || c.width;
    c.blank = header == "''";
    if (header != "-" && !c.blank) c.header = header;
    std::string key;
    append_upper(&key, pattern);
    if (key.size() > proc.size()) p.dotted = true;
    key.push_back('\n');
    append_upper(&key, column);
    p.by_key[std::move(key)] = std::move(c);
  }
  return p;
}

// The entries of a procedure, read the first time a table of it asks. A
// procedure once read is never changed, so the entries handed out stay
// where they are.
const ProcEntries& proc_entries(std::string_view proc) {
  // A table asks for its columns one after another: the procedure found
  // last is tried first, without the lock.
  thread_local std::string last_proc;
  thread_local const ProcEntries* last = nullptr;
  if (last != nullptr && proc == last_proc) return *last;
  static std::mutex lock;
  static std::map<std::string, ProcEntries, std::less<>> procs;
  std::lock_guard<std::mutex> hold(lock);
  auto it = procs.find(proc);
  if (it == procs.end()) it = procs.emplace(std::string(proc), read_proc(proc)).first;
  last_proc.assign(proc);
  last = &it->second;
  return it->second;
}

const TemplateColumn* lookup(const ProcEntries& p, std::string* key, std::string_view table,
                             std::string_view column) {
  key->assign(table);
  key->push_back('\n');
  key->append(column);
  to_upper(key->data(), key->size());
  auto it = p.by_key.find(*key);
  return it == p.by_key.end() ? nullptr : &it->second;
}

// The entries of the procedure of a table path.
const ProcEntries& path_entries(const std::string& path) {
  std::string proc;
  append_upper(&proc, proc_part(key_part(path)));
  return proc_entries(proc);
}

// The entry of a table path and column, found in the procedure's entries.
const TemplateColumn* find_entry(const std::string& path, const std::string& column) {
  const std::string_view table = key_part(path);
  std::string proc;
  append_upper(&proc, proc_part(table));
  const ProcEntries& p = proc_entries(proc);
  if (p.by_key.empty()) return nullptr;
  thread_local std::string key;
  if (const TemplateColumn* t = lookup(p, &key, table, column)) return t;
  if (table.find('.') == std::string_view::npos) return nullptr;
  if (const TemplateColumn* t = lookup(p, &key, proc + ".*", column)) return t;
  // A table's entry "*" serves its columns without an entry of their own.
  if (column.empty() || column[0] == '$' || column[0] == '@' || column[0] == '^') return nullptr;
  return lookup(p, &key, table, "*");
}

}  // namespace

const TemplateColumn* template_column(const std::string& path, const std::string& column) {
  if (path.empty()) return nullptr;
  // A table asks for each of its columns many times while it is listed, and
  // the answer never changes (nor moves): it is kept by path and column.
  thread_local std::unordered_map<std::string, const TemplateColumn*> known;
  thread_local std::string key;
  key.assign(path);
  key.push_back('\n');
  key.append(column);
  if (auto it = known.find(key); it != known.end()) return it->second;
  const TemplateColumn* t = find_entry(path, column);
  known.emplace(key, t);
  return t;
}

const TemplateColumn* column_entry(const std::string& path, const Column& column) {
  const TemplateColumn* own = column.path.empty() ? nullptr : template_column(path, "@" + column.path);
  // The columns of a column template marked NAMED hold a user's variable, a
  // level or a parameter under its own name: they take that entry, never
  // the entry of a statistic that happens to have the same name.
  if (own != nullptr && own->named) return own;
  const TemplateColumn* t = template_column(path, column.name);
  return t != nullptr ? t : own;
}

bool variable_shown(const std::string& path, const std::string& name) {
  // A procedure without entries lists every text variable.
  if (!path_entries(path).dotted) return true;
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->shown;
}

bool variable_title(const std::string& path, const std::string& name) {
  if (path.empty() || !path_entries(path).titles) return false;
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->title;
}

bool template_spans(const std::string& path) { return !path.empty() && path_entries(path).spans; }

std::string span_heading(const std::string& path, const std::string& name) {
  if (!template_spans(path)) return std::string();
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->span ? t->header : std::string();
}

void apply_template(Table* table) {
  if (table->path.empty()) return;
  // Width variables, in a procedure that has them.
  if (path_entries(table->path).widths)
    for (const auto& [name, value] : table->vars) {
      const TemplateColumn* t = template_column(table->path, "$" + name);
      if (t == nullptr || !t->width || t->header.empty()) continue;
      const long w = value.kind == Value::kText ? std::atol(value.text.c_str()) : static_cast<long>(value.integer);
      if (value.kind != Value::kInt && value.kind != Value::kText) continue;
      for (Column& c : table->columns)
        if (upper(c.name) == upper(t->header) && w > c.width && w <= 256) c.width = static_cast<int>(w);
    }
  for (Column& c : table->columns) {
    const TemplateColumn* t = column_entry(table->path, c);
    if (t == nullptr) continue;
    if (c.label.empty() && !t->header.empty()) c.label = expand_heading(t->header, *table, &c);
    const bool ownFormat = !c.format.name.empty() || c.format.code != 99 || c.format.width > 0;
    if (!ownFormat && !t->format.empty()) {
      c.format.name = t->format;
      // The cells of a matrix carry the block's format: a best fit gives
      // way to the template's as the column's does.
      const size_t j = static_cast<size_t>(&c - table->columns.data());
      for (auto& row : table->rows)
        if (j < row.size() && row[j].has_format && row[j].format.name.empty() && row[j].format.code == 99)
          row[j].format.name = t->format;
    }
    c.hidden = c.hidden || t->hidden;
  }
}

namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A number in its shortest form ("95", "0.05").
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The variable of a column's, else the table's variables, or null.
const Value* variable_of(const Table& table, const Column* column, std::string_view name) {
  if (column != nullptr)
    for (const auto& [n, v] : column->vars)
      if (n == name) return &v;
  for (const auto& [n, v] : table.vars)
    if (n == name) return &v;
  return nullptr;
}

// True when a heading refers to the variable ("$name" or "$%name").
bool heading_names(const std::string& header, const std::string& name) {
  for (size_t at = header.find('$'); at != std::string::npos; at = header.find('$', at + 1)) {
    size_t b = at + 1;
    if (b < header.size() && header[b] == '%') ++b;
    size_t e = b;
    while (e < header.size() && ident_char(header[e])) ++e;
    if (header.compare(b, e - b, name) == 0 && e - b == name.size()) return true;
  }
  return false;
}

}  // namespace

std::string expand_heading(const std::string& text, const Table& table, const Column* column) {
  if (text.find('$') == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out.push_back(text[i]);
      continue;
    }
    size_t b = i + 1;
    const bool percent = b < text.size() && text[b] == '%';
    if (percent) ++b;
    size_t e = b;
    while (e < text.size() && ident_char(text[e])) ++e;
    const Value* v = e > b ? variable_of(table, column, std::string_view(text).substr(b, e - b)) : nullptr;
    if (v == nullptr || v->kind == Value::kEmpty) {
      out.push_back('$');
      continue;
    }
    double x = 0;
    bool number = true;
    switch (v->kind) {
      case Value::kDouble: x = v->real; break;
      case Value::kInt:
      case Value::kBool: x = static_cast<double>(v->integer); break;
      default: {
        const char* p = v->text.c_str();
        char* end = nullptr;
        x = std::strtod(p, &end);
        number = end != p;
      }
    }
    if (percent && number) {
      // The level of an alpha: 95 for 0.05, 80 for 0.2 (to the precision a
      // level is read at).
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.10g", 100.0 * (1.0 - x));
      out += buf;
    } else if (v->kind == Value::kText) {
      std::string t = v->text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out += t;
    } else {
      out += shortest(x);
    }
    i = e - 1;
  }
  return out;
}

std::string shown_text(const std::string& path, const std::string& name, const Table& table,
                       const std::string& text) {
  const TemplateColumn* t = path.empty() ? nullptr : template_column(path, "$" + name);
  if (t == nullptr || t->header.empty()) return text;
  return expand_heading(t->header, table);
}

namespace {

// True when some entry of the table's template (its own or the procedure's
// "*" pattern) has a heading that names the variable.
bool named_by_a_heading(const std::string& path, const std::string& name) {
  const std::string_view table = key_part(path);
  std::string proc;
  append_upper(&proc, proc_part(table));
  std::string own;
  append_upper(&own, table);
  const std::string star = proc + ".*";
  for (const auto& [key, entry] : path_entries(path).by_key) {
    const std::string_view pattern = std::string_view(key).substr(0, key.find('\n'));
    if (pattern != own && pattern != star) continue;
    if (heading_names(entry.header, name)) return true;
  }
  return false;
}

bool empty_value(const Value& v) {
  return v.kind == Value::kEmpty || (v.kind == Value::kText && v.text.find_first_not_of(' ') == std::string::npos);
}

// True when the listing renders the variable (or the template says it does
// not on purpose).
bool variable_accounted(const Table& table, const std::string& name, bool column_variable) {
  const std::string& path = table.path;
  if (path.empty()) return true;
  if (!column_variable && table.kind == "matrix" && name == "format") return true;  // the cells' format
  if (named_by_a_heading(path, name)) return true;
  const TemplateColumn* t = template_column(path, "$" + name);
  if (t != nullptr && (t->unused || t->width || t->span || t->title || t->shown)) return true;
  // The partner of a spanning heading's variable ("...e" for "...s") names
  // the span's last column.
  if (name.size() > 1 && name.back() == 'e') {
    const TemplateColumn* start = template_column(path, "$" + name.substr(0, name.size() - 1) + "s");
    if (start != nullptr && start->span) return true;
  }
  // A procedure without dotted entries lists every text variable of its tables.
  return !column_variable && !path_entries(path).dotted && variable_of(table, nullptr, name) != nullptr &&
         variable_of(table, nullptr, name)->kind == Value::kText;
}

// True when a column is listed: not hidden, and not a column its template
// lists only when it holds something while it holds nothing.
bool column_listed(const Table& table, size_t j) {
  const Column& c = table.columns[j];
  if (c.hidden) return false;
  const TemplateColumn* e = column_entry(table.path, c);
  if (e == nullptr || !e->sparse) return true;
  for (const auto& row : table.rows)
    if (j < row.size()) {
      const Value& v = row[j].value;
      if (v.kind == Value::kText ? v.text.find_first_not_of(' ') != std::string::npos
                                 : v.kind != Value::kEmpty && !(v.kind == Value::kDouble && std::isnan(v.real)))
        return true;
    }
  return false;
}

// True when a name reads as an identifier rather than words: a capital
// right after a small letter ("tDiff", "ProbtDiff") or an underscore.
bool internal_looking(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_') return true;
    if (i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])) && std::isupper(static_cast<unsigned char>(name[i])))
      return true;
  }
  return false;
}

// "Col1", "Col2", ...: the names the host gives a matrix's columns that the
// module left unnamed.
bool generated_column_name(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "Col") != 0) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// True when the name is a variable of a data set of the run (a column
// named after the user's variable is headed by its name).
bool user_variable(const std::string& name) {
  const DataStore* store = current_session().find<DataStore>();
  return store != nullptr && store->has_variable(name);
}

}  // namespace

void audit_table(const Table& table) {
  const char* file = std::getenv("QOR_HEADING_AUDIT");
  if (file == nullptr || *file == '\0' || table.path.empty()) return;
  const std::string_view key = key_part(table.path);
  const std::string proc(proc_part(key));
  std::set<std::string> faults;
  auto fault = [&](const char* kind, const std::string& name) {
    faults.insert(proc + "\t" + std::string(key) + "\t" + kind + "\t" + name + "\n");
  };
  // A factoid lists label and value lines, and a table of equations its
  // rows as formulas: neither shows column headings.
  const TemplateColumn* first = table.columns.empty() ? nullptr : column_entry(table.path, table.columns[0]);
  if (table.kind != "factoid" && !(first != nullptr && first->equation))
    for (size_t j = 0; j < table.columns.size(); ++j) {
      const Column& c = table.columns[j];
      if ((table.kind == "matrix" && j == 0) || !column_listed(table, j)) continue;
      const TemplateColumn* e = column_entry(table.path, c);
      if (e != nullptr && (e->blank || e->named)) continue;
      // A matrix's columns are named by the module (parameters, variables),
      // unless it gave none and the host numbered them.
      if (table.kind == "matrix" && !generated_column_name(c.name)) continue;
      // A name with blanks in it is words, not an identifier.
      if (c.label.empty() && (user_variable(c.name) || c.name.find(' ') != std::string::npos)) continue;
      // Headed by its name: no heading from the module or the template, or a
      // module's heading that is the identifier itself.
      const bool stated = e != nullptr && !e->header.empty();
      if (c.label.empty() || (c.label == c.name && !stated && internal_looking(c.name))) fault("column", c.name);
    }
  for (const auto& [name, value] : table.vars)
    if (!empty_value(value) && !variable_accounted(table, name, false)) fault("variable", "$" + name);
  for (const Column& c : table.columns)
    for (const auto& [name, value] : c.vars)
      if (!empty_value(value) && !variable_accounted(table, name, true)) fault("variable", "$" + name);
  if (faults.empty()) return;
  std::string text;
  for (const std::string& f : faults) text += f;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write: lines of processes writing at once do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace qor::host::otb
