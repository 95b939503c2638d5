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
SEMRA.RankLagrange        $titletext      -          -
SEMRA.RankLagrange        $maxrowwidth    WIDTH      Row
SEMRA.RankLagrange        $maxcolwidth    WIDTH      Column
# Estimates, standard errors and t values with four decimals, as in the
# equations; tests with their chi-squares and p-values.
SEMRA.*                   Estimate        F10.4      -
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
SEMRA.SimpleStatistics    Mean            F10.4      -
SEMRA.SimpleStatistics    StD             F10.4      Std Dev
SEMRA.SimpleStatistics    Skewness        F10.4      -
SEMRA.SimpleStatistics    Kurtosis        F10.4      -
# The factor loadings, the rotation and the score coefficients with four
# decimals.
SEMRA.RotatedLoadings     *               F10.4      -
SEMRA.Rotation            *               F10.4      -
SEMRA.StdLoadings         *               F10.4      -
SEMRA.FactScoreCoef       *               F10.4      -
# The pattern of the Jacobian: a row of the moments per parameter and
# matrix; the parameter's name alone names the row in every panel.
SEMRA.Jacobian            RowName         ID         -
