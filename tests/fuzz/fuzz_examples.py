#!/usr/bin/env python3
"""Mutates the example programs and runs each mutant through the qor runner.

Every mutant must end by itself (no signal), within the time bound, and leave
no sanitizer report on standard error. Mutants are made from a fixed seed, so
a run is repeatable: mutant number k of seed s is always the same program.
Failing mutants are copied, with their standard error, to the --keep folder.

  python3 tests/fuzz/fuzz_examples.py --qor build-asan/bin/qor --count 300
  python3 tests/fuzz/fuzz_examples.py --qor build/bin/qor --hours 4 --jobs 2

Exit status 0 when no mutant failed, 1 otherwise.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Words and symbols spliced into programs: the grammars' punctuation, nesting,
# numbers at the edges of what the readers take, and statement keywords.
TOKENS = [
    ";", ";;", "(", ")", "))", "((", "=", "*", "|", "@", "@2", "/", ",", "-", "--", ":",
    "'", '"', "/*", "*/", "'x'd", "0", "-1", "1e999", "-1e999", "1e-320", "99999999999",
    "2147483648", "32768", "0.5", ".", "._", ".A", "_ALL_", "_NUMERIC_", "$", "$8.",
    "best12.", "a--b", "y1-y3", "x:", "run;", "quit;", "proc", "data", "class", "model",
    "means", "lsmeans", "contrast", "estimate", "test", "manova", "repeated", "output",
    "by", "weight", "freq", "absorb", "random", "tables", "loglin", "response", "out=",
    "data=", "e=", "h=", "m=", "alpha=", "adjust=simulate", "nsamp=", "divisor=0",
    "intercept", "noint", "solution", "label", "format", "input", "datalines;", "cards;",
    "infile", "set", "do", "end;", "if", "then", "else", "output;", "\u00e9", "\udcff",
    "\x00", "\ufeff", "\t", "\n", " ",
]


# Every form an expression nests in, as the text before and after the
# operand; a mutant wraps a word or number of a program in hundreds or
# thousands of levels of one of them.
NEST_FORMS = [
    ("abs(", ")"), ("max(0, ", ")"), ("left(trim(", "))"), ("v{", "}"), ("v[", "]"), ("x(", ")"),
    ("(", ")"), ("-", ""), ("not ", ""), ("2 ** ", ""), ("(1 + ", ")"), ("if 1 then ", " else 0"),
    ("abs(v{", "})"),
]

# Special functions at the ends of their ranges (large negative arguments,
# subnormal probabilities, shapes and degrees of freedom near 1e12 and
# beyond 2^32, sums beyond the range of doubles).
SPECIAL_CALLS = [
    "trigamma(-1e15-0.5)", "trigamma(-99999999999999.5)", "digamma(-1e300)", "lgamma(-1e15-0.5)",
    "gamma(-170.5)", "probit(4.9e-324)", "probit(1e-320)", "probgam(990004964987.311, 9.9e11)",
    "probgam(1e300, 1e300)", "probchi(1e308, 1e15)", "probf(3, 2.5, 1e10)", "probf(1, 1e300, 1e300)",
    "probbeta(0.5, 1e300, 1e-300)", "probt(1, 1e308)", "sum(1e308, 1e308, -1e308)",
    "mean(1e308, 1e308, -1e308)", "beta(1e300, 1e300)", "erfc(-1e308)", "probnorm(-1e308)",
]


def nest(rng, operand):
    """The operand inside many levels of one nesting form."""
    before, after = rng.choice(NEST_FORMS)
    depth = rng.choice([60, 300, 2000, 10000])
    return before * depth + operand + after * depth


def mutate(text, rng):
    """One to four edits of the program text: deletions, duplications,
    splices of a token or of another piece of the text, swaps and byte
    flips, each at a random place; a word or number nested deeply in one
    of the forms of expressions, or a number replaced by a special function
    at an extreme argument."""
    b = bytearray(text.encode("utf-8", "surrogateescape"))
    for _ in range(rng.randint(1, 4)):
        n = len(b)
        op = rng.randrange(9)
        at = rng.randrange(n + 1)
        if op == 0 and n:  # delete a short run
            del b[at:at + rng.randint(1, 12)]
        elif op == 1 and n:  # duplicate a run
            end = min(n, at + rng.randint(1, 40))
            b[at:at] = b[at:end] * rng.randint(1, 3)
        elif op == 2:  # splice a token
            tok = rng.choice(TOKENS).encode("utf-8", "surrogateescape")
            if rng.random() < 0.2:
                tok = tok * rng.randint(2, 30)
            b[at:at] = tok + (b" " if rng.random() < 0.5 else b"")
        elif op == 3 and n:  # replace a word by a token
            m = list(re.finditer(rb"[A-Za-z_][A-Za-z_0-9]*|[0-9.]+", bytes(b)))
            if m:
                w = rng.choice(m)
                b[w.start():w.end()] = rng.choice(TOKENS).encode("utf-8", "surrogateescape")
        elif op == 4 and n:  # swap two runs
            i, j = sorted(rng.sample(range(n), 2)) if n > 1 else (0, 0)
            k = rng.randint(1, 10)
            if i + k <= j:
                b[i:i + k], b[j:j + k] = b[j:j + k], b[i:i + k]
        elif op == 5 and n:  # flip a byte
            b[min(at, n - 1)] = rng.randrange(256)
        elif op == 6 and n:  # move a statement elsewhere
            stmts = [m.end() for m in re.finditer(rb";", bytes(b))]
            if len(stmts) > 2:
                s, e = sorted(rng.sample(stmts, 2))
                piece = bytes(b[s:e])
                del b[s:e]
                pos = rng.choice([0] + [m.end() for m in re.finditer(rb";", bytes(b))])
                b[pos:pos] = piece
        elif op == 7 and n:  # nest a word or a number deeply
            m = list(re.finditer(rb"[A-Za-z_][A-Za-z_0-9]*|[0-9][0-9.]*", bytes(b)))
            if m:
                w = rng.choice(m)
                b[w.start():w.end()] = nest(rng, w.group().decode("latin-1")).encode("latin-1")
        elif op == 8 and n:  # a number becomes a special function at an extreme argument
            m = list(re.finditer(rb"(?<![A-Za-z_0-9.])[0-9][0-9.]*", bytes(b)))
            if m:
                w = rng.choice(m)
                b[w.start():w.end()] = rng.choice(SPECIAL_CALLS).encode()
    return bytes(b)


def run_one(args, examples, k, seed):
    rng = random.Random(f"{seed}:{k}")
    name, text = examples[rng.randrange(len(examples))]
    program = mutate(text, rng)
    tmp = tempfile.mkdtemp(prefix="qor_fuzz_")
    try:
        for extra in args.data_files:
            shutil.copy(extra, tmp)
        path = os.path.join(tmp, "mutant.qor")
        with open(path, "wb") as f:
            f.write(program)
        cmd = [args.qor, "mutant.qor", "--work", "work"]
        if args.json:
            cmd += ["--json", "out.json"]
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=86")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=86")
        start = time.monotonic()
        try:
            p = subprocess.Popen(cmd, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 env=env, start_new_session=True)
        except OSError as e:
            # The runner could not be started (rebuilt while the run goes
            # on, for example): a failure of this mutant, not of the run.
            return k, name, f"runner not started: {e}", 0.0, None
        try:
            _, err = p.communicate(timeout=args.timeout)
            hang = False
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            _, err = p.communicate()
            hang = True
        secs = time.monotonic() - start
        err_text = err.decode("utf-8", "replace")
        why = None
        if hang:
            why = f"no end within {args.timeout} s"
        elif p.returncode < 0:
            why = f"signal {-p.returncode}"
        elif re.search(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:", err_text):
            why = "sanitizer report"
        elif p.returncode == 86:
            why = "sanitizer exit"
        elif args.json and p.returncode in (0, 1, 2, 3, 4) and os.path.exists(os.path.join(tmp, "out.json")):
            try:
                with open(os.path.join(tmp, "out.json"), "rb") as f:
                    json.load(f)
            except ValueError as e:
                why = f"JSON file not valid: {e}"
        if why is not None and args.keep:
            os.makedirs(args.keep, exist_ok=True)
            stem = os.path.join(args.keep, f"{seed}-{k}-{os.path.splitext(name)[0]}")
            with open(stem + ".qor", "wb") as f:
                f.write(program)
            with open(stem + ".stderr", "w") as f:
                f.write(f"{why}\n{err_text[-20000:]}")
        return k, name, why, secs, p.returncode
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qor", required=True, help="the qor runner to test")
    ap.add_argument("--examples", default=os.path.join(root, "examples"))
    ap.add_argument("--count", type=int, default=300, help="mutants to run")
    ap.add_argument("--hours", type=float, default=0, help="run for this long instead of --count")
    ap.add_argument("--first", type=int, default=0, help="number of the first mutant")
    ap.add_argument("--seed", type=int, default=40)
    ap.add_argument("--timeout", type=float, default=60, help="seconds one mutant may take")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--json", action="store_true", help="runs write --json output, checked to parse")
    ap.add_argument("--keep", default="fuzz-failures", help="folder for failing mutants")
    ap.add_argument("--report", help="write a JSON summary here")
    args = ap.parse_args()
    args.qor = os.path.abspath(args.qor)
    examples = []
    args.data_files = []
    for f in sorted(os.listdir(args.examples)):
        path = os.path.join(args.examples, f)
        if f.endswith(".qor"):
            with open(path, encoding="utf-8", errors="surrogateescape") as fh:
                examples.append((f, fh.read()))
        elif os.path.isfile(path):
            args.data_files.append(path)
    if args.keep:
        args.keep = os.path.abspath(args.keep)
    deadline = time.monotonic() + args.hours * 3600 if args.hours > 0 else None
    failures, done, slowest = [], 0, (0.0, -1)
    codes = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        k = args.first
        running = set()
        while True:
            more = (k < args.first + args.count) if deadline is None else (time.monotonic() < deadline)
            while more and len(running) < 2 * args.jobs:
                running.add(pool.submit(run_one, args, examples, k, args.seed))
                k += 1
                more = (k < args.first + args.count) if deadline is None else (time.monotonic() < deadline)
            if not running:
                break
            finished, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in finished:
                n, name, why, secs, rc = fut.result()
                done += 1
                codes[rc] = codes.get(rc, 0) + 1
                slowest = max(slowest, (secs, n))
                if why is not None:
                    failures.append({"mutant": n, "example": name, "why": why})
                    print(f"mutant {n} of {name}: {why}", flush=True)
    print(f"{done} mutants (seed {args.seed}), {len(failures)} failed; "
          f"slowest {slowest[0]:.1f} s (mutant {slowest[1]}); exit codes {dict(sorted(codes.items(), key=lambda kv: (kv[0] is None, kv[0] or 0)))}")
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"seed": args.seed, "mutants": done, "failures": failures,
                       "slowest_seconds": slowest[0], "exit_codes": codes}, f, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
