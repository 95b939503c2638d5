// A host, a step and a small data set for tests that run the host parser
// through xsparse: the statements are set as the step's parse input and the
// records are read back from the module context.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "host/dataset.h"
#include "host/llparse.h"
#include "host/run.h"
#include "tests/lib/test_host.h"

namespace qor::test {

class ParseTest : public HostTest {
 public:
  ParseTest() : step_(&report_) {
    host_.proc()->module_context = &context_;
    qor::host::set_current_step(&step_);
    auto& store = qor::host::current_session().state<qor::host::DataStore>();
    // Each test process gets its own work folder: ctest runs tests in
    // parallel processes, and a shared folder lets one test's commit clash
    // with another's.
    work_dir_ = ::testing::TempDir() + "/parse_work." + std::to_string(::getpid());
    store.set_work_dir(work_dir_);
    // CLS: numeric y1-y3, x, z, w and character a, b, c, name (in this order).
    qor::host::DataSet ds("CLS");
    for (const char* n : {"y1", "y2", "y3", "x", "a", "b", "z", "c", "w", "name"}) {
      qor::host::Variable v;
      v.name = n;
      const bool chr = std::strchr("abc", n[0]) != nullptr && n[1] == '\0';
      if (chr || std::string(n) == "name") {
        v.type = qor::host::VarType::kChar;
        v.length = 8;
      }
      ds.add_variable(v);
    }
    ds.append();
    std::string why;
    store.commit(ds, &why);
  }
  ~ParseTest() override {
    step_.release();
    qor::host::set_current_step(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
  }

  // Parses text with the grammar; returns xsparse's result.
  int Parse(GrammarTables* g, const std::string& text, StatementHooks* hooks = nullptr) {
    qor::host::set_parse_input(text);
    StatementHooks none{};
    return xsparse(g, hooks != nullptr ? hooks : &none);
  }
  const qor::host::Parser& parser() { return step_.state<qor::host::Parser>(); }
  std::vector<int> Messages() {
    std::vector<int> out;
    for (const auto& d : step_.state<qor::host::Parser>().diagnostics()) out.push_back(d.number);
    return out;
  }
  ParsedStatement* Head() { return static_cast<ParsedStatement*>(context_.stmt_list); }
  // The n-th record (0 the procedure statement) whose keyword starts with kw.
  ParsedStatement* Find(const char* kw, int n = 0) {
    for (ParsedStatement* s = Head(); s != nullptr; s = s->next)
      if (std::strncmp(s->keyword, kw, std::strlen(kw)) == 0 && n-- == 0) return s;
    return nullptr;
  }
  static std::vector<int> Ints(const OptionSlot& slot) {
    std::vector<int> out;
    const auto* e = static_cast<const int16_t*>(slot.list);
    for (int i = 0; i < slot_count(slot); ++i) out.push_back(e[i]);
    return out;
  }
  static std::vector<double> Doubles(const OptionSlot& slot) {
    std::vector<double> out;
    const auto* e = static_cast<const double*>(slot.list);
    for (int i = 0; i < slot_count(slot); ++i) out.push_back(e[i]);
    return out;
  }
  static std::vector<std::string> Effects(const OptionSlot& slot) {
    std::vector<std::string> out;
    auto* const* e = static_cast<ParsedEffect* const*>(slot.list);
    for (int i = 0; i < slot_count(slot); ++i) out.push_back(e[i]->name_text);
    return out;
  }
  static std::vector<std::string> Texts(const OptionSlot& slot) {
    std::vector<std::string> out;
    const char* e = static_cast<const char*>(slot.list);
    for (int i = 0; i < slot_count(slot); ++i) {
      std::string t(e + i * slot.width, slot.width);
      t.erase(t.find_last_not_of(' ') + 1);
      out.push_back(t);
    }
    return out;
  }
  static std::string Text(const OptionSlot& slot) {
    return std::string(static_cast<const char*>(slot.list), slot_count(slot));
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const auto& e : report_.log) out.push_back(e.text);
    return out;
  }

  std::string work_dir_;
  ModuleContext context_{};
  qor::host::StepReport report_;
  qor::host::Step step_;
};

}  // namespace qor::test
