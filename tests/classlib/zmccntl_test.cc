// The control mean named by CONTROL= values: left-justified, blank-padded
// values matched against the formatted levels of an effect's combinations.
#include <cstdio>
#include <string>
#include <vector>

#include "classlib/zlevmod.h"
#include "classlib/zmcint.h"
#include "classlib/zmclsm.h"
#include "host/log.h"
#include "tests/lib/test_host.h"

namespace {

// Two CLASS variables A (levels "1", "2") and B (levels "lo", "hi") and the
// effect A*B with the combinations (1,lo), (1,hi), (2,lo), (2,hi).
class McControl : public qor::test::HostTest {
 protected:
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    qor::host::take_unattached_log();
  }
  std::vector<int> Messages() {
    std::vector<int> out;
    for (const auto& e : qor::host::take_unattached_log())
      if (e.set == kMcMessages) out.push_back(e.number);
    return out;
  }
  McControl() {
    auto field = [](const char* s) {
      std::string f(s);
      f.resize(16, ' ');
      return f;
    };
    levels_a_ = field("1") + field("2");
    levels_b_ = field("lo") + field("hi");
    vars_[0].levels = levels_a_.data();
    vars_[0].n_levels = 2;
    vars_[1].levels = levels_b_.data();
    vars_[1].n_levels = 2;
    model_.n_class = 2;
    model_.class_vars = vars_;
    effect_.name = name_;
    effect_.n_class = 2;
    effect_.class_vars = index_;
    effect_.n_combos = 4;
    effect_.combos = combos_;
  }
  // CONTROL= values in 17-byte slots.
  std::vector<char> Slots(std::vector<const char*> values) {
    std::vector<char> slots(17 * values.size(), 'x');
    for (size_t i = 0; i < values.size(); ++i) std::snprintf(&slots[17 * i], 17, "%s", values[i]);
    return slots;
  }
  std::string levels_a_, levels_b_;
  LevVar vars_[2] = {};
  int32_t index_[2] = {0, 1};
  int32_t combos_[8] = {0, 0, 0, 1, 1, 0, 1, 1};
  char name_[4] = "A*B";
  LevModel model_{};
  LevEffect effect_{};
};

TEST_F(McControl, FindsTheLevelCombination) {
  struct Case {
    const char* what;
    std::vector<const char*> values;
    int expected;
    std::vector<int> messages;
  };
  const std::vector<Case> cases = {
      {"no values", {}, 0, {}},
      {"first combination", {"1", "lo"}, 0, {}},
      {"leading blanks are ignored", {"  2", " hi"}, 3, {}},
      {"too few values", {"2"}, -1, {176}},
      {"extra values are ignored", {"2", "lo", "zz"}, 2, {177}},
      {"no such combination", {"3", "lo"}, -1, {178}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> slots = Slots(c.values);
    EXPECT_EQ(zmccntl(static_cast<int>(c.values.size()), slots.data(), &model_, &effect_),
              c.expected);
    EXPECT_EQ(Messages(), c.messages);
  }
  // One variable: a value that names no level is reported with the value.
  effect_.n_class = 1;
  effect_.n_combos = 2;
  int32_t single[2] = {0, 1};
  effect_.combos = single;
  std::vector<char> slots = Slots({" 2"});
  EXPECT_EQ(zmccntl(1, slots.data(), &model_, &effect_), 1);
  EXPECT_EQ(std::string(slots.data(), 16), "2               ");
  slots = Slots({"9"});
  EXPECT_EQ(zmccntl(1, slots.data(), &model_, &effect_), -1);
  EXPECT_EQ(Messages(), std::vector<int>{100});
}

}  // namespace
