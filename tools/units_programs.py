"""The programs of tools/units that tools/units-check.py runs besides the
examples, with their variants, and the variants known to differ today.

The examples reach the main runs; these programs reach the statements,
options and techniques no example uses, each with a small data set:
covariates times 1e-8 and 1e8 and shifted by 1e8, responses times 1e-6 and
1e6 and shifted by 1e8 where the model has an intercept, covariances times
1e-10 and 1e10, a parameter written with a factor.

EXPECTED lists the variants that differ today because of a fault still
open, each with the fault: such a variant passes while it differs and fails
the check once it agrees, so that the entry is removed with the mend.
"""

import math
import re

from units_manifest import Variant, g, param, scale, shift

COVARIATE_WIDE = (1e-8, 1e8)
RESPONSE_WIDE = (1e-6, 1e6)
FAR = 1e8
CV = {"*": ("CV", "CoeffVar")}
INTERCEPT = {"*": ("Intercept",)}
LAST_GRADIENT = ("LastGrad",)
TABFIT_ML_INTERCEPTS = {"MaxLikelihood": ("1", "2")}


def covariances(vars, factors, subst=(), tol=1e-6, skip_tables=()):
    """Covariances times c (the variables times sqrt(c)); subst rewrites a
    text given sqrt(c). The objective's gradient at the optimum (and the
    Lagrange function's) is of the order of the iterates' rounding, which 1e-10 and 1e10 move: its digits
    are no result; a determinant is in the covariances' units to the power
    of their number."""
    return [Variant("typed", vars, c ** 0.5, by_type={"COV": c}, what="covariances", tol=tol,
                    skip_columns={"ParameterEstimates": ("GradObj", "GradLag")},
                    skip_tables=DETERMINANTS + tuple(skip_tables),
                    subst=[(o, (lambda f: lambda r, s: f(r))(n)) for o, n in subst]) for c in factors]


# The detailed gradient check (DERCHECK, GRADCHECK=DETAIL) moves each
# parameter by 8.7e-6 of its unit and prints second differences of the
# objective and of its gradient there: their rounding error, about 1e-16 |f|
# over the square of the step, is as large as what they measure (the
# GradTest values of a correct gradient), and the objective's rounding
# moves with the units (its log-determinants are far from 0 at covariances
# times 1e-10 or 1e10). The asymmetries' histogram (ResDistr), the cut that
# blanks the small ones (SymDif) and their ranking (SymDifRO) compare
# elements in the units of different pairs of parameters, by design (as the
# largest gradient element does). Left out where a program checks the
# gradient.
GRADIENT_CHECK_TABLES = ("GradTest", "ResDistr", "SymDif", "SymDifRO")
# FDINT=OBJ finds each difference interval from the objective's rounding
# noise at the estimates: for a parameter whose second difference is at
# that noise (an error variance far from the others' sizes) the search
# ends on another branch as the noise of the data in other units falls
# (9.6e-11 where the original has 2.98e-8, at one factor or another).
FD_INTERVAL_TABLES = ("FiniteDiff",)


def variances(texts, power=2):
    """Rewrites each text with its numbers times c**power (variances given
    in a program under a response times c)."""
    number = re.compile(r"\d+\.?\d*(?:e-?\d+)?")
    return [(t, (lambda t: lambda c: number.sub(lambda m: g(float(m.group()) * c ** power), t))(t))
            for t in texts]


# The start values, bounds and fixed G of remla_fitopts, and its PARMSDATA=
# rows.
REMLA_VARIANCES = ("(0.08) (0.12)", "(0.05 to 0.15 by 0.05) (0.1 0.2)", "(0.12) / ratios",
                   "lowerb=0.001,0.001 upperb=10,10", "0.05 0.1\n0.08 0.12\n")


# remla_prior_options: the start of the bound search and the grids, in the
# variances' units. The log ratio of the posterior to the base density moves
# by -17 ln c with y times c (the REML likelihood of 24 observations and 3
# fixed effects over two variances), so its given bound moves with it.
REMLA_PRIOR_VARIANCES = ("start=0.08,0.12", "grid=(0.05 0.1)(0.1 0.15)", "gridt=(0.06 0.12)(0.11 0.16)")

DETERMINANTS = ("InCovDet", "PredModelDet")
# KURV's convergence measures of the last iteration (EstSummary rows).
KURV_MEASURES = ("R", "Relative Objective Change") + tuple(
    "%s(%s)" % (m, p) for m in ("PPC", "RPC") for p in ("b0", "vmax", "km"))
# The intercepts of tools/units/rancurv_shift.qor, which a shift of x moves.
RANCURV_INTERCEPTS = ("b0", "c0", "d0", "e0")
# Covariates as REMLA's users have them: years (2000), dates (1e4), map
# coordinates (1e6) and beyond (1e8).
REMLA_X_SHIFTS = (2000, 1e4, 1e6, 1e8)


def remla_x_shifts(**kw):
    """x shifted by each of REMLA_X_SHIFTS (the same rules each time)."""
    return [v for a in REMLA_X_SHIFTS for v in shift("x", amount=a, **kw)]


# What a shift of x moves by design: the intercept (the fit at x = 0) and
# what is formed with it, its column of the estimates' covariance, and x's
# row and column of X'V^-1X and of the mixed-model equations (Col5 in
# remla_fitopts).
REMLA_X_SHIFTED_ROWS = {"*": ("Intercept",), "InvCovB": ("x",), "MMEq": ("x",)}
REMLA_X_SHIFTED_COLUMNS = {"CovB": ("Col1",), "CorrB": ("Col1",), "MMEqSol": ("Col1",), "InvCovB": ("Col5",),
                           "MMEq": ("Col5",)}
# LOCAL= variance functions of x: exp(theta x), sigma^2 + theta x and its
# quadratic in x are the same models under a shift only with their
# parameters moved by exp(theta s) or theta s (beyond any bound at 1e8).
REMLA_X_LOCAL = "a LOCAL= variance function of x: not a function of x's location alone"
# Measures shifted by 1e8 keep 8 digits after the point (a rounding of up to
# 7.5e-9 each, and as much for a mean held at 1e8): a result near 0 beside
# others near 1 (a confidence limit of 0.006 for a difference with half-width
# 3.7, a structure coefficient of -0.0025 among ones near 0.5) moves by about
# 1e-8, 2e-6 of itself. The MANOVA's structure gives the shifted run's digits
# exactly on the shifted values less 1e8 (the data so rounded).
SHIFTED_NEAR_0 = 5e-6
ABILITY = ("general", "picture", "blocks", "maze", "reading", "vocab")

PROGRAMS = {
    # A covariate shifted moves the intercept by the slope times the shift;
    # a response shifted moves the intercept's GEE z by design.
    "famlin_units": scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT)
    + scale("y", RESPONSE_WIDE) + shift("y", amount=FAR, skip_rows={"GEEEmpPEst": ("Intercept",)}),
    # The cumulative logit's intercepts move with a covariate's shift; the
    # inverse Gaussian's scale is in the response's units to the power -1/2.
    # The covariances of the estimates hold the intercept's, which a
    # covariate's shift moves.
    "famlin_gee": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows=INTERCEPT, skip_tables=("GEENCov", "GEERCov"))
    + scale("y", RESPONSE_WIDE) + shift("y", amount=FAR, skip_rows={"GEEEmpPEst": ("Intercept",),
                                                                   "GEEModPEst": ("Intercept",)}),
    # The levels' intercepts (the fit at x = 0) and the cumulative
    # intercepts move with a shift of x, and the covariances that hold them.
    "famlin_gee_slopes": shift("x", amount=FAR, skip_rows={"*": ("Intercept", "Intercept1", "Intercept2", "g")},
                               skip_tables=("GEENCov", "GEERCov")),
    "famlin_dist": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows={"*": ("Intercept", "Intercept1", "Intercept2")})
    + scale("y", RESPONSE_WIDE, skip_rows={"ParameterEstimates": ("Scale",)}),
    # The intercept's column of the iteration histories and of the
    # covariance, and the last gradient and Hessian (their elements in x),
    # move with a covariate's shift.
    "famlin_options": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows={"*": ("Intercept", "Intercept1", "Intercept2")},
            skip_columns={"IterParms": ("Prm1",), "IterContrasts": ("Prm1",), "CovB": ("Prm1",)},
            skip_tables=("LastGradHess",))
    + scale("y", RESPONSE_WIDE, skip_rows={"ParameterEstimates": ("Scale",)},
            subst=[("scale=0.5", lambda c: "scale=%s" % g(0.5 * c))]),
    # Every distribution under every way its scale is set, with the
    # response and the weights from 1e-9 to 1e9. A scale that is a standard
    # deviation moves with the square root of the weights' factor (and the
    # inverse Gaussian's with the response's to the power -1/2): its row is
    # left out there; a SCALE= value moves with the units as the scale does.
    # Under a log link the response's units move the intercept, so the GEE
    # tables' z of the intercept (a test of 0) moves by design.
    "famlin_scales": scale("y", (1e-9, 1e9), skip_rows={"ParameterEstimates": ("Scale",),
                                                        "GEEModPEst": ("Scale", "Intercept"),
                                                        "GEEEmpPEst": ("Intercept",)},
                           subst=[("scale=0.8", lambda c: "scale=%s" % g(0.8 * c)),
                                  ("scale=0.3", lambda c: "scale=%s" % g(0.3 / math.sqrt(c)))])
    + scale("w", (1e-9, 1e9), skip_rows={"ParameterEstimates": ("Scale",), "GEEModPEst": ("Scale",)},
            subst=[("scale=0.8", lambda c: "scale=%s" % g(0.8 * math.sqrt(c))),
                   ("scale=2.5", lambda c: "scale=%s" % g(2.5 / c)),
                   ("scale=0.3", lambda c: "scale=%s" % g(0.3 * math.sqrt(c)))]),
    "lmf_designs": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    # y = x*trt trt x (step 5): trt's Type 1, 2 and 3 tests and its
    # solution compare the treatments at x = 0, and x*trt's Type 1 test,
    # after the intercept alone, is a hypothesis of x's origin; y = x x*x
    # (step 6): x's Type 2 and 3 tests and solution are the slope at x = 0.
    "remla_tests": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR) + scale("x", COVARIATE_WIDE)
    + remla_x_shifts(skip_rows={"*": ("Intercept",), "5:Tests1": ("x*trt", "trt"), "5:Tests2": ("trt",),
                                "5:Tests3": ("trt",), "5:SolutionF": ("trt",), "6:Tests2": ("x",),
                                "6:Tests3": ("x",), "6:SolutionF": ("x",)}),
    "timefit_dist": scale("t", RESPONSE_WIDE) + scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows=INTERCEPT),
    # On the log dose the intercept moves by the slope times log10 c, and
    # the location mu by log10 c.
    "dosres_dist": scale("dose", COVARIATE_WIDE, skip_rows=INTERCEPT, skip_columns={"MuSigma": ("Mu",)})
    # A shift of the dose moves the intercept (and OUTEST='s); the log of a
    # dose shifted is another covariate.
    + shift("dose", amount=FAR, skip_rows=INTERCEPT, skip_columns={"el.csv": ("Intercept",)},
            skip_steps={5: "LOG10: the log of a shifted dose is another covariate, not the dose in other units"}),
    # The sample's log density logg passes near 0 (0.013 in some draws):
    # there an absolute rounding of 1e-8 from the shift of 1e8 reaches its
    # sixth digit; other draws near 0 (a difference of means of 5e-4, a
    # transformed variance of 2.7e-7, a treatment's effect of 3.5e-5) keep
    # 1e-9 of it, their fifth digit. A shift of x moves the intercept's
    # draws (beta1).
    "remla_prior_options": scale("y", RESPONSE_WIDE, subst=variances(REMLA_PRIOR_VARIANCES) + [
        ("ig 2 0.3 .", lambda c: "ig 2 %s ." % g(0.3 * c * c)),
        ("ig 3 0.2 .", lambda c: "ig 3 %s ." % g(0.2 * c * c)),
        ("ig 3 0.2\n", lambda c: "ig 3 %s\n" % g(0.2 * c * c)),
        ("ig 10 1.2\n", lambda c: "ig 10 %s\n" % g(1.2 * c * c)),
        ("0.25\n5\n", lambda c: "%s\n%s\n" % (g(0.25 * c * c), g(5 * c))),
        ("logrbound=-9.5", lambda c: "logrbound=%r" % (-9.5 - 17 * math.log(c)))])
    + shift("y", amount=FAR, skip_columns={"*": ("logg",)}, tol=5e-5,
            subst=[("0.25\n5\n", lambda s: "0.25\n%s\n" % g(5 + float(s)))])
    + remla_x_shifts(skip_rows=INTERCEPT, skip_columns={"*": ("beta1",)}, tol=5e-5),
    # Structures with one variance for the intercept and the slope (CS, AR,
    # HF) are not the same model with x in other units: y's units only.
    "remla_random": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR),
    "remla_types": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR) + scale("x", COVARIATE_WIDE)
    + remla_x_shifts(skip_rows=INTERCEPT),
    "rancurv_models": scale("x", COVARIATE_WIDE, subst=[
        ("b1=0.5", lambda c: "b1=%s" % g(0.5 / c)), ("b1=1 ", lambda c: "b1=%s " % g(1 / c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c)), ("a1=0.5", lambda c: "a1=%s" % g(0.5 / c)),
        ("d1=1 ", lambda c: "d1=%s " % g(1 / c))])
    + scale("y", RESPONSE_WIDE, subst=[
        ("b0=2 b1=1 s2u=0.3 s2e=0.3", lambda c: "b0=%s b1=%s s2u=%s s2e=%s"
         % (g(2 * c), g(c), g(0.3 * c * c), g(0.3 * c * c))),
        ("a0=3 a1=0.5 s2v=0.3 s2f=0.3", lambda c: "a0=%s a1=0.5 s2v=0.3 s2f=%s" % (g(3 * c), g(0.3 * c * c))),
        ("d0=2 d1=1 s2w=0.3 s2t=0.3", lambda c: "d0=%s d1=%s s2w=%s s2t=%s"
         % (g(2 * c), g(c), g(0.3 * c * c), g(0.3 * c * c)))]),
    # The last gradient (ITPRINT) is the rounding of a zero; under a shift
    # the intercept's history, Hessian and correlations move by design.
    "timefit_options": scale("t", RESPONSE_WIDE, skip_tables=LAST_GRADIENT, subst=[
        ("initial=30", lambda c: "initial=%s" % g(30 * c)),
        ("intercept=20", lambda c: "intercept=%s" % g(20 * c))])
    + scale("x", COVARIATE_WIDE, skip_tables=LAST_GRADIENT)
    + shift("x", amount=FAR, skip_rows=INTERCEPT,
            skip_tables=LAST_GRADIENT + ("IterHistory", "LastHess", "CorrB")),
    "dosres_options": scale("dose", COVARIATE_WIDE, skip_tables=LAST_GRADIENT)
    # A shift of the dose moves the intercept, its history and Hessian and
    # its covariances (OUTEST='s r column repeats the estimates); without an
    # intercept a shifted dose is another model.
    + shift("dose", amount=FAR, skip_rows={"*": ("Intercept",), "e.csv": ("Intercept",)},
            skip_columns={"IterHistory": ("Intercept",), "CovB": ("Intercept",), "CorrB": ("Intercept",),
                          "e.csv": ("Intercept", "r")},
            skip_tables=LAST_GRADIENT + ("LastHess",),
            skip_steps={8: "NOINT: the probit at dose 0 is fixed, so a shifted dose is another model"}),
    # Without an intercept the arms' means are tested against 0, which a
    # shift of y moves.
    "remla_outputs": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR, skip_rows={"Tests3": ("arm",)})
    + scale("x", COVARIATE_WIDE, subst=[("at x=2", lambda c: "at x=%s" % g(2 * c))])
    + remla_x_shifts(skip_rows={"*": ("Intercept",), "Tests3": ("arm",), "SolutionF": ("arm",), "Type3": ("arm",)},
                     subst=[("at x=2", lambda s: "at x=%s" % g(2 + s))]),
    "semra_units": covariances(ABILITY, (1e-10, 1e10), subst=[
        ("bounds 2 <= th2 <= 2.5", lambda r: "bounds %s <= th2 <= %s" % (g(2 * r * r), g(2.5 * r * r)))]),
    "semra_methods": covariances(ABILITY, (1e-10, 1e10)),
    # One variable in other units beside the others: the income alone
    # times 1e-3 and 1e3. The raw residuals' ranking, their averages and
    # their root mean square compare moments of different variables in
    # their own units (by design, as the largest gradient element does).
    "semra_scales": scale("income", (1e-3, 1e3), what="one variable",
                          skip_tables=("RankRawRes", "AveRawRes"),
                          skip_rows={"Fit": ("Root Mean Square Residual (RMR)",), "orm.csv": ("RMR",)},
                          skip_columns={"ParameterEstimates": ("GradObj", "GradLag")}),
    "semra_raw": scale(("v1", "v2", "v3", "v4", "v5", "v6"), (1e-5, 1e5), what="every variable",
                       skip_columns={"ParameterEstimates": ("GradObj",)}, skip_tables=DETERMINANTS),
    "semra_optimizer": covariances(ABILITY, (1e-10, 1e10)),
    "semra_options": covariances(ABILITY, (1e-10, 1e10))
    + scale(("v1", "v2", "v3", "v4", "v5", "v6"), (1e-5, 1e5), what="every raw variable",
            skip_columns={"ParameterEstimates": ("GradObj",)}),
    "semra_print": covariances(ABILITY, (1e-10, 1e10), subst=[
        ("bounds th1 >= 1, th2 > 0.5, th3 <= 1000, th4 < 1000", lambda r: "bounds th1 >= %s, th2 > %s, "
         "th3 <= %s, th4 < %s" % (g(r * r), g(0.5 * r * r), g(1000 * r * r), g(1000 * r * r)))])
    + scale(("v1", "v2", "v3", "v4", "v5", "v6"), (1e-5, 1e5), what="every raw variable",
            skip_columns={"ParameterEstimates": ("GradObj",)}),
    "semra_trureg": covariances(ABILITY, (1e-10, 1e10)),
    "semra_reach": covariances(ABILITY, (1e-10, 1e10), skip_tables=GRADIENT_CHECK_TABLES),
    # COSAN's start values: loadings in the square root of the covariances'
    # units, unique variances in them, an inverse's in their reciprocal.
    "semra_cosan": covariances(ABILITY, (1e-10, 1e10), skip_tables=GRADIENT_CHECK_TABLES + FD_INTERVAL_TABLES, subst=[
        ("(2 2 10 2)", lambda r: "(%s)" % " ".join(g(v * r) for v in (2, 2, 10, 2))),
        ("l5 (7)", lambda r: "l5 (%s)" % g(7 * r)), ("l6 (9)", lambda r: "l6 (%s)" % g(9 * r)),
        ("l7 (3)", lambda r: "l7 (%s)" % g(3 * r)),
        ("(10 4 50 8 10 30)", lambda r: "(%s)" % " ".join(g(v * r * r) for v in (10, 4, 50, 8, 10, 30))),
        ("(0.1 0.25 0.02 0.125 0.1 0.033)",
         lambda r: "(%s)" % " ".join(g(v / (r * r)) for v in (0.1, 0.25, 0.02, 0.125, 0.1, 0.033)))]),
    "jovra_designs": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV),
    # PARMS, PDATA=, GDATA= and the bounds give variances (y's units
    # squared), BDATA= random effects and MODRES= residuals r (y's units,
    # which a shift leaves); under a shift the tests
    # of the intercept and two contrasts with it change by design, and so do
    # the products with y (the MMEq column and the InvCovB row y, VCIY of
    # OUTP=) and the ordinates of the locations' t; a residual of y
    # shifted by 1e8 keeps 1e-8 of it (its rounding).
    "remla_fitopts": scale(("y", "r"), RESPONSE_WIDE, subst=variances(REMLA_VARIANCES) + [
        ("1 1 0.08\n", lambda c: "1 1 %s\n" % g(0.08 * c * c)),
        ("re:(?m)^(-?[0-9.]+)$", lambda c: lambda m: g(float(m.group(1)) * c))])
    + shift("y", amount=FAR,
            skip_columns={"o1.csv": ("VCIY", "Resid"), "o2.csv": ("VCIY", "Resid"), "*": ("Ordt",),
                          "MMEq": ("Col14",), "InvCovB": ("Col6",)},
            skip_rows={"Tests1": INTERCEPT["*"], "Tests2": INTERCEPT["*"], "Tests3": INTERCEPT["*"],
                       "Contrasts": ("at zero", "subjects"), "InvCovB": ("y",)})
    + scale("x", COVARIATE_WIDE)
    + remla_x_shifts(skip_rows=dict(REMLA_X_SHIFTED_ROWS, Estimates=("at zero", "subject 1"),
                                    Contrasts=("at zero", "subjects")),
                     skip_columns=REMLA_X_SHIFTED_COLUMNS, skip_steps={38: REMLA_X_LOCAL, 39: REMLA_X_LOCAL,
                                                                       40: REMLA_X_LOCAL}),
    # The coefficient of x among the given means is in y's units over x's;
    # under a shift of x the given intercept moves by it times the shift.
    "remla_pom": scale("x", COVARIATE_WIDE, subst=[("0.6409\n", lambda c: "%s\n" % g(0.6409 / c))])
    + remla_x_shifts(skip_rows=INTERCEPT, skip_columns={"pb.csv": ("Estimate",)},
                     subst=[("3.8305\n", lambda s: "%s\n" % g(3.8305 - 0.6409 * float(s)))]),
    "jovra_options": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV, tol=SHIFTED_NEAR_0),
    # The random intercept and slope on x (steps 13 to 16): G's intercept
    # variance and its covariance with the slope are those at x = 0, which a
    # shift of x moves by design (G = T G~ T'), and with them FA0's root
    # (each of its loadings) and UNR's correlation.
    "remla_units": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR) + scale("x", COVARIATE_WIDE)
    + remla_x_shifts(skip_rows=dict(INTERCEPT, **{"13:CovParms": ("UN(1,1)", "UN(2,1)"),
                                                  "14:CovParms": ("FA(1,1)", "FA(2,1)", "FA(2,2)"),
                                                  "15:CovParms": ("Var(1)", "Corr(2,1)"),
                                                  "16:CovParms": ("UN(1,1)", "UN(2,1)")})),
    "lmf_units": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "lmf_options": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV, tol=SHIFTED_NEAR_0)
    + scale("x", COVARIATE_WIDE, subst=[("at x=2", lambda c: "at x=%s" % g(2 * c))])
    + shift("x", amount=FAR, skip_rows=INTERCEPT, skip_tables=("InvXPX",),  # its intercept moves
            subst=[("at x=2", lambda s: "at x=%s" % g(2 + s))]),
    # The Type II test of a (adjusted for a*x, which does not contain it)
    # compares the treatments at x = 0, which a shift of x moves: a's rows
    # of the Type I and II tables are not compared under the shift.
    "lmf_slopes": scale("y1", RESPONSE_WIDE) + shift("y1", amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows={"ModelANOVA": ("a",)}),
    # Covariates in the units users have: a coordinate shifted by 2000, 1e6
    # and 1e8 with a date, with and without an intercept, crossed with and
    # nested in g. The tests of g (and h(g)) beside the slopes nested in
    # them, and without an intercept, compare the levels at x = 0, which the
    # shift moves.
    "lmf_covariates": scale("y", RESPONSE_WIDE) + scale("x", COVARIATE_WIDE)
    + [v for amount in (2000, 1e6, 1e8)
       for v in shift(("x", "dt"), amount=amount, skip_rows={"ModelANOVA": ("g", "h(g)")})],
    # Tests of locations against 0, which a shift moves: scales only.
    "lmf_locations": scale(("y1", "y2", "y3"), RESPONSE_WIDE) + scale("x", COVARIATE_WIDE),
    "lmf_adjust": scale("y1", RESPONSE_WIDE) + shift("y1", amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "hiergrp_methods": scale(("u", "v", "s"), (1e-3, 1e-8, 1e8), what="coordinates",
                             subst=[("r=2.5", lambda c: "r=%s" % g(2.5 * c))]),
    "hiergrp_units": scale(("u", "v"), (1e-3, 1e-8, 1e8), what="coordinates"),
    # A shift of x moves the intercepts of the ML history and their
    # correlations with the slopes by design.
    # OUTEST='s intercepts B1 and B2 (their columns and covariance rows) too.
    "tabfit_direct": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR,
            skip_rows=dict(INTERCEPT, **{e: ("B1", "B2") for e in ("em.csv", "ew.csv")}),
            skip_columns=dict(TABFIT_ML_INTERCEPTS, **{e: ("B1", "B2") for e in ("em.csv", "ew.csv")})),
    # x crossed with g: a shift of x moves g's parameters (the levels at
    # x = 0) with the intercepts, in the tables, the ML history (its first
    # six columns) and OUTEST= (B1-B6), and g's test.
    "tabfit_crossed": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR,
            skip_rows={"*": ("Intercept", "g"), "ec.csv": tuple("B%d" % k for k in range(1, 7))},
            skip_columns={"MaxLikelihood": tuple(str(k) for k in range(1, 7)),
                          "ec.csv": tuple("B%d" % k for k in range(1, 7))}),
    "tabfit_options": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows=INTERCEPT, skip_columns=TABFIT_ML_INTERCEPTS, skip_tables=("CorrB",)),
    # A shift of the scores moves the mean, so the intercept's test, by design.
    "tabfit_means": scale("score", RESPONSE_WIDE) + shift("score", amount=FAR, skip_rows=INTERCEPT),
    "rancurv_units": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))], factor=1e-6),
    # x far from 0 (1e4 times its spread): the intercepts follow (b0 - b1 s
    # and the like), their rows and columns change by design; so do the
    # start's table (the intercepts' start values) and the histories (the
    # path in other coordinates: its gradient and steps). y far from 0
    # moves the normal intercept and the predictions by s. A shift moves
    # the fit's path (other coordinates, or the response's rounding): the
    # fits stop within their criteria's distance of the maximum (GCONV=
    # 1e-14, near the objective's rounding), some 1e-6 of the standard
    # errors apart, which estimates near 0 (the random effects, 0.04 with
    # a standard error of 0.2) show as 2e-5 of themselves; the last
    # gradient, where a fit stopped, is no result.
    "rancurv_shift": shift("x", tol=1e-4, skip_rows={"*": RANCURV_INTERCEPTS},
                           skip_columns={"*": RANCURV_INTERCEPTS + ("Gradient",)},
                           skip_tables=("IterHistory", "Parameters"),
                           subst=[("b0=2 b1=1", lambda s: "b0=%s b1=1" % g(2 - float(s))),
                                  ("c0=0.5 c1=0.5", lambda s: "c0=%s c1=0.5" % g(0.5 - 0.5 * float(s))),
                                  ("d0=-0.5 d1=0.5", lambda s: "d0=%s d1=0.5" % g(-0.5 - 0.5 * float(s))),
                                  ("e0=0 e1=0.5", lambda s: "e0=%s e1=0.5" % g(-0.5 * float(s)))])
    # Under the y shift the first-order method's difference steps of the
    # intercept, then 6000 of its units from 0, are of its unit where the
    # original's are of its size: the forward differences' rounding, and
    # the history's late rows (3e-3 of themselves), differ.
    + shift("y", tol=1e-4, skip_columns={"ParameterEstimates": ("Gradient",)}, skip_tables=("IterHistory",), subst=[("b0=2 b1=1", lambda s: "b0=%s b1=1" % g(2 + float(s)))])
    + param("b1", [("b1*x", lambda c: "(b1*%s)*x" % g(c)), ("'slope' b1", lambda c: "'slope' b1*%s" % g(c)),
                   ("b0=2 b1=1", lambda c: "b0=2 b1=%s" % g(1 / c))], factor=1e-6),
    # DUD's secant steps agree to about six digits: a p-value near 1e-4
    # moves in its sixth.
    "rancurv_optimizer": param("b1", [("b1*trt", lambda c: "(b1*%s)*trt" % g(c))], factor=1e-6),
    # PALL's table of the start has the objective's gradient (GradObj) in
    # the parameters' units: b1's element is times the factor by design.
    "rancurv_options": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c)),
        ("\n0 0.4 0\n", lambda c: "\n0 %s 0\n" % g(0.4 / (c * c)))], factor=1e-6,
        skip_columns={"ParameterEstimates": ("GradObj",)})
    + param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c)),
        ("\n0 0.4 0\n", lambda c: "\n0 %s 0\n" % g(0.4 / (c * c)))], factor=1e6,
        skip_columns={"ParameterEstimates": ("GradObj",)}),
    "rancurv_trureg": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))], factor=1e-6),
    "kurv_options": scale("rate", RESPONSE_WIDE, tol=1e-5, subst=[
        ("vmax = 150", lambda c: "vmax = %s" % g(150 * c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 * c))])
    + scale("conc", COVARIATE_WIDE, subst=[
        ("km = 0.1", lambda c: "km = %s" % g(0.1 * c)),
        ("km > 0.001", lambda c: "km > %s" % g(0.001 * c))]),
    "kurv_grid": scale("rate", RESPONSE_WIDE, tol=1e-5, subst=[
        ("vmax = 100 200", lambda c: "vmax = %s %s" % (g(100 * c), g(200 * c))),
        ("vmax = 150", lambda c: "vmax = %s" % g(150 * c)),
        ("sigsq=4", lambda c: "sigsq=%s" % g(4 * c * c)),
        ("vmax lt 1000", lambda c: "vmax lt %s" % g(1000 * c)),
        ("vmax ge 1", lambda c: "vmax ge %s" % g(c))])
    + scale("conc", COVARIATE_WIDE, subst=[
        ("km = 0.05 to 0.15 by 0.05", lambda c: "km = %s to %s by %s" % (g(0.05 * c), g(0.15 * c), g(0.05 * c))),
        ("km = 0.1", lambda c: "km = %s" % g(0.1 * c)),
        ("0.08 + conc", lambda c: "%s + conc" % g(0.08 * c)),
        ("km gt 0.001", lambda c: "km gt %s" % g(0.001 * c)),
        ("0.001 le km", lambda c: "%s le km" % g(0.001 * c))]),
    # The response far from 0 moves the baseline b0 (its estimate, limits
    # and OUTEST= column; its t test then tests another value), the
    # predicted values and their limits with it, and the uncorrected sums of
    # squares (the model's, which its F test does not use). The last
    # iteration's convergence measures are differences at the objective's
    # rounding, which the response's location sets, and the parameter
    # changes are relative to each parameter, b0's to its location.
    "kurv_shift": scale("rate", RESPONSE_WIDE, tol=1e-5, subst=[
        ("b0 = 10 vmax = 150", lambda c: "b0 = %s vmax = %s" % (g(10 * c), g(150 * c)))])
    + shift("rate", amount=FAR, skip_rows={"*": ("b0",), "EstSummary": KURV_MEASURES}, skip_columns={"*": ("b0",)},
            skip_cells={"ANOVA": {"Model": ("SS", "MS"), "Uncorrected Total": ("SS",)}},
            subst=[("b0 = 10", lambda s: "b0 = %s" % g(10 + float(s)))]),
    "kurv_units": scale("rate", RESPONSE_WIDE, tol=1e-5, subst=[
        ("vmax = 150", lambda c: "vmax = %s" % g(150 * c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 * c))])
    + scale("conc", COVARIATE_WIDE, subst=[
        ("km = 0.1", lambda c: "km = %s" % g(0.1 * c)),
        ("0.01 <= km <= 4", lambda c: "%s <= km <= %s" % (g(0.01 * c), g(4 * c)))])
    # vmax written with a factor: DUD's path with a bound active on it.
    + [v for c in (1e6, 1e-6) for v in param("vmax", [
        ("vmax * conc", lambda c: "(vmax*%s) * conc" % g(c)), ("vmax = 150", lambda c: "vmax = %s" % g(150 / c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 / c))], factor=c)],
}

# Seconds a run of a program may take (300 by default).
TIMEOUT = {"rancurv_trureg": 10, "semra_trureg": 10}

# (program, variant label) -> {step: the fault that makes it differ today}.
# Steps count the DATA steps; step 0 is the whole run (it did not end).
SEMRA_RANDOM = ("SEMRA RANDOM=: the draws are start values in absolute units, as START= is (0 to 1, times 100 "
                "on a central diagonal), far from covariances times %s: the fit ends with warnings (352/497, "
                "352/55); drawing them in each parameter's units needs those units before any start value "
                "exists (they come from the implied moments at a point)")
REMLA_ANOVAF = ("REMLA ANOVAF with x in other units: the ANOVA-type statistic of the Type 1 test of trt "
                "projects with M = L'(LL')^-L, and L's x coefficients are in x's units, so M is not invariant "
                "when x is rescaled (numerator df 1.9619, 1.96 at x times 1e-8, 1 at x times 1e8; F 30.34 for "
                "17.37): the statistic's definition, not a tolerance (the Type 2 test of x is no longer lost)")
EXPECTED = {
    ("remla_random", "y shifted by 1e+08"): {
        6: "REMLA RANDOM intercept x / TYPE=AR(1) with y shifted by 1e8: the fit ends on AR(1) = 1 - 1e-16, where G "
           "is singular and the restricted likelihood is flat to 4e-12 along a change of 2.4e-7 of the residual "
           "variance: the data's rounding (y + 1e8 keeps y to 7.5e-9) moves the reported point that far (the "
           "variance 0.0050386795 for 0.0050386717, an estimate of x with t 0.018 in its fifth digit); both "
           "points give -2 res log likelihood 37.951662624. Not the units: the solver's stop beside a bound of "
           "a correlation"},
    ("remla_fitopts", "y shifted by 1e+08"): {
        27: "REMLA RANDOM TYPE=LIN(2) with LDATA= (the final Hessian not positive definite) with y shifted by "
            "1e8: the data's rounding, not the units: y + 1e8 keeps y to 7.5e-9, and the original program run "
            "on y = (y + 1e8) - 1e8 gives the shifted run's iterations and estimates digit for digit; the fit "
            "has no minimum there (G not positive definite) and its last point moves with that rounding "
            "(LIN(1) -0.14925349 for -0.14925287, 4e-6 of itself)"},
    ("remla_fitopts", "x times 1e-08"): {
        8: REMLA_ANOVAF},
    ("remla_fitopts", "x times 1e+08"): {
        8: REMLA_ANOVAF},
    ("semra_reach", "covariances times 1e-10"): {
        16: SEMRA_RANDOM % "1e-10"},
    ("semra_reach", "covariances times 1e+10"): {
        16: SEMRA_RANDOM % "1e+10"},
    ("rancurv_optimizer", "b1 written with a factor 1e-06"): {
        16: "RANCURV METHOD=HARDY (the dual quasi-Newton technique) with b1 written times 1e-6: the same "
            "iterations, calls and status, but the objective differs by 4e-9 of itself from the first "
            "iteration on, and the last gradient of s2u ends 1.1% apart (-1.6672e-6 for -1.6854e-6), beyond "
            "the 1% the check gives that column. Rounding, not a threshold: at the same point both forms give "
            "the same objective and gradient; HARDY forms no analytic gradient, so b1 at 0 has no scale for "
            "the units search, whose first steps then differ (1e-3 in the original; grown from 1e-3 to 10, "
            "1e-5 in the original units, in the variant) and whose refined second differences give b1's curvature (the first matrix) 2.4e-9 apart, the rounding eps |f| / h^2; "
            "the forward-difference gradients (rounding eps |f| / h, 2e-8) carry that along the path. The "
            "last gradients differ by 1.8e-8, that rounding at s2u's step (4.6e-7)"},
    ("kurv_shift", "rate shifted by 1e+08"): {
        5: "KURV METHOD=DUD with the response at 1e8: the secant differences of predicted values near 1e8 keep "
           "1e-8 of their size, and DUD stops on the objective's relative change (1e-8, the objective's own "
           "rounding there) along another path (7 iterations for 5), within its criterion but 2.6e-5 standard "
           "errors from the original's estimates (a residual of 0.0035 moves in its second digit); the "
           "derivative methods are taken on to the rounding floor after they converge, DUD is not"},
    ("famlin_options", "x shifted by 1e+08"): {
        10: "FAMLIN NOCENTER with x shifted by 1e8: NOCENTER fits the crossproduct of the uncentred "
            "columns, and x + 1e8's centred sum of squares is 1.1e-16 of its raw one, below the double "
            "rounding (2.2e-16): the crossproduct cannot tell x from the intercept (its pivot computes "
            "as 0), so x is aliased (DF 33 for 32); the default centring keeps it"},
}


PRINT_ONLY = {"NOPRINT", "NOPRI", "NOP", "NAMELEN", "NOITPRINT", "ITDETAILS", "NOCLPRINT", "NOINFO",
              "EFORMAT", "NOPRINTCL", "SHORT", "NOSTDERR", "NOSE", "NOID", "NOI",
              "NOEIGEN", "NOEIG", "NOE", "TITLE", "NOPREDVAR", "NOPRED", "NOPREDVARS", "NOVARLABEL"}
LIST_FORMS = {"_CHAR_", "NUMERIC", "CHARACTER", "CHAR", "TO"}
DIAGNOSTIC = {"DEBUG", "DEBUGD", "TRACE", "FLOW", "LIST", "LISTCODE", "LISTALL", "LISTDEP", "LISTDER",
              "XREF", "LISTPROG"}
LEVEL_ORDER = {"ORDER", "FORMATTED", "FORMATED", "FREQ", "INTERNAL", "EXTERNAL", "ORD",
               "RORDER", "RESPORDER", "DESCENDING", "DESCEND", "DESC", "NOTSORTED"}

REMLA_TECHNIQUES = {"TECHNIQUE", "TECH", "NONE", "TRUREG", "NEWRAP", "NRRIDG", "NRLINS", "OLDRAP", "GAUNEW",
                    "LEVMAR", "DBLDOG", "QUANEW", "DUQUAN", "HYQUAN", "CONGRA", "NMSIMP", "NMSIM2",
                    "QUADAS", "LICOMP"}

# REMLA's debug switches: printers of the fit's intermediate results.
REMLA_DEBUG = {"PDER", "POTHER", "PLIK", "PALL"}
# RANCURV's switches of its programming statements' compiler other than
# its listings: the trace's off switch and features the compiler ignores.
RANCURV_COMPILER = {"NOFLOW", "NOTRACE", "DETAILS", "NODETAILS", "NODEBUGD", "DEBUGP", "NODEBUGP", "DERFLOW",
                    "NODERFLOW", "MEMTRACE", "NOMEMTRACE", "DEBUGXG", "NODEBUGXG", "OPT", "NOOPT"}

# Statements that draw: the check compares the tables, the log and the data
# sets, not a drawing.
DRAWING = {"PPLOT", "CDFPLOT", "INSET"}


# FAMLIN's options that change no number with units: (statement, option) -> reason.
FAMLIN_REASONS = {
    ("FAMLIN", "PRINT1"): "traces the user programs' values to the log, as FLOW and TRACE do: no result",
    ("FAMLIN", "PRINTALL"): "traces the user programs' values to the log, as FLOW and TRACE do: no result",
    ("MODEL", "XVARS"): "adds the model's variables as read to the ObStats table: copies of the data, no "
                        "computed number",
    ("MODEL", "ID"): "labels the ObStats rows with a variable's values: no number",
    ("MAKE", "(statement, with its 1 options)"): "writes a table to a data set as well: its values are the "
                                                 "table's, which the check compares",
}


# KURV options the procedure accepts and no step reads.
KURV_UNREAD = {
    "ZETA": "a hidden option the procedure accepts and never reads: no number changes",
    "TAU": "kept in the control record and read by no step (the Marquardt ridge has its own start): "
           "no number changes",
    "RHO": "kept in the control record and read by no step (the Marquardt ridge has its own factor): "
           "no number changes",
    "PLOT": "accepted and never read: no number changes",
    "SE": "kept in the control record and read by no step: no number changes",
    "PRINT": "the compiler's trace level between FLOW and TRACE: a diagnostic listing, no result",
}


# SEMRA's NLOPTIONS options that change no number with units: option -> reason.
SEMRA_NL_REASONS = {
    "DIAHES": "accepted and read by no step (the README's list of what is not done): no number changes",
    "OUTALL": "accepted and read by no step (the README's list of what is not done): no number changes",
    "NOHLF": "sets a switch no step reads (the README's list of what is not done): no number changes",
    "OUTTIME": "adds the run's time to OUTEST=: seconds of the clock, which change between runs and have no "
               "data units",
    "PTIME": "prints the optimization's time: seconds of the clock, no data units",
    "M": "refused: only COVARIANCE=H and J are available for these models (352/132)",
    "B": "refused: only COVARIANCE=H and J are available for these models (352/132)",
    "U": "refused: only COVARIANCE=H and J are available for these models (352/132)",
}


def unreached_reasons():
    """A function (procedure, statement, option) -> the reason no program
    uses the option, or None."""
    def reason(proc, stmt, option):
        if stmt in DRAWING:
            return "a drawing's statement: the check compares tables, log and data sets, not drawings"
        words = set(option.split("/"))
        if option.startswith("NOPRINT") or words & PRINT_ONLY:
            return "leaves out printed output or changes its form: no number changes"
        if proc == "REMLA" and stmt != "BY" and words & {"TO", "BY", "ALT"}:
            return "a form of a number list (v TO w BY s, BY ALT): the same numbers written another way"
        if words & LIST_FORMS:
            return "a form of a variable list: it names variables, no number"
        if words & DIAGNOSTIC:
            return "a diagnostic listing of the program or the run: no result"
        if words & LEVEL_ORDER:
            return "orders the levels of classification variables, which carry no units"
        if proc == "REMLA" and stmt == "REMLA" and words & REMLA_DEBUG:
            return "a debug switch: prints intermediate vectors and matrices to the log, no result"
        if proc == "REMLA" and stmt == "REMLA" and words & REMLA_TECHNIQUES:
            return "refused: no technique but the default fits the covariance parameters (337/180)"
        if proc == "SEMRA" and stmt == "NLOPTION" and option in SEMRA_NL_REASONS:
            return SEMRA_NL_REASONS[option]
        if proc == "FAMLIN" and (stmt, option) in FAMLIN_REASONS:
            return FAMLIN_REASONS[(stmt, option)]
        if proc in ("TIMEFIT", "DOSRES") and stmt == proc and "GOUT" in words:
            return "names the catalogue the plots are stored in: the check compares no drawing"
        if proc in ("TIMEFIT", "DOSRES") and stmt == proc and "XDATA" in words:
            return ("the covariate values the plots draw their curves at: only the plots read it (without a "
                    "plot statement it is ignored), and the check compares no drawing")
        if proc == "KURV" and stmt == "KURV" and option in KURV_UNREAD:
            return KURV_UNREAD[option]
        if proc == "RANCURV" and stmt == "RANCURV" and words & RANCURV_COMPILER:
            return ("a switch of the programming statements' compiler: traces the program's run (off) or "
                    "is a feature the compiler ignores: the program computes the same values")
        if proc == "RANCURV" and stmt == "RANCURV" and words & {"PNONE", "PNON", "NPRI"}:
            return "leaves out printed output or changes its form: no number changes"
        if stmt == "BY":
            return "repeats the analysis for each group: each group's analysis is one the programs reach"
        if stmt == "ID":
            return "labels rows: no number"
        if proc == "LMF" and stmt == "LSMEAN" and option in ("ALT", "BY"):
            return ("AT with a range of values (TO, BY) or the ALT form: the values do not pair with the "
                    "variables, and the LSMEANS statement is refused (172/254)")
        return None
    return reason
