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
# Columns of the user's variables (the response, ID, FREQ, WEIGHT, OFFSET and
# model variables, the CLASS variables' levels) under their own names: a
# variable named like a statistic keeps its name and its own format.
FAMLIN.*                  @Y              NAMED      -
FAMLIN.*                  @Yclass         NAMED      -
FAMLIN.*                  @Numeric        NAMED      -
FAMLIN.*                  @Character      NAMED      -
FAMLIN.*                  @Var            NAMED      -
FAMLIN.ModelFit           Value           BEST10.    Value
FAMLIN.ModelFit           ValueDF         BEST10.    Value/DF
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
# Iteration histories (template ithist): the iteration, the refit's label,
# the ridge and the log likelihood; the parameters are headed by their
# names (Prm1, ..., labelled by the module).
FAMLIN.ithist             Iter            -          Iter
FAMLIN.ithist             Ridge           BEST10.    Ridge
FAMLIN.ithist             Loglike         BEST10.    Log Likelihood
# The GEE iteration histories: the parameters' columns (Intercept1, Prm1,
# Alpha1, ...) are headed by their names (the refits' table the same).
FAMLIN.GEEItHist          @Value          NAMED      -
# Tables whose columns are headed by their own names.
FAMLIN.ConvergenceStatus  Status          -          Status
FAMLIN.ConvergenceStatus  Reason          -          Reason
FAMLIN.Parminfo           Parameter       -          Parameter
FAMLIN.Parminfo           Effect          -          Effect
FAMLIN.parameterestimates Parameter       -          Parameter
FAMLIN.Type3GEESc         Source          -          Source
FAMLIN.Type3GEEWald       Source          -          Source
FAMLIN.GEELogORInfo       Pair            -          Pair
FAMLIN.contrasts          Contrast        -          Contrast
FAMLIN.contrasts          Type            -          Type
FAMLIN.coeff              Label           -          Label
FAMLIN.coeff              Row             -          Row
FAMLIN.lindep             Contrast        -          Contrast
FAMLIN.lindep             Row             -          Row
FAMLIN.nonest             Contrast        -          Contrast
FAMLIN.nonest             Row             -          Row
FAMLIN.estimates          Label           -          Label
FAMLIN.lsmeans            Effect          -          Effect
FAMLIN.lsmeandiffs        Effect          -          Effect
# LS-mean differences: the second level of each classification variable
# under its name with a leading underscore.
FAMLIN.lsmeandiffs        @_Var           NAMED      -
# The LRCI table: each searched parameter's end points, the parameter
# vector there under the parameters' names; the confidence level under the
# title.
FAMLIN.conf               Parameter       -          Parameter
FAMLIN.conf               Side            ID         Side
FAMLIN.conf               @Limits         NAMED      -
FAMLIN.conf               $title2         SHOW       -
# The working correlation (or covariance) matrix: its columns Col1, Col2, ...
FAMLIN.GEEWCorr           Col1            NAMED      -
FAMLIN.GEEWCorr           Col2            NAMED      -
FAMLIN.GEEWCorr           Col3            NAMED      -
FAMLIN.GEEWCorr           Col4            NAMED      -
FAMLIN.GEEWCorr           Col5            NAMED      -
FAMLIN.GEEWCorr           Col6            NAMED      -
FAMLIN.GEEWCorr           Col7            NAMED      -
FAMLIN.GEEWCorr           Col8            NAMED      -
FAMLIN.GEEWCorr           Col9            NAMED      -
FAMLIN.GEEWCorr           Col10           NAMED      -
FAMLIN.GEEWCorr           Col11           NAMED      -
FAMLIN.GEEWCorr           Col12           NAMED      -
FAMLIN.GEEWCorr           Col13           NAMED      -
FAMLIN.GEEWCorr           Col14           NAMED      -
FAMLIN.GEEWCorr           Col15           NAMED      -
FAMLIN.GEEWCorr           Col16           NAMED      -
FAMLIN.GEEWCorr           Col17           NAMED      -
FAMLIN.GEEWCorr           Col18           NAMED      -
FAMLIN.GEEWCorr           Col19           NAMED      -
FAMLIN.GEEWCorr           Col20           NAMED      -
FAMLIN.GEEWCorr           Col21           NAMED      -
FAMLIN.GEEWCorr           Col22           NAMED      -
FAMLIN.GEEWCorr           Col23           NAMED      -
FAMLIN.GEEWCorr           Col24           NAMED      -
FAMLIN.GEEWCorr           Col25           NAMED      -
FAMLIN.GEEWCorr           Col26           NAMED      -
FAMLIN.GEEWCorr           Col27           NAMED      -
FAMLIN.GEEWCorr           Col28           NAMED      -
FAMLIN.GEEWCorr           Col29           NAMED      -
FAMLIN.GEEWCorr           Col30           NAMED      -
# The values of a CLASS variable of many levels break over lines.
FAMLIN.ClassLevels        Values          WRAP       -
