#!/usr/bin/env python3
"""Runs every example again with its data in other units and compares.

A statistician who records a response in centimetres instead of metres must
get the same analysis: the same tests, p-values, degrees of freedom, fit
statistics, convergence, messages and exit code, with estimates and standard
errors transformed as the units say. For each example, tools/units_manifest.py
lists the variants: which data values are multiplied by a factor c or shifted
by a constant s, and which statements of the program change with them (start
values, bounds, the point an estimate is taken at). Each variant's program is
written to a scratch folder, run with the runner, and its JSON tables, log
messages and data sets are compared with the original's:

  - strings are equal, but for the numbers in them, compared as below;
  - under a factor c, a number equals the original times c^k for an integer
    k in -4..4 (a location times c, a variance times c^2, a test statistic
    times 1), or the original plus m ln c for an integer m (a log likelihood,
    an intercept on the log scale);
  - under a shift s, a number equals the original, or the original plus or
    minus s (an intercept, a mean, a predicted value);
  - the log's messages (set, number, class) and the exit code are the same.

Besides the examples, the programs of tools/units reach the statements,
options and techniques no example uses (tools/units_programs.py lists their
variants). A variant listed there as an expected failure differs today
because of a fault still open: it passes while it differs and fails once it
agrees, so that the entry goes with the mend.

--report lists the statements and options of the procedures' grammars that
no program (example or tools/units) uses, with the reason where one is known.

Usage: units-check.py [--qor build/bin/qor] [--work DIR] [--keep] [--report] [NAME ...]
Exit status 0 when every variant agrees or differs as expected; the
differences are listed otherwise.
"""

import argparse
import copy
import csv
import decimal
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import units_manifest as manifest  # noqa: E402
import units_options as options  # noqa: E402
import units_programs as option_programs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")

# ---------------------------------------------------------------------------
# Reading and rewriting the DATA steps' in-line data


def expand_vars(spec):
    """Variable names of an INPUT statement, in order, with their types."""
    names = []
    tokens = spec.replace("$", " $ ").split()
    for tok in tokens:
        if tok == "$":
            if names:
                names[-1] = (names[-1][0], True)
            continue
        if tok.startswith("@"):
            continue
        m = re.fullmatch(r"([A-Za-z_]+)(\d+)-([A-Za-z_]+)(\d+)", tok)
        if m and m.group(1).lower() == m.group(3).lower():
            for i in range(int(m.group(2)), int(m.group(4)) + 1):
                names.append((m.group(1) + str(i), False))
        else:
            names.append((tok, False))
    return names


def exact(text):
    """The decimal value of a data token, or None when it is no number."""
    if not NUMBER.fullmatch(text):
        return None
    return decimal.Decimal(text)


def decimal_text(d):
    s = format(d.normalize(), "f") if abs(d.adjusted()) < 20 else format(d.normalize(), "E")
    return s


class DataStep:
    """One DATA step of a program: its name, input variables and data lines."""

    def __init__(self, name, variables, double_at, lines, first, last):
        self.name = name
        self.variables = variables
        self.double_at = double_at
        self.lines = lines
        self.first = first  # index of the first data line in the program's lines
        self.last = last    # index after the last data line

    def records(self):
        """Yields lists of (line index, token index) per record."""
        n = len(self.variables)
        if self.double_at:
            stream = []
            for li, line in enumerate(self.lines):
                for ti, _ in enumerate(line.split()):
                    stream.append((li, ti))
            for i in range(0, len(stream) - n + 1, n):
                yield stream[i:i + n]
        else:
            for li, line in enumerate(self.lines):
                toks = line.split()
                if toks:
                    yield [(li, ti) for ti in range(min(n, len(toks)))]


def find_data_steps(lines):
    steps = []
    i = 0
    while i < len(lines):
        m = re.match(r"\s*data\s+([A-Za-z_][A-Za-z0-9_.]*)", lines[i], re.I)
        if not m:
            i += 1
            continue
        name = m.group(1).lower()
        j = i
        variables, double_at = None, False
        while j < len(lines):
            im = re.match(r"\s*input\s+(.*?);", lines[j], re.I)
            if im:
                variables = expand_vars(im.group(1))
                double_at = "@@" in im.group(1)
            if re.match(r"\s*(datalines|cards)\s*;", lines[j], re.I):
                first = j + 1
                k = first
                while k < len(lines) and lines[k].strip() != ";":
                    k += 1
                steps.append(DataStep(name, variables, double_at, lines[first:k], first, k))
                i = k
                break
            if re.match(r"\s*run\s*;", lines[j], re.I) or (j > i and re.match(r"\s*(data|proc)\s", lines[j], re.I)):
                steps.append(DataStep(name, variables, double_at, [], None, None))
                i = j
                break
            j += 1
        i += 1
    return steps


def values_of(step, var):
    names = [v[0].lower() for v in step.variables]
    if var.lower() not in names:
        return []
    col = names.index(var.lower())
    out = []
    for rec in step.records():
        if col < len(rec):
            li, ti = rec[col]
            d = exact(step.lines[li].split()[ti])
            if d is not None:
                out.append(float(d))
    return out


def rewrite(step, change):
    """Applies change(var, record_type, decimal) -> decimal to every numeric
    value of the step's data lines; returns the new lines."""
    names = [v[0].lower() for v in step.variables]
    tcol = names.index("_type_") if "_type_" in names else None
    lines = [line.split() for line in step.lines]
    for rec in step.records():
        rtype = lines[rec[tcol][0]][rec[tcol][1]].upper() if tcol is not None and tcol < len(rec) else None
        for col, (li, ti) in enumerate(rec):
            if step.variables[col][1]:
                continue
            d = exact(lines[li][ti])
            if d is None:
                continue
            new = change(names[col], rtype, d)
            if new is not None:
                lines[li][ti] = decimal_text(new)
    return [" ".join(toks) for toks in lines]


# ---------------------------------------------------------------------------
# Building a variant


def nice(x):
    """x rounded to one significant digit, as a Decimal."""
    e = math.floor(math.log10(abs(x)))
    return decimal.Decimal(round(x / 10 ** e)).scaleb(e)


def build_variant(program_lines, variant, scratch):
    """Returns (text, factor, shift) of the variant's program."""
    lines = list(program_lines)
    steps = find_data_steps(lines)
    shift = None
    factor = variant.factor
    change_by_var = {}
    if variant.kind == "shift":
        spreads = []
        for var in variant.vars:
            for st in steps:
                vals = values_of(st, var)
                if len(vals) > 1:
                    mean = sum(vals) / len(vals)
                    spreads.append(math.sqrt(sum((v - mean) ** 2 for v in vals) / (len(vals) - 1)))
        shift = nice(1e4 * max(spreads)) if variant.amount is None else decimal.Decimal(repr(variant.amount))
        for var in variant.vars:
            change_by_var[var.lower()] = lambda rtype, d, s=shift: d + s
    elif variant.kind == "scale":
        c = decimal.Decimal(repr(variant.factor))
        for var in variant.vars:
            change_by_var[var.lower()] = lambda rtype, d, c=c: d * c
    elif variant.kind == "typed":
        for var in variant.vars:
            def by_type(rtype, d, table=variant.by_type):
                f = table.get(rtype)
                return None if f is None else d * decimal.Decimal(repr(f))
            change_by_var[var.lower()] = by_type

    def change(var, rtype, d):
        fn = change_by_var.get(var)
        return fn(rtype, d) if fn else None

    if change_by_var:
        touched = False
        for st in reversed(steps):
            if st.first is None or (variant.datasets and st.name not in variant.datasets):
                continue
            names = [v[0].lower() for v in st.variables]
            if not any(v in names for v in change_by_var):
                continue
            lines[st.first:st.last] = rewrite(st, change)
            touched = True
        for csv_name, cols in variant.csv.items():
            src = os.path.join(ROOT, "examples", csv_name)
            with open(src, newline="") as f:
                rows = list(csv.reader(f))
            head = [h.lower() for h in rows[0]]
            for row in rows[1:]:
                for j, h in enumerate(head):
                    if h in cols and j < len(row) and exact(row[j]) is not None:
                        row[j] = decimal_text(change(h, None, exact(row[j])) or exact(row[j]))
            with open(os.path.join(scratch, csv_name), "w", newline="") as f:
                csv.writer(f, lineterminator="\n").writerows(rows)
            touched = True
        if not touched:
            raise RuntimeError("variant %s changes no data" % variant.label)
    text = "\n".join(lines) + "\n"
    for old, new in variant.subst:
        value = new(factor, shift) if callable(new) else new
        if old.startswith("re:"):
            text, n = re.subn(old[3:], value, text)
        else:
            n = text.count(old)
            text = text.replace(old, value)
        if n == 0:
            raise RuntimeError("variant %s: %r is not in the program" % (variant.label, old))
    return text, factor, shift


# ---------------------------------------------------------------------------
# Running and reading the results


def run(qor, program, work, json_path, options, timeout=300):
    """(exit status, JSON document, data sets) of a run; a run that does not
    end within timeout seconds is stopped and has the status "no end"."""
    cmd = [qor, program, "--work", work, "--json", json_path]
    for o in options:
        cmd += ["--option", o]
    try:
        p = subprocess.run(cmd, cwd=os.path.dirname(program), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "no end within %d s" % timeout, {}, {}
    with open(json_path) as f:
        doc = json.load(f)
    datasets = {}
    for name in sorted(os.listdir(work)):
        if name.endswith(".csv"):
            with open(os.path.join(work, name), newline="") as f:
                datasets[name] = list(csv.reader(f))
    return p.returncode, doc, datasets


# ---------------------------------------------------------------------------
# Comparing


class Rules:
    def __init__(self, factor, shift, tol):
        self.factor = factor
        self.shift = float(shift) if shift is not None else None
        self.tol = tol

    def at_least(self, tol):
        """The same rules with the tolerance raised to tol."""
        r = copy.copy(self)
        r.tol = max(self.tol, tol)
        return r

    def close(self, a, b, scale):
        return abs(a - b) <= self.tol * max(abs(a), abs(b), scale)

    def numbers_agree(self, a, b, zero_a, zero_b, pvalue):
        """Whether b is a in the new units: (agrees, moved), where moved says
        that b is a moved by the shift or by a multiple of ln c (a location
        whose test of 0 then tests another hypothesis)."""
        if a == b:
            return True, False
        if abs(a) <= zero_a and abs(b) <= zero_b:
            return True, False
        if pvalue and a < 1e-10 and b < 1e-10:
            return True, False
        if self.shift is not None:
            if self.close(a, b, 0.0):
                return True, False
            return any(self.close(a + j * self.shift, b, 0.0) for j in (1, -1)), True
        c = self.factor
        for k in range(-4, 5):
            if self.close(a * c ** k, b, 0.0):
                return True, False
        lc = math.log(c)
        m = round((b - a) / lc)
        if m != 0 and abs(m) < 10 ** 7 and self.close(a + m * lc, b, abs(lc) * 1e-3):
            return True, True
        return False, False


# An iteration history follows the same path in other units, but its last
# rows measure changes at the rounding level of the objective: a convergence
# criterion of 1e-27 against 4e-27, or a ratio of actual to predicted change
# computed from two such differences, agrees only as far as that rounding
# allows. Those tables are compared to 1e-3, with criteria below 1e-12 taken
# as zero; their row counts, and every other table, stay exact.
ITERATION_TABLE = re.compile(r"^Iter(Hist|History|Stop)$")


class IterationRules(Rules):
    def numbers_agree(self, a, b, zero_a, zero_b, pvalue):
        if abs(a) < 1e-12 and abs(b) < 1e-12:
            return True, False
        return super().numbers_agree(a, b, zero_a, zero_b, pvalue)


# An iteration whose objective change is below 1e-7 of the objective measures
# changes at the objective's rounding, which drifts along a long path (1e-10
# of the objective after a hundred conjugate-gradient steps): its change, the
# ratio of actual to predicted change, the step length and the slope, all
# computed from such differences, are not compared (nor the last iteration's
# ratio and slope in the summary); the objective, the row counts, restarts and
# calls still are.
AT_ROUNDING = 1e-7
ROUNDING_COLUMNS = ("DifCrit", "Rho", "Alpha", "Slope")
ROUNDING_SUMMARY_ROWS = ("Actual Over Predicted Change", "Slope of Search Direction")


def rounding_rows(names, rows):
    """The indices of an iteration history's rows whose objective change is at
    the objective's rounding."""
    if "OptCrit" not in names or "DifCrit" not in names:
        return set()
    io, idf = names.index("OptCrit"), names.index("DifCrit")
    out = set()
    for i, r in enumerate(rows):
        f = number(r[io]) if io < len(r) else None
        d = number(r[idf]) if idf < len(r) else None
        if f is not None and d is not None and abs(d) < AT_ROUNDING * abs(f):
            out.add(i)
    return out


# An estimate whose t value is below 1e-8 is 0 at the optimizer's rounding,
# not a distance from 0: at a stationary point on a boundary (a HEYWOOD unique
# standard deviation whose variance, its square, is at 0) the optimizer stops
# where the gradient criterion holds, some 1e-5 of the parameter's size from 0,
# and its standard error, the reciprocal of an information that vanishes
# there, follows that rounding. Such an estimate and its standard error are
# not compared; its t value still is.
ZERO_T = 1e-8
STDERR_COLUMN = re.compile(r"^(App)?StdErr$|^StdErr")


def zero_t_cells(names, rows):
    """(row, column) cells of estimates and standard errors whose t value is
    below ZERO_T: in a table with a tValue column, and in the matrix form
    whose rows give estimate, S (standard error) and T (t value) by role."""
    cells = set()
    if "tValue" in names and "Estimate" in names:
        it, ie = names.index("tValue"), names.index("Estimate")
        se = [j for j, n in enumerate(names) if STDERR_COLUMN.search(n)]
        for i, r in enumerate(rows):
            t = number(r[it]) if it < len(r) else None
            if t is not None and abs(t) < ZERO_T:
                cells.update((i, j) for j in [ie] + se)
    if "Role" in names:
        ir = names.index("Role")
        for i, r in enumerate(rows):
            if i < 2 or ir >= len(r) or r[ir] != "T" or rows[i - 1][ir] != "S" or rows[i - 2][ir] != "":
                continue
            for j, v in enumerate(r):
                t = number(v) if j != ir else None
                if t is not None and t != 0 and abs(t) < ZERO_T:
                    cells.update(((i - 1, j), (i - 2, j)))
    return cells

# The finite-difference intervals (the FiniteDiff table of FDINT=) are
# 2 sqrt(eps_A / |Phi|) with Phi a second difference of the objective that
# the interval search takes where its rounding error is 0.1% to 10% of it:
# they agree in other units to that rounding (a few percent), which the
# objective's own rounding, moving with the units, sets.
ROUNDING_TABLE_TOL = {"FiniteDiff": 0.1}

# The gradient printed beside each estimate measures what is left to the
# optimum where the convergence test stopped, not rounding: in other units the
# path ends a little elsewhere, so it agrees to 1e-2 only.
COLUMN_TOL = {"Gradient": 1e-2}


def matrix_label(names, row):
    """The row's label among the names of the columns (the first text that
    names one: a table's row label, or an output data set's _NAME_ after its
    _TYPE_), with the texts before it (the block, such as _TYPE_ COV); None
    when no text names a column."""
    block = []
    for v in row:
        if isinstance(v, str):
            if v.strip() in names:
                return tuple(block), v.strip()
            block.append(v.strip())
    return None


def matrix_diagonals(names, rows):
    """For a table of a symmetric matrix whose rows are labelled by the names
    of its columns (a covariance or correlation of estimates, also as the
    COV rows of an output data set), the diagonal by block and name;
    otherwise None."""
    diag = {}
    for r in rows:
        key = matrix_label(names, r)
        if key is None:
            continue
        v = number(r[names.index(key[1])])
        if v is not None:
            diag[key] = v
    return diag if len(diag) >= 2 else None


def cell_zero(diag, row, name):
    """An off-diagonal element is nothing but rounding below 1e-9 of the
    geometric mean of its two diagonal elements (a covariance of two
    parameters in their own units)."""
    key = matrix_label(list(n for _, n in diag), row)
    if key is None or key not in diag or (key[0], name) not in diag:
        return 0.0
    return 1e-9 * math.sqrt(abs(diag[key] * diag[(key[0], name)]))


def residual_zero(names, row, name):
    """A constraint's residual is its value less its bound: nothing but
    rounding below 1e-9 of that value (a constraint met to the rounding the
    technique's subproblems leave, 1.6e-13 of a value 0.36)."""
    if name != "Residual" or "Value" not in names:
        return 0.0
    j = names.index("Value")
    v = number(row[j]) if j < len(row) else None
    return 1e-9 * abs(v) if v is not None and math.isfinite(v) else 0.0


def number(x):
    if isinstance(x, bool) or x is None:
        return None
    if isinstance(x, (int, float)):
        return float(x)
    return None


def column_zero(values):
    m = 0.0
    for v in values:
        if v is not None and math.isfinite(v):
            m = max(m, abs(v))
    return 1e-9 * m


def text_agrees(rules, a, b):
    if a == b:
        return True
    pa, pb = NUMBER.split(a), NUMBER.split(b)
    if pa != pb:
        return False
    na, nb = NUMBER.findall(a), NUMBER.findall(b)
    loose = Rules(rules.factor, rules.shift, rules.tol).at_least(5e-3)
    return all(loose.numbers_agree(float(x), float(y), 0.0, 0.0, False)[0] or
               (abs(float(x)) < 1e-300 and abs(float(y)) < 1e-300) for x, y in zip(na, nb))


# Statistics that test a value against 0: where the value is a location the
# change of units moves (an intercept, a mean), they test another hypothesis.
STATISTIC = re.compile(r"^(t|F|Z)Value$|ChiSq|^Prob|^Pr[A-Z>t]|Probt|^Adjp|^Raw_?P", re.I)


# A DETERMIN row of an estimates data set gives a determinant as a mantissa
# (in the parameters' columns) and a power of ten (_RHS_). The power moves by
# k log10 c, k the sum of the parameters' unit powers (19 for a model of loadings
# and variances), beyond the powers the rules allow: it is not compared; the
# mantissa still is (the factors are powers of ten).
def determinant_powers(names, rows):
    if "_TYPE_" not in names or "_RHS_" not in names:
        return
    it, ir = names.index("_TYPE_"), names.index("_RHS_")
    for r in rows:
        if it < len(r) and ir < len(r) and r[it] == "DETERMIN":
            r[ir] = None


def compare_rows(rules, where, names, rows_a, rows_b, skip, problems, skip_rows=(), rounding=(), skip_cells=None):
    if len(rows_a) != len(rows_b):
        problems.append("%s: %d rows where the original has %d" % (where, len(rows_b), len(rows_a)))
        return
    ncol = max((len(r) for r in rows_a), default=0)
    names = [names[j] if j < len(names) else str(j) for j in range(ncol)]
    zeros = []
    for j in range(ncol):
        col_a = [number(r[j]) if j < len(r) else None for r in rows_a]
        col_b = [number(r[j]) if j < len(r) else None for r in rows_b]
        zeros.append((column_zero(col_a), column_zero(col_b)))
    diag_a, diag_b = matrix_diagonals(names, rows_a), matrix_diagonals(names, rows_b)
    zero_t = zero_t_cells(names, rows_a)
    for i, (ra, rb) in enumerate(zip(rows_a, rows_b)):
        if any(isinstance(v, str) and v.strip() in skip_rows for v in ra):
            continue
        moved = False
        bad = []
        row_skip = set()
        for v in ra:
            if isinstance(v, str) and skip_cells:
                row_skip.update(skip_cells.get(v.strip(), ()))
        for j in range(ncol):
            name = names[j]
            if name in skip or name in row_skip or (i in rounding and name in ROUNDING_COLUMNS) or (i, j) in zero_t:
                continue
            va = ra[j] if j < len(ra) else None
            vb = rb[j] if j < len(rb) else None
            a, b = number(va), number(vb)
            pvalue = bool(re.match(r"^(prob|pr[a-z>t]|adjp|raw_?p)|^p$", name, re.I))
            if a is not None and b is not None:
                za, zb = zeros[j]
                if diag_a is not None and diag_b is not None:
                    za = max(za, cell_zero(diag_a, ra, name))
                    zb = max(zb, cell_zero(diag_b, rb, name))
                za = max(za, residual_zero(names, ra, name))
                zb = max(zb, residual_zero(names, rb, name))
                cell_rules = rules
                if name in COLUMN_TOL:
                    cell_rules = rules.at_least(COLUMN_TOL[name])
                ok, mv = cell_rules.numbers_agree(a, b, za, zb, pvalue)
                moved = moved or (ok and mv)
            elif isinstance(va, str) and isinstance(vb, str):
                ok = text_agrees(rules, va, vb)
            else:
                ok = va == vb
            if not ok:
                bad.append((name, va, vb))
        for name, va, vb in bad:
            if moved and STATISTIC.search(name):
                continue
            problems.append("%s, row %d, %s: %r where the original has %r" % (where, i + 1, name, vb, va))
        if len(problems) > 200:
            return


def csv_rows(rows):
    out = []
    for r in rows:
        row = []
        for v in r:
            if v == "":
                row.append(None)
            else:
                try:
                    row.append(float(v))
                except ValueError:
                    row.append(v)
        out.append(row)
    return out


def compare(rules, variant, orig, new):
    problems = []
    (code_a, doc_a, ds_a), (code_b, doc_b, ds_b) = orig, new
    steps_a, steps_b = doc_a.get("steps", []), doc_b.get("steps", [])
    # The run's exit status follows its steps': a step not compared whose
    # exit differs leaves it out.
    skipped_exit = any(si + 1 in variant.skip_steps and sa.get("exit") != sb.get("exit")
                       for si, (sa, sb) in enumerate(zip(steps_a, steps_b)))
    if code_a != code_b and not skipped_exit:
        problems.append("exit status %s where the original has %s" % (code_b, code_a))
    if len(steps_a) != len(steps_b):
        problems.append("%d steps where the original has %d" % (len(steps_b), len(steps_a)))
    for si, (sa, sb) in enumerate(zip(steps_a, steps_b)):
        if si + 1 in variant.skip_steps:
            continue
        label = "step %d (%s)" % (si + 1, sa.get("proc"))
        if sa.get("exit") != sb.get("exit"):
            problems.append("%s: exit %s where the original has %s" % (label, sb.get("exit"), sa.get("exit")))
        ma = [(m.get("set"), m.get("number"), m.get("class")) for m in sa.get("log", []) if m.get("set")]
        mb = [(m.get("set"), m.get("number"), m.get("class")) for m in sb.get("log", []) if m.get("set")]
        ma = [m for m in ma if m not in variant.skip_messages]
        mb = [m for m in mb if m not in variant.skip_messages]
        if ma != mb:
            extra = [m for m in mb if m not in ma]
            missing = [m for m in ma if m not in mb]
            problems.append("%s: messages differ (new %s, gone %s)" % (label, extra[:6], missing[:6]))
        ta, tb = sa.get("tables", []), sb.get("tables", [])
        names_a = [t.get("name") for t in ta]
        names_b = [t.get("name") for t in tb]
        if names_a != names_b:
            problems.append("%s: tables %s where the original has %s" % (label, names_b, names_a))
            continue
        last_at_rounding = False
        for t_a, t_b in zip(ta, tb):
            tname = t_a.get("name")
            if tname in variant.skip_tables:
                continue
            where = "%s, table %s" % (label, tname)
            if (t_a.get("groups") or []) != (t_b.get("groups") or []):
                if not all(text_agrees(rules, x, y) for x, y in zip(t_a.get("groups") or [], t_b.get("groups") or [])):
                    problems.append("%s: groups %s where the original has %s" % (where, t_b.get("groups"), t_a.get("groups")))
            cols = [c.get("name") for c in t_a.get("columns", [])]
            if cols != [c.get("name") for c in t_b.get("columns", [])]:
                problems.append("%s: columns differ" % where)
                continue
            skip = (set(variant.skip_columns.get(tname, ())) | set(variant.skip_columns.get("*", ()))
                    | set(manifest.EVERYWHERE_COLUMNS))
            skip_rows = (set(variant.skip_rows.get(tname, ())) | set(variant.skip_rows.get("*", ()))
                         | set(variant.skip_rows.get("%d:%s" % (si + 1, tname), ()))
                         | set(manifest.EVERYWHERE_ROWS))
            table_rules = rules
            rounding = set()
            if ITERATION_TABLE.search(tname or ""):
                table_rules = IterationRules(rules.factor, rules.shift, rules.tol).at_least(1e-3)
                rounding = rounding_rows(cols, t_a.get("rows", []))
                if tname == "IterStop" and last_at_rounding:
                    skip_rows = skip_rows | set(ROUNDING_SUMMARY_ROWS)
                if tname != "IterStop":
                    last_at_rounding = len(t_a.get("rows", [])) - 1 in rounding
            elif tname in ROUNDING_TABLE_TOL:
                table_rules = rules.at_least(ROUNDING_TABLE_TOL[tname])
            compare_rows(table_rules, where, cols, t_a.get("rows", []), t_b.get("rows", []), skip, problems, skip_rows,
                         rounding, variant.skip_cells.get(tname))
    if sorted(ds_a) != sorted(ds_b):
        problems.append("data sets %s where the original has %s" % (sorted(ds_b), sorted(ds_a)))
    for name in sorted(set(ds_a) & set(ds_b)):
        ra, rb = ds_a[name], ds_b[name]
        if not ra or not rb or ra[0] != rb[0]:
            problems.append("data set %s: other variables" % name)
            continue
        skip = set(variant.skip_columns.get(name, ())) | set(variant.skip_columns.get("*", ()))
        rows_a, rows_b = csv_rows(ra[1:]), csv_rows(rb[1:])
        determinant_powers(ra[0], rows_a)
        determinant_powers(ra[0], rows_b)
        compare_rows(rules, "data set " + name, ra[0], rows_a, rows_b, skip, problems,
                     skip_rows=set(variant.skip_rows.get(name, ())))
    return problems


# ---------------------------------------------------------------------------


def sort_expected(problems, expected):
    """The problems that the expected failures (step -> fault) do not
    explain, and the listed steps that differ. The exit status, the number
    of steps and the data sets of the whole run follow from a listed step
    that differs; step 0 stands for the whole run."""
    listed = set()
    left, general = [], []
    for p in problems:
        m = re.match(r"step (\d+) \(", p)
        if m is None:
            general.append(p)
        elif int(m.group(1)) in expected:
            listed.add(int(m.group(1)))
        else:
            left.append(p)
    if general and 0 in expected:  # step 0: the whole run (it did not end)
        listed.add(0)
    return (left if listed else general + left), listed


def programs(names):
    """(name, folder, variants) of each program to check: the examples, and
    the programs of tools/units that reach the options no example uses."""
    out = []
    clash = set(manifest.EXAMPLES) & set(option_programs.PROGRAMS)
    if clash:  # the expected failures and the scratch folders go by name
        raise SystemExit("programs of tools/units named as examples: %s" % ", ".join(sorted(clash)))
    for folder, table in ((os.path.join(ROOT, "examples"), manifest.EXAMPLES),
                          (os.path.join(ROOT, "tools", "units"), option_programs.PROGRAMS)):
        found = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".qor"))
        unknown = [e for e in found if e not in table]
        if unknown:
            raise SystemExit("programs of %s without an entry in the manifest: %s" % (folder, ", ".join(unknown)))
        for name in found:
            if names and name not in names:
                continue
            entry = table[name]
            if not isinstance(entry, str):  # a text: the reason the data have no units
                out.append((name, folder, entry))
    return out


def option_report(folders):
    """Prints which options of the grammars the programs use, and the
    reason each one no program uses is left; returns the count without a
    reason."""
    texts = []
    for folder in folders:
        for f in sorted(os.listdir(folder)):
            if f.endswith(".qor"):
                with open(os.path.join(folder, f)) as fh:
                    texts.append(fh.read())
    grammars, used = options.used_options(texts)
    reasons = option_programs.unreached_reasons()
    total = reached = without = 0
    by_proc = {}
    for proc, stmts in grammars.items():
        for st in stmts:
            words = used.get((proc, st.rule))
            total += len(st.options) + 1
            if words is None:  # the statement and all its options
                left = [("(statement, with its %d options)" % len(st.options))]
            else:
                reached += 1
                left = ["/".join(grp) for grp in st.options if not any(k in words for k in grp)]
                reached += len(st.options) - len(left)
            for option in left:
                reason = reasons(proc, st.name(), option)
                without += reason is None
                by_proc.setdefault(proc, []).append((st.name(), option, reason))
    print("options report: %d of %d statements and options reached; not reached: %d entries, %d without a reason"
          % (reached, total, sum(len(v) for v in by_proc.values()), without))
    for proc in sorted(by_proc):
        rows = by_proc[proc]
        print("%s: %d not reached" % (proc, len(rows)))
        for stmt, option, reason in rows:
            print("    %s %s: %s" % (stmt, option, reason or "not reached"))
    return without


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qor", default=os.path.join(ROOT, "build", "bin", "qor"))
    ap.add_argument("--work", default=None, help="scratch folder (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--report", action="store_true",
                    help="list the grammars' options no program uses (with the reason) and stop")
    ap.add_argument("names", nargs="*", help="programs to check (default: every one)")
    args = ap.parse_args()
    if args.report:
        option_report([os.path.join(ROOT, "examples"), os.path.join(ROOT, "tools", "units")])
        return 0
    qor = os.path.abspath(args.qor)
    scratch_root = args.work or tempfile.mkdtemp(prefix="qor-units-")
    os.makedirs(scratch_root, exist_ok=True)
    failed = 0
    checked = 0
    expected_seen = set()
    for name, folder, entry in programs(args.names):
        with open(os.path.join(folder, name + ".qor")) as f:
            program_lines = f.read().split("\n")
        extras = [e for e in os.listdir(folder) if not e.endswith(".qor")]
        base = os.path.join(scratch_root, name)
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        for extra in extras:
            shutil.copy(os.path.join(folder, extra), base)
        orig_prog = os.path.join(base, name + ".qor")
        with open(orig_prog, "w") as f:
            f.write("\n".join(program_lines))
        orig = run(qor, orig_prog, os.path.join(base, "work"), os.path.join(base, "orig.json"), [])
        for variant in entry:
            checked += 1
            vdir = os.path.join(base, variant.slug())
            os.makedirs(vdir)
            for extra in extras:
                shutil.copy(os.path.join(folder, extra), vdir)
            try:
                text, factor, shift = build_variant(program_lines, variant, vdir)
            except RuntimeError as e:
                print("%s: %s" % (name, e))
                failed += 1
                continue
            prog = os.path.join(vdir, name + ".qor")
            with open(prog, "w") as f:
                f.write(text)
            new = run(qor, prog, os.path.join(vdir, "work"), os.path.join(vdir, "out.json"), [],
                      option_programs.TIMEOUT.get(name, 300))
            rules = Rules(factor, shift, variant.tol)
            problems = compare(rules, variant, orig, new)
            expected = option_programs.EXPECTED.get((name, variant.label), {})
            if expected:
                expected_seen.add((name, variant.label))
            problems, listed = sort_expected(problems, expected)
            for step, fault in sorted(expected.items()):
                if step in listed:
                    print("%s, %s, step %d: differs as expected (%s)" % (name, variant.label, step, fault))
                else:
                    problems.append("step %d agrees now: remove it from the expected failures in "
                                    "tools/units_programs.py (%s)" % (step, fault))
            if problems:
                failed += 1
                print("%s, %s (%s):" % (name, variant.label, prog))
                for p in problems[:25]:
                    print("    " + p)
                if len(problems) > 25:
                    print("    ... and %d more" % (len(problems) - 25))
    if not args.names:
        for key in sorted(set(option_programs.EXPECTED) - expected_seen):
            failed += 1
            print("%s, %s: an expected failure that no variant has" % key)
    if not args.keep and not args.work:
        shutil.rmtree(scratch_root, ignore_errors=True)
    print("units check: %d of %d variants differ otherwise than expected (%d have steps expected to differ)"
          % (failed, checked, len(expected_seen)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
