// Crossproducts in double-double precision for a model with continuous
// columns and an intercept (or, without one, an effect of CLASS variables
// before them). Every product of an observation's design values
// is accumulated exactly (fma) into a double-double sum, so the uncorrected
// crossproducts hold about 32 digits; at the end the continuous columns
// (continuous effects, their products and the dependents) are turned about
// their means, C[r][z] = U[r][z] - S_r S_z / W, which keeps the digits the
// intercept's sweep would lose in double precision when, say, calendar
// years or large measurements enter the model. The sweep then works on the
// centred matrix rounded to double, and the solution is refined against the
// double-double one.
//
// A column of an effect that crosses (or nests) a continuous variable with
// CLASS variables is active in one level only: its values lie far from 0
// when the variable does, and the intercept cannot take that offset out of
// it. When the model has the effect of the same CLASS variables alone, before
// it, each such column is taken about its own mean within its level instead,
// against that level's column (its parent): z = x - m_q 1[level], with m_q the
// column's mean in the level, which the level's column of the parent effect
// makes a change of parametrization like the intercept's. The level's column
// may be one the sweep aliases (the last level beside the intercept): the
// values are the same, and the fit expresses that column by the kept ones.
//
// Under ABSORB the crossproducts are those within the absorbed groups, each
// group's taken about its means in double-double; a covariate crossed with
// CLASS variables whose levels change within a group is taken within its
// levels as above (the absorbed constant needs no other centring).
//
// Without an intercept, the columns of the first effect of CLASS variables
// alone add up to 1 in every observation: a continuous column is taken about
// its overall mean against them, as about the intercept (the dependents are
// left as they are). A column before them is so taken only when the columns
// up to the last of them are of full rank in that form: their span is then
// the span of the columns as given, so the fit keeps the same columns; the
// sequential sums of squares of the columns before the constant's, which
// are of the columns as given, are computed apart (LeadingColumns).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lmf/lmfint.h"

// An unevaluated sum hi + lo of two doubles with |lo| <= ulp(hi) / 2.
struct DoubleDouble {
  double hi = 0, lo = 0;
};

inline DoubleDouble dd_two_sum(double a, double b) {
  const double s = a + b, v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}
inline DoubleDouble dd_norm(double s, double e) {
  const double t = s + e;
  return {t, e - (t - s)};
}
inline DoubleDouble dd_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}
inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble s = dd_two_sum(a.hi, b.hi);
  return dd_norm(s.hi, s.lo + a.lo + b.lo);
}
inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }
inline DoubleDouble operator*(DoubleDouble a, double b) {
  DoubleDouble p = dd_prod(a.hi, b);
  return dd_norm(p.hi, p.lo + a.lo * b);
}
inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
  DoubleDouble p = dd_prod(a.hi, b.hi);
  return dd_norm(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}
inline DoubleDouble operator/(DoubleDouble a, DoubleDouble b) {
  const double q1 = a.hi / b.hi;
  const DoubleDouble r = a - b * q1;
  const double q2 = r.hi / b.hi;
  return dd_norm(q1, q2);
}

class CentredSscp {
 public:
  // The parent of a column taken about its overall mean: the constant, which
  // is the intercept's column, or without an intercept the columns of the
  // first effect of CLASS variables alone.
  static constexpr int kOne = -2;

  // How a column is taken: against `parent` (kOne, a level's column, or -1
  // for a column taken as it is) with the mean `mean`.
  struct Form {
    int parent = -1;
    DoubleDouble mean;
  };

  // Prepares the pass over `design`; continuous slots are those of effects
  // without CLASS variables, other than the intercept, and with an intercept
  // the dependents.
  explicit CentredSscp(const GmDesign& design);

  // True when the model has a column that is centred.
  bool HasContinuousColumns() const { return contColumns_ > 0; }
  // True when some column is taken about its mean within a level.
  bool HasLevelCentring() const { return levelColumns_ > 0; }
  // True when the model has an intercept column (column 0).
  bool HasIntercept() const { return intercept_; }
  // Without an intercept: the columns [*first, *end) whose sum is the
  // constant; false when the constant is not among the columns.
  bool OneColumns(int* first, int* end) const {
    *first = oneFirst_;
    *end = oneEnd_;
    return oneEnd_ > oneFirst_;
  }

  // Adds the current design row (effectColumn, effectValue, obsWeight) and,
  // without ABSORB, its weight to design.sumWeights.
  void Add(GmDesign* design);

  // Ends the pass: centres the columns, writes the matrix rounded to double
  // into the packed matrix at design.rowStarts, the sums of the centred
  // values into sums and each column's mean (0 for the other columns) into
  // shift (columnCount doubles each). Columns before the constant's columns
  // stay as given when a pivot of the columns up to the constant's last,
  // in the centred form, falls within 100 tol of its column's sum of squares.
  void Finish(GmDesign* design, double* sums, double* shift, double tol);

  // After Finish, without an intercept: the number of columns before the
  // constant's columns when some of them are centred (their sequential
  // sums of squares differ from those of the centred columns), else 0.
  int LeadingColumns() const { return leading_; }

  // After Finish: element (i, j) of the centred double-double matrix,
  // whether column j was centred, its shift (its mean when centred, else
  // 0) and its mean.
  DoubleDouble At(int i, int j) const {
    const size_t at = i <= j ? Index(i, j) : Index(j, i);
    return {hi_[at], lo_[at]};
  }
  bool Centred(int j) const { return contColumn_[static_cast<size_t>(j)] != 0; }
  // The column a centred column is taken against: kOne (the constant) or
  // the level's column of its parent effect; -1 when it is not centred.
  int Parent(int j) const { return Centred(j) ? parent_[static_cast<size_t>(j)] : -1; }
  bool LevelCentred(int j) const { return Parent(j) >= 0; }
  bool OverallCentred(int j) const { return Parent(j) == kOne; }
  DoubleDouble Shift(int j) const { return Centred(j) ? mean_[static_cast<size_t>(j)] : DoubleDouble{}; }
  DoubleDouble Mean(int j) const { return mean_[static_cast<size_t>(j)]; }

  // After Finish: the form column j is taken in; the form about its overall
  // mean (against the constant).
  Form FormOf(int j) const { return Form{Parent(j), Shift(j)}; }
  Form OverallForm(int j) const;
  // After Finish, with the uncentred crossproducts kept (level centring or
  // no intercept): the crossproduct of columns i and j taken in the forms fi
  // and fj, from the uncentred crossproducts.
  DoubleDouble Cross(int i, const Form& fi, int j, const Form& fj) const;

 private:
  // Rows held back before their products are added (see Flush).
  static constexpr int kBlockRows = 8;

  size_t Index(int i, int j) const { return static_cast<size_t>(i) * stride_ + static_cast<size_t>(j); }
  // Element (i, j) of the uncentred crossproducts (either order); kOne
  // stands for the constant (the sums and the weight).
  DoubleDouble Raw(int i, int j) const;
  // Centres the crossproducts and sums and writes them out (Finish).
  void Centre(GmDesign* design, double* sums, double* shift);
  // Without an intercept: true when the columns up to the constant's last,
  // in their forms, keep every pivot above 100 tol of its column's sum of
  // squares (Finish).
  bool LeadingFullRank(double tol) const;
  // Adds the products of the rows held back, row by row, into the upper
  // triangle of columns q0.. q0 + width - 1.
  void Flush();

  int columns_ = 0;
  int contColumns_ = 0;
  int levelColumns_ = 0;
  bool intercept_ = false;
  int oneFirst_ = 0, oneEnd_ = 0;     // without an intercept, the columns that add up to 1
  int leading_ = 0;                   // see LeadingColumns
  // Under ABSORB: the crossproducts of each innermost absorbed group are
  // taken about the group's means (its sums and weight, closed when the
  // group's counter changes), and only level centring applies (the
  // constant is absorbed).
  bool absorb_ = false;
  std::vector<DoubleDouble> groupSums_;
  DoubleDouble groupWeight_;
  uint32_t groupLevel_ = 0;
  void CloseGroup();
  std::vector<int> parent_;           // per column, see Parent
  // Slot pairs (child, parent) of the level-centred effects with the
  // parent's column offset of each child column, checked on every row to
  // put their values in corresponding columns.
  struct LevelSlot {
    int child, parent;
    std::vector<int> map;
  };
  std::vector<LevelSlot> levelSlots_;
  bool levelMismatch_ = false;
  // With level centring or without an intercept: the uncentred
  // crossproducts, sums and weight kept for Cross.
  std::vector<double> rawHi_, rawLo_;
  std::vector<DoubleDouble> rawSums_;
  size_t stride_ = 0;                 // row length of hi_ and lo_, a multiple of 8 past the columns
  std::vector<uint8_t> contColumn_;   // per column
  // Crossproducts as a square matrix of double-double sums split in their
  // high and low parts; only the upper triangle counts (each row's padding
  // past the last column takes products too, so that every row is added in
  // whole vectors, and is never read).
  std::vector<double> hi_, lo_;
  std::vector<DoubleDouble> sums_;    // per column, weighted sums
  std::vector<DoubleDouble> mean_;    // per column, its mean
  DoubleDouble weight_;
  bool sumsInRowZero_ = false;        // sums_ and weight_ are row 0 of the matrix
  int slotsConsecutive_ = -1;         // without CLASS effects: the slots fill consecutive columns (-1 not known)
  // Unit-weight rows of consecutive columns held back: kBlockRows rows of
  // `stride_` values (the row's values from column q0 on, zeros after).
  std::vector<double> pending_;
  int pendingRows_ = 0;
  int pendingFirst_ = -1;             // column of the rows' first value
  int pendingWidth_ = 0;              // values per row
};
