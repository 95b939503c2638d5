// The listing form of one output table: the label centred, its text template
// variables as heading lines, the column headings and the rows with the
// widths and decimals the columns ask for; a factoid as label/value lines.
// Titles, group headings and notes between tables are written by the object
// layer (otb_object.cc) through the print file.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host/otb_model.h"
#include "host/otb_templates.h"

namespace qor::host::otb {

namespace {

constexpr int kGap = 2;

std::string pad_right(const std::string& s, int w) {
  return static_cast<int>(s.size()) >= w ? s : s + std::string(w - s.size(), ' ');
}
std::string pad_left(const std::string& s, int w) {
  return static_cast<int>(s.size()) >= w ? s : std::string(w - s.size(), ' ') + s;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string centred(const std::string& s, int line_size) {
  const int n = static_cast<int>(s.size());
  if (n >= line_size) return s;
  return std::string((line_size - n) / 2, ' ') + s;
}

// The print form of a cell under its column.
std::string cell_text(const Cell& cell, const Column& col) {
  const Value& v = cell.value;
  switch (v.kind) {
    case Value::kEmpty: return "";
    case Value::kText: return v.text;
    case Value::kBool: return v.integer ? "Yes" : "No";
    case Value::kInt: return std::to_string(v.integer);
    case Value::kDouble: return number_text(v.real, cell.has_format ? cell.format : col.format);
  }
  return "";
}

bool left_aligned(const Cell& cell, const Column& col) {
  return col.left || col.kind == ColumnKind::kChar || cell.value.kind == Value::kText;
}

std::string heading(const Column& c) { return c.label.empty() ? c.name : c.label; }

// The row-label column of a matrix is headed by its corner text alone.
std::string heading_of(const Table& t, size_t j) {
  return t.kind == "matrix" && j == 0 ? t.columns[j].label : heading(t.columns[j]);
}

std::string folded(const std::string& s) {
  std::string f;
  for (char c : s)
    if (c != ' ') f += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

// The heading of a table: its label (or the template variable that stands
// for it), its second label and the template variables its template lists,
// each line once: a line that repeats one above it in other letter case or
// spacing is not listed again.
void heading_lines(const Table& t, int line_size, const std::vector<std::string>& above,
                   std::vector<std::string>* out) {
  std::vector<std::string> lines;
  const size_t skip = above.size();
  for (const std::string& a : above) lines.push_back(a);
  auto add = [&](const std::string& text) {
    for (std::string l : split_lines(text)) {
      l = rtrim(l);
      while (!l.empty() && l.front() == ' ') l.erase(0, 1);
      if (l.empty()) continue;
      const std::string key = folded(l);
      if (std::none_of(lines.begin(), lines.end(), [&](const std::string& x) { return folded(x) == key; }))
        lines.push_back(l);
    }
  };
  std::string title;
  for (const auto& [name, value] : t.vars)
    if (value.kind == Value::kText && !value.text.empty() && !t.path.empty() && variable_title(t.path, name))
      title = value.text;
  add(!title.empty() ? title : t.label.empty() ? t.name : t.label);
  if (title.empty()) add(t.label2);
  for (const auto& [name, value] : t.vars)
    if (value.kind == Value::kText && !value.text.empty() && (t.path.empty() || variable_shown(t.path, name)))
      add(value.text);
  out->push_back("");
  for (size_t k = skip; k < lines.size(); ++k) out->push_back(centred(lines[k], line_size));
  if (lines.size() > skip) out->push_back("");
}

}  // namespace

std::vector<std::string> render_text(const Table& full, int line_size, const std::vector<std::string>& above) {
  // Hidden columns stay in the data but are not listed.
  Table visible;
  const Table* view = &full;
  if (std::any_of(full.columns.begin(), full.columns.end(), [](const Column& c) { return c.hidden; })) {
    visible = full;
    visible.columns.clear();
    for (auto& row : visible.rows) row.clear();
    for (size_t j = 0; j < full.columns.size(); ++j) {
      if (full.columns[j].hidden) continue;
      visible.columns.push_back(full.columns[j]);
      for (size_t i = 0; i < full.rows.size(); ++i)
        visible.rows[i].push_back(j < full.rows[i].size() ? full.rows[i][j] : Cell{});
    }
    view = &visible;
  }
  const Table& t = *view;
  std::vector<std::string> out;
  heading_lines(t, line_size, above, &out);
  const size_t ncol = t.columns.size();
  std::vector<std::vector<std::string>> texts(t.rows.size());
  std::vector<int> width(ncol, 0);
  const bool factoid = t.kind == "factoid";
  for (size_t j = 0; j < ncol; ++j) {
    width[j] = t.columns[j].width;
    if (!factoid) width[j] = std::max<int>(width[j], static_cast<int>(heading_of(t, j).size()));
  }
  for (size_t i = 0; i < t.rows.size(); ++i) {
    for (size_t j = 0; j < ncol; ++j) {
      const Cell empty;
      const Cell& c = j < t.rows[i].size() ? t.rows[i][j] : empty;
      texts[i].push_back(cell_text(c, t.columns[j]));
    }
  }
  // The numbers of a column under one format line up (a factoid's rows are
  // different quantities and keep their own forms).
  if (!factoid)
    for (size_t j = 0; j < ncol; ++j) {
      std::vector<size_t> at;
      std::vector<double> values;
      const Format* shared = nullptr;
      bool same = true;
      for (size_t i = 0; i < t.rows.size() && same; ++i) {
        if (j >= t.rows[i].size() || t.rows[i][j].value.kind != Value::kDouble) continue;
        const Cell& c = t.rows[i][j];
        const Format& f = c.has_format ? c.format : t.columns[j].format;
        if (shared == nullptr) shared = &f;
        same = f.name == shared->name && f.code == shared->code && f.width == shared->width;
        at.push_back(i);
        values.push_back(c.value.real);
      }
      if (!same || at.size() < 2) continue;
      const std::vector<std::string> aligned = column_texts(values, *shared);
      for (size_t k = 0; k < at.size(); ++k) texts[at[k]][j] = aligned[k];
    }
  for (size_t i = 0; i < t.rows.size(); ++i)
    for (size_t j = 0; j < ncol; ++j) width[j] = std::max<int>(width[j], static_cast<int>(texts[i][j].size()));
  int total = 0;
  for (size_t j = 0; j < ncol; ++j) total += width[j] + (j ? kGap : 0);
  const std::string margin(total < line_size ? (line_size - total) / 2 : 0, ' ');
  if (!factoid && ncol > 0) {
    std::string line;
    for (size_t j = 0; j < ncol; ++j) {
      if (j) line += std::string(kGap, ' ');
      const Column& c = t.columns[j];
      line += c.kind == ColumnKind::kChar || c.left ? pad_right(heading_of(t, j), width[j])
                                                    : pad_left(heading_of(t, j), width[j]);
    }
    out.push_back(rtrim(margin + line));
  }
  for (size_t i = 0; i < t.rows.size(); ++i) {
    std::string line;
    for (size_t j = 0; j < ncol; ++j) {
      if (j) line += std::string(kGap, ' ');
      const Cell empty;
      const Cell& c = j < t.rows[i].size() ? t.rows[i][j] : empty;
      line += left_aligned(c, t.columns[j]) ? pad_right(texts[i][j], width[j])
                                            : pad_left(texts[i][j], width[j]);
    }
    out.push_back(rtrim(margin + line));
  }
  for (const std::string& note : t.notes) {
    out.push_back("");
    for (const std::string& l : split_lines(note)) out.push_back(rtrim(margin + l));
  }
  return out;
}

}  // namespace qor::host::otb
