#!/usr/bin/env python3
"""Prints the first N words of the demo's generator from state 0, and beside
each the signed value built from the word's low 23 bits: random_oracle.py N"""
import struct
import sys

state = 0
for _ in range(int(sys.argv[1])):
    state = (state * 1664525 + 1013904223) % (1 << 32)
    f = struct.unpack('<f', struct.pack('<I', (state & 0x7FFFFF) | 0x40000000))[0]
    value = struct.unpack('<f', struct.pack('<f', f - 3.0))[0]
    print(state, repr(value))
