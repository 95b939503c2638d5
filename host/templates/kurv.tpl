# Table templates of KURV: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
# Nonlinear least squares: the statistics are approximate.
KURV.*                    DF              -          DF
KURV.*                    SS              BEST10.    Sum of Squares
KURV.*                    MS              BEST10.    Mean Square
KURV.*                    FValue          F10.2      F Value
KURV.*                    ProbF           PVALUE6.4  Approx Pr > F
KURV.*                    Estimate        BEST10.    Estimate
KURV.*                    StdErr          BEST10.    Approx Std Error
KURV.*                    LowerCL         BEST10.    Approx Lower 95% CL
KURV.*                    UpperCL         BEST10.    Approx Upper 95% CL
KURV.*                    Skewness        BEST8.     Skewness
KURV.*                    tValue          F8.2       t Value
KURV.*                    Probt           PVALUE6.4  Approx Pr > |t|
KURV.IterHistory          Iter            -          Iter
KURV.IterHistory          SSE             BEST10.    Sum of Squares
KURV.IterHistory          *               BEST10.    -
KURV.CorrB                *               F10.7      -
KURV.ParameterEstimates   $maxnaml        WIDTH      Parameter
KURV.ConvergenceStatus    Status          -          Status
KURV.ConvergenceStatus    Reason          -          Reason
