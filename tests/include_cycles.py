#!/usr/bin/env python3
"""Prints the include cycles among the engine's files.

include_cycles.py SOURCE_DIR [FOLDER...]

A header and the source of the same name (vol.h, vol.cpp) count as one
module, since each needs the other. A module depends on every module one
of its files includes by a path below src/ or platform/. Prints each group
of modules that reach each other (a strongly connected component of more
than one module), largest first, and the number of modules in a cycle.
With FOLDERs (for example src/kernel/store), only the groups with a module
in one of them are printed. Reports; never fails.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ROOTS = ('src', 'platform')
SUFFIXES = ('.h', '.hpp', '.c', '.cpp', '.inc')


def module_of(path):
    return os.path.splitext(path)[0]


def read_graph(source):
    files = []
    for root in ROOTS:
        for folder, _, names in os.walk(os.path.join(source, root)):
            files += [os.path.relpath(os.path.join(folder, n), source) for n in names if n.endswith(SUFFIXES)]
    known = set(files)
    graph = {module_of(f): set() for f in files}
    for path in files:
        with open(os.path.join(source, path), encoding='utf-8', errors='replace') as f:
            for line in f:
                match = INCLUDE.match(line)
                if not match:
                    continue
                for root in ROOTS:
                    target = root + '/' + match.group(1)
                    if target in known:
                        if module_of(target) != module_of(path):
                            graph[module_of(path)].add(module_of(target))
                        break
    return graph


def components(graph):
    """Tarjan's strongly connected components, iteratively."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                found.append(sorted(group))
    return found


def main():
    source = sys.argv[1]
    folders = sys.argv[2:]
    graph = read_graph(source)
    groups = [g for g in components(graph) if len(g) > 1]
    if folders:
        groups = [g for g in groups if any(m.startswith(f.rstrip('/') + '/') for m in g for f in folders)]
    groups.sort(key=lambda g: (-len(g), g))
    for group in groups:
        print('cycle of %d modules:' % len(group))
        for member in group:
            print('  ' + member)
    print('%d modules in %d cycles' % (sum(len(g) for g in groups), len(groups)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
