# Table templates of FAMLIN: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
# Statistics with two decimals, p-values with four (<.0001 below), estimates
# and standard errors with about eight significant digits.
FAMLIN.*                  Estimate        BEST10.    Estimate
FAMLIN.*                  StdErr          BEST10.    Standard Error
FAMLIN.*                  LowerCL         BEST10.    Lower CL
FAMLIN.*                  UpperCL         BEST10.    Upper CL
FAMLIN.*                  ChiSq           F10.2      Chi-Square
FAMLIN.ParameterEstimates ChiSq           F10.2      Wald Chi-Square
FAMLIN.*                  ProbChiSq       PVALUE6.4  Pr > ChiSq
FAMLIN.*                  FValue          F10.2      F Value
FAMLIN.*                  ProbF           PVALUE6.4  Pr > F
FAMLIN.*                  NumDF           BEST6.     Num DF
FAMLIN.*                  DenDF           BEST6.     Den DF
FAMLIN.*                  DF              BEST6.     DF
FAMLIN.*                  Z               F8.2       Z
FAMLIN.*                  ProbZ           PVALUE6.4  Pr > |Z|
FAMLIN.*                  Alpha           BEST6.     Alpha
FAMLIN.*                  Deviance        BEST10.    Deviance
FAMLIN.*                  Loglike2        BEST10.    -
FAMLIN.*                  @Level          -          ''
FAMLIN.ModelFit           Value           BEST10.    Value
FAMLIN.ModelFit           ValueDF         BEST10.    Value/DF
FAMLIN.IterParms          Loglike         BEST10.    Log Likelihood
# The observation statistics: the observation number names the rows of
# each slice of the table.
FAMLIN.ObStats            Observation     ID         Observation
FAMLIN.ObStats            Pred            BEST9.     Predicted Value
FAMLIN.ObStats            Xbeta           BEST9.     Linear Predictor
FAMLIN.ObStats            Std             BEST9.     Standard Error of Linear Predictor
FAMLIN.ObStats            Hesswgt         BEST9.     Hessian Weight
FAMLIN.ObStats            Lower           BEST9.     Lower Confidence Limit
FAMLIN.ObStats            Upper           BEST9.     Upper Confidence Limit
FAMLIN.ObStats            Resraw          BEST9.     Raw Residual
FAMLIN.ObStats            Reschi          BEST9.     Pearson Residual
FAMLIN.ObStats            Resdev          BEST9.     Deviance Residual
FAMLIN.ObStats            Stresdev        BEST9.     Standardized Deviance Residual
FAMLIN.ObStats            Streschi        BEST9.     Standardized Pearson Residual
FAMLIN.ObStats            Reslik          BEST9.     Likelihood Residual
# The LRCI table: the confidence level under its title.
FAMLIN.LRCI               $title2         TITLE      -
