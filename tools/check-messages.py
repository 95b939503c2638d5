#!/usr/bin/env python3
"""Checks that every message the procedures name is in the host's catalogue.

usage: tools/check-messages.py        (from anywhere; reads the project's files)

tools/message-references.txt lists the messages the procedures send or name,
"SET/NUMBER" a line. Each must be in host/messages/SET*.msg, or have a line
"SET/NUMBER reason" in tools/message-exemptions.txt saying why the system
does without it (a text shown another way, a path that cannot occur here).
An exemption needs a reason, and one for a number the catalogue holds is
stale. A fixed log text that a Part writes without a message number is
exempted by a line "\"TEXT\" reason"; it is stale when a source file of the
system writes that text. Prints each fault; exit status 1 when there is one.
"""
import glob
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
catalogue = {}
for path in glob.glob(os.path.join(root, "host", "messages", "*.msg")):
    m = re.match(r"(\d+)", os.path.basename(path))
    if not m:
        continue
    numbers = catalogue.setdefault(int(m.group(1)), set())
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            n = re.match(r"\s*(\d+)\s", line)
            if n:
                numbers.add(int(n.group(1)))

sources = None


def literal_written(text):
    """Whether a C++ source of the system (tests aside) holds the text."""
    global sources
    if sources is None:
        sources = []
        for path in glob.glob(os.path.join(root, "*", "**", "*.cc"), recursive=True):
            rel = os.path.relpath(path, root)
            if rel.startswith(("build", "tests", "bench")):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                sources.append(f.read())
    return any(text in s for s in sources)


faults = []
exempt = set()
ex_path = os.path.join(root, "tools", "message-exemptions.txt")
if os.path.exists(ex_path):
    with open(ex_path, encoding="utf-8") as f:
        for k, line in enumerate(f, 1):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            lit = re.match(r'\s*"([^"]+)"\s*(\S.*)?$', line.rstrip("\n"))
            if lit:
                if not lit.group(2):
                    faults.append(f"message-exemptions.txt:{k}: a fixed text needs a reason: {line.strip()}")
                elif literal_written(lit.group(1)):
                    faults.append(f"message-exemptions.txt:{k}: \"{lit.group(1)}\" is written by the code: the exemption is stale")
                continue
            m = re.match(r"\s*(\d+)/(\d+)\s+(\S.*)?$", line.rstrip("\n"))
            if not m or not m.group(3):
                faults.append(f"message-exemptions.txt:{k}: not \"SET/NUMBER reason\": {line.strip()}")
                continue
            ref = (int(m.group(1)), int(m.group(2)))
            if ref[1] in catalogue.get(ref[0], set()):
                faults.append(f"message-exemptions.txt:{k}: {ref[0]}/{ref[1]} is in the catalogue: the exemption is stale")
            exempt.add(ref)

with open(os.path.join(root, "tools", "message-references.txt"), encoding="utf-8") as f:
    for line in f:
        m = re.match(r"\s*(\d+)/(\d+)\s*$", line)
        if not m:
            continue
        ref = (int(m.group(1)), int(m.group(2)))
        if ref[1] not in catalogue.get(ref[0], set()) and ref not in exempt:
            faults.append(f"{ref[0]}/{ref[1]}: not in host/messages/{ref[0]}*.msg and not exempted")

for fault in faults:
    print(fault)
print(f"{len(faults)} message faults", file=sys.stderr)
sys.exit(1 if faults else 0)
