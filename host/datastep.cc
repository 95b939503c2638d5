// The minimal DATA step (see datastep.h).
#include "host/datastep.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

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

// Fields of one record.
std::vector<std::string> fields(std::string_view line, const Plan& plan) {
  std::vector<std::string> out;
  if (plan.delimiter == 0) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      out.emplace_back(line.substr(i, j - i));
      i = j;
    }
    return out;
  }
  const char d = plan.delimiter;
  size_t i = 0;
  for (;;) {
    std::string f;
    if (plan.dsd && i < line.size() && line[i] == '"') {
      size_t j = i + 1;
      while (j < line.size()) {
        if (line[j] == '"' && j + 1 < line.size() && line[j + 1] == '"') {
          f += '"';
          j += 2;
          continue;
        }
        if (line[j] == '"') break;
        f += line[j++];
      }
      i = j + 1;
      while (i < line.size() && line[i] != d) ++i;  // text after the closing quote is dropped
    } else {
      size_t j = line.find(d, i);
      if (j == std::string_view::npos) j = line.size();
      f = std::string(line.substr(i, j - i));
      i = j;
      if (!plan.dsd) {
        // Without DSD, runs of delimiters count as one.
        while (i + 1 < line.size() && line[i + 1] == d) ++i;
      }
    }
    // Blanks around a value do not belong to it.
    const size_t a = f.find_first_not_of(" \t");
    const size_t b = f.find_last_not_of(" \t");
    out.push_back(a == std::string::npos ? std::string() : f.substr(a, b - a + 1));
    if (i >= line.size()) break;
    ++i;  // the delimiter
  }
  return out;
}

// A number in plain decimal or exponent form; missing-value codes.
std::optional<double> number(const std::string& v) {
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
  return std::strtod(v.c_str(), nullptr);  // out of range: +-HUGE_VAL, checked by the caller
}

struct Record {
  std::string text;
  int line;
};

bool read_records(const Plan& plan, std::vector<Record>* out) {
  if (!plan.infile) {
    for (size_t k = 0; k < plan.lines->data.size(); ++k)
      out->push_back({plan.lines->data[k], plan.lines->data_line + static_cast<int>(k)});
    return true;
  }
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
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (n == 1 && line.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) line.erase(0, kUtf8Bom.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n < plan.firstobs) continue;
    out->push_back({line, n});
  }
  if (in.bad()) {
    log_message(100, 45, plan.file.string().c_str());
    return false;
  }
  return true;
}

// Stores one value. A character value longer than the variable is cut on a
// character boundary, noted once per variable (cut[var]); a number beyond
// the range of doubles (1e999) is read as missing with a note.
bool store_value(DataSet& ds, size_t obs, size_t var, const InputVar& iv, const std::string& v,
                 int line, std::vector<char>* cut) {
  if (iv.character) {
    const std::string_view text = v == "." ? std::string_view() : std::string_view(v);
    if (text.size() > static_cast<size_t>(iv.length) && !(*cut)[var]) {
      (*cut)[var] = 1;
      log_message(100, 54, iv.name.c_str(), line, iv.length);
    }
    ds.set_chr(obs, var, text);
    return true;
  }
  auto x = number(v);
  if (!x) {
    log_message(100, 44, v.c_str(), iv.name.c_str(), line);
    return false;
  }
  if (std::isinf(*x)) {
    log_message(100, 55, v.c_str(), iv.name.c_str(), line);
    x = HostCore::missing_value('.');
  }
  ds.set_num(obs, var, *x);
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

  std::vector<Record> records;
  if (!read_records(plan, &records)) return kFail;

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
  bool warned = false;
  std::vector<char> cut(nv, 0);
  size_t pending = 0;  // values of the observation in progress (@@)
  size_t obs = 0;
  int pending_line = 0;
  for (const Record& r : records) {
    // A NUL byte ends a text wherever values are handled as C strings, so a
    // value holding one would show cut short: such data are refused.
    if (r.text.find('\0') != std::string::npos) {
      log_message(100, 58, r.line);
      return kFail;
    }
    const auto f = fields(r.text, plan);
    if (f.empty() && plan.delimiter == 0) continue;  // blank line
    if (plan.delimiter != 0 && f.size() == 1 && f[0].empty() &&
        r.text.find_first_not_of(" \t") == std::string::npos)
      continue;
    if (!plan.trailing) {
      if (f.size() < nv) {
        log_message(100, 43, r.line, static_cast<int>(f.size()), static_cast<int>(nv));
        return kFail;
      }
      if (f.size() > nv && !warned) {
        log_message(100, 50, static_cast<int>(f.size() - nv), r.line);
        warned = true;
      }
      obs = ds.append();
      for (size_t k = 0; k < nv; ++k)
        if (!store_value(ds, obs, k, plan.vars[k], f[k], r.line, &cut)) return kFail;
      continue;
    }
    for (const auto& v : f) {
      if (pending == 0) {
        obs = ds.append();
        pending_line = r.line;
      }
      if (!store_value(ds, obs, pending, plan.vars[pending], v, r.line, &cut)) return kFail;
      pending = (pending + 1) % nv;
    }
  }
  if (pending != 0) {
    log_message(100, 43, pending_line, static_cast<int>(pending), static_cast<int>(nv));
    return kFail;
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
