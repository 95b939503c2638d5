// The output-table classes and their methods. Every class is a real class
// record with hashed buckets of method entries and a parent, so wobmth finds
// the operations as it finds those of any host object; the base class holds
// what all objects answer (attribute look-up). A method that finds a request
// it cannot make sense of returns kOtbBadRequest, which the module reports
// and ends the step with.
#include "host/otb_object.h"
#include "host/otb_templates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

#include "host/dataset.h"
#include "host/dataset_make.h"
#include "host/dsserv_int.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/print_file.h"

namespace qor::host::otb {

namespace {

constexpr int kOtbBadRequest = static_cast<int>(0x80008002u);
constexpr int kOtbBadObject = static_cast<int>(0x80008003u);
constexpr int kOtbNameAbsent = static_cast<int>(0x80008026u);
constexpr uint32_t kTextMagic = 0x7478744Fu;
// Rows one request may emit, and characters a cell text may have.
constexpr int kMaxRowsPerRequest = 1 << 20;
constexpr int kMaxCellText = 32767;

// Logs why a request is refused and gives the status the module reports.
int refuse(int method, const char* why) {
  log_message(103, 2, method, why);
  return kOtbBadRequest;
}

// ---- argument records ------------------------------------------------------

class Args {
 public:
  Args(int count, OtbArgument* a) : n_(a == nullptr || count < 0 ? 0 : count), a_(a) {}
  int size() const { return n_; }
  OtbArgument& at(int i) const { return a_[i]; }
  // The first record with this key (and type, when given), or null.
  OtbArgument* find(int key, int type = -1) const {
    for (int i = 0; i < n_; ++i)
      if (a_[i].key == key && (type < 0 || a_[i].type == type)) return &a_[i];
    return nullptr;
  }
  std::string text(int key, const std::string& fallback = "") const {
    const OtbArgument* r = find(key);
    return r == nullptr ? fallback : text_of_record(*r);
  }
  bool integer(int key, int* out) const {
    const OtbArgument* r = find(key);
    if (r == nullptr) return false;
    switch (r->type) {
      case kOtbInt: case kOtbCount: *out = r->value.integer; return true;
      case kOtbBool: *out = r->value.boolean.flag; return true;
      case kOtbChar: *out = static_cast<unsigned char>(r->value.character); return true;
      case kOtbDouble: *out = static_cast<int>(r->value.real); return true;
      default: return false;
    }
  }
  static std::string text_of_record(const OtbArgument& r) {
    switch (r.type) {
      case kOtbString:
        if (r.value.string.text == nullptr) return "";
        return std::string(r.value.string.text,
                           strnlen(r.value.string.text, r.value.string.length));
      case kOtbHandle: {
        const std::string* t = state().text_of(r.value.address);
        return t == nullptr ? "" : *t;
      }
      case kOtbChar: return std::string(1, r.value.character);
      case kOtbInt: case kOtbCount: return std::to_string(r.value.integer);
      case kOtbDouble: return number_text(r.value.real, Format{});
      case kOtbBool: return r.value.boolean.flag ? "1" : "0";
      default: return "";
    }
  }
  static Value value_of_record(const OtbArgument& r) {
    switch (r.type) {
      case kOtbInt: case kOtbCount: return Value::of_int(r.value.integer);
      case kOtbDouble: return Value::of_double(r.value.real);
      case kOtbBool: return Value::of_bool(r.value.boolean.flag != 0);
      default: return Value::of_text(text_of_record(r));
    }
  }
  // (311 name, 287 value) pairs in order.
  std::vector<std::pair<std::string, Value>> variables() const {
    std::vector<std::pair<std::string, Value>> out;
    for (int i = 0; i + 1 < n_; ++i)
      if (a_[i].key == 311 && a_[i + 1].key == 287)
        out.emplace_back(text_of_record(a_[i]), value_of_record(a_[i + 1]));
    return out;
  }

 private:
  int n_;
  OtbArgument* a_;
};

Object* object_of(void* p) { return p == nullptr ? nullptr : static_cast<Handle*>(p)->object; }

Object* object_arg(const OtbArgument* r) {
  if (r == nullptr || r->type != kOtbObject) return nullptr;
  return object_of(r->value.address);
}

int store_out(const Args& args, Object* obj) {
  OtbArgument* out = args.find(144, kOtbObject);
  if (out == nullptr) return refuse(kOtbCreate, "no output record (key 144)");
  out->value.address = &obj->handle;
  return 0;
}

// ---- printing of what is not a table ---------------------------------------

// A new BY group's output starts a page (the titles are due with it).
void start_due_page(OtbState& st) {
  if (!st.page_due) return;
  st.page_due = false;
  print_file().page();
}

// The BY line: the group's values centred in a rule of dashes, broken at
// blanks over as many lines as the line size asks.
std::vector<std::string> by_lines(const std::string& by, int size) {
  std::vector<std::string> out;
  for (const std::string& piece : wrap_words(by, size - 2)) {
    const std::string mid = " " + piece + " ";
    const int n = static_cast<int>(mid.size());
    const int left = n >= size ? 0 : (size - n) / 2;
    const int right = n >= size ? 0 : size - n - left;
    out.push_back(std::string(left, '-') + mid + std::string(right, '-'));
  }
  return out;
}

// Titles due are printed before the next output, centred and without
// trailing blanks. Groups are not printed: they order the report (the JSON
// carries them), while the tables' own headings say what each one holds.
void show_titles(OtbState& st) {
  PrintFile& pf = print_file();
  const int size = pf.line()->line_size;
  start_due_page(st);
  if (st.titles_due) {
    bool any = false;
    for (const std::string& t : st.titles)
      if (!t.empty()) any = true;
    if (any) {
      pf.write_line("");
      for (const std::string& t : st.titles) {
        for (std::string l : split_lines(t)) {
          while (!l.empty() && l.back() == ' ') l.pop_back();
          const int n = static_cast<int>(l.size());
          pf.write_line(n >= size || n == 0 ? l : std::string((size - n) / 2, ' ') + l);
        }
      }
      // Within a BY group the BY line follows every block of titles.
      st.by_due = true;
    }
    st.titles_due = false;
  }
  if (st.by_due) {
    if (!st.by_line.empty()) {
      pf.write_line("");
      for (const std::string& l : by_lines(st.by_line, size)) pf.write_line(l);
    }
    st.by_due = false;
  }
}

// The title lines, without surrounding blanks.
std::vector<std::string> title_texts(const OtbState& st) {
  std::vector<std::string> out;
  for (const std::string& t : st.titles)
    for (std::string l : split_lines(t)) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      while (!l.empty() && l.front() == ' ') l.erase(0, 1);
      if (!l.empty()) out.push_back(l);
    }
  return out;
}

// Lines show_titles would write now.
int due_title_lines(const OtbState& st) {
  const int by =
      st.by_line.empty() ? 0 : 1 + static_cast<int>(by_lines(st.by_line, print_file().line()->line_size).size());
  if (!st.titles_due) return st.by_due ? by : 0;
  int n = 0;
  bool any = false;
  for (const std::string& t : st.titles) {
    if (!t.empty()) any = true;
    n += static_cast<int>(split_lines(t).size());
  }
  return any ? n + 1 + by : (st.by_due ? by : 0);
}

// The held notes, under the titles they wait for.
void write_held_notes(OtbState& st) {
  PrintFile& pf = print_file();
  pf.release();
  if (st.held_notes.empty()) return;
  std::vector<std::string> lines;
  lines.swap(st.held_notes);
  pf.keep(due_title_lines(st) + static_cast<int>(lines.size()));
  show_titles(st);
  for (const std::string& l : lines) pf.write_line(l);
}

// Starts a new page when a block of n lines that fits on a page does not
// fit on the rest of this one (a longer block starts on a fresh page);
// true when it did.
bool keep_together(PrintFile& pf, int n) {
  const PrintLine* l = pf.line();
  if (l->no_paging != 0 || n <= l->lines_left || l->lines_left >= l->page_size) return false;
  pf.page();
  return true;
}

// The head of a page the print file starts: the titles and the BY line,
// then, within a table, the column headings of its panel that goes on.
void page_head() {
  Step* step = current_step_or_null();
  OtbState* st = step == nullptr ? nullptr : step->find<OtbState>();
  if (st == nullptr) return;
  st->titles_due = true;
  st->by_due = true;
  show_titles(*st);
  if (st->continued == nullptr) return;
  PrintFile& pf = print_file();
  pf.write_line("");
  for (const std::string& l : *st->continued) pf.write_line(l);
}

std::vector<std::string> open_group_texts(const OtbState& st) {
  std::vector<std::string> g;
  for (const Object* o : st.groups) g.push_back(o->text);
  return g;
}

// ---- cells ------------------------------------------------------------------

Value read_cell(const Binding& b) {
  if (b.cell == nullptr) return Value{};
  switch (b.type) {
    case kOtbChar: return Value::of_text(std::string(1, *b.cell));
    case kOtbInt: case kOtbCount: {
      int32_t v;
      std::memcpy(&v, b.cell, sizeof v);
      return Value::of_int(v);
    }
    case kOtbDouble: {
      double v;
      std::memcpy(&v, b.cell, sizeof v);
      return Value::of_double(v);
    }
    case kOtbHandle: {
      void* h;
      std::memcpy(&h, b.cell, sizeof h);
      const std::string* t = h == nullptr ? nullptr : state().text_of(h);
      return Value::of_text(t == nullptr ? "" : *t);
    }
    default: {  // by-reference and fixed-width text
      const int w = b.width > 0 ? std::min(b.width, kMaxCellText) : 256;
      std::string s(b.cell, strnlen(b.cell, static_cast<size_t>(w)));
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return Value::of_text(std::move(s));
    }
  }
}

ColumnKind kind_of_type(int type) {
  switch (type) {
    case kOtbInt: case kOtbCount: return ColumnKind::kInt;
    case kOtbDouble: return ColumnKind::kNum;
    default: return ColumnKind::kChar;
  }
}

// ---- matrix tables ------------------------------------------------------------

std::vector<std::string> labels_from(const Args& args, int n, int handles_key, int records_key,
                                     int alt_records_key) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  if (const OtbArgument* r = args.find(handles_key); r != nullptr && r->value.address != nullptr) {
    if (r->type == kOtbHandles) {
      void* const* h = static_cast<void* const*>(r->value.address);
      for (int i = 0; i < n; ++i) {
        const std::string* t = state().text_of(h[i]);
        out.push_back(t == nullptr ? "" : *t);
      }
      return out;
    }
    if (r->type == kOtbCharRef) {  // fixed fields: width and stride follow as key+1, key+2
      int width = 8, stride = 0;
      args.integer(handles_key + 1, &width);
      args.integer(handles_key + 2, &stride);
      if (width <= 0 || width > kMaxCellText) width = 8;
      if (stride <= 0) stride = width;
      const char* base = static_cast<const char*>(r->value.address);
      for (int i = 0; i < n; ++i) {
        std::string s(base + static_cast<size_t>(i) * stride, strnlen(base + static_cast<size_t>(i) * stride, width));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out.push_back(std::move(s));
      }
      return out;
    }
  }
  for (int key : {records_key, alt_records_key}) {
    const OtbArgument* r = args.find(key);
    if (r == nullptr || r->value.address == nullptr) continue;
    // 34-byte counted names: a 16-bit length, then up to 32 characters.
    const char* base = static_cast<const char*>(r->value.address);
    for (int i = 0; i < n; ++i) {
      uint16_t len;
      std::memcpy(&len, base + 34 * i, sizeof len);
      out.emplace_back(base + 34 * i + 2, std::min<int>(len, 32));
    }
    return out;
  }
  return out;
}

Format block_format(const Args& args, const std::string& layout) {
  Format f;
  f.code = 99;
  int code;
  if (const OtbArgument* r = args.find(393); r != nullptr) {
    if (r->type == kOtbFormatArray && r->value.address != nullptr)
      std::memcpy(&f.code, r->value.address, sizeof(int32_t));
    else if (args.integer(393, &code))
      f.code = code;
  }
  const char letter = layout.size() > 1 ? layout[1] : 'f';
  switch (letter) {
    case 'p': f.name = "PVALUE6.4"; break;
    case 'b': f.code = 99; break;
    case 'q': f.code = 98; break;
    case 'e': f.code = -99; break;
    default: break;
  }
  return f;
}

Block block_from(const Args& args) {
  Block b;
  args.integer(390, &b.rows);
  args.integer(391, &b.cols);
  args.integer(392, &b.ld);
  b.layout = args.text(105, "rf");
  if (b.layout.empty()) b.layout = "rf";
  if (const OtbArgument* r = args.find(389); r != nullptr) b.values = static_cast<const double*>(r->value.address);
  if (const OtbArgument* r = args.find(464); r != nullptr) b.texts = static_cast<void* const*>(r->value.address);
  if (const OtbArgument* r = args.find(112); r != nullptr && r->value.address != nullptr)
    b.element = reinterpret_cast<double (*)(void*, int, int)>(r->value.address);
  if (const OtbArgument* r = args.find(226); r != nullptr) b.element_data = r->value.address;
  b.format = block_format(args, b.layout);
  b.role = args.text(471);
  b.row_labels = labels_from(args, b.rows, 409, 412, 408);
  b.col_labels = labels_from(args, b.cols, 399, 402, 398);
  return b;
}

Cell block_cell(const Block& b, int i, int j) {
  Cell c;
  c.has_format = true;
  c.format = b.format;
  if (b.texts != nullptr) {
    const size_t k = static_cast<size_t>(i) * b.cols + j;
    const std::string* t = state().text_of(b.texts[k]);
    c.value = Value::of_text(t == nullptr ? "" : *t);
    return c;
  }
  double v = 0.0;
  const char storage = b.layout.empty() ? 'r' : b.layout[0];
  if (b.element != nullptr) {
    v = b.element(b.element_data, i, j);
  } else if (b.values != nullptr) {
    const int hi = std::max(i, j), lo = std::min(i, j);
    const size_t packed = static_cast<size_t>(hi) * (hi + 1) / 2 + lo;
    switch (storage) {
      case 'c': v = b.values[i + static_cast<size_t>(j) * (b.ld > 0 ? b.ld : b.rows)]; break;
      case 's': v = b.values[packed]; break;
      case 'l': case 't': v = i >= j ? b.values[packed] : 0.0; break;
      case 'u': v = i <= j ? b.values[packed] : 0.0; break;
      case 'd': v = i == j ? b.values[i] : 0.0; break;
      default: v = b.values[static_cast<size_t>(i) * (b.ld > 0 ? b.ld : b.cols) + j]; break;
    }
  } else {
    return Cell{};
  }
  c.value = Value::of_double(v);
  return c;
}

// Builds the neutral table of a matrix request from its blocks.
Table matrix_table(const Args& args, const std::vector<Block>& blocks) {
  OtbState& st = state();
  Table t;
  t.kind = "matrix";
  t.path = args.text(339);
  t.name = args.text(138);
  t.label = args.text(296);
  t.label2 = args.text(267);
  t.groups = open_group_texts(st);
  t.vars = args.variables();
  int width = 0;
  args.integer(278, &width);
  if (blocks.empty()) return t;
  const Block& first = blocks.front();
  const std::vector<std::string>* rl = &first.row_labels;
  const std::vector<std::string>* cl = &first.col_labels;
  for (const Block& b : blocks) {
    if (rl->empty() && !b.row_labels.empty()) rl = &b.row_labels;
    if (cl->empty() && !b.col_labels.empty()) cl = &b.col_labels;
  }
  // A "format" template variable names the number format of the cells;
  // a character format ("$w.") that of the text cells (the notes under the
  // numbers).
  std::string named, text_format;
  for (const auto& [name, value] : t.vars)
    if (name == "format" && value.kind == Value::kText) named = value.text;
  while (!named.empty() && named.back() == ' ') named.pop_back();
  if (!named.empty() && named[0] == '$') text_format.swap(named);
  Column rc;
  rc.name = "RowName";
  rc.label = args.text(394);
  rc.kind = ColumnKind::kChar;
  t.columns.push_back(rc);
  const bool stacked = blocks.size() > 1;
  if (stacked) {
    // The block of a row is in the data; the listing shows the blocks' rows
    // one under the other, as its readers expect (correlations over p-values).
    Column role;
    role.name = "Role";
    role.kind = ColumnKind::kChar;
    role.hidden = true;
    t.columns.push_back(role);
  }
  for (int j = 0; j < first.cols; ++j) {
    Column c;
    c.name = j < static_cast<int>(cl->size()) && !(*cl)[j].empty() ? (*cl)[j] : "Col" + std::to_string(j + 1);
    c.kind = ColumnKind::kNum;
    c.width = width > 0 ? width : 0;
    c.format = first.format;
    t.columns.push_back(c);
  }
  for (int i = 0; i < first.rows; ++i) {
    for (size_t k = 0; k < blocks.size(); ++k) {
      const Block& b = blocks[k];
      if (i >= b.rows) continue;
      std::vector<Cell> row;
      Cell label;
      label.value = Value::of_text(k == 0 && i < static_cast<int>(rl->size()) ? (*rl)[i] : "");
      row.push_back(label);
      if (stacked) {
        Cell role;
        role.value = Value::of_text(b.role);
        row.push_back(role);
      }
      for (int j = 0; j < first.cols; ++j) {
        Cell c = j < b.cols ? block_cell(b, i, j) : Cell{};
        if (!named.empty() && c.value.kind == Value::kDouble && b.format.name.empty()) c.format.name = named;
        if (!text_format.empty() && c.value.kind == Value::kText) c.format.name = text_format;
        c.format.width = width;
        row.push_back(std::move(c));
      }
      t.rows.push_back(std::move(row));
    }
  }
  return t;
}

// ---- the methods ----------------------------------------------------------------

#define OTB_METHOD(name) int name(void* self, void* data, void* extra, int count, OtbArgument* args)

OTB_METHOD(m_attribute) {
  Object* obj = object_of(self);
  Args a(count, args);
  if (a.size() < 2 || obj == nullptr) return refuse(kOtbAttribute, "no name and result records");
  OtbArgument& slot = a.at(a.size() - 1);
  const std::string name = Args::text_of_record(a.at(0));
  if (name == "^P_S_T^") {
    // The parent: the manager of a table or group, the root of a manager.
    if (obj->parent == nullptr) return kOtbNameAbsent;
    slot.value.address = &obj->parent->handle;
    return 0;
  }
  for (const auto& [n, v] : obj->table.vars) {
    if (n != name) continue;
    OtbArgument r{};
    r.key = 287;
    switch (v.kind) {
      case Value::kInt: r.type = kOtbInt; r.value.integer = static_cast<int32_t>(v.integer); break;
      case Value::kDouble: r.type = kOtbDouble; r.value.real = v.real; break;
      case Value::kBool: r.type = kOtbBool; r.value.boolean.flag = static_cast<int32_t>(v.integer); break;
      default: r.type = kOtbHandle; r.value.address = state().make_text(v.text); break;
    }
    const uint16_t key = slot.key;
    slot = r;
    slot.key = key;
    return 0;
  }
  return kOtbNameAbsent;
}

Object* new_table(Kind kind, const Args& a) {
  OtbState& st = state();
  Object* t = st.make(kind);
  t->table.kind = kind == Kind::kData ? "data" : kind == Kind::kFactoid ? "factoid" : "matrix";
  t->table.name = a.text(138);
  t->table.label = a.text(296);
  t->table.label2 = a.text(267);
  t->table.path = a.text(339);
  t->table.groups = open_group_texts(st);
  if (kind == Kind::kFactoid) {
    Column label;
    label.name = "Label";
    label.kind = ColumnKind::kChar;
    Column value;
    value.name = "Value";
    value.kind = ColumnKind::kNum;
    t->table.columns = {label, value};
  }
  return t;
}

OTB_METHOD(m_create) {
  Object* obj = object_of(self);
  Args a(count, args);
  OtbState& st = state();
  const std::string cls = a.text(143);
  const std::string kind = a.text(146);
  Object* made = nullptr;
  if (obj->kind == Kind::kRoot) {
    if (kind != "manager") return refuse(kOtbCreate, "the root makes only a manager");
    made = st.make(Kind::kManager);
    int set = 0;
    a.integer(383, &set);
    made->message_set = set;
    st.message_set = set;
  } else if (cls == "template" || kind == "title") {
    made = st.make(Kind::kTitle);
    made->text = a.text(577, a.text(296));
  } else if (kind == "data") {
    made = new_table(Kind::kData, a);
  } else if (kind == "factoid") {
    made = new_table(Kind::kFactoid, a);
  } else if (kind == "matrix") {
    made = new_table(Kind::kMatrix, a);
  } else {
    return refuse(kOtbCreate, "unknown object kind");
  }
  made->parent = obj;
  return store_out(a, made);
}

OTB_METHOD(m_template_vars) {
  Object* obj = object_of(self);
  Args a(count, args);
  for (auto& v : a.variables()) obj->table.vars.push_back(std::move(v));
  return 0;
}

OTB_METHOD(m_column) {
  Object* obj = object_of(self);
  if (obj->columns_ended) return refuse(kOtbColumn, "a column after the end of the columns");
  Args a(count, args);
  int type = kOtbDouble;
  if (!a.integer(103, &type)) return refuse(kOtbColumn, "no column type (key 103)");
  Column c;
  c.name = a.text(138);
  c.label = a.text(296);
  c.path = a.text(339);
  c.vars = a.variables();
  c.kind = kind_of_type(type);
  Binding b;
  b.type = type;
  if (const OtbArgument* r = a.find(285); r != nullptr) b.cell = static_cast<char*>(r->value.address);
  int w = 0;
  if (a.integer(289, &w)) {
    if (w > 0) {
      b.width = w;
      c.width = w;
    } else if (w == -256) {
      c.left = true;
    }
  }
  if (a.integer(272, &w) && w > 0) {
    c.width = w;
    c.format.width = w;
  }
  int d;
  if (a.integer(270, &d)) c.format.code = d;
  if (const OtbArgument* r = a.find(340); r != nullptr) c.format.name = Args::text_of_record(*r);
  a.integer(133, &b.stride);
  obj->table.columns.push_back(std::move(c));
  obj->cells.push_back(b);
  return 0;
}

OTB_METHOD(m_bind_cell) {
  Object* obj = object_of(self);
  Args a(count, args);
  int k = 0;
  if (!a.integer(347, &k) || k < 1 || k > static_cast<int>(obj->cells.size())) return refuse(kOtbBindCell, "no such column (key 347)");
  if (const OtbArgument* r = a.find(285); r != nullptr) obj->cells[k - 1].cell = static_cast<char*>(r->value.address);
  if (const OtbArgument* r = a.find(340); r != nullptr)
    obj->table.columns[k - 1].format.name = Args::text_of_record(*r);
  return 0;
}

OTB_METHOD(m_end_columns) {
  object_of(self)->columns_ended = true;
  return 0;
}

OTB_METHOD(m_row) {
  Object* obj = object_of(self);
  Args a(count, args);
  int n = 1;
  a.integer(354, &n);
  if (n < 0 || n > kMaxRowsPerRequest) return refuse(kOtbRow, "row count out of range (key 354)");
  for (int r = 0; r < n; ++r) {
    std::vector<Cell> row;
    for (Binding& b : obj->cells) {
      Cell c;
      c.value = read_cell(b);
      row.push_back(std::move(c));
      if (b.cell != nullptr) b.cell += b.stride;
    }
    obj->table.rows.push_back(std::move(row));
  }
  return 0;
}

OTB_METHOD(m_end_rows) {
  Object* obj = object_of(self);
  if (obj->kind == Kind::kFactoid && !obj->closed) {
    obj->closed = true;
    emit_table(obj->table);
  }
  return 0;
}

OTB_METHOD(m_factoid_entry) {
  Object* obj = object_of(self);
  Args a(count, args);
  Table& t = obj->table;
  // A companion entry (key 376 = 2 without a label of its own; with a
  // label, 376 places an entry of its own) fills the third column, the
  // label of the variable named on the line before; the column appears
  // with the first companion, and lines without one leave it blank.
  const std::string own_label = a.text(296);
  if (int companion = 0; a.integer(376, &companion) && companion == 2 &&
                         own_label.find_first_not_of(' ') == std::string::npos) {
    if (t.rows.empty()) return 0;
    if (t.columns.size() < 3) {
      Column label;
      label.name = "VarLabel";
      label.kind = ColumnKind::kChar;
      t.columns.push_back(label);
      for (auto& r : t.rows) r.resize(3);
    }
    if (const OtbArgument* r = a.find(287); r != nullptr) t.rows.back()[2].value = Value::of_text(Args::text_of_record(*r));
    return 0;
  }
  std::vector<Cell> row(t.columns.size() < 3 ? 2 : 3);
  row[0].value = Value::of_text(a.text(296));
  if (const OtbArgument* r = a.find(287); r != nullptr) {
    if (r->type == kOtbResult && r->value.address != nullptr)
      row[1].value = Args::value_of_record(*static_cast<const OtbArgument*>(r->value.address));
    else
      row[1].value = Args::value_of_record(*r);
  }
  int w = 0, d = 0;
  if (a.integer(272, &w) && w > 0) {
    row[1].has_format = true;
    row[1].format.width = w;
  }
  if (a.integer(270, &d)) {
    row[1].has_format = true;
    row[1].format.code = d;
  }
  if (const OtbArgument* r = a.find(340); r != nullptr) {
    row[1].has_format = true;
    row[1].format.name = Args::text_of_record(*r);
  }
  obj->table.rows.push_back(std::move(row));
  return 0;
}

OTB_METHOD(m_group) {
  Args a(count, args);
  OtbState& st = state();
  Object* g = st.make(Kind::kGroup);
  g->parent = object_of(self);
  const std::string name = a.text(138);
  const std::string label = a.text(296);
  const std::string kind = a.text(288);
  g->text = label.empty() ? name : label;
  if (!kind.empty()) g->text = kind + " " + g->text;
  st.groups.push_back(g);
  return store_out(a, g);
}

OTB_METHOD(m_note) {
  Args a(count, args);
  emit_note(a.text(577));
  return 0;
}

OTB_METHOD(m_title) {
  Args a(count, args);
  OtbState& st = state();
  int line = 0;
  if (a.integer(442, &line)) {
    if (line < 1) line = 1;
    if (static_cast<int>(st.titles.size()) >= line) st.titles.resize(line - 1);
    return 0;
  }
  if (!a.integer(440, &line) || line < 1 || line > 100) return refuse(kOtbTitle, "no title line number (key 440 or 442)");
  if (static_cast<int>(st.titles.size()) < line) st.titles.resize(line);
  st.titles[line - 1] = a.text(577);
  st.titles_due = true;
  return 0;
}

OTB_METHOD(m_section) {
  state().titles_due = true;
  return 0;
}

OTB_METHOD(m_accept) { return 0; }

// A MAKE request: key 138 the table name, key 307 the output data set.
OTB_METHOD(m_outdata) {
  Args a(count, args);
  std::string name = a.text(138);
  const OtbArgument* ds = a.find(307);
  if (name.empty() || ds == nullptr || ds->value.address == nullptr)
    return refuse(kOtbOutData, "no table name (key 138) or no data set (key 307)");
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DsHandle* h = ds_handle(ds->value.address);
  state().makes.push_back({name, ds->value.address, h != nullptr ? ds_full_name(h) : std::string(), false});
  return 0;
}

OTB_METHOD(m_open) {
  Args a(count, args);
  OtbArgument* out = nullptr;
  Object* table = object_arg(a.find(504, kOtbObject));
  for (int i = 0; i < a.size(); ++i) {
    OtbArgument& r = a.at(i);
    if (r.key != 0 || r.type != kOtbObject) continue;
    if (out == nullptr)
      out = &r;
    else if (table == nullptr)
      table = object_of(r.value.address);
  }
  if (out == nullptr || table == nullptr || table->kind != Kind::kData) return refuse(kOtbOpen, "no output record or no data table");
  if (a.find(339) != nullptr) table->table.path = a.text(339);
  for (auto& v : a.variables()) table->table.vars.push_back(std::move(v));
  table->opened = true;
  table->columns_ended = true;
  Object* h = state().make(Kind::kOpen);
  h->target = table;
  out->value.address = &h->handle;
  return 0;
}

OTB_METHOD(m_close) {
  Args a(count, args);
  Object* h = nullptr;
  for (int i = 0; i < a.size() && h == nullptr; ++i)
    if (a.at(i).type == kOtbObject && a.at(i).key == 0) h = object_of(a.at(i).value.address);
  if (h == nullptr || h->kind != Kind::kOpen || h->target == nullptr) return refuse(kOtbClose, "no open table handle");
  Object* t = h->target;
  for (int i = 0; i < a.size(); ++i) {
    const OtbArgument& r = a.at(i);
    if (r.key != 378) continue;
    if (r.type == kOtbObject) {
      const Object* title = object_of(r.value.address);
      if (title != nullptr && !title->text.empty()) t->table.notes.push_back(title->text);
    } else {
      const std::string s = Args::text_of_record(r);
      if (!s.empty()) t->table.notes.push_back(s);
    }
  }
  if (!t->closed) {
    t->closed = true;
    emit_table(t->table);
  }
  h->target = nullptr;
  return 0;
}

OTB_METHOD(m_matrix_block) {
  Object* obj = object_of(self);
  Args a(count, args);
  Block b = block_from(a);
  if (b.rows < 0 || b.cols < 0) return refuse(kOtbMatrixBlock, "negative rows or columns");
  obj->blocks.push_back(std::move(b));
  return 0;
}

OTB_METHOD(m_matrix) {
  Object* obj = object_of(self);
  Args a(count, args);
  std::vector<Block> blocks = obj->kind == Kind::kMatrix ? obj->blocks : std::vector<Block>{};
  if (blocks.empty()) {
    Block b = block_from(a);
    if (b.rows < 0 || b.cols < 0) return refuse(kOtbMatrix, "negative rows or columns");
    blocks.push_back(std::move(b));
  }
  Table t = matrix_table(a, blocks);
  if (obj->kind == Kind::kMatrix) {
    for (auto& v : obj->table.vars) t.vars.insert(t.vars.begin(), v);
    obj->closed = true;
  }
  emit_table(std::move(t));
  return 0;
}

OTB_METHOD(m_text_open) {
  Args a(count, args);
  OtbState& st = state();
  show_titles(st);
  const std::string label = a.text(296, a.text(138));
  if (!label.empty()) {
    print_file().write_line("");
    print_file().write_line(label);
  }
  return 0;
}

int release_group(void* self, void* data, int how, int reserved, void* none) {
  Object* g = object_of(self);
  if (g == nullptr || g->kind != Kind::kGroup) return kOtbBadObject;
  auto& groups = state().groups;
  groups.erase(std::remove(groups.begin(), groups.end(), g), groups.end());
  return 0;
}

int release_plain(void* self, void* data, int how, int reserved, void* none) {
  return object_of(self) == nullptr ? kOtbBadObject : 0;
}

#undef OTB_METHOD

// ---- class records ---------------------------------------------------------------

struct MethodRow {
  int number;
  OtbOperation op;
};

// One class with its buckets, built from a list of methods.
class ClassRecord {
 public:
  ClassRecord(const char* name, const ObjectClass* parent, uint32_t mask,
              std::vector<MethodRow> rows, OtbRelease release)
      : descriptors_(rows.size()), entries_(rows.size()), buckets_(mask + 1, nullptr) {
    cls_.name = name;
    cls_.parent = parent;
    cls_.mask = mask;
    for (size_t k = 0; k < rows.size(); ++k) {
      descriptors_[k].operation = rows[k].op;
      entries_[k].method = &descriptors_[k];
      entries_[k].number = rows[k].number;
      MethodEntry*& head = buckets_[static_cast<uint32_t>(rows[k].number) & mask];
      entries_[k].next = head;
      head = &entries_[k];
    }
    cls_.buckets = rows.empty() ? nullptr : buckets_.data();
    release_.release = release;
    cls_.release = release == nullptr ? nullptr : &release_;
  }
  const ObjectClass* get() const { return &cls_; }

 private:
  ObjectClass cls_{};
  ReleaseDescriptor release_{};
  std::vector<MethodDescriptor> descriptors_;
  std::vector<MethodEntry> entries_;
  std::vector<MethodEntry*> buckets_;
};

struct Classes {
  ClassRecord base{"otb", nullptr, 3, {{kOtbAttribute, m_attribute}}, release_plain};
  ClassRecord root{"otb.root", base.get(), 1, {{kOtbCreate, m_create}}, release_plain};
  ClassRecord manager{"otb.manager", base.get(), 15,
                      {{kOtbCreate, m_create},
                       {kOtbOutData, m_outdata},
                       {kOtbGroup, m_group},
                       {kOtbNote, m_note},
                       {kOtbMatrix, m_matrix},
                       {kOtbOpen, m_open},
                       {kOtbClose, m_close},
                       {kOtbBatch, m_accept},
                       {kOtbSection, m_section},
                       {kOtbTitle, m_title},
                       {kOtbTextOpen, m_text_open},
                       {kOtbTextClose, m_accept}},
                      release_plain};
  ClassRecord data{"otb.data", base.get(), 7,
                   {{kOtbTemplateVars, m_template_vars},
                    {kOtbColumn, m_column},
                    {kOtbBindCell, m_bind_cell},
                    {kOtbEndColumns, m_end_columns},
                    {kOtbRow, m_row},
                    {kOtbEndRows, m_end_rows}},
                   release_plain};
  ClassRecord factoid{"otb.factoid", base.get(), 3,
                      {{kOtbAddFactoid, m_factoid_entry},
                       {kOtbTemplateVars, m_template_vars},
                       {kOtbEndRows, m_end_rows}},
                      release_plain};
  ClassRecord matrix{"otb.matrix", base.get(), 3,
                     {{kOtbMatrixBlock, m_matrix_block},
                      {kOtbMatrix, m_matrix},
                      {kOtbTemplateVars, m_template_vars}},
                     release_plain};
  // Groups, titles and open handles answer only what every object answers.
  ClassRecord group{"otb.group", base.get(), 0, {}, release_group};
  ClassRecord title{"template.title", base.get(), 0, {}, release_plain};
  ClassRecord open{"otb.open", base.get(), 0, {}, release_plain};
};

const Classes& classes() {
  static const Classes c;
  return c;
}

}  // namespace

const ObjectClass* class_of(Kind kind) {
  const Classes& c = classes();
  switch (kind) {
    case Kind::kRoot: return c.root.get();
    case Kind::kManager: return c.manager.get();
    case Kind::kData: return c.data.get();
    case Kind::kFactoid: return c.factoid.get();
    case Kind::kMatrix: return c.matrix.get();
    case Kind::kGroup: return c.group.get();
    case Kind::kTitle: return c.title.get();
    case Kind::kOpen: return c.open.get();
  }
  return c.base.get();
}

OtbState::OtbState() { print_file().set_page_head(&page_head); }
OtbState::~OtbState() {
  // Notes still held at the step's end are written (the print file is only
  // reached when there are some).
  // The page-head routine finds this state no more while it goes.
  if (!held_notes.empty()) {
    print_file().set_page_head(nullptr);
    write_held_notes(*this);
  }
  // A MAKE request whose table never came: its data set gets nothing, and
  // the user learns why rather than finding no data set.
  for (const MakeRequest& m : makes)
    if (!m.made && !m.data_set_name.empty()) log_message(100, 71, m.table.c_str(), m.data_set_name.c_str());
}

Object* OtbState::make(Kind kind) {
  objects_.push_back(std::make_unique<Object>());
  Object* o = objects_.back().get();
  o->kind = kind;
  o->handle.cls = class_of(kind);
  o->handle.object = o;
  return o;
}

void* OtbState::make_text(std::string text) {
  texts_.push_back({kTextMagic, std::move(text)});
  return &texts_.back();
}

const std::string* OtbState::text_of(const void* handle) const {
  if (handle == nullptr) return nullptr;
  const auto* t = static_cast<const std::pair<uint32_t, std::string>*>(handle);
  return t->first == kTextMagic ? &t->second : nullptr;
}

OtbState& state() { return current_step().state<OtbState>(); }

namespace {

// A number that is no result (NaN, an infinity: an overflow or an undefined
// value the procedure did not catch) is shown as a missing value, and a
// WARNING names the table and its columns: no table prints NaN or Inf as
// an estimate or a statistic without saying why.
void mark_non_numbers(Table* table) {
  int count = 0;
  std::string columns;
  for (auto& row : table->rows) {
    for (size_t j = 0; j < row.size(); ++j) {
      Value& v = row[j].value;
      if (v.kind != Value::kDouble || std::isfinite(v.real) || missing_kind(v.real) != 0) continue;
      v.real = HostCore::missing_value('.');
      ++count;
      const std::string name = j < table->columns.size() ? table->columns[j].name : std::to_string(j + 1);
      if (name.empty()) continue;
      if (("," + columns + ",").find("," + name + ",") == std::string::npos) columns += (columns.empty() ? "" : ",") + name;
    }
  }
  if (count == 0) return;
  log_message(100, 62, table->name.c_str(), count, columns.empty() ? "?" : columns.c_str());
}

}  // namespace

namespace {

// A note in the step's report: its text in the list of notes, and with the
// BY group and the table it follows (where it has them) in the list of
// placed notes.
void add_note(const OtbState& st, const std::string& text) {
  StepReport& report = current_step().report();
  report.notes.push_back(text);
  nlohmann::json placed = {{"text", text}};
  if (!st.by_line.empty()) placed["by"] = st.by_line;
  if (!st.last_table.empty()) placed["table"] = st.last_table;
  if (st.last_table_index >= 0) placed["table_index"] = st.last_table_index;
  report.placed_notes.push_back(std::move(placed));
}

}  // namespace

void start_by_group(std::string text, int number) {
  OtbState& st = state();
  st.by_line = std::move(text);
  st.by_number = number;
  st.by_due = true;
  // Each group starts its own page, under the titles: after a group that
  // printed, and after what earlier steps or this one printed before it
  // (a page that holds nothing yet is kept).
  st.page_due = true;
  st.titles_due = true;
  st.last_table.clear();
  st.last_table_index = -1;
}

void emit_table(Table table) {
  apply_template(&table);
  audit_table(table);
  mark_non_numbers(&table);
  OtbState& st = state();
  table.by = st.by_line;
  if (!st.makes.empty()) {
    std::string name = table.name;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& m : st.makes)
      if (m.table == name) {
        make_table_rows(table, m.data_set);
        m.made = true;
      }
  }
  PrintFile& pf = print_file();
  // A table starts on a new page rather than break from its titles and
  // headings (the titles are printed again on the new page); its heading
  // does not repeat a title printed right above it.
  // Only the heading lines depend on the titles above the table: the rest
  // is rendered once.
  const int line_size = pf.line()->line_size;
  const BodyLines body = render_body_lines(table, line_size);
  std::vector<std::string> heading = render_heading(table, line_size);
  const int held = static_cast<int>(st.held_notes.size());
  start_due_page(st);
  if (keep_together(pf, due_title_lines(st) + held + static_cast<int>(heading.size() + body.lines.size())))
    st.titles_due = true;
  if (st.titles_due && held == 0) heading = render_heading(table, line_size, title_texts(st));
  write_held_notes(st);
  show_titles(st);
  for (const std::string& line : heading) pf.write_line(line);
  // A page that the table runs onto starts with the titles and the
  // headings of the columns that go on; a block that should not be split
  // (a panel's headings with its first row, a note) starts a page rather
  // than be split.
  for (size_t i = 0; i < body.lines.size(); ++i) {
    st.continued = body.head[i] >= 0 ? &body.heads[static_cast<size_t>(body.head[i])] : nullptr;
    if (body.keep[i] > 1) pf.keep(body.keep[i]);
    pf.write_line(body.lines[i]);
  }
  st.continued = nullptr;
  StepReport& report = current_step().report();
  if (current_session().keeps_tables()) {
    report.tables.push_back(render_json(table));
    st.last_table_index = static_cast<int>(report.tables.size()) - 1;
  }
  st.last_table = table.name;
  for (const std::string& note : table.notes) add_note(st, note);
}

void emit_note(const std::string& text) {
  OtbState& st = state();
  PrintFile& pf = print_file();
  add_note(st, text);
  std::vector<std::string> lines{""};
  for (const std::string& l : note_lines(text, pf.line()->line_size)) lines.push_back(l);
  if ((st.titles_due || !st.held_notes.empty()) && pf.line()->no_paging == 0) {
    // Under titles not yet printed the note waits for what follows it, so
    // that a page break before that output does not leave the titles and
    // the note alone at the foot of a page.
    st.held_notes.insert(st.held_notes.end(), lines.begin(), lines.end());
    pf.hold([] { write_held_notes(state()); });
    return;
  }
  pf.keep(static_cast<int>(lines.size()));
  show_titles(st);
  for (const std::string& l : lines) pf.write_line(l);
}

}  // namespace qor::host::otb
