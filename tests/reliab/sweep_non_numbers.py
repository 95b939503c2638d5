#!/usr/bin/env python3
"""Degenerate-data sweep of the example programs: finds the tables that get
numbers which are no result (NaN, infinities).

Each example's in-line data lines are rewritten in a few degenerate ways
(every value 0 or 1, a constant last column, one or two observations, a
first column of 1e308, values of 1e-320, repeated rows) and the program is
run. A run is listed when its listing prints NaN or Inf, or when its log has
the host's warning 100/62 (such numbers found in a table and shown as
missing); the table and its columns are named.

  python3 tests/reliab/sweep_non_numbers.py --qor build/bin/qor [--jobs 4]
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
NUMBER = re.compile(r"(?<![\w.])-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?(?![\w.])")


def data_blocks(text):
    """(start, end) character spans of the in-line data lines."""
    spans = []
    for m in re.finditer(r"(?im)^\s*(datalines|cards)\s*;\s*\n", text):
        end = text.find("\n;", m.end())
        if end > 0:
            spans.append((m.end(), end + 1))
    return spans


def rewrite(text, how):
    out, at = [], 0
    for start, end in data_blocks(text):
        out.append(text[at:start])
        lines = [l for l in text[start:end].split("\n") if l.strip()]
        if how == "zeros":
            lines = [NUMBER.sub("0", l) for l in lines]
        elif how == "ones":
            lines = [NUMBER.sub("1", l) for l in lines]
        elif how == "tiny":
            lines = [NUMBER.sub("1e-320", l) for l in lines]
        elif how == "huge-first":
            lines = [NUMBER.sub("1e308", l, count=1) for l in lines]
        elif how == "constant-last":
            lines = [re.sub(NUMBER.pattern + r"(?=\s*$)", "5", l) for l in lines]
        elif how == "one-obs":
            lines = lines[:1]
        elif how == "two-obs":
            lines = lines[:2]
        elif how == "repeated":
            lines = lines[:1] * 6
        out.append("\n".join(lines) + "\n")
        at = end
    out.append(text[at:])
    return "".join(out)


WAYS = ["zeros", "ones", "tiny", "huge-first", "constant-last", "one-obs", "two-obs", "repeated"]


def run(qor, name, how):
    with open(os.path.join(EXAMPLES, name)) as f:
        program = rewrite(f.read(), how)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "p.qor")
        with open(path, "w") as f:
            f.write(program)
        for extra in ("soil.csv",):
            src = os.path.join(EXAMPLES, extra)
            if os.path.exists(src):
                os.symlink(src, os.path.join(d, extra))
        try:
            r = subprocess.run([qor, path, "--work", os.path.join(d, "w"), "--json", os.path.join(d, "o.json")],
                               cwd=d, capture_output=True, text=True, timeout=120, errors="replace")
        except subprocess.TimeoutExpired:
            return name, how, "timeout", [], []
        printed = sorted(set(re.findall(r"(?<![\w.])-?(?:NaN|Inf)(?![\w])", r.stdout)))
        warned = []
        try:
            with open(os.path.join(d, "o.json")) as f:
                for step in json.load(f)["steps"]:
                    for e in step["log"]:
                        if e["set"] == 100 and e["number"] == 62:
                            warned.append(step["proc"] + ": " + e["text"])
        except (OSError, ValueError):
            pass
        return name, how, r.returncode, printed, warned


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qor", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    qor = os.path.abspath(a.qor)
    names = sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".qor") and data_blocks(open(os.path.join(EXAMPLES, n)).read()))
    found = 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        for name, how, rc, printed, warned in ex.map(lambda p: run(qor, *p), [(n, w) for n in names for w in WAYS]):
            if printed or warned or rc == "timeout" or (isinstance(rc, int) and rc < 0):
                found += 1
                print(f"{name} / {how}: exit {rc}; printed {' '.join(printed) or '-'}")
                for w in warned:
                    print("    " + w)
    print(f"{found} runs of {len(names) * len(WAYS)}")


if __name__ == "__main__":
    main()
