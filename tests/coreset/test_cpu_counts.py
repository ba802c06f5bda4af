"""Seeded coresets are the same on any number of CPUs: the sums behind the
sensitivities are made over blocks that do not depend on the thread count and
combined in row order, so every draw that follows is the same too."""

import json
import os
import subprocess
import sys

import pytest

# Matrices of more than one task of blocks and above the size that keeps BLAS
# on one thread (2 ** 21 elements): the threaded paths are the ones taken.
SCRIPT = r"""
import hashlib, json, sys, tempfile
import numpy as np
from nimbrel.core.coreset import CoresetLG, CoresetPCA
from nimbrel.core.coreset.dtree_coreset import CoresetDTR
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(np.asarray(a))
        h.update(str(a.dtype).encode())
        h.update(a.tobytes())
    return h.hexdigest()

n, d = 240_000, 20
rng = np.random.default_rng(0)
X = rng.normal(size=(n, d)) * np.geomspace(0.1, 10, d) + 3.0
label = (X @ rng.normal(size=d) + rng.logistic(size=n) > 3).astype(int)
target = X @ rng.normal(size=d) + rng.normal(size=n)
out = {}
for name, coreset, y in [("lg", CoresetLG(random_state=3), label),
                         ("pca", CoresetPCA(random_state=3), None),
                         ("dtr", CoresetDTR(random_state=3), target)]:
    out[name] = digest(*coreset.build(X, y, coreset_size=1000))
with tempfile.TemporaryDirectory(dir=sys.argv[1]) as work:
    tree = CoresetTreeServiceLG(optimized_for="training", chunk_size=n // 2,
                                working_directory=work, coreset_params={"random_state": 0})
    tree.build(X, y=label)
    root = tree.get_coreset()
    out["lg_tree"] = digest(root["ind"], root["w"])
print(json.dumps(out))
"""


def _cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    sets = {}
    # On a machine of one or two CPUs the larger sets are the same CPUs: each
    # distinct set runs once.
    for label, chosen in {"1 CPU": cpus[:1], "2 CPUs": cpus[:2], "all CPUs": cpus}.items():
        if chosen not in sets.values():
            sets[label] = chosen
    return sets


def _run(cpus, tmp_path):
    env = dict(os.environ)
    # The libraries choose their thread counts from the CPUs they may use.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "NIMBREL_NUM_THREADS"):
        env.pop(name, None)
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], env=env,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus),
                         capture_output=True, text=True, timeout=900, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.serial
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_seeded_coresets_are_identical_on_1_2_and_all_cpus(tmp_path):
    results = {label: _run(cpus, tmp_path) for label, cpus in _cpu_sets().items()}
    first_label, first = next(iter(results.items()))
    for label, result in results.items():
        for key in first:
            assert result[key] == first[key], f"{key}: {label} differs from {first_label}"
