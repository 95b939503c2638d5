# Table templates of TABFIT: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
# The profiles' columns under the variables' names (NAMED: a variable
# named like a statistic keeps its own name).
TABFIT.*             @Variable       NAMED      -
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
TABFIT.Estimates     ClassValue      -          ''
TABFIT.*             FunctionNumber  -          Function Number
TABFIT.MaxLikelihood SubIteration    -          Sub Iteration
TABFIT.MaxLikelihood LogLikelihood   BEST10.    -2 Log Likelihood
TABFIT.MaxLikelihood ConvCriterion   BEST10.    Convergence Criterion
TABFIT.MaxLikelihood $spans          SPAN       Parameter Estimates
TABFIT.*             Response        BEST10.    Response
# Columns headed by their own names.
TABFIT.*             Source          -          Source
TABFIT.*             DF              -          DF
TABFIT.*             Sample          -          Sample
TABFIT.*             Residual        -          Residual
TABFIT.*             Effect          -          Effect
TABFIT.*             Parameter       -          Parameter
TABFIT.*             Alpha           -          Alpha
TABFIT.*             Variable        -          Variable
TABFIT.*             Value           -          Value
TABFIT.*             Frequency       -          Frequency
TABFIT.*             Iteration       -          Iteration
TABFIT.*             Variance        -          Variance
TABFIT.ContrastEstimates Type        -          Type
TABFIT.Contrasts     Contrast        -          Contrast
TABFIT.ConvergenceStatus Reason      -          Reason
TABFIT.ConvergenceStatus Status      -          Status
TABFIT.Estimates     Note            SPARSE     Note
TABFIT.*             $need           UNUSED     the number of lines the table needs on a page; the listing has no pages
TABFIT.*             $ts             UNUSED     a layout switch; the listing lays the table out itself
TABFIT.*             $rjust          UNUSED     an alignment hint; the listing aligns the status text itself
TABFIT.ResponseFreqs $sp             UNUSED     the decimals the frequency columns have already
TABFIT.ResponseProbs $sp             UNUSED     the decimals the probability columns have already
TABFIT.ResponseFreqs $spans          SPAN       Response Profile
TABFIT.ResponseProbs $spans          SPAN       Response Profile
TABFIT.ResponseCov   $spans          SPAN       Covariance Matrix
TABFIT.ResponseDesign $spanr         SPAN       $rheader
TABFIT.ResponseDesign $spans         SPAN       Design Matrix
TABFIT.ResponseDesign $spane         UNUSED     the last column under the heading of $spanr
TABFIT.Estimates     $effectname     UNUSED     the Effect and Parameter columns are headed by their own names
TABFIT.Estimates     LowerCL         -          $alpha% Lower Limit
TABFIT.Estimates     UpperCL         -          $alpha% Upper Limit
