// Crossproducts in double-double precision for a model with an intercept
// and continuous columns. Every product of an observation's design values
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
// makes a change of parametrization like the intercept's.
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
  // Prepares the pass over `design`; continuous slots are those of effects
  // without CLASS variables, other than the intercept, and the dependents.
  explicit CentredSscp(const GmDesign& design);

  // True when the model has a continuous design column.
  bool HasContinuousColumns() const { return contColumns_ > 0; }
  // True when some column is taken about its mean within a level.
  bool HasLevelCentring() const { return levelColumns_ > 0; }

  // Adds the current design row (effectColumn, effectValue, obsWeight) and
  // its weight to design.sumWeights.
  void Add(GmDesign* design);

  // Ends the pass: centres the continuous columns, writes the matrix
  // rounded to double into the packed matrix at design.rowStarts, the sums
  // of the centred values into sums and each column's mean (0 for the other
  // columns) into shift (columnCount doubles each).
  void Finish(GmDesign* design, double* sums, double* shift);

  // After Finish: element (i, j) of the crossproducts with the continuous
  // columns about their means and the columns centred within a level left
  // uncentred (the matrix of a model without level centring).
  DoubleDouble InterceptCentredAt(int i, int j) const;

  // After Finish: takes the listed columns (centred within a level) back to
  // their uncentred values and writes the matrix, sums and shifts again.
  void KeepUncentred(GmDesign* design, const std::vector<int>& columns, double* sums, double* shift);

  // After Finish: element (i, j) of the centred double-double matrix,
  // whether column j was centred, its shift (its mean when centred, else
  // 0) and its mean.
  DoubleDouble At(int i, int j) const {
    const size_t at = i <= j ? Index(i, j) : Index(j, i);
    return {hi_[at], lo_[at]};
  }
  bool Centred(int j) const { return contColumn_[static_cast<size_t>(j)] != 0; }
  // The column a centred column is taken against: 0 (the intercept) or the
  // level's column of its parent effect; -1 when it is not centred.
  int Parent(int j) const { return Centred(j) ? parent_[static_cast<size_t>(j)] : -1; }
  DoubleDouble Shift(int j) const { return Centred(j) ? mean_[static_cast<size_t>(j)] : DoubleDouble{}; }
  DoubleDouble Mean(int j) const { return mean_[static_cast<size_t>(j)]; }

 private:
  // Rows held back before their products are added (see Flush).
  static constexpr int kBlockRows = 8;

  size_t Index(int i, int j) const { return static_cast<size_t>(i) * stride_ + static_cast<size_t>(j); }
  // Element (i, j) of the uncentred crossproducts (either order).
  DoubleDouble Raw(int i, int j) const;
  // Centres the crossproducts and sums and writes them out (Finish).
  void Centre(GmDesign* design, double* sums, double* shift);
  // Adds the products of the rows held back, row by row, into the upper
  // triangle of columns q0.. q0 + width - 1.
  void Flush();

  int columns_ = 0;
  int contColumns_ = 0;
  int levelColumns_ = 0;
  std::vector<int> parent_;           // per column, see Parent
  // Slot pairs (child, parent) of the level-centred effects, checked on
  // every row to put their values in corresponding columns.
  std::vector<std::pair<int, int>> levelSlots_;
  bool levelMismatch_ = false;
  // With level centring: the uncentred crossproducts, sums and weight kept
  // for KeepUncentred.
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
