// The listing form of one output table: the label centred, its text template
// variables as heading lines, the column headings and the rows with the
// widths and decimals the columns ask for; a factoid as label/value lines.
// Titles, group headings and notes between tables are written by the object
// layer (otb_object.cc) through the print file.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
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
    case Value::kText: {
      std::string s = rtrim(v.text);  // a blank-padded text lists as its words
      // A character format "$w." shows at most w characters.
      if (cell.has_format && !cell.format.name.empty() && cell.format.name[0] == '$') {
        const int w = std::atoi(cell.format.name.c_str() + 1);
        if (w > 0 && static_cast<int>(s.size()) > w) s.resize(static_cast<size_t>(w));
      }
      return s;
    }
    case Value::kBool: return v.integer ? "Yes" : "No";
    case Value::kInt:
      // An integer column takes a named format its template gives it.
      if (!col.format.name.empty()) return number_text(static_cast<double>(v.integer), col.format);
      return std::to_string(v.integer);
    case Value::kDouble: return number_text(v.real, cell.has_format ? cell.format : col.format);
  }
  return "";
}

bool left_aligned(const Cell& cell, const Column& col) {
  return col.left || col.kind == ColumnKind::kChar || cell.value.kind == Value::kText;
}

// The row-label column of a matrix is headed by its corner text alone; a
// column its template lists without a heading has none.
std::string heading_of(const Table& t, size_t j) {
  const Column& c = t.columns[j];
  if (t.kind == "matrix" && j == 0) return c.label;
  if (const TemplateColumn* e = column_entry(t.path, c); e != nullptr && e->blank) return "";
  return c.label.empty() ? c.name : c.label;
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
      add(shown_text(t.path, name, t, value.text));
  out->push_back("");
  // A heading longer than the line breaks at blanks, each line centred.
  for (size_t k = skip; k < lines.size(); ++k)
    for (const std::string& l : note_lines(lines[k], line_size)) out->push_back(centred(l, line_size));
  if (lines.size() > skip) out->push_back("");
}

// Total width of columns [a, b) with the gaps between them.
int panel_width(const std::vector<int>& width, size_t a, size_t b) {
  int total = 0;
  for (size_t j = a; j < b; ++j) total += width[j] + (j > a ? kGap : 0);
  return total;
}

// A heading over several columns, from the template: a column variable
// whose template entry is a span names the first column, its partner (the
// same name ending in "e" for its last letter) the last; without a partner the span
// runs to the last column.
struct Span {
  size_t first = 0;
  size_t last = 0;
  std::string text;
};

std::vector<Span> spans_of(const Table& t) {
  std::vector<Span> spans;
  if (!template_spans(t.path)) return spans;
  auto column_named = [&](const std::string& name, size_t* at) {
    for (size_t j = 0; j < t.columns.size(); ++j)
      if (t.columns[j].name == name) {
        *at = j;
        return true;
      }
    return false;
  };
  using Vars = std::vector<std::pair<std::string, Value>>;
  // A variable's text: of the same set, else of the table.
  auto text_of = [&](const Vars& vars, const std::string& name) {
    for (const Vars* set : {&vars, &t.vars})
      for (const auto& [n, v] : *set)
        if (n == name && v.kind == Value::kText) return v.text;
    return std::string();
  };
  // Spans the template puts over a run of columns ("^first SPANn").
  for (size_t j = 0; j < t.columns.size(); ++j) {
    // A column of a user's variable (under a NAMED column template) starts
    // no span by its name.
    const Column& c = t.columns[j];
    if (const TemplateColumn* own = c.path.empty() ? nullptr : template_column(t.path, "@" + c.path); own && own->named)
      continue;
    const TemplateColumn* e = template_column(t.path, "^" + c.name);
    if (e == nullptr || !e->span || e->span_columns < 1 || e->header.empty()) continue;
    Span sp;
    sp.first = j;
    sp.last = std::min(t.columns.size() - 1, j + static_cast<size_t>(e->span_columns) - 1);
    sp.text = expand_heading(e->header, t, &t.columns[j]);
    spans.push_back(sp);
  }
  std::vector<const Vars*> sets;
  for (const Column& c : t.columns) sets.push_back(&c.vars);
  sets.push_back(&t.vars);
  for (const Vars* vars : sets)
    for (const auto& [name, value] : *vars) {
      if (value.kind != Value::kText) continue;
      std::string text = span_heading(t.path, name);
      // A heading written "$name" is the text of that variable.
      if (!text.empty() && text[0] == '$' && text.find(' ') == std::string::npos) text = text_of(*vars, text.substr(1));
      else text = expand_heading(text, t);
      if (text.empty()) continue;
      Span sp;
      if (!column_named(value.text, &sp.first)) continue;
      sp.last = t.columns.size() - 1;
      if (!name.empty() && name.back() != 'e') {
        // A partner that names a column before the first belongs to
        // another span: this one then runs to the last column.
        const std::string partner = text_of(*vars, name.substr(0, name.size() - 1) + "e");
        size_t last = sp.last;
        if (!partner.empty() && column_named(partner, &last) && last >= sp.first) sp.last = last;
      }
      if (sp.last < sp.first) continue;
      sp.text = rtrim(text);
      spans.push_back(sp);
    }
  return spans;
}

std::string folded_name(std::string s) {
  s = rtrim(s);
  s.erase(0, std::min(s.find_first_not_of(' '), s.size()));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For each column, the end of the run of columns from it that holds a
// symmetric matrix (the column itself when none starts there): k numeric
// columns, numbered alike ("Col1".."Col3", "Prm2".."Prm4") or named as the
// texts of their rows ("Intercept" for the row of Intercept), whose first k
// rows hold the same value at (i, j) and (j, i), off the diagonal too. Such
// a run is formatted as one, so that a value shows the same digits in both
// triangles.
std::vector<size_t> symmetric_runs(const Table& t) {
  const size_t ncol = t.columns.size();
  std::vector<size_t> end(ncol);
  for (size_t j = 0; j < ncol; ++j) end[j] = j + 1;
  if (t.kind == "matrix" || t.rows.size() < 2) return end;
  auto number = [&](size_t i, size_t j, double* v) {
    if (i >= t.rows.size() || j >= t.rows[i].size() || t.rows[i][j].value.kind != Value::kDouble) return false;
    *v = t.rows[i][j].value.real;
    return true;
  };
  // A column's name as a prefix and a number ("Col", 3), or none.
  std::vector<std::pair<std::string, long>> numbered(ncol, {std::string(), -1});
  for (size_t j = 0; j < ncol; ++j) {
    const std::string name = rtrim(t.columns[j].name);
    size_t k = name.size();
    while (k > 0 && std::isdigit(static_cast<unsigned char>(name[k - 1]))) --k;
    if (k < name.size() && name.size() - k <= 6)
      numbered[j] = {folded_name(name.substr(0, k)), std::strtol(name.c_str() + k, nullptr, 10)};
  }
  auto names_row = [&](size_t j, size_t i) {
    const std::string name = folded_name(t.columns[j].name);
    if (name.empty() || i >= t.rows.size()) return false;
    for (const Cell& c : t.rows[i])
      if (c.value.kind == Value::kText && folded_name(c.value.text) == name) return true;
    return false;
  };
  auto numeric = [&](size_t j) { return j < ncol && t.columns[j].kind == ColumnKind::kNum; };
  for (size_t c0 = 0; c0 < ncol; ++c0) {
    if (!numeric(c0)) continue;
    // The longest run of columns numbered alike, and of columns named by
    // their rows, from this one.
    size_t alike = 1;
    while (numeric(c0 + alike) && numbered[c0].second >= 0 && numbered[c0 + alike].first == numbered[c0].first &&
           numbered[c0 + alike].second == numbered[c0].second + static_cast<long>(alike))
      ++alike;
    size_t by_rows = 0;
    while (numeric(c0 + by_rows) && by_rows < t.rows.size() && names_row(c0 + by_rows, by_rows)) ++by_rows;
    const size_t most = std::min(std::max(by_rows, numbered[c0].second >= 0 ? alike : 0), t.rows.size());
    if (most < 2) continue;
    // Equal up to the rounding of the arithmetic that formed the two
    // triangles: relative to the pair, or to the largest element.
    double largest = 0;
    for (size_t i = 0; i < most; ++i)
      for (size_t j = 0; j < most; ++j)
        if (double a = 0; number(i, c0 + j, &a) && missing_kind(a) == 0 && std::isfinite(a))
          largest = std::max(largest, std::fabs(a));
    auto alike_pair = [&](size_t i, size_t j, bool* value) {
      double a = 0, b = 0;
      const bool ha = number(i, c0 + j, &a), hb = number(j, c0 + i, &b);
      if (ha != hb) return false;
      if (!ha) return true;
      if (missing_kind(a) != 0 || missing_kind(b) != 0) return missing_kind(a) == missing_kind(b);
      *value = true;
      return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b)) + 1e-12 * largest;
    };
    // The largest leading block that is symmetric, with a value off its
    // diagonal.
    size_t found = 0;
    bool value = false;
    for (size_t m = 1; m < most; ++m) {
      bool symmetric = true;
      for (size_t j = 0; j < m && symmetric; ++j) symmetric = alike_pair(m, j, &value);
      if (!symmetric) break;
      if (value) found = m + 1;
    }
    if (found >= 2) {
      end[c0] = c0 + found;
      c0 += found - 1;
    }
  }
  return end;
}

// The texts of the cells; the numbers under one format line up (per column,
// and over the whole of a matrix; a factoid's rows are different
// quantities and keep their own forms).
// The texts of the columns [lo, hi) (all of them by default; a matrix's
// columns share their groups, so a matrix always has all of them formed).
// Cells of other columns are left empty.
std::vector<std::vector<std::string>> cell_texts(const Table& t, size_t lo = 0, size_t hi = SIZE_MAX) {
  const size_t ncol = t.columns.size();
  const bool matrix = t.kind == "matrix";
  if (matrix || hi > ncol) hi = ncol;
  if (matrix) lo = 0;
  std::vector<std::vector<std::string>> texts(t.rows.size(), std::vector<std::string>(ncol));
  const bool factoid = t.kind == "factoid";
  // Numbers are formed below, once, with the others under their format
  // (a factoid's here, each on its own).
  for (size_t i = 0; i < t.rows.size(); ++i)
    for (size_t j = lo; j < hi; ++j) {
      if (j >= t.rows[i].size()) continue;  // an empty cell lists as nothing
      const Cell& c = t.rows[i][j];
      if (!factoid && c.value.kind == Value::kDouble) continue;
      texts[i][j] = cell_text(c, t.columns[j]);
    }
  if (factoid) return texts;
  const std::vector<size_t> runs = symmetric_runs(t);
  for (size_t j0 = lo, j1 = lo; j0 < hi; j0 = j1) {
    // Groups of cells sharing a format: one column, a symmetric matrix's
    // columns, or a whole matrix.
    std::vector<std::pair<size_t, size_t>> at;
    std::vector<double> values;
    std::vector<const Format*> formats;
    j1 = matrix ? ncol : std::min(runs[j0], hi);
    for (size_t i = 0; i < t.rows.size(); ++i)
      for (size_t j = j0; j < j1; ++j) {
        if (j >= t.rows[i].size() || t.rows[i][j].value.kind != Value::kDouble) continue;
        const Cell& c = t.rows[i][j];
        formats.push_back(c.has_format ? &c.format : &t.columns[j].format);
        at.emplace_back(i, j);
        values.push_back(c.value.real);
      }
    std::vector<bool> done(at.size(), false);
    for (size_t a = 0; a < at.size(); ++a) {
      if (done[a]) continue;
      const Format& f = *formats[a];
      std::vector<size_t> members;
      std::vector<double> v;
      for (size_t b = a; b < at.size(); ++b)
        if (!done[b] && formats[b]->name == f.name && formats[b]->code == f.code && formats[b]->width == f.width) {
          members.push_back(b);
          v.push_back(values[b]);
          done[b] = true;
        }
      if (members.size() < 2) {
        texts[at[a].first][at[a].second] = number_text(values[a], f);
        continue;
      }
      const std::vector<std::string> aligned = column_texts(v, f);
      for (size_t k = 0; k < members.size(); ++k) texts[at[members[k]].first][at[members[k]].second] = aligned[k];
    }
    if (matrix) break;
  }
  // A symmetric matrix shows each value once over: the upper triangle as
  // the lower one.
  for (size_t c0 = lo; c0 < hi && !matrix; ++c0)
    for (size_t a = 0; c0 + a < runs[c0] && c0 + a < hi; ++a)
      for (size_t b = a + 1; c0 + b < runs[c0] && c0 + b < hi && b < t.rows.size(); ++b)
        if (c0 + a < t.rows[b].size() && c0 + b < t.rows[a].size() &&
            t.rows[b][c0 + a].value.kind == Value::kDouble && t.rows[a][c0 + b].value.kind == Value::kDouble)
          texts[a][c0 + b] = texts[b][c0 + a];
  return texts;
}

// Row i of the listing over the columns `cols`.
std::string row_line(const Table& t, const std::vector<std::string>& row, const std::vector<int>& width, size_t i,
                     const std::vector<size_t>& cols) {
  std::string line;
  for (size_t k = 0; k < cols.size(); ++k) {
    const size_t j = cols[k];
    if (k) line += std::string(kGap, ' ');
    const Cell empty;
    const Cell& c = j < t.rows[i].size() ? t.rows[i][j] : empty;
    // The texts among a matrix's numbers (notes under them) line up with them.
    const bool under_numbers = t.kind == "matrix" && t.columns[j].kind == ColumnKind::kNum && !t.columns[j].left;
    line += left_aligned(c, t.columns[j]) && !under_numbers ? pad_right(row[j], width[j]) : pad_left(row[j], width[j]);
  }
  return line;
}

// A table's notes below it, at its margin where they fit beside it, else
// from the left edge, broken at blanks to the line size; each note with the
// blank line above it stays on one page.
void append_notes(const Table& t, const std::string& margin, int line_size, BodyLines* out) {
  for (const std::string& note : t.notes) {
    bool fits = true;
    for (const std::string& l : split_lines(note))
      if (static_cast<int>(margin.size() + l.size()) > line_size) fits = false;
    const std::string& left = fits ? margin : std::string();
    const std::vector<std::string> lines = note_lines(note, line_size);
    out->add("", -1, static_cast<int>(lines.size()) + 1);
    for (const std::string& l : lines) out->add(rtrim(left + l));
  }
}

// A spanning heading `span` characters wide: its text between blanks and
// rules of dashes of the same length on each side (an odd one left blank;
// no rules where there is no room for one on each side).
std::string span_piece(const std::string& text, int span) {
  std::string t = " " + text + " ";
  if (static_cast<int>(t.size()) > span) t.resize(static_cast<size_t>(std::max(span, 0)));
  const int room = span - static_cast<int>(t.size());
  const std::string dashes(static_cast<size_t>(room / 2), '-');
  return std::string(static_cast<size_t>(room % 2), ' ') + dashes + t + dashes;
}

// An equation table (its template marks its first column "EQUATION"): the
// columns are a marker ("b" on the first line of an equation), the
// variable's name (or the label of a line under the equation), "=", then per
// term a sign, a coefficient, an asterisk and a name. Each equation is
// listed as it reads, "y = 0.47*f1 + 0.41*f2 + 1.00 e1", with the lines
// under it (standard errors, t values, parameter names) aligned with their
// terms; an equation wider than the line goes on under its first term.
BodyLines render_equations(const Table& t, int line_size) {
  BodyLines out;
  const size_t ncol = t.columns.size();
  if (ncol < 3) return out;
  const std::vector<std::vector<std::string>> raw = cell_texts(t);
  auto text = [&](size_t i, size_t j) -> std::string {
    if (j >= ncol || i >= t.rows.size()) return "";
    if (j < t.rows[i].size()) {
      const Value& v = t.rows[i][j].value;
      if (v.kind == Value::kEmpty || (v.kind == Value::kDouble && missing_kind(v.real) == '_')) return "";
    }
    std::string s = raw[i][j];
    const size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : rtrim(s.substr(a));
  };
  struct Term {
    size_t sign = SIZE_MAX, coef = SIZE_MAX, star = SIZE_MAX, name = SIZE_MAX;
  };
  std::vector<Term> terms;
  Term cur;
  for (size_t j = 3; j < ncol; ++j) {
    const std::string& n = t.columns[j].name;
    if (n.rfind("Sign", 0) == 0) cur.sign = j;
    else if (n.rfind("Coefficient", 0) == 0) cur.coef = j;
    else if (n.rfind("Asterisk", 0) == 0) cur.star = j;
    else if (n.rfind("Parameter", 0) == 0) {
      cur.name = j;
      terms.push_back(cur);
      cur = Term{};
    }
  }
  // The equations: a row marked in the first column starts one.
  std::vector<std::pair<size_t, size_t>> eqs;
  for (size_t i = 0; i < t.rows.size(); ++i)
    if (eqs.empty() || !text(i, 0).empty()) eqs.emplace_back(i, i + 1);
    else eqs.back().second = i + 1;
  size_t label_width = 0;
  bool several = false;
  for (size_t i = 0; i < t.rows.size(); ++i) label_width = std::max(label_width, text(i, 1).size());
  for (const auto& e : eqs) several = several || e.second - e.first > 1;
  std::vector<std::string> body;
  for (const auto& [first, last] : eqs) {
    const size_t n = last - first;
    const std::string lead(label_width + 3, ' ');
    std::vector<std::string> lines(n);
    for (size_t l = 0; l < n; ++l)
      lines[l] = pad_right(text(first + l, 1), static_cast<int>(label_width)) + " " +
                 (text(first + l, 2).empty() ? " " : text(first + l, 2)) + " ";
    bool started = false, in_line = false;
    for (const Term& term : terms) {
      std::vector<std::string> c(n), s(n), v(n);
      size_t cw = 0, vw = 0;
      bool any = false, star = false;
      for (size_t l = 0; l < n; ++l) {
        c[l] = text(first + l, term.coef);
        s[l] = text(first + l, term.star);
        v[l] = text(first + l, term.name);
      }
      std::string sign = term.sign == SIZE_MAX ? "" : text(first, term.sign);
      // A negative term after the first reads "- 1.31*f2", not "+ -1.31*f2":
      // its sign goes between the terms (the lines under it keep theirs).
      if (started && sign == "+" && c[0].size() > 1 && c[0][0] == '-') {
        sign = "-";
        c[0].erase(0, 1);
      }
      for (size_t l = 0; l < n; ++l) {
        cw = std::max(cw, c[l].size());
        vw = std::max(vw, v[l].size());
        any = any || !c[l].empty() || !v[l].empty();
        star = star || !s[l].empty();
      }
      if (!any) continue;
      const size_t gap = star || (cw > 0 && vw > 0) ? 1 : 0;
      std::vector<std::string> block(n);
      for (size_t l = 0; l < n; ++l)
        // The sign stands next to its coefficient, which lines up on the
        // right with the numbers under it.
        block[l] = pad_left((started ? (l == 0 && !sign.empty() ? " " + sign + " " : "   ") : "") + c[l],
                            static_cast<int>(cw) + (started ? 3 : 0)) +
                   (s[l].empty() ? std::string(gap, ' ') : s[l].substr(0, 1)) + pad_right(v[l], static_cast<int>(vw));
      // Too long: the lines built so far go out and the equation goes on below.
      if (in_line && static_cast<int>(lines[0].size() + block[0].size()) > line_size) {
        for (const std::string& l : lines)
          if (!rtrim(l).empty()) body.push_back(rtrim(l));
        lines.assign(n, lead);
      }
      for (size_t l = 0; l < n; ++l) lines[l] += block[l];
      started = in_line = true;
    }
    for (const std::string& l : lines)
      if (!rtrim(l).empty()) body.push_back(rtrim(l));
    if (several) body.push_back("");
  }
  if (!body.empty() && body.back().empty()) body.pop_back();
  int widest = 0;
  for (const std::string& l : body) widest = std::max<int>(widest, static_cast<int>(l.size()));
  const std::string margin(widest < line_size ? static_cast<size_t>(line_size - widest) / 2 : 0, ' ');
  for (const std::string& l : body) out.add(l.empty() ? l : margin + l);
  append_notes(t, margin, line_size, &out);
  return out;
}

}  // namespace

std::vector<std::string> render_heading(const Table& table, int line_size, const std::vector<std::string>& above) {
  std::vector<std::string> out;
  heading_lines(table, line_size, above, &out);
  return out;
}

std::vector<std::string> render_text(const Table& table, int line_size, const std::vector<std::string>& above) {
  std::vector<std::string> out = render_heading(table, line_size, above);
  std::vector<std::string> body = render_body(table, line_size);
  out.insert(out.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
  return out;
}

namespace {

BodyLines body_lines(const Table& t, int line_size, size_t forced_keys, bool wrap = true);

// The table with the texts of column j broken at blanks to `room`
// characters: a row whose text takes several lines goes on in rows that
// hold only the rest of it.
Table wrapped_table(const Table& t, const std::vector<std::vector<std::string>>& texts, size_t j, int room) {
  Table w = t;
  w.rows.clear();
  w.columns[j].width = 0;
  for (size_t i = 0; i < t.rows.size(); ++i) {
    const std::vector<std::string> pieces = wrap_words(texts[i][j], room);
    std::vector<Cell> row = t.rows[i];
    if (row.size() <= j) row.resize(j + 1);
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) row.assign(t.columns.size(), Cell{});
      row[j] = Cell{};
      row[j].value = Value::of_text(pieces[k]);
      w.rows.push_back(row);
    }
  }
  return w;
}

// The body of a table's listed columns. `forced_keys` is the number of
// leading columns that name the rows, or SIZE_MAX to find them; `wrap`
// lets a column its template marks WRAP break its texts.
BodyLines body_lines(const Table& t, int line_size, size_t forced_keys, bool wrap) {
  BodyLines out;
  const size_t ncol = t.columns.size();
  const bool factoid = t.kind == "factoid";
  std::vector<std::vector<std::string>> texts;
  if (!t.rows.empty()) texts = cell_texts(t);
  std::vector<int> data(ncol, 0);
  for (size_t j = 0; j < ncol; ++j) {
    data[j] = t.columns[j].width;
    for (const auto& row : texts) data[j] = std::max<int>(data[j], static_cast<int>(row[j].size()));
  }
  if (factoid) {
    const std::string margin(std::max(0, (line_size - panel_width(data, 0, ncol)) / 2), ' ');
    std::vector<size_t> all(ncol);
    for (size_t j = 0; j < ncol; ++j) all[j] = j;
    for (size_t i = 0; i < t.rows.size(); ++i) out.add(rtrim(margin + row_line(t, texts[i], data, i, all)));
    append_notes(t, margin, line_size, &out);
    return out;
  }
  // Headings on one line where the table fits the line, else split at
  // blanks over as many lines as their columns need.
  std::vector<std::string> heading(ncol);
  for (size_t j = 0; j < ncol; ++j) heading[j] = heading_of(t, j);
  std::vector<std::vector<std::string>> heads(ncol);
  std::vector<int> width(ncol);
  auto one_line = [&]() {
    for (size_t j = 0; j < ncol; ++j) {
      heads[j] = {heading[j]};
      width[j] = std::max<int>(data[j], static_cast<int>(heads[j][0].size()));
    }
  };
  one_line();
  // Too wide: character columns first give up the room their texts do not use.
  if (panel_width(width, 0, ncol) > line_size) {
    for (size_t j = 0; j < ncol; ++j) {
      if (t.columns[j].kind != ColumnKind::kChar) continue;
      data[j] = 1;
      for (const auto& row : texts) data[j] = std::max<int>(data[j], static_cast<int>(row[j].size()));
    }
    one_line();
  }
  // Still too wide: a text column its template marks WRAP takes the room
  // the other columns leave it (the values of a CLASS variable of many
  // levels), when that holds its heading and a few characters.
  if (wrap && panel_width(width, 0, ncol) > line_size && !t.path.empty())
    for (size_t j = 0; j < ncol; ++j) {
      const TemplateColumn* e = column_entry(t.path, t.columns[j]);
      if (e == nullptr || !e->wrap || t.columns[j].kind != ColumnKind::kChar) continue;
      const int room = line_size - (panel_width(width, 0, ncol) - width[j]);
      if (room < std::max<int>(static_cast<int>(heading[j].size()), 12)) break;
      return body_lines(wrapped_table(t, texts, j, room), line_size, forced_keys, false);
    }
  if (panel_width(width, 0, ncol) > line_size)
    for (size_t j = 0; j < ncol; ++j) {
      heads[j] = wrap_words(heading[j], data[j]);
      width[j] = data[j];
      for (const std::string& h : heads[j]) width[j] = std::max<int>(width[j], static_cast<int>(h.size()));
    }
  std::vector<Span> spans = spans_of(t);
  // Columns wide enough for the spanning headings over them.
  for (const Span& sp : spans) {
    const int have = panel_width(width, sp.first, sp.last + 1);
    // The extra width goes to the spanned columns in turn.
    for (int extra = static_cast<int>(sp.text.size()) + 2 - have, k = 0; extra > 0; --extra, ++k)
      ++width[sp.first + static_cast<size_t>(k) % (sp.last - sp.first + 1)];
  }
  // The columns that name the rows: those up to the last one the template
  // marks so, else the leading columns of texts and of a user's variable
  // (levels), with integer and empty columns among them as long as they take
  // at most half the line. A table wider than the line is listed in panels
  // of the other columns, each with all of them, so that every value can be
  // tied to its row.
  size_t keys = forced_keys;
  if (keys == SIZE_MAX) {
    auto names = [&](size_t j) {
      const Column& c = t.columns[j];
      if (c.kind == ColumnKind::kChar &&
          std::any_of(texts.begin(), texts.end(), [&](const std::vector<std::string>& row) { return !row[j].empty(); }))
        return true;
      if (const TemplateColumn* own = t.path.empty() || c.path.empty() ? nullptr : template_column(t.path, "@" + c.path);
          own != nullptr && own->named)
        return true;
      if (panel_width(width, 0, j + 1) > line_size / 2) return false;
      if (c.kind != ColumnKind::kNum) return true;
      for (const auto& row : t.rows)
        if (j < row.size() && row[j].value.kind == Value::kDouble && row[j].value.real != std::floor(row[j].value.real))
          return false;
      return true;
    };
    size_t named = 0;
    for (size_t j = 0; j < ncol && !t.path.empty(); ++j)
      if (const TemplateColumn* e = column_entry(t.path, t.columns[j]); e != nullptr && e->id) named = j + 1;
    keys = 0;
    if (named > 0 && named < ncol)
      keys = named;
    else
      while (keys + 1 < ncol && names(keys)) ++keys;
    // Row names that leave no room beside them for some column: the rows
    // are numbered instead, and the names listed in panels as the other
    // columns are.
    if (keys > 0 && panel_width(width, 0, ncol) > line_size &&
        panel_width(width, 0, keys) + kGap + *std::max_element(width.begin() + static_cast<long>(keys), width.end()) >
            line_size) {
      Table numbered = t;
      Column row;
      row.label = "Row";
      row.kind = ColumnKind::kInt;
      numbered.columns.insert(numbered.columns.begin(), row);
      for (size_t i = 0; i < numbered.rows.size(); ++i) {
        Cell number;
        number.value = Value::of_int(static_cast<int64_t>(i + 1));
        numbered.rows[i].insert(numbered.rows[i].begin(), number);
      }
      return body_lines(numbered, line_size, 1);
    }
  }
  const int key_width = keys > 0 ? panel_width(width, 0, keys) + kGap : 0;
  // The columns under one spanning heading stay in one panel when they fit.
  auto next = [&](size_t j) {
    size_t e = j + 1;
    for (const Span& sp : spans)
      if (sp.first == j && sp.last >= j && key_width + panel_width(width, j, sp.last + 1) <= line_size)
        e = std::max(e, sp.last + 1);
    return std::min(e, ncol);
  };
  std::vector<std::pair<size_t, size_t>> panels;
  for (size_t j = keys; j < ncol;) {
    size_t e = next(j);
    while (e < ncol && key_width + panel_width(width, j, next(e)) <= line_size) e = next(e);
    panels.emplace_back(j, e);
    j = e;
  }
  if (panels.empty()) panels.emplace_back(keys, ncol);
  for (size_t p = 0; p < panels.size(); ++p) {
    std::vector<size_t> cols;
    for (size_t j = 0; j < keys; ++j) cols.push_back(j);
    for (size_t j = panels[p].first; j < panels[p].second; ++j) cols.push_back(j);
    int total = 0;
    for (size_t k = 0; k < cols.size(); ++k) total += width[cols[k]] + (k ? kGap : 0);
    const std::string margin(total < line_size ? (line_size - total) / 2 : 0, ' ');
    std::vector<std::string> head;
    // Spanning headings over the columns of this panel.
    std::string span_line;
    for (const Span& sp : spans) {
      size_t a = ncol, b = 0;
      int start = 0, pos = 0;
      for (size_t k = 0; k < cols.size(); ++k) {
        const size_t j = cols[k];
        if (j >= sp.first && j <= sp.last) {
          if (a == ncol) start = pos;
          a = std::min(a, j);
          b = std::max(b, j);
        }
        pos += width[j] + kGap;
      }
      if (a == ncol) continue;
      const std::string piece = span_piece(sp.text, panel_width(width, a, b + 1));
      if (static_cast<int>(span_line.size()) < start) span_line += std::string(static_cast<size_t>(start) - span_line.size(), ' ');
      span_line = span_line.substr(0, static_cast<size_t>(start)) + piece;
    }
    if (!span_line.empty()) head.push_back(rtrim(margin + span_line));
    // No heading lines when no column of the panel has a heading.
    size_t depth = 0;
    for (size_t j : cols)
      if (!(heads[j].size() == 1 && heads[j][0].empty())) depth = std::max(depth, heads[j].size());
    for (size_t h = 0; h < depth; ++h) {
      std::string line;
      for (size_t k = 0; k < cols.size(); ++k) {
        const size_t j = cols[k];
        if (k) line += std::string(kGap, ' ');
        const size_t offset = depth - heads[j].size();
        const std::string text = h >= offset ? heads[j][h - offset] : "";
        const Column& c = t.columns[j];
        line += c.kind == ColumnKind::kChar || c.left ? pad_right(text, width[j]) : pad_left(text, width[j]);
      }
      head.push_back(rtrim(margin + line));
    }
    // The panel's headings stay on a page with its first row.
    const int first = static_cast<int>(head.size()) + (t.rows.empty() ? 0 : 1);
    if (p > 0) out.add("", -1, first + 1);
    for (size_t h = 0; h < head.size(); ++h) out.add(head[h], -1, h == 0 ? first : 1);
    const int at = static_cast<int>(out.heads.size());
    out.heads.push_back(std::move(head));
    for (size_t i = 0; i < t.rows.size(); ++i) out.add(rtrim(margin + row_line(t, texts[i], width, i, cols)), at);
    if (p + 1 == panels.size()) append_notes(t, margin, line_size, &out);
  }
  return out;
}

}  // namespace

std::vector<std::string> render_body(const Table& table, int line_size) {
  return render_body_lines(table, line_size).lines;
}

BodyLines render_body_lines(const Table& full, int line_size) {
  if (!full.columns.empty() && !full.path.empty())
    if (const TemplateColumn* e = column_entry(full.path, full.columns[0]); e != nullptr && e->equation)
      return render_equations(full, line_size);
  // Hidden columns stay in the data but are not listed, nor a column its
  // template lists only when it holds something and that is empty.
  auto listed = [&](size_t j) {
    const Column& c = full.columns[j];
    if (c.hidden) return false;
    const TemplateColumn* e = full.path.empty() ? nullptr : column_entry(full.path, c);
    if (e == nullptr || !e->sparse) return true;
    for (const auto& row : full.rows) {
      if (j >= row.size()) continue;
      const Value& v = row[j].value;
      if (v.kind == Value::kText ? v.text.find_first_not_of(' ') != std::string::npos
                                 : v.kind != Value::kEmpty && !(v.kind == Value::kDouble && missing_kind(v.real) != 0))
        return true;
    }
    return false;
  };
  bool all_listed = true;
  for (size_t j = 0; j < full.columns.size(); ++j) all_listed = all_listed && listed(j);
  if (all_listed) return body_lines(full, line_size, SIZE_MAX);
  Table visible = full;
  visible.columns.clear();
  for (auto& row : visible.rows) row.clear();
  for (size_t j = 0; j < full.columns.size(); ++j) {
    if (!listed(j)) continue;
    visible.columns.push_back(full.columns[j]);
    for (size_t i = 0; i < full.rows.size(); ++i)
      visible.rows[i].push_back(j < full.rows[i].size() ? full.rows[i][j] : Cell{});
  }
  return body_lines(visible, line_size, SIZE_MAX);
}

}  // namespace qor::host::otb
