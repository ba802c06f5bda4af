"""Intake of the service base's build pipeline: rows per second into the HDF5 store.

1M rows x 20 numeric columns and a 0/1 target, in 10 CSV files of 100k rows
and as 10 pairs of arrays, go through the pipeline (reading, checks, the data
manager's preprocessing) into a service whose build writes every dataset to
the HDF5 data manager. The CSV figure is set against `pd.read_csv` of the same
files alone; the pipeline aims to stay within 2x of the read.

Run: make bench  (or .venv/bin/python bench/bench_intake.py)
"""

import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.services._service_foundation import CoresetServiceBase


class StoringService(CoresetServiceBase):
    """Writes each dataset of the build to its data manager, as one node."""

    _is_supervised = True
    data_manager_cls = DataManagerHDF5

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        self.rows = 0
        for node, ds in enumerate(datasets, start=1):
            self.data_manager.save_selected_samples(ds, None, node_id=node)
            self.rows += len(ds.ind)
        self.data_manager.commit()


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def report(name, rows, seconds, reference=None):
    ratio = "" if reference is None else f"  {seconds / reference:5.2f}x the read"
    print(f"{name:<36} {rows:>9,d} rows  {seconds:8.2f} s  {rows / seconds:>12,.0f} rows/s{ratio}")


def main(n=1_000_000, d=20, parts=10):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = rng.integers(0, 2, size=n)
    columns = [f"f{i}" for i in range(d)]
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        folder = work / "csv"
        folder.mkdir()
        for k, (Xk, yk) in enumerate(zip(np.array_split(X, parts), np.array_split(y, parts))):
            frame = pd.DataFrame(Xk, columns=columns)
            frame["y"] = yk
            frame.to_csv(folder / f"part_{k:02d}.csv", index=False)
        files = sorted(folder.iterdir())

        read, rows = timed(lambda: sum(len(pd.read_csv(f)) for f in files))
        report("pd.read_csv alone", rows, read)

        service = StoringService(data_tuning_params={}, working_directory=work,
                                 data_params={"target": {"name": "y"}})
        seconds, _ = timed(lambda: service._build_from_file(folder))
        assert service.rows == n
        report("pipeline from CSV into HDF5", service.rows, seconds, read)

        service = StoringService(data_tuning_params={}, working_directory=work)
        stream = service._convert_build_params(np.array_split(X, parts), np.array_split(y, parts),
                                               None)
        seconds, _ = timed(lambda: service._build(stream))
        assert service.rows == n
        report("pipeline from arrays into HDF5", service.rows, seconds)


if __name__ == "__main__":
    main()
