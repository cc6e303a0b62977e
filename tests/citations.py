#!/usr/bin/env python3
"""Checks that the project's own files cite no document outside the project.

citations.py SOURCE_DIR

The sources, build files, scripts, tools and tests say what they mean in
the project's own words: a comment that sends its reader to a document the
checkout does not hold (an order given by an outside overview, an area
known only by an outside subsystem number) leaves the reader without the
answer. Prints every such line and fails when there is one.
"""
import os
import re
import sys

CITATION = re.compile(r'\boverview\b|\bsubsystems? \d', re.IGNORECASE)
FOLDERS = ('src', 'platform', 'tests', 'tools', 'scripts', 'cmake', 'bench')
TOP_FILES = ('CMakeLists.txt', 'CMakePresets.json')
SUFFIXES = ('.h', '.hpp', '.c', '.cpp', '.y', '.l', '.inc', '.cmake', '.txt', '.sh', '.py', '.json')
# Fixtures are outside bytes, not the project's words; this file names the
# patterns it looks for.
SKIPPED = (os.path.join('tests', 'data'), os.path.join('tests', 'citations.py'))


def lines_of(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, 1):
            yield number, line


def project_files(source):
    for name in TOP_FILES:
        if os.path.isfile(os.path.join(source, name)):
            yield name
    for top in FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(source, top)):
            dirs.sort()
            for name in sorted(files):
                relative = os.path.relpath(os.path.join(folder, name), source)
                if name.endswith(SUFFIXES) and not relative.startswith(SKIPPED):
                    yield relative


def main():
    source = sys.argv[1]
    found = []
    for relative in project_files(source):
        for number, line in lines_of(os.path.join(source, relative)):
            if CITATION.search(line):
                found.append('%s:%d: %s' % (relative, number, line.strip()))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
