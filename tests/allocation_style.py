#!/usr/bin/env python3
"""Checks that the engine allocates in one style: every new expression in
src/ is `new (std::nothrow) ...` or a placement new into memory already had.

allocation_style.py SOURCE_DIR

A plain `new T` on the engine heap answers null when the heap is full (the
allocation operators never throw), which only -fcheck-new turns into a null
result; the nothrow form says at the call that the result may be null and
must be checked. Comments, strings and `operator new` declarations are not
expressions. Prints every plain new and fails when there is one.
"""
import os
import re
import sys

SUFFIXES = ('.h', '.cpp', '.y', '.l')
# `new` as an expression: not part of a name, not `operator new`.
NEW = re.compile(r'(?<![\w.>])new\b(?!\s*\()')
OPERATOR = re.compile(r'operator\s+new(\[\])?\s*$')


def strip(text):
    """Blanks comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def main():
    source = sys.argv[1]
    found = []
    for top, _, files in os.walk(os.path.join(source, 'src')):
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(top, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                lines = strip(f.read()).split('\n')
            for number, line in enumerate(lines, 1):
                if line.lstrip().startswith('#'):
                    continue
                for m in NEW.finditer(line):
                    if OPERATOR.search(line[:m.end()]):
                        continue
                    found.append('%s:%d: %s' % (os.path.relpath(path, source), number, line.strip()))
    for line in found:
        print(line)
    if found:
        print('%d new expressions without (std::nothrow)' % len(found))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
