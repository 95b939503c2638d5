// The procedure main of REMLA (see rmlmain.h). After the model set-up and
// the data pass of a BY group the covariance parameters are fitted, then the
// tables and the inference of a usable fit follow.
#include "remla/rmlmain.h"

#include <cfloat>
#include <cstring>

#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlcovp.h"
#include "remla/rmlfit.h"
#include "remla/rmlmme.h"
#include "remla/rmlinf.h"
#include "remla/rmlprior.h"
#include "remla/rmlstate.h"

void rmlmain() {
  xinit();
  RmlState state;
  std::memset(&state, 0, sizeof state);
  rml_set_state(&state);
  if (rmlprs(&state) != 0) xexit(kExitSetup, 0);
  // A BY group that cannot be set up or fitted is skipped with a warning and
  // the others are fitted; a run in which no group had a usable observation
  // has analysed nothing, and one in which no group was fitted has failed.
  bool anyData = false, emptyGroup = false, anyFitted = false, anyGroup = false;
  while (xbynext(state.dataSet->ds) > 0) {
    anyGroup = true;
    if (rmllev(&state) != 0) continue;
    const int data = rmldata(&state);
    emptyGroup = emptyGroup || data == 2;
    anyData = anyData || data != 2;
    if (data != 0) continue;
    RmlFit fit;
    state.fit = &fit;
    if (rmlint(&state) == 0) {
      while (state.fitState != 0) {
        if (state.fitState < 0) rmlload(&state);
        rmlseq(&state);
      }
      // A fit that ended on an objective it could not compute without a
      // convergence status (its first pass failed) still says so.
      if (!state.fitUsable && fit.lastCode == 0 && fit.objective == DBL_MAX) xpmlog(337, 75);
      // A group is fitted unless its likelihood could not be computed and
      // it shows no estimates.
      anyFitted = anyFitted || state.fitUsable || fit.covParmsShown || fit.objective != DBL_MAX;
      // A fit that did not converge, or converged with a final Hessian that
      // is not positive definite, keeps its tables; the step ends with the
      // warnings code.
      if (fit.lastCode != 0 || !state.fitUsable) xwarnrc();
      if (state.fitUsable && fit.momentsVNotPd) {
        // The method of moments' components, at which V is not positive
        // definite: the analysis of variance stands, nothing formed from V.
        xpmlog(337, 766);
        xwarnrc();
        if (rml_covparms_need_w(&state))
          rml_covparms(&state, nullptr);
        else
          rmloutc(&state);
      } else if (state.fitUsable) {
        rml_fit_tables(&state);
        if (state.solutionR) rml_random_solution(&state);
        rml_inference(&state);
        if (state.priorRequested) rmlpost(&state);
      }
    }
    state.fit = nullptr;
  }
  rml_set_state(nullptr);
  if (emptyGroup && !anyData)
    xpmlog(337, 38);
  else if (anyGroup && !anyFitted)
    xpmlog(337, 39);
  xexit(kExitNormal, 0);
}
