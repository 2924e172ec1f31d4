"""Writes elementary_table.h: arguments of exp and log with their exact results.

    python3 tests/cpp/elementary_table.py   (needs mpmath)

Each result is given as hi, the correctly rounded result, and rem, the exact result's distance
from hi in ulps of the exact result, both from 200-bit arithmetic, so the test measures errors
against the exact value to far below an ulp (subnormal results included). The arguments are fixed (seeded draws plus hard points), so the file only
changes when this script does.
"""

import random
import struct
from pathlib import Path

import mpmath

mpmath.mp.prec = 200
HERE = Path(__file__).resolve().parent


def from_bits(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


def exp_arguments(rng):
    xs = [1e-300, -1e-300, 2.0 ** -30, -(2.0 ** -30), 0.5, -0.5, 1.0, -1.0,
          0.34657359027997264, -0.34657359027997264, 0.3465735902799727, 0.6931471805599453,
          709.78, 709.782712893384, -708.3964185322641, -708.4, -720.0, -744.0, -745.1332191019411]
    xs += [rng.uniform(-745.0, 709.7) for _ in range(300)]
    xs += [rng.uniform(-1.0, 1.0) for _ in range(100)]
    xs += [rng.uniform(-40.0, 40.0) for _ in range(100)]
    return xs


def log_arguments(rng):
    xs = [2.0 ** -1074, 3 * 2.0 ** -1074, 2.0 ** -1022 * 0.75, 2.0 ** -1022, 1e-300, 0.5, 2.0,
          0.7071067811865476, 1.4142135623730951, 1.4142135623730950, 1.0000000000000002,
          0.9999999999999999, 1e-10, 0.9999999999, 1.7976931348623157e308, 3.0, 10.0]
    xs += [from_bits(rng.getrandbits(63) % 0x7FF0000000000000) for _ in range(300)]
    xs += [rng.uniform(0.5, 2.0) for _ in range(150)]
    xs += [1.0 + rng.uniform(-1e-6, 1e-6) for _ in range(50)]
    return [x for x in xs if x > 0]


def rows(xs, function):
    out = []
    for x in xs:
        exact = function(mpmath.mpf(x))
        hi = float(exact)
        _, exponent = mpmath.frexp(exact)  # |exact| in [2^(exponent - 1), 2^exponent)
        ulp = mpmath.ldexp(1, max(int(exponent) - 53, -1074))
        rem = float((exact - mpmath.mpf(hi)) / ulp)
        out.append(f"    {{{x.hex()}, {hi.hex()}, {rem.hex()}}},")
    return out


def main():
    rng = random.Random(20261219)
    lines = ["// Written by elementary_table.py: arguments, rounded exact results, remainders in ulps.", "#pragma once",
             "", "struct ElementaryCase {", "    double x, hi, rem;", "};", "",
             "constexpr ElementaryCase kExpCases[] = {"]
    lines += rows(exp_arguments(rng), mpmath.exp)
    lines += ["};", "", "constexpr ElementaryCase kLogCases[] = {"]
    lines += rows(log_arguments(rng), mpmath.log)
    lines += ["};", ""]
    (HERE / "elementary_table.h").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
