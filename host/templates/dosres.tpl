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
DOSRES.ProbitAnalysis     $spans          UNUSED     names the first fiducial limit; no heading spans the limits, whose own headings ("95% Lower Fiducial Limit") already say what a span would
DOSRES.ProbitAnalysis     $spane          UNUSED     names the last fiducial limit; no heading spans the limits (see $spans)
