#!/usr/bin/env python3
"""Checks that no engine file includes from the folder of a later area.

include_order.py SOURCE_DIR GROUP_FIRST GROUP_LAST NAME=DIR... (the areas in
link order)

The areas from GROUP_FIRST to GROUP_LAST form the foundation group, whose
parts call each other: they count as one level. Each area before
GROUP_FIRST is a level of its own, below the group. A file belongs to the
area whose folder is the longest prefix of its path. An include "a/b/c.h" names a file below
src/ or platform/ (or a header generated there); it climbs when any area
folder on its path (src/a, src/a/b) belongs to a later level than the
including file's area, so that a lower area never reaches into a higher
area's folder, not even into a subfolder of its own. Includes that name no
area (the standard library, third-party headers) are not checked. An area
whose folder lies inside another area's folder comes after that area.
Prints every climbing include and misplaced folder and fails when there is
one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ROOTS = ('src', 'platform')
SUFFIXES = ('.h', '.hpp', '.c', '.cpp', '.y', '.l', '.inc')


def areas_on(path, areas):
    """Indexes of the areas whose folder is a prefix of path, shortest first."""
    found = [i for i, (_, folder) in enumerate(areas) if path == folder or path.startswith(folder + '/')]
    return sorted(found, key=lambda i: len(areas[i][1]))


def main():
    source, group_first, group_last = sys.argv[1:4]
    areas = [tuple(arg.split('=', 1)) for arg in sys.argv[4:]]
    names = [name for name, _ in areas]
    first, group = names.index(group_first), names.index(group_last)

    def level(index):
        return index if index < first else max(index, group)

    climbs = []
    for index, (name, folder) in enumerate(areas):
        outer = areas_on(folder, areas)[:-1]
        if outer and level(outer[-1]) > level(index):
            climbs.append('%s: area %s sits in the folder of the later area %s' %
                          (folder, name, names[outer[-1]]))
    for root in ROOTS:
        for folder, _, files in os.walk(os.path.join(source, root)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), source)
                mine = areas_on(path, areas)
                if not mine:
                    continue
                mine = mine[-1]
                with open(os.path.join(source, path), encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        for base in ROOTS:
                            on = areas_on(base + '/' + match.group(1), areas)
                            if on:
                                break
                        later = [i for i in on if level(i) > level(mine)]
                        if later:
                            climbs.append('%s:%d: area %s includes "%s" from the folder of the later area %s' %
                                          (path, number, names[mine], match.group(1), names[later[0]]))
    for climb in climbs:
        print(climb)
    print('%d climbing includes or folders' % len(climbs))
    return 1 if climbs else 0


if __name__ == '__main__':
    sys.exit(main())
