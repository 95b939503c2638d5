// Fixture of the LMF unit tests: a fresh procedure record with its pool,
// a data set committed and opened for the data pass, effect records built as
// the parser would, and the data pass and fit as the procedure runs them.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfxpx.h"
#include "lmf/zgmbldi.h"
#include "lmf/zgminit.h"
#include "lmf/zlvknt.h"
#include "tests/host/dsfixture.h"
#include "tests/lmf/lmf_compare.h"

namespace qor::test {

class LmfTest : public DataSetTest {
 protected:
  void TearDown() override {
    lmf_set_state(nullptr);
    DataSetTest::TearDown();
  }

  // A fresh procedure record with its pool, made current; the tolerances of
  // the procedure's defaults. Tests set their options after this.
  void reset_state() {
    pool_ = xmpoolc(0, 1024, 4096);
    state_ = LmfState{};
    state_.taskPool = pool_;
    state_.singularTol = 1.110223024625157e-09;
    state_.rowTrimTol = 1e-8;
    state_.alpha = 0.05;
    lmf_set_state(&state_);
    state_.design.procPool = pool_;
    state_.design.trackYPatterns = 1;
  }

  // Commits the columns as data set `name`, opens it and reads its first BY
  // group; the design reads from it.
  void use_data(const std::string& name, const std::vector<Column>& cols) {
    commit(name, cols);
    HostDataSet* ds = open_in(name);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(xbynext(ds), 1);
    state_.design.dataSet = ds;
  }

  // An effect record over the continuous and CLASS lists (0-based).
  ParsedEffect* effect(const char* name, std::vector<int16_t> cont, std::vector<int16_t> crossed) {
    auto& list = lists_.emplace_back();
    list.insert(list.end(), cont.begin(), cont.end());
    list.insert(list.end(), crossed.begin(), crossed.end());
    list.push_back(0);
    ParsedEffect& e = effects_.emplace_back();
    e = ParsedEffect{};
    e.cont_count = static_cast<int16_t>(cont.size());
    e.var_list = list.data();
    e.crossed_count = static_cast<int16_t>(crossed.size());
    e.crossed_list = list.data() + cont.size();
    e.nested_list = list.data() + cont.size() + crossed.size();
    names_.emplace_back(name);
    e.name_text = names_.back().data();
    e.name_length = static_cast<int32_t>(names_.back().size());
    return &e;
  }

  // Sets the model: CLASS, continuous and dependent variables, effects.
  void model(std::vector<uint16_t> cls, std::vector<int16_t> cont, std::vector<int16_t> ys,
             const std::vector<ParsedEffect*>& effects) {
    cls_ = std::move(cls);
    cont_ = std::move(cont);
    ys_ = std::move(ys);
    GmDesign& d = state_.design;
    d.classCount = static_cast<int32_t>(cls_.size());
    d.classVarNums = cls_.data();
    d.contCount = static_cast<int32_t>(cont_.size());
    d.contVarNums = cont_.data();
    d.yCount = static_cast<int32_t>(ys_.size());
    d.yVarNums = ys_.data();
    set_effects(effects);
  }

  // Chains the effects as the model's effect list.
  void set_effects(const std::vector<ParsedEffect*>& effects) {
    GmDesign& d = state_.design;
    d.effectCount = static_cast<int32_t>(effects.size());
    for (size_t i = 0; i + 1 < effects.size(); ++i) effects[i]->next = effects[i + 1];
    d.effectList = effects.empty() ? nullptr : effects[0];
  }

  // Set-up, data pass, the first pattern's columns and the fit.
  void fit_design() {
    GmDesign& d = state_.design;
    zgminit(&d, 1, 20);
    ASSERT_EQ(zlvknt(&d, nullptr), 0);
    zgmpsli(&d);
    zgmbldi(&d);
    lmfxpx();
  }

  // The output-table manager the procedure's tables go to, with the message
  // set of its texts.
  void make_table_manager(int messageSet = 172) {
    void* root = nullptr;
    ASSERT_EQ(xobinit(&root, 0), 0);
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7), otb_address(144, kOtbObject, nullptr),
                        otb_int(383, messageSet), otb_int(387, 1)};
    qor_otb_call(root, kOtbCreate, 5, mk);
    state_.otbManager = mk[2].value.address;
  }

  HostMemHandler* pool_ = nullptr;
  LmfState state_{};
  std::deque<std::vector<int16_t>> lists_;
  std::deque<ParsedEffect> effects_;
  std::deque<std::string> names_;
  std::vector<uint16_t> cls_;
  std::vector<int16_t> cont_, ys_;
};

}  // namespace qor::test
