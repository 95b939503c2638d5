// The TYPE= catalogue: description, parameter count and parameter names of
// every structure code, the parameter layout over several blocks and the
// names of the whole covariance-parameter vector.
#include "remla/rmlcov.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A model whose effects are A (3 columns), B (2 columns), x and z (one
// column each).
struct Model {
  // A Model owns its effects, and model.effects points into that vector's buffer. A copied Model
  // would still point at the source's buffer, so the tests build one in place and pass on only its
  // address.
  std::vector<LevEffect> effects;
  LevModel model{};
  explicit Model(std::vector<std::pair<const char*, int>> spec = {{"A", 3}, {"B", 2}, {"x", 1}, {"z", 1}}) {
    for (auto& [name, cols] : spec) {
      LevEffect e{};
      // The cast drops const only to fit the struct's field; the names are string literals and
      // must not be written through it.
      e.name = const_cast<char*>(name);
      e.n_columns = cols;
      effects.push_back(e);
    }
    // The pointer is taken after the last push_back, since a growing vector moves its buffer and
    // would leave an earlier pointer dangling.
    model.effects = effects.data();
    model.n_effects = static_cast<int32_t>(effects.size());
    // The sum starts from the zero that model{} gives; the default effects add up to 3 + 2 + 1 + 1
    // = 7 columns.
    for (auto& e : effects) model.n_columns += e.n_columns;
  }
};

// The case tables fill this by position, so the order of the fields matters. The order field holds
// a band or factor count for some types and the kSp code of the spatial form for kCovSP; h goes to
// ownVariance, and the trailing fields default to 0 for the structures that don't need them.
struct Shape {
  int type, dimension, order, h;
  int d1 = 0, d2 = 0, coords = 0, fa = 0;
};

// The block borrows the effects array, which must outlive it. What Shape doesn't carry, such as
// rSide and firstParameter, starts at zero and is left to the caller or to RandSet.
RmlCovBlock Block(const Shape& s, int32_t* effects, int effectCount) {
  RmlCovBlock b{};
  b.type = s.type;
  b.dimension = s.dimension;
  b.order = s.order;
  b.ownVariance = static_cast<uint16_t>(s.h);
  b.firstDimension = s.d1;
  b.secondDimension = s.d2;
  b.coordinates = s.coords;
  b.faDiagonal = s.fa;
  b.effects = effects;
  b.effectCount = effectCount;
  return b;
}

// Asks for as many names as rml_parameter_count reports, so a wrong count shows up as a list of
// the wrong length as well as in a direct check of the count.
std::vector<std::string> Names(const RmlCovBlock& b, const RmlNameSource& src) {
  std::vector<std::string> out;
  const int n = rml_parameter_count(b);
  for (int k = 0; k < n; ++k) out.push_back(rml_parameter_name(b, k, src));
  return out;
}

constexpr int kFull = kRmlFullOrder;

TEST(Rmlcov, EveryStructureHasItsDescriptionCountAndNames) {
  Model m;
  const char* coords[] = {"x", "z"};
  RmlNameSource src{&m.model, coords, 2};
  // Effects 0 and 1 are A and B. The variance component takes its name from A, and the direct
  // products use A and B as the names of their two factors.
  int32_t first[] = {0, 1};
  // The expected lists fix the counts too. With h = 1 a leading Variance appears, as in CS with 2
  // names against 1 without it. Banding doesn't shorten UN: dimension 4 with order 2 still lists 4
  // * 5 / 2 = 10 names. FA of dimension 4 with 2 factors has 1 + 2 + 2 + 2 = 7 loadings, after 4,
  // 0 or 1 diagonal entries as fa says, giving 11, 7 or 8. In a direct product the effect's name
  // stands only on its factor's first parameter, and the rest are indented by two spaces.
  struct Case {
    Shape shape;
    const char* description;
    std::vector<std::string> names;
  } const cases[] = {
      {{kCovVC, 3, 1, 1}, "Variance Components", {"A"}},
      {{kCovCS, 3, 1, 1}, "Compound Symmetry", {"Variance", "CS"}},
      {{kCovCS, 3, 1, 0}, "Compound Symmetry", {"CS"}},
      {{kCovUN, 3, kFull, 1}, "Unstructured", {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)"}},
      {{kCovUN, 4, 2, 1},
       "Banded",
       {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)", "UN(4,1)", "UN(4,2)", "UN(4,3)",
        "UN(4,4)"}},
      {{kCovAR, 3, 1, 1}, "Autoregressive", {"Variance", "AR(1)"}},
      {{kCovAR, 3, 1, 0}, "Autoregressive", {"AR(1)"}},
      {{kCovARH, 3, 1, 0}, "Heterogeneous Autoregressive", {"Var(1)", "Var(2)", "Var(3)", "ARH(1)"}},
      {{kCovTOEP, 4, 3, 1}, "Banded Toeplitz", {"Variance", "TOEP(2)", "TOEP(3)"}},
      {{kCovTOEP, 3, kFull, 0}, "Toeplitz", {"TOEP(2)", "TOEP(3)"}},
      {{kCovSP, 3, kSpPow, 1}, "Spatial Power", {"Variance", "SP(POW)"}},
      {{kCovSP, 3, kSpSph, 1}, "Spatial Spherical", {"Variance", "SP(SPH)"}},
      {{kCovSP, 3, kSpExp, 0}, "Spatial Exponential", {"SP(EXP)"}},
      {{kCovSP, 3, kSpGau, 1}, "Spatial Gaussian", {"Variance", "SP(GAU)"}},
      {{kCovSP, 3, kSpLin, 1}, "Spatial Linear", {"Variance", "SP(LIN)"}},
      {{kCovSP, 3, kSpLinl, 1}, "Spatial Linear Logarithm", {"Variance", "SP(LINL)"}},
      {{kCovSP, 3, kSpPowa, 0, 0, 0, 2}, "Spatial Anisotropic Power", {"SP(POWA) x", "SP(POWA) z"}},
      {{kCovSP, 3, kSpExpa, 1, 0, 0, 2},
       "Spatial Anisotropic Exponential",
       {"Variance", "SP(EXPA) x", "SP(EXPA) z", "Power x", "Power z"}},
      {{kCovPOM, 1, 0, 1}, "Power of the Mean", {"Variance", "POM"}},
      {{kCovARMA, 3, 1, 1}, "Autoregressive Moving Average", {"Variance", "Rho", "Gamma"}},
      {{kCovFA, 4, 2, 0, 0, 0, 0, 4},
       "Factor Analytic",
       {"FA(1)", "FA(2)", "FA(3)", "FA(4)", "FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(4,1)",
        "FA(4,2)"}},
      {{kCovFA, 4, 2, 0, 0, 0, 0, 0},
       "Factor Analytic",
       {"FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(4,1)", "FA(4,2)"}},
      {{kCovFA, 4, 2, 0, 0, 0, 0, 1},
       "Factor Analytic",
       {"FA(1)", "FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(4,1)", "FA(4,2)"}},
      {{kCovLIN, 3, 2, 0}, "Linear", {"LIN(1)", "LIN(2)"}},
      {{kCovHF, 3, 1, 0}, "Huynh-Feldt", {"Var(1)", "Var(2)", "Var(3)", "HF"}},
      {{kCovCSH, 3, 1, 0}, "Heterogeneous Compound Symmetry", {"Var(1)", "Var(2)", "Var(3)", "CSH"}},
      {{kCovTOEPH, 3, kFull, 0}, "Heterogeneous Toeplitz", {"Var(1)", "Var(2)", "Var(3)", "TOEPH(1)", "TOEPH(2)"}},
      {{kCovTOEPH, 4, 2, 0}, "Heterogeneous Toeplitz", {"Var(1)", "Var(2)", "Var(3)", "Var(4)", "TOEPH(1)"}},
      {{kCovARMAH, 2, 1, 0}, "Heterogeneous ARMA", {"Var(1)", "Var(2)", "RHO", "GAMMA"}},
      {{kCovANTE, 3, 1, 0}, "Ante-dependence", {"Var(1)", "Var(2)", "Var(3)", "Rho(1)", "Rho(2)"}},
      {{kCovUNR, 3, kFull, 0},
       "Unstructured using Correlations",
       {"Var(1)", "Var(2)", "Var(3)", "Corr(2,1)", "Corr(3,1)", "Corr(3,2)"}},
      {{kCovUNR, 3, 2, 0},
       "Banded using Correlations",
       {"Var(1)", "Var(2)", "Var(3)", "Corr(2,1)", "Corr(3,1)", "Corr(3,2)"}},
      // Direct products over A (first factor, 3 columns) and B (second, 2).
      {{kCovUNAR, 6, 1, 0, 3, 2},
       "Unstructured @ Autoregressive",
       {"A UN(1,1)", "  UN(2,1)", "  UN(2,2)", "  UN(3,1)", "  UN(3,2)", "  UN(3,3)", "B AR(1)"}},
      {{kCovUNCS, 6, kFull, 0, 3, 2},
       "Unstructured @ Compound Symmetry",
       {"A UN(1,1)", "  UN(2,1)", "  UN(2,2)", "  UN(3,1)", "  UN(3,2)", "  UN(3,3)", "B Corr"}},
      {{kCovUNUN, 6, kFull, 0, 3, 2},
       "Unstructured @ Unstructured",
       {"A UN(1,1)", "  UN(2,1)", "  UN(2,2)", "  UN(3,1)", "  UN(3,2)", "  UN(3,3)", "B UN(1,1)", "  UN(2,1)",
        "  UN(2,2)"}},
  };
  for (const Case& c : cases) {
    // The type code is added to the trace because the same description can serve several cases.
    SCOPED_TRACE(std::string(c.description) + " " + std::to_string(c.shape.type));
    const RmlCovBlock b = Block(c.shape, first, 2);
    EXPECT_EQ(TypeLoad(b), c.description);
    EXPECT_EQ(rml_parameter_count(b), static_cast<int>(c.names.size()));
    EXPECT_EQ(Names(b, src), c.names);
  }
}

// LOCAL= blocks name their parameters after the LOCAL effects and columns.
TEST(Rmlcov, LocalBlocksNameTheirEffects) {
  Model exp({{"x1", 1}, {"x2", 1}});
  int32_t all[] = {0, 1};
  // With ownVariance 1 the list is the variance and then one parameter for each of the two
  // effects, 3 in total; the QUAD variant below clears ownVariance and keeps 2.
  RmlCovBlock b = Block({kCovLocalExp, 2, 0, 1}, all, 2);
  EXPECT_EQ(TypeLoad(b), "Local Exponential");
  EXPECT_EQ(Names(b, {&exp.model}), (std::vector<std::string>{"EXP Variance", "EXP x1", "EXP x2"}));
  b.type = kCovLocalQuad;
  b.ownVariance = 0;
  EXPECT_EQ(Names(b, {&exp.model}), (std::vector<std::string>{"QUAD x1", "QUAD x2"}));
  // A LOCAL model without effects: its single parameter is the residual.
  Model none(std::vector<std::pair<const char*, int>>{});
  // With no effects the variance is the only parameter left, and it is named Residual instead of
  // EXP Variance.
  RmlCovBlock r = Block({kCovLocalExp, 0, 0, 1}, nullptr, 0);
  EXPECT_EQ(Names(r, {&none.model}), (std::vector<std::string>{"Residual"}));
  // LOCAL=ADD: one block per column; a column of a several-column effect is numbered.
  Model add({{"g", 2}, {"z", 1}});
  int32_t g[] = {0}, z[] = {1};
  RmlNameSource src{&add.model};
  // localColumn counts from 0 while the name counts from 1, so column 1 of g reads "ADD g 2". The
  // single column of z gets no number.
  src.localColumn = 1;
  EXPECT_EQ(Names(Block({kCovLocalAdd, 1, 0, 0}, g, 1), src), (std::vector<std::string>{"ADD g 2"}));
  src.localColumn = 0;
  EXPECT_EQ(Names(Block({kCovLocalAdd, 1, 0, 0}, z, 1), src), (std::vector<std::string>{"ADD z"}));
}

// The parameter vector over several blocks: first parameters in block
// order, the residual slot last, held parameters of banded forms, no G
// parameters with GDATA=, and the FA diagonal count.
TEST(Rmlcov, ParameterLayoutAndNamesOfTheWholeVector) {
  // The index arrays are relative to a model: 0 means Intercept in the random model and t in the
  // repeated one.
  Model random({{"Intercept", 1}, {"x", 1}, {"s", 4}});
  Model repeated({{"t", 4}, {"s", 4}});
  int32_t both[] = {0, 1}, t[] = {0};
  RmlCovBlock blocks[] = {Block({kCovUN, 2, kFull, 1}, both, 2), Block({kCovAR, 4, 1, 0}, t, 1),
                          Block({kCovFA, 4, 1, 0, 0, 0, 0, kFull}, t, 1)};
  // Block leaves rSide at 0, so the AR and FA blocks are put on the R side here, before RandSet
  // lays out the parameters.
  blocks[1].rSide = blocks[2].rSide = 1;
  RmlState s{};
  s.covBlocks = blocks;
  s.blockCount = 3;
  s.randomModel = &random.model;
  s.repeatedModel = &repeated.model;
  s.profileMode = 2;
  RandSet(&s);
  // The blocks take 3, 1 and 8 parameters, so they start at 0, 3 and 4 and end at 12; the residual
  // makes 13. The FA block came in with kFull as its diagonal count, which RandSet replaces by the
  // dimension 4, giving 4 diagonal entries plus 4 loadings.
  EXPECT_EQ(blocks[0].firstParameter, 0);
  EXPECT_EQ(blocks[1].firstParameter, 3);
  EXPECT_EQ(blocks[2].firstParameter, 4);
  EXPECT_EQ(blocks[2].faDiagonal, 4);
  EXPECT_EQ(blocks[2].parameterCount, 8);
  EXPECT_EQ(s.nCovParms, 12);
  EXPECT_EQ(s.nCovParmsAll, 13);
  EXPECT_EQ(s.anyHeld, 0);
  std::vector<std::string> names;
  // The loop runs one past the last block parameter on purpose, to read the residual's slot at
  // index 12.
  for (int k = 0; k <= s.nCovParms; ++k) names.push_back(rmlnamc(&s, k));
  EXPECT_EQ(names, (std::vector<std::string>{"UN(1,1)", "UN(2,1)", "UN(2,2)", "AR(1)", "FA(1)", "FA(2)", "FA(3)",
                                             "FA(4)", "FA(1,1)", "FA(2,1)", "FA(3,1)", "FA(4,1)", "Residual"}));
  // Without the profiled residual the vector ends with the last block.
  s.profileMode = 1;
  EXPECT_EQ(rmlnamc(&s, s.nCovParms), "");
  // G from GDATA=: the RANDOM block has no parameters; a banded UN holds some.
  int gdata = 1;
  s.gdataSet = &gdata;
  // Assigning a new block also resets rSide, so it is set again before the second RandSet. The
  // state still points at this array and sees the change.
  blocks[1] = Block({kCovUN, 4, 2, 0}, t, 1);
  blocks[1].rSide = 1;
  RandSet(&s);
  EXPECT_EQ(blocks[0].parameterCount, 0);
  // The UN block now takes no slots, so the next block starts at 0 instead of 3. Its count stays
  // at the full 10 despite the band, and anyHeld turns to 1.
  EXPECT_EQ(blocks[1].firstParameter, 0);
  EXPECT_EQ(blocks[1].parameterCount, 10);
  EXPECT_EQ(s.anyHeld, 1);
}

}  // namespace
