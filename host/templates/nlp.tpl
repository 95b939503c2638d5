# Table templates of the nonlinear optimizer that SEMRA and RANCURV run,
# whose tables open under the root "Base.NLP.": headings and display formats
# (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# The optimizer names its columns only; the headings are these.
NLP.*                  $TitleText      SHOW       -
NLP.*                  $TitleText1     SHOW       -
NLP.*                  $TitleText2     SHOW       -
NLP.*                  Number          -          N
NLP.*                  Parameter       -          Parameter
NLP.*                  Estimate        -          Estimate
NLP.*                  Alpha           -          Alpha
# The convergence status reads as its reason (the status code stays in the data).
NLP.ConvergenceStatus  Status          HIDE       -
NLP.ConvergenceStatus  Reason          -          ''
# The iteration history: the technique's columns.
NLP.IterHist           Iter            -          Iter
NLP.IterHist           Ac1             -          ''
NLP.IterHist           Rest            -          Restarts
NLP.IterHist           NFun            -          Function Calls
NLP.IterHist           Act             -          Active Constraints
NLP.IterHist           Ac2             -          ''
NLP.IterHist           OptCrit         -          Objective Function
NLP.IterHist           DifCrit         -          Objective Function Change
NLP.IterHist           MaxGrad         -          Max Abs Gradient Element
NLP.IterHist           Lambda          -          Lambda
NLP.IterHist           Rho             -          Ratio Between Actual and Predicted Change
NLP.IterHist           Slope           -          Slope of Search Direction
NLP.IterHist           Ridge           -          Ridge
NLP.IterHist           Alpha           -          Step Size
NLP.IterHist           Radius          -          Trust Region Radius
NLP.IterHist           ConMax          -          Maximum Constraint Violation
NLP.IterHist           Pred            -          Predicted Function Reduction
NLP.IterHist           LFGMax          -          Maximum Gradient Element of the Lagrangian
NLP.IterHist           MeritF          -          Merit Function
NLP.IterHist           DifMerit        -          Merit Function Change
NLP.IterHist           StdDev          -          Std Dev of Simplex Values
NLP.IterHist           Delta           -          Restart Vertex Length
NLP.IterHist           Size            -          Simplex Size
# Estimates, bounds and derivatives of the parameters.
NLP.ParameterEstimates AppStdErr       -          Approx Std Err
NLP.ParameterEstimates tValue          F8.2       t Value
NLP.ParameterEstimates Probt           PVALUE6.4  Approx Pr > |t|
NLP.ParameterEstimates GradObj         -          Gradient Objective Function
NLP.ParameterEstimates GradLag         -          Gradient Lagrange Function
NLP.ParameterEstimates LowerBC         -          Lower Bound Constraint
NLP.ParameterEstimates UpperBC         -          Upper Bound Constraint
NLP.ParameterEstimates ActiveBC        -          Active Bound Constraint
NLP.ParameterEstimates LinDep          -          ''
NLP.FiniteDiff         Forward         -          Forward Difference Interval
NLP.FiniteDiff         Central         -          Central Difference Interval
NLP.FiniteDiff         Constant        -          ''
NLP.OptStartRes        Function        -          Function
NLP.OptStartRes        Value           -          Value
NLP.ProjGrad           FreeDimension   -          Free Dimension
NLP.ProjGrad           ProjGrad        -          Projected Gradient
NLP.Lagrange           Parameter1      -          Active Constraint
NLP.Lagrange           Parameter2      -          ''
NLP.Lagrange           Lagrange        -          Lagrange Multiplier
NLP.Lagrange           SecondOrder     -          Second-Order Multiplier
# Linear constraints written out as equations: the terms need no headings.
NLP.LinCon             Residual        -          Residual
NLP.LinCon             Colon           -          ''
NLP.LinCon             Restriction     -          ''
NLP.LinCon             Left            -          ''
NLP.LinCon             Relation        -          ''
NLP.LinConSol          Residual        -          Residual
NLP.LinConSol          Restriction     -          ''
NLP.LinConSol          Left            -          ''
NLP.LinConSol          Relation        -          ''
NLP.LinConDel          Left            -          ''
NLP.LinConDel          Relation        -          ''
NLP.*                  @Sign           -          ''
NLP.*                  @Coefficient    -          ''
NLP.*                  @Asterisk       -          ''
NLP.*                  @Parameter      -          ''
NLP.NonLinCons         lbr             -          ''
NLP.NonLinCons         rbr             -          ''
NLP.NonLinCons         Value           -          Value
NLP.NonLinCons         Residual        -          Residual
NLP.NonLinCons         Lagrange        -          Lagrange Multiplier
NLP.NonLinCons         Restriction     -          ''
NLP.NonLinCons         LinDep          -          ''
NLP.DepBoundCons       Kind            -          Kind
# The Jacobian of the nonlinear constraints: a row per constraint, a column
# per parameter.
NLP.Jacobian           Variable        -          Constraint
NLP.Jacobian           *               NAMED      -
# Linear dependencies among the parameters, written out as equations.
NLP.LinDep             Variable        -          ''
NLP.LinDep             Equal           -          ''
NLP.LinDep             Constant        -          ''
NLP.LinDep             Sign            -          ''
NLP.LinDep             Coefficient     -          ''
NLP.LinDep             Asterisk        -          ''
NLP.LinDep             Parameter       -          ''
NLP.Eigenvalues        Eigenvalue      -          Eigenvalue
NLP.Eigenvalues        Asterisk        -          ''
NLP.WaldLimits         LowerWald       -          Lower Wald Limit
NLP.WaldLimits         UpperWald       -          Upper Wald Limit
NLP.WaldPLLimits       LowerPLI        -          Lower Profile Likelihood Limit
NLP.WaldPLLimits       UpperPLI        -          Upper Profile Likelihood Limit
NLP.WaldPLLimits       LowerWald       -          Lower Wald Limit
NLP.WaldPLLimits       UpperWald       -          Upper Wald Limit
# The derivative check's tables.
NLP.GradTest           Variable        -          Parameter
NLP.GradTest           Test            -          Test
NLP.ResDistr           LowerB          -          ''
NLP.ResDistr           Dash            -          ''
NLP.ResDistr           UpperB          -          ''
NLP.ResDistr           Number          -          Count
NLP.ResDistr           Pct             -          Percent
NLP.ResDistr           Bar             -          ''
NLP.ResDistr           Cast            -          ''
