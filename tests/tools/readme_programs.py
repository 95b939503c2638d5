#!/usr/bin/env python3
"""Runs the programs a new user is shown and checks their exit status.

usage: readme_programs.py --qor QOR_BINARY [--root SOURCE_DIR]

Every program of examples/ runs (in that folder, whose files they read)
and must end with exit status 0, or with the status its first comment
names ("exit status N"). Every fenced block of README.md whose info string
is "qor" runs as a program of its own, with the same rule. A block whose
info string also names an example ("qor examples/NAME.qor") is an excerpt:
its lines must stand together, in order, in that example, which runs with
the others. Every example the README names (`examples/NAME.qor` or a
procedure-prefixed `NAME`) must exist. Prints each fault; exit status 1
when there is one.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

PREFIXES = ("lmf", "jovra", "remla", "famlin", "timefit", "dosres", "tabfit", "hiergrp", "kurv", "rancurv",
            "semra")


def expected_status(text):
    """The exit status the program's first comment names, else 0."""
    m = re.match(r"\s*/\*(.*?)\*/", text, re.S)
    if m:
        n = re.search(r"exit\s+status\s+(\d+)", m.group(1))
        if n:
            return int(n.group(1))
    return 0


def run(qor, path, cwd, work):
    """Runs the program file in cwd with a work folder of its own."""
    data = tempfile.mkdtemp(dir=work)
    r = subprocess.run([qor, path, "--work", data], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, errors="replace")
    return r.returncode, r.stderr


def readme_blocks(text):
    """(info string, line number, body) of each fenced block."""
    blocks, lines, k = [], text.split("\n"), 0
    while k < len(lines):
        m = re.match(r"^```(\S*)\s*(.*)$", lines[k])
        if not m or not m.group(1):
            k += 1
            continue
        start, body = k + 1, []
        k += 1
        while k < len(lines) and not lines[k].startswith("```"):
            body.append(lines[k])
            k += 1
        blocks.append(((m.group(1) + " " + m.group(2)).strip(), start, "\n".join(body) + "\n"))
        k += 1
    return blocks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qor", required=True)
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    a = ap.parse_args()
    qor = os.path.abspath(a.qor)
    a.root = os.path.abspath(a.root)
    examples = os.path.join(a.root, "examples")
    faults = []
    with tempfile.TemporaryDirectory() as work:
        for name in sorted(os.listdir(examples)):
            if not name.endswith(".qor"):
                continue
            with open(os.path.join(examples, name), encoding="utf-8") as f:
                text = f.read()
            want = expected_status(text)
            got, log = run(qor, os.path.join(examples, name), examples, work)
            if got != want:
                faults.append(f"examples/{name}: exit status {got}, expected {want}\n{log[-2000:]}")
        with open(os.path.join(a.root, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        programs = 0
        for info, line, body in readme_blocks(readme):
            words = info.split()
            if words[0] != "qor":
                continue
            programs += 1
            where = f"README.md:{line}"
            if len(words) > 1:
                path = os.path.join(a.root, words[1])
                if not os.path.isfile(path):
                    faults.append(f"{where}: {words[1]} does not exist")
                    continue
                with open(path, encoding="utf-8") as f:
                    whole = "\n".join(l.rstrip() for l in f.read().split("\n"))
                excerpt = "\n".join(l.rstrip() for l in body.strip("\n").split("\n"))
                if excerpt not in whole:
                    faults.append(f"{where}: the block is not part of {words[1]}")
                continue
            want = expected_status(body)
            path = os.path.join(work, f"readme_{line}.qor")
            with open(path, "w", encoding="utf-8") as f:
                f.write(body)
            got, log = run(qor, path, work, work)
            if got != want:
                faults.append(f"{where}: exit status {got}, expected {want}\n{log[-2000:]}")
        if programs == 0:
            faults.append("README.md: no qor block found")
        names = set(re.findall(r"examples/([A-Za-z0-9_]+)\.qor", readme))
        names |= {n for n in re.findall(r"`([a-z]+_[a-z0-9_]+)`", readme) if n.split("_")[0] in PREFIXES}
        for n in sorted(names):
            if not os.path.isfile(os.path.join(examples, n + ".qor")):
                faults.append(f"README.md names the example {n}, which examples/ lacks")
    for f in faults:
        print(f)
    print(f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
