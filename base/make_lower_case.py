#!/usr/bin/env python3
# Writes base/lower_case.inc, the tables behind qm::unicode_lower, from the
# Unicode character database as Debian's unicode-data package installs it
# (apt-get install unicode-data):
#
#   base/make_lower_case.py [/usr/share/unicode] > base/lower_case.inc
#
# - kLowerRuns: the simple lower-case mappings of UnicodeData.txt (field 13)
#   as runs of code points that share one offset, every member or every
#   other one;
# - kCased and kCaseIgnorable: the Cased and Case_Ignorable properties of
#   DerivedCoreProperties.txt as ranges, which decide where a capital sigma
#   ends a word.
import re
import sys
from pathlib import Path

ucd = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode")


def version():
    first = (ucd / "DerivedCoreProperties.txt").read_text(encoding="utf-8").splitlines()[0]
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "unknown"


def lower_mappings():
    out = {}
    lines = (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines()
    for line in lines:
        f = line.split(";")
        if f[13]:
            out[int(f[0], 16)] = int(f[13], 16)
    return out


def runs(mapping):
    result = []  # [first, last, step, offset]
    for c in sorted(mapping):
        if c == 0x130:
            continue  # its full lower case is two code points, written apart
        off = mapping[c] - c
        if result:
            r = result[-1]
            gap = c - r[1]
            if r[3] == off and ((r[0] == r[1] and gap in (1, 2)) or (r[0] != r[1] and gap == r[2])):
                if r[0] == r[1]:
                    r[2] = gap
                r[1] = c
                continue
        result.append([c, c, 1, off])
    return result


def ranges(prop):
    points = set()
    for line in (ucd / "DerivedCoreProperties.txt").read_text(encoding="utf-8").splitlines():
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        cps, name = (x.strip() for x in body.split(";"))
        if name != prop:
            continue
        a, _, b = cps.partition("..")
        points.update(range(int(a, 16), int(b or a, 16) + 1))
    out = []
    for c in sorted(points):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def main():
    v = version()
    w = sys.stdout.write
    w(f"// Made by base/make_lower_case.py from the Unicode {v} character database;\n")
    w("// do not edit by hand. Every table is sorted by its first code point.\n")
    w("// clang-format off\n")
    w("// Simple lower-case mappings (UnicodeData.txt) as runs of code points that\n")
    w("// share one offset: first, last, step between members, the offset to add.\n")
    w("constexpr LowerRun kLowerRuns[] = {\n")
    for a, b, step, off in runs(lower_mappings()):
        w(f"    {{0x{a:04X}, 0x{b:04X}, {step}, {off}}},\n")
    w("};\n")
    for name, prop in (("kCased", "Cased"), ("kCaseIgnorable", "Case_Ignorable")):
        w(f"// {prop} (DerivedCoreProperties.txt): first and last code point.\n")
        w(f"constexpr CodeRange {name}[] = {{\n")
        for a, b in ranges(prop):
            w(f"    {{0x{a:04X}, 0x{b:04X}}},\n")
        w("};\n")
    w("// clang-format on\n")


main()
