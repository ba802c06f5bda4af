"""Helpers shared by the data managers."""

import numpy as np

# Data-manager helpers


def arr_to_chunks(arr, chunk_size):
    """Consecutive pieces of `arr`, in order, each of at most `chunk_size` items."""
    if chunk_size <= 0:
        raise ValueError(f"chunk_size must be positive, got {chunk_size}")
    arr = np.asarray(arr)
    return [arr[i:i + chunk_size] for i in range(0, len(arr), chunk_size)]
