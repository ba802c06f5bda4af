"""The HDF5 data manager writing and reading 1M sampled rows: rows per second.

Rows are written as a tree would write them: 10 leaf nodes of 100k rows with
features, a target and properties. They are read back by index value (all,
and a 1% scattered sample), by node, and in chunks.

Run: make bench  (or .venv/bin/python bench/bench_hdf5.py)
"""

import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from nimbrel.data.common import DataParams
from nimbrel.data.hdf5 import DataManagerHDF5


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def report(name, rows, seconds):
    print(f"{name:<40} {rows:>9,d} rows  {seconds:8.2f} s  {rows / seconds:>12,.0f} rows/s")


def main(n=1_000_000, nodes=10, d=8):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(n, d)), columns=[f"f{i}" for i in range(d)])
    frame["t"] = rng.integers(0, 2, size=n)
    frame["p"] = rng.integers(0, 1000, size=n)
    with tempfile.TemporaryDirectory() as work:
        m = DataManagerHDF5(working_directory=Path(work),
                            data_params=DataParams(target={"name": "t"}, properties=[{"name": "p"}]))
        (ds,) = list(m.init_and_preprocess([frame]))
        cuts = np.array_split(ds.ind, nodes)

        def write():
            for node, rows in enumerate(cuts, start=1):
                m.save_selected_samples(ds, rows, node_id=node)

        report("write (10 nodes)", n, timed(write)[0])
        seconds, got = timed(lambda: m.get_by_index(ds.ind))
        assert len(got.ind) == n
        report("read by index (all)", n, seconds)
        sample = np.sort(rng.choice(n, size=n // 100, replace=False))
        m._clear_cache()
        report("read by index (1% sample, cold cache)", len(sample),
               timed(lambda: m.get_by_index(sample))[0])
        report("read by nodes (all)", n, timed(lambda: m.get_by_nodes(list(range(1, nodes + 1))))[0])
        report("read in chunks of 100k", n, timed(lambda: sum(len(c.ind) for c in m.read_data(100_000)))[0])


if __name__ == "__main__":
    main()
