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

from units_manifest import Variant, g, param, scale, shift

COVARIATE_WIDE = (1e-8, 1e8)
RESPONSE_WIDE = (1e-6, 1e6)
FAR = 1e8
CV = {"*": ("CV", "CoeffVar")}
INTERCEPT = {"*": ("Intercept",)}
LAST_GRADIENT = ("LastGrad",)


def covariances(vars, factors, subst=(), tol=1e-6):
    """Covariances times c (the variables times sqrt(c)); subst rewrites a
    text given sqrt(c). The objective's gradient at the optimum is of the
    order of the iterates' rounding, which 1e-10 and 1e10 move: its digits
    are no result; a determinant is in the covariances' units to the power
    of their number."""
    return [Variant("typed", vars, c ** 0.5, by_type={"COV": c}, what="covariances", tol=tol,
                    skip_columns={"ParameterEstimates": ("GradObj",)}, skip_tables=DETERMINANTS,
                    subst=[(o, (lambda f: lambda r, s: f(r))(n)) for o, n in subst]) for c in factors]


DETERMINANTS = ("InCovDet", "PredModelDet")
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
    "famlin_dist": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows={"*": ("Intercept", "Intercept1", "Intercept2")})
    + scale("y", RESPONSE_WIDE, skip_rows={"ParameterEstimates": ("Scale",)}),
    "famlin_options": scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows={"*": ("Intercept", "Intercept1", "Intercept2")})
    + scale("y", RESPONSE_WIDE, skip_rows={"ParameterEstimates": ("Scale",)},
            subst=[("scale=0.5", lambda c: "scale=%s" % g(0.5 * c))]),
    "lmf_designs": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "remla_tests": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR) + scale("x", COVARIATE_WIDE),
    "timefit_dist": scale("t", RESPONSE_WIDE) + scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows=INTERCEPT),
    # On the log dose the intercept moves by the slope times log10 c, and
    # the location mu by log10 c.
    "dosres_dist": scale("dose", COVARIATE_WIDE, skip_rows=INTERCEPT, skip_columns={"MuSigma": ("Mu",)}),
    # The sample's log density logg passes near 0 (0.013 in some draws):
    # there an absolute rounding of 1e-8 from the shift of 1e8 reaches its
    # sixth digit.
    "remla_prior_options": scale("y", RESPONSE_WIDE)
    + shift("y", amount=FAR, skip_columns={"p1.csv": ("logg",)}),
    # Structures with one variance for the intercept and the slope (CS, AR,
    # HF) are not the same model with x in other units: y's units only.
    "remla_random": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR),
    "remla_types": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR) + scale("x", COVARIATE_WIDE),
    "rancurv_models": scale("x", COVARIATE_WIDE, subst=[
        ("b1=0.5", lambda c: "b1=%s" % g(0.5 / c)), ("b1=1 ", lambda c: "b1=%s " % g(1 / c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))])
    + scale("y", RESPONSE_WIDE, subst=[
        ("b0=2 b1=1 s2u=0.3 s2e=0.3", lambda c: "b0=%s b1=%s s2u=%s s2e=%s"
         % (g(2 * c), g(c), g(0.3 * c * c), g(0.3 * c * c)))]),
    # The last gradient (ITPRINT) is the rounding of a zero; under a shift
    # the intercept's history, Hessian and correlations move by design.
    "timefit_options": scale("t", RESPONSE_WIDE, skip_tables=LAST_GRADIENT)
    + scale("x", COVARIATE_WIDE, skip_tables=LAST_GRADIENT)
    + shift("x", amount=FAR, skip_rows=INTERCEPT,
            skip_tables=LAST_GRADIENT + ("IterHistory", "LastHess", "CorrB")),
    "dosres_options": scale("dose", COVARIATE_WIDE, skip_tables=LAST_GRADIENT),
    "remla_outputs": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR)
    + scale("x", COVARIATE_WIDE, subst=[("at x=2", lambda c: "at x=%s" % g(2 * c))]),
    "semra_units": covariances(ABILITY, (1e-10, 1e10), subst=[
        ("bounds 2 <= th2 <= 2.5", lambda r: "bounds %s <= th2 <= %s" % (g(2 * r * r), g(2.5 * r * r)))]),
    "semra_methods": covariances(ABILITY, (1e-10, 1e10)),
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
    "jovra_designs": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV),
    "remla_units": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR) + scale("x", COVARIATE_WIDE),
    "lmf_units": scale("y", RESPONSE_WIDE) + shift("y", amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "lmf_options": scale(("y1", "y2", "y3"), RESPONSE_WIDE)
    + shift(("y1", "y2", "y3"), amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE)
    + shift("x", amount=FAR, skip_rows=INTERCEPT, skip_tables=("InvXPX",)),  # its intercept moves
    "lmf_adjust": scale("y1", RESPONSE_WIDE) + shift("y1", amount=FAR, skip_columns=CV)
    + scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "hiergrp_methods": scale(("u", "v", "s"), (1e-3, 1e-8, 1e8), what="coordinates"),
    "hiergrp_units": scale(("u", "v"), (1e-3, 1e-8, 1e8), what="coordinates"),
    "tabfit_direct": scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "tabfit_options": scale("x", COVARIATE_WIDE) + shift("x", amount=FAR, skip_rows=INTERCEPT),
    "tabfit_means": scale("score", RESPONSE_WIDE) + shift("score", amount=FAR),
    "rancurv_units": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))], factor=1e-6),
    # DUD's secant steps agree to about six digits: a p-value near 1e-4
    # moves in its sixth.
    "rancurv_optimizer": param("b1", [("b1*trt", lambda c: "(b1*%s)*trt" % g(c))], factor=1e-6),
    "rancurv_options": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))], factor=1e-6),
    "rancurv_trureg": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))], factor=1e-6),
    "kurv_options": scale("rate", RESPONSE_WIDE, tol=1e-5, subst=[
        ("vmax = 150", lambda c: "vmax = %s" % g(150 * c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 * c))])
    + scale("conc", COVARIATE_WIDE, subst=[
        ("km = 0.1", lambda c: "km = %s" % g(0.1 * c)),
        ("km > 0.001", lambda c: "km > %s" % g(0.001 * c))]),
    "kurv_units": scale("rate", RESPONSE_WIDE, tol=1e-5, subst=[
        ("vmax = 150", lambda c: "vmax = %s" % g(150 * c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 * c))])
    + scale("conc", COVARIATE_WIDE, subst=[
        ("km = 0.1", lambda c: "km = %s" % g(0.1 * c)),
        ("0.01 <= km <= 4", lambda c: "%s <= km <= %s" % (g(0.01 * c), g(4 * c)))]),
}

# Seconds a run of a program may take (300 by default).
TIMEOUT = {"rancurv_trureg": 10, "semra_trureg": 10}

# (program, variant label) -> {step: the fault that makes it differ today}.
# Steps count the DATA steps; step 0 is the whole run (it did not end).
TECHNIQUE = ("the optimizer's technique works in the parameters' units (its steps, radius and "
             "criteria are absolute): other iterations, status or messages")
SEMRA_TECH = "SEMRA TECH=%s with covariances in other units: " + TECHNIQUE
REMLA_ARMA = ("REMLA REPEATED TYPE=ARMA(1,1): the fit stops at another point (the covariance "
              "parameters 4e-5 apart, the F tests in the fifth digit)")
RANCURV_FIRO = ("RANCURV METHOD=FIRO, a normal response in other units: 8 iterations for 9 and the "
                "estimates 7e-6 apart (the default technique's iterations depend on the units)")
SEMRA_HEYWOOD = ("SEMRA FACTOR HEYWOOD with PARTIAL: a unique variance at its bound 0 stops an absolute "
                 "distance from it (-4.9e-5, and -4.9e-10 at covariances times 1e-10), with a standard "
                 "error that does not scale")
KURV_GOLDEN = ("KURV SMETHOD=GOLDEN: the last iterate moves with the units (the convergence measure "
               "1.5423e-6 for 1.5425e-6)")
KURV_NEWTON = ("KURV METHOD=NEWTON with CONVERGE=1e-10: no convergence in other units (305/21, "
               "305/62), other estimates and output data set")
FAMLIN_PRED = ("FAMLIN with x shifted by 1e8: the predicted values' standard errors and limits "
               "(ObStats and OUTPUT) and the least-squares means lose their digits (a standard error 0 "
               "for 0.148)")
TABFIT_ONEWAY = ("TABFIT ONEWAY: the response's values are padded with blanks to a width that "
                 "follows the other variables' values ('   1' for '1')")
TABFIT_DIRECT = ("TABFIT DIRECT, %s: x shifted far from 0 is dropped as redundant (the sweep's pivot "
                 "tolerance on an uncentred matrix)")
SEMRA_DEMPHAS = "SEMRA DEMPHAS=0.5 with covariances in other units: " + TECHNIQUE
SEMRA_RHO = ("SEMRA %s: near the optimum the ratio of actual to predicted decrease (Rho) is a ratio of "
             "changes at the data's rounding, which moves with the units (1.0896 for 1.0918)")
REMLA_G = ("REMLA RANDOM intercept and slope TYPE=%s with G at the edge of positive definiteness "
           "(337/380 in the original): the same estimates in other units, but the solver's line "
           "search takes another number of evaluations (the iteration history's Evaluations)")
REMLA_HF = ("REMLA RANDOM intercept and slope TYPE=HF with G at the edge of positive definiteness: "
            "the fit stops at another point in other units (other iterations, a warning 337/74 at "
            "y times 1e6)")
EXPECTED = {
    ("semra_units", "covariances times 1e-10"): {12: SEMRA_TECH % "QUANEW with NLINCON"},
    ("semra_units", "covariances times 1e+10"): {12: SEMRA_TECH % "QUANEW with NLINCON"},
    ("semra_methods", "covariances times 1e-10"): {12: SEMRA_HEYWOOD},
    ("semra_methods", "covariances times 1e+10"): {12: SEMRA_HEYWOOD},
    ("semra_optimizer", "covariances times 1e-10"): {9: SEMRA_DEMPHAS},
    ("semra_optimizer", "covariances times 1e+10"): {9: SEMRA_DEMPHAS},
    ("semra_options", "every raw variable times 100000"): {12: SEMRA_RHO % "UCOV AUG"},
    ("semra_print", "every raw variable times 100000"): {10: SEMRA_RHO % "NOINT"},
    ("semra_print", "covariances times 1e-10"): {
        6: "SEMRA BOUNDS and LINCON at covariances times 1e-10: a constraint is called active (the "
           "ActiveBC column) where it is not",
        7: SEMRA_TECH % "QUANEW with NLINCON"},
    ("semra_print", "covariances times 1e+10"): {7: SEMRA_TECH % "QUANEW with NLINCON"},
    ("rancurv_models", "y times 1e-06"): {7: RANCURV_FIRO},
    ("rancurv_models", "y times 1e+06"): {7: RANCURV_FIRO},
    ("rancurv_options", "b1 written with a factor 1e-06"): {
        3: "RANCURV FDHESSIAN FDIGITS=12 with b1 written times 1e-6: the Hessian's difference "
           "intervals are not in the parameters' units (an invalid argument to EXP, 139/15, 9 "
           "iterations for 8, estimates 1e-5 apart)"},
    ("rancurv_optimizer", "b1 written with a factor 1e-06"): {
        16: "RANCURV METHOD=HARDY with b1 written times 1e-6: " + TECHNIQUE},
    ("remla_units", "y times 1e-06"): {
        10: "REMLA REPEATED TYPE=FA(1): other iterations and a warning (337/74)",
    },
    ("remla_random", "y times 1e-06"): {
        2: REMLA_G % "UNR", 3: REMLA_G % "CSH", 5: REMLA_G % "TOEPH", 7: REMLA_G % "ARH(1)", 11: REMLA_HF,
        12: REMLA_G % "ANTE(1)"},
    ("remla_random", "y times 1e+06"): {11: REMLA_HF, 12: REMLA_G % "ANTE(1)"},
    ("remla_random", "y shifted by 1e+08"): {12: REMLA_G % "ANTE(1)"},
    ("remla_outputs", "y shifted by 1e+08"): {
        4: "REMLA TYPE=CS GROUP= by ML with y shifted by 1e8: the residual variance is not positive "
           "at iteration 0 (337/181) and the fit ends at MAXFUNC (337/71) without fit statistics"},
    ("remla_outputs", "x times 1e-08"): {
        2: "REMLA MODEL E E1 E2 E3: a table of coefficients is left out at x times 1e-8"},
    ("remla_types", "y shifted by 1e+08"): {8: REMLA_ARMA},
    ("remla_types", "x times 1e-08"): {8: REMLA_ARMA},
    ("jovra_designs", "y1/y2/y3 shifted by 1e+08"): {
        7: "JOVRA MEANS CLDIFF with the measures shifted by 1e8: the differences' limits lose digits "
           "(1.2e-6 apart, where the data's rounding at 1e8 allows 1e-7)"},
    ("lmf_options", "y1/y2/y3 shifted by 1e+08"): {
        5: "LMF MANOVA with the measures shifted by 1e8: the characteristic vectors lose digits "
           "(1.8e-6 apart)",
        6: "LMF REPEATED with the measures shifted by 1e8: the multivariate test of time reads "
           "Wilks' lambda 0 and F .I (0.0145 and 226.7)"},
    ("lmf_options", "x times 1e-08"): {
        2: "LMF ALIASING: the coefficient of x (0.665, times 1e8 here) is left out of the aliasing "
           "table"},
    ("kurv_options", "rate times 1e-06"): {3: KURV_GOLDEN},
    ("kurv_options", "rate times 1e+06"): {3: KURV_GOLDEN, 7: KURV_NEWTON},
    ("kurv_options", "conc times 1e-08"): {
        3: KURV_GOLDEN, 7: KURV_NEWTON,
        9: "KURV BOUNDS km > 1e-11: the strict bound is kept by an absolute EPSILON=, so the fit "
           "takes 2 iterations for 6 with a note (305/15)"},
    ("kurv_options", "conc times 1e+08"): {3: KURV_GOLDEN},
    ("tabfit_direct", "x shifted by 1e+08"): {
        2: "TABFIT DIRECT, ML: x shifted far from 0 is dropped as redundant (the sweep's pivot "
           "tolerance on an uncentred matrix)"},
    ("tabfit_options", "x times 1e-08"): {2: TABFIT_ONEWAY},
    ("tabfit_options", "x times 1e+08"): {2: TABFIT_ONEWAY},
    ("tabfit_options", "x shifted by 1e+08"): {
        2: TABFIT_DIRECT % "ML" + "; " + TABFIT_ONEWAY},
    ("tabfit_means", "score shifted by 1e+08"): {
        2: "TABFIT RESPONSE MEANS with the scores shifted loses digits (the group test and the "
           "standard errors change)"},
    ("famlin_dist", "x shifted by 1e+08"): {
        9: "FAMLIN LSMEANS of a weighted fit with x shifted by 1e8: other standard errors and tests "
           "(0.5 for 0.4923)"},
    ("famlin_options", "x shifted by 1e+08"): {2: FAMLIN_PRED, 3: FAMLIN_PRED},
    ("lmf_designs", "x shifted by 1e+08"): {
        2: "LMF ABSORB with x shifted by 1e8: other sums of squares (11.99 for 12.20) and the warning "
           "that x is nearly constant (172/105)"},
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

# Statements that draw: the check compares the tables, the log and the data
# sets, not a drawing.
DRAWING = {"PPLOT", "CDFPLOT", "INSET"}


def unreached_reasons():
    """A function (procedure, statement, option) -> the reason no program
    uses the option, or None."""
    def reason(proc, stmt, option):
        if stmt in DRAWING:
            return "a drawing's statement: the check compares tables, log and data sets, not drawings"
        words = set(option.split("/"))
        if option.startswith("NOPRINT") or words & PRINT_ONLY:
            return "leaves out printed output or changes its form: no number changes"
        if words & LIST_FORMS:
            return "a form of a variable list: it names variables, no number"
        if words & DIAGNOSTIC:
            return "a diagnostic listing of the program or the run: no result"
        if words & LEVEL_ORDER:
            return "orders the levels of classification variables, which carry no units"
        if proc == "REMLA" and stmt == "REMLA" and words & REMLA_TECHNIQUES:
            return "refused: no technique but the default fits the covariance parameters (337/180)"
        if stmt == "BY":
            return "repeats the analysis for each group: each group's analysis is one the programs reach"
        if stmt == "ID":
            return "labels rows: no number"
        return None
    return reason
