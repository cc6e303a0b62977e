#!/usr/bin/env python3
"""Writes the glyph strings of a Hershey font in its published text form
(JHF) as a C++ array, one string per character code from 32 on, in the
order the file gives them.

    jhfstrings.py FONT.jhf OUT.cpp SYMBOL COUNT

A glyph is a 5-character number, a 3-character count of coordinate pairs
and the pairs; a glyph longer than a line goes on in the next lines."""
import sys


def glyphs(text):
    lines = text.replace("\r", "").split("\n")
    out, current = [], ""
    for line in lines:
        if not current and not line:
            continue
        current += line
        count = int(current[5:8])
        if len(current) >= 8 + 2 * count:
            out.append(current[: 8 + 2 * count])
            current = ""
    if current:
        sys.exit("jhfstrings.py: the last glyph is cut short")
    return out


def quoted(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    font, out, symbol, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    strings = glyphs(open(font, encoding="latin-1").read())
    if len(strings) != count:
        sys.exit("jhfstrings.py: %s has %d glyphs, not %d" % (font, len(strings), count))
    with open(out, "w") as f:
        f.write("// Written by tools/jhfstrings.py from %s.\n" % font.split("/")[-1])
        f.write("namespace Zy {\nextern const char* const %s[%d];\n" % (symbol, count))
        f.write("const char* const %s[%d] = {\n" % (symbol, count))
        for s in strings:
            f.write("    %s,\n" % quoted(s))
        f.write("};\n}  // namespace Zy\n")


main()
