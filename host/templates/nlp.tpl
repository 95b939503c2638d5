# Table templates of the nonlinear optimizer that SEMRA and RANCURV run
# (see host/otb_templates.h): the headings of its tables' columns. One
# entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# The one-character marks of the iteration history, the brackets around a
# constraint's number and the pieces of a constraint's formula (sign,
# coefficient, asterisk, parameter) are listed without headings; the
# Jacobian's columns are the parameters, headed by their names.
NLP.*                     Number          -          N
NLP.*                     Parameter       -          Parameter
NLP.*                     Estimate        -          Estimate
NLP.*                     Variable        -          Parameter
NLP.*                     Residual        -          Residual
NLP.*                     Restriction     -          Restriction
NLP.*                     Lagrange        -          Lagrange Multiplier
NLP.*                     LinDep          -          Linear Dependence
NLP.*                     Value           -          Value
NLP.*                     Status          -          Status
NLP.*                     Reason          -          Reason
NLP.*                     lbr             -          ''
NLP.*                     rbr             -          ''
NLP.*                     Colon           -          ''
NLP.*                     @Sign           -          ''
NLP.*                     @Coefficient    -          ''
NLP.*                     @Asterisk       -          ''
NLP.*                     @Parameter      -          ''
NLP.*                     Sign            -          ''
NLP.*                     Coefficient     -          ''
NLP.*                     Asterisk        -          ''
NLP.IterHist              Iter            -          Iter
NLP.IterHist              Ac1             -          ''
NLP.IterHist              Rest            -          Restarts
NLP.IterHist              NFun            -          Function Calls
NLP.IterHist              Act             -          Active Constraints
NLP.IterHist              Ac2             -          ''
NLP.IterHist              OptCrit         -          Objective Function
NLP.IterHist              DifCrit         -          Objective Function Change
NLP.IterHist              MaxGrad         -          Max Abs Gradient Element
NLP.IterHist              Lambda          -          Lambda
NLP.IterHist              Rho             -          Ratio of Actual to Predicted Change
NLP.IterHist              Ridge           -          Ridge
NLP.IterHist              Alpha           -          Step Size
NLP.IterHist              Slope           -          Slope of Search Direction
NLP.IterHist              Radius          -          Trust Region Radius
NLP.IterHist              StdDev          -          Std Dev of Simplex Values
NLP.IterHist              Delta           -          Vertex Distance
NLP.IterHist              Size            -          Simplex Size
NLP.IterHist              ConMax          -          Maximum Constraint Violation
NLP.IterHist              Pred            -          Predicted Function Reduction
NLP.IterHist              LFGMax          -          Max Abs Gradient of the Lagrange Function
NLP.IterHist              MeritF          -          Merit Function
NLP.IterHist              DifMerit        -          Merit Function Change
NLP.ParameterEstimates    AppStdErr       -          Approx Std Err
NLP.ParameterEstimates    tValue          -          t Value
NLP.ParameterEstimates    Probt           -          Approx Pr > |t|
NLP.ParameterEstimates    GradObj         -          Gradient Objective Function
NLP.ParameterEstimates    GradLag         -          Gradient Lagrange Function
NLP.ParameterEstimates    LowerBC         -          Lower Bound Constraint
NLP.ParameterEstimates    UpperBC         -          Upper Bound Constraint
NLP.ParameterEstimates    ActiveBC        -          Active Bound Constraint
NLP.FiniteDiff            Forward         -          Forward Difference Interval
NLP.FiniteDiff            Central         -          Central Difference Interval
NLP.FiniteDiff            Constant        -          Constant Gradient
NLP.GradTest              Test            -          Gradient Test
NLP.ResDistr              LowerB          -          Lower Bound
NLP.ResDistr              Dash            -          ''
NLP.ResDistr              UpperB          -          Upper Bound
NLP.ResDistr              Number          -          Count
NLP.ResDistr              Pct             -          Percent
NLP.ResDistr              Bar             -          ''
NLP.ResDistr              Cast            -          Bar Length
NLP.Lagrange              Parameter1      -          Active Constraint
NLP.Lagrange              Parameter2      -          Parameter
NLP.Lagrange              SecondOrder     -          Second-Order Estimate
NLP.ProjGrad              FreeDimension   -          Free Dimension
NLP.ProjGrad              ProjGrad        -          Projected Gradient
NLP.OptStartRes           Function        -          Function
NLP.LinCon                Left            -          Left-Hand Side
NLP.LinCon                Relation        -          Relation
NLP.LinConSol             Left            -          Left-Hand Side
NLP.LinConSol             Relation        -          Relation
NLP.NonLinCons            Parameter       -          Constraint
NLP.DepBoundCons          Kind            -          Bound
NLP.DepNonlinCon          Parameter       -          Constraint
NLP.WaldLimits            Alpha           -          Alpha
NLP.WaldLimits            LowerWald       -          Lower Wald Limit
NLP.WaldLimits            UpperWald       -          Upper Wald Limit
NLP.WaldPLLimits          Alpha           -          Alpha
NLP.WaldPLLimits          LowerWald       -          Lower Wald Limit
NLP.WaldPLLimits          UpperWald       -          Upper Wald Limit
NLP.WaldPLLimits          LowerPLI        -          Lower Profile-Likelihood Limit
NLP.WaldPLLimits          UpperPLI        -          Upper Profile-Likelihood Limit
NLP.LinDep                Equal           -          ''
NLP.LinDep                Constant        -          Constant
NLP.LinDep                Parameter       -          ''
NLP.Eigenvalues           Asterisk        -          ''
NLP.Eigenvalues           Eigenvalue      -          Eigenvalue
NLP.*                     $TitleText      SHOW       -
NLP.*                     $TitleText1     SHOW       -
NLP.*                     $TitleText2     SHOW       -
NLP.Jacobian              @Mat            NAMED      -
NLP.LinConDel             Left            -          Left-Hand Side
NLP.LinConDel             Relation        -          Relation
