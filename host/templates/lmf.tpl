# Table templates of LMF and JOVRA: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
LMF.*                DF              -          DF
LMF.*                SS              -          Sum of Squares
LMF.*                MS              -          Mean Square
LMF.*                FValue          F8.2       F Value
LMF.*                ProbF           PVALUE6.4  Pr > F
LMF.*                tValue          F7.2       t Value
LMF.*                Probt           PVALUE6.4  Pr > |t|
LMF.*                ChiSq           -          Chi-Square
LMF.*                ProbChiSq       PVALUE6.4  Pr > ChiSq
LMF.*                StdErr          -          Standard Error
LMF.*                LowerCL         -          Lower CL
LMF.*                UpperCL         -          Upper CL
LMF.*                HypothesisType  HIDE       -
LMF.*                TypeITolerance  -          Type I Tolerance
LMF.*                TypeIITolerance -          Type II Tolerance
LMF.*                $hdep           SHOW       -
LMF.*                $htext          SHOW       -
LMF.*                $h1text         SHOW       -
LMF.*                $h2text         SHOW       -
LMF.*                $ehead          SHOW       -
LMF.*                Control         HIDE       -
LMF.Tests            $ehead          TITLE      -
LMF.Tests            ErrorType       HIDE       -
LMF.Tests            Error           HIDE       -
LMF.RTests           Error           HIDE       -
LMF.RTests           $fError         SHOW       -
LMF.Contrasts        ErrorType       HIDE       -
LMF.Contrasts        Error           HIDE       -
LMF.Estimates        ExpectedValue   -          Expected Value
LMF.RepeatedLevelInfo DependentVariable - Dependent Variable
LMF.Means            SumWgt          -          Sum of Weights
LMF.HoVTest          Method          HIDE       -
LMF.*                ProbtDiff       PVALUE6.4  -
LMF.LSMeans          ProbtDiff       PVALUE6.4  $probtdiffhead
LMF.LSMeans          tDiff           -          t Value
LMF.LSMeans          $cdiffs         SPAN       $hcdiff
LMF.LSMeans          $printh0        UNUSED     the heading over the difference columns ($hcdiff) shows with them
LMF.LSMeans          @LSMean         -          $yname LSMEAN
LMF.LSMeanCoef       Effect          -          Effect
LMF.LSMeanCoef       @coefficient    -          $hcoeffi
LMF.LSMeanCoef       $spans          SPAN       Coefficients for $efname
LMF.LSMeanCL         LowerCL         -          Lower $confidence% CL
LMF.LSMeanCL         LSMean          -          $yname LSMEAN
LMF.LSMeanCL         UpperCL         -          Upper $confidence% CL
LMF.LSMEanDiffCL     $type           SHOW       $type $efname
LMF.LSMEanDiffCL     i               -          i
LMF.LSMEanDiffCL     j               -          j
LMF.LSMEanDiffCL     LowerCL         -          $confidence% $hlcl
LMF.LSMEanDiffCL     Difference      -          Difference
LMF.LSMEanDiffCL     UpperCL         -          $confidence% $hucl
LMF.LSMEanDiffCL     $simultaneous   UNUSED     the limit headings ($hlcl, $hucl) say when the limits are simultaneous
LMF.Estimates        LowerCL         -          Lower $confidence% CL
LMF.Estimates        UpperCL         -          Upper $confidence% CL
LMF.Predicted        LowerCL         -          Lower $confidence% CL for $type
LMF.Predicted        UpperCL         -          Upper $confidence% CL for $type
LMF.*                LSMeanNumber    -          LSMean Number
LMF.ExpectedMeanSquares ExpectedMeanSquare - Expected Mean Square
LMF.*                CanCorr         -          Canonical Correlation
LMF.*                AdjCanCorr      -          Adjusted Canonical Correlation
LMF.*                SquCanCorr      -          Squared Canonical Correlation
LMF.*                LikelihoodRatio -          Likelihood Ratio
LMF.*                NumDF           BEST6.     Num DF
LMF.*                DenDF           F8.2       Den DF
LMF.*                CharRoot        -          Characteristic Root
LMF.*                Percent         F7.2       Percent
LMF.MultStat         Error           HIDE       -
LMF.*                ProbFGG         PVALUE6.4  Pr > F (G-G)
LMF.*                ProbFHF         PVALUE6.4  Pr > F (H-F)
LMF.MultStat         $dyn_head1      SHOW       -
LMF.MultStat         $hhead          SHOW       -
LMF.MultStat         $dyn_head4      SHOW       -
LMF.RootsNVectors    $spans          SPAN       Characteristic Vector V'EV=1
LMF.CanonicalStructure $spants       SPAN       Total Canonical Structure
LMF.CanonicalStructure $spanbs       SPAN       Between Canonical Structure
LMF.CanonicalStructure $spanws       SPAN       Within Canonical Structure
LMF.CanCoef          $spanss         SPAN       Standardized Canonical Coefficients
LMF.CanCoef          $spanrs         SPAN       Raw Canonical Coefficients
LMF.EstFunc          $coefs          SPAN       Coefficients
LMF.*                @mean           -          Mean
LMF.*                @SD             -          Std Dev
LMF.Means            $vars           SPAN       $hvar
LMF.MCLines          @LINE           -          ''
LMF.MCLines          @Eq             HIDE       -
LMF.MCLines          $comp           SHOW       -
LMF.MCLines          $spans          SPAN       Grouping
LMF.MCPairs          Significance    STARS.     ''
LMF.MCPairs          $hsig           SHOW       -
LMF.FitStatistics    RSquare         F8.6       R-Square
LMF.FitStatistics    CV              -          Coeff Var
LMF.FitStatistics    RootMSE         -          Root MSE
LMF.FitStatistics    DepMean         -          Mean
