"""The SQLite data manager appending and reading sampled rows, against plain
pandas `to_sql`/`read_sql` on the same data: rows per second.

Appends go as a tree sends them: one frame per node, queued on the background
writer, with one commit at the end. Reads are by index value (all rows, and a
1% scattered sample) and in chunks.

Run: .venv/bin/python bench/bench_sql.py
"""

import sqlite3
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from nimbrel.data.common import DataParams, DMSchemaSqlite
from nimbrel.data.sql import DataManagerSqlite


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def report(name, rows, seconds):
    print(f"{name:<44} {rows:>9,d} rows  {seconds:8.2f} s  {rows / seconds:>12,.0f} rows/s")


def main(n=200_000, nodes=10, d=8):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(n, d)), columns=[f"f{i}" for i in range(d)])
    frame["t"] = rng.integers(0, 2, size=n).astype(float)
    sample = np.sort(rng.choice(n, size=n // 100, replace=False))
    for in_memory in (False, True):
        kind = "memory" if in_memory else "file"
        with tempfile.TemporaryDirectory() as work:
            m = DataManagerSqlite(DMSchemaSqlite(in_memory=in_memory), working_directory=Path(work),
                                  data_params=DataParams(target={"name": "t"}))
            (ds,) = list(m.init_and_preprocess([frame]))
            cuts = np.array_split(np.arange(n), nodes)

            def write():
                for i, cut in enumerate(cuts):
                    part = type(ds)(*(None if f is None else f[cut] for f in ds))
                    m._save_selected_samples(part, None, async_mode=True, node_id=i)
                m.commit()

            report(f"manager ({kind}): append", n, timed(write)[0])
            report(f"manager ({kind}): read all by index", n, timed(lambda: m.get_by_index(ds.ind))[0])
            report(f"manager ({kind}): read 1% by index", len(sample),
                   timed(lambda: m.get_by_index(sample))[0])
            report(f"manager ({kind}): read in chunks of 10k", n,
                   timed(lambda: sum(len(c.ind) for c in m.read_data(10_000)))[0])

            # The same rows through plain pandas, without key handling.
            conn = sqlite3.connect(":memory:" if in_memory else str(Path(work) / "plain.sqlite"))
            table = frame.rename(columns={"t": "y"})
            table.index.name = "index_column"

            def plain_write():
                for cut in cuts:
                    table.iloc[cut].to_sql("plain", conn, if_exists="append")

            report(f"pandas ({kind}): to_sql append", n, timed(plain_write)[0])
            report(f"pandas ({kind}): read_sql all", n,
                   timed(lambda: pd.read_sql("SELECT * FROM plain", conn, index_col="index_column"))[0])
            conn.close()
            m.close()


if __name__ == "__main__":
    main()
