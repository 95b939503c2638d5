#!/usr/bin/env python3
"""Runs hostile programs through the qor runner: expressions nested 10,000
deep in every form and in every place a step reads one, procedure
statements nested as deeply, and special functions at the ends of their
ranges.

Each program must end by itself within the time bound, without a signal or
a sanitizer report; a nested one with a numbered ERROR and a failing
status, the special functions with status 0 (their values are checked by
the compiler's tests). The sanitizer stage of CI runs it against the
sanitized runner (tools/run-asan.sh).

  python3 tests/fuzz/hostile_programs.py --qor build-asan/bin/qor

Exit status 0 when every program ended as it must, 1 otherwise.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

DEPTH = 10000

# The forms expressions nest in: text before and after the operand.
FORMS = {
    "calls": ("abs(", ")"),
    "calls of two arguments": ("max(0, ", ")"),
    "character calls": ("left(", ")"),
    "subscripts in braces": ("v{", "}"),
    "subscripts in brackets": ("v[", "]"),
    "parentheses": ("(", ")"),
    "unary minus": ("-", ""),
    "NOT": ("not ", ""),
    "powers": ("2 ** ", ""),
    "sums in parentheses": ("(1 + ", ")"),
    "IF expressions": ("if 1 then ", " else 0"),
    "calls and subscripts": ("abs(v{", "})"),
}

DATA = ("data d; input x y s g; datalines;\n"
        "1 2.1 1 1\n2 3.9 1 2\n3 6.2 2 1\n4 7.8 2 2\n5 10.1 3 1\n6 12.2 3 2\n;\nrun;\n")

# Where a step reads an expression: {e} is the nested expression of x (an
# operand 1 where the form subscripts the array v).
PLACES = {
    "DATA step": "data e; input x y s g; array v{3} x y s; z = {e};\ndatalines;\n1 2 1 1\n;\nrun;\n",
    "KURV MODEL": DATA + "proc kurv data=d; parms b = 1; model y = b * {e};\nrun;\n",
    "KURV statement": DATA + "proc kurv data=d; parms b = 1; array v{3} x y s; m = {e}; model y = b * m;\nrun;\n",
    "RANCURV statement": DATA + "proc rancurv data=d; parms b = 1 s2 = 1 su = 1; array v{3} x y s;\n"
                                "  m = b * {e} + u; model y ~ normal(m, s2); random u ~ normal(0, su) subject = s;\nrun;\n",
    "RANCURV MODEL": DATA + "proc rancurv data=d; parms b = 1 s2 = 1 su = 1;\n"
                            "  model y ~ normal(b * {e} + u, s2); random u ~ normal(0, su) subject = s;\nrun;\n",
    "FAMLIN link": DATA + "proc famlin data=d; model y = x; fwdlink eta = log(_mean_) + 0 * {e};\n"
                          "  invlink mu = exp(_xbeta_);\nrun;\n",
    "SEMRA program": DATA + "proc semra data=d; lineqs y = b x + e1; std e1 = v; parameters b v c;\n"
                            "  c = {e};\nrun;\n",
}

# Procedure statements nested as deeply: effects, lists and options.
STATEMENTS = {
    "nested effect": DATA + "proc lmf data=d; class g s; model y = " + "g(" * DEPTH + "s" + ")" * DEPTH + ";\nrun;\n",
    "parenthesised CLASS list": DATA + "proc lmf data=d; class " + "(" * DEPTH + "g" + ")" * DEPTH +
                                "; model y = g;\nrun;\n",
    "REMLA random effect": DATA + "proc remla data=d; class g s; model y = x; random " + "g(" * DEPTH + "s" +
                           ")" * DEPTH + ";\nrun;\n",
    "CONTRAST coefficients": DATA + "proc lmf data=d; class g; model y = g; contrast 'c' g " +
                             "(" * DEPTH + "1 -1" + ")" * DEPTH + ";\nrun;\n",
    "TABFIT table": DATA + "proc tabfit data=d; tables " + "(" * DEPTH + "g" + ")" * DEPTH + " * s;\nrun;\n",
    "options": DATA + "proc lmf data=d " + "alpha=(" * DEPTH + "0.05" + ")" * DEPTH + "; model y = x;\nrun;\n",
}

# Special functions at the ends of their ranges, in a DATA step and in a
# KURV program that differentiates them.
SPECIALS = [
    "trigamma(-1e15-0.5)", "trigamma(-99999999999999.5)", "digamma(-1e15-0.5)", "lgamma(-1e15-0.5)",
    "gamma(-170.5)", "probit(4.9e-324)", "probit(2.2250738585072014e-308)",
    "probgam(990004964987.311, 9.9e11)", "probgam(1e300, 1e300)", "probchi(2e12, 2e12 + 10)",
    "probf(3, 2.5, 1e10)", "probf(1, 1e300, 1e300)", "probbeta(0.5, 1e10, 1e10)", "probt(1, 1e308)",
    "sum(1e308, 1e308, -1e308)", "mean(1e308, 1e308, -1e308)", "beta(1e300, 1e300)",
]


def nested(form, operand):
    before, after = FORMS[form]
    return before * DEPTH + operand + after * DEPTH


def programs():
    """(name, text, what): what is 'refused' or 'runs'."""
    out = []
    for place, text in PLACES.items():
        for form in FORMS:
            operand = "1" if "v" in FORMS[form][0] else "x"
            if form == "character calls" and place != "DATA step":
                continue  # a character value is no number here: refused for that
            out.append((f"{form} in the {place}", text.replace("{e}", nested(form, operand)), "refused"))
    for name, text in STATEMENTS.items():
        out.append((name, text, "refused"))
    calls = " ".join(f"f{k} = {c} * z;" for k, c in enumerate(SPECIALS))
    out.append(("special functions in a DATA step",
                f"data e; input z; {calls}\ndatalines;\n1\n;\nrun;\n", "runs"))
    # Derivatives at extreme arguments: the parameter b moves each argument.
    for k, c in enumerate(SPECIALS):
        call = re.sub(r"\(", "(b * 0 + ", c, count=1)
        out.append((f"{c} in a KURV model",
                    DATA + f"proc kurv data=d; parms b = 1; m = {call}; model y = b * x + 0 * m;\nrun;\n",
                    "ends"))
    return out


def run_one(args, name, text, what):
    tmp = tempfile.mkdtemp(prefix="qor_hostile_")
    try:
        with open(os.path.join(tmp, "p.qor"), "w") as f:
            f.write(text)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=86")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=86")
        p = subprocess.Popen([args.qor, "p.qor", "--work", "work"], cwd=tmp, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env, start_new_session=True)
        try:
            _, err = p.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            return name, f"no end within {args.timeout} s"
        err = err.decode("utf-8", "replace")
        if p.returncode < 0:
            return name, f"signal {-p.returncode}"
        if re.search(r"AddressSanitizer|LeakSanitizer|runtime error:", err) or p.returncode == 86:
            return name, "sanitizer report:\n" + err[-4000:]
        if what == "refused" and (p.returncode == 0 or "ERROR:" not in err):
            return name, f"not refused (status {p.returncode}):\n" + err[-2000:]
        if what == "runs" and p.returncode != 0:
            return name, f"status {p.returncode}:\n" + err[-2000:]
        return name, None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qor", required=True, help="the qor runner to test")
    ap.add_argument("--timeout", type=float, default=120, help="seconds one program may take")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    args.qor = os.path.abspath(args.qor)
    failures = 0
    todo = programs()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, why in pool.map(lambda t: run_one(args, *t), todo):
            if why is not None:
                failures += 1
                print(f"{name}: {why}", flush=True)
    print(f"hostile programs: {len(todo)} run, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
