// Fixture of the classification-library tests: a host with a module context
// and a data-set store (tests/host/dsfixture.h), models built by hand the way
// zlevmod builds them from the parse result, and a registry over a data set
// read through the default data callbacks.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "classlib/zlevmod.h"
#include "classlib/zlevrgi.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "tests/host/dsfixture.h"

namespace qor::test {

// One effect of a model built by hand: continuous, crossed and nested
// variable indices (into the model's continuous and CLASS lists) and its text.
struct EffSpec {
  std::vector<int32_t> cont, crossed, nested;
  std::string name;
};

class LevTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    xinit();
  }

  static EffSpec Effect(std::vector<int32_t> cont, std::vector<int32_t> crossed, std::vector<int32_t> nested,
                        std::string name) {
    return EffSpec{std::move(cont), std::move(crossed), std::move(nested), std::move(name)};
  }
  // The variable numbers (in the data set) of the continuous and CLASS lists.
  void Procedure(std::vector<int16_t> cont, std::vector<int16_t> cls) {
    cont_numbers_ = std::move(cont);
    class_numbers_ = std::move(cls);
  }
  // Builds model_ as the parse result would: variable records with the
  // defaults, the intercept in front unless no_int, the effects' CLASS
  // lists in CLASS order.
  void BuildModel(void* ds, const std::vector<EffSpec>& effects, bool no_int, bool full_rank) {
    model_ = LevModel{};
    model_.defaults = LevDefaults{'M', 0, 0, -2, 0};
    auto vars = [&](const std::vector<int16_t>& numbers, bool is_class, std::vector<LevVar>* store) {
      store->assign(numbers.size(), LevVar{});
      for (size_t i = 0; i < numbers.size(); ++i) {
        LevVar& v = (*store)[i];
        if (is_class) {
          v.order = 'U';
          v.ref_level = -2;
        }
        void* desc = nullptr;
        xvname(ds, numbers[i], &desc);
        v.desc = static_cast<HostVarDescriptor*>(desc);
      }
    };
    vars(cont_numbers_, false, &cont_store_);
    vars(class_numbers_, true, &class_store_);
    model_.n_cont = static_cast<int32_t>(cont_store_.size());
    model_.cont_vars = cont_store_.data();
    model_.n_class = static_cast<int32_t>(class_store_.size());
    model_.class_vars = class_store_.data();
    effect_store_.clear();
    if (!no_int) {
      LevEffect e{};
      e.name = const_cast<char*>("Intercept");
      e.n_combos = 1;
      effect_store_.push_back(e);
    }
    for (const EffSpec& spec : effects) {
      auto& cont = index_store_.emplace_back(spec.cont);
      auto& block = index_store_.emplace_back(spec.crossed);
      std::sort(block.begin(), block.end());
      std::vector<int32_t> nested = spec.nested;
      std::sort(nested.begin(), nested.end());
      block.insert(block.end(), nested.begin(), nested.end());
      const size_t ncls = block.size();
      block.resize(2 * ncls + 1, 0);
      LevEffect e{};
      e.name = name_store_.emplace_back(spec.name).data();
      e.n_cont = static_cast<int32_t>(cont.size());
      e.cont = cont.data();
      e.n_crossed = static_cast<int32_t>(spec.crossed.size());
      e.crossed = block.data();
      e.n_nested = static_cast<int32_t>(nested.size());
      e.nested = block.data() + spec.crossed.size();
      e.n_class = static_cast<int32_t>(ncls);
      e.class_vars = block.data();
      e.place = block.data() + ncls;
      e.n_combos = ncls == 0 ? 1 : 0;
      effect_store_.push_back(e);
    }
    model_.n_effects = static_cast<int32_t>(effect_store_.size());
    model_.effects = effect_store_.data();
    current_store_.assign(effect_store_.size(), LevCurrent{});
    model_.current = current_store_.data();
    if (no_int) model_.flags |= kLevNoInt;
    if (full_rank) model_.flags |= kLevFullRank;
  }

  LevModel model_{};
  std::vector<int16_t> cont_numbers_, class_numbers_;
  std::vector<LevVar> cont_store_, class_store_;
  std::vector<LevEffect> effect_store_;
  std::vector<LevCurrent> current_store_;
  std::deque<std::vector<int32_t>> index_store_;
  std::deque<std::string> name_store_;
};

// The fixture rows in data order (tests/reference/classlib.R).
inline const std::vector<std::string> kA = {"a2", "a2", "a2", "a2", "a2", "a3", "a3", "a3", "a3", "a1", "a1", "a1", "a1", "a1"};
inline const std::vector<double> kB = {1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2};
inline const std::vector<double> kC = {1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2, 1};
inline const std::vector<double> kX = {0.5, 1, 2, 3.5, 4, 1, 2, 3, 0.5, 1, 2, 1.5, 3, 2.5};
inline const std::vector<double> kY = {4, 4.6, 6.1, 8.3, 6.6, 3.2, 3.9, 5.5, 2.8, 5.1, 6.3, 7.2, 8, 7.7};

// A registry over one data set with the default data callbacks, and the
// design fixture of tests/reference/classlib.R.
class RegistryTest : public LevTest {
 protected:
  void SetUp() override {
    LevTest::SetUp();
    pool_ = xmpoolc(0, 1024, 0);
  }
  void TearDown() override {
    xmpoold(pool_);
    LevTest::TearDown();
  }

  // Builds the model over data set `name` (its first BY group) and binds a
  // registry with response variable `y` (0: none).
  void Bind(const std::string& name, const std::vector<EffSpec>& effects, int y, uint8_t flags = 0,
            bool no_int = false) {
    ds_ = open_in(name);
    ASSERT_GT(xbynext(ds_), 0);
    BuildModel(ds_, effects, no_int, (flags & kLevFullRank) != 0);
    model_.flags |= flags;
    source_.ds = ds_;
    source_.pool = pool_;
    reg_.source = &source_;
    reg_.model = &model_;
    if (y > 0) {
      void* desc = nullptr;
      xvname(ds_, y, &desc);
      resp_.desc = static_cast<HostVarDescriptor*>(desc);
      reg_.n_resp = 1;
      reg_.resp = &resp_;
    }
  }
  // Design rows of the usable observations, in data order.
  // A fresh model and registry over the current BY group of ds.
  void BindGroup(void* ds, const std::vector<EffSpec>& effects) {
    BuildModel(ds, effects, false, false);
    source_ = LevDataSource{};
    source_.ds = ds;
    source_.pool = pool_;
    reg_ = LevRegistry{};
    reg_.source = &source_;
    reg_.model = &model_;
  }
  std::vector<std::vector<double>> Rows() {
    std::vector<std::vector<double>> rows;
    double y = 0, w = 0, f = 0;
    reg_.get_init(&reg_);
    while (reg_.get_next(&reg_) != 0) {
      if (zlevrgd(&reg_, &y, &w, &f) != 0) continue;
      std::vector<double> row(model_.n_columns);
      zlevrgx(&reg_, nullptr, nullptr, row.data());
      rows.push_back(row);
    }
    return rows;
  }
  void ExpectRows(const double* expected, size_t n) {
    const auto rows = Rows();
    ASSERT_EQ(rows.size() * model_.n_columns, n);
    for (size_t i = 0; i < rows.size(); ++i)
      for (int j = 0; j < model_.n_columns; ++j)
        EXPECT_NEAR(rows[i][j], expected[i * model_.n_columns + j], 1e-12) << "row " << i << " column " << j;
  }
  // The levels of the model of the one effect `name` of the first CLASS
  // variable over data set `data` (response y) in the order asked for.
  std::vector<std::string> LevelsInOrder(const std::string& data, const std::string& name, int y, char order,
                                         int descending) {
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind(data, {Effect({}, {0}, {}, name)}, y);
    model_.class_vars[0].order = order;
    model_.class_vars[0].descending = descending;
    EXPECT_EQ(zlevrgi(&reg_), 0);
    return Levels(0);
  }
  std::vector<std::string> Levels(int k) const {
    std::vector<std::string> out;
    const LevVar& v = model_.class_vars[k];
    for (int i = 0; i < v.n_levels; ++i) out.emplace_back(v.levels + 16 * i, wzstrip(v.levels + 16 * i, 16));
    return out;
  }

  void CommitFixture() {
    commit("F", {C("A", kA, 2), N("B", kB), N("C", kC), N("X", kX), N("y", kY)});
    Procedure({4}, {1, 2, 3});
  }
  static std::vector<EffSpec> TwoWay() {
    return {Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "B"), Effect({}, {0, 1}, {}, "A*B")};
  }

  HostMemHandler* pool_ = nullptr;
  HostDataSet* ds_ = nullptr;
  LevDataSource source_{};
  LevRegistry reg_{};
  LevVar resp_{};
};

}  // namespace qor::test
