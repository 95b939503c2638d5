// The data sets of MAKE requests (see dataset_make.h).
#include "host/dataset_make.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/dsserv_int.h"
#include "host/run.h"
#include "host/text.h"

namespace qor::host {

namespace {

// The handle whose BY group the step is in: an input read by BY groups
// that is inside a group. Null without BY variables.
const DsHandle* current_by_input() {
  Step* step = current_step_or_null();
  if (step == nullptr) return nullptr;
  const DsStep* st = step->find<DsStep>();
  if (st == nullptr) return nullptr;
  for (const auto& h : st->handles())
    if (h->by_read && !h->by.empty() && !h->groups_ended && h->data() != nullptr && h->gstart < h->nobs())
      return h.get();
  return nullptr;
}

// A variable of the data set, made for what it holds (a BY variable or a
// table column) and found again by that key for later rows.
int variable_for(DsHandle& h, const std::string& key, Variable v) {
  for (const auto& [k, at] : h.made_columns)
    if (k == key) return at;
  DataSet& out = *h.out;
  ds_shorten_made_name(out, &v.name);
  if (out.find(v.name) >= 0 && !ds_rename_taken(h, &v.name)) return -1;
  const int at = out.add_variable(std::move(v));
  h.made_columns.emplace_back(key, at);
  return at;
}

// Stores a text, the variable made longer first when it is too short for it.
void store_text(DataSet& out, size_t obs, size_t var, std::string_view text) {
  if (static_cast<int>(text.size()) > out.var(var).length) out.widen(var, static_cast<int>(text.size()));
  out.set_chr(obs, var, text);
}

}  // namespace

void make_table_rows(const otb::Table& table, void* handle) {
  DsHandle* h = ds_handle(handle);
  if (h == nullptr || !h->out) return;
  DataSet& out = *h->out;
  // The BY variables first, then the table's columns; a column named like
  // one before it (a CLASS variable named like a statistic) is named anew.
  const DsHandle* by = current_by_input();
  std::vector<int> by_at;
  if (by != nullptr) {
    for (const ByKey& k : by->by) {
      const Variable& src = by->data()->var(k.var);
      Variable v;
      v.name = src.name;
      v.type = src.type;
      v.length = src.length;
      v.label = src.label;
      v.format = src.format;
      by_at.push_back(variable_for(*h, "BY " + ascii_upper(src.name), std::move(v)));
    }
  }
  std::vector<int> at(table.columns.size(), -1);
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const otb::Column& col = table.columns[c];
    // The k-th column of a name, so that two columns of one name stay two.
    int k = 0;
    for (size_t e = 0; e < c; ++e) k += ascii_upper(table.columns[e].name) == ascii_upper(col.name);
    Variable v;
    v.name = col.name;
    v.label = col.label;
    if (col.kind == otb::ColumnKind::kChar) {
      v.type = VarType::kChar;
      v.length = std::max(1, col.width);
    }
    at[c] = variable_for(*h, "COLUMN " + ascii_upper(col.name) + " " + std::to_string(k), std::move(v));
  }
  if (h->dropped) return;
  for (const auto& row : table.rows) {
    const size_t obs = out.append();
    for (size_t b = 0; b < by_at.size(); ++b) {
      const size_t src = by->by[b].var;
      const size_t var = static_cast<size_t>(by_at[b]);
      if (out.var(var).type == VarType::kChar)
        store_text(out, obs, var, by->data()->chr(by->gstart, src));
      else
        out.set_num(obs, var, by->data()->num(by->gstart, src));
    }
    for (size_t c = 0; c < table.columns.size() && c < row.size(); ++c) {
      const otb::Value& v = row[c].value;
      const size_t var = static_cast<size_t>(at[c]);
      if (out.var(var).type == VarType::kChar)
        store_text(out, obs, var, v.kind == otb::Value::kText ? std::string_view(v.text) : std::string_view());
      else if (v.kind == otb::Value::kDouble)
        out.set_num(obs, var, v.real);
      else if (v.kind == otb::Value::kInt || v.kind == otb::Value::kBool)
        out.set_num(obs, var, static_cast<double>(v.integer));
    }
  }
}

}  // namespace qor::host
