#!/usr/bin/env python3
# Writes host/cmplogtab.h, the tables of the block run's logarithm:
#   python3 tools/cmp_log_table.py > host/cmplogtab.h
# Bucket j (0..255) is the top 8 bits of x's significand f in [1, 2); for
# j >= 128 the kernel works on z = f/2 in [0.75, 1). c_j is about 1 / the
# bucket's centre with few bits (2^-9 steps below 1, 2^-8 above), so that
# r = z c_j - 1 is exact in one fused multiply-add; the script checks that
# r never needs more than 53 bits and |r| < 2^-8. The buckets next to 1
# take c = 1, so that near x = 1 the result is log1p(r) without
# cancellation. -ln c_j is computed to 80 digits and split into two doubles.
import math
import struct
from decimal import Decimal, getcontext
from fractions import Fraction as F

getcontext().prec = 80


def dec(fr):
    return Decimal(fr.numerator) / Decimal(fr.denominator)


rows = []
for j in range(256):
    if j < 128:
        lo, hi, zlsb = F(256 + j, 256), F(257 + j, 256), F(1, 2**52)
    else:
        lo, hi, zlsb = F(256 + j, 512), F(257 + j, 512), F(1, 2**53)
    if j in (0, 255):
        c = F(1)
    else:
        t = 9 if j < 128 else 8
        c = F(round(2 / (lo + hi) * 2**t), 2**t)
    rmax = max(abs(lo * c - 1), abs(hi * c - 1))  # hi excluded: |r| < rmax
    assert rmax <= F(1, 256), j
    # r's bits lie between its top (below rmax) and the lsb of z c.
    span = (math.floor(math.log2(rmax)) + 1) - math.log2(zlsb / c.denominator)
    assert span <= 53, (j, span)
    assert float(c) == c
    t = -dec(c).ln()
    thi = float(t)
    tlo = float(t - Decimal(thi))
    assert struct.unpack('<f', struct.pack('<f', float(c)))[0] == c
    assert tlo == 0 or abs(tlo) > 2.0**-126  # a normal float
    rows.append((float(c), thi, tlo))

ln2 = Decimal(2).ln()
# 42 significant bits: k ln2hi is exact for every exponent k.
ln2hi = struct.unpack('<d', struct.pack('<Q', struct.unpack('<Q', struct.pack('<d', float(ln2)))[0] & ~0x7ff))[0]
ln2lo = float(ln2 - Decimal(ln2hi))

print("""// Tables of the block run's logarithm (made by tools/cmp_log_table.py).
// Per bucket j of the top 8 bits of x's significand f: c_j, near
// 1 / the bucket's centre with at most 9 bits after the point (1 in the
// two buckets next to 1), and -ln c_j as a double and a float (to about
// 2^-77), c_j and the float in one word. Buckets 128..255 hold f/2 in
// [0.75, 1).
#pragma once

#include <cstdint>

namespace qor::host::cmp::log_detail {
""")
print("constexpr double kLn2Hi = %s, kLn2Lo = %s;" % (ln2hi.hex(), ln2lo.hex()))
print("inline constexpr double kTHi[256] = {")
vals = [r[1].hex() for r in rows]
for i in range(0, 256, 4):
    print("    " + ", ".join(vals[i:i + 4]) + ",")
print("};")
# c_j (at most 10 significant bits) and the low part of -ln c_j, each as a
# float, in one word: c's bits above, the low part's below.
def fbits(v):
    return struct.unpack('<I', struct.pack('<f', v))[0]
print("inline constexpr uint64_t kCTLo[256] = {")
vals = ["0x%08x%08xULL" % (fbits(c), fbits(tlo)) for (c, thi, tlo) in rows]
for i in range(0, 256, 4):
    print("    " + ", ".join(vals[i:i + 4]) + ",")
print("};")
print("\n}  // namespace qor::host::cmp::log_detail")
