// The linear-combination kernel of REMLA's inference: one request record,
// RmlLinComb, carries a coefficient matrix L over the fixed-effect columns
// (or ready estimates with their variances), the fixed-effect solution b and
// its covariance C; the evaluators compute L b, L C L', the t, z or Wald F
// statistic, its denominator degrees of freedom (given, or by the
// Satterthwaite or Kenward-Roger method from the derivatives of C and the
// asymptotic covariance W of the covariance parameters), p-values,
// confidence limits, density ordinates, the ANOVA-type F statistic and the
// Hotelling-Lawley approximations. Results stay in the record; degenerate
// cases give the ordinary missing value or .I / .M for an infinite
// statistic of a positive or negative estimate.
//
// Symmetric matrices are packed by rows of their lower triangle.
#pragma once

#include <cstdint>

struct RmlState;
struct RmlCentring;

struct RmlLinComb {
  int32_t nRows;             // k, rows of L
  int32_t nCols;             // p, columns of L
  int32_t nSparse;           // order of the sparse equations (unused by the dense kernel)
  double* coef;              // L, k rows of p values
  double* covB;              // C, packed p x p (the adjusted one under Kenward-Roger)
  double* beta;              // b, p values (rmllife: element i is the estimate)
  double* spFactor;
  double* spWork;
  int32_t* spRows;
  int32_t* spPerm;
  uint16_t sparse;
  uint16_t anovaF;           // also the ANOVA-type F statistic
  double anovaNumDf;
  double anovaDenDf;
  double anovaQuad;
  double anovaFValue;
  double anovaProbF;
  double anovaProbChiSq;
  uint16_t tMode;            // rmllife: 1 t, 0 z; rmllif: 1 one-row t, 0 Wald F
  uint16_t chiSq;
  uint16_t cl;
  uint16_t ordinates;
  uint16_t hotelling;
  uint16_t hlps;             // 0 McKeon (HLM), 1 Pillai-Samson (HLPS)
  int32_t hlDim;             // order t of the unstructured block
  double hlN;                // the between-subject df
  int32_t ddfMethod;         // 0 none, 1 Kenward-Roger, 2 Satterthwaite
  int32_t nCovParm;          // q
  int32_t dStride;           // doubles between the derivative matrices in dCov
  double* asyCov;            // W, packed q x q
  double* dCov;              // q packed p x p matrices P_j = dC/dtheta_j
  double* work2;             // p x p full work
  double* work3;             // packed p x p work (Kenward-Roger: 1 + q packed p x p)
  double* grad;              // q work values
  double* spWork2;
  double* adjCov;            // the unadjusted C under Kenward-Roger, else packed p x p work
  double** spDValue;
  int32_t** spDIndex;
  int32_t sided;             // -1 lower, 0 two-sided, 1 upper
  int32_t maxDdf;            // upper bound of computed df
  char* sweepStatus;         // at least max(k, p) status bytes
  double numDf;
  double denDf;
  double alpha;
  double fScale;             // Kenward-Roger scale lambda (0 none)
  double tol;                // singularity tolerance
  double* work;              // at least 2 max(k, p) doubles
  double* estOut;            // k estimates
  double* covOut;            // packed k x k L C L'
  double estimate;
  double stdErr;
  double chiSqValue;
  double stat;
  double prob;
  double probChiSq;
  double lower;
  double upper;
  double ordStat;
  double ordChiSq;
};

// Element i of given estimates (beta[i], covB diagonal (i, i)).
void rmllife(RmlLinComb* r, int i);
// The k-row request in coef.
void rmllif(RmlLinComb* r);
// rmllif of rows over the fixed columns as given where b, C and the
// derivatives of C are those of the fit's columns, taken about their
// centres by centring (remla/rmlcentre.h; null: none): every product is
// formed from L S, and the ANOVA-type statistic keeps the L L' of the rows
// as given. coef is left as it was.
void rml_lif_given(RmlLinComb* r, const RmlCentring* centring);
// The chi-square form of the ANOVA-type statistic of the last rmllif: its
// numerator df times its F (missing when either is), which anovaProbChiSq
// compares with the chi-square distribution of that df.
double rml_anova_chisq(const RmlLinComb* r);
// Results of a request whose variance is not above tol.
void MissRmlLine(RmlLinComb* r);
// Hotelling-Lawley F approximation of the Wald statistic (HLM or HLPS).
void Hotelling(RmlLinComb* r);
// Denominator df of the request by Satterthwaite's method (L C L' in covOut).
double Satterthwaite(RmlLinComb* r);
// Denominator df by the Kenward-Roger method; sets fScale.
double KenwardRoger(RmlLinComb* r);

// The inference of a BY group after a usable fit: the fixed-effect
// covariance and its derivatives, the asymptotic covariance of the
// covariance parameters, the denominator degrees of freedom and the tests
// of the fixed effects.
void rml_inference(RmlState* s);
