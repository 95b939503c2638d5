// The mixed-model-equation steps of the fit that the dense per-subject steps
// (rmlq.cc) hand over to: the sparse equations of a whole BY group (PROC
// option SPARSE) with their objective pieces, their derivatives by reverse
// and forward differentiation of the sparse factor, and the final-pass
// solution of the equations (fixed effects, random-effect predictions and
// their prediction-error variances).
#pragma once

#include <string>
#include <vector>

#include "remla/rmlstate.h"

// Fit settings of the sparse path, taken by rmlint before the start values:
// the equations carry the REML term themselves, and the first pass does not
// evaluate with G absent (the sparse equations need G^-1).
void rml_mme_fit_init(RmlState* s);
// Objective pass of the sparse equations (one call per pass: the BY group
// is one subject): adds log|C| + log|G| to logDetSum and y'Py to
// residQuadSum, sets residualDf from the fixed-effect pivots and, in the
// final pass, beta, the fixed-effect block of C^-1 in xvyCross and the
// random-effect solution. Returns 0.
int rml_sparse_w(RmlState* s);
// Derivative pass of the sparse equations: gradient and Hessian pieces of
// the G-side parameters into grad1 / hess1 (grad2 for the quadratic part
// under scoring). Returns 0.
int rml_sparse_wd(RmlState* s);
// After a usable fit with RANDOM SOLUTION: the random-effect solution and
// the prediction-error variances of every subject (kept by the sparse final
// pass, computed subject by subject otherwise) and the "SolutionR" table.
void rml_random_solution(RmlState* s);
// What the per-row df of the solutions need under Satterthwaite (method 2)
// or Kenward-Roger (1): the asymptotic covariance W of the q covariance
// parameters (packed) and, per solution, the derivatives of its
// prediction-error variance with respect to them (q values each).
struct RmlRandomDf {
  int method = 0;
  int q = 0;
  int maxDdf = 0;
  const double* W = nullptr;
  const double* grad = nullptr;
  int residualDf = -1;  // the inference's residual df; -1 the fit's N - rank X
};
// Without df (or method 0) every row has the residual df.
void rml_solution_r(RmlState* s, const RmlRandomDf* df = nullptr);
// The G tables of the RANDOM options G, GI, GC, GCI and GCORR at the
// current parameters (one subject's G).
void rml_g_tables(RmlState* s);

// Note 337/380 when G at the final parameters is not positive definite
// (final objective pass; leaves G^-1 in gMatrix).
void rml_g_note(RmlState* s);
// The V tables of the current subject when a V option lists it (final
// objective pass, before the subject's pieces are formed).
void rml_v_tables(RmlState* s);
// The R tables (REPEATED R, RI, RC, RCI, RCORR) of the subject's listed R
// blocks in the final objective pass.
void rml_r_tables(RmlState* s);
// One table of the subject's V (rTable 0) or R (1) in vWork, packed of
// order n: kind 0 the matrix, 1 its inverse (vWork holding the inverse of
// the Cholesky root), 2 the root, 3 the inverse root, 4 the correlations;
// on the data scale when the residual variance is profiled.
void rmloutv(RmlState* s, int kind, int subject, int n, int rTable);

// The labels of the random-effect columns of one subject (Effect, one cell
// per CLASS variable of the random effects and of the class SUBJECT=
// effects, which show the subject's levels there, the subject's number for
// each SUBJECT= effect with a continuous variable, the GROUP= level of the
// column's block), and the label columns of a table over them.
struct RmlRandomLabels {
  struct Row {
    std::string effect, group;
    std::vector<std::string> subjects;  // one per entry of subjectEntries
    std::vector<std::string> classCells;
  };
  std::vector<Row> rows;
  std::vector<int> classVars;
  std::vector<std::string> classNames;
  std::vector<int> subjectEntries;      // SUBJECT= entries with a continuous variable
  bool anyGroup = false;
  // Defines the Effect, CLASS-variable, Subject and Group columns of the
  // table being defined, each as wide as its widest label.
  void define(RmlState* s);
  // Sets the label cells to those of row `row`.
  void fill(size_t row);

 private:
  size_t effectWidth = 0, subjectWidth = 0, groupWidth = 0;
  std::vector<size_t> classWidth;
  std::vector<char> effectCell, groupCell;
  std::vector<std::vector<char>> subjectCells, classCells;
};
RmlRandomLabels rml_random_labels(const RmlState* s, int subject);
// The subject columns of a table over random-effect columns: "Subject" for
// one SUBJECT= effect with a continuous variable, "Sub0", "Sub1", ...
// (headed Subject1, Subject2, ...) for several; cells[k] of `width`
// characters for entry k.
void rml_subject_columns(RmlState* s, std::vector<std::vector<char>>& cells, size_t width);
// The level texts of combination `combo` of an effect of model m, joined by
// blanks.
std::string rml_combo_text(const LevModel* m, const LevEffect& e, int combo);
// The label of the GROUP= level of a covariance block: the effect's name and
// its level texts ("trt 1"), "Group n" for an effect with a continuous
// variable, "" without GROUP=.
std::string rml_group_text(const RmlState* s, const RmlCovBlock& blk);
