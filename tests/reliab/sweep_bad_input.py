#!/usr/bin/env python3
"""Bad-input sweep of every procedure: the programs a hurried user gets wrong.

Each procedure's small good step is run on bad data sets (empty, every
analysis value missing, one observation, one that does not exist, a BY
group with no usable observation, an unsorted BY variable) and with bad
statements (a missing semicolon, a misspelt option, DATA= twice, a RUN after
QUIT, a variable that does not exist or is character, an empty or character
WEIGHT list, negative weights and frequencies). A DATA step follows every
program. A run is listed when:
  - qor is killed by a signal or the time bound, or a sanitizer reports;
  - the run ends with status 0 although a step failed;
  - the DATA step after the procedure did not run;
  - a failed step logs no message of its own that says why (only the
    host's "ended with code" line);
  - a table holds NaN or an infinity.
Run it against the sanitized runner too (tools/run-asan.sh builds it):

  python3 tests/reliab/sweep_bad_input.py --qor build/bin/qor [--jobs 3] [--match REGEX]
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import tempfile

DATA = """data d; input y x z g $ h f w c t s r n; datalines;
1 2 4 a 1 1 1 3 5 1 2 10
3 4 1 b 2 2 1 5 8 0 4 10
5 5 3 a 1 1 2 1 3 1 6 10
7 9 8 b 2 1 1 0 9 1 8 10
2 3 2 c 1 1 1 2 4 0 3 10
4 4 6 c 2 2 1 4 6 1 5 10
6 7 5 a 2 1 1 6 7 1 7 10
8 8 7 b 1 1 2 2 2 1 9 10
;
data e; input y x z g $ h f w c t s r n; datalines;
;
data m; input y x z g $ h f w c t s r n; datalines;
. . . a 1 1 1 . . . . .
. . . b 2 1 1 . . . . .
;
data one; input y x z g $ h f w c t s r n; datalines;
1 2 4 a 1 1 1 3 5 1 2 10
;
data wn; input y x z g $ h f w c t s r n x2; datalines;
1 2 4 a 1 1 1 3 5 1 2 10 -2
3 4 1 b 2 2 1 5 8 0 4 10 0
5 5 3 a 1 1 2 1 3 1 6 10 .
7 9 8 b 2 1 1 0 9 1 8 10 5
2 3 2 c 1 1 1 2 4 0 3 10 -1
4 4 6 c 2 2 1 4 6 1 5 10 0
6 7 5 a 2 1 1 6 7 1 7 10 3
8 8 7 b 1 1 2 2 2 1 9 10 4
;
data bm; input k y x z g $ h f w c t s r n; datalines;
0 1 2 4 a 1 1 1 3 5 1 2 10
0 3 4 1 b 2 2 1 5 8 0 4 10
0 5 5 3 a 1 1 2 1 3 1 6 10
0 7 9 8 b 2 1 1 0 9 1 8 10
1 . . 2 c 1 1 1 . . 0 . 10
1 . . 6 c 2 2 1 . . 1 . 10
;
"""
STEPS_BEFORE = 6
AFTER = "\ndata after; input k; datalines;\n1\n;\n"

# One good step per procedure; {ds} is its data set.
GOOD = {
    "lmf": "proc lmf data={ds}; class g; model y = g x; run; quit;",
    "jovra": "proc jovra data={ds}; class g; model y = g; run; quit;",
    "remla": "proc remla data={ds}; class g; model y = x; random g; run;",
    "famlin": "proc famlin data={ds}; class g; model c = x g / dist=poisson; run;",
    "timefit": "proc timefit data={ds}; class g; model t*s(0) = x / d=weibull; run;",
    "dosres": "proc dosres data={ds}; model r/n = x / d=normal; run;",
    "tabfit": "proc tabfit data={ds}; model h = x g; run; quit;",
    "hiergrp": "proc hiergrp data={ds} method=ward; var x y; run;",
    "kurv": "proc kurv data={ds}; parms a=1 b=1; model y = a + b*x; run;",
    "rancurv": "proc rancurv data={ds}; parms b0=1 b1=1 s2u=1 s2e=1; mu=b0+u+b1*x; "
               "model y ~ normal(mu,s2e); random u ~ normal(0,s2u) subject=g; run;",
    "semra": "proc semra data={ds}; factor n=1; var x y z; run;",
}


def first_run(step, text):
    return step.replace("run;", text + " run;", 1)


def cases():
    out = {}
    for proc, good in GOOD.items():
        for ds in ["e", "m", "one", "nosuch"]:
            out[f"{proc} on data set {ds}"] = good.format(ds=ds)
        step = good.format(ds="d")
        out[f"{proc} BY an unsorted variable"] = first_run(step, "by g;")
        out[f"{proc} BY group without usable observations"] = first_run(good.format(ds="bm"), "by k;")
        out[f"{proc} missing semicolons"] = step.replace("; ", " ", 2)
        out[f"{proc} misspelt option"] = step.replace("data=d", "data=d bogusopt=3")
        out[f"{proc} DATA= twice"] = step.replace("data=d", "data=d data=d")
        out[f"{proc} RUN after QUIT"] = step + " run; quit; run;"
        out[f"{proc} unknown variable"] = step.replace(" x", " nosuchv", 1)
        out[f"{proc} character variable"] = step.replace(" x", " g", 1)
        out[f"{proc} negative weights"] = first_run(good.format(ds="wn"), "weight x2;")
        out[f"{proc} negative frequencies"] = first_run(good.format(ds="wn"), "freq x2;")
        out[f"{proc} character weight"] = first_run(step, "weight g;")
        out[f"{proc} empty weight list"] = first_run(step, "weight ;")
    return out


def run(qor, name, program, folder):
    os.makedirs(folder)
    path = os.path.join(folder, "p.qor")
    with open(path, "w") as f:
        f.write(DATA + program + AFTER)
    report = os.path.join(folder, "o.json")
    p = subprocess.run(["timeout", "120", qor, path, "--work", os.path.join(folder, "w"), "--json", report],
                       capture_output=True, text=True)
    found = []
    if p.returncode < 0 or p.returncode in (124, 137):
        found.append(f"ended by a signal or the time bound ({p.returncode})")
    if "Sanitizer" in p.stderr or "runtime error" in p.stderr:
        found.append("sanitizer report:\n" + p.stderr[-2000:])
    try:
        with open(report) as f:
            steps = json.load(f)["steps"][STEPS_BEFORE:]
    except (OSError, ValueError, KeyError):
        return name, found + ["no JSON report"]
    if not os.path.exists(os.path.join(folder, "w", "after.csv")):
        found.append("the DATA step after the procedure did not run")
    for s in steps[:-1]:
        own = [m for m in s.get("log", []) if m["class"] in ("ERROR", "WARNING") and m["set"] != 100]
        if s["exit"] not in (0, 4) and not own:
            found.append(f"{s['proc']} ended with code {s['exit']} and no message says why")
        if s["exit"] not in (0, 4) and p.returncode == 0:
            found.append(f"{s['proc']} failed but the run ended with status 0")
        if re.search(r"NaN|Infinity", json.dumps(s.get("tables", []))):
            found.append(f"{s['proc']} prints NaN or an infinity in a table")
    return name, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qor", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--match", default="")
    args = ap.parse_args()
    qor = os.path.abspath(args.qor)
    table = {k: v for k, v in cases().items() if re.search(args.match, k)}
    listed = 0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run, qor, name, prog, os.path.join(tmp, str(i)))
                   for i, (name, prog) in enumerate(table.items())]
        for fut in futures:
            name, found = fut.result()
            if found:
                listed += 1
                print(name)
                for what in found:
                    print("    " + what)
    print(f"{len(table)} programs run, {listed} listed")
    return 1 if listed else 0


if __name__ == "__main__":
    raise SystemExit(main())
