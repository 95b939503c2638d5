// The template entries (see otb_templates.h), one data file per procedure
// under host/templates/, compiled in at build time. One line per entry:
//   PATTERN  COLUMN  FORMAT  HEADING
// PATTERN is "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none,
// "HIDE", "ID" (the columns up to this one name the rows: a table wider
// than the line repeats them in each panel) or "SPARSE" (the column is
// listed only when some row has a value in it), "EQUATION" (on the first
// column: the rows are equations, listed as formulas); HEADING the rest of the line, "-" for none, "''" for a column
// listed without a heading. A COLUMN written "@name" stands for the columns
// of that column template (an entry for the column's own name comes first).
// A COLUMN written
// "$name" is a template variable: with FORMAT "SHOW" its text is listed as a
// heading line of the table, with "TITLE" it heads the table in place of the
// label; a column variable with "SPAN" names the first column under the
// spanning heading HEADING (see the listing renderer); a variable with
// "WIDTH" holds the least width of the column HEADING names (a number, as
// the module computed it from the texts it puts there); other variables only
// fill the template. A COLUMN written "^name" with FORMAT "SPANn" puts the
// spanning heading HEADING over the n columns starting at that column. A
// table's entry for COLUMN "*" serves its columns that have none. Lines starting with "#" are comments.
#include "host/otb_templates.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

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

// "stat.LMF.OverallANOVA" -> "LMF.OVERALLANOVA": the root is dropped.
std::string key_of(const std::string& path) {
  const size_t dot = path.find('.');
  return upper(dot == std::string::npos ? path : path.substr(dot + 1));
}

using Entries = std::map<std::pair<std::string, std::string>, TemplateColumn>;

const Entries& entries() {
  static const Entries table = [] {
    Entries e;
    std::string all;
    for (unsigned long i = 0; i < embedded::kTemplateFileCount; ++i) {
      const auto& f = embedded::kTemplateFiles[i];
      if (f.data != nullptr) all.append(reinterpret_cast<const char*>(f.data), f.size).push_back('\n');
    }
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string pattern, column, format;
      if (!(words >> pattern >> column >> format)) continue;
      std::string header;
      std::getline(words >> std::ws, header);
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
      if (format != "-" && !c.hidden && !c.shown && !c.title && !c.span && !c.id && !c.sparse && !c.equation &&
          !c.width)
        c.format = format;
      c.blank = header == "''";
      if (header != "-" && !c.blank) c.header = header;
      e[{upper(pattern), upper(column)}] = c;
    }
    return e;
  }();
  return table;
}

}  // namespace

const TemplateColumn* template_column(const std::string& path, const std::string& column) {
  if (path.empty()) return nullptr;
  const std::string key = key_of(path), name = upper(column);
  const Entries& e = entries();
  auto it = e.find({key, name});
  if (it != e.end()) return &it->second;
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return nullptr;
  it = e.find({key.substr(0, dot) + ".*", name});
  if (it != e.end()) return &it->second;
  // A table's entry "*" serves its columns without an entry of their own.
  if (name.empty() || name[0] == '$' || name[0] == '@' || name[0] == '^') return nullptr;
  it = e.find({key, "*"});
  return it != e.end() ? &it->second : nullptr;
}

const TemplateColumn* column_entry(const std::string& path, const Column& column) {
  const TemplateColumn* t = template_column(path, column.name);
  if (t == nullptr && !column.path.empty()) t = template_column(path, "@" + column.path);
  return t;
}

bool variable_shown(const std::string& path, const std::string& name) {
  // A procedure without entries lists every text variable.
  const std::string key = key_of(path);
  const std::string proc = key.substr(0, key.find('.')) + ".";
  const Entries& e = entries();
  const auto first = e.lower_bound({proc, std::string()});
  if (first == e.end() || first->first.first.compare(0, proc.size(), proc) != 0) return true;
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->shown;
}

bool variable_title(const std::string& path, const std::string& name) {
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->title;
}

std::string span_heading(const std::string& path, const std::string& name) {
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->span ? t->header : std::string();
}

void apply_template(Table* table) {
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
    if (c.label.empty() && !t->header.empty()) c.label = t->header;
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

}  // namespace qor::host::otb
