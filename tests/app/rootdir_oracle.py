#!/usr/bin/env python3
"""The directory above a program's directory, by posixpath, for each line
of the file given: backslashes become slashes, quotes go, a drive letter
("c:") is kept in front; an empty result is "." when the program lies one
directory down and ".." when it has no directory at all."""
import posixpath
import sys

for line in open(sys.argv[1], encoding="latin-1").read().split("\n")[:-1]:
    p = line.replace("\\", "/").replace('"', "")
    drive = ""
    if len(p) >= 2 and p[1] == ":":
        drive, p = p[:2], p[2:]
    first = posixpath.dirname(p)
    if first == "":
        out = ".."
    else:
        out = posixpath.dirname(first) or "."
    print(drive + out)
