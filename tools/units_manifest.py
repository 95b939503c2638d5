"""The variants tools/units-check.py runs for each example.

Each example maps to a list of variants, or to a text saying why its data
have no units to change (counts, classifications). A variant multiplies the
values of some variables by a factor (Scale), shifts them by 1e4 times their
spread (Shift, for a response in a model with an intercept), or multiplies
the rows of a TYPE=COV or TYPE=EST data set by a factor per row type (Typed).
Where a statement of the program holds a number in the data's units (a start
value, a bound, the value of a covariate an estimate is taken at), `subst`
rewrites it: pairs of the old text and a function of (c, s) giving the new.
A parameter "written with a factor" multiplies it by 1e6 where the program
uses it and divides its start values by 1e6, so its estimate is 1e-6 times
the original's.

`skip_tables` and `skip_columns` leave out what the change of units changes
by design, with the reason beside each.
"""

# The optimizer's largest absolute gradient element mixes parameters of
# different units (a loading, a variance): which element is largest changes
# with the units by design. Left out of every table and data set; with
# nonlinear constraints the same holds for the largest element of the
# Lagrangian's gradient (LFGMax in the history, beside the start's and the
# end's projected gradient).
EVERYWHERE_COLUMNS = ("MaxGrad", "LFGMax")
EVERYWHERE_ROWS = ("Max Abs Gradient Element", "Max Abs Gradient of the Lagrange Function",
                   "Max Abs Projected Gradient Element",
                   # The trust-region techniques' first radius is in the
                   # parameters' units (LEVMAR's floor of 1, DBLDOG's start
                   # at 1): a known unit dependence, left open, that limits
                   # no step of the examples' fits.
                   "Radius")

RESPONSE = (1e-6, 1e-3, 1e3, 1e6)
COVARIATE = (1e-3, 1e3)
TIME = (30.0, 365.0)


def g(x):
    """A number as a program text."""
    return repr(float(x))


class Variant:
    def __init__(self, kind, vars, factor=1.0, subst=(), datasets=(), csv=None, by_type=None,
                 skip_tables=(), skip_columns=None, skip_rows=None, skip_messages=(), tol=1e-6,
                 what="", amount=None, skip_steps=None, skip_cells=None):
        self.kind = kind
        self.amount = amount  # a shift's amount (default: 1e4 times the spread)
        self.vars = tuple(vars)
        self.factor = factor
        self.subst = list(subst)
        self.datasets = tuple(datasets)
        self.csv = csv or {}
        self.by_type = by_type or {}
        self.skip_tables = set(skip_tables)
        self.skip_columns = skip_columns or {}
        # Rows not compared: per table name ("*" every table, "step:table"
        # one step's table) the texts that name them.
        self.skip_rows = skip_rows or {}
        self.skip_messages = set(skip_messages)
        # Cells left out, by table and row label: {table: {row: columns}}
        # (an uncorrected sum of squares beside the corrected ones).
        self.skip_cells = skip_cells or {}
        # Steps not compared, each with the reason: their statements read the
        # varied values as something other than a measurement in the units
        # (a variance function of a covariate's location, say).
        self.skip_steps = dict(skip_steps or {})
        self.tol = tol
        self.what = what
        if kind == "shift":
            self.label = "%s shifted" % "/".join(self.vars)
            if amount is not None:
                self.label += " by %g" % amount
        elif kind == "param":
            self.label = "%s written with a factor %g" % ("/".join(self.vars), factor)
        else:
            shown = factor ** 2 if what == "covariances" else factor
            self.label = "%s times %g" % (what or "/".join(self.vars), shown)

    def slug(self):
        text = self.label.replace("-", "m").replace("+", "p")
        return "".join(ch if ch.isalnum() else "_" for ch in text)


def scale(vars, factors, **kw):
    vars = (vars,) if isinstance(vars, str) else vars
    out = []
    for c in factors:
        kw2 = dict(kw)
        subst = kw2.pop("subst", ())
        out.append(Variant("scale", vars, c, subst=[(o, (lambda f: lambda c, s: f(c))(n)) for o, n in subst], **kw2))
    return out


def shift(vars, **kw):
    vars = (vars,) if isinstance(vars, str) else vars
    subst = kw.pop("subst", ())
    return [Variant("shift", vars, subst=[(o, (lambda f: lambda c, s: f(s))(n)) for o, n in subst], **kw)]


def param(name, program_subst, factor=1e6, **kw):
    """A parameter written with a factor: program_subst rewrites its start
    values and bounds (given the factor) and its uses."""
    return [Variant("param", (name,), factor,
                    subst=[(o, (lambda f: lambda c, s: f(c))(n)) for o, n in program_subst], **kw)]


def typed(by_type, factor, what, **kw):
    return [Variant("typed", ("*",), factor, by_type=by_type, what=what, **kw)]


# The coefficient of variation is the root mean square error over the mean:
# a shift of the response changes it by design.
CV = {"*": ("CV", "CoeffVar")}

# semra_efa's history shows the change of the objective near convergence
# (1e-9 of it), which keeps only about six digits: its tolerance is 1e-5.
SEMRA_VARS = ("general", "picture", "blocks", "maze", "reading", "vocab")


def cov_scale(vars, factors, tol=1e-6):
    out = []
    for c in factors:
        # Covariances times c are the variables times sqrt(c): the results
        # are compared in powers of sqrt(c).
        v = Variant("typed", vars, c ** 0.5, by_type={"COV": c, "MEAN": c ** 0.5, "STD": c ** 0.5},
                    what="covariances", tol=tol)
        out.append(v)
    return out


EXAMPLES = {
    # DOSRES and TIMEFIT on the dose or the lifetime.
    "dosres_aggregate": scale("dose", COVARIATE),
    # LN: the intercept is the probit at log dose 0, so it is another
    # parameter in other units (it moves by -slope ln c).
    "dosres_natural": scale("dose", COVARIATE, skip_rows={"ParameterEstimates": ("Intercept",)}),
    "dosres_ordinal": scale("d", COVARIATE),
    "timefit_events": scale("dose", COVARIATE),
    "timefit_interval": scale(("lower", "upper"), RESPONSE + TIME) + scale("x", COVARIATE),
    "timefit_weibull": scale("time", RESPONSE + TIME) + scale("temperature", COVARIATE),
    # FAMLIN: continuous responses and covariates; counts and binary
    # responses have no units.
    "famlin_analyses": scale("temp", COVARIATE) + scale("hours", RESPONSE) + scale("parts", COVARIATE),
    "famlin_gamma": scale("hours", RESPONSE) + scale("age", COVARIATE),
    "famlin_logistic": scale("temp", COVARIATE),
    "famlin_ordinal": "an ordinal response with classification effects and frequencies: no unit",
    "famlin_poisson": scale("value", COVARIATE),
    "famlin_repeated": scale("visit", COVARIATE),
    "famlin_rates": scale("value", COVARIATE,
                          subst=[("value 2 / exp", lambda c: "value %s / exp" % g(2 * c))]),
    # HIERGRP: coordinates and distances.
    # Evenly spaced points: their distances tie exactly, and times 0.001 (not
    # exact in binary) would break the ties by rounding.
    "hiergrp_density": scale("x", (1e3,) + TIME),
    "hiergrp_distance": scale(("a", "b", "c", "d", "e", "f"), COVARIATE + TIME, what="distances"),
    "hiergrp_ward": scale("sugar", COVARIATE) + scale("acid", COVARIATE) + scale("firm", COVARIATE),
    # LMF and JOVRA.
    "jovra_random": scale("y", RESPONSE) + shift("y", skip_columns=CV),
    "jovra_splitplot": scale("yield", RESPONSE) + scale("protein", COVARIATE)
    + shift("yield", skip_columns=CV),
    "lmf_contrast": scale("y", RESPONSE) + shift("y", skip_columns=CV) + scale("x", COVARIATE),
    "lmf_lsmeans": scale("y", RESPONSE) + shift("y", skip_columns=CV)
    + scale("x", COVARIATE, subst=[("at x=3", lambda c: "at x=%s" % g(3 * c))]),
    # (The second MANOVA's M= takes differences of the four measures, which
    # only keep their meaning when all four change units together.)
    "lmf_manova": scale(("sl", "sw", "pl", "pw"), RESPONSE) + shift(("sl", "sw", "pl", "pw"), skip_columns=CV),
    "lmf_means": scale(("y", "Y"), RESPONSE) + shift(("y", "Y"), skip_columns=CV),
    "lmf_repeated": scale(("s1", "s2", "s3", "s4", "s5", "s6"), RESPONSE)
    + shift(("s1", "s2", "s3", "s4", "s5", "s6"), skip_columns=CV),
    "lmf_twoway": scale("y", RESPONSE) + shift("y", skip_columns=CV) + scale("x", COVARIATE),
    "plants": scale("height", COVARIATE) + scale("ph", COVARIATE, csv={"soil.csv": ("ph",)}),
    # KURV: the response and the regressor with the start values and bounds
    # in their units, and a parameter written with a factor.
    "kurv_bounds": scale("rate", RESPONSE, subst=[
        ("vmax = 150", lambda c: "vmax = %s" % g(150 * c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 * c))])
    + scale("conc", COVARIATE, subst=[
        ("km = 0.1", lambda c: "km = %s" % g(0.1 * c)),
        ("0.01 <= km <= 4", lambda c: "%s <= km <= %s" % (g(0.01 * c), g(4 * c)))])
    + param("vmax", [
        ("vmax = 150", lambda c: "vmax = %s" % g(150 / c)),
        ("vmax <= 200", lambda c: "vmax <= %s" % g(200 / c)),
        ("rate = vmax *", lambda c: "rate = (vmax*%s) *" % g(c))]),
    "kurv_logistic": scale("resp", RESPONSE, subst=[
        ("bottom = 5  top = 100", lambda c: "bottom = %s  top = %s" % (g(5 * c), g(100 * c)))])
    + scale("dose", COVARIATE, subst=[
        ("mid = 1 3 10", lambda c: "mid = %s %s %s" % (g(c), g(3 * c), g(10 * c)))])
    + param("slope", [
        ("slope = 1 ", lambda c: "slope = %s " % g(1 / c)),
        ("exp(slope * ld)", lambda c: "exp((slope*%s) * ld)" % g(c))]),
    # RANCURV.
    "rancurv_binary": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("'treatment' b1", lambda c: "'treatment' (b1*%s)" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))]),
    "rancurv_discrete": param("b1", [
        ("b1*trt", lambda c: "(b1*%s)*trt" % g(c)),
        ("exp(b1)", lambda c: "exp(b1*%s)" % g(c))]),
    "rancurv_general": scale("visit", COVARIATE + TIME, subst=[
        ("visit - 2.5", lambda c: "visit - %s" % g(2.5 * c))])
    + param("b2", [("b2*(visit", lambda c: "(b2*%s)*(visit" % g(c))]),
    "rancurv_growth": scale("circ", RESPONSE, subst=[
        ("b1=190", lambda c: "b1=%s" % g(190 * c)),
        ("s2u=1000 s2e=60", lambda c: "s2u=%s s2e=%s" % (g(1000 * c * c), g(60 * c * c)))])
    + scale("age", TIME, subst=[
        ("b2=700 b3=350", lambda c: "b2=%s b3=%s" % (g(700 * c), g(350 * c))),
        ("(1000 - b2)", lambda c: "(%s - b2)" % g(1000 * c))])
    + param("b1", [
        ("b1=190", lambda c: "b1=%s" % g(190 / c)),
        ("num = b1 + u", lambda c: "num = b1*%s + u" % g(c)),
        ("'circumference at 1000 days' b1", lambda c: "'circumference at 1000 days' b1*%s" % g(c))]),
    "rancurv_mcmc": scale("circumference", RESPONSE, subst=[
        ("b1=190", lambda c: "b1=%s" % g(190 * c)),
        ("s2u=1000 s2e=60", lambda c: "s2u=%s s2e=%s" % (g(1000 * c * c), g(60 * c * c)))]),
    # REMLA.
    # Step 3 takes age as a CLASS variable too: its note that the levels sort
    # otherwise as numbers than as printed values ("10" before "8") depends on
    # the printed values, which the units change.
    "remla_growth": scale("y", RESPONSE) + shift("y")
    + scale("age", COVARIATE + TIME, skip_messages=((172, 299, "NOTE"),)),
    "remla_intercept": scale("score", RESPONSE + (100.0,)) + shift("score") + scale("weeks", COVARIATE),
    "remla_prior": scale("yield", RESPONSE) + shift("yield"),
    "remla_repeated": scale("y", RESPONSE) + shift("y") + scale("visit", COVARIATE + TIME),
    "remla_spatial": scale("moist", RESPONSE) + shift("moist") + scale(("x", "y"), TIME + COVARIATE),
    "remla_splitplot": scale("y", RESPONSE) + shift("y"),
    # SEMRA: covariance matrices and raw data.
    "semra_cfa": cov_scale(SEMRA_VARS, (1e-6, 1e6)),
    "semra_efa": cov_scale(SEMRA_VARS, (1e-6, 1e6), tol=1e-5),
    "semra_equal": cov_scale(SEMRA_VARS, (1e-6, 1e6)),
    "semra_panel": scale(("y1", "y2", "y3", "y4", "y5", "y6", "y7", "y8", "x1", "x2", "x3"), COVARIATE,
                         what="every variable"),
    # TABFIT: counts of classifications have no unit; response functions
    # read from a data set do.
    "tabfit_dumping": "counts of classifications: no unit",
    "tabfit_loglin": "counts of classifications: no unit",
    "tabfit_marginals": "counts of classifications: no unit",
    "tabfit_ml": "counts of classifications: no unit",
    "tabfit_repeated": "counts of classifications: no unit",
    "tabfit_read": [Variant("typed", ("f1", "f2", "f3", "f4"), c, by_type={"PARMS": c, "COV": c * c},
                            what="functions") for c in COVARIATE],
}
