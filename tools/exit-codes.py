#!/usr/bin/env python3
"""Lists the codes the procedures end their steps with, read from the code,
and checks that the README's list of failing codes names each of them.

usage: tools/exit-codes.py [--list]

A code is read where the module code writes one: the host's exit codes
(the kExit names of frame/records.h) wherever a module uses them, the first
argument of xexit (a number, a constant of the module, or the numbers and
constants std::max takes there), and the codes a module raises its run
code with (raise(N), group_fail(N), std::max(..rc, N)). The codes 0 and 4
(the warnings code) are no failures. Prints each code the README's list
lacks, and each procedure that ends with a code whose entry is of some
procedures only (its first clause names them) but does not name it; exit status 1 when there is a fault. --list prints
the codes found, with the folders that write them.
"""
import glob
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["lmf", "remla", "famlin", "timefit", "tabfit", "hiergrp", "kurv", "rancurv", "semra",
           "classlib", "nlp", "frame", "numeric", "sortlib"]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def host_codes():
    text = read(os.path.join(root, "frame", "records.h"))
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"\b(kExit\w+)\s*=\s*(\d+)", text)}


def first_argument(text, at):
    """The text of the first argument of the call whose '(' is at `at`."""
    depth = 0
    for i in range(at, len(text)):
        c = text[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[at + 1:i]
        elif c == "," and depth == 1:
            return text[at + 1:i]
    return ""


def values(expr, names):
    """Codes an expression gives: a number or a named code alone, or the
    numbers and named codes that std::max chooses among."""
    expr = " ".join(expr.split())
    m = re.fullmatch(r"static_cast<\w+>\((.*)\)", expr)
    inner = (m.group(1) if m else expr).strip()
    if re.fullmatch(r"\d+", inner):
        return {int(inner)}
    if inner in names:
        return {names[inner]}
    found = set()
    for m in re.finditer(r"std::max\(\{?(.*)\}?\)", expr):
        for part in re.split(r",", m.group(1)):
            part = re.sub(r"static_cast<\w+>\((.*)\)", r"\1", part.strip()).strip("{} ()")
            if re.fullmatch(r"\d+", part):
                found.add(int(part))
            elif part in names:
                found.add(names[part])
    return found


def derive():
    host = host_codes()
    codes = {}
    for folder in FOLDERS:
        files = glob.glob(os.path.join(root, folder, "*.cc")) + glob.glob(os.path.join(root, folder, "*.h"))
        texts = {f: read(f) for f in files}
        names = dict(host)
        for text in texts.values():
            for m in re.finditer(r"constexpr\s+(?:int|int32_t)\s+(k\w+)\s*=\s*(\d+)\s*;", text):
                names.setdefault(m.group(1), int(m.group(2)))
        found = set()
        for text in texts.values():
            found |= {host[n] for n in re.findall(r"\bkExit\w+", text) if n in host}
            for call in ("xexit", "raise", "group_fail"):
                for m in re.finditer(r"\b%s\s*\(" % call, text):
                    found |= values(first_argument(text, m.end() - 1), names)
            for m in re.finditer(r"std::max\(\s*[\w.>-]*rc\s*,\s*([\w:<>()]+?)\s*\)", text):
                found |= values(m.group(1), names)
        for code in found:
            codes.setdefault(code, set()).add(folder)
    return {c: f for c, f in codes.items() if c not in (0, 4)}


PROCEDURES = {"lmf": ("LMF", "JOVRA"), "remla": ("REMLA",), "famlin": ("FAMLIN",), "timefit": ("TIMEFIT", "DOSRES"),
              "tabfit": ("TABFIT",), "hiergrp": ("HIERGRP",), "kurv": ("KURV",), "rancurv": ("RANCURV",),
              "semra": ("SEMRA",)}


def readme_codes():
    """The README's list of failing codes: each code with the text of its
    entry (the reason in parentheses after it)."""
    text = " ".join(read(os.path.join(root, "README.md")).split())
    start = text.find("The failing codes a procedure ends with:")
    end = text.find("Its output data sets are not written", start)
    if start < 0 or end < 0:
        return None
    text = text[start:end]
    listed = {}
    # Each entry: a code, or "A and B", then its reason in parentheses.
    for m in re.finditer(r"(\d+)(?: and (\d+))? \(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth > 0:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        for g in m.groups():
            if g:
                listed[int(g)] = text[m.end():i - 1]
    return listed


def main():
    codes = derive()
    if "--list" in sys.argv:
        for code in sorted(codes):
            print(code, " ".join(sorted(codes[code])))
        return 0
    listed = readme_codes()
    if listed is None:
        print("README.md: the list of failing codes is not found")
        return 1
    faults = 0
    for code in sorted(codes):
        if code not in listed:
            print("README.md: the failing code %d (%s) is not in the list" % (code, ", ".join(sorted(codes[code]))))
            faults += 1
            continue
        # An entry whose first clause names procedures (a code of some
        # procedures only) names every procedure that ends with the code.
        entry = listed[code]
        def names(text):
            return [f for f, words in PROCEDURES.items() if any(re.search(r"\b%s\b" % w, text) for w in words)]
        if not names(entry.split(";")[0]):
            continue
        named = names(entry)
        for folder in sorted(codes[code]):
            if folder in PROCEDURES and folder not in named:
                print("README.md: the entry of code %d does not name %s, which ends with it" %
                      (code, "/".join(PROCEDURES[folder])))
                faults += 1
    print("%d exit-code faults" % faults)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
