"""Byte streams over local files and downloaded bytes, as the storage back-ends return them."""

import io
import os
import pathlib
from typing import Union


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
