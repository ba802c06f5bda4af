"""What counting the text columns of every file costs a build from files.

A build judges each text column by what it holds over all the files read
(see `nimbrel.data.whole_input`): files read in blocks by the counts their
type passes made when the files were typed together (added in the files'
order, a file's read then making no pass of its own), the first file read
at once as its reader reads it, any other by a read of its text columns
alone, before the build starts; a file whose columns the caller typed
through the reader's `dtype` (which no type pass reads) is counted so too. This measures, in CPU seconds
of this process and in seconds, the read of the files with that count made
on the first frame, as a build makes it, against the read alone: 10 CSV
files of 100,000 rows (10 numeric columns, a text column of 50 categories
and one of codes; and the same without the text columns) read in pieces of
10,000 rows (each file at once) and of 2,000 rows (each in blocks, after its
type pass), and one file of 1,000,000 such rows read in pieces with every
column typed by the caller. The files of a read are typed together before
any is read, which the read's time holds.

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
    """((CPU seconds of this process, wall seconds), the result of `fn`)."""
    start, wall = time.process_time(), time.perf_counter()
    result = fn()
    return (time.process_time() - start, time.perf_counter() - wall), result


def _read(source, reader_kwargs, count):
    """((CPU, wall) seconds, the count or None) of reading every frame of
    `source` as a build reads them, with the count of the text columns over
    all of it made where a build asks for it (on the first frame) or not."""
    def run():
        counted = None
        frames = DataManagerMemory().read_file(source, reader_kwargs=reader_kwargs)
        for i, frame in enumerate(frames):
            if i == 0 and count:
                counted = frame.attrs[WHOLE_INPUT_ATTR].text_values(frame, TEXT)
        return counted
    return _cpu(run)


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
        numbers = Path(tmp) / "numbers"
        numbers.mkdir()
        for i in range(FILES):
            _table(ROWS, i).drop(columns=TEXT).to_csv(numbers / f"part{i:02d}.csv", index=False)
        cases = [(f"{FILES} files of {ROWS:,} rows of numbers alone, each read at once "
                  "(pieces of 10,000)", str(numbers), {"chunksize": 10_000}),
                 (f"{FILES} files of {ROWS:,} rows of numbers alone, each read in blocks "
                  "(pieces of 2,000)", str(numbers), {"chunksize": 2_000}),
                 (f"{FILES} files of {ROWS:,} rows, each read at once (pieces of 10,000)",
                  str(folder), {"chunksize": 10_000}),
                 (f"{FILES} files of {ROWS:,} rows, each read in blocks (pieces of 2,000)",
                  str(folder), {"chunksize": 2_000}),
                 (f"1 file of {FILES * ROWS:,} rows, typed by the caller (pieces of 10,000)",
                  str(whole), typed)]
        for name, source, reader_kwargs in cases:
            print(name)
            for _ in range(args.repeat):
                read, _ = _read(source, reader_kwargs, count=False)
                both, counted = _read(source, reader_kwargs, count=True)
                codes = "" if "code" not in counted else \
                    f"; codes: {counted['code'].distinct:,} in {counted['code'].rows:,} rows"
                print(f"  read {read[0]:5.2f} CPU s ({read[1]:5.2f} s); counted and read "
                      f"{both[0]:5.2f} CPU s ({both[1]:5.2f} s): {both[0] / read[0]:.2f}x the "
                      f"CPU time ({both[1] / read[1]:.2f}x the time){codes}")


if __name__ == "__main__":
    main()
