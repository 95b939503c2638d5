# Table templates of SEMRA (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# The title texts of the tables are listed as heading lines. The equation
# tables list each equation as a formula, its coefficients, standard errors
# and t values with four decimals, the block's name heading the table.
SEMRA.*                   $title          SHOW       -
SEMRA.*                   $titletext      SHOW       -
SEMRA.*                   $titletext1     SHOW       -
SEMRA.*                   $titletext2     SHOW       -
SEMRA.InManifestEq        Control         EQUATION   -
SEMRA.InManifestEq        $titletext      TITLE      -
SEMRA.InManifestEq        *               F10.4      -
SEMRA.InLatentEq          Control         EQUATION   -
SEMRA.InLatentEq          $titletext      TITLE      -
SEMRA.InLatentEq          *               F10.4      -
SEMRA.In                  Control         EQUATION   -
SEMRA.In                  $titletext      TITLE      -
SEMRA.In                  *               F10.4      -
SEMRA.EstManifestEq       Control         EQUATION   -
SEMRA.EstManifestEq       $titletext      TITLE      -
SEMRA.EstManifestEq       *               F10.4      -
SEMRA.EstLatentEq         Control         EQUATION   -
SEMRA.EstLatentEq         $titletext      TITLE      -
SEMRA.EstLatentEq         *               F10.4      -
SEMRA.Est                 Control         EQUATION   -
SEMRA.Est                 $titletext      TITLE      -
SEMRA.Est                 *               F10.4      -
SEMRA.StdManifestEq       Control         EQUATION   -
SEMRA.StdManifestEq       $titletext      TITLE      -
SEMRA.StdManifestEq       *               F10.4      -
SEMRA.StdLatentEq         Control         EQUATION   -
SEMRA.StdLatentEq         $titletext      TITLE      -
SEMRA.StdLatentEq         *               F10.4      -
SEMRA.Std                 Control         EQUATION   -
SEMRA.Std                 $titletext      TITLE      -
SEMRA.Std                 *               F10.4      -
# The ranking of the largest modification indices: its label names the
# matrix, the columns of the cells' names are as wide as the longest.
SEMRA.RankLagrange        $titletext      UNUSED     the table's label says the same and names the matrix
SEMRA.RankLagrange        $maxrowwidth    WIDTH      Row
SEMRA.RankLagrange        $maxcolwidth    WIDTH      Column
# Estimates, standard errors and t values with four decimals, as in the
# equations; tests with their chi-squares and p-values.
# A column of a variable under the variable's name (NAMED: a variable named
# like a statistic keeps its own name).
SEMRA.*                   @Variable       NAMED      -
SEMRA.*                   Estimate        F10.4      Estimate
SEMRA.*                   StdErr          F10.4      Standard Error
SEMRA.*                   tValue          F10.4      t Value
SEMRA.*                   ChiSq           F10.4      Chi-Square
SEMRA.*                   ProbChiSq       PVALUE6.4  Pr > ChiSq
SEMRA.*                   IncChiSq        F10.4      Increment
SEMRA.*                   IncProbChiSq    PVALUE6.4  Pr > Increment
SEMRA.*                   Change          F10.4      Expected Change
SEMRA.*                   Change1         F10.4      Change 1
SEMRA.*                   Change2         F10.4      Change 2
SEMRA.*                   ErrorVar        F10.4      Error Variance
SEMRA.*                   TotalVar        F10.4      Total Variance
SEMRA.*                   RSquare         F10.4      R-Square
SEMRA.SimpleStatistics    Label           -          Label
SEMRA.SimpleStatistics    Mean            F10.4      Mean
SEMRA.SimpleStatistics    StD             F10.4      Std Dev
SEMRA.SimpleStatistics    Skewness        F10.4      Skewness
SEMRA.SimpleStatistics    Kurtosis        F10.4      Kurtosis
# The factor loadings, the rotation and the score coefficients with four
# decimals.
SEMRA.RotatedLoadings     *               F10.4      -
SEMRA.Rotation            *               F10.4      -
SEMRA.StdLoadings         *               F10.4      -
SEMRA.FactScoreCoef       *               F10.4      -
# The pattern of the Jacobian: a row of the moments per parameter and
# matrix; the parameter's name alone names the row in every panel.
SEMRA.Jacobian            RowName         ID         -
SEMRA.Jacobian            $parameter      SHOW       Parameter $parameter in matrix $matrix (number $num)
SEMRA.Jacobian            $pconlab        UNUSED     layout control (column labels on the first table only); the listing heads the columns of every table
# The columns every table of names and estimates shares.
SEMRA.*                   Parameter       -          Parameter
SEMRA.*                   Variable        -          Variable
SEMRA.*                   Index           -          Number
SEMRA.*                   Type            -          Type
SEMRA.*                   DF              -          DF
# The parameter vectors: the value column holds what the table's title says.
SEMRA.InitEstimates       Estimate        F10.4      Initial Value
SEMRA.StdErrs             Estimate        F10.4      Standard Error
SEMRA.tValues             Estimate        F10.4      t Value
SEMRA.Gradient            Estimate        -          Gradient
SEMRA.FirstDer            Estimate        -          Gradient
SEMRA.DependParms         Estimate        F10.4      Value
SEMRA.AddParms            $print2         UNUSED     its columns show whether the values are initial or estimated
# The variances and covariances of the exogenous variables.
SEMRA.*                   Var1            -          Variable 1
SEMRA.*                   Var2            -          Variable 2
# The lists of the endogenous and exogenous variables by type.
SEMRA.*                   Variables       -          Variables
# The model's matrices, term by term.
SEMRA.ModelStatement      Term            -          Term
SEMRA.ModelStatement      Matrix          -          Matrix
SEMRA.ModelStatement      Rows            -          Rows
SEMRA.ModelStatement      Columns         -          Columns
SEMRA.ModelStatement      Type1           -          Type
SEMRA.ModelStatement      Type2           -          Inverse
# The RAM lists and the element lists of the factor model: the element's
# term, matrix, row and column with their variables.
SEMRA.*                   Term            -          Term
SEMRA.*                   Matrix          -          Matrix
SEMRA.*                   Row             -          Row
SEMRA.*                   Col             -          Column
SEMRA.InitRAMEstimates    RowName         -          Row Variable
SEMRA.InitRAMEstimates    ColName         -          Column Variable
SEMRA.RAMEstimates        RowName         -          Row Variable
SEMRA.RAMEstimates        ColName         -          Column Variable
SEMRA.RAMStdEstimates     RowName         -          Row Variable
SEMRA.RAMStdEstimates     ColName         -          Column Variable
SEMRA.RAMCorrExog         RowName         -          Row Variable
SEMRA.RAMCorrExog         ColName         -          Column Variable
SEMRA.FactCorrExog        RowName         -          Row Variable
SEMRA.FactCorrExog        ColName         -          Column Variable
# The rankings of the residuals.
SEMRA.*                   Column          -          Column
SEMRA.*                   Residual        -          Residual
# The distributions of the residuals: the interval, its count and share,
# the bar of asterisks.
SEMRA.*                   Lower           -          Lower
SEMRA.*                   Upper           -          Upper
SEMRA.*                   Freq            -          Frequency
SEMRA.*                   Percent         F8.2       Percent
SEMRA.*                   Bar             -          ''
# Tables of one value per row: the row's label says what it is.
SEMRA.AveRawRes           Label           -          ''
SEMRA.AveNormRes          Label           -          ''
SEMRA.AveVarStdRes        Label           -          ''
SEMRA.AveAsymStdRes       Label           -          ''
SEMRA.*                   AveResValue     -          Average
SEMRA.Determination       Label           -          ''
SEMRA.*                   Determination   -          Coefficient
SEMRA.Stability           Label           -          ''
SEMRA.*                   Stability       -          Coefficient
SEMRA.SumSqDif            Label           -          ''
SEMRA.*                   SumSqDif        -          Value
# A determinant reads as its label, its value (the text form, which also
# shows a power of ten beyond the largest double; the number stays in the
# data) and its natural logarithm.
SEMRA.*                   Label1          -          ''
SEMRA.*                   Determinant     HIDE       -
SEMRA.*                   CharDet         -          ''
SEMRA.*                   Label2          -          ''
SEMRA.*                   LogDet          -          ''
# The equality and the multivariate Wald tests.
SEMRA.LagrangeEquality    Parameter1      -          Tested Element
SEMRA.LagrangeEquality    Parameter2      -          Other Elements
SEMRA.LagrangeEquality    EqCons          -          Equality Constraint
# The model matrices and the modification indices: columns named by the
# matrix's column variables, or Col1, Col2, ... where it has none.
SEMRA.InitParms           *               NAMED      -
SEMRA.EstParms            *               NAMED      -
SEMRA.ModIndices          *               NAMED      -
SEMRA.InitParms           $flow           UNUSED     layout control (the cells' parameter names flow under the values); the listing lays out the blocks of every matrix alike
SEMRA.EstParms            $flow           UNUSED     layout control (the cells' parameter names flow under the values); the listing lays out the blocks of every matrix alike
# The coefficient of the structural equations lists the variables it
# covers, each column named by its variable.
SEMRA.StructEq            *               NAMED      -
# The records DEBUG= lists: each field's name, its value or text.
SEMRA.RunRecord           Field           -          Field
SEMRA.RunRecord           Value           -          Value
SEMRA.RunRecord           Text            -          Text
SEMRA.MomentRecord        Field           -          Field
SEMRA.MomentRecord        Value           -          Value
SEMRA.MomentRecord        Text            -          Text
SEMRA.MomentVectors       Field           -          Field
SEMRA.MomentVectors       Value           -          Value
SEMRA.MomentVectors       Text            -          Text
SEMRA.ParsedSlots         Field           -          Field
SEMRA.ParsedSlots         Value           -          Value
SEMRA.ParsedSlots         Text            -          Text
SEMRA.StatementSlots      Field           -          Field
SEMRA.StatementSlots      Value           -          Value
SEMRA.StatementSlots      Text            -          Text
SEMRA.ModelParameters     Field           -          Field
SEMRA.ModelParameters     Value           -          Value
SEMRA.ModelParameters     Text            -          Text
# The variables the model leaves out: one column each, its name the cell,
# no heading over it (NAMED: never a statistic's heading of the same name).
SEMRA.VarSelection        @Variable       NAMED      ''
