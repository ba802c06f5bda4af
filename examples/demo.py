"""A short tour of what nimbrel offers so far.

Run with `make demo`.
"""

import time

import numpy as np

import nimbrel.core.array_ops as ao


def array_helpers():
    rng = ao.check_random_state(42)
    X = rng.integers(0, 5, size=(200_000, 3)).astype(float)

    t0 = time.perf_counter()
    rows, first, counts = ao.unique_2d_hash(X, return_index=True, return_counts=True)
    elapsed = time.perf_counter() - t0
    print(f"distinct rows: {len(rows)} of {len(X)} in {elapsed * 1e3:.1f} ms; "
          f"heaviest row {rows[np.argmax(counts)].tolist()} appears {counts.max()} times")

    sampled = np.sort(rng.choice(len(X), 1_000, replace=False))
    kept = ao.argisin(sampled, np.arange(0, len(X), 2))
    print(f"{len(kept)} of {len(sampled)} sampled rows have even positions")

    probs = ao.normalize_probs(np.array([0.0, np.nan, 3.0, np.inf]))
    print("probabilities from scores (0, nan, 3, inf):", np.round(probs, 6).tolist())

    print("positions after deleting rows 1 and 5:",
          ao.delete_and_shift([0, 3, 5, 7], [1, 5]).tolist())


def main():
    print("== array helpers")
    array_helpers()


if __name__ == "__main__":
    main()
