"""The kernels' executor: one pool per process, sized by the configuration,
results independent of the number of threads, worker failures carried back."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nimbrel._testing import _toolkit_probe as tp

# Enough rows for many chunks and enough work per row to use the pool.
_DIGEST = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    from nimbrel._testing import _toolkit_probe as tp
    from nimbrel.core.coreset import cluster_coreset as cc
    from nimbrel.core.coreset import regression_coreset as rc
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120_000, 24))
    X[::7] *= 40.0
    w = rng.uniform(0.1, 3.0, size=len(X))
    parts = [cc.sensitivity_lightweight(X, w),
             cc.sensitivity_lightweight(X, w, per_feature=True),
             cc.sensitivity_lightweight(np.asfortranarray(X), w),
             cc.sensitivity_lightweight(X.astype(np.float32), w)]
    np.random.seed(1)
    parts += list(cc.sensitivity_practical(X, w, k=6)[::2])
    parts.append(rc.sensitivity_dm(X, X[:, 0] + w, w, "float64"))
    from nimbrel.core.coreset import dtree_coreset as dt
    rows = slice(0, 40_000)
    parts.append(dt.sensitivity_partition(X[rows, :6], X[rows, 0] * 3.0 + w[rows], w[rows],
                                          np.random.default_rng(0))[0])
    h = hashlib.sha256()
    for p in parts:
        h.update(np.ascontiguousarray(p).tobytes())
    print(tp.executor_threads(), h.hexdigest())
""")


def run_with_threads(threads, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("NIMBREL_")}
    env["HOME"] = str(tmp_path)
    if threads is not None:
        env["NIMBREL_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", _DIGEST], env=env, cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    count, digest = out.stdout.split()
    return int(count), digest


def test_results_do_not_depend_on_the_number_of_threads(tmp_path):
    one = run_with_threads(1, tmp_path)
    many = run_with_threads(7, tmp_path)
    default = run_with_threads(None, tmp_path)
    assert one[0] == 1 and many[0] == 7
    assert default[0] == len(os.sched_getaffinity(0))
    assert one[1] == many[1] == default[1]


@pytest.mark.parametrize("kind, error", [("memory", MemoryError), ("runtime", RuntimeError)])
@pytest.mark.parametrize("fail_at", [0, 5, 122])
def test_a_failing_chunk_is_raised_on_the_calling_thread(kind, error, fail_at):
    with pytest.raises(error):
        tp.parallel_chunks(1_000_000, fail_at, kind)
    # The pool is still usable, and the sums are those of the rows.
    sums = tp.parallel_chunks(1_000_000)
    starts = np.arange(len(sums)) * 8192
    ends = np.minimum(starts + 8192, 1_000_000)
    np.testing.assert_array_equal(sums, (starts + ends - 1) * (ends - starts) / 2)


@pytest.mark.parametrize("value", ["abc", "0", "-2", "1.5"])
def test_a_bad_thread_setting_is_refused(value, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("NIMBREL_")}
    env.update(HOME=str(tmp_path), NIMBREL_NUM_THREADS=value)
    code = ("from nimbrel._testing import _toolkit_probe as tp\n"
            "try:\n    tp.executor_threads()\n"
            "except ValueError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    assert out.stdout.startswith("num_threads must be a positive int")
