"""Rounds that set an anchor (the tool a person would use instead) beside Zarv on a shared,
noisy machine. Every round runs each side once, the order rotating by one each round so that
no side always runs first (warm caches, a neighbour's burst); the summary of a side is the
median of its rounds with their range, never the best round.

The bench scripts import this with `sys.path.insert(0, <repo>/bench)`.
"""

import statistics

MIN_ROUNDS = 5


def alternate(rounds, sides):
    """Runs `rounds` rounds of `sides`, a list of (name, fn) where fn() returns that side's
    figure for one round; returns {name: [figure of each round]}."""
    rounds = max(rounds, MIN_ROUNDS)
    out = {name: [] for name, _ in sides}
    for r in range(rounds):
        k = r % len(sides)
        for name, fn in sides[k:] + sides[:k]:
            out[name].append(fn())
    return out


def median(values):
    return statistics.median(values)


def spread(values, fmt="%.2f"):
    """'median (min-max)' of the rounds' figures."""
    return ("%s (%s-%s)" % (fmt, fmt, fmt)) % (statistics.median(values), min(values), max(values))


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]
