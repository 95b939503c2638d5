// The JSON form of one output table, as the run report carries it: name,
// template path, label, the open groups, the columns (name, label, type) and
// the rows. Numbers keep full double precision; the ordinary missing value is
// null and a special one its text (".A", "._", ".I").
#include <cmath>
#include <string>

#include "host/otb_model.h"

namespace qor::host::otb {

namespace {

nlohmann::json cell_json(const Cell& cell) {
  const Value& v = cell.value;
  switch (v.kind) {
    case Value::kEmpty: return nullptr;
    case Value::kInt: return v.integer;
    case Value::kBool: return v.integer != 0;
    case Value::kText: return v.text;
    case Value::kDouble: {
      const char m = missing_kind(v.real);
      if (m == '.') return nullptr;
      if (m != 0) return std::string(".") + m;
      if (!std::isfinite(v.real)) return nullptr;
      return v.real;
    }
  }
  return nullptr;
}

const char* kind_text(ColumnKind k) {
  switch (k) {
    case ColumnKind::kChar: return "char";
    case ColumnKind::kInt: return "int";
    case ColumnKind::kNum: return "num";
  }
  return "num";
}

}  // namespace

nlohmann::json render_json(const Table& t) {
  nlohmann::json j;
  j["name"] = t.name;
  j["path"] = t.path;
  j["label"] = t.label;
  j["groups"] = t.groups;
  if (!t.by.empty()) j["by"] = t.by;
  // The arrays are built in place: the initializer-list form copies every
  // element again.
  nlohmann::json cols = nlohmann::json::array();
  auto& col_list = cols.get_ref<nlohmann::json::array_t&>();
  col_list.reserve(t.columns.size());
  for (const Column& c : t.columns) {
    nlohmann::json& o = col_list.emplace_back(nlohmann::json::object());
    // A name is a word: the blanks a module's number format put around it
    // ("  1") are no part of it.
    const size_t first = c.name.find_first_not_of(' ');
    o["name"] = first == std::string::npos ? std::string() : c.name.substr(first, c.name.find_last_not_of(' ') - first + 1);
    o["label"] = c.label;
    o["type"] = kind_text(c.kind);
  }
  j["columns"] = std::move(cols);
  nlohmann::json rows = nlohmann::json::array();
  auto& row_list = rows.get_ref<nlohmann::json::array_t&>();
  row_list.reserve(t.rows.size());
  for (const auto& row : t.rows) {
    nlohmann::json& r = row_list.emplace_back(nlohmann::json::array());
    auto& cells = r.get_ref<nlohmann::json::array_t&>();
    cells.reserve(t.columns.size());
    for (size_t k = 0; k < t.columns.size(); ++k)
      cells.push_back(k < row.size() ? cell_json(row[k]) : nlohmann::json(nullptr));
  }
  j["rows"] = std::move(rows);
  return j;
}

}  // namespace qor::host::otb
