// The TYPE= catalogue and the covariance blocks (see rmlcov.h).
#include "remla/rmlcov.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "classlib/xsparse.h"
#include "classlib/zlevint.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlstmt.h"

namespace {

using qor::lev::alloc_array;

// Takes a format with exactly one %d. snprintf cuts the text at 63 characters plus the terminator,
// so a longer format loses its tail instead of overrunning buf.
std::string fmt(const char* f, int a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

std::string fmt2(const char* f, int a, int b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Row and column (0-based) of element k of a packed lower triangle by rows.
void packed_row_col(int k, int* row, int* col) {
  // Row i starts at element i(i+1)/2, so the loop stops at the last row whose start is not beyond
  // k. For k = 4 the starts are 0, 1, 3, 6, which gives row 2 and column 4 - 3 = 1; un_name shows
  // this as UN(3,2).
  int i = 0;
  while ((i + 1) * (i + 2) / 2 <= k) ++i;
  *row = i;
  *col = k - i * (i + 1) / 2;
}

// Number of bands in use, counting the diagonal. An order larger than the dimension is cut down to
// the dimension, since the matrix has no further diagonals.
int band(const RmlCovBlock& b) { return std::min(b.dimension, b.order); }

const char* sp_description(int kind) {
  switch (kind) {
    case kSpPow: return "Spatial Power";
    case kSpSph: return "Spatial Spherical";
    case kSpExp: return "Spatial Exponential";
    case kSpGau: return "Spatial Gaussian";
    case kSpLin: return "Spatial Linear";
    case kSpLinl: return "Spatial Linear Logarithm";
    case kSpLinp: return "Spatial Linear Power";
    case kSpPowa: return "Spatial Anisotropic Power";
    case kSpExpa: return "Spatial Anisotropic Exponential";
    default: return "Spatial";
  }
}

// The anisotropic kinds give an empty string here because rml_parameter_name builds their names
// itself, one for each coordinate.
const char* sp_name(int kind) {
  switch (kind) {
    case kSpPow: return "SP(POW)";
    case kSpSph: return "SP(SPH)";
    case kSpExp: return "SP(EXP)";
    case kSpGau: return "SP(GAU)";
    case kSpLin: return "SP(LIN)";
    case kSpLinl: return "SP(LINL)";
    default: return "";
  }
}

// A missing model, an index out of range or an unnamed effect yields an empty string, so callers
// may pass -1 for a block that has no effect.
const char* effect_name(const LevModel* m, int e) {
  if (m == nullptr || e < 0 || e >= m->n_effects || m->effects[e].name == nullptr) return "";
  return m->effects[e].name;
}

// "UN(i,j)" of element k of an unstructured factor.
std::string un_name(int k) {
  int i, j;
  packed_row_col(k, &i, &j);
  return fmt2("UN(%d,%d)", i + 1, j + 1);
}

}  // namespace

// Depends on both order and dimension, since an order below the dimension turns the UN, TOEP and
// UNR texts into their banded forms. For SP, order holds the spatial kind and not a band count. An
// unknown type gives an empty string.
std::string TypeLoad(const RmlCovBlock& b) {
  std::string d;
  switch (b.type) {
    case kCovVC: d = "Variance Components"; break;
    case kCovCS: d = "Compound Symmetry"; break;
    case kCovUN: d = b.order < b.dimension ? "Banded" : "Unstructured"; break;
    case kCovAR: d = "Autoregressive"; break;
    case kCovARH: d = "Heterogeneous Autoregressive"; break;
    case kCovTOEP: d = b.order < b.dimension ? "Banded Toeplitz" : "Toeplitz"; break;
    case kCovSP: d = sp_description(b.order); break;
    case kCovLocalAdd: d = "Local Additive"; break;
    case kCovLocalExp: d = "Local Exponential"; break;
    case kCovPOM: d = "Power of the Mean"; break;
    case kCovLocalQuad: d = "Local Quadratic"; break;
    case kCovMA: d = "Moving Average"; break;
    case kCovARMA: d = "Autoregressive Moving Average"; break;
    case kCovFA: d = "Factor Analytic"; break;
    case kCovLIN: d = "Linear"; break;
    case kCovHF: d = "Huynh-Feldt"; break;
    case kCovCSH: d = "Heterogeneous Compound Symmetry"; break;
    case kCovTOEPH: d = "Heterogeneous Toeplitz"; break;
    case kCovARMAH: d = "Heterogeneous ARMA"; break;
    case kCovANTE: d = "Ante-dependence"; break;
    case kCovUNR: d = b.order < b.dimension ? "Banded using Correlations" : "Unstructured using Correlations"; break;
    case kCovUNAR: d = "Unstructured @ Autoregressive"; break;
    case kCovUNCS: d = "Unstructured @ Compound Symmetry"; break;
    case kCovUNUN: d = "Unstructured @ Unstructured"; break;
    default: break;
  }
  // The longest text above has 32 characters, so the cut matters only if a longer one is added.
  if (d.size() > 35) d.resize(35);
  return d;
}

// Gives the length of the block's parameter vector. rml_parameter_name walks the same layout, so a
// change to a count here needs the matching change there, or names and parameters drift apart.
int rml_parameter_count(const RmlCovBlock& b) {
  const int d = b.dimension, h = b.ownVariance ? 1 : 0;
  const int d1 = b.firstDimension, d2 = b.secondDimension;
  switch (b.type) {
    case kCovVC: return 1;
    case kCovCS: return 1 + h;
    // The count ignores the band: dimension 4 with order 2 still has 10 parameters. RandSet sets
    // anyHeld for such a block.
    case kCovUN: return d * (d + 1) / 2;
    case kCovAR: return 1 + h;
    case kCovARH: return d + 1;
    // The variance, if the block owns it, plus one parameter for each band below the diagonal.
    // Order 3 in dimension 5 gives 1 + 3 - 1 = 3 with its own variance and 2 without.
    case kCovTOEP: return h + band(b) - 1;
    case kCovSP:
      // Anisotropic power has one parameter per coordinate and anisotropic exponential two, a
      // scale and a power. The other kinds share a single parameter over all coordinates.
      if (b.order == kSpPowa) return b.coordinates + h;
      if (b.order == kSpExpa) return 2 * b.coordinates + h;
      return 1 + h;
    case kCovLocalAdd: return 1;
    case kCovLocalExp:
    // At least one parameter is kept, even when the model has no columns and the block has no
    // variance of its own.
    case kCovLocalQuad: return std::max(h + d, 1);
    case kCovPOM: return h + 1;
    case kCovARMA: return 2 + h;
    case kCovFA: {
      // An order above the dimension is refused once the dimension is known;
      // until then the count stays that of a full loading block.
      const int q = std::min(b.order, d), e = b.faDiagonal == kRmlFullOrder ? d : b.faDiagonal;
      // Loadings above the diagonal of the first q columns do not count, which removes q(q-1)/2.
      // With d = 4, q = 2 and a full diagonal this is 8 - 1 + 4 = 11.
      return q * d - q * (q - 1) / 2 + e;
    }
    case kCovLIN: return b.order;
    case kCovHF:
    case kCovCSH: return d + 1;
    case kCovTOEPH: return d + band(b) - 1;
    case kCovARMAH: return d + 2;
    // One variance per row and one correlation for each pair of neighbouring rows, so dimension 4
    // gives 4 + 3 = 7.
    case kCovANTE: return 2 * d - 1;
    case kCovUNR: return d * (d + 1) / 2;
    case kCovUNAR:
    // The first factor is a full triangle and the second adds a single correlation: a first
    // dimension of 3 gives 6 + 1 = 7.
    case kCovUNCS: return d1 * (d1 + 1) / 2 + 1;
    case kCovUNUN: return d1 * (d1 + 1) / 2 + d2 * (d2 + 1) / 2;
    default: return 0;
  }
}

// Types whose matrix elements are not linear in the parameters. RandLoad uses the answer to
// request second derivatives for the side the block is on.
bool rml_nonlinear_type(int type) {
  switch (type) {
    case kCovAR: case kCovARH: case kCovSP: case kCovARMA: case kCovFA: case kCovCSH: case kCovTOEPH:
    case kCovARMAH: case kCovANTE: case kCovUNR: case kCovUNAR: case kCovUNCS: case kCovUNUN:
      return true;
    default:
      return false;
  }
}

// Here k counts from 0 within the block, not over the whole parameter vector; rmlnamc subtracts
// firstParameter first. The branches must follow the order that rml_parameter_count assumes.
std::string rml_parameter_name(const RmlCovBlock& b, int k, const RmlNameSource& src) {
  const int h = b.ownVariance ? 1 : 0, d = b.dimension;
  const int first = b.effectCount > 0 && b.effects != nullptr ? b.effects[0] : -1;
  // An owned variance comes first in the block. VC is left out of the list on purpose: its one
  // parameter is the variance and takes the effect's name, even with h set. The LOCAL types add
  // their own prefix further down.
  if (h && k == 0) {
    switch (b.type) {
      case kCovCS: case kCovAR: case kCovTOEP: case kCovSP: case kCovPOM: case kCovARMA: return "Variance";
      default: break;
    }
  }
  switch (b.type) {
    case kCovVC: return effect_name(src.model, first);
    case kCovCS: return "CS";
    case kCovUN: return un_name(k);
    case kCovAR: return "AR(1)";
    case kCovARH: return k < d ? fmt("Var(%d)", k + 1) : "ARH(1)";
    // Both forms give the same label to the same band: the first off-diagonal band is TOEP(2), at
    // k = 1 with an owned variance and at k = 0 without.
    case kCovTOEP: return fmt("TOEP(%d)", h ? k + 1 : k + 2);
    case kCovSP: {
      const int pos = k - h;
      auto coord = [&](int c) -> std::string {
        return src.coordNames != nullptr && c >= 0 && c < src.coordCount ? src.coordNames[c] : "";
      };
      if (b.order == kSpPowa) return "SP(POWA) " + coord(pos);
      if (b.order == kSpExpa)
        return pos < b.coordinates ? "SP(EXPA) " + coord(pos) : "Power " + coord(pos - b.coordinates);
      return sp_name(b.order);
    }
    case kCovPOM: return "POM";
    case kCovLocalAdd:
    case kCovLocalExp:
    case kCovLocalQuad: {
      const LevModel* m = src.model;
      if (m == nullptr || m->n_effects == 0) return "Residual";
      const char* prefix = b.type == kCovLocalAdd ? "ADD " : b.type == kCovLocalExp ? "EXP " : "QUAD ";
      if (h && k == 0) return std::string(prefix) + "Variance";
      int pos = k - h, e = first < 0 ? 0 : first;
      // Turns a column position into an effect and a column within it. If the effects have 3 and 2
      // columns, position 4 becomes column 1 of the second effect, shown as 2. Stopping at the
      // last effect keeps e inside the array.
      if (b.type == kCovLocalAdd) pos = src.localColumn;
      while (e < m->n_effects - 1 && pos >= m->effects[e].n_columns) pos -= m->effects[e++].n_columns;
      std::string name = std::string(prefix) + effect_name(m, e);
      if (m->effects[e].n_columns > 1) name += " " + std::to_string(pos + 1);
      return name;
    }
    case kCovARMA: return k - h == 0 ? "Rho" : "Gamma";
    case kCovFA: {
      const int e = b.faDiagonal == kRmlFullOrder ? d : b.faDiagonal;
      // The diagonal parameters come before the loadings. Their number is the dimension for the
      // full form, or else the stored count, so with a count of 0 the loadings start at k = 0.
      if (k < e) return fmt("FA(%d)", k + 1);
      int r = k - e;
      const int q = b.order, tri = q * (q + 1) / 2;
      // The first q rows of loadings form a triangle and later rows are full. For q = 2 the
      // triangle gives (1,1), (2,1), (2,2); after it r = 0 is FA(3,1) and r = 3 is FA(4,2).
      if (r < tri) {
        int i, j;
        packed_row_col(r, &i, &j);
        return fmt2("FA(%d,%d)", i + 1, j + 1);
      }
      r -= tri;
      return fmt2("FA(%d,%d)", q + r / q + 1, r % q + 1);
    }
    case kCovLIN: return fmt("LIN(%d)", k + 1);
    case kCovHF: return k < d ? fmt("Var(%d)", k + 1) : "HF";
    case kCovCSH: return k < d ? fmt("Var(%d)", k + 1) : "CSH";
    case kCovTOEPH: return k < d ? fmt("Var(%d)", k + 1) : fmt("TOEPH(%d)", k - d + 1);
    case kCovARMAH: return k < d ? fmt("Var(%d)", k + 1) : (k == d ? "RHO" : "GAMMA");
    case kCovANTE: return k < d ? fmt("Var(%d)", k + 1) : fmt("Rho(%d)", k - d + 1);
    case kCovUNR: {
      if (k < d) return fmt("Var(%d)", k + 1);
      // The strictly lower triangle by rows: (2,1), (3,1), (3,2), ...
      int i, j;
      // The strict triangle has no diagonal, so its rows start one lower than in packed_row_col,
      // hence i + 2. In dimension 3, k = 5 becomes element 2, which is (1,1) and prints as
      // Corr(3,2).
      packed_row_col(k - d, &i, &j);
      return fmt2("Corr(%d,%d)", i + 2, j + 1);
    }
    case kCovUNAR:
    case kCovUNCS:
    case kCovUNUN: {
      // Parameters below t1 belong to the first factor; the second factor starts exactly at t1.
      const int t1 = b.firstDimension * (b.firstDimension + 1) / 2;
      const int second = b.effectCount > 1 && b.effects != nullptr ? b.effects[1] : -1;
      std::string label = k < t1 ? un_name(k)
                          : b.type == kCovUNAR ? "AR(1)"
                          : b.type == kCovUNCS ? "Corr"
                                               : un_name(k - t1);
      // The first parameter of each factor carries the factor's effect name;
      // the others keep that width blank.
      const std::string e1 = effect_name(src.model, first), e2 = effect_name(src.model, second);
      if (k == 0) return e1 + " " + label;
      if (k == t1) return e2 + " " + label;
      return std::string((k < t1 ? e1 : e2).size() + 1, ' ') + label;
    }
    default:
      return "";
  }
}

namespace {

// Blocks that each group of a statement gets: one per effect for VC (an
// implicit REPEATED residual effect counts as one), plus the LOCAL=POM
// block; one for any other type.
int blocks_of_statement(int code, int effects, bool pom) {
  return code == kCovVC ? effects + (pom ? 1 : 0) : 1;
}

// Logs message 337 with the given number and ends the run. Being noreturn, it lets the checks in
// RandLoad go straight on with values they have just tested.
[[noreturn]] void refuse(int number) {
  xpmlog(337, number);
  xexit(kExitSetup, 0);
}

// Structures in which one common variance can be split off from the correlations. On a REPEATED
// statement RandLoad decides whether that variance belongs to the block or is left to the residual
// scale.
bool correlation_type(int code) {
  return code == kCovCS || code == kCovAR || code == kCovSP || code == kCovTOEP || code == kCovARMA;
}

}  // namespace

// Both rml_statement_blocks and RandLoad take their effect count from here, so the number of
// blocks announced and the number filled rest on the same rule.
int rml_statement_effects(const ParsedStatement* st, bool repeated) {
  using namespace rmlstmt;
  const int e = count(st, kCovEffects);
  if (!repeated || e > 0) return e;
  // A REPEATED statement without effects: the residual keyword gives one
  // residual term; without it the statement has one unless a LOCAL= list
  // or LOCAL=POM carries the residual. A structure other than VC always
  // keeps its term, so that its block has an effect to span.
  if (flag(st, kRepResidualFlag)) return 1;
  const bool localLists = count(st, kRepLocalAdd) > 0 || count(st, kRepLocalExp) > 0 ||
                          count(st, kRepLocalQuad) > 0 || flag(st, 19);
  const int code = given(st, kCovType) ? static_cast<int>(number(st, kCovType, 1)) : kCovVC;
  return localLists && code == kCovVC ? 0 : 1;
}

// The result is for a single group. RandLoad repeats these blocks for each group of the statement,
// so room in covBlocks must be reckoned with the group count as well.
int rml_statement_blocks(const ParsedStatement* st, bool repeated) {
  const int effects = rml_statement_effects(st, repeated);
  int code = rmlstmt::given(st, rmlstmt::kCovType) ? static_cast<int>(rmlstmt::number(st, rmlstmt::kCovType, 1)) : 1;
  return blocks_of_statement(code, effects, repeated && rmlstmt::flag(st, 19));
}

// Fills covBlocks from firstBlock on and returns how many blocks it wrote; the array must already
// have room for them. Statements, effects and the subject and group lists are walked together with
// cursors that only move forward, so the lists must be in statement order. It also changes the
// scale and derivative settings in s, so earlier statements influence later ones.
int RandLoad(RmlState* s, LevModel* side, const char* statementName, int firstBlock, RmlSubjectList* subjects,
             RmlSubjectList* groups) {
  using namespace rmlstmt;
  const bool rep = std::strncmp(statementName, "REPEAT", 6) == 0;
  const std::vector<ParsedStatement*> stmts = rml_side_statements(statementName);
  int cursor = 0, sEntry = 0, gEntry = 0, nb = firstBlock;
  for (int si = 0; si < static_cast<int>(stmts.size()); ++si) {
    const ParsedStatement* st = stmts[si];
    const int E = rml_statement_effects(st, rep);
    // An entry belongs to this statement only if its recorded index matches. A statement without a
    // subject or group leaves the cursor where it is for a later one.
    const bool hasSub = subjects != nullptr && sEntry < subjects->count && subjects->statementIndex[sEntry] == si;
    const bool hasGrp = groups != nullptr && gEntry < groups->count && groups->statementIndex[gEntry] == si;
    int code = given(st, kCovType) ? static_cast<int>(number(st, kCovType, 1)) : kCovVC;
    const bool product = code == kCovUNAR || code == kCovUNCS || code == kCovUNUN;
    // On REPEATED, a product structure needs exactly two effects, one for each factor, and any
    // other structure accepts at most one.
    if (rep && product && E != 2) refuse(186);
    if (rep && !product && E > 1) refuse(187);
    if (code == kCovLIN) {
      void* ld = rep ? s->repeatedLdataSet : (s->ldataSets != nullptr ? s->ldataSets[si] : nullptr);
      if (ld == nullptr) refuse(185);
    }
    int fa = 0;
    // This test must come before the next two, which rewrite code to kCovFA: placed after them it
    // would overwrite their diagonal counts of 0 and 1 with the full diagonal.
    if (code == kCovFA) fa = kRmlFullOrder;
    if (code == -14) code = kCovFA, fa = 0;
    if (code == -13) code = kCovFA, fa = 1;
    int order;
    if (code == kCovARMA || code == kCovARMAH) {
      const double* v = list<double>(st, kCovArma);
      // Just the pair (1,1) is accepted. Anything else is turned into order 0, which the check
      // below refuses.
      order = count(st, kCovArma) == 2 && v[0] == 1.0 && v[1] == 1.0 ? 1 : 0;
    } else {
      // One option serves several purposes: band count, number of factors, number of LIN
      // parameters or spatial kind, depending on the type. Without it the order is 1, and -999
      // asks for the full order.
      order = given(st, kCovOrder) ? static_cast<int>(number(st, kCovOrder, 1)) : 1;
      if (order == -999) order = kRmlFullOrder;
    }
    const bool orderOne = code == kCovAR || code == kCovARH || code == kCovARMA || code == kCovARMAH ||
                          code == kCovANTE || code == kCovUNAR;
    if (order <= 0 || (orderOne && order != 1)) refuse(199);
    // SP(LINP) has no element formula: it is refused rather than fitted with
    // elements nobody defined.
    if (code == kCovSP && order == kSpLinp) refuse(995);
    const bool pom = rep && flag(st, 19);
    // LOCAL=POM needs the R-side second derivatives whatever the structure, so it is tested beside
    // the type.
    if (rml_nonlinear_type(code) || pom) (rep ? s->rSecondDerivs : s->gSecondDerivs) = 1;

    // The block's own variance, and what a REPEATED structure does to the
    // residual scale.
    uint16_t h = 0;
    if (!rep) {
      h = flag(st, 4) ? 0 : 1;
      if (code == kCovSP) s->obsFileNeeded = 1;
    } else if (correlation_type(code)) {
      // With a LOCAL residual in the model the block needs a variance of its own. Otherwise it
      // takes one over when the scale was being profiled or when there are groups, since each
      // group then has its own; profiling is switched off at the same time.
      if (s->localResidual || s->localAdd) {
        h = 1;
      } else if (s->profileMode == 1 || hasGrp) {
        h = 1;
        s->profileMode = 0;
      } else if (code == kCovCS) {
        s->localAdd = 1;
      }
    } else if (!(s->localResidual || s->localAdd)) {
      // For the remaining structures the scale is profiled just for an ungrouped VC. The others
      // already carry their variances among their parameters.
      s->profileMode = code == kCovVC && !hasGrp ? 1 : 0;
    }
    if (!rep && code == kCovVC && !s->noBound) s->nullModelTest = 0;

    const int ngroups = hasGrp ? groups->workBlock[gEntry] : 1;
    const int K = blocks_of_statement(code, E, pom);
    const int subjectEffect = hasSub ? subjects->effectIndex[sEntry] : -1;
    const int groupEffect = hasGrp ? groups->effectIndex[gEntry] : -1;
    for (int k = 0; k < K; ++k) {
      const bool pomBlock = pom && k == K - 1;
      // A VC statement has one block per effect, all of type VC, with the POM block last.
      const int type = pomBlock ? kCovPOM : (k > 0 ? kCovVC : code);
      const int ec = pomBlock ? 0 : (type == kCovVC ? 1 : E);
      for (int g = 0; g < ngroups; ++g) {
        // Groups are the inner loop, so the blocks of one effect for all its groups lie next to
        // each other. They refer to the same effects, because the cursor moves on after the group
        // loop.
        RmlCovBlock& b = s->covBlocks[nb++];
        b = RmlCovBlock{};
        b.type = type;
        b.effectCount = ec;
        b.effects = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(ec));
        int dim = 0;
        for (int e = 0; e < ec; ++e) {
          const int idx = cursor + e;
          b.effects[e] = idx;
          const LevEffect& eff = side->effects[idx];
          dim += eff.n_columns;
          if (eff.n_cont > 0) b.continuous = 1;
          if (rep && eff.name != nullptr && std::strcmp(eff.name, "Residual") == 0) {
            b.residualEffect = 1;
            b.continuous = 1;
          }
        }
        if (pomBlock) dim = 1;
        // Replaces the sum of the columns from the loop above by their product: factors with 3 and
        // 4 columns span 12 rows, not 7.
        if (product) {
          b.firstDimension = side->effects[cursor].n_columns;
          b.secondDimension = side->effects[cursor + 1].n_columns;
          dim = b.firstDimension * b.secondDimension;
        }
        b.dimension = dim;
        b.coordinates = type == kCovSP ? count(st, kCovCoords) : 0;
        // These are positions in the subject and group lists, with -1 for none; groupEffect is the
        // effect index taken from the group list.
        b.subjectEntry = hasSub ? sEntry : -1;
        b.groupEntry = hasGrp ? gEntry : -1;
        b.groupEffect = groupEffect;
        b.group = g;
        b.statement = b.statementIndex = si;
        b.rSide = rep ? 1 : 0;
        // R-side blocks keep a count of 1 even if the statement has a subject, which they reach
        // through subjectEntry.
        b.subjects = !rep && hasSub ? subjects->workBlock[sEntry] : 1;
        b.order = pomBlock ? 0 : order;
        b.faDiagonal = fa;
        b.ownVariance = pomBlock ? 0 : h;
        (void)subjectEffect;
        // G stays diagonal only with VC, UN(1) and TOEP(1) blocks.
        if (!rep && b.dimension > 1 &&
            !(type == kCovVC || ((type == kCovUN || type == kCovTOEP) && b.order == 1)))
          s->gDiagonal = 0;
        if (s->gDiagonal && (s->noBound || s->ddfm == 2 || s->ddfm == 4 || s->anovaF)) s->obsFileNeeded = 1;
      }
      cursor += ec;
    }
    // The subject and group effects sit in side->effects right after the statement's own effects.
    // Stepping over them is what makes the next statement start at its first effect.
    if (hasSub) ++cursor, ++sEntry;
    if (hasGrp) ++cursor, ++gEntry;
  }
  return nb - firstBlock;
}

// Writes one single-parameter block per design column, so effects with 3 and 1 columns give four
// blocks. The blocks of an effect must stay in column order, since rmlnamc finds the column by
// counting earlier blocks. localAddModel must be set before the call.
int LocALoad(RmlState* s, int firstBlock) {
  const LevModel* m = s->localAddModel;
  int nb = firstBlock;
  for (int j = 0; j < m->n_effects; ++j) {
    for (int c = 0; c < m->effects[j].n_columns; ++c) {
      RmlCovBlock& b = s->covBlocks[nb++];
      b = RmlCovBlock{};
      b.type = kCovLocalAdd;
      b.effectCount = 1;
      b.effects = alloc_array<int32_t>(s->groupPool, 1);
      b.effects[0] = j;
      b.dimension = 1;
      b.continuous = 1;
      b.rSide = 1;
      b.statement = b.statementIndex = 1;
      b.subjects = 1;
      b.subjectEntry = b.groupEntry = b.groupEffect = -1;
    }
  }
  return nb - firstBlock;
}

int LocEQLoad(RmlState* s, int firstBlock, int quadratic) {
  const LevModel* m = quadratic ? s->localQuadModel : s->localExpModel;
  s->rSecondDerivs = 1;
  // Must come before ownVariance is set below: leaving profile mode 1 is what gives the block its
  // own variance.
  if (s->profileMode == 1) s->profileMode = 0;
  RmlCovBlock& b = s->covBlocks[firstBlock];
  b = RmlCovBlock{};
  b.type = quadratic ? kCovLocalQuad : kCovLocalExp;
  // The list has an entry per design column, not per effect. Its first entry is 0, so
  // rml_parameter_name starts its walk over the columns at the first effect.
  b.effectCount = m->n_columns;
  b.effects = alloc_array<int32_t>(s->groupPool, static_cast<size_t>(b.effectCount));
  for (int e = 0; e < b.effectCount; ++e) b.effects[e] = e;
  b.dimension = b.effectCount;
  b.ownVariance = s->profileMode == 0 ? 1 : 0;
  b.continuous = 1;
  b.rSide = 1;
  b.statement = b.statementIndex = 1;
  b.subjects = 1;
  b.subjectEntry = b.groupEntry = b.groupEffect = -1;
  return 1;
}

// Lays the blocks' parameters end to end in one vector and counts them. Offsets are built up from
// the start on each call, so it has to be run again after any change to a block's type, order or
// dimension.
void RandSet(RmlState* s, bool dimensionsFinal) {
  int total = 0;
  for (int i = 0; i < s->blockCount; ++i) {
    RmlCovBlock& b = s->covBlocks[i];
    // A factor-analytic block has at most as many factors as its dimension:
    // the loadings of a larger order have no rows to live in.
    if (dimensionsFinal && b.type == kCovFA && b.order > b.dimension) {
      xpmlog(337, 184, b.order, b.dimension);
      xexit(kExitSetup, 0);
    }
    b.firstParameter = total;
    if (b.type == kCovFA && b.faDiagonal == kRmlFullOrder) b.faDiagonal = b.dimension;
    // When G comes from a data set, the G-side blocks have nothing to estimate. They keep their
    // place in covBlocks but take no parameters.
    b.parameterCount = !b.rSide && s->gdataSet != nullptr ? 0 : rml_parameter_count(b);
    total += b.parameterCount;
    // Banded UN and UNR blocks count elements outside the band as parameters. In a product of two
    // unstructured factors, multiplying one and dividing the other by the same constant changes
    // nothing, so the scale of one is not determined.
    if (((b.type == kCovUN || b.type == kCovUNR) && b.order < b.dimension) || b.type == kCovUNUN) s->anyHeld = 1;
  }
  s->nCovParms = total;
  // The extra place, at index nCovParms, is the residual, as rmlnamc names it.
  s->nCovParmsAll = total + 1;
}

// Finds the block whose range holds the index and passes the position within it to
// rml_parameter_name. Blocks without parameters have an empty range and are skipped; an index
// outside all ranges gives an empty string.
std::string rmlnamc(RmlState* s, int index) {
  if (s->profileMode > 1 && index == s->nCovParms) return "Residual";
  for (int i = 0; i < s->blockCount; ++i) {
    const RmlCovBlock& b = s->covBlocks[i];
    if (index < b.firstParameter || index >= b.firstParameter + b.parameterCount) continue;
    RmlNameSource src;
    if (!b.rSide) {
      src.model = s->randomModel;
    } else {
      src.model = b.type == kCovLocalAdd    ? s->localAddModel
                  : b.type == kCovLocalExp  ? s->localExpModel
                  : b.type == kCovLocalQuad ? s->localQuadModel
                                            : s->repeatedModel;
    }
    // LOCAL=ADD: the column of the block's effect is the number of earlier
    // blocks of the same effect.
    if (b.type == kCovLocalAdd)
      for (int j = 0; j < i; ++j)
        if (s->covBlocks[j].type == kCovLocalAdd && s->covBlocks[j].effects[0] == b.effects[0]) ++src.localColumn;
    std::vector<std::string> names;
    std::vector<const char*> ptrs;
    if (b.type == kCovSP) {
      const int16_t* vars = b.rSide ? s->repeatedCoords : s->randomCoords;
      const int n = b.rSide ? s->repeatedCoordCount : s->randomCoordCount;
      for (int c = 0; c < n; ++c) {
        void* desc = nullptr;
        xvname(s->dataSet->ds, vars[c], &desc);
        const auto* d = static_cast<const HostVarDescriptor*>(desc);
        // The host name is taken by its stored length, so it need not end in a null character.
        names.emplace_back(d != nullptr ? std::string(d->name, static_cast<size_t>(d->name_length)) : "");
      }
      // The pointers are collected after names is complete, because a growing vector may move its
      // strings and leave earlier pointers dangling. Both vectors must live until
      // rml_parameter_name has returned its own string.
      for (const auto& n : names) ptrs.push_back(n.c_str());
      src.coordNames = ptrs.data();
      src.coordCount = static_cast<int>(ptrs.size());
    }
    return rml_parameter_name(b, index - b.firstParameter, src);
  }
  return "";
}
