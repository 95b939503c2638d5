#!/usr/bin/env python3
"""The heading audit of every column the procedures' code can define.

The listing heads a column by the label the module gives it, else by its
template entry (host/templates/*.tpl); a column with neither is headed by its
internal name ("LogLikelihood"). The runtime audit (QOR_HEADING_AUDIT, see
host/otb_templates.h) sees only the tables a run draws. This check reads the
sources instead: every column definition whose name is written in the code
(a string literal) is found, whatever run would reach it, and is checked
against the templates of its procedure.

A column definition is
  - a call of a column helper: a function whose name contains "column" and
    that has a parameter `name` (its label parameter, when it has one, is
    the parameter named like label, header, heading or title; a column
    template parameter is named like templ or columnTemplate). The helpers
    are read from the sources, with their parameters;
  - an argument list of the output-table protocol that names a column (key
    138 with an otbtxt("...") text beside key 103, the column's type), with
    key 296 (the label) or not;
  - a tabfit column record, Column{type, "name", handle, label, template}.

A definition is headed when it passes a label (a non-null, non-zero
argument), when its name has a blank in it, or when a template of its
procedure has an entry for the name or for its column template ("@name")
that heads, blanks, hides or names the column ("NAMED"), or a table's "*"
entry.

Known faults of other procedures, still to be mended, are listed in
tools/heading-audit-known.txt ("PROC NAME reason"); an entry that no longer
matches a fault is itself reported, so the list only shrinks.

Usage: heading-audit-static.py [--list]   (--list: every definition found)
Exit status 1 when a fault is found.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The template procedures whose entries serve the columns of each folder.
FOLDERS = {
    "hiergrp": ["HIERGRP"],
    "kurv": ["KURV"],
    "tabfit": ["TABFIT"],
    "lmf": ["LMF"],
    "remla": ["REMLA"],
    "famlin": ["FAMLIN"],
    "timefit": ["TIMEFIT", "DOSRES"],
    "rancurv": ["RCV", "NLP"],
    "semra": ["SEMRA", "NLP"],
    "nlp": ["NLP"],
    "classlib": ["LMF", "REMLA"],
}
# Folders of shared helpers that define no columns of their own.
HELPER_FOLDERS = ["frame"]

LABEL_PARAM = re.compile(r"^(label|header|heading|title|lab|head|hdr)$|label|heading", re.I)
TEMPLATE_PARAM = re.compile(r"templ|^path$", re.I)
NAME_PARAM = re.compile(r"^(name|colname|column_name|columnName)$")
INTERNAL = re.compile(r"_|[a-z][A-Z]")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_comments(text):
    """The text with comments blanked (line structure kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_args(text, start):
    """The top-level arguments of the call whose "(" is at start, and the
    index after its ")"."""
    depth, i, args, cur = 0, start, [], []
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
            if depth > 1:
                cur.append(c)
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(cur).strip())
                return args, i + 1
            cur.append(c)
        elif c == "," and depth == 1:
            args.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    return args, n


def literal_name(arg):
    """The column name an argument writes as a literal, or None."""
    m = re.fullmatch(r'"([^"\\]*)"', arg)
    if m:
        return m.group(1)
    m = re.fullmatch(r'(?:[A-Za-z_:]+::)?otbtxts?\(\s*"([^"\\]*)"\s*(?:,.*)?\)', arg, re.S)
    if m:
        return m.group(1)
    return None


def given(arg):
    """True when an argument passes something (not absent, null or 0)."""
    if arg is None:
        return False
    a = arg.strip()
    return a not in ("", "nullptr", "NULL", "0", '""', "-1", "false")


class Helper:
    def __init__(self, name, file, params, namespace):
        self.name = name
        self.file = file
        self.namespace = namespace
        self.nparams = len(params)
        self.name_at = self.label_at = self.templ_at = None
        for k, p in enumerate(params):
            words = re.findall(r"[A-Za-z_][A-Za-z_0-9]*", p.split("=")[0])
            pname = words[-1] if words else ""
            if self.name_at is None and NAME_PARAM.match(pname):
                self.name_at = k
            elif self.label_at is None and LABEL_PARAM.search(pname) and not TEMPLATE_PARAM.search(pname):
                self.label_at = k
            elif self.templ_at is None and TEMPLATE_PARAM.search(pname):
                self.templ_at = k


def namespaces_at(text):
    """(offset, namespace) of every namespace opening, for a file."""
    return [(m.start(), m.group(1)) for m in re.finditer(r"namespace\s+([A-Za-z_][A-Za-z_0-9:]*)\s*\{", text)]


def namespace_of(spans, offset):
    ns = ""
    for at, name in spans:
        if at < offset:
            ns = name
    return ns


HELPER_NAME = r"(?:[A-Za-z_]*[Cc]olumn[A-Za-z_0-9]*|col)"
DEF = re.compile(r"^[ \t]*(?:(?:static|inline|virtual|const)\s+)*([A-Za-z_][A-Za-z_0-9:<>]*)[\s*&]+"
                 r"(" + HELPER_NAME + r")\s*\(", re.M)
NOT_TYPES = {"return", "else", "case", "new", "delete", "throw", "goto", "do"}


def declares(params):
    """True when a parameter list reads as declarations (type and name)."""
    for p in params:
        p = p.split("=")[0].strip()
        if p in ("", "void"):
            continue
        if not re.fullmatch(r"(?:const\s+)?[A-Za-z_][A-Za-z_0-9:<>,\s]*[\s*&]+[A-Za-z_][A-Za-z_0-9]*(?:\[\d*\])?", p):
            return False
    return True


def find_helpers(files):
    helpers = {}
    for path, text in files.items():
        spans = namespaces_at(text)
        for m in DEF.finditer(text):
            if m.group(1) in NOT_TYPES:
                continue
            args, end = split_args(text, m.end() - 1)
            if not declares(args):
                continue
            h = Helper(m.group(2), path, args, namespace_of(spans, m.start()))
            if h.name_at is None:
                continue
            helpers.setdefault(h.name, []).append(h)
    return helpers


def pick_helper(cands, path, qualifier, nargs):
    """The definition a call means: by its qualifier's namespace, else the
    same file, the same folder, then any; among them one that takes nargs."""
    def fits(h):
        return h.nparams >= nargs

    pools = []
    if qualifier:
        pools.append([h for h in cands if h.namespace.split("::")[-1] == qualifier])
    pools.append([h for h in cands if h.file == path])
    pools.append([h for h in cands if os.path.dirname(h.file) == os.path.dirname(path)])
    pools.append(cands)
    for pool in pools:
        ok = [h for h in pool if fits(h)]
        if ok:
            return ok[0]
    return None


class Definition:
    def __init__(self, path, line, name, labelled, templ, offset):
        self.path, self.line, self.name, self.labelled, self.templ = path, line, name, labelled, templ
        self.offset = offset
        self.table = None  # [(PROC, TABLE)] of the template paths the table may open with, when written out
        self.every = False  # headed in every one of those tables, not only in one


# A template path, "root.PROC.Table"; a path written as a prefix ("Zoru.RCV."
# joined to a name at run time) names the procedure only.
PATH = re.compile(r'"(?:Zoru|ZORU|zoru|stat|Stat|Base)\.([A-Za-z]+)\.([A-Za-z_0-9]*)"')


def table_of(text, offset):
    """The procedures and tables of the template paths that name a column's
    table, within the column definition's function (from the "}" at the
    start of a line before it to the next one): those of the first statement
    after the definition that writes paths (the table is opened with one of
    them), and those of the last one before it (a path kept in a variable
    first). None when the function writes no path."""
    start = text.rfind("\n}", 0, offset)
    start = 0 if start < 0 else start
    end = text.find("\n}", offset)
    end = len(text) if end < 0 else end
    tables = []

    def statement(at):
        lo = max(text.rfind(";", start, at), text.rfind("{", start, at), start)
        hi = text.find(";", at)
        hi = end if hi < 0 else min(hi, end)
        return [(p.group(1).upper(), p.group(2).upper()) for p in PATH.finditer(text, lo, hi)]

    after = PATH.search(text, offset, end)
    if after:
        tables += statement(after.start())
    before = None
    for m in PATH.finditer(text, start, offset):
        before = m
    if before:
        tables += statement(before.start())
    return tables or None


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def definitions(path, text, helpers):
    found = []
    # Calls of the column helpers.
    for m in re.finditer(r"(?:([A-Za-z_][A-Za-z_0-9]*)::)?\b(" + HELPER_NAME + r")\s*\(", text):
        short = m.group(2)
        if short not in helpers:
            continue
        args, _ = split_args(text, m.end() - 1)
        if declares(args) and args != [""]:
            continue  # a definition or a declaration
        h = pick_helper(helpers[short], path, m.group(1), len(args))
        if h is None or h.name_at >= len(args):
            continue
        name = literal_name(args[h.name_at])
        if name is None:
            continue
        label = args[h.label_at] if h.label_at is not None and h.label_at < len(args) else None
        templ = None
        if h.templ_at is not None and h.templ_at < len(args):
            templ = literal_name(args[h.templ_at])
        found.append(Definition(path, line_of(text, m.start()), name, given(label), templ, m.start()))
    # Column records of the tabfit helper: Column{type, "name", handle, label, template, ...}.
    for m in re.finditer(r"\bColumn\s*[A-Za-z_]*\s*\{", text):
        args, _ = split_args(text, m.end() - 1)
        if len(args) < 2:
            continue
        name = literal_name(args[1])
        if name is None:
            continue
        label = args[3] if len(args) > 3 else None
        templ = literal_name(args[4]) if len(args) > 4 else None
        found.append(Definition(path, line_of(text, m.start()), name, given(label), templ, m.start()))
    # Argument lists of the table protocol: {..., 103 type, 138 name, ...}.
    for m in re.finditer(r"\{[^{};]*\b138\b[^;]*?\}\s*;", text):
        block = m.group(0)
        if not re.search(r"\b103\b", block):
            continue
        nm = re.search(r"\b138\s*,\s*(?:kOtbHandle\s*,\s*)?(?:[A-Za-z_:]+::)?otbtxts?\(\s*\"([^\"\\]*)\"", block)
        if not nm:
            continue
        tm = re.search(r"\b339\s*,\s*(?:kOtbHandle\s*,\s*)?(?:[A-Za-z_:]+::)?otbtxts?\(\s*\"([^\"\\]*)\"", block)
        found.append(Definition(path, line_of(text, m.start()), nm.group(1), re.search(r"\b296\b", block) is not None,
                                tm.group(1) if tm else None, m.start()))
    for d in found:
        d.table = table_of(text, d.offset)
        # A history drawn with a caller's layout is opened with the caller's
        # path: its columns must be headed in each caller's table.
        if "NlpHistoryLayout" in function_text(text, d.offset):
            d.table = CALLER_TABLES or d.table
            d.every = True
    return found


def function_text(text, offset):
    start = text.rfind("\n}", 0, offset)
    end = text.find("\n}", offset)
    return text[max(start, 0):len(text) if end < 0 else end]


# The tables callers open an optimizer history with (".hist.path = ..."),
# filled by main().
CALLER_TABLES = []


def read_templates():
    """Per procedure: {TABLE or '*': {COLUMN: (format, heading)}}."""
    procs = {}
    folder = os.path.join(ROOT, "host", "templates")
    for fname in sorted(os.listdir(folder)):
        if not fname.endswith(".tpl"):
            continue
        for line in read(os.path.join(folder, fname)).splitlines():
            if not line.strip() or line.startswith("#"):
                continue
            words = line.split(None, 3)
            if len(words) < 3:
                continue
            pattern, column, fmt = words[0], words[1], words[2]
            heading = words[3].strip() if len(words) > 3 else "-"
            proc, _, table = pattern.partition(".")
            procs.setdefault(proc.upper(), {}).setdefault(table.upper(), {})[column.upper()] = (fmt, heading)
    return procs


def headed_everywhere(procs, column, templ, tables):
    return all(headed_by_template(procs, [], column, templ, [t]) for t in tables)


def headed_by_template(procs, names, column, templ, tables=None):
    """True when a template heads the column: the entries of its table (one
    of them) or of their procedure ("PROC.*") when the tables are known, else
    those of any table of the folder's procedures."""
    keys = [column.upper()]
    if templ:
        keys.append("@" + templ.upper())
    for proc in (sorted({t[0] for t in tables}) if tables else names):
        for tname, entries in procs.get(proc, {}).items():
            if tables and tname != "*" and (proc, tname) not in tables and (proc, "") not in tables:
                continue
            for key in keys + (["*"] if tname != "*" else []):
                e = entries.get(key)
                if e is None:
                    continue
                fmt, heading = e
                if heading != "-" or fmt in ("HIDE", "NAMED"):
                    return True
    return False


def main():
    listing = "--list" in sys.argv[1:]
    sources = {}
    for folder in list(FOLDERS) + HELPER_FOLDERS:
        base = os.path.join(ROOT, folder)
        for dirpath, _, fnames in os.walk(base):
            for fname in fnames:
                if fname.endswith((".cc", ".h")):
                    path = os.path.relpath(os.path.join(dirpath, fname), ROOT)
                    sources[path] = strip_comments(read(os.path.join(ROOT, path)))
    helpers = find_helpers(sources)
    for text in sources.values():
        for m in re.finditer(r"\.hist\.path\s*=\s*" + PATH.pattern, text):
            CALLER_TABLES.append((m.group(1).upper(), m.group(2).upper()))
    procs = read_templates()
    faults = {}
    for path, text in sorted(sources.items()):
        folder = path.split(os.sep)[0]
        if folder not in FOLDERS:
            continue
        names = set(FOLDERS[folder])
        for p in re.findall(r'"(?:Zoru|ZORU|stat|Base)\.([A-Za-z]+)\.', text):
            names.add(p.upper())
        for d in definitions(path, text, helpers):
            if d.every:
                headed = d.labelled or " " in d.name or headed_everywhere(procs, d.name, d.templ, d.table)
            else:
                headed = d.labelled or " " in d.name or headed_by_template(procs, names, d.name, d.templ, d.table)
            if listing:
                print("%s:%d\t%s\t%s" % (d.path, d.line, d.name, "headed" if headed else "UNHEADED"))
            if not headed:
                proc = FOLDERS[folder][0]
                where = "%s:%d" % (d.path, d.line)
                if d.table:
                    where += " (%s)" % ", ".join("%s.%s" % (t[0], t[1] or "*") for t in d.table)
                faults.setdefault((proc, d.name), []).append(where)
    known = {}
    known_file = os.path.join(ROOT, "tools", "heading-audit-known.txt")
    if os.path.exists(known_file):
        for line in read(known_file).splitlines():
            if line.strip() and not line.startswith("#"):
                proc, name = line.split()[:2]
                known[(proc.upper(), name)] = line
    status = 0
    for key in sorted(faults):
        if key in known:
            continue
        status = 1
        print("%s\t%s\theaded by its internal name: %s" % (key[0], key[1], ", ".join(faults[key])))
    for key in sorted(known):
        if key not in faults:
            status = 1
            print("%s\t%s\tlisted in tools/heading-audit-known.txt but no longer a fault: remove it" % key)
    if status == 0:
        print("no column headed by its internal name (%d known faults of other procedures listed)" % len(known),
              file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
