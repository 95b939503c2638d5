// Data-set options of output data sets (see dataset_options.h).
#include "host/dataset_options.h"

#include <algorithm>
#include <cctype>

#include "host/dsserv_int.h"
#include "host/log.h"

namespace qor::host {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A quoted text that happens to hold the same character is not punctuation, so the kind is tested
// as well as the text.
bool is(const Token& t, const char* punct) { return t.kind == kTokPunct && t.text == punct; }

}  // namespace

// One pass over the tokens, one option per turn of the loop, appending to o as it goes: on failure
// o keeps what was read before the fault, so a caller should use it only after true. An option
// given twice adds to its list (KEEP=, DROP=, RENAME=) or replaces the earlier value (LABEL=,
// TYPE=).
bool read_output_options(const std::vector<Token>& tokens, const std::function<bool(const Token&)>& name_ok,
                         OutputOptions* o, size_t* bad, std::string* why) {
  const size_t n = tokens.size();
  // An empty reason means name_ok has already reported the name; parse_data then adds no message
  // of its own.
  auto fail = [&](size_t at, std::string reason) {
    *bad = at;
    *why = std::move(reason);
    return false;
  };
  auto name_at = [&](size_t i) { return i < n && tokens[i].kind == kTokName; };
  auto written = [&](size_t i) { return tokens[i].raw.empty() ? tokens[i].text : tokens[i].raw; };
  for (size_t i = 0; i < n;) {
    if (!name_at(i)) return fail(i, "a data-set option must begin here");
    const std::string key = upper(written(i));
    if (i + 1 >= n || !is(tokens[i + 1], "=")) return fail(i + 1, key + " needs = and its value");
    const size_t first = i;
    i += 2;
    if (key == "KEEP" || key == "DROP") {
      // In KEEP=a b DROP=c the list takes a and b and stops at DROP, because "=" follows it.
      std::vector<std::string>& list = key == "KEEP" ? o->keep : o->drop;
      // Names up to the next option (a name followed by "=").
      while (name_at(i) && !(i + 1 < n && is(tokens[i + 1], "="))) {
        if (!name_ok(tokens[i])) return fail(i, "");
        list.push_back(written(i++));
      }
      // The values start two tokens after the keyword, so an index still there means that the list
      // is empty.
      if (i == first + 2) return fail(i, key + "= names no variable");
      if (key == "KEEP") o->keep_given = true;
    } else if (key == "RENAME") {
      if (i >= n || !is(tokens[i], "(")) return fail(i, "RENAME= takes (old=new ...)");
      ++i;
      while (i < n && !is(tokens[i], ")")) {
        // Each pair is three tokens, old = new, so i + 2 must still be inside the list.
        if (!name_at(i) || i + 2 >= n || !is(tokens[i + 1], "=") || !name_at(i + 2))
          return fail(i, "RENAME= takes (old=new ...)");
        if (!name_ok(tokens[i]) || !name_ok(tokens[i + 2])) return fail(i, "");
        o->rename.emplace_back(written(i), written(i + 2));
        i += 3;
      }
      if (i >= n) return fail(n, "RENAME= is not closed by )");
      ++i;
    } else if (key == "LABEL") {
      if (i >= n || tokens[i].kind != kTokString) return fail(i, "LABEL= takes a quoted text");
      o->label = tokens[i++].text;
    } else if (key == "TYPE") {
      if (!name_at(i)) return fail(i, "TYPE= takes a name");
      o->type = upper(written(i++));
    } else {
      return fail(first, key + "= is not an option of a data set the step writes (KEEP=, DROP=, RENAME=, LABEL=, TYPE=)");
    }
  }
  return true;
}

void set_output_options(HostDataSet* ds, OutputOptions options) {
  DsHandle* h = ds_handle(ds);
  if (h != nullptr && h->out) h->options = std::move(options);
}

// The order matters: names are checked while all variables are still there, then variables are
// left out, then the rest are renamed. Renaming a variable that DROP= removed therefore only logs
// a message.
void apply_output_options(const OutputOptions& o, const std::string& full_name, DataSet* ds) {
  if (o.label) ds->label = *o.label;
  if (o.type) ds->type = *o.type;
  auto check = [&](const std::vector<std::string>& names, const char* option) {
    for (const std::string& name : names)
      if (ds->find(name) < 0) log_message(102, 23, name.c_str(), option, full_name.c_str());
  };
  check(o.keep, "KEEP");
  check(o.drop, "DROP");
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return upper(n) == upper(name); });
  };
  std::vector<size_t> kept;
  for (size_t j = 0; j < ds->nvars(); ++j) {
    const std::string& name = ds->var(j).name;
    // With variables a, b and c, KEEP=a b and DROP=b leave only a: DROP= wins over KEEP=.
    if ((!o.keep_given || listed(o.keep, name)) && !listed(o.drop, name)) kept.push_back(j);
  }
  // When nothing is left out, the copy of all the rows is spared.
  if (kept.size() < ds->nvars()) {
    DataSet out(ds->name());
    out.type = ds->type;
    out.label = ds->label;
    for (size_t j : kept) out.add_variable(ds->var(j));
    out.append_rows(ds->nobs());
    for (size_t k = 0; k < kept.size(); ++k)
      for (size_t i = 0; i < ds->nobs(); ++i) {
        if (ds->var(kept[k]).type == VarType::kChar)
          out.set_chr(i, k, ds->chr(i, kept[k]));
        else
          out.set_num(i, k, ds->num(i, kept[k]));
      }
    *ds = std::move(out);
  }
  // Pairs apply one after another, each seeing the names left by those before: a=b c=a works,
  // since a is free by the second pair.
  for (const auto& [from, to] : o.rename) {
    const int at = ds->find(from);
    if (at < 0) {
      log_message(102, 23, from.c_str(), "RENAME", full_name.c_str());
    } else if (upper(from) != upper(to) && ds->find(to) >= 0) {
      log_message(102, 24, from.c_str(), to.c_str(), full_name.c_str());
    } else {
      ds->var(static_cast<size_t>(at)).name = to;
    }
  }
}

}  // namespace qor::host
