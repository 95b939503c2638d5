// The procedure main of REMLA (see rmlmain.h). After the model set-up and
// the first part of the data pass of a BY group the steps that fit the
// covariance parameters are not yet part of the module: the group ends with
// a warning and nothing is printed for it that was not computed.
#include "remla/rmlmain.h"

#include <cstring>

#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlstate.h"

void rmlmain() {
  xinit();
  RmlState state;
  std::memset(&state, 0, sizeof state);
  rml_set_state(&state);
  if (rmlprs(&state) != 0) xexit(kExitSetup, 0);
  while (xbynext(state.dataSet->ds) > 0) {
    if (rmllev(&state) != 0 || rmldata(&state) != 0) continue;
    xpmlog(337, 990);
  }
  rml_set_state(nullptr);
  xexit(kExitNormal, 0);
}
