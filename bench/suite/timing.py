"""Wall-clock timing shared by the benchmarks."""

import time


def timed(fn):
    """fn's result and the seconds one call took."""
    t0 = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t0


def best_of(fn, repeat=3):
    """The shortest of `repeat` calls, in seconds: the least disturbed by the machine."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
