#!/usr/bin/env python3
"""Shortest chain lengths over an undirected weighted graph with networkx:
reads "n" then one "i j length" line per link from standard input and
prints n lines of n lengths ("inf" where no chain exists)."""
import sys

import networkx as nx

lines = sys.stdin.read().split("\n")
n = int(lines[0])
g = nx.Graph()
g.add_nodes_from(range(n))
for line in lines[1:]:
    if line.strip():
        i, j, length = line.split()
        g.add_edge(int(i), int(j), weight=float(length))
lengths = dict(nx.all_pairs_dijkstra_path_length(g, weight="weight"))
for i in range(n):
    print(" ".join(repr(lengths[i].get(j, float("inf"))) for j in range(n)))
