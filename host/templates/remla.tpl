# Table templates of REMLA: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
# The column headings are the procedure's own (its message set); the
# entries give the formats: statistics with two decimals, p-values with
# four (<.0001 below), estimates, standard errors and limits with about
# eight significant digits, degrees of freedom as counts or with decimals.
REMLA.*                   Estimate        BEST10.    -
REMLA.*                   StdErr          BEST10.    -
REMLA.*                   StdErrPred      BEST10.    -
REMLA.*                   Ratio           BEST10.    -
REMLA.*                   Lower           BEST10.    -
REMLA.*                   Upper           BEST10.    -
REMLA.*                   AdjLower        BEST10.    -
REMLA.*                   AdjUpper        BEST10.    -
REMLA.*                   ZValue          F8.2       -
REMLA.*                   tValue          F8.2       -
REMLA.*                   FValue          F8.2       -
REMLA.*                   ANOVAFValue     F8.2       -
REMLA.*                   ChiSq           F8.2       -
REMLA.*                   ANOVAChiSq      F8.2       -
REMLA.*                   ProbZ           PVALUE6.4  -
REMLA.*                   Probt           PVALUE6.4  -
REMLA.*                   ProbF           PVALUE6.4  -
REMLA.*                   ANOVAProbF      PVALUE6.4  -
REMLA.*                   ProbChiSq       PVALUE6.4  -
REMLA.*                   ANOVAProbChiSq  PVALUE6.4  -
REMLA.*                   Adjp            PVALUE6.4  -
REMLA.*                   DF              BEST6.     -
REMLA.*                   NumDF           BEST6.     -
REMLA.*                   DenDF           BEST6.     -
REMLA.*                   ErrorDF         BEST6.     -
REMLA.*                   ANOVANumDF      BEST6.     -
REMLA.*                   ANOVADenDF      BEST6.     -
REMLA.*                   Alpha           BEST6.     -
REMLA.*                   SS              BEST10.    -
REMLA.*                   MS              BEST10.    -
REMLA.*                   LogBound        BEST10.    -
REMLA.*                   @Cov            BEST10.    -
# The CLASS variables' levels of the LS-means under the variables' names
# (NAMED: a variable named like a statistic keeps its own name and format).
REMLA.*                   @Var            NAMED      -
REMLA.*                   @NumVar         NAMED      -
# The ordinates (PROC ORD) are densities: significant digits, as the
# estimates.
REMLA.*                   Ordt            BEST10.    -
REMLA.*                   OrdZ            BEST10.    -
REMLA.*                   OrdF            BEST10.    -
REMLA.*                   OrdC            BEST10.    -
REMLA.*                   OrdChiSq        BEST10.    -
# Description and value lists read as lines, without column headings.
REMLA.ModelInfo           Descr           -          ''
REMLA.ModelInfo           Value           -          ''
REMLA.Dimensions          Descr           -          ''
REMLA.Dimensions          Value           -          ''
REMLA.FitStatistics       Descr           -          ''
REMLA.FitStatistics       Value           BEST10.    ''
REMLA.Posterior           Descr           -          ''
REMLA.Posterior           Value           -          ''
# The convergence status: 0 converged, 1 stopped, 2 failed; the two flags
# are 1 when G and the Hessian are positive definite.
REMLA.ConvergenceStatus   Status          -          Status
REMLA.ConvergenceStatus   pdG             -          G Positive Definite
REMLA.ConvergenceStatus   pdH             -          Hessian Positive Definite
# The second mean's levels of a difference: "_" and the variable's name.
REMLA.Diffs               @_NumVar        NAMED      -
REMLA.Diffs               @_Var           NAMED      -
# The report of a simulated adjustment: its quantile and tail-probability
# columns head themselves by the confidence levels.
REMLA.SimResults     Method          -          Method
REMLA.SimResults     Quantile        -          $alphaval% Quantile
REMLA.SimResults     Alpha           -          $halpha
REMLA.SimResults     LowerCL         -          Lower $acc% CL
REMLA.SimResults     UpperCL         -          Upper $acc% CL
# The values of a CLASS variable of many levels break over lines.
REMLA.ClassLevels         Values          WRAP       -
# A prior's density components are named by their number and type, the
# bound's rows by the technique: the parameter columns after them are values.
REMLA.Base                Type            ID         -
REMLA.Bound               Technique       ID         -
