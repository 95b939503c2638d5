# Table templates of TIMEFIT and DOSRES (both write under the TIMEFIT
# paths): headings, display formats and hidden columns of their output
# tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
# Statistics with two decimals, p-values with four (<.0001 below), estimates
# and standard errors with about eight significant digits. The labels of
# the columns come with the tables (the catalogue's texts).
TIMEFIT.*                 DF              BEST6.     DF
TIMEFIT.*                 Estimate        BEST10.    -
TIMEFIT.*                 StdErr          BEST10.    -
TIMEFIT.*                 LowerCL         BEST10.    -
TIMEFIT.*                 UpperCL         BEST10.    -
TIMEFIT.*                 ChiSq           F10.2      -
TIMEFIT.*                 ProbChiSq       PVALUE6.4  -
TIMEFIT.*                 @Level          -          ''
TIMEFIT.IterHistory       Loglike         BEST12.    -
TIMEFIT.IterHistory       Ridge           BEST6.     -
TIMEFIT.IterHistory       @value          BEST10.    -
TIMEFIT.ParameterEstimates Parameter      -          Parameter
TIMEFIT.ParameterEstimates $spans         UNUSED     names the first confidence limit; no heading spans the limits, whose own headings ("95% Lower Confidence Limit") already say what a span would
TIMEFIT.ParameterEstimates $spane         UNUSED     names the last confidence limit; no heading spans the limits (see $spans)
TIMEFIT.ParameterEstimates $alpha         UNUSED     the confidence level in percent, which the limits' own headings carry
TIMEFIT.ConvergenceStatus Status          -          Status
TIMEFIT.ConvergenceStatus Reason          -          Reason
TIMEFIT.ConvergenceStatus Label           -          Label
TIMEFIT.ParmInfo          Parameter       -          Parameter
TIMEFIT.ParmInfo          Effect          -          Effect
TIMEFIT.ClassLevels       $WD             WIDTH      Values
TIMEFIT.ClassLevels       Values          WRAP       -
TIMEFIT.CovB              $Id             UNUSED     true when the parameter names are narrower than 201 characters, which they always are here: the Variable column names the rows of every panel
TIMEFIT.CorrB             $Id             UNUSED     true when the parameter names are narrower than 201 characters, which they always are here: the Variable column names the rows of every panel
TIMEFIT.LastHess          $Id             UNUSED     true when the parameter names are narrower than 201 characters, which they always are here: the Variable column names the rows of every panel
TIMEFIT.LastGrad          $Hjust          UNUSED     the side ('r' or 'l') the parameter names align to over their columns; the listing aligns every heading over its numbers
TIMEFIT.LastHess          $Title          TITLE      -
TIMEFIT.LastHess          $Hjust          UNUSED     the side ('r' or 'l') the parameter names align to over their columns; the listing aligns every heading over its numbers
# The natural response rate estimated with OPTC is the parameter "_C_": its
# columns in the iteration history and the last gradient and Hessian are
# headed by that name, as its row of the parameter estimates is.
TIMEFIT.*                 _C_             -          _C_
TIMEFIT.Type3Analysis     Variable        -          Effect
TIMEFIT.Type3Analysis     WaldChiSq       F10.4      Wald Chi-Square
TIMEFIT.Type3Analysis     ProbChiSq       PVALUE6.4  Pr > ChiSq
# The probability plots' estimate tables: lifetimes, probabilities and
# their limits, the Turnbull table and the EM history.
TIMEFIT.ProbEstimates         $title2     SHOW       -
TIMEFIT.ProbEstimates         $spans      SPAN       Confidence Limits
TIMEFIT.ProbEstimates         $spane      UNUSED     names the last column under the spanning heading $spans starts (the renderer pairs them); it has no text of its own
TIMEFIT.ProbEstimates         Lifetime    BEST10.    Lifetime
TIMEFIT.ProbEstimates         Lifelower   BEST10.    Lower Lifetime
TIMEFIT.ProbEstimates         Lifeupper   BEST10.    Upper Lifetime
TIMEFIT.ProbEstimates         Prob        BEST10.    Probability
TIMEFIT.ProbEstimates         KM          BEST10.    Kaplan-Meier Estimate
TIMEFIT.ProbEstimates         SeKM        BEST10.    KM Standard Error
TIMEFIT.ProbEstimates         Lower       BEST10.    Lower Limit
TIMEFIT.ProbEstimates         Upper       BEST10.    Upper Limit
TIMEFIT.ProbEstimates         Stderr      BEST10.    Standard Error
TIMEFIT.ProbEstimates         Label       -          Label
TIMEFIT.turnbull          $title1         SHOW       -
TIMEFIT.turnbull          $title2         SHOW       -
TIMEFIT.turnbull          $spans          SPAN       Innermost Interval
TIMEFIT.turnbull          $spane          UNUSED     names the last column under the spanning heading $spans starts (the renderer pairs them); it has no text of its own
TIMEFIT.turnbull          Left            BEST10.    Lower Lifetime
TIMEFIT.turnbull          Right           BEST10.    Upper Lifetime
TIMEFIT.turnbull          Prob            BEST10.    Probability
TIMEFIT.turnbull          Grad            BEST10.    Reduced Gradient
TIMEFIT.turnbull          Mult            BEST10.    Lagrange Multiplier
TIMEFIT.turnbull          Label           -          Label
TIMEFIT.EMIterHistory     Iter            BEST6.     Iteration
TIMEFIT.EMIterHistory     Loglike         BEST12.    Log Likelihood
TIMEFIT.EMIterHistory     Label           -          Label
