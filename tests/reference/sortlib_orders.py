#!/usr/bin/env python3
"""Expected orders of the sort library's key rules, by Python's sorted.

Writes tests/sortlib/data/orders.txt: a small data set of 24-byte records
(a double, an 8-byte Latin-1 name, a little-endian int32, the record's
number) and, for each case, the order of the record numbers that a stable
sort with the case's keys gives.

Key rules:
  double     numeric order; missing values first, in the order
             ._ < . < .A < ... < .Z (a missing value is a NaN whose top 16
             bits are all ones and whose next byte is the character code)
  character  byte order, or the order of a collating sequence: DANISH puts
             AE, O-slash, A-ring after Z (and the small letters after z);
             SWEDISH puts A-ring, A-umlaut, O-umlaut there
  integer    unsigned order of the 32-bit value (negative after positive)
  descending reverses a key's order; ties keep the input order.
  NODUPKEY   keeps the first record of each key value (input order).

Run: python3 tests/reference/sortlib_orders.py > tests/sortlib/data/orders.txt
"""
import random
import struct

N = 400
rng = random.Random(20261213)

MISSING = ['_', '.', 'A', 'B', 'Z']
LETTERS = b'ABCXYZabcxyz \xc6\xd8\xc5\xe6\xf8\xe5\xc4\xd6\xe4\xf6'


def missing_bits(code):
    return 0xFFFF000000000000 | (ord(code) << 40)


records = []
for i in range(N):
    r = rng.random()
    if r < 0.12:
        kind, value = 'M', rng.choice(MISSING)
        bits = missing_bits(value)
    elif r < 0.16:
        kind, value = 'V', rng.choice([float('inf'), float('-inf'), 0.0])
        bits = struct.unpack('<Q', struct.pack('<d', value))[0]
    else:
        kind = 'V'
        value = float(rng.choice([rng.randint(-5, 5), round(rng.uniform(-1e6, 1e6), 3),
                                  rng.uniform(-1e-300, 1e-300)]))
        bits = struct.unpack('<Q', struct.pack('<d', value))[0]
    name = bytes(rng.choice(LETTERS) for _ in range(rng.randint(1, 8))).ljust(8, b' ')
    n = rng.choice([rng.randint(-3, 3), rng.randint(-2**31, 2**31 - 1)])
    records.append({'i': i, 'kind': kind, 'value': value, 'bits': bits, 'name': name, 'n': n})


def double_key(rec):
    if rec['kind'] == 'M':
        code = rec['value']
        rank = {'_': 0, '.': 1}.get(code, 2 + ord(code) - ord('A'))
        return (0, rank, 0.0)
    return (1, 0, rec['value'])


def collation(extra_caps, extra_smalls):
    order = []
    moved = set(extra_caps + extra_smalls)
    for c in range(256):
        if c in moved:
            continue
        order.append(c)
        if c == ord('Z'):
            order.extend(extra_caps)
        if c == ord('z'):
            order.extend(extra_smalls)
    return {c: r for r, c in enumerate(order)}


SEQ = {
    'ASCII': {c: c for c in range(256)},
    'DANISH': collation([0xC6, 0xD8, 0xC5], [0xE6, 0xF8, 0xE5]),
    'SWEDISH': collation([0xC5, 0xC4, 0xD6], [0xE5, 0xE4, 0xF6]),
}


def name_key(seq, length):
    table = SEQ[seq]
    return lambda rec: tuple(table[b] for b in rec['name'][:length])


def int_key(rec):
    return rec['n'] & 0xFFFFFFFF


KEYS = {'x': lambda seq: double_key, 'name': lambda seq: name_key(seq, 8),
        'name1': lambda seq: name_key(seq, 1), 'n': lambda seq: int_key}

# name, sequence, NODUPKEY, keys (field, 'A' or 'D') most significant first
CASES = [
    ('double_ascending', 'ASCII', 0, [('x', 'A')]),
    ('double_descending', 'ASCII', 0, [('x', 'D')]),
    ('name_bytes', 'ASCII', 0, [('name', 'A')]),
    ('name_danish', 'DANISH', 0, [('name', 'A')]),
    ('name_swedish_desc', 'SWEDISH', 0, [('name', 'D')]),
    ('name_desc_double_asc', 'ASCII', 0, [('name1', 'D'), ('x', 'A')]),
    ('integer_unsigned', 'ASCII', 0, [('n', 'A')]),
    ('double_asc_integer_desc', 'ASCII', 0, [('x', 'A'), ('n', 'D')]),
    ('nodupkey_first_letter', 'ASCII', 1, [('name1', 'A')]),
    ('nodupkey_double_danish', 'DANISH', 1, [('x', 'D'), ('name1', 'A')]),
]


def expected(seq, nodup, keys):
    out = list(records)
    for field, order in reversed(keys):
        out = sorted(out, key=KEYS[field](seq), reverse=(order == 'D'))
    if nodup:
        kept, last = [], None
        for rec in out:
            k = tuple(KEYS[f](seq)(rec) for f, _ in keys)
            if k != last:
                kept.append(rec)
                last = k
        out = kept
    return [rec['i'] for rec in out]


print('# records: number, double bits (hex), name (hex), int32')
print('records %d' % N)
for rec in records:
    print('%d %016x %s %d' % (rec['i'], rec['bits'], rec['name'].hex(), rec['n']))
for name, seq, nodup, keys in CASES:
    print('case %s %s %d %s' % (name, seq, nodup, ','.join(f + ':' + o for f, o in keys)))
    print(' '.join(str(i) for i in expected(seq, nodup, keys)))
