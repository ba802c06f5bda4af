"""Wall-clock timing shared by the benchmarks."""

import time


def timed(fn):
    """fn's result and the seconds one call took."""
    t0 = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t0


def best_of(fn, repeat=3, clock=time.perf_counter):
    """The shortest of `repeat` calls, in seconds: the least disturbed by the machine.
    `clock=time.process_time` counts the process's CPU seconds instead: on one
    thread, steadier than the wall clock while other work shares the CPU."""
    best = float("inf")
    for _ in range(repeat):
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
    return best


def median_of(fn, repeat=5):
    """The median of `repeat` calls, in seconds: on a machine shared with other
    work, the typical time rather than the luckiest."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    middle = len(times) // 2
    return times[middle] if len(times) % 2 else (times[middle - 1] + times[middle]) / 2
