// Fixture for end-to-end procedure tests: writes a program (and data files)
// into a scratch folder, runs build/bin/qor on it with --json, and gives the
// exit status, the JSON report, the listing, the log and the work folder's
// files. Tables are found by name (and, with BY groups or patterns, by their
// position among tables of that name); cells by column name.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef QOR_BIN
#error "QOR_BIN must name the qor runner"
#endif

namespace qor::test {

// The runner the tests start: QOR_TEST_RUNNER when set (CI's sanitizer stage
// runs these tests against its sanitized runner), else the build's own.
inline std::string Runner() {
  const char* env = std::getenv("QOR_TEST_RUNNER");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(QOR_BIN);
}

class QorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("qor_run_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs qor on the program text; returns its exit status and loads the report.
  int Run(const std::string& program, const std::string& extra = "") {
    Write("prog.qor", program);
    // The listing is checked under the host's heading audit: a column headed
    // by its internal name or a template variable never rendered fails the
    // test (tools/heading-audit.sh names a file in QOR_HEADING_COLLECT to
    // collect the faults of every run instead).
    const char* collect = std::getenv("QOR_HEADING_COLLECT");
    const bool collected = collect != nullptr && *collect != '\0';
    const std::filesystem::path audit = collected ? std::filesystem::path(collect) : dir_ / "heading_audit";
    if (!collected) std::filesystem::remove(audit);
    const std::string cmd = "QOR_HEADING_AUDIT=" + audit.string() + " " + Runner() + " " +
                            (dir_ / "prog.qor").string() + " --work " +
                            (dir_ / "work").string() + " --json " + (dir_ / "out.json").string() + " " +
                            extra + " >" + (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int rc = std::system(cmd.c_str());
    json_ = nlohmann::json::parse(Read(dir_ / "out.json"), nullptr, false);
    if (!collected && std::filesystem::exists(audit))
      ADD_FAILURE() << "the listing heads columns by internal names or leaves template variables unrendered "
                       "(PROC, table, kind, name):\n"
                    << Read(audit);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string Listing() const { return Read(dir_ / "stdout"); }
  std::string Log() const { return Read(dir_ / "stderr"); }
  std::string Work(const std::string& file) const { return Read(dir_ / "work" / file); }

  // The comma-separated cells of a line of a CSV file.
  static std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    return cells;
  }
  // Rows of cells of a CSV file of the work folder, header first.
  std::vector<std::vector<std::string>> Csv(const std::string& file) const {
    std::istringstream in(Work(file));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) rows.push_back(Cells(line));
    return rows;
  }

  // The report of step `step` (0-based; -1 the last).
  const nlohmann::json& Step(int step = -1) const {
    static const nlohmann::json none;
    if (json_.is_discarded() || !json_.contains("steps") || json_["steps"].empty()) return none;
    const auto& steps = json_["steps"];
    const size_t k = step < 0 ? steps.size() - 1 : static_cast<size_t>(step);
    return k < steps.size() ? steps[k] : none;
  }
  // The plain log lines of a step (PUT writes them), in order.
  std::vector<std::string> PutLines(int step = -1) const {
    std::vector<std::string> lines;
    const auto& s = Step(step);
    if (s.contains("log"))
      for (const auto& e : s["log"])
        if (e["set"] == 0) lines.push_back(e["text"].get<std::string>());
    return lines;
  }
  // True when the step logged message set/number.
  bool Logged(int set, int number, int step = -1) const {
    const auto& s = Step(step);
    if (!s.contains("log")) return false;
    for (const auto& e : s["log"])
      if (e["set"] == set && e["number"] == number) return true;
    return false;
  }
  // The occurrence-th table named `name` of the step, or null.
  const nlohmann::json* Table(const std::string& name, int occurrence = 0, int step = -1) const {
    const auto& s = Step(step);
    if (!s.contains("tables")) return nullptr;
    for (const auto& t : s["tables"])
      if (t["name"] == name && occurrence-- == 0) return &t;
    return nullptr;
  }
  // Number of tables named `name` in the step.
  int TableCount(const std::string& name, int step = -1) const {
    int n = 0;
    const auto& s = Step(step);
    if (s.contains("tables"))
      for (const auto& t : s["tables"]) n += t["name"] == name;
    return n;
  }
  // Index of the column named `column` (case-insensitive), or -1.
  static int Column(const nlohmann::json& table, const std::string& column) {
    const auto& cols = table["columns"];
    for (size_t k = 0; k < cols.size(); ++k) {
      std::string a = cols[k]["name"].get<std::string>(), b = column;
      for (auto& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (auto& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (a == b) return static_cast<int>(k);
    }
    return -1;
  }
  // Cell (row, column name) as a double; NaN for a missing value or when absent.
  static double Num(const nlohmann::json& table, size_t row, const std::string& column) {
    const int k = Column(table, column);
    if (k < 0 || row >= table["rows"].size()) return std::nan("");
    const auto& v = table["rows"][row][static_cast<size_t>(k)];
    return v.is_number() ? v.get<double>() : std::nan("");
  }
  // Cell (row, column name) as text ("" when absent; numbers printed).
  static std::string Text(const nlohmann::json& table, size_t row, const std::string& column) {
    const int k = Column(table, column);
    if (k < 0 || row >= table["rows"].size()) return "";
    const auto& v = table["rows"][row][static_cast<size_t>(k)];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  std::filesystem::path dir_;
  nlohmann::json json_;
};

}  // namespace qor::test
