"""Helpers of the data managers and of storage: byte streams over local files
and downloaded bytes, as the storage back-ends return them, and the pieces the
data managers share."""

import io
import os
import pathlib
from typing import Union

import numpy as np


def localpath_to_bytestream(path: Union[str, os.PathLike]) -> io.BytesIO:
    """The whole content of the local file ``path`` as an in-memory byte stream.

    The file is read at once and closed before returning, so the stream stays
    readable after the file changes or goes. A missing file raises the
    ``FileNotFoundError`` of opening it.
    """
    return io.BytesIO(pathlib.Path(path).read_bytes())


def bytes_to_bytestream(data: bytes) -> io.BytesIO:
    """``data`` as a byte stream positioned at its start."""
    return io.BytesIO(data)


# Data-manager helpers


def arr_to_chunks(arr, chunk_size):
    """Consecutive pieces of `arr`, in order, each of at most `chunk_size` items."""
    if chunk_size <= 0:
        raise ValueError(f"chunk_size must be positive, got {chunk_size}")
    arr = np.asarray(arr)
    return [arr[i:i + chunk_size] for i in range(0, len(arr), chunk_size)]
