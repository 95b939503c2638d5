// Level registries over a data set read through the default data callbacks:
// design rows of every coding and level order against rows built in R from
// model.matrix and R's contrast functions (tests/reference/classlib.R), level
// counting, observation status and the edge cases of the level pass.
#include "classlib/zlevrgi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcnt.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "tests/classlib/levfixture.h"

namespace {

#include "tests/classlib/data/classlib_ref.inc"

class Zlevrgi : public qor::test::RegistryTest {};

TEST_F(Zlevrgi, NonFullRankDesignMatchesModelMatrix) {
  CommitFixture();
  auto effects = TwoWay();
  effects.push_back(Effect({}, {2}, {0}, "C(A)"));
  effects.push_back(Effect({0}, {0}, {}, "X*A"));
  for (int raw = 1; raw >= 0; --raw) {
    SCOPED_TRACE(raw ? "raw X" : "centred and scaled X");
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("f", effects, 5, raw ? kLevRaw : 0);
    ASSERT_EQ(zlevrgi(&reg_), 0);
    // Intercept 1, A 3, B 2, A*B 5 (the cell a3, B=2 is empty), C(A) 6, X*A 3.
    const int first[] = {0, 1, 4, 6, 11, 17};
    for (int e = 0; e < 6; ++e) EXPECT_EQ(model_.effects[e].first_column, first[e]) << e;
    ASSERT_EQ(model_.n_columns, 20);
    EXPECT_EQ(model_.cont_vars[0].centre, 2.25);
    EXPECT_EQ(model_.cont_vars[0].half_range, 1.75);
    if (raw)
      ExpectRows(kDesignRaw, std::size(kDesignRaw));
    else
      ExpectRows(kDesignScaled, std::size(kDesignScaled));
  }
}

TEST_F(Zlevrgi, FullRankDesignOfEveryCodingMatchesContrasts) {
  CommitFixture();
  const struct {
    int coding;
    const double* expected;
    size_t n;
  } cases[] = {{0, kFullRank0, std::size(kFullRank0)}, {1, kFullRank1, std::size(kFullRank1)},
               {2, kFullRank2, std::size(kFullRank2)}, {3, kFullRank3, std::size(kFullRank3)},
               {4, kFullRank4, std::size(kFullRank4)}, {5, kFullRank5, std::size(kFullRank5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("f", TwoWay(), 5, kLevFullRank);
    for (int k = 0; k < model_.n_class; ++k) model_.class_vars[k].coding = c.coding;
    ASSERT_EQ(zlevrgi(&reg_), 0);
    ASSERT_EQ(model_.n_columns, 6);
    ExpectRows(c.expected, c.n);
  }
}

TEST_F(Zlevrgi, ReferenceLevelsAndTheirRange) {
  CommitFixture();
  const struct {
    int given, expected;
  } cases[] = {{-1, 0}, {-2, 2}, {1, 1}, {5, 2}, {-7, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("f", {Effect({}, {0}, {}, "A")}, 0, kLevFullRank);
    model_.class_vars[0].coding = kLevReference;
    model_.class_vars[0].ref_level = c.given;
    ASSERT_EQ(zlevrgi(&reg_), 0);
    EXPECT_EQ(model_.class_vars[0].ref_level, c.expected);
    if (c.given != -1) continue;
    // The A columns against contr.treatment(3, base = 1) (kRefFirst).
    const auto rows = Rows();
    ASSERT_EQ(rows.size() * 2, std::size(kRefFirst));
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][1], kRefFirst[2 * i]) << i;
      EXPECT_EQ(rows[i][2], kRefFirst[2 * i + 1]) << i;
    }
  }
}

TEST_F(Zlevrgi, LevelOrders) {
  CommitFixture();
  // tests/reference/classlib.R: the level orders of A.
  const struct {
    char order;
    int descending;
    std::vector<std::string> levels;
  } cases[] = {{'M', 0, {"a1", "a2", "a3"}}, {'D', 0, {"a2", "a3", "a1"}}, {'F', 0, {"a1", "a2", "a3"}},
               {'M', 1, {"a3", "a2", "a1"}}, {'D', 1, {"a1", "a3", "a2"}}, {'F', 1, {"a3", "a1", "a2"}},
               {'I', 0, {"a1", "a2", "a3"}}, {'U', 0, {"a1", "a2", "a3"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.order) + (c.descending ? " descending" : ""));
    EXPECT_EQ(LevelsInOrder("f", "A", 5, c.order, c.descending), c.levels);
    // The design follows the level order: column k is level k.
    const auto rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
      const int k = static_cast<int>(std::find(c.levels.begin(), c.levels.end(), qor::test::kA[i]) - c.levels.begin());
      EXPECT_EQ(rows[i][1 + k], 1.0) << i;
    }
  }
}

// Levels of equal frequency keep the order the shell sort by halving gaps
// leaves them in, from ascending formatted order: with frequencies 1, 1, 1
// and 2 of the levels 1, 2, 3 and 4, the pass of gap 2 swaps 2 and 4, the
// pass of gap 1 moves 4 to the front: 4 1 3 2 (a stable sort gives 4 1 2 3).
// Distinct values sort alike by any method, in either direction.
TEST_F(Zlevrgi, EqualFrequenciesKeepTheShellSortOrder) {
  commit("T", {N("v", {1, 2, 3, 4, 4}), N("y", {1, 2, 3, 4, 5})});
  Procedure({}, {1});
  const struct {
    char order;
    int descending;
    std::vector<std::string> levels;
  } cases[] = {{'F', 0, {"4", "1", "3", "2"}}, {'I', 0, {"1", "2", "3", "4"}}, {'I', 1, {"4", "3", "2", "1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.order) + (c.descending ? " descending" : ""));
    EXPECT_EQ(LevelsInOrder("t", "v", 2, c.order, c.descending), c.levels);
  }
}

TEST_F(Zlevrgi, UnformattedNumericLevelsInInternalOrderWithNote) {
  commit("N", {N("G", {10, 9, -1, 9}), N("y", {1, 2, 3, 4})});
  Procedure({}, {1});
  Bind("n", {Effect({}, {0}, {}, "G")}, 2);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  EXPECT_EQ(Levels(0), (std::vector<std::string>{"-1", "9", "10"}));
  EXPECT_EQ(logged(172), (std::vector<int>{299}));
  EXPECT_EQ(model_.class_vars[0].order_noted, 1);
}

TEST_F(Zlevrgi, ObservationStatusAndLeftOutObservations) {
  const double dot = qor_missing_value('.');
  // Observation 3 has a blank CLASS value, 4 a missing regressor, 5 a
  // missing response, 6 weight 0, 7 a negative weight.
  commit("S", {C("A", {"u", "v", " ", "u", "v", "u", "v"}, 1), N("X", {1, 2, 3, dot, 5, 6, 7}),
               N("y", {1, 2, 3, 4, dot, 6, 7}), N("w", {1, 1, 1, 1, 1, 0, -2})});
  Procedure({2}, {1});
  Bind("s", {Effect({}, {0}, {}, "A"), Effect({0}, {}, {}, "X")}, 3);
  void* wdesc = nullptr;
  xvname(ds_, 4, &wdesc);
  LevVar weight{};
  weight.desc = static_cast<HostVarDescriptor*>(wdesc);
  reg_.weight = &weight;
  ASSERT_EQ(zlevrgi(&reg_), 0);
  EXPECT_EQ(model_.class_vars[0].n_levels, 2);
  std::vector<int> status;
  double y, w, f;
  reg_.get_init(&reg_);
  while (reg_.get_next(&reg_) != 0) status.push_back(zlevrgd(&reg_, &y, &w, &f));
  EXPECT_EQ(status, (std::vector<int>{0, 0, kLevObsLevel, kLevObsLevel, kLevObsResponse, kLevObsWeight, kLevObsWeight}));
}

TEST_F(Zlevrgi, ConstantRegressorScalesToZero) {
  commit("K", {N("X", {3, 3, 3}), N("y", {1, 2, 3})});
  Procedure({1}, {});
  Bind("k", {Effect({0}, {}, {}, "X")}, 2);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  EXPECT_EQ(model_.cont_vars[0].n_levels, 1);
  EXPECT_EQ(Rows(), (std::vector<std::vector<double>>(3, {1.0, 0.0})));
}

TEST_F(Zlevrgi, FrequencyZeroStillMakesALevelAndStatusOne) {
  commit("Q", {C("A", {"p", "q", "r"}, 1), N("y", {1, 2, 3}), N("f", {2, 0, 1})});
  Procedure({}, {1});
  Bind("q", {Effect({}, {0}, {}, "A")}, 2, kLevLevelsOnly);
  void* fdesc = nullptr;
  xvname(ds_, 3, &fdesc);
  LevVar freq{};
  freq.desc = static_cast<HostVarDescriptor*>(fdesc);
  reg_.freq = &freq;
  ASSERT_EQ(zlevrgi(&reg_), 0);
  EXPECT_EQ(Levels(0), (std::vector<std::string>{"p", "q", "r"}));
  // With flag 0x08 the combination pass ignores the frequency: q keeps its column.
  EXPECT_EQ(model_.effects[1].n_columns, 3);
  std::vector<int> status;
  double y, w, f;
  reg_.get_init(&reg_);
  while (reg_.get_next(&reg_) != 0) status.push_back(zlevrgd(&reg_, &y, &w, &f));
  EXPECT_EQ(status, (std::vector<int>{0, kLevObsWeight, 0}));
}

TEST_F(Zlevrgi, NoLevelsGivesOne) {
  commit("E", {C("A", {" ", " "}, 1), N("y", {1, 2})});
  Procedure({}, {1});
  Bind("e", {Effect({}, {0}, {}, "A")}, 2);
  EXPECT_EQ(zlevrgi(&reg_), 1);
}

}  // namespace

namespace {

class ZlevrgiMore : public qor::test::RegistryTest {};

TEST_F(ZlevrgiMore, ValuesFormattingAlikeFormOneLevelWithTheLowerValue) {
  commit("G", {N("G", {1.4, 1.2, 2.0, 1.3}, "3."), N("y", {1, 2, 3, 4})});
  Procedure({}, {1});
  Bind("g", {Effect({}, {0}, {}, "G")}, 2);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  EXPECT_EQ(Levels(0), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(static_cast<double*>(model_.class_vars[0].internal)[0], 1.2);
  EXPECT_TRUE(logged(172).empty());  // formatted, so no note on the order
}

// Every read gives a value the level of its formatted value, also a value
// read before, and follows a level table that was replaced since.
TEST_F(ZlevrgiMore, RepeatedValuesKeepTheLevelOfTheirFormattedValue) {
  commit("G", {N("G", {1.4, 1.2, 2.0, 1.3, 1.4, 2.0, 9.0, 1.2}, "3."), N("y", {1, 2, 3, 4, 5, 6, 7, 8})});
  Procedure({}, {1});
  Bind("g", {Effect({}, {0}, {}, "G")}, 2);
  ASSERT_EQ(zlevrgi(&reg_), 0);
  ASSERT_EQ(Levels(0), (std::vector<std::string>{"1", "2", "9"}));
  auto read = [&] {
    std::vector<std::pair<int, std::string>> out;
    reg_.get_init(&reg_);
    while (reg_.get_next(&reg_) != 0) {
      const int status = zlevrgd(&reg_, nullptr, nullptr, nullptr);
      out.emplace_back(status == 0 ? reg_.cur_level[0] : -1, std::string(zlevrgf(&reg_, 0), 16));
    }
    return out;
  };
  const std::string one = "1               ", two = "2               ", nine = "9               ";
  const std::vector<std::pair<int, std::string>> first = {{0, one}, {0, one}, {1, two}, {0, one},
                                                          {0, one}, {1, two}, {2, nine}, {0, one}};
  EXPECT_EQ(read(), first);
  EXPECT_EQ(read(), first);
  // A new table of levels "2" and "1" (9 no longer a level): the levels follow it.
  LevVar& v = model_.class_vars[0];
  std::vector<char> table(32);
  std::memcpy(table.data(), two.data(), 16);
  std::memcpy(table.data() + 16, one.data(), 16);
  v.levels = table.data();
  v.n_levels = 2;
  const auto second = read();
  EXPECT_EQ(second[0], std::make_pair(1, one));
  EXPECT_EQ(second[2], std::make_pair(0, two));
  EXPECT_EQ(second[6], std::make_pair(-1, nine));
}

TEST_F(ZlevrgiMore, CounterAloneReadsThroughItsDefaultCallbacks) {
  CommitFixture();
  Bind("f", TwoWay(), 5);
  model_.freq = nullptr;
  LevCounter* c = zlevini(ds_, &model_);
  zlevadd(ds_, c, &model_);
  char* table = nullptr;
  EXPECT_EQ(zlevlls(pool_, c, &model_, 0, &table), 3);
  EXPECT_EQ(std::string(table, 16), "a1              ");
  double centre[2];
  EXPECT_EQ(zlevllm(pool_, c, &model_, 0, centre), 2);
  EXPECT_EQ(centre[0], 2.25);
  xmpoold(c->pool);
}

TEST_F(ZlevrgiMore, CrossProductsOfDesignRowsInEitherCoding) {
  CommitFixture();
  for (uint8_t flags : {uint8_t{0}, uint8_t{kLevFullRank}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("f", TwoWay(), 5, flags);
    ASSERT_EQ(zlevrgi(&reg_), 0);
    const int p = model_.n_columns;
    std::vector<double> sscp((p + 1) * (p + 2) / 2, 0.0), expect(sscp.size(), 0.0), row(p + 1);
    double y, w, f;
    reg_.get_init(&reg_);
    while (reg_.get_next(&reg_) != 0) {
      if (zlevrgd(&reg_, &y, &w, &f) != 0) continue;
      zlevscp(&reg_, sscp.data(), 2.0, 1, &y);
      zlevrgx(&reg_, nullptr, nullptr, row.data());
      row[p] = y;
      for (int i = 0; i <= p; ++i)
        for (int j = 0; j <= i; ++j) expect[i * (i + 1) / 2 + j] += 2.0 * row[i] * row[j];
    }
    for (size_t k = 0; k < sscp.size(); ++k) EXPECT_NEAR(sscp[k], expect[k], 1e-12) << k;
  }
}

TEST_F(ZlevrgiMore, EachByGroupHasItsOwnLevels) {
  commit("BY", {N("g", {1, 1, 2, 2, 2}), C("A", {"x", "y", "y", "z", "z"}, 1), N("y", {1, 2, 3, 4, 5})});
  Procedure({}, {2});
  HostDataSet* ds = open_in("by");
  std::string error;
  ASSERT_TRUE(qor::host::set_by_variables(ds, {{"g", false}}, false, &error)) << error;
  std::vector<std::vector<std::string>> seen;
  while (xbynext(ds) > 0) {
    BindGroup(ds, {Effect({}, {0}, {}, "A")});
    ASSERT_EQ(zlevrgi(&reg_), 0);
    seen.push_back(Levels(0));
    EXPECT_EQ(Rows().size(), seen.size() == 1 ? 2u : 3u);  // the group's observations only
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"x", "y"}, {"y", "z"}}));
}

// The registry reads a group of numeric variables from its columns, and
// its own passes (levels, combinations) run over them without the host's
// reads one by one. What it finds, and where it leaves the host's cursor
// and count of observations read, must be what the reads one by one give
// (in the registry's passes and in a caller's pass, zlevrgb and zlevrgp,
// also with its read resolved once by zlevrgs):
// a registry whose callbacks read one by one (the default's code, not the
// default) is the reference. The second group's values format alike (3.)
// and are first met after its first observation, so their formatted text
// is fetched from the observation the pass stands at. A pass's reads are
// compiled for models of a few CLASS and continuous variables, responses
// and effects of a few shapes: the cases cover each kind.
TEST_F(ZlevrgiMore, GroupColumnsGiveWhatReadsOneByOneGive) {
  const double dot = qor_missing_value('.');
  commit("CB", {N("g", {1, 1, 1, 2, 2, 2, 2, 2}), N("G", {3, 5, 3, 7.6, 1.4, 1.2, 2.0, 1.3}, "3."),
                N("X", {1, 2, 4, 0.5, dot, 3, 2, 8}), N("y", {1, 2, 3, 4, 5, dot, 7, 8}),
                N("w", {1, 2, 1, 1, 1, 1, 0, 3}), N("H", {2, 1, 2, 1, 1, dot, 2, 1}),
                N("Z", {0.5, dot, 1, 2, 3, 4, 5, 6}), N("f", {1, 2, 1, 0, 1, dot, 1, 2}),
                N("K", {-0.0, 0.0, -0.0, 0.0, 2.5, 1048577, 3, dot}), N("V1", {1, 2, 3, 4, 5, 6, 7, 8}),
                N("V2", {8, 1, dot, 3, 2, 9, 4, 4}), N("V3", {-1, -2, -3, 0.25, 7, 7, 7, 1}),
                N("V4", {5, 5, 5, 5, 5, 5, 5, 5}), N("V5", {0.5, 9, 2, 6, dot, 1, 3, -4}),
                N("V6", {3, 1, 4, 1, 5, 9, 2, 6}), N("V7", {1, 3, 5, 7, 9, 11, 13, 15})});
  struct Case {
    std::vector<int16_t> cont, cls;
    std::vector<qor::test::EffSpec> effects;  // after the intercept
    bool weight, freq;
    int n_resp;
  };
  const Case cases[] = {
      // 1 CLASS, 1 continuous variable, effects of any shape.
      {{3}, {2}, {Effect({}, {0}, {}, "G"), Effect({0}, {}, {}, "X"), Effect({0}, {0}, {}, "X*G")}, true, false, 1},
      // A value, or a CLASS variable's levels, after the intercept.
      {{3}, {2}, {Effect({0}, {}, {}, "X")}, false, true, 1},
      {{}, {2}, {Effect({}, {0}, {}, "G")}, true, false, 0},
      // 2 CLASS and 2 continuous variables.
      {{3, 7}, {2, 6}, {Effect({}, {1}, {}, "H")}, true, true, 0},
      {{3, 7}, {2, 6}, {Effect({}, {0, 1}, {}, "G*H")}, false, false, 1},
      {{7, 3}, {6, 2}, {Effect({0, 1}, {}, {}, "Z*X")}, false, true, 1},
      // Values kept by number and not (-0.0 beside 0, a large whole number);
      // a CLASS effect of one column in the first group.
      {{3}, {2, 9}, {Effect({0}, {}, {}, "X"), Effect({}, {1}, {}, "K")}, false, false, 1},
      // Many continuous variables, some missing, their ranges counted in runs
      // (the CLASS variable's one value known after the first observation).
      {{3, 7, 10, 11, 12, 14, 15, 16, 9}, {13}, {Effect({3}, {}, {}, "V2"), Effect({6, 8}, {}, {}, "V6*K")}, true, false, 1},
      // Read in bulk: without weight and frequency, a value after the
      // intercept (rows; the CLASS variables only looked up, one of them
      // missing once and of values kept by number and not; the value
      // missing where both CLASS values are known), or a CLASS variable's
      // levels (combinations).
      {{3}, {2, 9}, {Effect({0}, {}, {}, "X, CLASS G K")}, false, false, 1},
      {{11}, {2, 9}, {Effect({0}, {}, {}, "V2, CLASS G K")}, false, false, 1},
      {{11}, {2}, {Effect({}, {0}, {}, "G alone"), Effect({0}, {}, {}, "V2")}, false, false, 1},
      {{}, {9}, {Effect({}, {0}, {}, "K alone")}, false, false, 0},
  };
  int bulk_applied[2] = {0, 0};  // groups read by zlevrgk, effects by zlevrgl
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effects.back().name);
    Procedure(c.cont, c.cls);
    struct Run {
      std::vector<std::vector<std::string>> levels;
      std::vector<double> lowest;
      std::vector<int> status;
      std::vector<uint64_t>
          values;             // bits of the design row, y, w, the status and X of each observation (missing values too)
      std::vector<int> host;  // per group: obs_count after zlevrgi, a pass and a caller's pass, obs_present
      std::vector<bool> bulk_kinds;  // per group whether zlevrgk, then zlevrgl of each effect, applied
      std::vector<uint64_t> read, passed,
          resolved;  // bits of the design row, y, w and the status read one by one, in a caller's pass and in one
                     // whose read is resolved once
    };
    auto bits_of = [](std::vector<uint64_t>& out, const std::vector<double>& row) {
      for (double v : row) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        out.push_back(bits);
      }
    };
    // Every effect's level combination of the observation is in its table
  // (else it has no design row).
  auto in_tables = [&] {
    for (int e = 0; e < model_.n_effects; ++e)
      if (model_.effects[e].n_combos > 0 && model_.current[e].combo >= model_.effects[e].n_combos) return false;
    return true;
  };
  auto run = [&](bool one_by_one) {
      Run r;
      HostDataSet* ds = open_in("cb");
      std::string error;
      EXPECT_TRUE(qor::host::set_by_variables(ds, {{"g", false}}, false, &error)) << error;
      void* wdesc = nullptr;
      xvname(ds, 5, &wdesc);
      LevVar weight{};
      weight.desc = static_cast<HostVarDescriptor*>(wdesc);
      void* fdesc = nullptr;
      xvname(ds, 8, &fdesc);
      LevVar freq{};
      freq.desc = static_cast<HostVarDescriptor*>(fdesc);
      while (xbynext(ds) > 0) {
        BindGroup(ds, c.effects);
        void* ydesc = nullptr;
        xvname(ds, 4, &ydesc);
        resp_ = LevVar{};
        resp_.desc = static_cast<HostVarDescriptor*>(ydesc);
        reg_.n_resp = c.n_resp;
        reg_.resp = c.n_resp > 0 ? &resp_ : nullptr;
        reg_.weight = c.weight ? &weight : nullptr;
        reg_.freq = c.freq ? &freq : nullptr;
        if (one_by_one) {
          reg_.get_init = [](LevRegistry* g) { return xbyrwnd(g->source->ds, 'B'); };
          reg_.get_next = [](LevRegistry* g) {
            DataSetRequest* rq = &g->source->request;
            *rq = DataSetRequest{};
            rq->handle = static_cast<HostDataSet*>(g->source->ds);
            rq->flags = 0x40;
            rq->code = kDsNext;
            xybyget(rq);
            return rq->present;
          };
        }
        const int32_t before = ds->obs_count;
        EXPECT_EQ(zlevrgi(&reg_), 0);
        r.host.push_back(ds->obs_count - before);
        r.host.push_back(ds->obs_present);
        r.levels.push_back(Levels(0));
        for (int i = 0; i < model_.class_vars[0].n_levels; ++i)
          r.lowest.push_back(static_cast<double*>(model_.class_vars[0].internal)[i]);
        double y = 0, w = 0, f = 0;
        reg_.get_init(&reg_);
        while (reg_.get_next(&reg_) != 0) {
          const int status = zlevrgd(&reg_, &y, &w, &f);
          r.status.push_back(status);
          std::vector<double> row(model_.n_columns);
          if (in_tables()) zlevrgx(&reg_, nullptr, nullptr, row.data());
          double x = 0;
          EXPECT_EQ(xvget1f(ds, 3, &x), 0) << "the host's current observation is the registry's";
          row.push_back(y);
          row.push_back(w);
          row.push_back(f);
          row.push_back(status);
          bits_of(r.read, row);
          row.push_back(x);
          bits_of(r.values, row);
        }
        r.host.push_back(ds->obs_count - before);
        r.host.push_back(ds->obs_present);
        // A caller's pass (over the columns with the default callbacks):
        // next() moves to the next row, read() reads it; its rows go to
        // *into, then the host's counts to r.host.
        auto pass = [&](auto next, auto read, auto* into) {
          while (next() != 0) {
            const int status = read();
            std::vector<double> row(model_.n_columns);
            if (in_tables()) zlevrgx(&reg_, nullptr, nullptr, row.data());
            row.push_back(y);
            row.push_back(w);
            row.push_back(f);
            row.push_back(status);
            bits_of(*into, row);
          }
          r.host.push_back(ds->obs_count - before);
          r.host.push_back(ds->obs_present);
        };
        zlevrgb(&reg_);
        pass([&] { return zlevrgp(&reg_); }, [&] { return zlevrgd(&reg_, &y, &w, &f); }, &r.passed);
        // The same pass with its read resolved once before the loop (the
        // reads one by one have no plan: the overloads fall back).
        zlevrgb(&reg_);
        const LevPassRead once = zlevrgs(&reg_);
        EXPECT_EQ(once.plan != nullptr, !one_by_one);
        // Per observation its status, y and, where usable, its design row,
        // and per effect its combination or -1 (kLevObsLevel): what the bulk
        // reads give.
        std::vector<uint64_t> compact;
        std::vector<std::vector<int32_t>> combos(static_cast<size_t>(model_.n_effects));
        pass([&] { return zlevrgp(&reg_, once); },
             [&] {
               const int status = zlevrgd(&reg_, once, &y, &w, &f);
               std::vector<double> row{static_cast<double>(status), c.n_resp > 0 ? y : 0.0};
               if (status == 0) {
                 row.resize(2 + static_cast<size_t>(model_.n_columns));
                 zlevrgx(&reg_, nullptr, nullptr, row.data() + 2);
               }
               bits_of(compact, row);
               for (int e = 0; e < model_.n_effects; ++e)
                 combos[static_cast<size_t>(e)].push_back(status & kLevObsLevel ? -1 : model_.current[e].combo);
               return status;
             },
             &r.resolved);
        // The same pass in blocks of 3 by zlevrgk, where the model's read
        // allows; it ends the pass as the loop does.
        const size_t ncol = static_cast<size_t>(model_.n_columns), nresp = std::max(1, c.n_resp);
        std::vector<int32_t> bs(3);
        std::vector<double> by(3 * nresp), brows(3 * ncol);
        std::vector<uint64_t> bulk;
        zlevrgb(&reg_);
        const LevPassRead blocks = zlevrgs(&reg_);
        int got = zlevrgk(&reg_, blocks, 3, 1 << 30, bs.data(), by.data(), brows.data());
        r.bulk_kinds.push_back(got >= 0);
        if (got >= 0) {
          for (; got > 0; got = got < 3 ? 0 : zlevrgk(&reg_, blocks, 3, 1 << 30, bs.data(), by.data(), brows.data()))
            for (int i = 0; i < got; ++i) {
              std::vector<double> row{static_cast<double>(bs[i]), c.n_resp > 0 ? by[i * nresp] : 0.0};
              if (bs[i] == 0) row.insert(row.end(), brows.begin() + i * ncol, brows.begin() + (i + 1) * ncol);
              bits_of(bulk, row);
            }
          EXPECT_EQ(bulk, compact);
        } else {
          while (zlevrgp(&reg_, blocks) != 0) zlevrgd(&reg_, blocks, &y, &w, &f);
        }
        // Either way the host's counts stand as after the pass one by one.
        r.host.push_back(ds->obs_count - before);
        r.host.push_back(ds->obs_present);
        // Each effect's combinations by zlevrgl, where the model's read allows.
        for (int e = 0; e < model_.n_effects; ++e) {
          std::vector<int32_t> out(combos[0].size() + 1, -7);
          std::vector<uint8_t> flags(out.size(), 0x10);
          zlevrgb(&reg_);
          const LevPassRead levels = zlevrgs(&reg_);
          const int read = zlevrgl(&reg_, levels, e, out.data(), flags.data(), 1, 1 << 30);
          r.bulk_kinds.push_back(read >= 0);
          r.host.push_back(ds->obs_count - before);
          if (read < 0) {
            while (zlevrgp(&reg_, levels) != 0) zlevrgd(&reg_, levels, nullptr, nullptr, nullptr);
            r.host.back() = ds->obs_count - before;
            continue;
          }
          EXPECT_EQ(static_cast<size_t>(read), combos[0].size());
          out.pop_back();
          flags.pop_back();
          EXPECT_EQ(out, combos[static_cast<size_t>(e)]) << "effect " << e;
          for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], out[i] < 0 ? 0x11 : 0x10);
        }
      }
      return r;
    };
    const Run ours = run(false), reference = run(true);
    if (&c == &cases[0]) {
      EXPECT_EQ(ours.levels, (std::vector<std::vector<std::string>>{{"3", "5"}, {"1", "2", "8"}}));
      EXPECT_EQ(ours.lowest, (std::vector<double>{3, 5, 1.2, 2.0, 7.6}));
    }
    EXPECT_EQ(ours.levels, reference.levels);
    EXPECT_EQ(ours.lowest, reference.lowest);
    EXPECT_EQ(ours.status, reference.status);
    EXPECT_EQ(ours.values, reference.values);
    EXPECT_EQ(ours.host, reference.host);
    EXPECT_EQ(ours.passed, ours.read);
    EXPECT_EQ(reference.passed, reference.read);
    EXPECT_EQ(ours.resolved, ours.read);
    EXPECT_EQ(reference.resolved, reference.read);
    // Reads one by one have no plan: no bulk read applies.
    EXPECT_EQ(reference.bulk_kinds, std::vector<bool>(reference.bulk_kinds.size(), false));
    for (size_t k = 0; k < ours.bulk_kinds.size(); ++k) bulk_applied[k % (1 + model_.n_effects) == 0 ? 0 : 1] += ours.bulk_kinds[k];
  }
  // Some cases read by each bulk read.
  EXPECT_GT(bulk_applied[0], 0);
  EXPECT_GT(bulk_applied[1], 0);
}

}  // namespace

namespace {

class ZlevrgiMissing : public qor::test::RegistryTest {};

TEST_F(ZlevrgiMissing, BlankValueFormsALevelWhenMissingValuesDo) {
  const double dot = qor_missing_value('.');
  commit("MB", {C("A", {"u", " ", "v", " "}, 1), N("G", {1, dot, 2, 1}), N("y", {1, 2, 3, 4})});
  Procedure({}, {1, 2});
  Bind("mb", {Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "G")}, 3);
  model_.class_vars[0].missing_level = 1;
  model_.class_vars[1].missing_level = 1;
  ASSERT_EQ(zlevrgi(&reg_), 0);
  EXPECT_EQ(Levels(0), (std::vector<std::string>{"", "u", "v"}));
  EXPECT_EQ(Levels(1), (std::vector<std::string>{".", "1", "2"}));  // missing sorts lowest
  EXPECT_EQ(Rows().size(), 4u);
}

}  // namespace

namespace {

// Several models counted in one pass (zlevrgc), and the level combinations
// an effect of one CLASS variable takes from its levels.
class ZlevrgiShared : public qor::test::RegistryTest {
 protected:
  // A second model of the same variables and effects as model_, with
  // records of its own.
  struct Copy {
    LevModel m{};
    std::vector<LevVar> cls, cont;
    std::vector<LevEffect> eff;
    std::vector<LevCurrent> cur;
  };
  static void CopyModel(const LevModel& from, Copy* to) {
    to->cls.assign(from.class_vars, from.class_vars + from.n_class);
    to->cont.assign(from.cont_vars, from.cont_vars + from.n_cont);
    to->eff.assign(from.effects, from.effects + from.n_effects);
    to->cur.assign(from.current, from.current + from.n_effects);
    to->m = from;
    to->m.class_vars = to->cls.data();
    to->m.cont_vars = to->cont.data();
    to->m.effects = to->eff.data();
    to->m.current = to->cur.data();
  }
  static std::vector<std::string> LevelsOf(const LevModel& m, int k) {
    std::vector<std::string> out;
    const LevVar& v = m.class_vars[k];
    for (int i = 0; i < v.n_levels; ++i) out.emplace_back(v.levels + 16 * i, wzstrip(v.levels + 16 * i, 16));
    return out;
  }
  static std::vector<int32_t> CombosOf(const LevEffect& e) {
    return std::vector<int32_t>(e.combos, e.combos + static_cast<size_t>(e.n_combos) * e.n_class);
  }
};

// Subject s3's only observation lacks the covariate and s2's second one
// does; s4's subject value is blank. A model where blank values form no
// level keeps observations 1, 2, 5, 7; one where they form a level also
// keeps 6. Each model, counted with the other in one pass, gets the levels,
// frequencies and ranges it gets counted alone.
TEST_F(ZlevrgiShared, ModelsKeepingDifferentObservationsCountedInOnePass) {
  const double dot = qor_missing_value('.');
  commit("M", {C("S", {"s1", "s2", "s3", "s2", "s1", " ", "s5"}, 2), N("X", {1, 2, dot, dot, 3, 9, 0.5}),
               N("y", {1, 2, 3, 4, 5, 6, 7})});
  Procedure({2}, {1});
  for (int order : {'M', 'F'}) {
    SCOPED_TRACE(static_cast<char>(order));
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("m", {Effect({}, {0}, {}, "S"), Effect({0}, {}, {}, "X")}, 3, kLevLevelsOnly);
    model_.class_vars[0].order = static_cast<char>(order);
    Copy blank, twin;
    CopyModel(model_, &blank);
    blank.cls[0].missing_level = 1;
    CopyModel(model_, &twin);
    LevModel* models[] = {&model_, &blank.m, &twin.m};
    ASSERT_EQ(zlevrgc(&reg_, models, 3), 3);
    // Counted: zlevrgi counts none of them again.
    for (LevModel* m : models) {
      reg_.model = m;
      ASSERT_EQ(zlevrgi(&reg_), 0);
    }
    reg_.model = &model_;
    // By frequency s1 (2) comes first; the others (1 each) keep their order.
    const std::vector<std::string> kept = {"s1", "s2", "s5"};
    EXPECT_EQ(LevelsOf(model_, 0), kept);
    EXPECT_EQ(LevelsOf(twin.m, 0), kept);
    EXPECT_EQ(LevelsOf(blank.m, 0), order == 'M' ? (std::vector<std::string>{"", "s1", "s2", "s5"})
                                                 : (std::vector<std::string>{"s1", "", "s2", "s5"}));
    EXPECT_EQ(model_.cont_vars[0].centre, 1.75);
    EXPECT_EQ(model_.cont_vars[0].half_range, 1.25);
    EXPECT_EQ(blank.m.cont_vars[0].centre, 4.75);
    EXPECT_EQ(blank.m.cont_vars[0].half_range, 4.25);
    // Every level is a combination of the one-variable effect S.
    EXPECT_EQ(CombosOf(model_.effects[1]), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(CombosOf(blank.m.effects[1]), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(model_.n_columns, 5);
    EXPECT_EQ(blank.m.n_columns, 6);
    // The same as each model counted alone.
    for (Copy* c : {&blank, &twin}) {
      Copy alone;
      CopyModel(c->m, &alone);
      alone.cls[0].n_levels = 0;
      reg_.model = &alone.m;
      ASSERT_EQ(zlevrgi(&reg_), 0);
      EXPECT_EQ(LevelsOf(alone.m, 0), LevelsOf(c->m, 0));
      EXPECT_EQ(alone.m.cont_vars[0].centre, c->m.cont_vars[0].centre);
      EXPECT_EQ(CombosOf(alone.m.effects[1]), CombosOf(c->m.effects[1]));
    }
    reg_.model = &model_;
  }
}

// Numeric CLASS values counted from the data set's columns, with a
// frequency: G's missing value (observation 4) forms a level only in the
// model where missing values do; observation 5 lacks X; observation 3 has
// an H value not seen before beside a G value seen before; frequencies 2.7,
// missing and 0.5 count 2, 0 and 0. Ordered by frequency (highest first),
// the levels show the counts: in the first model G 2 (8), 1 (4) and H 2
// (9), 1 (3); the second adds observation 4 (frequency 9): G . (9), 2 (8),
// 1 (4) and H 1 (12), 2 (9). The models counted in one pass and each alone
// get the same.
TEST_F(ZlevrgiShared, NumericLevelsFrequenciesAndRangesFromColumns) {
  const double dot = qor_missing_value('.');
  commit("P", {N("G", {2, 1, 2, dot, 3, 1, 2, 1, 2}), N("H", {1, 1, 2, 1, 2, 2, 1, 1, 2}),
               N("X", {1, 2, 3, 10, dot, 0.5, 6, 5, 7}), N("y", {1, 2, 3, 4, 5, 6, 7, 8, 9}),
               N("f", {1, 2, 3, 9, 5, 2.7, dot, 0.5, 4})});
  Procedure({3}, {1, 2});
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "one pass" : "alone");
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("p", {Effect({}, {0}, {}, "G"), Effect({}, {1}, {}, "H"), Effect({0}, {}, {}, "X")}, 4, kLevLevelsOnly);
    void* fdesc = nullptr;
    xvname(ds_, 5, &fdesc);
    LevVar freq{};
    freq.desc = static_cast<HostVarDescriptor*>(fdesc);
    reg_.freq = &freq;
    for (int k = 0; k < 2; ++k) model_.class_vars[k].order = 'F';
    Copy missing;
    CopyModel(model_, &missing);
    missing.cls[0].missing_level = 1;
    LevModel* models[] = {&model_, &missing.m};
    if (together) {
      ASSERT_EQ(zlevrgc(&reg_, models, 2), 2);
    }
    for (LevModel* m : models) {
      reg_.model = m;
      ASSERT_EQ(zlevrgi(&reg_), 0);
    }
    reg_.model = &model_;
    EXPECT_EQ(LevelsOf(model_, 0), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(LevelsOf(model_, 1), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(LevelsOf(missing.m, 0), (std::vector<std::string>{".", "2", "1"}));
    EXPECT_EQ(LevelsOf(missing.m, 1), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(model_.cont_vars[0].centre, 3.75);
    EXPECT_EQ(model_.cont_vars[0].half_range, 3.25);
    EXPECT_EQ(missing.m.cont_vars[0].centre, 5.25);
    EXPECT_EQ(missing.m.cont_vars[0].half_range, 4.75);
  }
}

// A model of other variables is left to count on its own.
TEST_F(ZlevrgiShared, ModelOfOtherVariablesIsNotCounted) {
  CommitFixture();
  Bind("f", TwoWay(), 5);
  Copy fewer;
  CopyModel(model_, &fewer);
  fewer.m.n_cont = 0;
  LevModel* models[] = {&model_, &fewer.m};
  EXPECT_EQ(zlevrgc(&reg_, models, 2), 1);
  EXPECT_EQ(fewer.m.class_vars[0].n_levels, 0);
  EXPECT_EQ(model_.class_vars[0].n_levels, 3);
}

// The combinations of a one-variable effect are its levels only where the
// combination pass would take every observation the count kept; otherwise
// the pass finds them: here a level whose every response is missing and a
// level whose every weight is zero.
TEST_F(ZlevrgiShared, OneVariableEffectTakesItsLevelsOnlyWhenEveryLevelIsSeen) {
  const double dot = qor_missing_value('.');
  commit("R", {C("A", {"p", "q", "r", "r", "q"}, 1), N("y", {1, dot, 3, 4, dot}), N("w", {0, 1, 1, 1, 1})});
  Procedure({}, {1});
  const struct {
    uint8_t flags;
    bool weight;
    int columns;  // of effect A
  } cases[] = {{kLevLevelsOnly, false, 3}, {0, false, 2}, {0, true, 1}, {kLevLevelsOnly, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + (c.weight ? " weighted" : ""));
    model_ = LevModel{};
    reg_ = LevRegistry{};
    source_ = LevDataSource{};
    Bind("r", {Effect({}, {0}, {}, "A")}, 2, c.flags);
    LevVar weight{};
    if (c.weight) {
      void* desc = nullptr;
      xvname(ds_, 3, &desc);
      weight.desc = static_cast<HostVarDescriptor*>(desc);
      reg_.weight = &weight;
    }
    ASSERT_EQ(zlevrgi(&reg_), 0);
    EXPECT_EQ(model_.effects[1].n_columns, c.columns);
    // Every observation the fit takes has its combination among the columns.
    double y, w, f;
    reg_.get_init(&reg_);
    while (reg_.get_next(&reg_) != 0) {
      if (zlevrgd(&reg_, &y, &w, &f) != 0) continue;
      EXPECT_LT(model_.current[1].combo, c.columns);
    }
  }
}

}  // namespace
