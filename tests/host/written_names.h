// What a procedure step writes when a name the user gives (an input
// variable, a CLASS variable, a parameter) is one the procedure writes
// itself: the step is run once with a neutral name and once with that name,
// and the two runs must end with 0 or 4, make the same tables and data sets,
// and hold the same values, each under its own name: the user's name where
// the neutral one was, and a variable of the procedure either under its own
// name or under the unique name a NOTE gives it. A statistic the statements
// name that meets a variable already written may be left out, with a
// WARNING naming it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace qor::test {

class WrittenNames : public QorRun {
 protected:
  // The user's names here are the procedures' own on purpose: a column
  // headed by such a name is the user's variable or parameter, which the
  // listing's heading audit would take for an internal name. Its findings
  // are collected aside.
  void SetUp() override {
    QorRun::SetUp();
    setenv("QOR_HEADING_COLLECT", (dir_ / "headings").c_str(), 1);
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Every occurrence of `from` (any case) replaced by `to`: the neutral name
  // also stands inside names made from it (a level's parameter "zqxa", a
  // difference's "_zqx").
  static std::string Replace(const std::string& text, const std::string& from, const std::string& to) {
    const std::string u = Upper(text), f = Upper(from);
    std::string out;
    size_t i = 0;
    for (size_t at; (at = u.find(f, i)) != std::string::npos; i = at + f.size()) out += text.substr(i, at - i) + to;
    return out + text.substr(i);
  }

  // Rows of a CSV file of the work folder, header first; quoted cells read
  // as the writer quotes them.
  std::vector<std::vector<std::string>> CsvCells(const std::string& file) const {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(Work(file));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cells(1);
      bool quoted = false;
      for (size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (quoted && c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
          cells.back() += '"';
          ++k;
        } else if (c == '"') {
          quoted = !quoted;
        } else if (c == ',' && !quoted) {
          cells.emplace_back();
        } else {
          cells.back() += c;
        }
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  struct Outputs {
    int status = -1;
    std::map<std::string, int> tables;                                     // name: count
    std::map<std::string, std::vector<std::vector<std::string>>> data;     // file: rows
    std::set<std::string> renamed;    // names a NOTE says were given anew (upper case)
    std::set<std::string> left_out;   // statistics a WARNING says were not written
    std::string log;
  };

  // Runs the program in an empty work folder.
  Outputs RunAll(const std::string& program) {
    std::filesystem::remove_all(dir_ / "work");
    Outputs o;
    o.status = Run(program);
    o.log = Log();
    const nlohmann::json none = nlohmann::json::array();
    for (const auto& step : json_.is_object() && json_.contains("steps") ? json_["steps"] : none) {
      for (const auto& t : step["tables"]) ++o.tables[t["name"].get<std::string>()];
      for (const auto& e : step["log"]) {
        const std::string text = e["text"].get<std::string>();
        const auto word = [&](size_t at) { return Upper(text.substr(at, text.find_first_of(" ,", at) - at)); };
        if (e["set"] == 102 && (e["number"] == 22 || e["number"] == 21)) {
          (e["number"] == 22 ? o.renamed : o.left_out).insert(word(text.find("variable ") + 9));
        } else if (e["set"] == 100 && e["number"] == 76) {
          o.renamed.insert(word(text.find("variable ") + 9));
        }
      }
    }
    if (std::filesystem::exists(dir_ / "work"))
      for (const auto& f : std::filesystem::directory_iterator(dir_ / "work"))
        if (f.path().extension() == ".csv") o.data[f.path().filename().string()] = CsvCells(f.path().filename().string());
    return o;
  }

  static bool SameCell(const std::string& want, const std::string& got) {
    if (want == got) return true;
    char* end1 = nullptr;
    char* end2 = nullptr;
    const double a = std::strtod(want.c_str(), &end1), b = std::strtod(got.c_str(), &end2);
    if (want.empty() || got.empty() || *end1 != '\0' || *end2 != '\0') return false;
    return std::fabs(a - b) <= 1e-7 * std::max(std::fabs(a), std::fabs(b)) + 1e-12;
  }

  // "" when `got` (the run with `name`) writes what `base` (the run with
  // `neutral`) wrote, each value under its own name; else what differs.
  static std::string Compare(const Outputs& base, const Outputs& got, const std::string& neutral,
                             const std::string& name) {
    auto code = [](int s) { return s == 0 || s == 4; };
    if (!code(base.status)) return "the neutral run ended with " + std::to_string(base.status);
    if (!code(got.status)) return "the step ended with " + std::to_string(got.status);
    if (base.tables != got.tables) {
      std::string lost;
      for (const auto& [t, n] : base.tables)
        if (got.tables.count(t) == 0 || got.tables.at(t) != n) lost += " " + t;
      return "tables differ:" + (lost.empty() ? std::string(" more tables") : lost);
    }
    for (const auto& [file, rows] : base.data) {
      const std::string& f = file;
      if (got.data.count(f) == 0) return "the data set " + f + " is missing";
      const auto& other = got.data.at(f);
      if (rows.empty() || other.size() != rows.size()) return f + ": other number of rows";
      const size_t nb = rows[0].size(), ng = other[0].size();
      std::set<std::string> base_names;
      for (const auto& c : rows[0]) base_names.insert(Upper(Replace(c, neutral, name)));
      // Names the run gave anew; a value that names a variable (_NAME_)
      // names it by its new name.
      std::set<std::string> fresh;
      for (const auto& c : other[0])
        if (base_names.count(Upper(c)) == 0) fresh.insert(Upper(c));
      std::vector<bool> used(ng, false);
      auto same_column = [&](size_t b, size_t g) {
        for (size_t r = 1; r < rows.size(); ++r) {
          if (b >= rows[r].size() || g >= other[r].size()) return false;
          const std::string want = Replace(rows[r][b], neutral, name);
          if (!SameCell(want, other[r][g]) && !(Upper(want) == Upper(name) && fresh.count(Upper(other[r][g])) > 0))
            return false;
        }
        return true;
      };
      for (size_t b = 0; b < nb; ++b) {
        const std::string want = Upper(Replace(rows[0][b], neutral, name));
        size_t found = ng;
        for (size_t g = 0; g < ng && found == ng; ++g)
          if (!used[g] && Upper(other[0][g]) == want && same_column(b, g)) found = g;
        // Under a name of its own: one the base run did not write, given
        // to a variable a NOTE names.
        for (size_t g = 0; g < ng && found == ng; ++g)
          if (!used[g] && base_names.count(Upper(other[0][g])) == 0 && got.renamed.count(want) > 0 &&
              same_column(b, g))
            found = g;
        if (found == ng) {
          if (got.left_out.count(want) > 0) continue;
          return f + ": the values of " + rows[0][b] + " are under no name of their own";
        }
        used[found] = true;
      }
      for (size_t g = 0; g < ng; ++g)
        if (!used[g]) return f + ": " + other[0][g] + " holds what the neutral run did not write";
    }
    for (const auto& [file, rows] : got.data)
      if (base.data.count(file) == 0) return "the data set " + file + " is new";
    return "";
  }
};

}  // namespace qor::test
