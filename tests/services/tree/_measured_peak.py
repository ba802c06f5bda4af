"""The memory a tree build adds at its peak, measured in a process of its own.

Run as a script with one JSON argument (see `measure`): it makes the rows
(where the build reads files, a process of their own has written them to a
CSV file or a folder of several: the memory a write frees stays in the
heap and would hide what the build takes), then resets the process's
resident high-water mark
(/proc/self/clear_refs) and builds (or runs the pass a build makes before
it; or, with "score_n", builds and measures the scoring of new rows by the
tree's estimator instead, `_score`). It prints one JSON line: the growth of
the resident high-water mark over the call in bytes, the chunk size the
build took, the memory the build's estimate counted for it, and the message
of a refusal (None where it built). Imported by the tests, which call
`measure`.
"""

import ast
import gc
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import types

import numpy as np
import pandas as pd

from nimbrel.core.tree import _build, _chunks, _encoding_size
from nimbrel.data import csv_plan
from nimbrel.data.manager import DataManagerMemory
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

_HERE = os.path.dirname(os.path.abspath(__file__))


def rows(spec):
    """The rows of `spec`: `n` rows of `numbers` normal numbers (at least
    one), the text columns of `columns` (their distinct codes, each drawn at
    random per row, every code present), a 0/1 target "y"."""
    rng = np.random.default_rng(spec.get("seed", 0))
    n = spec["n"]
    numbers = max(1, spec.get("numbers", 1))
    out = pd.DataFrame(rng.normal(size=(n, numbers)), columns=[f"x{i}" for i in range(numbers)])
    for j, width in enumerate(spec.get("columns", [])):
        codes = np.array([f"c{j}_{i:05d}" for i in range(width)], dtype=object)
        drawn = rng.integers(0, width, size=n)
        drawn[:min(width, n)] = rng.permutation(width)[:min(width, n)]
        out[f"t{j}"] = codes[rng.permutation(drawn)]
    if spec.get("dates"):
        # A date column, written day first as a user's export writes it.
        days = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1500, size=n), "D")
        out["d"] = days.strftime("%d/%m/%Y")
        if spec.get("stamps"):
            # And a day-first time to the second, about one a row.
            seconds = pd.to_timedelta(rng.integers(0, 86_400, size=n), "s")
            out["s"] = (days + seconds).strftime("%d/%m/%Y %H:%M:%S")
    out["y"] = (out["x0"] + rng.normal(size=n) > 0).astype(int)
    return out


def _resident(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def _service(spec):
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC, "lr": CoresetTreeServiceLR,
           "kmeans": CoresetTreeServiceKMeans}[spec["service"]]
    kw = dict(spec.get("params", {}))
    kw.setdefault("chunk_size", spec.get("chunk_size"))
    kw["max_memory_gb"] = spec["max_memory_gb"]
    kw.setdefault("optimized_for", "training")
    data_params = {}
    if spec["service"] != "kmeans":
        data_params["target"] = {"name": "y"}
    if spec.get("dates") in ("declared", "parsed and declared"):
        names = [c for c in rows(dict(spec, n=2)).columns if c != "y"]
        data_params["features"] = [{"name": c, "dtype": "datetime64[ns]"} if c in ("d", "s") else c
                                   for c in names if c not in spec.get("left_out", [])]
    elif spec.get("left_out"):
        data_params["features"] = [c for c in rows(dict(spec, n=2)).columns
                                   if c != "y" and c not in spec["left_out"]]
    elif spec.get("features"):
        data_params["features"] = spec["features"]
    if data_params:
        kw["data_params"] = data_params
    return cls(**kw)


def _written(spec, path, write=True):
    """Where the rows of `spec` are written for a build to read: one CSV
    file, or a folder of `files` CSV files of the rows in turn, beside
    `path`, named by the rows (written once for the measures of one test;
    `write` false: only where)."""
    keys = ("n", "numbers", "columns", "seed", "dates", "files", "stamps")
    name = json.dumps([spec.get(k) for k in keys] + [spec["service"] == "kmeans"])
    target = f"{path}.{hashlib.sha1(name.encode()).hexdigest()[:12]}"
    if os.path.exists(target) or not write:
        return target
    table = rows(spec)
    if spec["service"] == "kmeans":
        table = table.drop(columns="y")
    files = spec.get("files") or 1
    # Written apart by each writer, then put in place whole.
    part = f"{target}.part{os.getpid()}"
    if files <= 1:
        table.to_csv(part, index=False)
        os.replace(part, target)
        return target
    os.makedirs(part, exist_ok=True)
    for i, at in enumerate(np.array_split(np.arange(len(table)), files)):
        table.iloc[at].to_csv(os.path.join(part, f"part{i:02d}.csv"), index=False)
    try:
        os.replace(part, target)
    except OSError:
        # Another writer put the same rows in place first.
        shutil.rmtree(part)
    return target


def _reader_kwargs(spec):
    if spec.get("dates") in ("parsed", "parsed and declared"):
        return {"parse_dates": ["d", "s"] if spec.get("stamps") else ["d"], "dayfirst": True}
    return None


class _Estimates:
    """The peaks the build's check of the memory estimated, each time it
    judged a chunk (the last is the one it judged the build by)."""

    def __init__(self):
        self.found = []
        original = _build.check_encoding_size

        def check(manager, chunk_rows, first_rows, *args, **kw):
            names = ("n_instances", "sparse_rows", "states", "first", "classes", "clustering")
            given = {k: kw[k] for k in names if k in kw}
            try:
                self.found.append(_encoding_size.chunk_peak_bytes(
                    manager, chunk_rows, first_rows, **given))
            except Exception:  # noqa: BLE001 - the check itself meets it
                pass
            return original(manager, chunk_rows, first_rows, *args, **kw)

        _build.check_encoding_size = check


def _run(spec, path):
    if spec["source"] == "file":
        path, table = _written(spec, path, write=False), None
    else:
        table = rows(spec)
        if spec["service"] == "kmeans":
            table = table.drop(columns="y")
    service = _service(spec)
    estimates = _Estimates()
    call = spec.get("call", "build")
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _resident("VmRSS")
    refused = None
    try:
        if spec["source"] == "file" and call == "insights":
            service.build_from_file_insights(path, reader_kwargs=_reader_kwargs(spec))
        elif spec["source"] == "file":
            service.build_from_file(path, reader_kwargs=_reader_kwargs(spec), verbose=0)
        elif call == "insights":
            service.build_from_df_insights(table)
        else:
            service.build_from_df(table, verbose=0)
    except ValueError as e:
        refused = str(e)
    grown = _resident("VmHWM") - before
    builder = getattr(service, "_builder", None)
    chunk = None if builder is None else builder.chunk_size
    return {"grown": grown, "chunk_size": chunk, "refused": refused,
            "estimate": estimates.found[-1] if estimates.found else None}


def _first_read(spec, path):
    """The files of `spec` read as a build of its max_memory_gb reads them
    (`file_read`: parsed at once or in blocks, in pieces of the rows it
    decides), up to their first piece, measured: the type pass of a file
    read in blocks and its first block. {"grown": bytes, "estimate": what the
    build's estimate counts for reading them}."""
    path = _written(spec, path, write=False)
    manager = DataManagerMemory()
    about = manager.files_about(path)
    read = _encoding_size.file_read(spec["max_memory_gb"], about, spec.get("chunk_size"))
    manager.whole_file_bytes = read.whole_bytes
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _resident("VmRSS")
    frames = manager.read_file(path, reader_kwargs={"chunksize": read.rows or _chunks.READ_ROWS})
    first = len(next(frames))
    grown = _resident("VmHWM") - before
    frames.close()
    whole = min(read.whole_bytes or csv_plan.WHOLE_FILE_BYTES, csv_plan.WHOLE_FILE_BYTES)
    counted = _encoding_size._reading_bytes(types.SimpleNamespace(
        _read_from_files=True, _files_about=about._replace(whole=whole)), first)
    return {"grown": grown, "estimate": counted}


def _score(spec):
    """The scoring of `score_n` new raw rows by the estimator of an LG tree
    built with estimation states from the rows of `spec` at its
    `max_memory_gb`: a few scored once first (so what a first call loads is
    not counted), then all, measured."""
    service = CoresetTreeServiceLG(
        data_params={"target": {"name": "y"}}, chunk_size=spec.get("chunk_size", 5_000),
        chunk_sample_ratio=0.1, build_w_estimation=True, max_memory_gb=spec["max_memory_gb"])
    service.build_from_df(rows(spec), verbose=0)
    estimator = service.get_estimator()
    new = rows(dict(spec, n=spec["score_n"], seed=1))
    y = new.pop("y").to_numpy()
    estimator.estimate(new.iloc[:10], y[:10])
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _resident("VmRSS")
    scores = estimator.estimate(new, y)
    grown = _resident("VmHWM") - before
    return {"grown": grown, "scored": int(scores.size), "finite": bool(np.isfinite(scores).all())}


def measure(spec, tmp_path, timeout=300):
    """What `_run` finds of `spec` in a fresh process: {"grown": bytes,
    "chunk_size": the chunk the build took, "refused": its message or None};
    with "score_n" in `spec`, what `_score` finds: {"grown": bytes of the
    scoring, "scored": the number of scores, "finite": whether all are}.
    `spec`: "service" (lg, dtc, lr, kmeans), "source" (frame, file),
    "max_memory_gb", "chunk_size", "params" (the service's other keywords),
    "features" (data_params "features"),
    "call" ("build", or "insights": the pass over the rows a build's
    insights make, or "read": the files read as the build reads them, up
    to their first piece, `_first_read`), "files" (a folder of so many CSV files), "dates"
    (a day-first date column "d", "parsed" by the reader, "declared"
    datetime64[ns] in data_params "features", or "parsed and declared";
    any other value writes it as text; with "stamps", a day-first time to
    the second "s" beside it, read alike), "left_out" (features left out) and
    the rows' `n`, `numbers`, `columns`, `seed` (see `rows`)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    script = os.path.join(_HERE, "_measured_peak.py")
    path = str(tmp_path / "rows.csv")
    calls = [[json.dumps(spec), path]]
    if spec.get("source") == "file" and "score_n" not in spec:
        calls.insert(0, [json.dumps(spec), path, "write"])
    for args in calls:
        out = subprocess.run([sys.executable, script, *args], capture_output=True, text=True,
                             timeout=timeout, env=env, check=False)
        if out.returncode != 0:
            raise RuntimeError(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    spec = json.loads(sys.argv[1])
    if sys.argv[3:] == ["write"]:
        print(json.dumps(_written(spec, sys.argv[2])))
    else:
        print(json.dumps(_score(spec) if "score_n" in spec else
                         _first_read(spec, sys.argv[2]) if spec.get("call") == "read" else
                         _run(spec, sys.argv[2])))


def advised_features(message):
    """The data_params "features" list a refusal advises (the first where
    it advises several), None where it advises none."""
    # The list ends where a "]" ends the advice's sentence or clause, past
    # any type of its own ("datetime64[ns]").
    found = re.search(r'"features": (\[.*?\])(?=[;.,\s]|$)', message)
    return None if found is None else ast.literal_eval(found[1])


def advice(message):
    """The keywords a refusal's advice changes: {"chunk_size": rows} where
    it names a chunk, else {"max_memory_gb": the least it names}; None
    where it names neither."""
    found = re.search(r"give a chunk_size of (?:at most )?([\d,]+) rows", message)
    if found:
        return {"chunk_size": int(found[1].replace(",", ""))}
    found = re.search(r"max_memory_gb(?:=| to )([\d.]+) or more", message)
    return None if found is None else {"max_memory_gb": float(found[1])}
