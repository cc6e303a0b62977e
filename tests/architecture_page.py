#!/usr/bin/env python3
"""Checks docs/architecture.md against the tree, or rewrites its figures.

architecture_page.py SOURCE_DIR [--write] [NAME=DIR...]

The page's table of areas must list the areas CMakeLists.txt declares
(NAME=DIR arguments, as the build passes them; else the zy_area() calls of
CMakeLists.txt), in that order and with their folders. Every path the page
names in backticks (a folder or a file, from the top of the tree or below
src/ or platform/) must exist, and a bare file name must exist somewhere in
the tree. Each area's line count (the .cpp, .h, .c and .y files directly in
its folder) may be at most 5 % off the tree's. Prints every difference and
fails when there is one.

With --write, the line counts in the table are set to the tree's and the
page is written back; the other checks still run.
"""
import os
import re
import sys

PAGE = os.path.join('docs', 'architecture.md')
COUNTED = ('.cpp', '.h', '.c', '.y')
TOLERANCE = 0.05
ZY_AREA = re.compile(r'^\s*zy_area\(\s*(\S+)\s+(\S+)\s*\)')
HEADER = re.compile(r'^\|\s*area\s*\|\s*folder\s*\|\s*lines\s*\|')
BACKTICKED = re.compile(r'`([^`\s]+)`')
FILE_NAME = re.compile(r'^[\w.-]+\.(cpp|h|c|y|py|cmake|sh|md|txt|json)$')
# Roots a path on the page may start from: the tree's own folders, and
# src/ and platform/ for paths written as an include names them.
TREE_FOLDERS = ('src', 'platform', 'tests', 'tools', 'bench', 'docs', 'cmake', 'scripts')
INCLUDE_ROOTS = ('', 'src', 'platform')


def declared_areas(source, pairs):
    if pairs:
        return [tuple(p.split('=', 1)) for p in pairs]
    areas = []
    with open(os.path.join(source, 'CMakeLists.txt'), encoding='utf-8') as f:
        for line in f:
            match = ZY_AREA.match(line.split('#', 1)[0])
            if match:
                areas.append((match.group(1), match.group(2)))
    return areas


def counted_lines(source, folder):
    total = 0
    path = os.path.join(source, folder)
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if name.endswith(COUNTED) and os.path.isfile(full):
            with open(full, 'rb') as f:
                total += f.read().count(b'\n')
    return total


def table_rows(lines):
    """(line index, cells) of the area table's rows."""
    rows = []
    inside = False
    for i, line in enumerate(lines):
        if HEADER.match(line):
            inside = True
            continue
        if not inside:
            continue
        if not line.startswith('|'):
            break
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if set(cells[0]) <= set('-: '):
            continue
        rows.append((i, cells))
    return rows


def figure(text):
    return int(text.replace(',', '')) if re.fullmatch(r'[\d,]+', text) else None


def check_areas(rows, declared, problems):
    page = [(cells[0], cells[1].strip('`')) for _, cells in rows]
    page_dirs, declared_dirs = dict(page), dict(declared)
    for k, (name, folder) in enumerate(page, 1):
        if name not in declared_dirs:
            problems.append('row %d: %s is no area of CMakeLists.txt' % (k, name))
        elif folder != declared_dirs[name]:
            problems.append('row %d: %s in %s; CMakeLists.txt declares it in %s' % (k, name, folder, declared_dirs[name]))
    for name, folder in declared:
        if name not in page_dirs:
            problems.append('no row for %s (%s), which CMakeLists.txt declares' % (name, folder))
    on_page = [name for name, _ in page if name in declared_dirs]
    in_cmake = [name for name, _ in declared if name in page_dirs]
    for have, want in zip(on_page, in_cmake):
        if have != want:
            problems.append('rows out of order: %s comes before %s in CMakeLists.txt' % (want, have))
            break


def tree_names(source):
    names = set()
    for top in TREE_FOLDERS:
        for _, dirs, files in os.walk(os.path.join(source, top)):
            names.update(files)
    return names


def check_paths(source, lines, problems):
    names = None
    for number, line in enumerate(lines, 1):
        for token in BACKTICKED.findall(line):
            token = token.strip('"')
            if '/' in token and not re.search(r'[<>*{}]', token):
                if not any(os.path.exists(os.path.join(source, root, token)) for root in INCLUDE_ROOTS):
                    problems.append('line %d: `%s` does not exist' % (number, token))
            elif FILE_NAME.match(token):
                if names is None:
                    names = tree_names(source)
                if token not in names:
                    problems.append('line %d: no file `%s` in the tree' % (number, token))


def check_figures(source, lines, rows, write, problems):
    for index, cells in rows:
        folder = cells[1].strip('`')
        if not os.path.isdir(os.path.join(source, folder)):
            continue
        actual = counted_lines(source, folder)
        if write:
            cells[2] = '{:,}'.format(actual)
            lines[index] = '| ' + ' | '.join(cells) + ' |\n'
            continue
        given = figure(cells[2])
        if given is None:
            problems.append('%s: lines "%s" is not a figure' % (cells[0], cells[2]))
        elif abs(given - actual) > TOLERANCE * actual:
            problems.append('%s: the page says %s lines, the folder holds %s' %
                            (cells[0], cells[2], '{:,}'.format(actual)))


def main(argv):
    write = '--write' in argv
    args = [a for a in argv if a != '--write']
    if not args:
        print(__doc__)
        return 2
    source, pairs = args[0], args[1:]
    path = os.path.join(source, PAGE)
    with open(path, encoding='utf-8') as f:
        lines = f.readlines()
    rows = table_rows(lines)
    problems = []
    if not rows:
        problems.append('no table of areas (a header row "| area | folder | lines |")')
    check_areas(rows, declared_areas(source, pairs), problems)
    check_paths(source, lines, problems)
    check_figures(source, lines, rows, write, problems)
    if write:
        with open(path, 'w', encoding='utf-8') as f:
            f.writelines(lines)
    for p in problems:
        print('%s: %s' % (PAGE, p))
    if problems:
        print('%d difference(s) between the page and the tree' % len(problems))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
