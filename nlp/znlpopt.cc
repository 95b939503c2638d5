// The option routine the calling procedures share: brings every option field
// of the problem record into the state the driver and the techniques expect
// (defaults, range checks, the technique's derivative level, the bound
// line search and update routine), with the notes of the caller's set.
#include <algorithm>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

// Missing is the state that stands for "not set", so a zero counts as a given value; fields where
// zero is unusable test for that separately.
bool given(double v) { return !is_missing(v); }

// Technique limits: MAXITER and MAXFUNC defaults by technique.
double iter_default(int tech) {
  // Used when maxiter arrives missing, and miniter can still raise the result. Codes outside the
  // listed ranges, such as 1, get 0.
  if (tech >= 2 && tech <= 8) return 50;
  if (tech >= 9 && tech <= 12) return 200;
  if (tech == 13 || tech == 16) return 400;
  if (tech == 14 || tech == 15) return 1000;
  if (tech == 20) return 1;
  return 0;
}
double func_default(int tech) {
  if (tech >= 2 && tech <= 8) return 125;
  if (tech >= 9 && tech <= 12) return 500;
  if (tech == 13 || tech == 16) return 1000;
  if (tech == 14 || tech == 15) return 3000;
  if (tech == 20) return 1;
  return 0;
}

// Call this once the technique is final. For techniques 2 to 6 a least-squares objective lowers
// the level from 4 to 3.
int derlev_of(const NlpProblem* p) {
  switch (p->tech) {
    case 1: return p->quad != 0 ? 4 : 0;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: return p->lsq != 0 ? 3 : 4;
    case 7: return 2;
    case 8: return 3;
    case 9:
    case 10:
    case 11:
    case 13: return 1;
    case 12: return 3;
    case 16:
    case 20: return 4;
    default: return 0;
  }
}

}  // namespace

// Returns 1 with the record untouched when nn is inconsistent, 2000 after a fatal note, else 0. A
// fatal note does not stop the pass, so later conflicts are still reported. Fields are rewritten
// in place, so this must run once per set of raw options: a hescal of 2 becomes 1 here and would
// become 0 on a second pass.
extern "C" int znlpopt(NlpProblem* p, int set, int mixed) {
  const int n = p->n;
  // nn must be the length of a packed triangle of order n, for example 6 for n = 3.
  if (p->nn != n * (n + 1) / 2) return 1;
  int result = 0;
  auto note = [&](int number, bool fatal) {
    xpmlog(set, number);
    if (fatal) result = std::max(result, 2000);
  };
  // Objective forms: at most one of lsq, l1fun, objform1.
  if (p->lsq != 0) p->l1fun = p->objform1 = 0;
  // Together with the line above this gives lsq precedence over l1fun, and l1fun over objform1.
  if (p->l1fun != 0) p->objform1 = 0;
  // Default technique.
  if (p->tech < 1) {
    // The order of these tests decides the choice. A least-squares problem with 40 or more
    // parameters falls through to the size tests: n = 40 gives 11 and n = 400 gives 13.
    if (n == 0)
      p->tech = 1;
    else if (p->quad != 0)
      p->tech = 16;
    else if (p->nlcon != 0)
      p->tech = 11;
    else if (p->lsq != 0 && n < 40)
      p->tech = 8;
    else if (n < 40)
      p->tech = mixed != 0 ? 10 : 4;
    else if (n < 400)
      p->tech = 11;
    else
      p->tech = 13;
  }
  // This also catches the default of 10 chosen just above, so a mixed problem with no update code
  // ends on 11.
  if (p->tech == 10 && p->update == 0) p->tech = 11;
  if (p->lsq != 0 && p->maxim != 0) note(451, true);
  if (p->lsq != 0 && p->quad != 0) note(452, true);
  if (p->quad == 0 && (p->tech == 16 || p->tech == 20)) note(455, true);
  if (p->quad != 0) {
    if (p->nlcon != 0) note(453, true);
    // The replacement is made before the least-squares and constraint checks below, which
    // therefore judge technique 16 and not the one requested.
    if (p->tech != 1 && p->tech != 16 && p->tech != 20) {
      note(454, false);
      p->tech = 16;
    }
  }
  if (p->tech == 5) note(456, false);
  if ((p->tech == 7 || p->tech == 8 || p->tech == 12) && p->lsq == 0) {
    note(457, true);
    note(p->tech == 8 ? 458 : (p->tech == 12 ? 459 : 460), true);
  }
  if (p->lincon != 0 && (p->tech == 6 || p->tech == 7 || p->tech == 14 || p->tech == 15)) note(461, true);
  if (p->nlcon != 0 && p->tech != 11 && p->tech != 14) note(462, true);
  // Update formula from the statement's code.
  int up = p->update;
  if (p->tech == 10 && up >= 1 && up < 6) p->tech = 11;
  if (p->tech == 10 && up > 10) note(463, true);
  if ((p->tech == 9 || p->tech == 11 || p->tech == 12) && up >= 6) note(464, true);
  if (p->tech == 13 && up >= 1 && up < 11) note(465, true);
  // Codes 6 to 10 and 11 to 14 are reduced to the numbering that starts at 1, after the checks
  // above have used the raw code. Technique 10 with code 7 and technique 13 with code 12 both end
  // with update 2.
  if (up >= 6 && up <= 10) up -= 5;
  else if (up >= 11 && up <= 14) up -= 10;
  const bool qn = p->tech >= 9 && p->tech <= 13;
  // A code that does not reduce to 1..4, such as 15, is replaced without a note; note 466 is left
  // for a valid formula on a technique outside 9 to 13.
  if (up < 1 || up > 4) up = qn ? 1 : 0;
  if (up != 0 && !qn) {
    note(466, false);
    up = 0;
  }
  p->update = up;
  // Hessian scaling: the user value less 1.
  if (p->hescal > 0)
    p->hescal -= 1;
  else
    p->hescal = p->tech == 8 ? 1 : 0;
  // A user value of 1 is already 0 here and passes on any technique; 2 or more on an unlisted
  // technique is noted and dropped.
  if (p->hescal != 0 && !(p->tech == 2 || p->tech == 3 || p->tech == 4 || p->tech == 8 || p->tech == 9)) {
    note(467, false);
    p->hescal = 0;
  }
  if (p->tech == 20) p->bounds = 1;
  // Must precede the defaults for instep, fdint, fconv2 and absxconv, which all read nlcon;
  // instep, for instance, becomes 0.5 instead of 1.0.
  if (p->tech == 14 && p->lincon != 0) p->nlcon = 1;
  if (!given(p->restartit)) p->restartit = p->tech == 13 ? 0 : (p->tech == 8 ? 60 : 2147483647.0);
  if (p->version < 1 || p->version > 3) p->version = 2;
  if (given(p->inhess) && p->inhess < kTiny) p->inhess = kTiny;
  // Tolerances.
  if (!given(p->lceps)) p->lceps = 1e-8;
  if (p->lceps <= kTiny) p->lceps = kTiny;
  if (!given(p->lcsingular)) p->lcsingular = 1e-8;
  if (p->lcsingular < 0) p->lcsingular = 0;
  if (p->lcsingular > 0.1) p->lcsingular = 0.1;
  // The sign must be negative when minimising and positive when maximising, and the magnitude is
  // what gets stored: minimising with -0.5 keeps 0.5, while +0.5 is logged and discarded.
  if (given(p->lcdeact)) {
    if (p->lcdeact == 0) {
      p->lcdeact = missing();
    } else if ((p->maxim == 0 && p->lcdeact > 0) || (p->maxim != 0 && p->lcdeact < 0)) {
      xpmlog(set, 468, p->lcdeact);
      p->lcdeact = missing();
    } else if (p->lcdeact < 0) {
      p->lcdeact = -p->lcdeact;
    }
  }
  // Line search.
  if (p->lis < 1 || p->lis > 8)
    p->lis = p->tech == 7 ? 11 : (p->tech == 12 ? 12 : ((p->tech == 3 || p->tech == 10 || p->tech == 11 || p->tech == 13) ? 2 : 0));
  // The default is 0 for these techniques, so the note appears only for a caller's own value from
  // 1 to 8, which is kept.
  if (p->lis != 0 && (p->tech == 1 || p->tech == 2 || p->tech == 6 || p->tech == 8 || p->tech == 9 ||
                      p->tech == 16 || p->tech == 20))
    note(469, false);
  if (!given(p->instep) || p->instep <= 0) p->instep = (p->tech == 14 && p->nlcon != 0) ? 0.5 : 1.0;
  // Without both an iteration count and a positive step, the limit becomes kDblMax, which makes
  // the cap in znlpalf harmless.
  if (!(p->maxstepit != 0 && given(p->maxstep) && p->maxstep > 0)) p->maxstep = kDblMax;
  if (given(p->dampstep) && p->dampstep <= 0) p->dampstep = missing();
  // Since nonpositive values were just cleared, they too become 4.0 on technique 3. In znlpalf a
  // previous step of 0.1 then proposes 0.4, before the other limits.
  if (!given(p->dampstep) && p->tech == 3) p->dampstep = 4.0;
  // The fallback reads the reduced update code and the final technique, so it has to follow both.
  if (!(given(p->lsprecision) && p->lsprecision > 0 && p->lsprecision < 1)) {
    if (p->tech == 3)
      p->lsprecision = 0.9;
    else if (p->tech >= 10 && p->tech <= 12 && p->update == 2)
      p->lsprecision = 0.06;
    else if ((p->tech == 10 || p->tech == 11) && p->update == 1)
      p->lsprecision = 0.4;
    else
      p->lsprecision = 0.1;
  }
  if (!given(p->singular) || p->singular == 0) p->singular = 1e-8;
  if (given(p->optcheck) && p->optcheck <= 0) p->optcheck = missing();
  if (!given(p->infstep) || p->infstep <= 0) p->infstep = 1e20;
  // Derivatives.
  if (p->gradcheck >= 1 && p->gradcheck <= 3)
    p->gradcheck -= 1;
  else
    p->gradcheck = 0;
  // Clearing fdcode first lets a gradcheck request survive the test against finite differences
  // below.
  if (p->anagrad != 0 && p->fdcode != 0) {
    note(472, false);
    p->fdcode = 0;
  }
  if (p->quad != 0 && p->fdcode != 0) note(473, false);
  if (p->gradcheck != 0 && p->quad != 0) {
    note(470, false);
    p->gradcheck = 0;
  }
  if (p->gradcheck != 0 && p->fdcode != 0) {
    note(471, false);
    p->gradcheck = 0;
  }
  if (p->fdcode == 1 || p->fdcode == 2)
    p->fdswitch = -1.0;
  else if (!given(p->fdswitch))
    p->fdswitch = 100.0;
  if (p->fdint < 0 || p->fdint > 3) p->fdint = 0;
  // Without nonlinear constraints 2 falls back to 0 and 3 to 1.
  if (p->nlcon == 0 && p->fdint == 2) p->fdint = 0;
  if (p->nlcon == 0 && p->fdint == 3) p->fdint = 1;
  // About 15.65 digits, so the clamp keeps both counts between 1 and about 31.3; the mixed default
  // for fdigits is about 12.65.
  const double digits = -std::log10(2.220446049250314e-16);
  auto clamp_digits = [&](double* d, double dflt) {
    if (!given(*d)) *d = dflt;
    if (*d > 2 * digits) *d = 2 * digits;
    if (*d < 1) *d = 1;
  };
  clamp_digits(&p->fdigits, mixed != 0 ? digits - 3.0 : digits);
  clamp_digits(&p->cdigits, digits);
  // Limits and criteria.
  if (!given(p->maxtime)) p->maxtime = kDblMax;
  if (p->miniter < 0) p->miniter = 0;
  if (!given(p->maxiter)) p->maxiter = iter_default(p->tech);
  // Settled before maxfunc, whose mixed default is computed from maxiter.
  if (p->maxiter < p->miniter) {
    p->maxiter = p->miniter;
    // The mixed-model procedure's note is in its own message set.
    if (mixed != 0) xpmlog(503, 330);
  }
  if (!given(p->nlclim)) p->nlclim = 20.0;
  // MAXFUNC's default: the structural-equation procedure takes the
  // technique's value as it is; the mixed-model procedure the larger of
  // that and ten times MAXITER, ten times more with finite differences.
  if (!given(p->maxfunc)) {
    double mf = func_default(p->tech);
    if (mixed != 0) {
      // Technique 4 with maxiter 50 gives max(125, 500) = 500, and 5000 with finite differences.
      mf = std::max(mf, 10.0 * p->maxiter);
      if (p->fdcode != 0) mf *= 10.0;
    }
    p->maxfunc = mf;
  }
  const bool simplex = p->tech == 14 || p->tech == 15;
  if (!given(p->absconv)) p->absconv = p->maxim != 0 ? 1.3407807929943e154 : -1.3407807929943e154;
  if (!given(p->absfconv)) p->absfconv = 0;
  // Needs the clamped fdigits: 12.65 digits give roughly 2.2e-13.
  if (!given(p->fconv)) p->fconv = std::pow(10.0, -p->fdigits);
  if (!given(p->fconv2)) p->fconv2 = (p->nlcon != 0 || simplex) ? 1e-6 : 0;
  if (!given(p->absxconv)) p->absxconv = simplex ? (p->nlcon != 0 ? 1e-4 : 1e-8) : 0;
  if (!given(p->xconv)) p->xconv = simplex ? 1e-8 : 0;
  if (!given(p->absgconv)) p->absgconv = 1e-5;
  if (!given(p->gconv)) p->gconv = 1e-8;
  if (!given(p->gconv2)) p->gconv2 = 0;
  // Overrides even values the caller gave; derlev_of returns level 0 for both of these techniques.
  if (simplex) p->absgconv = p->gconv = p->gconv2 = 0;
  if (!given(p->fsize)) p->fsize = 0;
  if (!given(p->xsize)) p->xsize = 0;
  // Active sets, derivative level and routines.
  if ((p->lincon != 0 || p->nlcon != 0) && p->tech != 14 && p->tech != 20 && p->feasmode == 0) p->feasmode = 1;
  // The quadratic technique with a sparse Hessian (on quadratic data) keeps
  // its active set without dense factors, and so does its feasible start.
  if (p->lincon != 0 && p->nlcon == 0 && p->quad != 0 && p->tech == 16 && p->version == 1) p->feasmode = 2;
  p->derlev = derlev_of(p);
  // Bound from the final lis, so any later change to lis would need a new selection.
  p->lsfn = znlplsel(p->lis);
  if (p->termfn == nullptr) p->termfn = &znlptrm;
  if (p->rspec != nullptr && p->rspec->utilfile == nullptr) p->rspec->utilfile = util_open();
  return result;
}
