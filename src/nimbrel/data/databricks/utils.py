"""Local copies of Databricks query results, kept as parquet chunk files.

A copy is a directory holding `<PREFIX>_chunk_<n>.parquet` for the feature
chunks and `<TARGET_PREFIX>_chunk_<n>.parquet` for the target chunks, numbered
from 1 in the order they arrived, and a marker file written last, once every
chunk is on disk.  Only a copy with its marker is complete: a run stopped part
way (a failed query, a build error, an interrupted process) leaves no marker,
and its files are never mistaken for the whole result.
"""

import json
import os
from pathlib import Path
from typing import Iterable, Iterator, List, Optional, Tuple

import pandas as pd

PREFIX = "databricks_data"
TARGET_PREFIX = "databricks_target"
MARKER = "databricks_copy_complete.json"

_END = object()


def chunk_path(directory: Path, prefix: str, number: int) -> Path:
    return Path(directory) / f"{prefix}_chunk_{number}.parquet"


def local_copy_files(local_copy_dir) -> Optional[Tuple[List[Path], Optional[List[Path]]]]:
    """The chunk files of the complete copy in `local_copy_dir`, in the order the
    chunks arrived: (feature files, target files or None).  None when the
    directory holds no complete copy with at least one feature chunk."""
    directory = Path(local_copy_dir)
    try:
        record = json.loads((directory / MARKER).read_text())
    except (FileNotFoundError, NotADirectoryError):
        return None
    features = [chunk_path(directory, PREFIX, i) for i in range(1, record["chunks"] + 1)]
    targets = None
    if record["target_chunks"] is not None:
        targets = [chunk_path(directory, TARGET_PREFIX, i)
                   for i in range(1, record["target_chunks"] + 1)]
    if not features or not all(p.is_file() for p in features + (targets or [])):
        return None
    return features, targets or None


class _LocalCopy:
    """Writes the chunks of a feature stream and an optional target stream as they
    pass through, and the marker once both streams have ended."""

    def __init__(self, directory: Path, has_target: bool):
        self.directory = directory
        self.has_target = has_target
        self.n_chunks = None
        self.n_target_chunks = None
        self.targets_written = 0
        # A target chunk read ahead to learn whether the target stream has ended.
        self.pending_target = _END
        directory.mkdir(parents=True, exist_ok=True)
        # Whatever an earlier, unfinished run left here is not part of this copy.
        (directory / MARKER).unlink(missing_ok=True)
        for prefix in (PREFIX, TARGET_PREFIX):
            for stale in directory.glob(f"{prefix}_chunk_*.parquet"):
                stale.unlink()

    def features(self, chunks: Iterable[pd.DataFrame], targets: Optional[Iterator]) -> Iterator:
        n = 0
        for n, chunk in enumerate(chunks, 1):
            chunk.to_parquet(chunk_path(self.directory, PREFIX, n))
            yield chunk
        self.n_chunks = n
        if targets is not None and self.n_target_chunks is None:
            # Frames and targets are taken in step, so the consumer stops asking
            # for targets when the features end; look once more to learn whether
            # the target result ended too.
            self.pending_target = next(targets, _END)
            if self.pending_target is _END:
                self.n_target_chunks = self.targets_written
        self._finish()

    def targets(self, chunks: Iterator[pd.DataFrame]) -> Iterator:
        while True:
            if self.pending_target is not _END:
                chunk, self.pending_target = self.pending_target, _END
            else:
                chunk = next(chunks, _END)
                if chunk is _END:
                    break
            self.targets_written += 1
            chunk.to_parquet(chunk_path(self.directory, TARGET_PREFIX, self.targets_written))
            yield chunk
        self.n_target_chunks = self.targets_written
        self._finish()

    def _finish(self):
        if self.n_chunks is None or (self.has_target and self.n_target_chunks is None):
            return
        marker = self.directory / MARKER
        partial = marker.with_name(marker.name + ".tmp")
        partial.write_text(json.dumps({
            "chunks": self.n_chunks,
            "target_chunks": self.n_target_chunks if self.has_target else None,
        }))
        os.replace(partial, marker)


def save_databricks_chunks(chunks: Iterable[pd.DataFrame],
                           target_chunks: Optional[Iterable[pd.DataFrame]],
                           local_copy_dir: Path):
    """Pass the feature and target streams through unchanged while writing each
    chunk into `local_copy_dir`; returns (feature stream, target stream or None).

    The directory is emptied of any earlier copy first; the marker that makes
    the new copy reusable is written only when both streams have ended."""
    copy = _LocalCopy(Path(local_copy_dir), target_chunks is not None)
    targets_iter = None if target_chunks is None else iter(target_chunks)
    features = copy.features(chunks, targets_iter)
    targets = None if targets_iter is None else copy.targets(targets_iter)
    return features, targets
