"""What counting the text columns of every file costs a build from files.

A build judges each text column by what it holds over all the files read
(see `nimbrel.data.whole_input`): the first file is counted as its reader
reads it, every other file by a read of its text columns alone, before the
build starts; a file whose columns the caller typed through the reader's
`dtype` (which no type pass reads before) is counted so too. This measures,
in CPU seconds of this process, that count beside the read of the same
files, on 10 CSV files of 100,000 rows (10 numeric columns, a text column of
50 categories and one of codes), and on one file of 1,000,000 such rows read
in pieces with every column typed by the caller.

Run: .venv/bin/python bench/bench_whole_input.py [--repeat N]
"""

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.whole_input import WHOLE_INPUT_ATTR

FILES = 10
ROWS = 100_000
TEXT = ["grade", "code"]


def _table(rows, seed):
    rng = np.random.default_rng(seed)
    out = pd.DataFrame(rng.normal(size=(rows, 10)), columns=[f"x{i}" for i in range(10)])
    out["grade"] = rng.choice([f"g{i}" for i in range(50)], size=rows)
    out["code"] = [f"C{v:06d}" for v in rng.integers(0, 20_000, size=rows)]
    return out


def _cpu(fn):
    start = time.process_time()
    result = fn()
    return time.process_time() - start, result


def _read_all(source, reader_kwargs):
    """CPU seconds of reading every frame of `source`, as a build reads them."""
    def run():
        for _ in DataManagerMemory().read_file(source, reader_kwargs=reader_kwargs):
            pass
    return _cpu(run)[0]


def _count(source, reader_kwargs):
    """CPU seconds of the count of the text columns over all of `source`,
    as a build asks for it on the first frame."""
    frames = DataManagerMemory().read_file(source, reader_kwargs=reader_kwargs)
    first = next(iter(frames))
    seconds, counted = _cpu(lambda: first.attrs[WHOLE_INPUT_ATTR].text_values(first, TEXT))
    frames.close()
    return seconds, counted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "parts"
        folder.mkdir()
        for i in range(FILES):
            _table(ROWS, i).to_csv(folder / f"part{i:02d}.csv", index=False)
        whole = Path(tmp) / "whole.csv"
        pd.concat([pd.read_csv(p) for p in sorted(folder.iterdir())]).to_csv(whole, index=False)
        typed = {"dtype": {**{f"x{i}": "float64" for i in range(10)}, "grade": "str",
                           "code": "str"}, "chunksize": 10_000}
        cases = [(f"{FILES} files of {ROWS:,} rows", str(folder), {"chunksize": 10_000}),
                 (f"1 file of {FILES * ROWS:,} rows, typed by the caller", str(whole), typed)]
        for name, source, reader_kwargs in cases:
            for _ in range(args.repeat):
                read = _read_all(source, reader_kwargs)
                count, counted = _count(source, reader_kwargs)
                print(f"{name}: read {read:6.2f} s, count {count:6.2f} s "
                      f"({count / read:.2f} of the read); codes: {counted['code'].distinct:,} "
                      f"in {counted['code'].rows:,} rows")


if __name__ == "__main__":
    main()
