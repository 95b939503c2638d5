// The random columns taken about a centre. A random slope on a covariate far
// from 0 (a year, a date, a map coordinate) has a column that is nearly a
// multiple of the intercept's: G in those columns holds the intercept's
// variance at the covariate's 0, far from the data, which correlates with
// the slope's to within a rounding of -1, and the fit lost its digits or
// stopped short (the likelihood of a random intercept and year slope ran
// to its evaluation limit 17 above lme4's optimum).
//
// Where a RANDOM statement holds the intercept and effects of one
// covariate each, and its structure's set of matrices is closed under the
// change the centre makes (G -> T G T' below: UN of full order, FA0 of full
// order), the data pass takes each such covariate's column about its first
// value c (the column's value less c), the fit runs in those columns, and
// the tables are taken back to the columns as given. With Z~ = Z T (T the
// identity but T[i][x] = -c for the intercept's position i and the
// covariate's x in the block), the random effects as given are u = T u~
// and G = T G~ T': UN's parameters (G's elements) map linearly, FA0's
// loadings are the lower root of T G~ T'; the asymptotic covariance of the
// parameters maps through the map's Jacobian. V, the likelihood and every
// fixed-effect result are the same in either columns.
//
// UN bounds G's variances below by 0. In the centred columns that bound is
// on the variances at the covariate's first value, not at its 0: the two
// differ only where the optimum's G is not positive semidefinite, and the
// bound in the columns as given would move that optimum with the
// covariate's origin.
#pragma once

#include <utility>
#include <vector>

struct RmlState;

// Decides which random effects are centred (s->zCentred, per effect of the
// random model) and clears their centres (s->zCentre, missing until the
// first value sets it). Called before the data pass's rows are formed.
void rml_zcentre_plan(RmlState* s);

// The value of random effect e's column for a row: the value less its
// centre for a centred effect (the first value sets the centre).
inline double rml_zcentre_value(RmlState* s, int e, double v);

// The change of the random columns of a fitted BY group.
struct RmlZMap {
  struct Block {
    int block = -1;           // the covariance block
    int n = 0;                // its dimension
    int first = 0;            // its first covariance parameter
    int type = 0;             // its structure
    std::vector<double> T;    // n x n by rows: u = T u~
  };
  std::vector<Block> blocks;

  bool active() const { return !blocks.empty(); }
  // The block entry of covariance block b, or null.
  const Block* of(int b) const;
  // The natural covariance parameters (q of them) of the centred columns
  // to those of the columns as given, in place.
  void to_given_theta(double* theta, int q) const;
  // The inverse (a start given in the columns as given to the fit's).
  void to_fit_theta(double* theta, int q) const;
  // The Jacobian of to_given_theta at theta (q x q by rows).
  std::vector<double> jacobian(const double* theta, int q) const;
  // A packed q x q covariance of the natural parameters at theta carried to
  // the columns as given (J W J').
  void to_given_cov(double* W, int q, const double* theta) const;
  // The variance of each parameter alone (q values) carried along, each the
  // sum of the squared Jacobian's row times them (a size in the units of
  // the parameter as given, for the tests that call a variance 0).
  std::vector<double> to_given_alone(const double* alone, int q, const double* theta) const;
  // One block's u~ (n values) to u = T u~, in place.
  static void to_given_u(const Block& b, double* u);
  // A block's n x n covariance (packed) to T C T', in place.
  static void to_given_block(const Block& b, double* C);
  // A block's inverse covariance (packed) to T^-T C^-1 T^-1, in place.
  static void to_given_inverse_block(const Block& b, double* Ci);
  // A block's lower root L~ (packed) to the lower root of T L~ L~' T' with a
  // non-negative diagonal, by plane rotations of T L~ (no cross-products
  // formed, so the root keeps its digits where T G~ T' is nearly singular).
  static void to_given_root_block(const Block& b, double* L);
  // Coefficients over a block's columns as given to those over the centred
  // ones (l' u = (T' l)' u~), in place.
  static void to_fit_coef(const Block& b, double* l);
};

// The map of the fit's centred random columns (empty when none is).
RmlZMap rml_zmap(const RmlState* s);

// The random effects of one fitted subject (its q random columns) as
// given, each a combination of the fit's columns: per column j the
// (column, weight) pairs of row j of the block-diagonal T (j itself, 1,
// outside centred blocks).
std::vector<std::vector<std::pair<int, double>>> rml_zcentre_targets(const RmlState* s, const RmlZMap& zmap);

// The size of each row of covariance block b's columns: the largest
// magnitude of a centred covariate's values (its slope's standard deviation
// is in units of 1 over it), 1 for the others; empty when the block's
// columns are as given.
std::vector<double> rml_zcentre_sizes(const RmlState* s, int b);

// Sets each centred G block's rowUnit (1 over its columns' sizes squared)
// once the data pass has seen the columns' values.
void rml_zcentre_units(RmlState* s);

// Per covariance parameter (q of them) the factor of its natural size that
// its block's centred columns give it: a slope's variance is in units of 1
// over its column's size squared, a covariance and a loading in the roots
// of those; 1 elsewhere.
std::vector<double> rml_zcentre_parameter_units(const RmlState* s, int q);

// The fit's covariance parameters on their natural scale, the profiled
// residual variance last (n of them).
std::vector<double> rml_natural_theta(const RmlState* s, int n);

#include "remla/rmlstate.h"
#include "frame/missing.h"
#include <cmath>

inline double rml_zcentre_value(RmlState* s, int e, double v) {
  if (s->zCentred == nullptr || !s->zCentred[e]) return v;
  double& c = s->zCentre[e];
  if (qor_is_missing(c)) {
    if (!std::isfinite(v) || qor_is_missing(v)) return v;
    c = v;
  }
  const double z = v - c;
  if (std::fabs(z) > s->zSpread[e]) s->zSpread[e] = std::fabs(z);
  return z;
}
