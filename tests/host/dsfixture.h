// Fixture of the data-set service tests: a host, a current step, a DataStore
// writing into a fresh folder, and helpers that build data sets through the
// DataStore API and read logs.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/dataset.h"
#include "frame/dsserv.h"
#include "host/log.h"
#include "host/run.h"
#include "frame/missing.h"
#include "tests/lib/test_host.h"

namespace qor::test {

class DataSetTest : public HostTest {
 protected:
  void SetUp() override {
    host::set_log_stream(nullptr);
    char templ[] = "/tmp/qor-dstest-XXXXXX";
    dir_ = mkdtemp(templ);
    store().set_work_dir(dir_);
    begin_step();
  }
  void TearDown() override {
    end_step();
    host::set_log_stream(stderr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static host::DataStore& store() { return host::current_session().state<host::DataStore>(); }

  void begin_step() {
    report_ = std::make_unique<host::StepReport>();
    step_ = std::make_unique<host::Step>(report_.get());
    host::set_current_step(step_.get());
  }
  // Ends the current step as the runner does; exit is the step's code.
  void end_step(int exit = 0) {
    if (!step_) return;
    report_->exit = exit;
    step_->release();
    host::set_current_step(nullptr);
    step_.reset();
  }

  // Commits a data set; numeric columns and character columns by name.
  struct Column {
    std::string name;
    std::vector<double> num;          // numeric when chr is empty
    std::vector<std::string> chr;
    std::string format;
    int length = 8;
  };
  static Column N(std::string name, std::vector<double> v, std::string format = "") {
    return Column{std::move(name), std::move(v), {}, std::move(format), 8};
  }
  static Column C(std::string name, std::vector<std::string> v, int length, std::string format = "") {
    return Column{std::move(name), {}, std::move(v), std::move(format), length};
  }
  static void commit(const std::string& name, const std::vector<Column>& cols, std::string type = "") {
    host::DataSet ds(name);
    ds.type = type;
    size_t n = 0;
    for (const auto& c : cols) {
      ds.add_variable(host::Variable{c.name, c.chr.empty() ? host::VarType::kNumeric : host::VarType::kChar,
                                     c.length, std::string(), c.format, std::string()});
      n = std::max(n, c.chr.empty() ? c.num.size() : c.chr.size());
    }
    for (size_t i = 0; i < n; ++i) {
      ds.append();
      for (size_t j = 0; j < cols.size(); ++j) {
        if (cols[j].chr.empty())
          ds.set_num(i, j, cols[j].num[i]);
        else
          ds.set_chr(i, j, cols[j].chr[i]);
      }
    }
    std::string error;
    ASSERT_TRUE(store().commit(std::move(ds), &error)) << error;
  }

  HostDataSet* open_in(const std::string& name) {
    std::string error;
    HostDataSet* h = host::open_dataset(name, false, &error);
    EXPECT_NE(h, nullptr) << error;
    return h;
  }

  // Numbers of the step's log entries of a set.
  std::vector<int> logged(int set) const {
    std::vector<int> out;
    for (const auto& e : report_->log)
      if (e.set == set) out.push_back(e.number);
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<host::StepReport> report_;
  std::unique_ptr<host::Step> step_;
};

}  // namespace qor::test
