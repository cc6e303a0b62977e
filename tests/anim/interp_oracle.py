# Expected samples of keyframe tracks: numpy's linear interpolation between
# the keys i and i + 1 with t_i <= t < t_i+1 (the later key negated on a rotation track when
# the pair's dot product is negative), the line through the first two keys
# before the first, the last value after the last.
# stdin: JSON list of {"times", "values", "quaternion", "queries"};
# stdout: JSON list of lists of 4-vectors.
import json
import sys

import numpy as np


def sample(times, values, quaternion, t):
    times = np.asarray(times, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    n = len(times)
    if n == 1 or t >= times[-1]:
        return values[-1]
    if t <= times[0]:
        i = 0
    else:
        i = int(np.searchsorted(times, t, side="right")) - 1
    a, b = values[i], values[i + 1]
    if quaternion and float(np.dot(a, b)) < 0.0:
        b = -b
    if t < times[0]:
        u = (t - times[0]) / (times[1] - times[0])
        return a + u * (b - a)
    return np.array([np.interp(t, [times[i], times[i + 1]], [a[c], b[c]]) for c in range(4)])


cases = json.load(sys.stdin)
out = []
for case in cases:
    out.append([list(map(float, sample(case["times"], case["values"], case["quaternion"], q)))
                for q in case["queries"]])
json.dump(out, sys.stdout)
