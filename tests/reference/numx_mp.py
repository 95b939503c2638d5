#!/usr/bin/env python3
# High-precision references (mpmath, 50 digits) for the noncentral F law, the
# derivatives and intervals of the cumulative-link functions and the digamma
# and trigamma functions where R's own values are not good to 1e-12.
# Prints C++ table rows; with a directory argument also writes each table
# that the tests include as a file numx_<key>.inc there:
#   python3 tests/reference/numx_mp.py tests/numeric/data > /tmp/numx_mp.txt
import sys

import mpmath as mp

mp.mp.dps = 50


def g(v):
    return "%.17g" % float(v)


tables = {}
current = []


def row(*vals):
    text = "    {" + ", ".join(g(v) for v in vals) + "},"
    current.append(text)
    print(text)


def section(name, key=None):
    global current
    current = tables.setdefault(key, [])
    print("\n// " + name)


# Noncentral F: the Poisson(nc/2) mixture of beta(df1/2 + k, df2/2) laws of
# x = df1 f / (df2 + df1 f). Both tails are summed directly (each with its
# own regularized incomplete beta), so neither is formed as 1 minus the other.
def ncf(f, df1, df2, nc):
    f, df1, df2, nc = mp.mpf(f), mp.mpf(df1), mp.mpf(df2), mp.mpf(nc)
    p, q, h = df1 / 2, df2 / 2, nc / 2
    x = df1 * f / (df2 + df1 * f)
    cx = df2 / (df2 + df1 * f)
    lower = mp.mpf(0)
    upper = mp.mpf(0)
    dens = mp.mpf(0)
    kmax = int(h + 60 * mp.sqrt(h + 1) + 200)
    for k in range(0, kmax):
        w = mp.exp(k * mp.log(h) - h - mp.loggamma(k + 1)) if h > 0 else (1 if k == 0 else 0)
        if w == 0:
            continue
        a = p + k
        lower += w * mp.betainc(a, q, 0, x, regularized=True)
        upper += w * mp.betainc(q, a, 0, cx, regularized=True)
        dens += w * mp.exp((a - 1) * mp.log(x) + (q - 1) * mp.log(cx) - mp.log(mp.beta(a, q)))
        if h == 0:
            break
    jac = df1 / df2 / (1 + df1 * f / df2) ** 2
    return lower, upper, mp.log(dens * jac)


section("noncentral F: f, df1, df2, nc, P(F <= f), ln P(F <= f), ln P(F > f), ln density", "ncf")
cases = [
    (1.5, 3, 10, 0), (0.2, 1, 1, 0), (40, 5, 7, 0), (1e-6, 4, 20, 0),
    (2.0, 3, 12, 2.5), (1.0, 1, 5, 0.5), (3.5, 4, 30, 10), (0.7, 2, 2, 1),
    (5.0, 10, 40, 30), (1.2, 6, 100, 80), (20, 8, 15, 150), (4.0, 20, 60, 400),
    (0.05, 3, 10, 8), (0.01, 5, 50, 50), (60, 3, 10, 2), (400, 5, 20, 40),
    (3.0, 4, 12, 600), (80, 2, 30, 900), (1e-3, 2.5, 7.5, 0.3), (7.5, 0.5, 3, 4),
    (1.0, 1e3, 1e3, 20), (2.6, 3, 1e4, 200),
    (1e-4, 10, 30, 300), (500, 4, 50, 600), (0.3, 0.01, 5, 1), (1e6, 3, 10, 5),
]
for f, d1, d2, nc in cases:
    lo, up, ld = ncf(f, d1, d2, nc)
    # The larger tail from the smaller one, so that a log near 0 keeps its
    # relative precision.
    log_lo = mp.log(lo) if lo < up else mp.log1p(-up)
    log_up = mp.log(up) if up <= lo else mp.log1p(-lo)
    row(f, d1, d2, nc, lo, log_lo, log_up, ld)

section("power: df1, df2, nc, f = qf(0.95, df1, df2) from R, P(F > f) under nc", "power")
for d1, d2, nc, fcrit in [(3, 20, 5, "3.0983912121407795"), (1, 40, 8, "4.0847457333016557"),
                          (4, 96, 15, "2.4664763403081285"), (10, 200, 40, "1.8782818596080997")]:
    lo, up, ld = ncf(float(fcrit), d1, d2, nc)
    row(d1, d2, nc, mp.mpf(fcrit), up)


def logistic_F(z):
    return 1 / (1 + mp.exp(-z))


def normal_F(z):
    return mp.ncdf(z)


def extreme_F(z):
    return -mp.expm1(-mp.exp(z))


def logistic_f(z):
    return mp.exp(-z) / (1 + mp.exp(-z)) ** 2


def normal_f(z):
    return mp.npdf(z)


def extreme_f(z):
    return mp.exp(z - mp.exp(z))


# Upper tails formed directly, so that no tail is 1 minus a number near 1.
def logistic_S(z):
    return 1 / (1 + mp.exp(z))


def normal_S(z):
    return mp.ncdf(-z)


def extreme_S(z):
    return mp.exp(-mp.exp(z))


dists = {"logistic": (logistic_F, logistic_S, logistic_f), "normal": (normal_F, normal_S, normal_f),
         "extreme": (extreme_F, extreme_S, extreme_f)}


def value(dist, req, z, h=None):
    F, S, f = dists[dist]
    if req == 0:
        return -mp.log(f(z))
    if req == -1:
        return -mp.log(S(z)) if S(z) < 0.5 else -mp.log1p(-F(z))
    if req == -2:
        return -mp.log(F(z)) if F(z) < 0.5 else -mp.log1p(-S(z))
    if z > 0:
        return -mp.log(S(z - h) - S(z + h))
    return -mp.log(F(z + h) - F(z - h))


points = {
    "logistic": [-40, -3.5, -0.25, 0, 1e-9, 0.8, 6, 35],
    "normal": [-30, -12, -6.5, -1.2, 0, 0.4, 5, 9, 25],
    "extreme": [-60, -22, -5, -0.3, 0, 1.1, 4, 6.5],
}
for dist, zs in points.items():
    section(dist + " point requests: z, then for requests 0, -1, -2: value, d/dz, d2/dz2", dist + "_points")
    for z in zs:
        z = mp.mpf(z)
        vals = [z]
        for req in (0, -1, -2):
            fn = lambda t, req=req: value(dist, req, t)
            vals += [fn(z), mp.diff(fn, z, 1), mp.diff(fn, z, 2)]
        row(*vals)

intervals = [(0.0, 0.5), (-1.5, 0.2), (2.0, 1.0), (-4.0, 3.0), (0.3, 1e-3), (7.5, 0.25), (-20.0, 2.0)]
for dist in dists:
    section(dist + " interval: m, h, value, d/dm, d2/dm2, d/dh, d2/dmdh, d2/dh2", dist + "_intervals")
    for m, h in intervals:
        m, h = mp.mpf(m), mp.mpf(h)
        fn = lambda a, b: value(dist, -3, a, b)
        row(m, h, fn(m, h), mp.diff(fn, (m, h), (1, 0)), mp.diff(fn, (m, h), (2, 0)),
            mp.diff(fn, (m, h), (0, 1)), mp.diff(fn, (m, h), (1, 1)), mp.diff(fn, (m, h), (0, 2)))

section("digamma: x, psi(x), trigamma(x)")
for x in ["1e-9", "0.1", "0.5", "1", "1.4616321449683622", "1.46", "2.5", "5.999", "6", "7.3", "19.99",
          "20", "24.9", "25", "50", "1e3", "1e8", "1e20", "-0.5", "-1.3", "-2.7", "-10.25", "-30.5",
          "-99999.7", "-1e-9"]:
    xv = mp.mpf(float(x))  # the double the tests pass
    row(xv, mp.digamma(xv), mp.psi(1, xv))

if len(sys.argv) > 1:
    for key, lines in tables.items():
        if key is None:
            continue
        with open("%s/numx_%s.inc" % (sys.argv[1], key), "w") as out:
            out.write("// Generated by tests/reference/numx_mp.py.\n" + "\n".join(lines) + "\n")
