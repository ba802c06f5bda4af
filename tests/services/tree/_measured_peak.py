"""The memory a tree build adds at its peak, measured in a process of its own.

Run as a script with one JSON argument (see `measure`): it makes the rows,
writes them to a CSV file where the build reads a file, then resets the
process's resident high-water mark (/proc/self/clear_refs) and builds. It
prints one JSON line: the growth of the resident high-water mark over the
build in bytes, the chunk size the build took, and the message of a refusal
(None where it built). Imported by the tests, which call `measure`.
"""

import gc
import json
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd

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
    if spec["service"] != "kmeans":
        kw["data_params"] = {"target": {"name": "y"}}
    return cls(**kw)


def _run(spec, path):
    table = rows(spec)
    if spec["service"] == "kmeans":
        table = table.drop(columns="y")
    if spec["source"] == "file":
        table.to_csv(path, index=False)
        del table
    service = _service(spec)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _resident("VmRSS")
    refused = None
    try:
        if spec["source"] == "file":
            service.build_from_file(path, verbose=0)
        else:
            service.build_from_df(table, verbose=0)
    except ValueError as e:
        refused = str(e)
    grown = _resident("VmHWM") - before
    builder = getattr(service, "_builder", None)
    chunk = None if builder is None else builder.chunk_size
    return {"grown": grown, "chunk_size": chunk, "refused": refused}


def measure(spec, tmp_path, timeout=300):
    """What `_run` finds of `spec` in a fresh process: {"grown": bytes,
    "chunk_size": the chunk the build took, "refused": its message or None}.
    `spec`: "service" (lg, dtc, lr, kmeans), "source" (frame, file),
    "max_memory_gb", "chunk_size", "params" (the service's other keywords)
    and the rows' `n`, `numbers`, `columns`, `seed` (see `rows`)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, os.path.join(_HERE, "_measured_peak.py"), json.dumps(spec),
         str(tmp_path / "rows.csv")],
        capture_output=True, text=True, timeout=timeout, env=env, check=False)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    print(json.dumps(_run(json.loads(sys.argv[1]), sys.argv[2])))


def advice(message):
    """The keywords a refusal's advice changes: {"chunk_size": rows} where
    it names a chunk, else {"max_memory_gb": the least it names}; None
    where it names neither."""
    found = re.search(r"give a chunk_size of (?:at most )?([\d,]+) rows", message)
    if found:
        return {"chunk_size": int(found[1].replace(",", ""))}
    found = re.search(r"max_memory_gb(?:=| to )([\d.]+) or more", message)
    return None if found is None else {"max_memory_gb": float(found[1])}
