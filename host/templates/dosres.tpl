# Table templates of the DOSRES tables whose paths are DOSRES's own (the
# others are written under the TIMEFIT paths, host/templates/timefit.tpl).
# One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
DOSRES.goodfit            Name            -          Criterion
DOSRES.goodfit            Value           F10.4      Value
DOSRES.goodfit            DF              BEST6.     DF
DOSRES.goodfit            ProbChiSq       PVALUE6.4  Pr > ChiSq
DOSRES.musigma            $title          TITLE      -
DOSRES.ProbitAnalysis     $title1         TITLE      -
DOSRES.ProbitAnalysis     $title2         SHOW       -
DOSRES.ProbitAnalysis     $title3         SHOW       -
DOSRES.ProbitAnalysis     Probability     F6.2       -
DOSRES.ProbitAnalysis     $spans          SPAN       Fiducial Limits
DOSRES.ProbitAnalysis     $spane          UNUSED     names the last column under the spanning heading $spans starts (the renderer pairs them); it has no text of its own
