# Table templates of LMF and JOVRA: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
# The CLASS variables' levels under the variables' names (NAMED: a variable
# named like a statistic keeps its own name).
LMF.*                @Level          NAMED      -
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
LMF.Welch            DF              F10.4      DF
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
# Columns headed by their own names.
LMF.*                Source          -          Source
LMF.*                Variable        -          Variable
LMF.*                Estimate        -          Estimate
LMF.*                Parameter       -          Parameter
LMF.*                Biased          -          Biased
LMF.*                N               -          N
LMF.*                Mean            -          Mean
LMF.*                Difference      -          Difference
LMF.*                Statistic       -          Statistic
LMF.*                Value           -          Value
LMF.ClassLevels      Class           -          Class
LMF.ClassLevels      Levels          -          Levels
LMF.ClassLevels      Values          WRAP       Values
LMF.ClassLevels      $vwidth         WIDTH      Values
LMF.ContrastCoef     Effect          -          Effect
LMF.ContrastCoef     Contrast        -          Contrast
LMF.ContrastCoef     $conname        UNUSED     the table's label names the contrast or estimate
LMF.Canonical        Number          -          Number
LMF.Canonical        Difference      -          Difference
LMF.Canonical        Eigenvalue      -          Eigenvalue
LMF.Canonical        Proportion      -          Proportion
LMF.Canonical        Cumulative      -          Cumulative
LMF.Canonical        $hhead          SHOW       -
LMF.Canonical        $vhead          SHOW       -
LMF.CanCoef          $cglue          UNUSED     a spacing hint between the coefficient columns; the listing spaces its columns itself
LMF.CanCoef          $cspace         UNUSED     a spacing hint between the coefficient columns; the listing spaces its columns itself
LMF.CanCoef          $spanse         UNUSED     the last column under the heading $spanss starts
LMF.CanCoef          $spanre         UNUSED     the last column under the heading $spanrs starts
LMF.CanonicalStructure $cglue        UNUSED     a spacing hint between the structure columns; the listing spaces its columns itself
LMF.CanonicalStructure $cspace       UNUSED     a spacing hint between the structure columns; the listing spaces its columns itself
LMF.CanonicalStructure $spante       UNUSED     the last column under the heading $spants starts
LMF.CanonicalStructure $spanbe       UNUSED     the last column under the heading $spanbs starts
LMF.CanonicalStructure $spanwe       UNUSED     the last column under the heading $spanws starts
LMF.RootsNVectors    @vec            NAMED      -
LMF.RootsNVectors    $hh             SHOW       -
LMF.RootsNVectors    $he             SHOW       -
LMF.RootsNVectors    $htrans         SHOW       -
LMF.ExpectedMeanSquares Source       -          $hsource
LMF.ExpectedMeanSquares $type        SHOW       $type Sums of Squares
LMF.ExpectedMeanSquares $swidth      WIDTH      Source
LMF.ExpectedMeanSquares $ewidth      WIDTH      ExpectedMeanSquare
LMF.ExpectedMeanSquares $newpage     UNUSED     the listing has no pages to start
LMF.ExpectedMeanSquares $ts          UNUSED     a layout switch; the listing lays the table out itself
LMF.Tests            $sstype         UNUSED     the table's label names the SS type
LMF.RTests           $sstype         UNUSED     the table's label names the SS type
LMF.RTests           $pNote          UNUSED     the Other column, present exactly when this is true, flags the hypotheses itself
LMF.FitStatistics    DepMean         -          $yname Mean
LMF.LSMSlice         $ef1name        SHOW       $ef1name Effect Sliced by $ef2name for $yname
LMF.LSMSlice         @Variable       NAMED      $hvar
LMF.LSMeanCL         @var            NAMED      $hvar
LMF.Means            @level          NAMED      $cname
LMF.Means            $vare           UNUSED     the last column under the heading of $vars
LMF.MCLines          Level           -          $hlevel
LMF.MCLines          $spane          UNUSED     the last column under the heading of $spans
LMF.MCMeans          Level           -          $hlevel
LMF.MCMeans          $type           SHOW       $confidence% $type
LMF.MCMeans          $simultaneous   SHOW       Simultaneous Limits
LMF.MCPairs          Comparison      -          $cname Comparison
LMF.MCPairs          LowerCL         -          Lower $confidence% CL
LMF.MCPairs          UpperCL         -          Upper $confidence% CL
LMF.MCPairs          $simultaneous   SHOW       Simultaneous Limits
LMF.Predicted        Observation     -          Observation
LMF.Predicted        Observed        -          Observed
LMF.Predicted        Predicted       -          Predicted
LMF.Predicted        Residual        -          Residual
LMF.Sphericity       Mauchly         -          Mauchly's Criterion
LMF.DependentInfo    Group           -          Group
LMF.DependentInfo    Obs             -          Observations
LMF.DependentInfo    DependentVariables -       Dependent Variables
LMF.EstFunc          Effect          -          Effect
LMF.EstFunc          $type           UNUSED     the table's label names the SS type
LMF.EstFunc          $coefe          UNUSED     the last column under the heading of $coefs
LMF.EstFunc          $max_cwidth     UNUSED     the width each coefficient column has already
LMF.*                $absorb         UNUSED     a layout switch for absorbed effects; the listing lays the table out itself
LMF.*                $h1space        UNUSED     a spacing hint; the listing spaces its heading lines itself
LMF.GEstFunc         Effect          -          Effect
LMF.GEstFunc         Coefficients    -          Coefficients
LMF.GEstFunc         $max_cwidth     UNUSED     the width the coefficient column has already
LMF.GAliasing        Alias           -          Expected Value
LMF.Aliasing         Effect          -          Effect
LMF.Aliasing         Alias           -          Expected Value
LMF.Aliasing         $type           UNUSED     the table's label names the SS type
LMF.Aliasing         $max_awidth     UNUSED     the width the alias column has already
LMF.MatrixRepresentation Effect      -          Effect
LMF.MatrixRepresentation Representation - Representation
LMF.Predicted        @ID             -          $hid
LMF.Predicted        $idwidth        UNUSED     the width the ID column has already
LMF.SimResults       Method          -          Method
LMF.SimResults       Quantile        -          $alphaval% Quantile
LMF.SimResults       Alpha           -          $halpha
LMF.SimResults       LowerCL         -          Lower $acc% CL
LMF.SimResults       UpperCL         -          Upper $acc% CL
LMF.Tests            Other           -          Other Hypotheses
LMF.RTests           Other           -          Other Fixed Terms
LMF.XPX              *               NAMED      -
