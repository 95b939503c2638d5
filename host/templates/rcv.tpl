# Table templates of RANCURV, whose tables open under the root RCV
# ("Zoru.RCV.Name"): headings and display formats of its output tables
# (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
RCV.*                     Descr           -          Description
RCV.*                     Value           -          Value
RCV.*                     NegLogLike      BEST12.    Negative Log Likelihood
RCV.*                     Estimate        BEST12.    Estimate
RCV.*                     StandardError   BEST12.    Standard Error
RCV.*                     DF              -          DF
RCV.*                     tValue          F8.2       t Value
RCV.*                     Probt           PVALUE6.4  Pr > |t|
RCV.*                     Alpha           F6.2       Alpha
RCV.*                     Lower           BEST12.    Lower
RCV.*                     Upper           BEST12.    Upper
RCV.*                     Gradient        BEST12.    Gradient
RCV.*                     LowerBC         BEST12.    Lower Bound
RCV.*                     UpperBC         BEST12.    Upper Bound
RCV.*                     ActiveBC        -          Active Constraint
RCV.*                     Parameter       -          Parameter
RCV.IterHistory           Iter            -          Iteration
RCV.IterHistory           Flag1           -          ''
RCV.IterHistory           Restart         -          Restarts
RCV.IterHistory           Calls           -          Calls
RCV.IterHistory           Active          -          Active Constraints
RCV.IterHistory           Flag2           -          ''
RCV.IterHistory           Diff            BEST12.    Diff
RCV.IterHistory           MaxGrad         BEST12.    MaxGrad
RCV.IterHistory           StdDev          BEST12.    Std Dev
RCV.IterHistory           Lambda          BEST12.    Lambda
RCV.IterHistory           Ridge           BEST12.    Ridge
RCV.IterHistory           Alpha           BEST12.    Alpha
RCV.IterHistory           Delta           BEST12.    Delta
RCV.IterHistory           Size            BEST12.    Simplex Size
RCV.IterHistory           Rho             BEST12.    Rho
RCV.IterHistory           Slope           BEST12.    Slope
RCV.IterHistory           Radius          BEST12.    Radius
RCV.ConvergenceStatus     Status          -          Status
RCV.ConvergenceStatus     Reason          -          Reason
RCV.AdditionalEstimates   Label           -          Label
RCV.Parameters            *               BEST12.    -
RCV.StartingHessian       Row             -          Row
RCV.StartingHessian       Parameter       -          Parameter
RCV.StartingHessian       *               BEST12.    -
RCV.Hessian               Row             -          Row
RCV.Hessian               Parameter       -          Parameter
RCV.CovMatParmEst         Row             -          Row
RCV.CovMatParmEst         Parameter       -          Parameter
RCV.CorrMatParmEst        Row             -          Row
RCV.CorrMatParmEst        Parameter       -          Parameter
RCV.CovMatAddEst          Row             -          Row
RCV.CovMatAddEst          Label           -          Label
RCV.CorrMatAddEst         Row             -          Row
RCV.CorrMatAddEst         Label           -          Label
RCV.DerAddEst             Row             -          Row
RCV.DerAddEst             Label           -          Label
RCV.Hessian               *               BEST12.    -
RCV.CovMatParmEst         *               BEST12.    -
RCV.CorrMatParmEst        *               F8.4       -
RCV.Contrasts             Label           -          Label
RCV.Contrasts             NumDF           -          Num DF
RCV.Contrasts             DenDF           -          Den DF
RCV.Contrasts             FValue          F8.2       F Value
RCV.Contrasts             ProbF           PVALUE6.4  Pr > F
RCV.CovMatAddEst          *               BEST12.    -
RCV.CorrMatAddEst         *               F8.4       -
RCV.DerAddEst             *               BEST12.    -
