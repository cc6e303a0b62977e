#!/usr/bin/env python3
"""Counts the pixels brighter than half in a box of the last PNG frame of a
folder: bright_pixels.py FOLDER LEFT TOP RIGHT BOTTOM"""
import os
import sys

from PIL import Image

folder = sys.argv[1]
left, top, right, bottom = (int(v) for v in sys.argv[2:6])
last = sorted(f for f in os.listdir(folder) if f.endswith(".png"))[-1]
image = Image.open(os.path.join(folder, last)).convert("RGB")
right = min(right, image.width)
bottom = min(bottom, image.height)
count = 0
for y in range(top, bottom):
    for x in range(left, right):
        if max(image.getpixel((x, y))) > 128:
            count += 1
print(count)
