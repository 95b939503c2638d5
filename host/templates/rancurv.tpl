# Table templates of RANCURV: headings and display formats of its output
# tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
RANCURV.*                 Descr           -          Description
RANCURV.*                 Value           -          Value
RANCURV.*                 NegLogLike      BEST12.    Negative Log Likelihood
RANCURV.*                 Estimate        BEST12.    Estimate
RANCURV.*                 StandardError   BEST12.    Standard Error
RANCURV.*                 DF              -          DF
RANCURV.*                 tValue          F8.2       t Value
RANCURV.*                 Probt           PVALUE6.4  Pr > |t|
RANCURV.*                 Alpha           F6.2       Alpha
RANCURV.*                 Lower           BEST12.    Lower
RANCURV.*                 Upper           BEST12.    Upper
RANCURV.*                 Gradient        BEST12.    Gradient
RANCURV.IterHistory       Iter            -          Iteration
RANCURV.IterHistory       Calls           -          Calls
RANCURV.IterHistory       Diff            BEST12.    Diff
RANCURV.IterHistory       MaxGrad         BEST12.    MaxGrad
RANCURV.Parameters        *               BEST12.    -
RANCURV.StartingHessian   Row             -          Row
RANCURV.StartingHessian   Parameter       -          Parameter
RANCURV.StartingHessian   *               BEST12.    -
RANCURV.Hessian           Row             -          Row
RANCURV.Hessian           Parameter       -          Parameter
RANCURV.CovMatParmEst     Row             -          Row
RANCURV.CovMatParmEst     Parameter       -          Parameter
RANCURV.CorrMatParmEst    Row             -          Row
RANCURV.CorrMatParmEst    Parameter       -          Parameter
RANCURV.CovMatAddEst      Row             -          Row
RANCURV.CovMatAddEst      Label           -          Label
RANCURV.CorrMatAddEst     Row             -          Row
RANCURV.CorrMatAddEst     Label           -          Label
RANCURV.DerAddEst         Row             -          Row
RANCURV.DerAddEst         Label           -          Label
RANCURV.Hessian           *               BEST12.    -
RANCURV.CovMatParmEst     *               BEST12.    -
RANCURV.CorrMatParmEst    *               F8.4       -
RANCURV.Contrasts         Label           -          Label
RANCURV.Contrasts         NumDF           -          Num DF
RANCURV.Contrasts         DenDF           -          Den DF
RANCURV.Contrasts         FValue          F8.2       F Value
RANCURV.Contrasts         ProbF           PVALUE6.4  Pr > F
RANCURV.CovMatAddEst      *               BEST12.    -
RANCURV.CorrMatAddEst     *               F8.4       -
RANCURV.DerAddEst         *               BEST12.    -
