"""Which statements and options of each procedure's grammar the units check's
programs use.

A grammar file (<proc>.grammar, read by tools/grammargen) lists each
statement as an alternative of the `statement` rule, and its options as the
keywords reachable from that statement's rule. A program uses a keyword of a
statement when a statement of a step of that procedure begins with one of the
statement's first keywords and holds the keyword as a word. Keywords that
spell one option two ways (a rule `maxiter_keyword : "MAXITER" | "MAXIT"`)
count as one option, used when either is.
"""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The grammars of the procedures that compute numbers: procedure name -> file.
GRAMMARS = {
    "LMF": "lmf/lmf.grammar", "JOVRA": "lmf/jovra.grammar", "REMLA": "remla/remla.grammar",
    "FAMLIN": "famlin/famlin.grammar", "TIMEFIT": "timefit/timefit.grammar",
    "DOSRES": "timefit/dosres.grammar", "TABFIT": "tabfit/tabfit.grammar",
    "HIERGRP": "hiergrp/hiergrp.grammar", "KURV": "kurv/kurv.grammar",
    "RANCURV": "rancurv/rancurv.grammar", "SEMRA": "semra/semra.grammar",
}

# Forms of a variable list and the end of the statements: no option.
NOT_OPTIONS = {"_NUMERIC_", "_CHARACTER_", "_ALL_", "$$$"}

SYMBOL = re.compile(r'"([^"\n]*)"|(%empty)|(@\d+(?:\([^)]*\))?)|([A-Za-z_]\w*)|([:|;])')


def read_grammar(path):
    """The rules of a grammar file: name -> list of alternatives, each a list
    of ("t", keyword) and ("n", nonterminal) symbols."""
    with open(path) as f:
        text = "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#") else ""
                         for line in f.read().split("\n"))
    rules = {}
    name, alts = None, None
    expect_colon = False
    for m in SYMBOL.finditer(text):
        quoted, action, ident, punct = m.group(1), m.group(3), m.group(4), m.group(5)
        if name is None:
            if ident:
                name, alts, expect_colon = ident, [[]], True
            continue
        if expect_colon:
            expect_colon = False
            if punct == ":":
                continue
        if punct == "|":
            alts.append([])
        elif punct == ";":
            rules.setdefault(name, []).extend(alts)
            name = None
        elif quoted is not None:
            alts[-1].append(("t", quoted.rstrip("$") if quoted.endswith("$") and len(quoted) > 1 else quoted))
        elif action:
            alts[-1].append(("a", action))
        elif ident:
            alts[-1].append(("n", ident) if not ident.isupper() else ("k", ident))
    return rules


def is_word(k):
    return bool(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", k)) and k.upper() not in NOT_OPTIONS


def alias_groups(rules):
    """Rules whose alternatives are each one keyword and that stand where
    something follows them (`maxiter_keyword "=" ...`, `ml_word @33(..)`):
    spellings of one option, name -> the keywords. A rule of values ends the
    alternatives that use it, after the action that stores the keyword read
    (`@6(2,3) method_word`): each value is an option of its own."""
    ends = set()
    for alts in rules.values():
        for alt in alts:
            if alt and alt[-1][0] == "n":
                ends.add(alt[-1][1])
    out = {}
    for name, alts in rules.items():
        if name not in ends and all(len(a) == 1 and a[0][0] == "t" for a in alts):
            out[name] = tuple(a[0][1].upper() for a in alts)
    return out


def spellings(alts):
    """The keywords of a rule's alternatives grouped by what follows them:
    alternatives that differ only in their first keyword ("NOHALVE" @5(3) |
    "NOHALF" @5(3)) spell one option."""
    groups = {}
    for alt in alts:
        syms = list(alt)
        lead = next((j for j, x in enumerate(syms) if x[0] != "a"), None)
        if lead is None or syms[lead][0] != "t":
            continue
        if lead + 1 == len(syms):
            continue  # a value of a list: an option of its own
        key = tuple(syms[:lead]) + tuple(syms[lead + 1:])
        groups.setdefault(key, []).append(syms[lead][1].upper())
    return [tuple(g) for g in groups.values()]


class Statement:
    def __init__(self, proc, rule, first, options):
        self.proc = proc
        self.rule = rule
        self.first = first      # keywords a statement of this kind begins with
        self.options = options  # list of tuples of keywords (one option each)

    def name(self):
        return sorted(self.first)[0]


def first_keywords(rules, sym, seen=None):
    seen = seen or set()
    kind, v = sym
    if kind == "t":
        return {v.upper()}
    if v in seen or v not in rules:
        return set()
    seen.add(v)
    out = set()
    for alt in rules[v]:
        alt = [x for x in alt if x[0] in ("t", "n")]
        if alt:
            out |= first_keywords(rules, alt[0], seen)
    return out


def statements(proc, path):
    rules = read_grammar(path)
    aliases = alias_groups(rules)
    stmt_rules = ["proc_stmt"] + [a[0][1] for a in rules.get("statement", []) if a and a[0][0] == "n"]
    # Statement rules reached through a grouping rule (statement : a | b ;
    # where a : x_stmt | y_stmt ;) are statements too.
    expanded = []
    while stmt_rules:
        r = stmt_rules.pop(0)
        alts = rules.get(r, [])
        if r != "proc_stmt" and not r.endswith("_stmt") and all(len(a) == 1 and a[0][0] == "n" for a in alts):
            stmt_rules += [a[0][1] for a in alts]
        else:
            expanded.append(r)
    stmt_set = set(expanded)
    out = []
    for r in expanded:
        first = first_keywords(rules, ("n", r))
        options, seen_kw = [], set(first)
        stack, visited = [r], set()
        while stack:
            n = stack.pop()
            if n in visited:
                continue
            visited.add(n)
            if n in aliases and n != r:
                group = tuple(k for k in aliases[n] if is_word(k))
                if group and not set(group) <= seen_kw:
                    options.append(group)
                    seen_kw |= set(group)
                continue
            for group in spellings(rules.get(n, [])):
                group = tuple(k for k in group if is_word(k) and k not in seen_kw)
                if group:
                    options.append(group)
                    seen_kw |= set(group)
            for alt in rules.get(n, []):
                for kind, v in alt:
                    if kind == "t":
                        k = v.upper()
                        if is_word(k) and k not in seen_kw:
                            options.append((k,))
                            seen_kw.add(k)
                    elif kind == "n" and (v not in stmt_set or v == r):
                        stack.append(v)
        out.append(Statement(proc, r, first, options))
    return out


# ---------------------------------------------------------------------------
# Programs


def program_steps(text):
    """(procedure, [statement texts]) for each PROC step of a program."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    parts = re.split(r";", re.sub(r"'[^']*'|\"[^\"]*\"", " 'q' ", text))
    steps = []
    cur = None
    in_data = False
    for part in parts:
        s = part.strip()
        if not s:
            continue
        s = re.sub(r"^\*.*", "", s, flags=re.S).strip() if s.startswith("*") else s
        m = re.match(r"proc\s+(\w+)(.*)", s, re.I | re.S)
        if m:
            cur = (m.group(1).upper(), [m.group(1) + m.group(2)])
            steps.append(cur)
            in_data = False
            continue
        if re.match(r"(data|datalines|cards)\b", s, re.I):
            cur, in_data = None, True
            continue
        if re.match(r"(run|quit)\b", s, re.I):
            cur = None
            continue
        if cur is not None:
            cur[1].append(s)
    return steps


def used_options(program_texts):
    """(proc, statement rule) -> set of keywords used, and the set of
    (proc, statement rule) statements used."""
    grammars = {p: statements(p, os.path.join(ROOT, g)) for p, g in GRAMMARS.items()}
    used = {}
    for text in program_texts:
        for proc, stmts in program_steps(text):
            if proc not in grammars:
                continue
            for s in stmts:
                words = [w.upper() for w in re.findall(r"[A-Za-z_]\w*", s)]
                if not words:
                    continue
                for st in grammars[proc]:
                    if words[0] in st.first:
                        used.setdefault((proc, st.rule), set()).update(words)
                        break
    return grammars, used


def unused(program_texts):
    """[(proc, statement name, option keywords)] no program uses; a statement
    no program uses is listed with the option "(statement)"."""
    grammars, used = used_options(program_texts)
    out = []
    for proc, stmts in grammars.items():
        for st in stmts:
            words = used.get((proc, st.rule))
            if words is None:
                out.append((proc, st.name(), "(statement)"))
                continue
            for group in st.options:
                if not any(k in words for k in group):
                    out.append((proc, st.name(), "/".join(group)))
    return out
