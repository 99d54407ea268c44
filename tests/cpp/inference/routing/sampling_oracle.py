"""Independent reimplementation of the router's sampling, for the C++ tests to compare with.

Reads one JSON document from the file named on the command line:
  {"gamma": [{"seed": S, "shape": K, "count": N}, ...],
   "thompson": [{"seed": S, "strength": K, "min_calls": M,
                 "candidates": [{"score": P, "profile": null | [calls, successes, failures]}]}]}
and prints {"gamma": [[draws...], ...], "thompson": [[index, strategy], ...]}.
"""
import json
import math
import sys

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53


def gamma(rng, shape):
    if shape < 1:
        u = rng.uniform()
        return gamma(rng, shape + 1) * u ** (1 / shape)
    d = shape - 1 / 3
    c = 1 / math.sqrt(9 * d)
    while True:
        while True:
            u1 = rng.uniform()
            u2 = rng.uniform()
            z = math.sqrt(-2 * math.log(max(u1, 1e-300))) * math.cos(2 * math.pi * u2)
            v = 1 + c * z
            if v > 0:
                break
        v = v * v * v
        u = rng.uniform()
        if u < 1 - 0.0331 * z * z * z * z:
            return d * v
        if math.log(u) < 0.5 * z * z + d * (1 - v + math.log(v)):
            return d * v


def thompson(case):
    rng = SplitMix64(case["seed"])
    k = case["strength"]
    best, choice, strategy = -math.inf, 0, "schema_based"
    for index, cand in enumerate(case["candidates"]):
        p = min(1.0, max(0.0, cand["score"]))
        profile = cand["profile"]
        a, b = (float(profile[1]), float(profile[2])) if profile else (0.0, 0.0)
        x = gamma(rng, max(k * p + a, 0.01))
        y = gamma(rng, max((1 - p) * k + b, 0.01))
        sample = 0.5 if x + y == 0 else x / (x + y)
        if sample > best:
            best, choice = sample, index
            calls = profile[0] if profile else 0
            if calls == 0:
                strategy = "schema_based"
            elif calls >= case["min_calls"]:
                strategy = "profile_based"
            else:
                strategy = "exploration"
    return [choice, strategy]


def main():
    with open(sys.argv[1]) as f:
        request = json.load(f)
    out = {"gamma": [], "thompson": []}
    for case in request["gamma"]:
        rng = SplitMix64(case["seed"])
        out["gamma"].append([gamma(rng, case["shape"]) for _ in range(case["count"])])
    out["thompson"] = [thompson(case) for case in request["thompson"]]
    print(json.dumps(out))


main()
