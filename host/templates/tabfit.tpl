# Table templates of TABFIT: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
TABFIT.*             Control         HIDE       -
TABFIT.*             ChiSq           F10.2      Chi-Square
TABFIT.*             ProbChiSq       PVALUE6.4  Pr > ChiSq
TABFIT.*             StdErr          BEST10.    Standard Error
TABFIT.*             LowerCL         -          Lower Limit
TABFIT.*             UpperCL         -          Upper Limit
TABFIT.*             SampleSize      -          Sample Size
TABFIT.*             FunctionNum     -          Function Number
TABFIT.*             DFkey           -          ''
TABFIT.*             $aheader        SHOW       -
TABFIT.*             $eheader        SHOW       -
TABFIT.*             $cheader        SHOW       -
TABFIT.*             $rfheader       SHOW       -
TABFIT.*             $rdheader       SHOW       -
TABFIT.*             $pheader        SHOW       -
TABFIT.ResponseProbs $rfheader       TITLE      -
TABFIT.ResponseFreqs $rfheader       TITLE      -
TABFIT.PopProfiles   SampleSize      -          $ssheader
TABFIT.*             @SampleVariable2 HIDE      -
TABFIT.*             $showvalues     UNUSED     TABFIT leaves the population and response values out under NOPREDVAR
TABFIT.*             $showsampnum    UNUSED     the sample number is always listed
TABFIT.*             $showfuncnum    UNUSED     the function number is always listed
TABFIT.*             $funcsz         UNUSED     the width of the function number, which its column has
TABFIT.*             Estimate        BEST10.    Estimate
TABFIT.Estimates     Note            SPARSE     -
TABFIT.Estimates     ClassValue      -          ''
TABFIT.*             FunctionNumber  -          Function Number
TABFIT.MaxLikelihood SubIteration    -          Sub Iteration
TABFIT.MaxLikelihood LogLikelihood   BEST10.    -2 Log Likelihood
TABFIT.MaxLikelihood ConvCriterion   BEST10.    Convergence Criterion
TABFIT.*             Response        BEST10.    -
